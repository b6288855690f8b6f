// The condition watcher stepped once per model step on the tests' model clock: the
// compiler's precedence, unary operators, constants and the 32-bit meaning of bitwise
// work, stages, edge functions against the previous step, time-outs, the texts of parse
// and evaluation errors, and the probes of faults: conditions of 256 characters, stages
// that would leave more than one value, aliases that are no variables, variables the
// caller drops, no model time, and the model time going back.
#include <gtest/gtest.h>

#include "stimulus_fixture.hpp"
#include "vtzprvariable.h"

namespace {

using zpy_test::eval;
using zpy_test::run;

const char kHelpers[] = R"(
PAD = '\n' + ' ' * 52

def watch(cond, seq, timeout=None, aliases=None):
    al = {'a': A, 'b': B, 'c': C} if aliases is None else aliases
    try:
        w = W.Watcher(cond, al) if timeout is None else W.Watcher(cond, al, timeout)
    except Exception as e:
        return err(e)
    it, out = w.Watch(), []
    for vals in seq:
        for var, v in zip((A, B, C), vals):
            var.Value = v
        try:
            r = next(it)
            out.append('.' if r is None else repr(r))
        except StopIteration:
            out.append('END')
        except Exception as e:
            out.append(err(e))
        tick()
        if out[-1] == 'END' or out[-1].startswith('E:'):
            break
    return ' '.join(out)

def parse_error(cond, consumed, rest, reason):
    return ("E:error:  An error occurred in parsing the watcher condition '%s' %sSuccessful parsed: '%s'.%s"
            "Error position is near: '%s'.%sPossible reason: '%s'" % (cond, PAD, consumed, PAD, rest, PAD, reason))

def eval_error(opcode, reason):
    return "E:error:  An error occurred during watcher evaluation. %sOpCode: '%s'.%sReason: '%s'" % (
        PAD, opcode, PAD, reason)
)";

class Watcher : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    stim_test::start();
    ASSERT_EQ(run(kHelpers), "");
  }
  void SetUp() override { stim_test::reset_clock(); }
};

struct Row {
  const char* cond;
  const char* seq;      // (a, b, c) per step
  const char* timeout;  // a float or None
  const char* want;     // a Python expression: '.' per waiting step, END, or the error
};

TEST_F(Watcher, ConditionsEvaluateOncePerStepAndEndInTheStepTheyHold) {
  const Row rows[] = {
      {"a > 1 && b < 2", "[(2, 1)]", "None", "'END'"},
      {"a > 1 && b < 2", "[(2, 3), (0, 1), (2, 1)]", "None", "'. . END'"},
      {"a + 2 * 3 == 7", "[(1,)]", "None", "'END'"},
      {"(a + 2) * 3 == 9", "[(1,)]", "None", "'END'"},
      {"-a < 0", "[(1,)]", "None", "'END'"},
      {"2 - -1 == 3", "[()]", "None", "'END'"},
      {"!a && ~b == -1", "[(0, 0)]", "None", "'END'"},
      {"a % 3 == -1", "[(-7,)]", "None", "'END'"},
      {"0x10 == 16", "[()]", "None", "'END'"},
      {"0xFFFFFFFF == 2147483647", "[()]", "None", "'END'"},
      {"(0xFF00 | 0x0F) == 65295 && (0xFF ^ 0x0F) == 240 && (0xF0 & 0x3C) == 48", "[()]", "None", "'END'"},
      {"(1 << 33) == 2 && (-8 >> 1) == -4", "[()]", "None", "'END'"},
      {"(4294967296 | 0) == -2147483648", "[()]", "None", "'END'"},
      {"pow(2, 10) == 1024 && min(a, 3) == 1 && max(a, 3) == 3 && sgn(-a) == -1 && floor(2.5) == 2", "[(1,)]", "None",
       "'END'"},
      {"a > 1", "[(0,), (1,), (1.5,)]", "None", "'. . END'"},
      {"a", "[(0,), (0.25,)]", "None", "'. END'"},
      {"sqrt(a)", "[(-1,)]", "None", "'END'"},  // NaN holds
      {"a > 1 -> b > 1", "[(2, 2)]", "None", "'END'"},
      {"a > 1 -> b > 1", "[(0, 2), (2, 0), (0, 0), (0, 2)]", "None", "'. . . END'"},
      {"a -> b", "[(2, 0)]", "None", "'END'"},  // a stage value not exactly 1 ends the watch
      {"a && b -> c", "[(1, 0, 1), (1, 1, 0), (0, 0, 1)]", "None", "'. . END'"},
      {"posedge(a, 0.5)", "[(0,), (0.5,)]", "None", "'. END'"},
      {"strictposedge(a, 0.5)", "[(0,), (0.5,), (0.5,)]", "None", "'. . .'"},
      {"strictposedge(a, 0.5)", "[(0,), (0.6,)]", "None", "'. END'"},
      {"posedge(a, 0.5)", "[(1,), (1,)]", "None", "'. .'"},  // no edge in the first step
      {"negedge(a, 0.5) || changed(b, 2)", "[(1, 0), (1, 1), (0.5, 1)]", "None", "'. . END'"},
      {"changed(b, 2)", "[(0, 0), (0, 3)]", "None", "'. END'"},
      {"a > 1", "[(0,)] * 12", "0.01", "'. ' * 10 + 'E:error:  The timeout of the watcher fired.'"},
      {"a > 1", "[(0,)] * 3 + [(2,)]", "0.01", "'. . . END'"},
      {"a > 1", "[(0,)] * 3", "0.0", "'. . .'"},  // no time-out
  };
  for (const Row& r : rows) {
    stim_test::reset_clock();
    ASSERT_EQ(
        run(std::string("got = watch(r'''") + r.cond + "''', " + r.seq + ", " + r.timeout + ")\nwant = " + r.want), "")
        << r.cond;
    EXPECT_EQ(eval("got == want"), "True") << r.cond << "\n got: " << eval("got") << "\nwant: " << eval("want");
  }
}

TEST_F(Watcher, BadConditionsAreRefusedWithThePlaceAndTheReason) {
  const Row rows[] = {
      {"(a > 1", "[]", "None", "parse_error('(a > 1', '(a > 1', '', ' Right parenthesis')"},
      {"a > 1)", "[]", "None", "parse_error('a > 1)', 'a > 1', ')', ' Left parenthesis')"},
      {"(a) )", "[]", "None", "parse_error('(a) )', '(a) ', ')', ' Left parenthesis')"},
      {"foo > 1", "[]", "None", "parse_error('foo > 1', '', 'foo > 1', ' Unknown variable or operation')"},
      {"a $ 1", "[]", "None", "parse_error('a $ 1', 'a ', '$ 1', ' Syntax')"},
      {"a, b", "[]", "None", "parse_error('a, b', 'a', ', b', ' Arguments')"},
      // A stage leaves exactly one value.
      {"a > 1 b < 2", "[]", "None", "parse_error('a > 1 b < 2', 'a > 1 ', 'b < 2', ' Syntax')"},
      {"(a, b)", "[]", "None", "parse_error('(a, b)', '(a', ', b)', ' Syntax')"},
      {"sin(a, b)", "[]", "None", "parse_error('sin(a, b)', 'sin(a', ', b)', ' Syntax')"},
      {"pow(a, b, c)", "[]", "None", "parse_error('pow(a, b, c)', 'pow(a, b', ', c)', ' Syntax')"},
      {"a sin(b)", "[]", "None", "parse_error('a sin(b)', 'a ', 'sin(b)', ' Syntax')"},
      {"-> a", "[]", "None", "parse_error('-> a', '', '-> a', ' Syntax')"},
      {"()", "[]", "None", "parse_error('()', '()', '', ' Syntax')"},
      {"a > 1  ", "[(2,)]", "None", "'END'"},  // blanks at the end are taken
      {"", "[]", "None", "'E:error:  Watcher was not created. The condition must not be empty.'"},
      // Missing operands show at evaluation.
      {"posedge(1, 0.5)", "[()]", "None", "eval_error('posedge', ' Unspecified')"},
      {"a +", "[(1,)]", "None", "eval_error('+ (add)', ' Unspecified')"},
      {"pow(a)", "[(1,)]", "None", "eval_error('pow', ' Unspecified')"},
  };
  for (const Row& r : rows) {
    stim_test::reset_clock();
    ASSERT_EQ(
        run(std::string("got = watch(r'''") + r.cond + "''', " + r.seq + ", " + r.timeout + ")\nwant = " + r.want), "")
        << r.cond;
    EXPECT_EQ(eval("got == want"), "True") << r.cond << "\n got: " << eval("got") << "\nwant: " << eval("want");
  }
}

TEST_F(Watcher, LengthsAndAliasesAreCheckedAtCreation) {
  // 256 characters are compiled whole: cut at 255 the condition would end in "a ==".
  ASSERT_EQ(run("c256 = 'a' + ' ' * 252 + '==1'\nassert len(c256) == 256\ngot = watch(c256, [(1,)])"), "");
  EXPECT_EQ(eval("got"), "END");
  EXPECT_EQ(eval("W.Watcher(c256, {'a': A})._Expression() == c256"), "True");
  EXPECT_EQ(eval("watch(c256 + '0', [(1,)])"),
            "E:error:  The specified watcher condition is too long. MaxLength is 256");
  EXPECT_EQ(eval("watch('a', [], aliases={'a' * 32: A})"),
            "E:error:  At least one specified variable alias is too long. MaxLength is 31");
  EXPECT_EQ(eval("watch('a > 1', [], aliases={'a': 5})"),
            "E:TypeError:  The variable alias 'a' must name a Variable or DynamicVariable, not 'int'.");
  EXPECT_EQ(eval("watch('a > 1', [], aliases={'a': A, 'b': 'x'})"),
            "E:TypeError:  The variable alias 'b' must name a Variable or DynamicVariable, not 'str'.");
  EXPECT_EQ(run("W.Watcher('a > 1', {'a': A}, timeout=1.0)"), "TypeError: Watcher() takes no keyword arguments");
  EXPECT_EQ(eval("isinstance(W.error, type) and issubclass(W.error, Exception) and W.error.__name__"), "error");
  EXPECT_EQ(run("W.Watcher('a', {})"), "error:  An error occurred in parsing the watcher condition 'a' \n" +
                                           std::string(52, ' ') + "Successful parsed: ''.\n" + std::string(52, ' ') +
                                           "Error position is near: 'a'.\n" + std::string(52, ' ') +
                                           "Possible reason: ' Unknown variable or operation'");
}

// The Watcher holds the variables it reads: the caller's dictionary may lose them.
TEST_F(Watcher, TheWatcherOwnsTheVariablesItReads) {
  ASSERT_EQ(run("d = {'a': variable.Variable('Model/m[1,1]')}\n"
                "w = W.Watcher('a > 1', d)\nit = w.Watch()\n"
                "del d['a']\nd.clear()\nimport gc\ngc.collect()\n"
                "A.Value = 0\nfirst = next(it)\nA.Value = 2\n"
                "try:\n    next(it)\n    got = 'no end'\nexcept StopIteration:\n    got = 'END'"),
            "");
  EXPECT_EQ(eval("(first, got)"), "(None, 'END')");
}

// Iterators of one Watcher share its variable records: in the same step the second one
// finds the previous time equal to now and sees no edge.
TEST_F(Watcher, TwoIteratorsOfOneWatcherInOneStepTheSecondSeesNoEdge) {
  ASSERT_EQ(run("w = W.Watcher('posedge(a, 0.5)', {'a': A})\nfirst, second = w.Watch(), w.Watch()\n"
                "def state(it):\n    try:\n        return next(it)\n    except StopIteration:\n        return 'END'\n"
                "A.Value = 0\ngot = [state(first), state(second)]\ntick()\n"
                "A.Value = 1\ngot += [state(first), state(second)]"),
            "");
  EXPECT_EQ(eval("got"), "[None, None, 'END', None]");
}

TEST_F(Watcher, NoModelTimeIsAnErrorAndTimeGoingBackForgetsTheEdgeState) {
  ASSERT_EQ(run("it = W.Watcher('posedge(a, 0.5)', {'a': A}).Watch()"), "");
  vtzpr_current_time = nullptr;
  EXPECT_EQ(run("next(it)"), "error:  The watcher has no model time to evaluate at.");
  vtzpr_current_time = &stim_test::model_time;
  // a = 0 at 5 s; the model restarts at 0 s with a = 1: no edge against the old run.
  ASSERT_EQ(run("set_time(5.0)\nA.Value = 0\ngot = [next(it)]\nset_time(0.0)\nA.Value = 1\ngot += [next(it)]\n"
                "tick()\nA.Value = 0\ngot += [next(it)]\ntick()\nA.Value = 1\n"
                "try:\n    next(it)\nexcept StopIteration:\n    got += ['END']"),
            "");
  EXPECT_EQ(eval("got"), "[None, None, None, 'END']");
}

// An Operation that ends resets its children, and a segment's reset puts its watcher
// iterator back to the first stage: after the reset, 'a > 1' is waited for again.
TEST_F(Watcher, ResetPutsAnIteratorBackToItsFirstStage) {
  ASSERT_EQ(run("it = W.Watcher('a > 1 -> b > 1', {'a': A, 'b': B}).Watch()\n"
                "op = S.Operation(S.eAdd, (S.Const(it, 1.0), S.Const(0.002, 2.0)))\n"
                "A.Value = 2\ngot = steps(op, 3)\nA.Value = 0\nB.Value = 2\ngot += steps(op, 1)"),
            "");
  EXPECT_EQ(eval("got"), "[3.0, 3.0, 'END', 3.0]");
}

}  // namespace

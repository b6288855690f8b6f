// The scheduler module: trees of generators advanced step by step, in one table of
// scenarios (what each step logs and returns), then the errors and their tracebacks
// through nested generators, the release of a tree stopped in the middle, and the
// module's Python functions.
#include <gtest/gtest.h>

#include <regex>

#include "interp_fixture.hpp"
#include "vtzpr_kernel.h"
#include "vtzprpythonmanager.h"
#include "vtzprscheduler.h"

namespace {

using namespace zpy_test;

// Runs small Python generator programs through the scheduler's C interface and compares what comes
// back as text. load() executes a program in a fresh namespace, root() turns its MainGenerator()
// into a tree, and each traverse_generator_tree_recursive() call is one step. The program reports
// through its `log` list, which take_log() empties after a step, or through expressions given to
// eval_in(). The helpers share ns_, so load() has to come before the others. A tree is taken apart
// with delete_generator_tree_recursive() while the test still holds its reference, and that
// reference is dropped afterwards.
class Scheduler : public ::testing::Test {
 protected:
  // The interpreter outlives a single test: it is started here if nothing has started it yet, and
  // the tests separate themselves by namespace instead. The library is loaded before the
  // initialization.
  static void SetUpTestSuite() {
    load_test_stdlib();
    if (!vtzpr_python_initialized) vtzpr_python_init();
    ASSERT_EQ(vtzpr_python_initialized, 1);
  }
  void TearDown() override { Py_CLEAR(ns_); }

  // Runs the scenario's source in a namespace of its own, with a list `log`.
  void load(const std::string& source) {
    // Dropping the previous namespace gives each scenario an empty log and none of the names an
    // earlier one defined.
    Py_CLEAR(ns_);
    ns_ = PyDict_New();
    // PyEval_GetBuiltins() lends its reference and the dictionary takes one of its own, so there
    // is nothing to release here.
    PyDict_SetItemString(ns_, "__builtins__", PyEval_GetBuiltins());
    std::string code = "from scheduler import Parallel, ParallelRace\nlog = []\n" + source;
    // One dictionary serves as both globals and locals: functions defined by the source look up
    // `log`, Parallel and each other in their globals, and would miss them if the definitions went
    // into separate locals.
    PyObject* r = PyRun_String(code.c_str(), Py_file_input, ns_, ns_);
    ASSERT_NE(r, nullptr) << take_error();
    Py_DECREF(r);
  }
  // The tree over MainGenerator(), or null with the error taken.
  vtzpr_scheduler_node* root() {
    PyObject* mg = PyDict_GetItemString(ns_, "MainGenerator");
    // Calling a generator function runs none of its body, so nothing is logged before the first
    // step of the tree.
    PyObject* gen = mg ? PyObject_CallNoArgs(mg) : nullptr;
    if (!gen) return nullptr;
    vtzpr_scheduler_node* n = vtzprscheduler_create_sequence(gen);
    // The local reference goes whether or not a node was made; from here on the generator lives by
    // the reference the node holds.
    Py_DECREF(gen);
    return n;
  }
  // What the log got since the last call, space-separated.
  std::string take_log() {
    PyObject* log = PyDict_GetItemString(ns_, "log");
    std::string out;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(log); ++i) {
      if (i) out += ' ';
      out += PyUnicode_AsUTF8(PyList_GET_ITEM(log, i));
    }
    // Assigning null to the full slice deletes the items but keeps the list object. The generators
    // append to that same object through their global `log`, so the next call returns just what
    // was logged in between.
    PyList_SetSlice(log, 0, PyList_GET_SIZE(log), nullptr);
    return out;
  }
  // Gives str() of the value, or "!" and the error text, so one table column can hold results and
  // failures alike. A string result comes without quotes, while strings inside a tuple or list
  // keep theirs.
  std::string eval_in(const std::string& expr) {
    PyObject* r = PyRun_String(expr.c_str(), Py_eval_input, ns_, ns_);
    if (!r) {
      std::string failed = "!";  // appended: "!" + take_error() makes GCC 12 -O3 warn (-Wrestrict)
      failed += take_error();
      return failed;
    }
    PyObject* s = PyObject_Str(r);
    Py_DECREF(r);
    // The UTF-8 buffer belongs to `s`, so it is copied before the reference is released.
    std::string out = PyUnicode_AsUTF8(s);
    Py_DECREF(s);
    return out;
  }
  // Owned reference, null until load() runs and again after TearDown().
  PyObject* ns_ = nullptr;
};

// A worker logs name + the number of its advance and finishes on its n-th advance; one
// that is dropped before it finishes logs name + "-closed".
const char kWorker[] =
    "def worker(name, n):\n"
    "    try:\n"
    "        for i in range(1, n):\n"
    "            log.append('%s%d' % (name, i))\n"
    "            yield\n"
    "        log.append('%s%d' % (name, n))\n"
    "    except GeneratorExit:\n"
    "        log.append(name + '-closed')\n"
    "        raise\n";

// Each scenario becomes one string, so a wrong result, a wrong log and a wrong number of steps
// show up in the same comparison. With workers A of 3 and B of 5 advances in a Parallel, step 3 is
// the last to log A, step 4 gives "0:B4", and step 5 gives "0:B5 M" because the parent resumes in
// the step that finishes B. Step 6 lets MainGenerator return and gives "-1:".
TEST_F(Scheduler, StepsOfTrees) {
  struct Scenario {
    const char* what;
    const char* source;
    // Per step: the result and what was logged, "result:log", steps joined by " | ".
    const char* steps;
  } scenarios[] = {
      {"a generator yielding None advances once per step",
       "def MainGenerator():\n    for i in range(3):\n        log.append('m%d' % i)\n        yield None\n",
       "0:m0 | 0:m1 | 0:m2 | -1:"},
      {"other values are dropped too; a list is not an iterator",
       "def MainGenerator():\n    log.append('a')\n    yield 5\n    log.append('b')\n    yield [1, 2]\n"
       "    log.append('c')\n    yield 'text'\n",
       "0:a | 0:b | 0:c | -1:"},
      {"a sub-generator that finishes at once: the parent continues in the same step",
       "def sub():\n    log.append('s')\n    return\n    yield\n"
       "def MainGenerator():\n    log.append('a')\n    yield sub()\n    log.append('b')\n    yield\n    log.append('c')\n",
       "0:a s b | -1:c"},
      {"a chain of sub-generators finishing at once runs in one step",
       "def inner():\n    log.append('i')\n    return\n    yield\n"
       "def outer():\n    log.append('o1')\n    yield inner()\n    log.append('o2')\n"
       "def MainGenerator():\n    yield outer()\n    log.append('m')\n    yield\n",
       "0:o1 i o2 m | -1:"},
      {"a sub-generator runs in the parent's place until it finishes",
       "def sub():\n    log.append('s1')\n    yield\n    log.append('s2')\n    yield\n"
       "def MainGenerator():\n    yield sub()\n    log.append('m')\n",
       "0:s1 | 0:s2 | -1:m"},
      {"any iterator is a child: its values are dropped, one per step",
       "def MainGenerator():\n    log.append('a')\n    yield iter([1, 2])\n    log.append('b')\n", "0:a | 0: | -1:b"},
      {"Parallel: the first argument is advanced first; the parent continues when the last finishes",
       "def MainGenerator():\n    yield Parallel(worker('A', 3), worker('B', 5))\n    log.append('M')\n    yield\n",
       "0:A1 B1 | 0:A2 B2 | 0:A3 B3 | 0:B4 | 0:B5 M | -1:"},
      {"ParallelRace: the others get their advance in the step the first finishes, then are dropped",
       "def MainGenerator():\n    yield ParallelRace(worker('A', 3), worker('B', 5))\n    log.append('M')\n    yield\n",
       "0:A1 B1 | 0:A2 B2 | 0:A3 B3 B-closed M | -1:"},
      {"Parallel() without generators: the parent continues one step later",
       "def MainGenerator():\n    log.append('a')\n    yield Parallel()\n    log.append('b')\n    yield\n",
       "0:a | 0:b | -1:"},
      {"a race inside a Parallel ends the race only",
       "def MainGenerator():\n    yield Parallel(ParallelRace(worker('A', 1), worker('B', 9)), worker('C', 2))\n"
       "    log.append('M')\n",
       "0:A1 B1 B-closed C1 | -1:C2 M"},
      {"generators of a Parallel may yield sub-generators of their own",
       "def two(name):\n    yield worker(name, 2)\n    log.append(name + '-back')\n"
       "def MainGenerator():\n    yield Parallel(two('A'), worker('B', 1))\n    log.append('M')\n",
       "0:A1 B1 | -1:A2 A-back M"},
      {"a wrong argument of Parallel names the highest bad argument",
       "def MainGenerator():\n    yield Parallel(worker('A', 1), 5, 7)\n",
       "-2:TypeError: Parallel(): The given argument is not a generator object (argument number 3 is of type 'int')"},
      {"a wrong argument of ParallelRace", "def MainGenerator():\n    yield ParallelRace(worker('A', 1), [1])\n",
       "-2:TypeError: ParallelRace(): The given argument is not a generator object (argument number 2 is of type "
       "'list')"},
      {"an error in a generator of a Parallel ends the step at once",
       "def bad():\n    yield\n    raise KeyError('k')\n"
       "def MainGenerator():\n    yield Parallel(bad(), worker('B', 5))\n",
       "0:B1 | -2:KeyError: 'k'"},
  };
  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.what);
    load(std::string(kWorker) + s.source);
    vtzpr_scheduler_node* tree = root();
    ASSERT_NE(tree, nullptr) << take_error();
    std::string got;
    // The longest scenario takes 6 steps. The bound of 10 turns a tree that does not end into a
    // failed comparison rather than a hang.
    for (int step = 0; step < 10; ++step) {
      int r = traverse_generator_tree_recursive(tree);
      // A failing step shows its error in place of its log, so anything logged in that step before
      // the error does not appear in the result.
      std::string logged = r == VTZPR_TREE_ERROR ? take_error() : take_log();
      if (step) got += " | ";
      got += std::to_string(r) + ":" + logged;
      // The check follows the append, so the final -1 or -2 is part of the compared string.
      if (r != VTZPR_TREE_ACTIVE) break;
    }
    EXPECT_EQ(got, s.steps);
    delete_generator_tree_recursive(tree, 0);
    Py_DECREF(tree);
  }
}

TEST_F(Scheduler, AnErrorGetsATracebackEntryForEveryLevel) {
  // kWorker is left out here, since its lines would shift the numbers noted at the right.
  load(
      "def deep():\n"                         // 3
      "    yield\n"                           // 4
      "    raise ValueError('deep down')\n"   // 5
      "def idle():\n"                         // 6
      "    while True:\n"                     // 7
      "        yield\n"                       // 8
      "def middle():\n"                       // 9
      "    yield Parallel(idle(), deep())\n"  // 10
      "def MainGenerator():\n"                // 11
      "    yield middle()\n");                // 12
  vtzpr_scheduler_node* tree = root();
  ASSERT_NE(tree, nullptr);
  // The first step takes idle() and deep() to their first yield; the second resumes deep() behind
  // it, where it raises.
  ASSERT_EQ(traverse_generator_tree_recursive(tree), VTZPR_TREE_ACTIVE);
  ASSERT_EQ(traverse_generator_tree_recursive(tree), VTZPR_TREE_ERROR);
  PyObject *type, *value, *tb;
  // Fetching moves the pending error into three owned references and clears it, which is needed
  // before eval_in() runs more Python code.
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  PyDict_SetItemString(ns_, "tb", tb ? tb : Py_None);
  // The entries run from the outermost generator to the one that raised, each with the line it was
  // stopped at: 12 and 10 are the yields that wait for a child, 5 is the raise. idle() is absent
  // because it is a sibling, not a level on the way to the error.
  EXPECT_EQ(eval_in("[(f.name, f.lineno) for f in __import__('traceback').extract_tb(tb)]"),
            "[('MainGenerator', 12), ('middle', 10), ('deep', 5)]");
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(tb);
  delete_generator_tree_recursive(tree, 0);
  Py_DECREF(tree);
}

TEST_F(Scheduler, ATreeStoppedInTheMiddleLeavesNothingBehind) {
  // Nodes and generators are objects the cycle collector tracks: counting them finds
  // every one still alive, also those kept only by a cycle.
  load(std::string(kWorker) +
       "def holder(name):\n"
       "    try:\n"
       "        while True:\n"
       "            yield\n"
       "    finally:\n"
       "        log.append(name + '-released')\n"
       "def nested():\n"
       "    p = Parallel(holder('N1'), holder('N2'))\n"
       "    yield p\n"
       "def MainGenerator():\n"
       "    race = ParallelRace(holder('R'), nested())\n"
       "    yield Parallel(race, holder('P'))\n"
       "def live():\n"
       "    import gc\n"
       "    kinds = ('Parallel', 'ParallelRace', 'generator')\n"
       "    return sorted(type(o).__name__ for o in gc.get_objects() if type(o).__name__ in kinds)\n");
  // Taken after load() and before the tree exists, so generators alive for other reasons count
  // equally on both sides. The names are sorted, which makes the comparison one of counts per
  // type, independent of the collector's order.
  const std::string before = eval_in("live()");
  vtzpr_scheduler_node* tree = root();
  ASSERT_NE(tree, nullptr);
  // No holder ever finishes, so neither the race nor the Parallels can end by themselves and the
  // tree is still at full depth when it is deleted.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(traverse_generator_tree_recursive(tree), VTZPR_TREE_ACTIVE);
  // Shows that live() does see the nodes and generators of the tree; without this, the equality at
  // the end could hold for a count that misses them.
  EXPECT_NE(eval_in("live()"), before);
  delete_generator_tree_recursive(tree, 0);
  Py_DECREF(tree);
  // Each of the four finally blocks must have run exactly once. Sorting leaves the order of
  // release open.
  EXPECT_EQ(eval_in("sorted(log)"), "['N1-released', 'N2-released', 'P-released', 'R-released']");
  // No collection is requested before this count, so the deletion and the dropped reference have
  // to free the objects themselves.
  EXPECT_EQ(eval_in("live()"), before);
}

TEST_F(Scheduler, ModuleFunctionsAndTheirErrors) {
  capture_messages();
  load(std::string(kWorker) +
       "import scheduler\n"
       "def MainGenerator():\n    yield Parallel(worker('A', 2), worker('B', 1))\n    log.append('M')\n");
  // The cases share one namespace and run in order. The first reads the whole log, so it must stay
  // ahead of the last, which runs MainGenerator() again and adds to it. Its `or` reaches the join
  // because _run() returns a false value. The last case also shows that stepping a finished tree
  // again repeats -1.
  struct Case {
    const char* code;
    const char* result;
  } cases[] = {
      {"scheduler._run(MainGenerator()) or ' '.join(log)", "A1 B1 A2 M"},
      {"scheduler._run()", "!TypeError: run() takes exactly 1 argument (0 given)"},
      {"scheduler._create_sequence(1, 2)", "!TypeError: create_sequence() takes exactly 1 argument (2 given)"},
      {"scheduler._traverse_generator_tree()",
       "!TypeError: ntraverse_generator_tree() takes exactly 1 argument (0 given)"},
      {"scheduler._delete_generator_tree(1, 2)",
       "!TypeError: delete_generator_tree() takes exactly 1 argument (2 given)"},
      {"scheduler._create_sequence(len)",
       "!TypeError: scheduler._create_sequence(): The given argument is not a generator object (argument number 0 "
       "is of type '')"},
      {"scheduler._create_sequence(iter([1]))",
       "!TypeError: scheduler._create_sequence(): The given argument is not a generator object (argument number 0 "
       "is of type '')"},
      {"scheduler._traverse_generator_tree(5)", "!TypeError: a scheduler node is required, not 'int'"},
      {"next(Parallel(worker('A', 1)))",
       "!Error: Parallel() and ParallelRace() objects run only in a scheduler tree: yield them from a generator"},
      {"Parallel(worker('A', 1), name='x')", "!TypeError: Parallel() takes no keyword arguments"},
      {"(scheduler.Parallel.__module__, scheduler.ParallelRace.__name__, scheduler.Error.__module__)",
       "('scheduler', 'ParallelRace', 'scheduler')"},
      {"(lambda r: [scheduler._traverse_generator_tree(r) for i in range(3)])(scheduler._create_sequence(MainGenerator()))",
       "[0, -1, -1]"},
  };
  for (const Case& c : cases) EXPECT_EQ(eval_in(c.code), c.result) << c.code;
  std::vector<Message> ms = take_messages();
  int not_generator = 0;
  // Other messages may be among those captured; just the matching ones are counted. The two
  // expected come from the _create_sequence() cases given `len` and a list iterator.
  for (const Message& m : ms)
    if (m.number == -8208 && m.module == 44 && m.cls == VTZPR_MSG_WARNING) ++not_generator;
  EXPECT_EQ(not_generator, 2);
  EXPECT_EQ(eval_in("scheduler.__doc__.split('\\n')[0:2]"),
            "[' Scheduler Module ', 'This module provides functions for execution concurrent operations within a "
            "test sequence. ']");
}

TEST_F(Scheduler, PrintTreeShowsEveryNodeByDepth) {
  load(std::string(kWorker) + "def MainGenerator():\n    yield Parallel(worker('A', 5), worker('B', 5))\n");
  vtzpr_scheduler_node* tree = root();
  ASSERT_NE(tree, nullptr);
  // The Parallel and its workers join the tree when MainGenerator is advanced, so one step is
  // needed before there are four nodes to print. Workers of 5 advances are still unfinished then.
  ASSERT_EQ(traverse_generator_tree_recursive(tree), VTZPR_TREE_ACTIVE);
  // Capturing starts after the step, so the messages counted below are those of the printing.
  capture_messages();
  EXPECT_EQ(eval_in("__import__('scheduler')._print_tree()"), "None");
  std::vector<Message> ms = take_messages();
  // An assertion rather than an expectation, because the loop uses the message index to read
  // `expected`, which has four rows.
  ASSERT_EQ(ms.size(), 4u);
  // Group 1 is the whole indentation, group 2 merely its last repeat, group 3 the type digit. The
  // address differs from run to run, so its form is matched but its value is not compared.
  const std::regex line(R"(((\+-------)*) \(0x[0-9a-f]+\) Type ([0-9]))");
  // One "+-------" per level, a parent ahead of its children: the root has none, the Parallel one,
  // each worker two.
  const char* expected[][2] = {{"", "2"}, {"+-------", "2"}, {"+-------+-------", "1"}, {"+-------+-------", "1"}};
  for (size_t i = 0; i < ms.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(ms[i].text, m, line)) << ms[i].text;
    EXPECT_EQ(m[1].str(), expected[i][0]);
    EXPECT_EQ(m[3].str(), expected[i][1]);
    EXPECT_EQ(ms[i].module, 0);
    EXPECT_EQ(ms[i].cls, VTZPR_MSG_WARNING);
  }
  // _print_tree() gets no tree as an argument, so this one has to stay in place until the printing
  // is done.
  delete_generator_tree_recursive(tree, 0);
  Py_DECREF(tree);
}

}  // namespace

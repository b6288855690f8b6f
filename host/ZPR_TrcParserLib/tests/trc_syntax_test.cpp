// Grammar, choice of the syntax diagnostics, listing goldens, error recovery and the parser
// stack settings.
#include <gtest/gtest.h>

#include <string>

#include "trc_context.h"
#include "trc_diagnose.h"
#include "trc_test_util.h"

namespace zpr::trc {
namespace {

using test::Diagnostics;
using test::Parse;

// Each row is one window of four tokens: t0 is the token the parser stopped at, and t1, t2 and t3
// are the ones before it, nearest first. kNone fills places before the start of the file. For the
// text "x GROUP" the window is kNone, kNone, kIdent, kGroup, which gives 2, the message that the
// recovery tests below expect.
TEST(TrcDiagnoseTable, NumberFromTheOffendingTokenAndItsPredecessors) {
  struct Case {
    Tk t3, t2, t1, t0;
    // The number can hinge on the farthest token. The rows ending in kEnum, kString, kOtherChar
    // give 1 after kType but 20 after kNl, so a change to the rules for t0 and t1 has to keep the
    // longer windows apart too.
    int number;
  } cases[] = {
      {Tk::kNone, Tk::kNone, Tk::kIdent, Tk::kEnd, 11},
      // keywords that start a line's construct
      {Tk::kNone, Tk::kNl, Tk::kIdent, Tk::kGroup, 2},
      {Tk::kNone, Tk::kNone, Tk::kIdent, Tk::kSamplingPeriod, 2},  // the file start is a line start
      {Tk::kNone, Tk::kIdent, Tk::kRenames, Tk::kApplication, 18},
      {Tk::kNone, Tk::kIdent, Tk::kInt, Tk::kIntegerType, 7},
      {Tk::kNone, Tk::kString, Tk::kIdent, Tk::kFloatingPointType, 7},
      {Tk::kNone, Tk::kNone, Tk::kNl, Tk::kEndGroup, 12},
      // RENAMES
      {Tk::kNone, Tk::kNl, Tk::kIdent, Tk::kRenames, 2},
      {Tk::kNone, Tk::kIdent, Tk::kIndex, Tk::kRenames, 3},
      {Tk::kNone, Tk::kIdent, Tk::kRenames, Tk::kRenames, 18},
      {Tk::kNone, Tk::kIdent, Tk::kNl, Tk::kRenames, 1},
      {Tk::kNone, Tk::kIdent, Tk::kInt, Tk::kRenames, 7},
      // INT, UINT, FLT
      {Tk::kNone, Tk::kIdent, Tk::kRenames, Tk::kInt, 18},
      {Tk::kNone, Tk::kIdent, Tk::kNl, Tk::kUInt, 1},
      {Tk::kNone, Tk::kIdent, Tk::kInt, Tk::kUInt, 7},
      {Tk::kNone, Tk::kIdent, Tk::kRenames, Tk::kFlt, 7},
      {Tk::kNone, Tk::kNone, Tk::kNl, Tk::kFlt, 1},
      // newline
      {Tk::kNone, Tk::kNl, Tk::kApplication, Tk::kNl, 14},
      {Tk::kNone, Tk::kNl, Tk::kString, Tk::kNl, 8},
      {Tk::kNone, Tk::kNl, Tk::kGroup, Tk::kNl, 13},
      {Tk::kNone, Tk::kString, Tk::kIdent, Tk::kNl, 7},
      {Tk::kNone, Tk::kTypedef, Tk::kIdent, Tk::kNl, 2},
      {Tk::kNone, Tk::kIdent, Tk::kIndex, Tk::kNl, 3},
      {Tk::kNone, Tk::kNl, Tk::kIntegerType, Tk::kNl, 20},
      // identifier
      {Tk::kNone, Tk::kNl, Tk::kSamplingPeriod, Tk::kIdent, 6},
      {Tk::kNone, Tk::kIdent, Tk::kFloat, Tk::kIdent, 7},
      {Tk::kNone, Tk::kNl, Tk::kEndGroup, Tk::kIdent, 7},
      {Tk::kNone, Tk::kIdent, Tk::kHexInt, Tk::kIdent, 7},
      {Tk::kNone, Tk::kInt, Tk::kDecInt, Tk::kIdent, 7},
      {Tk::kNone, Tk::kNl, Tk::kApplication, Tk::kIdent, 19},
      {Tk::kNone, Tk::kNl, Tk::kString, Tk::kIdent, 8},
      {Tk::kNone, Tk::kNl, Tk::kFloatingPointType, Tk::kIdent, 4},
      {Tk::kNone, Tk::kIdent, Tk::kFlt, Tk::kIdent, 4},
      {Tk::kNone, Tk::kNl, Tk::kIdent, Tk::kIdent, 2},
      {Tk::kNone, Tk::kIdent, Tk::kIdent, Tk::kIdent, 7},
      {Tk::kNone, Tk::kInt, Tk::kStar, Tk::kIdent, 20},
      // float
      {Tk::kNone, Tk::kNl, Tk::kIntegerType, Tk::kFloat, 5},
      {Tk::kNone, Tk::kIdent, Tk::kUInt, Tk::kFloat, 5},
      {Tk::kNone, Tk::kDecInt, Tk::kIdent, Tk::kFloat, 7},
      {Tk::kNone, Tk::kNl, Tk::kIdent, Tk::kFloat, 20},
      {Tk::kNone, Tk::kInt, Tk::kDecInt, Tk::kFloat, 7},
      {Tk::kNone, Tk::kIntegerType, Tk::kDecInt, Tk::kFloat, 7},
      {Tk::kNone, Tk::kOtherChar, Tk::kDecInt, Tk::kFloat, 5},
      {Tk::kNone, Tk::kIdent, Tk::kIndex, Tk::kFloat, 20},
      // decimal
      {Tk::kNone, Tk::kNl, Tk::kSamplingPeriod, Tk::kDecInt, 6},
      {Tk::kNone, Tk::kNl, Tk::kIdent, Tk::kDecInt, 3},
      {Tk::kNone, Tk::kTypedef, Tk::kIdent, Tk::kDecInt, 7},
      {Tk::kNone, Tk::kFloatingPointType, Tk::kDecInt, Tk::kDecInt, 3},
      {Tk::kNone, Tk::kInt, Tk::kDecInt, Tk::kDecInt, 7},
      {Tk::kNone, Tk::kIdent, Tk::kIndex, Tk::kDecInt, 20},
      // index
      {Tk::kNone, Tk::kIdent, Tk::kFlt, Tk::kIndex, 4},
      {Tk::kNone, Tk::kNone, Tk::kNl, Tk::kIndex, 1},
      // any other token
      {Tk::kNone, Tk::kType, Tk::kString, Tk::kOtherChar, 1},
      {Tk::kNone, Tk::kTypedef, Tk::kString, Tk::kOtherKeyword, 1},
      {Tk::kTypedef, Tk::kIdent, Tk::kString, Tk::kLParen, 1},
      {Tk::kIdent, Tk::kEnum, Tk::kString, Tk::kStar, 1},
      {Tk::kType, Tk::kEnum, Tk::kString, Tk::kOtherChar, 1},
      {Tk::kNl, Tk::kEnum, Tk::kString, Tk::kOtherChar, 20},
      {Tk::kNone, Tk::kIdent, Tk::kString, Tk::kQuote, 20},
      {Tk::kNone, Tk::kNl, Tk::kGroup, Tk::kQuote, 10},
      {Tk::kNone, Tk::kNl, Tk::kIdent, Tk::kQuote, 2},
      {Tk::kNone, Tk::kNl, Tk::kIdent, Tk::kLParen, 2},
      {Tk::kNone, Tk::kNl, Tk::kIdent, Tk::kStar, 2},
      {Tk::kNone, Tk::kNl, Tk::kIdent, Tk::kLBracket, 17},
      {Tk::kNone, Tk::kIdent, Tk::kIndex, Tk::kStar, 3},
      {Tk::kNone, Tk::kIdent, Tk::kNl, Tk::kQuote, 10},
      {Tk::kNone, Tk::kIdent, Tk::kNl, Tk::kOtherChar, 1},
      {Tk::kNone, Tk::kNone, Tk::kNone, Tk::kHexInt, 1},
      {Tk::kNone, Tk::kIdent, Tk::kInt, Tk::kOtherChar, 20},
      {Tk::kNone, Tk::kIdent, Tk::kIdent, Tk::kString, 20},
  };
  // The rows are independent, and EXPECT lets the loop go on after a mismatch, so one run shows
  // the full set of rows that a rule change moved.
  for (const Case& c : cases) {
    TokenWindow w;
    w.t3 = c.t3;
    w.t2 = c.t2;
    w.t1 = c.t1;
    w.t0 = c.t0;
    // The tokens are printed as their enum numbers, which identify the failing row.
    EXPECT_EQ(SyntaxErrorNumber(w), c.number)
        << "t3=" << int(c.t3) << " t2=" << int(c.t2) << " t1=" << int(c.t1) << " t0=" << int(c.t0);
  }
}

// Number 9 maps to an empty text. The text of 11 is the line that EndOfFileInsideAConstruct
// expects in its listings, so the two tests have to change together.
TEST(TrcDiagnoseTable, NumbersNineAndElevenWriteNoTableText) {
  EXPECT_TRUE(SyntaxErrorText(9).empty());
  EXPECT_EQ(SyntaxErrorText(11), "^ syntax error: endgroup missing");
  EXPECT_EQ(SyntaxErrorText(10), "^ syntax error: string exceeds end of line (terminating \" expected)");
}

// Listing goldens: each .trc beside its expected .trcerr. ZPR_UPDATE_GOLDENS=1 rewrites them.
class TrcListingGolden : public ::testing::TestWithParam<std::string> {};

// The listing goes to a temporary directory, so an ordinary run leaves the golden directory
// untouched. Every input used here must contain at least one error, because the expected code is
// kTrcParseDiagnostics and not kTrcParseOk.
TEST_P(TrcListingGolden, ListingMatches) {
  const std::filesystem::path dir = ZPR_TRC_TEST_DIR "/golden";
  test::TempDir tmp;
  const auto listing = tmp / "out.trcerr";
  TrcParseOutput out;
  const int code = TrcParseFile((dir / (GetParam() + ".trc")).string(), listing.string(), out);
  EXPECT_EQ(code, kTrcParseDiagnostics);
  const std::string actual = test::ReadFile(listing);
  const auto golden = dir / (GetParam() + ".trcerr");
  // The variable counts as set whatever its value, even when empty. The golden is rewritten before
  // the comparison below reads it back, so in that mode the comparison passes with whatever the
  // parser produced, and the changed files must be read by eye.
  if (std::getenv("ZPR_UPDATE_GOLDENS") != nullptr) test::WriteFile(golden, actual);
  EXPECT_EQ(actual, test::ReadFile(golden));
}

// Each name stands for a pair of files in the golden directory, name.trc and name.trcerr. A new
// case needs its name here and its .trc file; a run with ZPR_UPDATE_GOLDENS set can then write the
// .trcerr.
INSTANTIATE_TEST_SUITE_P(Goldens, TrcListingGolden, ::testing::Values("syntax_table", "recovery", "semantics"));

// The caret shows where the input ended. After a final newline the end lies at column 0 of an
// empty line, so no source line is repeated above the caret. "x INT" without a newline ends at
// column 5, so the listing first completes that line and then puts five spaces before the caret.
TEST(TrcSyntax, EndOfFileInsideAConstruct) {
  struct Case {
    const char* text;
    const char* listing;
  } cases[] = {
      {"", "^ syntax error: endgroup missing\n"},
      {"GROUP a\nx INT\n", "GROUP a\nx INT\n^ syntax error: endgroup missing\n"},
      {"x INT", "x INT\n     ^ syntax error: endgroup missing\n"},
  };
  for (const Case& c : cases) {
    // Even the empty text is an error, which is why the stack tests below use "x INT\n" as their
    // smallest valid file.
    const auto p = Parse(c.text);
    EXPECT_EQ(p.code, kTrcParseDiagnostics) << c.text;
    EXPECT_EQ(p.listing, c.listing) << c.text;
  }
}

// One text runs through many of the grammar's forms: settings, an enum, a typedef, a nested group,
// objects with index ranges, and an object whose type comes only from its property block. When a
// construct is added to the grammar, adding it here checks both that it parses and that the
// listing copies it unchanged.
TEST(TrcSyntax, ValidFilesParseAndTheListingReproducesTheSource) {
  const char* text =
      "-- a model\n"
      "_application \"C:\\apps\\demo.x86\"\n"
      "_floating_point_type (64, IEEE)\n"
      "sampling_period [0] = 0.001\n"
      "sampling_period [1]\n{\n  value: 0.01\n  increment: 0.5\n  unit: \"s\"\n  alias: slow\n}\n"
      "enum Mode\n{\n  desc: \"mode\"\n  type: UINT(8)\n  enums\n  {\n    0: \"off\"\n    0x1: \"on\"\n  }\n}\n"
      "typedef Map lookup FLT [4] [8]\n"
      "Group \"Model/Root\"\n{\n  desc: \"root\"\n  flags: COLLAPSED | BLOCK\n}\n"
      "  gain FLT 0x1000\n"
      "  table [0..1] [0..2] INT(16)\n"
      "  {\n    unit: \"V\"\n    range: < -inf ; +inf >\n    value: [1 2 3; 4, 5, 2^3]\n"
      "    scale: [2] / [1 10]\n    bitmask: 0:7\n    flags: READONLY | PARAM\n  }\n"
      "  m enum Mode\n"
      "  lut Map\n"
      "  untyped\n  {\n    type: UINT*\n    desc: \"late type\"\n  }\n"
      "  \"Display name\" RENAMES gain\n"
      "endgroup\n";
  const auto p = Parse(text);
  // The listing is printed on failure because it holds the diagnostic and the place that was
  // rejected.
  EXPECT_EQ(p.code, kTrcParseOk) << p.listing;
  // Without errors the listing equals the source byte for byte, so the parser may not add a
  // header, trim blanks or normalise line ends.
  EXPECT_EQ(p.listing, text);
  ASSERT_TRUE(p.out.tree);
  // The path is kept with its surrounding quotes. The doubled backslashes are C++ escapes, so both
  // the input and the result hold single ones.
  EXPECT_EQ(p.out.map_path, "\"C:\\apps\\demo.x86\"");
}

// The second "GROUP a" repeats a name at the same level, an error that only shows up if the parser
// has really processed the groups after the bad line.
TEST(TrcSyntax, ErrorRecoveryResumesOnTheNextLine) {
  // The bad first line is reported once; the semantic error further down proves the rest
  // was parsed.
  const auto p = Parse("x GROUP junk junk\nGROUP a\nENDGROUP\nGROUP a\nENDGROUP\ny INT\n");
  EXPECT_EQ(p.code, kTrcParseDiagnostics);
  // The whole vector is compared, so this also proves that the two junk words add no report of
  // their own and that "y INT" is accepted after the recovery.
  EXPECT_EQ(Diagnostics(p.listing), (std::vector<std::string>{"^ syntax error: type, '[', '{' or 'renames' expected",
                                                              "***** semantic error: group is already defined"}));
}

// A newline is a token as well, so the two blank lines help to supply the three shifts. Without
// them the last ENDGROUP could still fall into the silent stretch and the second diagnostic would
// be missing.
TEST(TrcSyntax, ThreeTokensMustBeShiftedBeforeTheNextReport) {
  // The second bad line follows directly: its error comes within three tokens of the
  // recovery and goes unreported; the third line's error is reported again.
  const auto p = Parse("x GROUP\nENDGROUP\n\n\nENDGROUP\n");
  EXPECT_EQ(Diagnostics(p.listing), (std::vector<std::string>{"^ syntax error: type, '[', '{' or 'renames' expected",
                                                              "^ syntax error: illegal 'endgroup'"}));
}

// Builds depth groups inside one another, so Nested(2) is two GROUP lines followed by two ENDGROUP
// lines. The name g may repeat because each group sits inside the previous one and not beside it.
// Nested(0) is the empty text, which does not parse.
std::string Nested(int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += "GROUP g\n";
  for (int i = 0; i < depth; ++i) s += "ENDGROUP\n";
  return s;
}

// With an increment of 0 the stack keeps its first size, so the outcome depends on YYSTACKSIZE
// alone.
TEST(TrcParserStack, SizeAndIncrementFromTheEnvironment) {
  // Each nesting level holds a few stack entries; 50 levels fit 300, 200 do not.
  test::ScopedEnv no_growth("YYSTACKINC", "0");
  // Unset, "0", "abc" and "-5" all fall back to the default of 300, while "2000" is taken as
  // given. "1" is accepted too, not replaced by the default, and is too small even for a single
  // object.
  struct Case {
    const char* size;
    int depth;
    int code;
    // The capacity the parser reports when it ends. As growth is off, it equals the starting size
    // for failed parses as well.
    std::size_t capacity;
  } cases[] = {
      {nullptr, 50, kTrcParseOk, 300},        {nullptr, 200, kTrcParseDiagnostics, 300},
      {"0", 200, kTrcParseDiagnostics, 300},  {"abc", 200, kTrcParseDiagnostics, 300},
      {"-5", 200, kTrcParseDiagnostics, 300}, {"2000", 200, kTrcParseOk, 2000},
      {"1", 0, kTrcParseDiagnostics, 1},
  };
  for (const Case& c : cases) {
    // A null size removes the variable, so the unset rows do not depend on the caller's
    // environment. The old value comes back at the end of each pass.
    test::ScopedEnv size("YYSTACKSIZE", c.size);
    const auto p = Parse(c.depth == 0 ? "x INT\n" : Nested(c.depth));
    EXPECT_EQ(p.code, c.code) << (c.size ? c.size : "unset") << " depth " << c.depth;
    EXPECT_EQ(p.out.stack_capacity, c.capacity) << (c.size ? c.size : "unset");
    if (c.code != kTrcParseOk) {
      // The overflow is the only diagnostic: the parser gives up there and does not try to recover
      // on the next line.
      EXPECT_EQ(Diagnostics(p.listing), std::vector<std::string>{"^ syntax error: parser stack overflow"});
    }
  }
}

// The smallest fixed stack size that parses text, found with growth switched off.
std::size_t NeededCapacity(const std::string& text) {
  // This hides any YYSTACKINC of the caller until the function returns. With growth on, small
  // sizes would succeed as well and the search would find no limit.
  test::ScopedEnv no_growth("YYSTACKINC", "0");
  // A binary search that relies on two things: a larger stack never fails where a smaller one
  // worked, and 100000 entries are enough. The upper bound is not tried by itself, so a text
  // needing more would still return 100000.
  std::size_t low = 1, high = 100000;
  while (low < high) {
    const std::size_t mid = (low + high) / 2;
    test::ScopedEnv size("YYSTACKSIZE", std::to_string(mid).c_str());
    if (Parse(text).code == kTrcParseOk) {
      // mid worked, so it stays in the range as a candidate; a failing mid is excluded below with
      // mid + 1. The range shrinks on both paths, which ends the loop with low equal to high.
      high = mid;
    } else {
      low = mid + 1;
    }
  }
  return low;
}

// Measures the stack the text needs, then checks that each growth rule stops at its first capacity
// that is large enough.
TEST(TrcParserStack, GrowthByIncrementOrDoubling) {
  const std::string text = Nested(700);
  const std::size_t needed = NeededCapacity(text);
  // The bounds keep the test meaningful. Above 1000 entries, a stack that starts at 100 has to
  // grow several times under each rule, and more than a hundred times with a step of 7.
  ASSERT_GT(needed, 1000u);
  ASSERT_LT(needed, 5000u);
  test::ScopedEnv size("YYSTACKSIZE", "100");
  struct Case {
    const char* inc;
    // The growth the parser should derive from inc; an unset, negative or non-numeric value means
    // doubling.
    std::size_t step;  // 0 doubles
  } cases[] = {{nullptr, 0}, {"-1", 0}, {"x", 0}, {"150", 150}, {"7", 7}};
  for (const Case& c : cases) {
    // Repeats the growth sequence by hand. If 2500 entries were needed, doubling from 100 would
    // end at 3200, steps of 150 at exactly 2500 and steps of 7 at 2501.
    std::size_t expected = 100;
    while (expected < needed) expected = c.step == 0 ? expected * 2 : expected + c.step;
    test::ScopedEnv inc("YYSTACKINC", c.inc);
    const auto p = Parse(text);
    EXPECT_EQ(p.code, kTrcParseOk) << (c.inc ? c.inc : "unset");
    EXPECT_EQ(p.out.stack_capacity, expected) << (c.inc ? c.inc : "unset");
  }
}

// YYSTACKSIZE is left alone here, so the parse starts from the default size unless the caller's
// environment sets another.
TEST(TrcParserStack, DeepNestingFailsCleanlyWhenTheStackMayNotGrow) {
  test::ScopedEnv inc("YYSTACKINC", "0");
  const auto p = Parse(Nested(1000));
  EXPECT_EQ(p.code, kTrcParseDiagnostics);
  // A failed parse hands out no tree, so a caller cannot pick up a half-built one.
  EXPECT_FALSE(p.out.tree);
}

TEST(TrcParserStack, AnAllocationThatFailsLeavesTheParserOnItsOldStacks) {
  // Each growth allocates the state stack, then the value stack; whichever of them fails,
  // the parse ends with the overflow diagnostic (and AddressSanitizer sees no freed stack).
  const std::string text = Nested(400);
  // Each k makes a different allocation fail. The nesting must be deep enough for the parser to
  // reach all twelve; if it needed fewer, a pass with a high k would parse without error and the
  // test would fail.
  for (long k = 0; k < 12; ++k) {
    // The configuration, listing and output are new in each pass, so nothing from one failure
    // carries over into the next.
    StackConfig stacks;
    stacks.fail_allocation = k;
    std::string listing;
    TrcParseOutput out;
    EXPECT_EQ(TrcParseTextWith(text, stacks, listing, out), kTrcParseDiagnostics) << k;
    EXPECT_EQ(Diagnostics(listing), std::vector<std::string>{"^ syntax error: parser stack overflow"}) << k;
  }
}

// The starting size is a limit on entries and not memory claimed in advance; this test keeps the
// two apart.
TEST(TrcParserStack, StacksTakeMemoryAsTheyFillWithinTheBudget) {
  TrcParseOptions small;
  // 4 << 20 is 4,194,304, well below the 16,777,216 entries of the largest stack. Reserving the
  // full stack against this budget at the start would make even "x INT" fail.
  small.memory_limit = 4 << 20;
  // A size at or above the cap parses a short file in a small budget.
  for (const char* size : {"16777216", "16777217", "99999999999999999999"}) {
    test::ScopedEnv env("YYSTACKSIZE", size);
    const auto p = Parse("x INT\n", small);
    EXPECT_EQ(p.code, kTrcParseOk) << size << "\n" << p.listing;
    // All three sizes end at the cap of 1 << 24 = 16,777,216: the cap itself, one more than it,
    // and a number too large for 64 bits, which must not wrap round to something small or fall
    // back to the default.
    EXPECT_EQ(p.out.stack_capacity, std::size_t{1} << 24) << size;
  }
  // Deep nesting runs out of the budget, not of the process's memory.
  const auto p = Parse("x INT\n{\n  value: " + std::string(200000, '[') + "\n", small);
  // Running out of budget has its own return code and a fatal message, distinct from the parser
  // stack overflow, which is reported as an ordinary syntax diagnostic.
  EXPECT_EQ(p.code, kTrcParseOutOfMemory);
  EXPECT_EQ(Diagnostics(p.listing), std::vector<std::string>{"***** fatal error: out of memory"});
}

}  // namespace
}  // namespace zpr::trc

// Meaning of the constructs: elements of declarations, property blocks, typedefs,
// enumerations, sampling periods, header keywords and their diagnostics.
#include <gtest/gtest.h>

#include <cfloat>
#include <string>
#include <vector>

#include "trc_test_util.h"

namespace zpr::trc {
namespace {

using test::Diagnostics;
using test::Parse;

// A plain copy of the compared element fields. It owns its strings, so it stays valid after the
// parse result and its pool are gone.
struct Element {
  std::string name;
  std::uint32_t index;
  int type;
  std::uint32_t flags;
  std::vector<std::pair<int, int>> dims;
  bool operator==(const Element&) const = default;
};

// Lets gtest print elements readably when a comparison fails. std::dec undoes std::hex, or the
// ranges after the flags would print in hexadecimal.
std::ostream& operator<<(std::ostream& os, const Element& e) {
  os << e.name << " #" << e.index << " type " << e.type << " flags 0x" << std::hex << e.flags << std::dec << " dims";
  for (auto [lo, hi] : e.dims) os << " " << lo << ".." << hi;
  return os;
}

std::vector<Element> Elements(const TrcGroupRecord& g) {
  std::vector<Element> out;
  for (const TrcElementRecord* e : g.elements) {
    Element x{std::string(e->display_name), e->index, e->type_code, e->flags, {}};
    for (int k = 0; k < e->dim_count; ++k) x.dims.emplace_back(e->dims[k].lower, e->dims[k].upper);
    out.push_back(x);
  }
  return out;
}

// Parses a file that must be clean and returns the elements of its root group.
std::vector<Element> RootElements(const std::string& text) {
  const auto p = Parse(text);
  EXPECT_EQ(p.code, kTrcParseOk) << p.listing;
  // A failed parse has no tree; the expectation above has already recorded the failure, so an
  // empty list will do.
  if (!p.out.tree) return {};
  return Elements(p.out.tree->root());
}

// index is the flat cell number, counted from the upper bounds. In x [2..3][1..2] the second range
// has stride 3 + 1 = 4, so cell (2,1) is 2 + 1 * 4 = 6 and (3,2) is 3 + 2 * 4 = 11; cells below
// the lower bounds have numbers but no elements. m [1..2][3] C takes its stride from the typedef's
// [0..2]: 1 + 3 * 3 = 10.
TEST(TrcDeclarations, ElementTable) {
  using V = std::vector<Element>;
  // A lone [3] means cell 3 in a declaration but three cells, 0..2, in a typedef. Widening puts a
  // 0..0 range in front and sets kTrcWidened. A pointer shows twice, as the next type code up and
  // as kTrcPointer.
  struct Case {
    const char* text;
    V elements;
  } cases[] = {
      {"x FLT\n", V{{"x", 0, 0, 0, {}}}},
      {"x INT*\n", V{{"x", 0, 7, kTrcPointer, {}}}},
      {"x [3] FLT\n", V{{"x[3]", 3, 0, 0, {{3, 3}}}}},
      {"x [0..1][0..2] INT(16)\n", V{{"x[0]", 0, 10, 0, {{0, 1}, {0, 2}}},
                                     {"x[1]", 1, 10, 0, {{0, 1}, {0, 2}}},
                                     {"x[2]", 2, 10, 0, {{0, 1}, {0, 2}}},
                                     {"x[3]", 3, 10, 0, {{0, 1}, {0, 2}}},
                                     {"x[4]", 4, 10, 0, {{0, 1}, {0, 2}}},
                                     {"x[5]", 5, 10, 0, {{0, 1}, {0, 2}}}}},
      // The first index varies fastest; the strides come from the upper bounds plus one.
      {"x [2..3][1..2] UINT(8)\n", V{{"x[6]", 6, 14, 0, {{2, 3}, {1, 2}}},
                                     {"x[7]", 7, 14, 0, {{2, 3}, {1, 2}}},
                                     {"x[10]", 10, 14, 0, {{2, 3}, {1, 2}}},
                                     {"x[11]", 11, 14, 0, {{2, 3}, {1, 2}}}}},
      {"x UINT(64) 0x20\ny FLT(32,IEEE)\nz FLT(64, IEEE)*\n",
       V{{"x", 0, 20, 0, {}}, {"y", 0, 2, 0, {}}, {"z", 0, 5, kTrcPointer, {}}}},
      // Defaults apply to the declarations after them.
      {"a INT\n_integer_type (8)\nb INT\nc UINT\n_floating_point_type (64,IEEE)\nd FLT\n",
       V{{"a", 0, 6, 0, {}}, {"b", 0, 8, 0, {}}, {"c", 0, 14, 0, {}}, {"d", 0, 4, 0, {}}}},
      // A typedef's one range is widened to two; a plain declaration takes its ranges.
      {"typedef T FLT [3]\nm T\n", V{{"m", 0, 0, kTrcWidened, {{0, 0}, {0, 2}}}}},
      {"typedef L lookup INT(16) [2][4]\nm L*\n", V{{"m", 0, 11, kTrcLookupTable | kTrcPointer, {{0, 1}, {0, 3}}}}},
      // A user type with an index list: one element per declared cell, strides of the typedef.
      {"typedef C col UINT(16) [0..2][0..3]\nm [1..2][3] C\n",
       V{{"m[10]", 10, 16, kTrcColumnType, {}}, {"m[11]", 11, 16, kTrcColumnType, {}}}},
      {"enum E\n{\n  type: UINT(16)\n}\ne enum E\nf enum E*\n", V{{"e", 0, 16, 0, {}}, {"f", 0, 17, kTrcPointer, {}}}},
  };
  for (const Case& c : cases) EXPECT_EQ(RootElements(c.text), c.elements) << c.text;
}

// 4294967304 is 2^32 + 8 and would pass as 8 if it were cut to 32 bits before the check, so the
// width has to be judged at full size.
TEST(TrcTypes, IntegerWidthIsEightSixteenThirtyTwoOrSixtyFour) {
  // '#' stands for the width; each form must judge the number as written.
  const char* forms[] = {"x INT(#)\n", "x UINT(#) *\n", "_integer_type (#)\ny INT\nz UINT\n", "typedef T INT(#) [3]\n",
                         "typedef T col UINT(#) [2][2]\n"};
  struct Case {
    const char* width;
    bool ok;
  } cases[] = {{"8", true},   {"16", true},  {"32", true},   {"64", true},          {"7", false},
               {"12", false}, {"65", false}, {"100", false}, {"4294967304", false}, {"-8", false}};
  for (const char* form : forms) {
    // Five forms times ten widths. A bad width must give exactly one message, also for
    // _integer_type, where two declarations follow that use the defaults.
    for (const Case& c : cases) {
      std::string text(form);
      text.replace(text.find('#'), 1, c.width);
      const auto p = Parse(text);
      EXPECT_EQ(p.code, c.ok ? kTrcParseOk : kTrcParseDiagnostics) << text << p.listing;
      EXPECT_EQ(Diagnostics(p.listing),
                c.ok ? std::vector<std::string>{} : std::vector<std::string>{"^syntax error: illegal data size"})
          << text;
    }
  }
}

// With two cells per range the strides are 1, 2 and 4, so cell (1,0,1) is 1 + 0 + 4 = 5, and the
// list comes out in rising index order.
TEST(TrcDeclarations, ThreeDimensionsInTupleOrder) {
  const auto elements = RootElements("x [0..1][0..1][0..1] INT\n");
  ASSERT_EQ(elements.size(), 8u);
  for (std::uint32_t i = 0; i < 8; ++i) {
    EXPECT_EQ(elements[i].index, i);
    EXPECT_EQ(elements[i].name, "x[" + std::to_string(i) + "]");
  }
}

// An address may be decimal, start with 0x or end in h. It belongs to the declaration, so c[0] and
// c[1] both carry 0xFF without a cell offset. For d the block's addr replaces the 1 on the line.
TEST(TrcDeclarations, AddressesFromTheLineAndTheBlock) {
  const auto p = Parse("a INT 4096\nb INT 0x1000\nc [0..1] INT 0FFh\nd INT 1\n{\n  addr: 0x20\n}\n");
  ASSERT_EQ(p.code, kTrcParseOk) << p.listing;
  const auto& e = p.out.tree->root().elements;
  ASSERT_EQ(e.size(), 5u);
  EXPECT_EQ(e[0]->address, 4096u);
  EXPECT_EQ(e[1]->address, 0x1000u);
  EXPECT_EQ(e[2]->address, 0xFFu);
  EXPECT_EQ(e[3]->address, 0xFFu);
  EXPECT_EQ(e[4]->address, 0x20u);
  EXPECT_EQ(e[0]->declared_name, "a");
}

// An alias replaces the name but keeps the index suffix, and the flags line replaces the flags set
// before it. x therefore loses kTrcPointer while its type code stays 7, the pointer form.
TEST(TrcPropertyBlocks, AppliedToEveryElementOfTheDeclaration) {
  const auto p = Parse(
      "x [0..1] INT*\n{\n  alias: \"Gain\"\n  unit: \"V\"\n  unit: \"mV\"\n  desc: \"d\"\n"
      "  origin: \"o\"\n  range: < -inf ; 10 >\n  default: [1, 2; 3 4]\n  value: 0x10\n"
      "  scale: [2] / [1 10]\n  scaleback: [0.5 3]\n  bitmask: 0:15\n  flags: READONLY|MARKED\n}\n"
      "y\n{\n  type: UINT(8)*\n}\n"
      "z INT*\n{\n  desc: \"no flags\"\n}\n");
  ASSERT_EQ(p.code, kTrcParseOk) << p.listing;
  const auto elements = Elements(p.out.tree->root());
  EXPECT_EQ(elements, (std::vector<Element>{{"Gain[0]", 0, 7, kTrcReadOnly | kTrcMarked, {{0, 1}}},
                                            {"Gain[1]", 1, 7, kTrcReadOnly | kTrcMarked, {{0, 1}}},
                                            // a type from the block adds its pointer flag
                                            {"y", 0, 15, kTrcPointer, {}},
                                            // a block without "flags" clears the pointer flag
                                            {"z", 0, 7, 0, {}}}));
  const TrcProperties* props = p.out.tree->root().elements[0]->properties;
  ASSERT_NE(props, nullptr);
  // Both cells of x share one property record; it is not copied per element.
  EXPECT_EQ(props, p.out.tree->root().elements[1]->properties);
  EXPECT_EQ(props->unit, "mV");  // a later line replaces an earlier one
  EXPECT_EQ(props->desc, "d");
  EXPECT_EQ(props->origin, "o");
  EXPECT_TRUE(props->has_range);
  // -inf is stored as the lowest finite double, not as an infinity.
  EXPECT_EQ(props->range_lower, -DBL_MAX);
  EXPECT_EQ(props->range_upper, 10.0);
  EXPECT_TRUE(props->has_bitmask);
  EXPECT_EQ(props->bitmask, 0xFFFFu);
  ASSERT_NE(props->value, nullptr);
  EXPECT_EQ(props->value->i, 16);
  ASSERT_NE(props->default_value, nullptr);
  ASSERT_EQ(props->default_value->kind, TrcValue::Kind::kMatrix);
  // A semicolon starts a new row, while comma and blank both separate cells, so [1, 2; 3 4] is two
  // rows of two with 4 in the last cell.
  ASSERT_EQ(props->default_value->rows.size(), 2u);
  EXPECT_EQ(props->default_value->rows[1].size(), 2u);
  EXPECT_EQ(props->default_value->rows[1][1]->i, 4);
  ASSERT_NE(props->scale, nullptr);
  EXPECT_EQ(props->scale->numerator.size(), 1u);
  EXPECT_EQ(props->scale->denominator.size(), 2u);
  // Without a slash the denominator is left empty; it is not filled in as 1.
  EXPECT_EQ(props->scaleback->denominator.size(), 0u);
  EXPECT_EQ(p.out.tree->root().elements[3]->properties->desc, "no flags");
}

// The mask may not reach past the type's width: 0:15 fills INT(16), 16:16 is one bit too high, and
// 0x100 needs a ninth bit in UINT(8). A plain INT has 32 bits and INT* accepts as many.
TEST(TrcPropertyBlocks, BitmaskAgainstTheTypeWidth) {
  struct Case {
    const char* type;
    const char* mask;
    bool ok;
  } cases[] = {
      {"INT(16)", "0:15", true},       {"INT(16)", "0:31", false},  {"INT(16)", "16:16", false},
      {"UINT(8)", "0xFF", true},       {"UINT(8)", "0x100", false}, {"INT(64)", "63:63", true},
      {"FLT(64,IEEE)", "0:64", false}, {"INT", "0:31", true},       {"INT*", "0FFFFFFFFh", true},
  };
  for (const Case& c : cases) {
    const auto p = Parse(std::string("x ") + c.type + "\n{\n  bitmask: " + c.mask + "\n}\n");
    EXPECT_EQ(p.code == kTrcParseOk, c.ok) << c.type << " " << c.mask << "\n" << p.listing;
    if (!c.ok) {
      EXPECT_EQ(Diagnostics(p.listing),
                std::vector<std::string>{"^ syntax error: invalid bitmask, it is to large for variable type"});
    }
  }
}

// The sign is applied after the power, so -2^2 is -4. A base of 0 is refused even with the
// exponent 2, and 10^400 is refused because it exceeds the range of a double.
TEST(TrcValues, PowerTerms) {
  struct Case {
    const char* value;
    double result;  // NaN when a diagnostic is expected
    const char* diagnostic;
  } cases[] = {
      {"[2^3]", 8.0, nullptr},
      {"[-2^2]", -4.0, nullptr},
      {"[4^0.5]", 2.0, nullptr},
      {"[10^-1]", 0.1, nullptr},
      {"[0^2]", 0, "^ syntax error: invalid mathematical expression"},
      {"[0^-1]", 0, "^ syntax error: invalid mathematical expression"},
      {"[10^400]", 0, "^ syntax error: invalid mathematical expression"},
      {"[x^2]", 0, "^ syntax error: invalid mantissa, only numeric values are allowed"},
      {"[[1 2]^2]", 0, "^ syntax error: invalid mantissa, only numeric values are allowed"},
      {"[2^\"e\"]", 0, "^ syntax error: invalid exponent, only numeric values are allowed"},
  };
  for (const Case& c : cases) {
    const auto p = Parse(std::string("x FLT\n{\n  value: ") + c.value + "\n}\n");
    // A null diagnostic marks the cases that must parse; in the others result is not looked at.
    if (c.diagnostic == nullptr) {
      ASSERT_EQ(p.code, kTrcParseOk) << c.value << "\n" << p.listing;
      const TrcValue* v = p.out.tree->root().elements[0]->properties->value;
      ASSERT_EQ(v->kind, TrcValue::Kind::kMatrix);
      EXPECT_DOUBLE_EQ(v->rows[0][0]->d, c.result) << c.value;
    } else {
      EXPECT_EQ(p.code, kTrcParseDiagnostics) << c.value;
      EXPECT_EQ(Diagnostics(p.listing), std::vector<std::string>{c.diagnostic}) << c.value;
    }
  }
}

// Names need not be unique: of the two elements called b, RENAMES takes the one declared last, so
// the FLT keeps its name and the INT becomes newest. Renaming does not move an element in the
// list.
TEST(TrcRenames, NewestElementWithTheIndexInTheCurrentGroup) {
  const auto p = Parse(
      "a [0..2] FLT\nb FLT\nb INT\n"
      "first RENAMES a\n\"a two\" RENAMES a [2]\nnewest RENAMES b\n"
      "GROUP g\n  c FLT\nENDGROUP\n");
  ASSERT_EQ(p.code, kTrcParseOk) << p.listing;
  const auto e = Elements(p.out.tree->root());
  ASSERT_EQ(e.size(), 5u);
  EXPECT_EQ(e[0].name, "first");  // without INDEX only the element with index 0
  EXPECT_EQ(e[1].name, "a[1]");
  EXPECT_EQ(e[2].name, "a two");
  EXPECT_EQ(e[3].name, "b");
  EXPECT_EQ(e[4].name, "newest");

  // Another group's elements are not found.
  const auto q = Parse("GROUP g\n  c FLT\nENDGROUP\nx RENAMES c\n");
  EXPECT_EQ(Diagnostics(q.listing), std::vector<std::string>{"***** semantic error: undeclared object"});
}

TEST(TrcGroups, TreeNamesAndProperties) {
  const auto p = Parse(
      "GROUP a\n  GROUP \"b//c\"\"d/e\"\n  {\n    init: \"i\"\n    block: \"blk\"\n"
      "    flags: HIDDEN|SYSTEM\n    desc: \"dd\"\n  }\n    x FLT\n  ENDGROUP\n  GROUP B\n"
      "  ENDGROUP\nENDGROUP\nGROUP \"a\"\"\"\nENDGROUP\n");
  ASSERT_EQ(p.code, kTrcParseOk) << p.listing;
  const TrcGroupRecord& root = p.out.tree->root();
  EXPECT_FALSE(root.has_name);
  ASSERT_EQ(root.subgroups.size(), 2u);
  const TrcGroupRecord& a = *root.subgroups[0];
  EXPECT_EQ(a.name, "a");
  EXPECT_EQ(root.subgroups[1]->name, "a\"");
  ASSERT_EQ(a.subgroups.size(), 2u);
  const TrcGroupRecord& b = *a.subgroups[0];
  // A doubled slash becomes one slash, a single slash is dropped, and a doubled quote becomes one
  // quote.
  EXPECT_EQ(b.name, "b/c\"de");
  EXPECT_EQ(b.parent, &a);
  EXPECT_EQ(b.init, "i");
  EXPECT_EQ(b.block, "blk");
  EXPECT_EQ(b.desc, "dd");
  EXPECT_EQ(b.flags, kTrcHidden | kTrcSystem);
  ASSERT_EQ(b.elements.size(), 1u);
  EXPECT_EQ(b.elements[0]->parent, &b);
  EXPECT_EQ(a.subgroups[1]->name, "B");  // case-sensitive: not a duplicate of "b..."
}

TEST(TrcHeader, KeywordsAndSamplingPeriods) {
  const auto p = Parse(
      "_application \"app.x86\"\n_genname \"gen\"\n_genversion \"1.0\"\n_gendate \"today\"\n"
      "_description \"d\"\n_author \"me\"\n_model \"\"\n_model \"m\"\n_modelid \"42\"\n"
      "sampling_period [0] 0.001\nsampling_period [2]\n{\n  value: 0.5\n  increment: 0.25\n"
      "  unit: \"s\"\n  alias: \"slow\"\n}\nsampling_period [4..5] = 2.0\n"
      "enum E\n{\n  desc: \"e\"\n  enums\n  {\n    -1: \"minus\"\n    0x10: \"hex\"\n  }\n}\n");
  ASSERT_EQ(p.code, kTrcParseOk) << p.listing;
  const TrcHeaderRecord& h = p.out.tree->header();
  EXPECT_TRUE(h.has_application);
  // The application string keeps its quotes, while the other header strings lose theirs.
  EXPECT_EQ(h.application, "\"app.x86\"");
  EXPECT_EQ(h.genname, "gen");
  EXPECT_EQ(h.genversion, "1.0");
  EXPECT_EQ(h.gendate, "today");
  EXPECT_EQ(h.description, "d");
  EXPECT_EQ(h.author, "me");
  EXPECT_EQ(h.model, "m");  // the empty one was ignored
  EXPECT_EQ(h.modelid, "42");
  // The list is as long as the highest index plus one, here 5 + 1. Indices 1 and 3 were not given
  // and stay null, so a reader must check a slot before using it.
  ASSERT_EQ(h.sampling_periods.size(), 6u);
  EXPECT_EQ(h.sampling_periods[0]->value, 0.001);
  EXPECT_EQ(h.sampling_periods[1], nullptr);
  EXPECT_EQ(h.sampling_periods[2]->value, 0.5);
  EXPECT_EQ(h.sampling_periods[2]->increment, 0.25);
  EXPECT_EQ(h.sampling_periods[2]->unit, "s");
  EXPECT_EQ(h.sampling_periods[2]->alias, "slow");
  EXPECT_EQ(h.sampling_periods[3], nullptr);
  EXPECT_EQ(h.sampling_periods[4]->value, 2.0);
  EXPECT_EQ(h.sampling_periods[5]->value, 2.0);
  ASSERT_EQ(h.enumerations.size(), 1u);
  // The enum has no type line, so its base type falls back to kTrcInt32.
  EXPECT_EQ(h.enumerations[0]->base_type, kTrcInt32);
  EXPECT_EQ(h.enumerations[0]->desc, "e");
  ASSERT_EQ(h.enumerations[0]->values.size(), 2u);
  EXPECT_EQ(h.enumerations[0]->values[0].value, -1);
  EXPECT_EQ(h.enumerations[0]->values[1].value, 16);
  EXPECT_EQ(h.enumerations[0]->values[1].text, "hex");
}

// A repeat is found by looking at one slot. After [0..2], [2] finds its slot filled and is
// refused; after [1], the range [0..2] looks at slot 2, finds it free and passes although slot 1
// is taken. The form without an index is refused once [3] has been given.
TEST(TrcHeader, SamplingPeriodWithoutIndexOnlyFirst) {
  struct Case {
    const char* text;
    std::vector<std::string> diagnostics;
  } cases[] = {
      {"sampling_period 0.1\n", {}},
      {"sampling_period [0..2] 0.1\nsampling_period [2] 0.2\n",
       {"^ syntax error: keyword 'sampling_period[2]' must not occur multiple"}},
      // only the highest slot of a range is checked
      {"sampling_period [1] 0.1\nsampling_period [0..2] 0.2\n", {}},
      {"sampling_period [3] 0.1\nsampling_period 0.2\n",
       {"^ syntax error: keyword 'sampling_period' must not occur multiple"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Diagnostics(Parse(c.text).listing), c.diagnostics) << c.text;
}

// The two names differ at character 128, which is cut off, so the second typedef clashes with the
// first. x still finds its type because the lookup cuts the name too; otherwise there would be a
// second diagnostic.
TEST(TrcTypedefs, NamesAreCutAt127Characters) {
  const std::string a = std::string(127, 'n') + "a";
  const std::string b = std::string(127, 'n') + "b";
  const auto p = Parse("typedef " + a + " FLT [2]\ntypedef " + b + " FLT [2]\nx " + b + "\n");
  EXPECT_EQ(Diagnostics(p.listing), std::vector<std::string>{"***** semantic error: type already defined"});
}

// [n] in a typedef means 0..n-1, so [3] is 0..2, but [0] becomes 0..0 and not an empty range. A,
// with one range, is widened by a leading 0..0; B has two already and gets no flag.
TEST(TrcTypedefs, IndexForms) {
  const auto p = Parse("typedef A FLT [0]\ntypedef B FLT [2..4][3]\na A\nb B\n");
  ASSERT_EQ(p.code, kTrcParseOk) << p.listing;
  const auto e = Elements(p.out.tree->root());
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].dims, (std::vector<std::pair<int, int>>{{0, 0}, {0, 0}}));
  EXPECT_EQ(e[1].dims, (std::vector<std::pair<int, int>>{{2, 4}, {0, 2}}));
  EXPECT_EQ(e[1].flags, 0u);
}

// The first two cases overflow the cell count: 0..2147483647 is 2^31 cells and 65536 * 65536 is
// 2^32. x [3000000000] is a single cell, but its index is beyond a signed 32-bit number. The 10^8
// cells of 0..99999999 can be counted and run out of memory instead.
TEST(TrcLimits, CountOverflowAndMemory) {
  struct Case {
    const char* text;
    int code;
  } cases[] = {
      {"x [0..2147483647] INT\n", kTrcParseCountOverflow},
      {"x [0..65535][0..65535] INT\n", kTrcParseCountOverflow},
      {"x [3000000000] INT\n", kTrcParseCountOverflow},
      {"x [99999999999999999999] INT\n", kTrcParseCountOverflow},  // saturated by the scanner
      {"x [0..99999999999999999999][2] INT\n", kTrcParseCountOverflow},
      {"sampling_period [3000000000] 0.1\n", kTrcParseCountOverflow},
      {"x [0..99999999] INT\n", kTrcParseOutOfMemory},
      {"sampling_period [99999999] 0.1\n", kTrcParseOutOfMemory},
  };
  TrcParseOptions small;
  small.memory_limit = 16 << 20;
  for (const Case& c : cases) {
    const auto p = Parse(c.text, small);
    EXPECT_EQ(p.code, c.code) << c.text;
    EXPECT_FALSE(p.out.tree);
    EXPECT_EQ(Diagnostics(p.listing).size(), 1u) << p.listing;
  }
}

TEST(TrcLimits, DiagnosticsFarOutOnALineCountAgainstTheMemoryLimit) {
  // Each bad term is reported under its own column: without a bound, a few kilobytes of
  // source would make a listing of a hundred megabytes.
  std::string text = "x FLT\n{\n  value: [";
  // 8000 terms of 4 characters make a line of about 32000. A caret line is as long as its column,
  // 16000 on average, and 8000 of them would take about 128 MB.
  for (int i = 0; i < 8000; ++i) text += "0^0 ";
  text += "]\n}\n";
  TrcParseOptions small;
  small.memory_limit = 4 << 20;
  const auto p = Parse(text, small);
  EXPECT_EQ(p.code, kTrcParseOutOfMemory);
  EXPECT_LT(p.listing.size(), text.size() + small.memory_limit);
  const auto diagnostics = Diagnostics(p.listing);
  ASSERT_FALSE(diagnostics.empty());
  // The fatal line must still be written once the budget is used up, and it comes last.
  EXPECT_EQ(diagnostics.back(), "***** fatal error: out of memory");
}

}  // namespace
}  // namespace zpr::trc

// Token forms of the scanner.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "trc_context.h"
#include "trc_grammar.hpp"

namespace zpr::trc {
namespace {

// A compact view of one token for comparing against a table.
std::string Describe(const ScannedToken& t) {
  // Tk is coarser than the grammar's token codes, so the two kOther kinds also look at t.token. An
  // unlisted kind becomes "?", which makes the comparison fail visibly.
  switch (t.kind) {
    case Tk::kEnd: return "END";
    case Tk::kNl: return "NL";
    case Tk::kIdent: return "IDENT(" + t.text + ")";
    case Tk::kString: return "STRING(" + t.text + ")";
    case Tk::kDecInt: return "DEC(" + std::to_string(t.value.i) + ")";
    case Tk::kHexInt: return "HEX(" + std::to_string(t.value.u) + ")";
    // std::to_string prints six decimals, which is why 1.5 appears as 1.500000 in the tables.
    case Tk::kFloat: return "FLOAT(" + std::to_string(t.value.d) + ")";
    case Tk::kIndex:
      // The flag decides and not equal bounds: "[7]" prints as INDEX(7), but "[0..0]" as
      // INDEX(0..0).
      return t.value.index.single
                 ? "INDEX(" + std::to_string(t.value.index.lower) + ")"
                 : "INDEX(" + std::to_string(t.value.index.lower) + ".." + std::to_string(t.value.index.upper) + ")";
    case Tk::kGroup: return "GROUP";
    case Tk::kEndGroup: return "ENDGROUP";
    case Tk::kRenames: return "RENAMES";
    case Tk::kInt: return "INT";
    case Tk::kUInt: return "UINT";
    case Tk::kFlt: return "FLT";
    case Tk::kSamplingPeriod: return "sampling_period";
    case Tk::kTypedef: return "typedef";
    case Tk::kEnum: return "enum";
    case Tk::kType: return "type";
    case Tk::kQuote: return "'\"'";
    case Tk::kLParen: return "'('";
    case Tk::kStar: return "'*'";
    case Tk::kLBracket: return "'['";
    case Tk::kOtherKeyword:
      if (t.token == TRC_FLAG) return "FLAG(" + std::to_string(t.value.i) + ")";
      if (t.token == TRC_INF) return "inf";
      if (t.token == TRC_BLOCK_PROP) return "block";
      if (t.token == '{' || t.token == '}') return std::string(1, static_cast<char>(t.token));
      return "KW";
    case Tk::kOtherChar:
      if (t.token == TRC_OTHER) return "OTHER";
      // A single-character token uses its character code as the token number, so the cast gives
      // the character back.
      return std::string("'") + static_cast<char>(t.token) + "'";
    default: return "?";
  }
}

std::string Scan(std::string_view text) {
  std::string out;
  for (const ScannedToken& t : TrcScanText(text)) {
    // The scanner closes its list with a kEnd token; stopping there keeps it out of the expected
    // strings.
    if (t.kind == Tk::kEnd) break;
    if (!out.empty()) out += ' ';
    out += Describe(t);
  }
  return out;
}

// Case is ignored for words such as group, int and renames, but typedef, enum and sampling_period
// count only in lower case. The longest form wins: "1e5H" is the hex number 0x1e5 = 485, not a
// float followed by a letter. A hex number with the H suffix must start with a digit, so "0FFh" is
// 255 while "FFH" is a name.
TEST(TrcTokens, FormsAndKeywords) {
  // Some rows show a form falling apart when it does not fit. An index allows blanks but no tab,
  // so "[\t1]" gives three tokens. "[1..-3]" is no index either, and its "1." is then read as a
  // float. An unclosed string gives just the quote, and scanning goes on right behind it.
  struct Case {
    const char* input;
    const char* tokens;
  } cases[] = {
      {"group Group GROUP gRoUp", "GROUP GROUP GROUP GROUP"},
      {"endgroup Renames int Flt uInt", "ENDGROUP RENAMES INT FLT UINT"},
      {"Typedef typedef Enum enum", "IDENT(Typedef) typedef IDENT(Enum) enum"},
      {"Sampling_period sampling_period", "IDENT(Sampling_period) sampling_period"},
      {"INT8 int_ x_1 _y", "IDENT(INT8) IDENT(int_) IDENT(x_1) IDENT(_y)"},
      {"0X1F", "DEC(0) IDENT(X1F)"},
      {"1FH 0x1F 0FFh FFH 0x", "HEX(31) HEX(31) HEX(255) IDENT(FFH) DEC(0) IDENT(x)"},
      {"12abc 1e5H", "DEC(12) IDENT(abc) HEX(485)"},
      {"42 -7 +3 x-5", "DEC(42) DEC(-7) DEC(3) IDENT(x) DEC(-5)"},
      {"1.5 .5 5. 1e3 -2.5E-2 +4e+1",
       "FLOAT(1.500000) FLOAT(0.500000) FLOAT(5.000000) "
       "FLOAT(1000.000000) FLOAT(-0.025000) FLOAT(40.000000)"},
      {"[7] [ 1 .. 3 ] [0..0]", "INDEX(7) INDEX(1..3) INDEX(0..0)"},
      {"[1..-3]", "'[' FLOAT(1.000000) '.' DEC(-3) ']'"},
      {"[\t1]", "'[' DEC(1) ']'"},
      {"[1 2]", "'[' DEC(1) DEC(2) ']'"},
      {"x -- a comment INT\ny", "IDENT(x) NL IDENT(y)"},
      {"-inf +inf inf", "'-' inf '+' inf inf"},
      {"- -- gone", "'-'"},
      {"\"a\"\"b\" \"\"", "STRING(a\"\"b) STRING()"},
      {"\"abc\nx", "'\"' IDENT(abc) NL IDENT(x)"},
      {"READONLY|PARAM WS", "FLAG(1) '|' FLAG(4) FLAG(1048576)"},
      {"BLOCK block", "FLAG(128) block"},
      {"{ } : ; , ( ) * < > = ^ /", "{ } ':' ';' ',' '(' ')' '*' '<' '>' '=' '^' '/'"},
      {"a\r\nb\rc", "IDENT(a) NL IDENT(b) '\r' IDENT(c)"},
  };
  for (const Case& c : cases) EXPECT_EQ(Scan(c.input), c.tokens) << "input: " << c.input;
}

TEST(TrcTokens, BytesOutsideAsciiAndNulAreSingleTokens) {
  // The length is passed explicitly because a plain C string would end at the first NUL.
  EXPECT_EQ(Scan(std::string("x\0y\xff", 4)), "IDENT(x) OTHER IDENT(y) OTHER");
  // A comment keeps its NULs to the line's end; a NUL is no text of a string.
  EXPECT_EQ(Scan(std::string("x -- a\0b\0\ny", 11)), "IDENT(x) NL IDENT(y)");
  // The NUL stops the first quote from opening a string, so it stands alone. The quote after b
  // then pairs with the one before c, which gives a string of one blank and leaves the last quote
  // alone.
  EXPECT_EQ(Scan(std::string("\"a\0b\" \"c\"", 9)), "'\"' IDENT(a) OTHER IDENT(b) STRING( ) IDENT(c) '\"'");
}

// The wrong range is reported, yet the token stays a kIndex, so the grammar sees a well-formed
// line and adds no syntax error.
TEST(TrcTokens, IndexWithDescendingRangeIsReported) {
  std::string listing;
  const auto tokens = TrcScanText("x [3..1] INT\n", &listing);
  ASSERT_GE(tokens.size(), 2u);
  EXPECT_EQ(tokens[1].kind, Tk::kIndex);
  // The message follows the complete source line and, unlike syntax errors, carries no caret.
  EXPECT_EQ(listing, "x [3..1] INT\n***** semantic error: invalid index range\n");
}

// Numbers too large for 64 bits stop at the largest value of their type and do not wrap, for
// signed decimals, unsigned hex numbers and index bounds alike.
TEST(TrcTokens, HugeNumbersSaturate) {
  const auto tokens = TrcScanText("99999999999999999999 0xFFFFFFFFFFFFFFFFFF [99999999999999999999]");
  ASSERT_GE(tokens.size(), 3u);
  EXPECT_EQ(tokens[0].value.i, INT64_MAX);
  EXPECT_EQ(tokens[1].value.u, UINT64_MAX);
  EXPECT_EQ(tokens[2].value.index.lower, INT64_MAX);
}

TEST(TrcTokens, ColumnsCountBytesFromZero) {
  const auto tokens = TrcScanText("ab\t cd\n  e");
  // ASSERT ends the test here if tokens are missing, as the lines below would otherwise index past
  // the end.
  ASSERT_GE(tokens.size(), 4u);
  EXPECT_EQ(tokens[0].value.column, 0);
  // "ab" takes columns 0 and 1, the tab column 2 and the blank column 3. A tab counts as one byte
  // and is not expanded.
  EXPECT_EQ(tokens[1].value.column, 4);
  EXPECT_EQ(tokens[2].value.column, 6);  // the newline itself
  EXPECT_EQ(tokens[3].value.line, 2);
  EXPECT_EQ(tokens[3].value.column, 2);
}

// The text has to survive the scanner refilling its buffer in the middle of a token.
TEST(TrcTokens, ATokenLongerThanTheScannerBufferIsOneToken) {
  const std::string name(100000, 'n');
  const auto tokens = TrcScanText("\"" + name + "\"");
  // The string and the closing kEnd.
  ASSERT_EQ(tokens.size(), 2u);
  EXPECT_EQ(tokens[0].kind, Tk::kString);
  EXPECT_EQ(tokens[0].text, name);
}

}  // namespace
}  // namespace zpr::trc

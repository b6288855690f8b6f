/*
 * Picks the number of the syntax diagnostic from the kind of the offending token and the tokens
 * before it, and turns such a number into its message. The switch on t0 decides first and looks
 * back at t1 and t2; token kinds without a case of their own fall through to the checks after it,
 * where t3 can also count. Neither function keeps state, so the order of the tests is the only
 * priority among diagnostics, and moving a test can change which message is printed.
 */
#include "trc_diagnose.h"

#include <initializer_list>

namespace zpr::trc {
namespace {

// The start of the file counts as a line start, so the very first token is judged like one that
// follows a newline.
bool StartsLine(Tk before) { return before == Tk::kNl || before == Tk::kNone; }

bool IsOneOf(Tk t, std::initializer_list<Tk> kinds) {
  for (Tk k : kinds) {
    if (t == k) return true;
  }
  return false;
}

}  // namespace

int SyntaxErrorNumber(const TokenWindow& w) {
  const bool at_line_start = StartsLine(w.t1);
  // True when the token before is the first on its line and is an identifier, such as a name still
  // waiting for its type.
  const bool after_line_ident = w.t1 == Tk::kIdent && StartsLine(w.t2);
  const bool after_type_word = IsOneOf(w.t1, {Tk::kFloatingPointType, Tk::kIntegerType, Tk::kInt, Tk::kUInt, Tk::kFlt});
  switch (w.t0) {
    case Tk::kEnd: return 11;
    case Tk::kSamplingPeriod:
    case Tk::kApplication:
    case Tk::kFloatingPointType:
    case Tk::kIntegerType:
    case Tk::kGroup:
      if (after_line_ident) return 2;
      if (w.t1 == Tk::kRenames) return 18;
      return 7;
    case Tk::kEndGroup: return 12;
    case Tk::kRenames:
      if (after_line_ident) return 2;
      if (w.t1 == Tk::kIndex) return 3;
      if (w.t1 == Tk::kRenames) return 18;
      if (at_line_start) return 1;
      return 7;
    case Tk::kInt:
    case Tk::kUInt:
      if (w.t1 == Tk::kRenames) return 18;
      if (at_line_start) return 1;
      return 7;
    case Tk::kFlt: return at_line_start ? 1 : 7;
    case Tk::kNl:
      if (w.t1 == Tk::kApplication) return 14;
      if (w.t1 == Tk::kString) return 8;
      if (w.t1 == Tk::kGroup) return 13;
      // Has to come before the plain identifier test, which would answer 2 for an identifier that
      // follows a string.
      if (w.t1 == Tk::kIdent && w.t2 == Tk::kString) return 7;
      if (w.t1 == Tk::kIdent) return 2;
      if (w.t1 == Tk::kIndex) return 3;
      return 20;
    case Tk::kIdent:
      if (w.t1 == Tk::kSamplingPeriod) return 6;
      if (IsOneOf(w.t1, {Tk::kFloat, Tk::kEndGroup, Tk::kHexInt, Tk::kDecInt})) return 7;
      if (w.t1 == Tk::kApplication) return 19;
      if (w.t1 == Tk::kString) return 8;
      if (after_type_word) return 4;
      // The second identifier on a line gets 2, while a third one has an identifier as t2 and
      // falls to the next test, which gives 7.
      if (after_line_ident) return 2;
      if (w.t1 == Tk::kIdent) return 7;
      return 20;
    case Tk::kFloat:
      if (after_type_word) return 5;
      if (w.t1 == Tk::kIdent && w.t2 == Tk::kDecInt) return 7;
      if (w.t1 == Tk::kIdent) return 20;
      // After an integer type word and its width a float is surplus text; after kFloatingPointType
      // and a decimal number it gets 5 from the next test.
      if (w.t1 == Tk::kDecInt && IsOneOf(w.t2, {Tk::kIntegerType, Tk::kInt, Tk::kUInt})) return 7;
      if (w.t1 == Tk::kDecInt) return 5;
      return 20;
    case Tk::kDecInt:
      if (w.t1 == Tk::kSamplingPeriod) return 6;
      if (after_line_ident) return 3;
      if (w.t1 == Tk::kIdent) return 7;
      if (w.t1 == Tk::kDecInt && w.t2 == Tk::kFloatingPointType) return 3;
      if (w.t1 == Tk::kDecInt) return 7;
      return 20;
    case Tk::kIndex: return IsOneOf(w.t1, {Tk::kInt, Tk::kUInt, Tk::kFlt}) ? 4 : 1;
    default: break;
  }
  // Any other token.
  if (w.t1 == Tk::kString) {
    // The enum form needs t3, because an enum's string can only be told from others by what stands
    // before the enum word.
    const bool typed_string = IsOneOf(w.t2, {Tk::kType, Tk::kTypedef}) ||
                              (w.t2 == Tk::kIdent && w.t3 == Tk::kTypedef) ||
                              (w.t2 == Tk::kEnum && IsOneOf(w.t3, {Tk::kIdent, Tk::kType}));
    return typed_string ? 1 : 20;
  }
  if (w.t0 == Tk::kQuote && w.t1 == Tk::kGroup) return 10;
  if (IsOneOf(w.t0, {Tk::kQuote, Tk::kLParen, Tk::kStar}) && w.t1 == Tk::kIdent) return 2;
  if (w.t0 == Tk::kLBracket && w.t1 == Tk::kIdent) return 17;
  if (w.t0 == Tk::kStar && w.t1 == Tk::kIndex) return 3;
  // Must precede the general line start test, which would answer 1 for a quote that opens a line.
  if (w.t0 == Tk::kQuote && at_line_start) return 10;
  if (at_line_start) return 1;
  return 20;
}

// The views refer to string literals and stay valid for the whole run. SyntaxErrorNumber never
// returns 15, 16, 23, 24 or 25; the parse actions ask for these texts directly. A number without a
// case, such as 9, gives an empty view.
std::string_view SyntaxErrorText(int number) {
  switch (number) {
    case 1: return "^ syntax error: identifier expected";
    case 2: return "^ syntax error: type, '[', '{' or 'renames' expected";
    case 3: return "^ syntax error: type expected";
    case 4: return "^ syntax error: number expected";
    case 5: return "^ syntax error: illegal numeric format";
    case 6: return "^ syntax error: float number expected";
    case 7: return "^ syntax error: extra characters";
    case 8: return "^ syntax error: 'renames' expected";
    case 10: return "^ syntax error: string exceeds end of line (terminating \" expected)";
    case 11: return "^ syntax error: endgroup missing";
    case 12: return "^ syntax error: illegal 'endgroup'";
    case 13: return "^ syntax error: groupname must not be empty";
    case 14: return "^ syntax error: filename is empty";
    case 15: return "^ syntax error: keyword 'application' must not occur multiple";
    case 16: return "^ syntax error: keyword 'sampling_period' must not occur multiple";
    case 17: return "^ syntax error: illegal index or array declaration";
    case 18: return "^ syntax error: illegal use of a keyword";
    case 19: return "^ syntax error: string constant expected";
    case 20: return "^ syntax error: unexpected symbol";
    case 23: return "^ syntax error: invalid mathematical expression";
    case 24: return "^ syntax error: invalid mantissa, only numeric values are allowed";
    case 25: return "^ syntax error: invalid exponent, only numeric values are allowed";
    default: return {};
  }
}

}  // namespace zpr::trc

// Choice of the syntax diagnostic from the offending token and the tokens before it.
#pragma once

#include <string_view>

namespace zpr::trc {

// Token kinds as far as the diagnostic choice distinguishes them.
enum class Tk {
  kNone,  // before the first token of the file
  kEnd,
  kNl,
  kIdent,
  kString,
  kDecInt,
  kHexInt,
  kFloat,
  kIndex,
  kGroup,
  kEndGroup,
  kRenames,
  kInt,
  kUInt,
  kFlt,
  kSamplingPeriod,
  kApplication,
  kFloatingPointType,
  kIntegerType,
  kTypedef,
  kEnum,
  kType,
  kQuote,  // a double quote that starts no valid string
  kLParen,
  kStar,
  kLBracket,
  kOtherKeyword,
  kOtherChar,
};

// The offending token t0 and the three before it (t1 directly before t0).
struct TokenWindow {
  Tk t0 = Tk::kNone, t1 = Tk::kNone, t2 = Tk::kNone, t3 = Tk::kNone;
  void push(Tk kind) {
    t3 = t2;
    t2 = t1;
    t1 = t0;
    t0 = kind;
  }
};

// Number of the syntax diagnostic for an error at w.t0.
int SyntaxErrorNumber(const TokenWindow& w);

// Text of a numbered syntax diagnostic; empty for the numbers that print nothing.
std::string_view SyntaxErrorText(int number);

}  // namespace zpr::trc

// Code pages: every page round-trips its own text, unmappable text fails instead of turning
// into '?', and the ANSI page follows the environment.
#include "zpr/codepage.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>

namespace cp = zpr::codepage;

namespace {

struct RoundTrip {
  unsigned page;
  const wchar_t* text;
};

// U+1F600 needs a surrogate pair in 1200 and four bytes in 65001. The '+' in the 65000 row is
// UTF-7's own shift character, so it has to be escaped to survive.
const RoundTrip kRoundTrips[] = {
    {874, L"\u0e01\u0e02 abc"},    {932, L"\u65e5\u672c\u8a9e \uff76"},
    {936, L"\u4e2d\u6587"},        {949, L"\ud55c\uad6d\uc5b4"},
    {950, L"\u7e41\u9ad4"},        {1200, L"\u00e4\u20ac\U0001F600"},
    {1250, L"\u0159\u0161\u017e"}, {1251, L"\u0416\u044f"},
    {1252, L"\u00e4\u00df\u20ac"}, {1253, L"\u03b1\u03a9"},
    {1254, L"\u011f\u015f"},       {1255, L"\u05d0\u05ea"},
    {1256, L"\u0639\u0631"},       {1257, L"\u0105\u0161"},
    {65000, L"a+b \u00e4\u20ac"},  {65001, L"\u00e4\u00df\u20ac\u0416\U0001F600"},
    {28595, L"\u0416\u044f"},      {28597, L"\u03b1\u03a9"},
};

TEST(CodePage, EveryPageRoundTrips) {
  for (const RoundTrip& c : kRoundTrips) {
    SCOPED_TRACE(c.page);
    std::string bytes;
    ASSERT_EQ(0, cp::from_wide(c.page, c.text, bytes));
    std::wstring back;
    ASSERT_EQ(0, cp::to_wide(c.page, bytes, back));
    EXPECT_EQ(std::wstring(c.text), back);
  }
}

// A round trip would also pass if both directions shared the same mistake; these fixed bytes rule
// that out.
TEST(CodePage, KnownBytes) {
  std::string bytes;
  ASSERT_EQ(0, cp::from_wide(1252, L"\u20ac\u00e4", bytes));
  EXPECT_EQ("\x80\xe4", bytes);
  ASSERT_EQ(0, cp::from_wide(65001, L"\u20ac", bytes));
  EXPECT_EQ("\xe2\x82\xac", bytes);
  std::wstring wide;
  ASSERT_EQ(0, cp::to_wide(1251, "\xc6", wide));
  EXPECT_EQ(L"\u0416", wide);
}

struct Failure {
  unsigned page;
  const char* bytes;    // converted to wide when text is null
  const wchar_t* text;  // converted from wide otherwise
  int error;
};

// The lone \xc3 is a lead byte without its continuation: iconv reports EINVAL, which run turns
// into EILSEQ. For 4711 the EINVAL comes from converter, before iconv is opened.
const Failure kFailures[] = {
    {1252, nullptr, L"\u0416", EILSEQ},  // Cyrillic has no place in 1252
    {1251, nullptr, L"a\u00dfb", EILSEQ}, {932, nullptr, L"\u0416\U0001F600", EILSEQ},
    {65001, "\xc3", nullptr, EILSEQ},                                       // cut-off sequence
    {65001, "a\xff", nullptr, EILSEQ},    {1253, "\xaa", nullptr, EILSEQ},  // a hole in the page
    {4711, "abc", nullptr, EINVAL},                                         // unknown page
    {4711, nullptr, L"abc", EINVAL},
};

TEST(CodePage, StrictFailures) {
  for (const Failure& c : kFailures) {
    SCOPED_TRACE(c.page);
    // Only one of the two is passed to the call; it must stay as it was, since conversions work in
    // a local buffer until they succeed.
    std::string bytes = "kept";
    std::wstring wide = L"kept";
    int rc = c.text ? cp::from_wide(c.page, c.text, bytes) : cp::to_wide(c.page, c.bytes, wide);
    EXPECT_EQ(c.error, rc);
    EXPECT_EQ("kept", bytes);
    EXPECT_EQ(L"kept", wide);
  }
}

// Without input, run goes straight to the flush call, which must add no bytes for a UTF-7
// converter in its initial state.
TEST(CodePage, EmptyText) {
  std::string bytes = "x";
  EXPECT_EQ(0, cp::from_wide(65000, L"", bytes));
  EXPECT_EQ("", bytes);
}

// The variable must be unset or hold a known page number: for an unknown one ansi_code_page falls
// back to 1252, while this expects the number itself. The page is read once per process, so
// another value needs another run.
TEST(AnsiCodePage, FollowsEnvironment) {
  const char* set = std::getenv(cp::kAnsiCodePageVariable);
  unsigned expected = set ? static_cast<unsigned>(std::atoi(set)) : 1252;
  EXPECT_EQ(expected, cp::ansi_code_page());
  EXPECT_EQ(expected, cp::thread_code_page());
}

}  // namespace

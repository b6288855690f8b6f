// GUID text, BSTR and UTF-16, conversions between VARIANT types, SAFEARRAY.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "zpr/com/variant.hpp"

using namespace zpr::com;

// guid() runs at compile time here, parseGuid at run time. toString writes the braced upper-case
// form, while the parser also takes lower case without braces.
TEST(Guid, TextRoundTripAndRejects) {
  constexpr GUID g = guid("{3D5ACF20-D059-406C-8A0A-C7EB0DCBA494}");
  EXPECT_EQ(toString(g), "{3D5ACF20-D059-406C-8A0A-C7EB0DCBA494}");
  EXPECT_EQ(parseGuid("3d5acf20-d059-406c-8a0a-c7eb0dcba494"), g);
  // Each text breaks one rule: nothing at all, a last group of 11 digits, a plus where a dash
  // belongs, a G among the hex digits, an opening brace without its closing one.
  for (const char* bad : {"", "{3D5ACF20-D059-406C-8A0A-C7EB0DCBA49}", "{3D5ACF20+D059-406C-8A0A-C7EB0DCBA494}",
                          "{3D5ACF20-D059-406C-8A0A-C7EB0DCBA49G}", "{3D5ACF20-D059-406C-8A0A-C7EB0DCBA494"})
    EXPECT_FALSE(parseGuid(bad)) << bad;
}

TEST(Bstr, LengthPrefixEmbeddedNulAndUtf16) {
  const char16_t text[] = {u'a', 0, u'b'};
  BSTR s = SysAllocStringLen(text, 3);
  EXPECT_EQ(SysStringLen(s), 3u);
  EXPECT_EQ(SysStringByteLen(s), 6u);
  EXPECT_EQ(s[3], 0);
  SysFreeString(s);
  EXPECT_EQ(SysStringLen(nullptr), 0u);

  // Outside the basic plane a character is a surrogate pair, both ways.
  const std::string utf8 =
      "F\xC3\xBC"
      "\xF0\x9F\x98\x80"
      "\xE2\x82\xAC";
  // U+1F600 minus 0x10000 is 0xF600: its upper ten bits, 0x3D, give 0xD83D and its lower ten,
  // 0x200, give 0xDE00. Ten bytes thus become five units.
  const std::u16string w = utf16FromUtf8(utf8);
  EXPECT_EQ(w, (std::u16string{u'F', 0xFC, 0xD83D, 0xDE00, 0x20AC}));
  EXPECT_EQ(utf8FromUtf16(w), utf8);
  // Ill-formed input becomes U+FFFD instead of being cut or passed through.
  EXPECT_EQ(utf16FromUtf8("a\xC3"), (std::u16string{u'a', 0xFFFD}));
  // These bytes would encode the surrogate U+D800, which UTF-8 forbids, and each of the three is
  // replaced on its own.
  EXPECT_EQ(utf16FromUtf8("\xED\xA0\x80"), (std::u16string{0xFFFD, 0xFFFD, 0xFFFD}));
  EXPECT_EQ(utf8FromUtf16(std::u16string{0xD800, u'x'}), "\xEF\xBF\xBDx");
}

TEST(Variant, ChangeTypeTable) {
  struct Case {
    Variant from;
    VARTYPE to;
    HRESULT hr;
    Variant expect;
  };
  Variant ui1;
  ui1.vt = VT_UI1;
  ui1.bVal = 200;
  // Read as signed, this value would be -1, so its row tells a range check from a plain copy of
  // the bits.
  Variant big;
  big.vt = VT_UI8;
  big.ullVal = std::numeric_limits<std::uint64_t>::max();
  const Case cases[] = {
      {Variant::i4(7), VT_I4, S_OK, Variant::i4(7)},
      {Variant::str("42"), VT_I4, S_OK, Variant::i4(42)},
      {Variant::str("4x"), VT_I4, DISP_E_TYPEMISMATCH, {}},
      {Variant::r8(2.5), VT_I4, S_OK, Variant::i4(2)},  // half to even
      {Variant::r8(3.5), VT_I4, S_OK, Variant::i4(4)},
      {Variant::i8(std::int64_t{1} << 40), VT_I4, DISP_E_OVERFLOW, {}},
      {Variant::r8(1e300), VT_I4, DISP_E_OVERFLOW, {}},
      {ui1, VT_I4, S_OK, Variant::i4(200)},
      {Variant::i4(-1), VT_UI1, DISP_E_OVERFLOW, {}},
      {big, VT_I8, DISP_E_OVERFLOW, {}},
      {Variant::boolean(true), VT_I4, S_OK, Variant::i4(-1)},
      {Variant::i4(3), VT_BOOL, S_OK, Variant::boolean(true)},
      {Variant::i4(-12), VT_BSTR, S_OK, Variant::str("-12")},
      {Variant::r8(0.25), VT_BSTR, S_OK, Variant::str("0.25")},
      {Variant::str("1.5"), VT_R8, S_OK, Variant::r8(1.5)},
      {Variant{}, VT_I4, S_OK, Variant::i4(0)},
      {Variant::null(), VT_I4, DISP_E_TYPEMISMATCH, {}},
      {Variant::bytes({1}), VT_I4, DISP_E_TYPEMISMATCH, {}},
  };
  for (const auto& c : cases) {
    Variant out;
    EXPECT_EQ(VariantChangeType(&out, &c.from, 0, c.to), c.hr) << "from vt " << c.from.vt << " to " << c.to;
    if (c.hr == S_OK) {
      EXPECT_TRUE(variantsEqual(out, c.expect)) << "from vt " << c.from.vt << " to " << c.to;
    } else {
      // A failed conversion must leave the fresh destination empty, with no half-converted value
      // in it.
      EXPECT_EQ(out.vt, VT_EMPTY);
    }
  }
  // In place.
  Variant v = Variant::str("9");
  // Source and destination are one object, so the string has to be read before the result replaces
  // it.
  EXPECT_EQ(VariantChangeType(&v, &v, 0, VT_I4), S_OK);
  EXPECT_TRUE(variantsEqual(v, Variant::i4(9)));
}

TEST(SafeArray, BoundsElementsCopiesAndLocks) {
  SAFEARRAY* a = SafeArrayCreateVector(VT_BSTR, 5, 3);
  ASSERT_NE(a, nullptr);
  VARTYPE vt = 0;
  EXPECT_EQ(SafeArrayGetVartype(a, &vt), S_OK);
  EXPECT_EQ(vt, VT_BSTR);
  EXPECT_TRUE(a->fFeatures & FADF_HAVEVARTYPE);
  std::int32_t lo = 0, hi = 0;
  SafeArrayGetLBound(a, 1, &lo);
  SafeArrayGetUBound(a, 1, &hi);
  EXPECT_EQ(lo, 5);
  // Lower bound 5 with 3 elements ends at 5 + 3 - 1 = 7. Dimensions count from 1, and a vector has
  // just one.
  EXPECT_EQ(hi, 7);
  EXPECT_EQ(SafeArrayGetLBound(a, 2, &lo), DISP_E_BADINDEX);

  Bstr text("x");
  // Element 6 is skipped, so the copy and comparison further down also meet an element that was
  // never filled.
  for (std::int32_t i : {5, 7}) EXPECT_EQ(SafeArrayPutElement(a, &i, text.get()), S_OK);
  std::int32_t outside = 8;
  EXPECT_EQ(SafeArrayPutElement(a, &outside, text.get()), DISP_E_BADINDEX);
  outside = 4;
  EXPECT_EQ(SafeArrayPutElement(a, &outside, text.get()), DISP_E_BADINDEX);
  BSTR got = nullptr;
  std::int32_t seven = 7;
  EXPECT_EQ(SafeArrayGetElement(a, &seven, &got), S_OK);
  EXPECT_NE(got, text.get());  // a copy
  EXPECT_EQ(view(got), u"x");
  SysFreeString(got);

  void* data = nullptr;
  EXPECT_EQ(SafeArrayAccessData(a, &data), S_OK);
  // Access holds a lock, and destroy must fail while it lasts. The array is used again below, so a
  // success here would leave a dangling pointer.
  EXPECT_NE(SafeArrayDestroy(a), S_OK);  // locked
  EXPECT_EQ(SafeArrayUnaccessData(a), S_OK);

  Variant holder = Variant::array(a, VT_BSTR);
  Variant copy(holder);
  EXPECT_NE(copy.parray, holder.parray);
  EXPECT_TRUE(variantsEqual(copy, holder));
  EXPECT_EQ(SafeArrayCreateVector(VT_VOID, 0, 1), nullptr);
}

TEST(SafeArray, MiBOfBytesCopiesExactly) {
  std::vector<std::uint8_t> bytes(1 << 20);
  // 131 is odd, so the product alone repeats every 256 bytes. Adding i >> 8 shifts each block:
  // byte 0 is 0 but byte 256 is 1, so a copy that repeats or swaps neighbouring blocks would
  // differ.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = std::uint8_t(i * 131 + (i >> 8));
  Variant v = Variant::bytes(bytes);
  Variant c(v);
  EXPECT_EQ(bytesOf(c.parray), bytes);
}

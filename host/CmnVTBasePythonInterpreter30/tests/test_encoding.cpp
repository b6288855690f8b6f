// Encoding names and coding lines to code pages; the ISO rows decode their letters as the ISO
// character sets do.
#include "CmnVTBasePythonInterpreter/VtCEncodingHelper.h"

#include "zpr/codepage.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <cwctype>

namespace {

// Differs from every page number expected in the tables below, so a result equal to it can only be
// the fallback the caller passed in.
constexpr unsigned kDefault = 4711;

struct NameCase {
  const char* name;
  unsigned page;
};

// Letter case and the separator make no difference: "UTF-8", "utf_8", "Utf8" and "utf 8" all give
// 65001. An unknown name such as "koi8-r", a suffix as in "utf-8-sig", an empty name and a null
// pointer give the caller's default. Some ISO names map to a Windows page, for instance iso-8859-9
// to 1254.
const NameCase kNames[] = {
    {"UTF-8", 65001},      {"utf_8", 65001},        {"Utf8", 65001},       {"latin-1", 1252},
    {"koi8-r", kDefault},  {"ascii", 1252},         {"ISO-8859-1", 1252},  {"iso8859", 1252},
    {"cp932", 932},        {"MS_KANJI", 932},       {"big5", 950},         {"utf-16", 1200},
    {"utf_7", 65000},      {"windows-1251", 1251},  {"iso-8859-2", 28592}, {"iso8859_4", 28594},
    {"ISO-8859-5", 28595}, {"iso-8859-6", 28596},   {"iso-8859-7", 28597}, {"iso-8859-8", 1255},
    {"iso-8859-9", 1254},  {"iso-8859-11", 874},    {"", kDefault},        {nullptr, kDefault},
    {"utf 8", 65001},      {"utf-8-sig", kDefault},
};

TEST(EncodingHelper, Names) {
  for (const NameCase& c : kNames) {
    SCOPED_TRACE(c.name ? c.name : "(null)");
    EXPECT_EQ(c.page, VtCEncodingHelper::GetEncodingFromEncodingString(c.name, kDefault));
  }
}

struct LineCase {
  const wchar_t* line;
  unsigned page;
};

// The name follows "coding" and either a colon or an equals sign, with blanks allowed before it.
// "fileencoding=" matches too because it ends in "coding", and code may stand before the comment.
// A missing or unknown name gives the default.
const LineCase kLines[] = {
    {L"# -*- coding: latin-1 -*-", 1252},
    {L"# coding=cp1251", 1251},
    {L"#!/usr/bin/python\tvim: set fileencoding=utf-8 :", 65001},
    {L"x = 1  # coding:   iso-8859-5", 28595},
    {L"# coding: koi8-r", kDefault},
    {L"import os", kDefault},
    {L"# coding:", kDefault},
    {L"", kDefault},
    {nullptr, kDefault},
};

TEST(EncodingHelper, CodingLines) {
  for (const LineCase& c : kLines) {
    // A std::wstring must not be built from a null pointer, so the null row gets a substitute text
    // for the trace.
    SCOPED_TRACE(testing::PrintToString(std::wstring(c.line ? c.line : L"(null)")));
    EXPECT_EQ(c.page, VtCEncodingHelper::GetEncodingFromCodingLine(c.line, kDefault));
  }
}

// Each ISO name's code page decodes every letter of that ISO set from 0xA0 up as the set does.
TEST(EncodingHelper, IsoRowsDecodeTheirLettersIdentically) {
  // std::iswalpha follows LC_CTYPE, and the start-up "C" locale need not count characters beyond
  // ASCII as letters.
  std::setlocale(LC_CTYPE, "C.UTF-8");
  struct Iso {
    const char* name;
    unsigned isoPage;
  };
  const Iso isos[] = {{"iso88591", 28591}, {"iso88592", 28592}, {"iso88594", 28594},
                      {"iso88595", 28595}, {"iso88596", 28596}, {"iso88597", 28597},
                      {"iso88598", 28598}, {"iso88599", 28599}, {"latin1", 28591}};
  for (const Iso& iso : isos) {
    SCOPED_TRACE(iso.name);
    unsigned page = VtCEncodingHelper::GetEncodingFromEncodingString(iso.name, kDefault);
    ASSERT_NE(kDefault, page);
    int letters = 0;
    for (int b = 0xA0; b <= 0xFF; ++b) {
      std::string byte(1, static_cast<char>(b));
      std::wstring expected;
      // Bytes that the ISO set leaves unassigned or that are no letters are skipped, since the
      // pages may differ there: 0xA4 is a currency sign in ISO-8859-8 but the shekel sign in 1255.
      if (zpr::codepage::to_wide(iso.isoPage, byte, expected) != 0 || !std::iswalpha(expected[0])) { continue; }
      ++letters;
      std::wstring got;
      EXPECT_EQ(0, zpr::codepage::to_wide(page, byte, got)) << std::hex << b;
      EXPECT_EQ(expected, got) << std::hex << b;
    }
    // Without this check a row would pass with nothing compared, for instance if iswalpha rejected
    // every character.
    EXPECT_GT(letters, 0);
  }
}

}  // namespace

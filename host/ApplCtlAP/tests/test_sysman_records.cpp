// The system-manager program's records on the wire: requests as the host sends them, replies
// as a board sends them, and the bounds that make an oversized announcement fail the decode.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ApplCtlAP/VtSysManRecords.h"

namespace {

using Words = std::vector<std::uint32_t>;

// Returns the encoded record as words in host order, so that expectations can be written as plain
// numbers. A record larger than the 65536-byte buffer fails the expectation on the routine.
template <class T>
Words encode(bool_t (*routine)(XDR*, T*), T* record) {
  std::vector<char> buffer(1 << 16);
  XDR x;
  xdrmem_create(&x, buffer.data(), buffer.size(), XDR_ENCODE);
  EXPECT_TRUE(routine(&x, record));
  // XDR pads each item to a multiple of four bytes, so the division leaves no remainder.
  Words words(xdr_getpos(&x) / 4);
  for (std::size_t i = 0; i < words.size(); ++i) {
    std::uint32_t w;
    std::memcpy(&w, buffer.data() + 4 * i, 4);
    words[i] = ntohl(w);
  }
  return words;
}

// Decodes into record (zeroed first); the caller frees with the same routine.
template <class T>
bool decodeInto(bool_t (*routine)(XDR*, T*), const Words& words, T* record) {
  std::vector<std::uint32_t> net(words.size());
  for (std::size_t i = 0; i < words.size(); ++i) net[i] = htonl(words[i]);
  XDR x;
  xdrmem_create(&x, reinterpret_cast<char*>(net.data()), net.size() * 4, XDR_DECODE);
  // Null pointers make the decode allocate its own memory, and after a failure they mark what was
  // never reached, so xdr_free can walk the record either way.
  std::memset(record, 0, sizeof *record);
  return routine(&x, record);
}

// Frees after a failed decode too, because a reply can break off when some of its arrays are
// already allocated.
template <class T>
bool decodes(bool_t (*routine)(XDR*, T*), const Words& words) {
  T record;
  const bool ok = decodeInto(routine, words, &record);
  xdr_free(reinterpret_cast<xdrproc_t>(routine), reinterpret_cast<char*>(&record));
  return ok;
}

// An XDR string: length, then the bytes padded to whole words.
void text(Words& w, const std::string& s) {
  w.push_back(static_cast<std::uint32_t>(s.size()));
  // An empty string skips the loop and leaves just its zero length.
  for (std::size_t i = 0; i < s.size(); i += 4) {
    std::uint32_t word = 0;
    // The first byte lands in the top eight bits and missing bytes count as zero: "ab" becomes the
    // length 2 and the word 0x61620000.
    for (std::size_t k = 0; k < 4; ++k)
      word |= static_cast<std::uint32_t>(i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0) << (24 - 8 * k);
    w.push_back(word);
  }
}

TEST(SysManRecords, RequestsAsTheHostSendsThem) {
  using namespace VtNSysManRecords;
  // The two records differ in the first header word alone, which tells an unload (2) from the
  // other requests (1).
  VtSysManApplArgs unload{{UnloadFirstWord, 0xABCD}, 7};
  EXPECT_EQ(encode(xdr_VtSysManApplArgs, &unload), (Words{2, 0xABCD, 7}));
  VtSysManApplArgs start{{FirstWord, 0xABCD}, 7};
  EXPECT_EQ(encode(xdr_VtSysManApplArgs, &start), (Words{1, 0xABCD, 7}));

  VtSysManResetArgs forced{{FirstWord, 0}, 3, 1};
  EXPECT_EQ(encode(xdr_VtSysManResetArgs, &forced), (Words{1, 0, 3, 1}));

  const char* texts[] = {"ab", "cdefg"};
  VtSysManParameterArgs list{{FirstWord, 5}, 7, 13, {}};
  list.value.kind = KindTexts;
  list.value.textCount = 2;
  list.value.texts = const_cast<char**>(texts);
  // Header 1 and 5, application 7, parameter 13, then the value: kind 5 and a count of 2, followed
  // by the two strings.
  Words expected = {1, 5, 7, 13, 5, 2};
  text(expected, "ab");
  text(expected, "cdefg");
  EXPECT_EQ(encode(xdr_VtSysManParameterArgs, &list), expected);

  VtSysManParameterArgs size{{FirstWord, 5}, 7, 7, {}};
  size.value.kind = KindHyper;
  // Needs more than 32 bits, so the expectation shows that the high word is sent first.
  size.value.hyper = 0x123456789LL;
  EXPECT_EQ(encode(xdr_VtSysManParameterArgs, &size), (Words{1, 5, 7, 7, 4, 0x1, 0x23456789}));

  // Kind 7 has no case in xdr_VtSysManValue, so the record ends with the kind itself and no
  // payload word follows.
  VtSysManParameterArgs bare{{FirstWord, 5}, 7, 99, {}};
  bare.value.kind = 7;
  EXPECT_EQ(encode(xdr_VtSysManParameterArgs, &bare), (Words{1, 5, 7, 99, 7}));

  // The empty description still takes one zero word; leaving it out would move the flags into its
  // place.
  VtSysManLoadFileArgs file{{FirstWord, 5},        7,   2, const_cast<char*>("/d/f.x"), const_cast<char*>("f.x"),
                            const_cast<char*>(""), 0x10};
  expected = {1, 5, 7, 2};
  text(expected, "/d/f.x");
  text(expected, "f.x");
  text(expected, "");
  expected.push_back(0x10);
  EXPECT_EQ(encode(xdr_VtSysManLoadFileArgs, &file), expected);
}

TEST(SysManRecords, RepliesAsABoardSendsThem) {
  // Procedure 15: result, remote directory, error list, remote name.
  Words w = {0};
  text(w, "/apps");
  // The length 4 counts bytes, not words. Opaque bytes keep their wire order, so 0x01020304 puts 4
  // into data[3] on any host.
  w.insert(w.end(), {4, 0x01020304});
  text(w, "app.x");
  VtSysManLoadFileResult loaded;
  ASSERT_TRUE(decodeInto(xdr_VtSysManLoadFileResult, w, &loaded));
  EXPECT_STREQ(loaded.remoteDirectory, "/apps");
  ASSERT_EQ(loaded.errorList.length, 4u);
  EXPECT_EQ(loaded.errorList.data[3], 4);
  EXPECT_STREQ(loaded.remoteName, "app.x");
  xdr_free(reinterpret_cast<xdrproc_t>(xdr_VtSysManLoadFileResult), reinterpret_cast<char*>(&loaded));

  // Procedure 16 with two file records.
  w = {0, 9, 2};
  text(w, "a1");
  text(w, "b1");
  text(w, "c1");
  w.push_back(1);
  text(w, "a2");
  text(w, "b2");
  text(w, "c2");
  // The 2 is the second record's file type and the 0 an empty error list.
  w.insert(w.end(), {2, 0});
  VtSysManFileListResult files;
  ASSERT_TRUE(decodeInto(xdr_VtSysManFileListResult, w, &files));
  EXPECT_EQ(files.word, 9);
  ASSERT_EQ(files.fileCount, 2u);
  EXPECT_STREQ(files.files[0].thirdText, "c1");
  EXPECT_EQ(files.files[0].fileType, 1u);
  EXPECT_STREQ(files.files[1].firstText, "a2");
  EXPECT_EQ(files.files[1].fileType, 2u);
  EXPECT_EQ(files.errorList.length, 0u);
  xdr_free(reinterpret_cast<xdrproc_t>(xdr_VtSysManFileListResult), reinterpret_cast<char*>(&files));

  // Procedure 11: the application ids as kind 3.
  VtSysManValueResult ids;
  // Result 0, kind 3, a count of 3, the ids 4, 5 and 6, and an empty error list.
  ASSERT_TRUE(decodeInto(xdr_VtSysManValueResult, {0, 3, 3, 4, 5, 6, 0}, &ids));
  ASSERT_EQ(ids.value.numberCount, 3u);
  EXPECT_EQ(ids.value.numbers[2], 6u);
  xdr_free(reinterpret_cast<xdrproc_t>(xdr_VtSysManValueResult), reinterpret_cast<char*>(&ids));

  // Procedure 1: result, id, two texts, error list.
  w = {0, 12};
  text(w, "x");
  text(w, "yz");
  w.push_back(0);
  VtSysManRegisterResult registered;
  ASSERT_TRUE(decodeInto(xdr_VtSysManRegisterResult, w, &registered));
  EXPECT_EQ(registered.application, 12);
  EXPECT_STREQ(registered.secondText, "yz");
  xdr_free(reinterpret_cast<xdrproc_t>(xdr_VtSysManRegisterResult), reinterpret_cast<char*>(&registered));
}

TEST(SysManRecords, OversizedAnnouncementsFailTheDecode) {
  using namespace VtNSysManRecords;
  // Puts the value between a zero result and an empty error list, so that each row below has to
  // state nothing but the value.
  auto valueReply = [](Words value) {
    Words w = {0};
    w.insert(w.end(), value.begin(), value.end());
    w.push_back(0);
    return w;
  };
  Words numbers = {3, NumbersMax};
  numbers.insert(numbers.end(), NumbersMax, 1);
  Words tooManyNumbers = {3, NumbersMax + 1};
  tooManyNumbers.insert(tooManyNumbers.end(), NumbersMax + 1, 1);
  Words texts = {5, TextsMax};
  for (std::uint32_t i = 0; i < TextsMax; ++i) texts.push_back(0);
  Words tooManyTexts = {5, TextsMax + 1};
  for (std::uint32_t i = 0; i <= TextsMax; ++i) tooManyTexts.push_back(0);
  Words longText = {2, TextMax + 1};
  // TextMax + 1 bytes rounded up to whole words is (TextMax + 4) / 4. The text is sent in full, so
  // the decode fails at the bound and not for lack of data.
  longText.insert(longText.end(), (TextMax + 4) / 4, 0x41414141);

  // Rows past a bound carry all the data they announce, which leaves the bound as the one reason
  // to fail. The last row does the opposite: 100 ids are within the bound, but the data runs out
  // after the array has been allocated.
  const struct {
    const char* what;
    Words words;
    bool ok;
  } values[] = {
      {"ids at the bound", valueReply(numbers), true},
      {"ids past the bound", valueReply(tooManyNumbers), false},
      {"texts at the bound", valueReply(texts), true},
      {"texts past the bound", valueReply(tooManyTexts), false},
      {"text past the bound", valueReply(longText), false},
      {"ids announced, not sent", valueReply({3, 100, 1, 2}), false},
  };
  for (const auto& c : values) EXPECT_EQ(decodes(xdr_VtSysManValueResult, c.words), c.ok) << c.what;

  for (std::uint32_t count : {FilesMax, FilesMax + 1}) {
    Words list = {0, 0, count};
    // Each record is three empty texts and a file type.
    for (std::uint32_t i = 0; i < count; ++i) list.insert(list.end(), {0, 0, 0, 1});
    list.push_back(0);
    EXPECT_EQ(decodes(xdr_VtSysManFileListResult, list), count == FilesMax) << count;
  }
  // Adding 4 to the length adds exactly one data word, so the longer list is complete as well and
  // fails by its length.
  for (std::uint32_t length : {VtNHIMSRecords::ErrorListMax, VtNHIMSRecords::ErrorListMax + 4}) {
    Words plain = {0, length};
    plain.insert(plain.end(), length / 4, 0);
    EXPECT_EQ(decodes(xdr_VtSysManPlainResult, plain), length == VtNHIMSRecords::ErrorListMax) << length;
  }
  // On the wire -1 is 0xFFFFFFFF. A negative result is a valid reply: the decode does not judge
  // the code it carries.
  EXPECT_TRUE(decodes(xdr_VtSysManPlainResult, Words{-1u, 0}));
}

}  // namespace

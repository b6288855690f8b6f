// The host-interface programs' records on the wire: what the host sends, what it takes from
// a board, and the bounds that make an oversized announcement fail the decode.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "VtHIMAp/VtHIMSRecords.h"

namespace {

// Encodes with the routine and returns the XDR words.
template <class T>
std::vector<std::uint32_t> encode(bool_t (*routine)(XDR*, T*), T* record) {
  // 64 KiB is room enough for the records here; xdrmem does not grow its buffer, and a routine
  // that runs out of it returns false.
  std::vector<char> buffer(1 << 16);
  XDR x;
  xdrmem_create(&x, buffer.data(), buffer.size(), XDR_ENCODE);
  EXPECT_TRUE(routine(&x, record));
  const u_int used = xdr_getpos(&x);
  std::vector<std::uint32_t> words(used / 4);
  for (std::size_t i = 0; i < words.size(); ++i) {
    std::uint32_t w;
    std::memcpy(&w, buffer.data() + 4 * i, 4);
    // XDR words are big-endian. Turning them back to host order lets the tests write expected
    // values as plain numbers, with text bytes reading from left to right.
    words[i] = ntohl(w);
  }
  return words;
}

// Tells only whether the words decode. What the routine allocated is released before returning, so
// a caller must not follow pointers in the record afterwards.
template <class T>
bool decode(bool_t (*routine)(XDR*, T*), const std::vector<std::uint32_t>& words, T* record) {
  std::vector<std::uint32_t> net(words.size());
  for (std::size_t i = 0; i < words.size(); ++i) net[i] = htonl(words[i]);
  XDR x;
  xdrmem_create(&x, reinterpret_cast<char*>(net.data()), net.size() * 4, XDR_DECODE);
  // XDR routines allocate where they find a null pointer and write through any other, so the
  // record must start zeroed. It also lets xdr_free walk a record whose decoding stopped halfway.
  std::memset(record, 0, sizeof *record);
  const bool ok = routine(&x, record);
  // Needed after a failure too: the fields decoded before the bad one may already own memory.
  xdr_free(reinterpret_cast<xdrproc_t>(routine), reinterpret_cast<char*>(record));
  return ok;
}

// After each criterion stands a word saying whether another follows. One criterion is therefore
// type, kind, number and 0; with a second one linked, that 0 becomes 1 and the closing 0 moves
// behind the second.
TEST(Records, ACriterionListOfOneEndsWithAFalsePointer) {
  VtHIMSDiscoverArgs args{};
  args.marker = VtNHIMSRecords::Marker;
  args.criteria.type = 4;
  args.criteria.value.kind = 0;
  args.criteria.value.number = 0x0A000001;
  EXPECT_EQ(encode(xdr_VtHIMSDiscoverArgs, &args),
            (std::vector<std::uint32_t>{VtNHIMSRecords::Marker, 4, 0, 0x0A000001, 0}));

  VtHIMSSearchCriterion second{};
  second.type = 17;
  second.value.kind = 2;
  // Kind 2 encodes as length and bytes padded to whole words: "00:11" gives 5, then 0x30303a31 for
  // "00:1" and 0x31000000 for the last "1" with three zero bytes.
  second.value.text = const_cast<char*>("00:11");
  args.criteria.next = &second;
  EXPECT_EQ(
      encode(xdr_VtHIMSDiscoverArgs, &args),
      (std::vector<std::uint32_t>{VtNHIMSRecords::Marker, 4, 0, 0x0A000001, 1, 17, 2, 5, 0x30303a31, 0x31000000, 0}));
}

TEST(Records, TheResetRequestCarriesTheBoardsCriteriaAndTheMode) {
  VtHIMSSearchCriterion mac{};
  mac.type = 17;
  mac.value.kind = 2;
  mac.value.text = const_cast<char*>("00:1b");
  // The mode is the record's last member and follows the criterion list, so the encoding ends with
  // the list's 0 and then 3.
  VtHIMSResetRequest request{VtNHIMSRecords::Marker, {}, 3};
  request.criteria.type = 4;
  request.criteria.value.number = 0x0B00000A;
  request.criteria.next = &mac;
  EXPECT_EQ(encode(xdr_VtHIMSResetRequest, &request),
            (std::vector<std::uint32_t>{VtNHIMSRecords::Marker, 4, 0, 0x0B00000A, 1, 17, 2, 5, 0x30303a31, 0x62000000,
                                        0, 3}));
}

TEST(Records, NetworkConfigurationRequestsAndReplies) {
  VtHIMSSearchCriterion board{};
  board.type = 4;
  board.value.number = 0x0B00000A;
  const std::uint32_t m = VtNHIMSRecords::Marker;
  // The empty braces leave the value's kind at 0, so only its number has to be filled in; it
  // encodes as the last two words, 0 and 0xC0A80001.
  VtHIMSConfigSetArgs set{m, 1, 0, board, 3, {}};
  set.value.number = 0xC0A80001;
  EXPECT_EQ(encode(xdr_VtHIMSConfigSetArgs, &set),
            (std::vector<std::uint32_t>{m, 1, 0, 4, 0, 0x0B00000A, 0, 3, 0, 0xC0A80001}));
  VtHIMSConfigGetArgs get{m, 0, 0x1234, board, 0xFFFFFFFF};
  EXPECT_EQ(encode(xdr_VtHIMSConfigGetArgs, &get),
            (std::vector<std::uint32_t>{m, 0, 0x1234, 4, 0, 0x0B00000A, 0, 0xFFFFFFFF}));
  VtHIMSConfigApplyArgs apply{m, 1, 0, board};
  EXPECT_EQ(encode(xdr_VtHIMSConfigApplyArgs, &apply), (std::vector<std::uint32_t>{m, 1, 0, 4, 0, 0x0B00000A, 0}));

  // Replies: the read one with a value of kind 0 or 2, the apply one with and without pair.
  VtHIMSConfigReadResult read{};
  // Three words, then the value, then the error list's length. Kind 0 takes one number, 0x2A; kind
  // 2 takes a length and padded bytes, here the single letter A.
  EXPECT_TRUE(decode(xdr_VtHIMSConfigReadResult, {0, 0, 0, 0, 0x2A, 0}, &read));
  EXPECT_TRUE(decode(xdr_VtHIMSConfigReadResult, {0, 0, 0, 2, 1, 0x41000000, 0}, &read));
  EXPECT_FALSE(decode(xdr_VtHIMSConfigReadResult, {0, 0, 0, 2, 0x7FFFFFF0}, &read)) << "an oversized text";
  VtHIMSConfigApplyResult applied{};
  // The fourth word selects the pair: after 0 the two words 7 and 8 follow, after 1 nothing does,
  // and the next word is already the length of the empty error list.
  EXPECT_TRUE(decode(xdr_VtHIMSConfigApplyResult, {0, 0, 0, 0, 7, 8, 0}, &applied));
  EXPECT_TRUE(decode(xdr_VtHIMSConfigApplyResult, {0, 0, 0, 1, 0}, &applied));
  VtHIMSConfigResult plain{};
  EXPECT_FALSE(decode(xdr_VtHIMSConfigResult, {0, 0, 0, 0x7FFFFFF0}, &plain)) << "an oversized error list";
}

// A discovery reply as a board sends it; `textLength`, `listLength` and `count` are the
// lengths it announces.
std::vector<std::uint32_t> discoveryReply(std::uint32_t textLength, std::uint32_t listLength) {
  // The words 0x56543632 and 0x36300000 spell "VT6260" with two zero bytes. This text has a fixed
  // room, so no length stands before it, unlike the text that follows the five numbers.
  std::vector<std::uint32_t> w = {0, 0, 0x56543632, 0x36300000, 0, 11, 22, 33, 44, 55};
  w.push_back(textLength);
  // Rounds up to whole words as XDR pads: a length of 3 gives one word, of which three bytes are
  // text and the fourth is filler, so it decodes as "AAA".
  for (std::uint32_t i = 0; i < (textLength + 3) / 4; ++i) w.push_back(0x41414141);
  w.insert(w.end(), {0, /*pair*/ 0, 7, 8, /*after*/ 0, listLength});
  for (std::uint32_t i = 0; i < (listLength + 3) / 4; ++i) w.push_back(0);
  w.insert(w.end(), {0, 0, 6260});
  return w;
}

// The announced bytes are really supplied, so a failing case fails on the bound and not for want
// of data. A text of exactly TextMax still decodes, while one byte more does not.
TEST(Records, ADiscoveryReplyDecodesAndOversizedAnnouncementsFail) {
  const struct {
    std::uint32_t textLength, listLength;
    bool ok;
  } cases[] = {
      {3, 0, true},
      {VtNHIMSRecords::TextMax, 8, true},
      {VtNHIMSRecords::TextMax + 1, 0, false},
      {3, VtNHIMSRecords::ErrorListMax + 4, false},
  };
  for (const auto& c : cases) {
    VtHIMSDiscoveryReply reply;
    EXPECT_EQ(decode(xdr_VtHIMSDiscoveryReply, discoveryReply(c.textLength, c.listLength), &reply), c.ok)
        << c.textLength << " " << c.listLength;
  }
  // Decoded by hand instead of through the helper, because the texts must be read before they are
  // freed. The record is zeroed here for the same reason as there.
  VtHIMSDiscoveryReply reply{};
  std::vector<std::uint32_t> net;
  for (std::uint32_t w : discoveryReply(3, 0)) net.push_back(htonl(w));
  XDR x;
  xdrmem_create(&x, reinterpret_cast<char*>(net.data()), net.size() * 4, XDR_DECODE);
  ASSERT_TRUE(xdr_VtHIMSDiscoveryReply(&x, &reply));
  // Built with an explicit length of 6, which leaves out the zero bytes that fill the fixed room.
  EXPECT_EQ(std::string(reply.description.typeText, 6), "VT6260");
  EXPECT_EQ(reply.description.words[1], 22u);
  EXPECT_STREQ(reply.description.firstText, "AAA");
  EXPECT_EQ(reply.pair[1], 8u);
  EXPECT_EQ(reply.boardType, 6260u);
  xdr_free(reinterpret_cast<xdrproc_t>(xdr_VtHIMSDiscoveryReply), reinterpret_cast<char*>(&reply));
}

TEST(Records, HolderArraysAndCriterionListsAreBounded) {
  // Level result with holders announcing more holders than the bound.
  VtHIMSLevelResultEx ex;
  EXPECT_FALSE(decode(xdr_VtHIMSLevelResultEx, {0, 0, 5, 1064, VtNHIMSRecords::HolderCountMax + 1}, &ex));
  std::vector<std::uint32_t> one = {0, 0, 5, 1064, 1, 0, 0};  // the double
  one.insert(one.end(), 8, 9);
  // XDR gives every char a word of its own here, so 4 * 256 characters take 1024 words, each
  // holding the code of 'a', rather than 256 packed ones.
  one.insert(one.end(), 4 * 256, 'a');
  one.push_back(0);  // empty error list
  EXPECT_TRUE(decode(xdr_VtHIMSLevelResultEx, one, &ex));

  std::vector<std::uint32_t> criteria;
  // Each criterion is four words: type, kind, number and the word announcing another.
  for (std::uint32_t i = 0; i < VtNHIMSRecords::CriterionCountMax + 1; ++i)
    criteria.insert(criteria.end(), {4, 0, i, 1});
  // Ends the list properly, so that its count is the only thing wrong with it.
  criteria.back() = 0;
  VtHIMSSearchCriterion list;
  EXPECT_FALSE(decode(xdr_VtHIMSSearchCriterion, criteria, &list));
  // Dropping the first four words removes one criterion and leaves exactly CriterionCountMax,
  // still closed by 0. The same data now decodes, which places the bound between the two lengths.
  criteria.erase(criteria.begin(), criteria.begin() + 4);
  EXPECT_TRUE(decode(xdr_VtHIMSSearchCriterion, criteria, &list));
}

}  // namespace

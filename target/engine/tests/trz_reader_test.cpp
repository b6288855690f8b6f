// The TRZ reader on its own, as a plain process under AddressSanitizer: the golden
// image's lookup cases, listings and sampling periods, the texts of every refusal, and
// every prefix and random corruption of a valid image answered without a stray read.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <random>

#include "trz_battery.hpp"

namespace {

using trz_test::battery;
using trz_test::constants;
using trz_test::lookup;
using trz_test::sampling;

// A file that cannot be opened fails the running test and yields an empty vector. The check is
// EXPECT, since ASSERT returns without a value and so cannot stand in a function that returns one.
std::vector<uint8_t> read_file(const char* path) {
  std::ifstream f(path, std::ios::binary);
  EXPECT_TRUE(f) << path;
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// The file is read once, on the first call, and all tests share the result. A test that wants a
// damaged image therefore copies this vector and changes the copy.
const std::vector<uint8_t>& golden() {
  static const std::vector<uint8_t> image = read_file(ZPR_TRZ_GOLDEN);
  return image;
}

// The four bytes are copied because a position need not be aligned for a uint32_t. They are taken
// in the host's byte order and without a range check, so at + 4 must not exceed the size of b.
uint32_t word(const std::vector<uint8_t>& b, size_t at) {
  uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}
// The counterpart of word(), with the same byte order and the same precondition. It overwrites
// four bytes and never grows the image.
void set_word(std::vector<uint8_t>& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }

// An image in a heap block of exactly its size, so that any read past it is caught.
struct Image {
  // An empty image still gets a block of one byte, so its pointer is not null and the reader
  // refuses it for its size of 0, not as an image that was never received. The copy is skipped
  // then, because the data pointer of an empty vector may be null.
  explicit Image(const std::vector<uint8_t>& bytes)
      : size(bytes.size()), data(new uint8_t[bytes.size() ? bytes.size() : 1]) {
    if (size) std::memcpy(data.get(), bytes.data(), size);
  }
  // Answers the empty string when the image opens and the text of the refusal otherwise, so one
  // comparison covers both outcomes. After a refusal t is not to be queried.
  std::string open(vtzpr_trz& t) const {
    vtzpr_trz_constants k = constants();
    vtzpr_trz_error err;
    if (vtzpr_trz_open(&t, data.get(), size, &k, &err) == 0) return "";
    return trz_test::error_text(err, "");
  }
  size_t size;
  std::unique_ptr<uint8_t[]> data;
};

// The bytes belong to keep, which the caller must hold for as long as it queries the returned
// reader. Passing the same keep again frees the image before it, so a reader opened on that one is
// finished from then on. A refusal fails the test but does not stop it.
vtzpr_trz opened(const std::vector<uint8_t>& bytes, std::unique_ptr<Image>& keep) {
  keep = std::make_unique<Image>(bytes);
  vtzpr_trz t;
  EXPECT_EQ(keep->open(t), "");
  return t;
}

// In the calls here found and rest join up to path again: found is the part matched so far, either
// empty or ending in '/', and rest is what no member matched. For "Model Root/s/t" they are "Model
// Root/" and "s/t", since s is an element and cannot be entered. The text is compared byte for
// byte, including the blank before one of its line breaks.
std::string not_found(const std::string& path, const std::string& found, const std::string& rest) {
  return "error: No information for variable '" + path + "' found.\nAlready found part of the name: '" + found +
         "', not found: '" + rest +
         "'.\nPossible reasons:\nThere is a mistake in the variable name. \nThe path name could be the name of a "
         "group and not of an element.";
}

// One question and its full answer. Mode 0 asks for an element, mode 1 lists the elements of a
// group, mode 2 its groups; mode 3 is a listing too.
struct Case {
  std::string path;
  unsigned mode;
  std::string expected;
};

TEST(TrzReader, GoldenLookups) {
  std::unique_ptr<Image> keep;
  vtzpr_trz t = opened(golden(), keep);
  const std::string m = "Model Root/";
  // For the matrix m the offset is 16 + 8 * ((c - 1) * 4 + (r - 1)), with 8 bytes for type 4 and 4
  // rows to a column: m[2,3] gives 16 + 8 * 9 = 88 and m[4,5] gives 16 + 8 * 19 = 168. Indices in
  // a path count from 1, while the bounds in an answer count from 0, hence 0 3 0 4 for 4 x 5. The
  // pair [0,0] is accepted and answers like [1,1], but a single 0 as in [0,2] is refused.
  const Case cases[] = {
      {m + "Sine/Amplitude", 0, "ok: type 4 address 0x401000 offset 0 flags 0"},
      // "//" stands for a '/' in a name: member c of the group a/b.
      {m + "a//b/c", 0, "ok: type 8 address 0x401010 offset 0 flags 0"},
      {m + "a/b/c", 0, not_found(m + "a/b/c", m, "a/b/c")},
      // A group X and an element X side by side.
      {m + "X/y", 0, "ok: type 16 address 0x401012 offset 0 flags 0"},
      {m + "X", 0, "ok: type 6 address 0x401014 offset 0 flags 0x4"},
      {m + "X", 3, "ok: y;"},
      // A 4 x 5 matrix stored by columns, from offset 16.
      {m + "m", 0, "ok: type 4 address 0x401100 offset 16 flags 0x200000 bounds 0 3 0 4"},
      {m + "m[1,1]", 0, "ok: type 4 address 0x401100 offset 16 flags 0x200000"},
      {m + "m[2,3]", 0, "ok: type 4 address 0x401100 offset 88 flags 0x200000"},
      {m + "m[ 2, 3]", 0, "ok: type 4 address 0x401100 offset 88 flags 0x200000"},
      {m + "m[4,5]", 0, "ok: type 4 address 0x401100 offset 168 flags 0x200000"},
      {m + "m[0,0]", 0, "ok: type 4 address 0x401100 offset 16 flags 0x200000"},
      {m + "m[5,1]", 0, "error: Error. The variable 'Model Root/m[5,1]' has wrong dimensions."},
      {m + "m[1,6]", 0, "error: Error. The variable 'Model Root/m[1,6]' has wrong dimensions."},
      {m + "m[0,2]", 0, "error: Error. The variable 'Model Root/m[0,2]' has wrong dimensions."},
      {m + "m[-1,2]", 0, "error: Error. The variable 'Model Root/m[-1,2]' has wrong dimensions."},
      {m + "m[99999999999999999999,1]", 0,
       "error: Error. The variable 'Model Root/m[99999999999999999999,1]' has wrong dimensions."},
      // One index is no index: the name with its bracket is looked up as it stands.
      {m + "m[2]", 0, "ok: type 8 address 0x401304 offset 0 flags 0"},
      {m + "m[2,3", 0, not_found(m + "m[2,3", m, "m[2,3")},
      // A 1 x 6 Int16 vector (not by columns): offset + size * (r + c - 2).
      {m + "v", 0, "ok: type 10 address 0x401200 offset 0 flags 0 bounds 0 0 0 5"},
      {m + "v[1,3]", 0, "ok: type 10 address 0x401200 offset 4 flags 0"},
      {m + "v[1,6]", 0, "ok: type 10 address 0x401200 offset 10 flags 0"},
      {m + "v[2,1]", 0, "error: Error. The variable 'Model Root/v[2,1]' has wrong dimensions."},
      {m + "m3", 0, "ok: type 4 address 0x401400 offset 0 flags 0 bounds 0 1 0 2"},
      {m + "m3[1,1]", 0, "error: Only two dimensions supported. Model Root/m3[1,1]"},
      // A scalar named with an index is not found.
      {m + "s[1,1]", 0, not_found(m + "s[1,1]", m, "s[1,1]")},
      {m + "s", 0, "ok: type 18 address 0x401300 offset 0 flags 0"},
      {m + "p", 0, "ok: type 5 address 0x401308 offset 0 flags 0x5"},
      {m + "high", 0, "ok: type 14 address 0x80001000 offset 0 flags 0"},
      {m + "Température", 0, "ok: type 0 address 0x401310 offset 0 flags 0"},
      {m + "Unsupported", 0, "ok: type 12 address 0x401328 offset 0 flags 0"},
      {"Labels/Top", 0, "ok: type 18 address 0x401330 offset 0 flags 0"},
      // Groups named in mode 0: not found, unless the group ends its run.
      {m + "Sine", 0, not_found(m + "Sine", m, "Sine")},
      {m + "G2", 0, not_found(m + "G2", m, "G2")},  // the search ends on it, but it does not end the run
      {"Model Root", 0, "error: Error during search for variable 'Model Root'."},
      {m + "Sine/Amplitud", 0, not_found(m + "Sine/Amplitud", m + "Sine/", "Amplitud")},
      {m + "Sine/Amplitudee", 0, not_found(m + "Sine/Amplitudee", m + "Sine/", "Amplitudee")},
      // An element where a group is wanted.
      {m + "X/y/z", 0, not_found(m + "X/y/z", m + "X/", "y/z")},
      {m + "s/t", 0, not_found(m + "s/t", m, "s/t")},
      // Below an empty group, and past the end of a group (G2/c follows G1's members).
      {m + "Empty/x", 0, not_found(m + "Empty/x", m + "Empty/", "x")},
      {m + "G1/c", 0, not_found(m + "G1/c", m + "G1/", "c")},
      {m + "G1/zz", 0, not_found(m + "G1/zz", m + "G1/", "zz")},
      {"", 0, not_found("", "", "")},
      {m, 0, not_found(m, m, "")},
      {"Model Root//Sine", 0, not_found("Model Root//Sine", "", "Model Root//Sine")},
      // Listings.
      {"Model Root", 2, "ok: Empty; G1; G2; Sine; X; a/b;"},
      {"Model Root", 1, "ok: Température; Unsupported; X; high; m; m3; m[2]; p; s; v;"},
      {"Model Root/Empty", 3, "ok:"},
      {"Labels", 3, "ok: Top;"},
      {m + "m", 1, "error: Path name 'Model Root/m' is not a path to a TRC node."},
      {m + "s", 1, not_found(m + "s", m, "s")},
      {m + "nothing", 3, not_found(m + "nothing", m, "nothing")},
  };
  for (const Case& c : cases) EXPECT_EQ(lookup(t, c.path, c.mode), c.expected) << c.path << " mode " << c.mode;

  // The remaining calls go to the reader directly, to pass arguments that the table above does
  // not. A null path gets a search error, unlike the empty path in the table, which is reported as
  // not found.
  vtzpr_trz_error err;
  vtzpr_trz_info info;
  EXPECT_EQ(vtzpr_trz_lookup(&t, nullptr, 0, 0, &info, nullptr, nullptr, &err), -1);
  EXPECT_EQ(trz_test::error_text(err, ""), "Error during search for variable ''.");
  // The path comes with its length, here 6. Mode 3 asks for a listing, and with both list
  // arguments null the lookup refuses it by status, although the group Labels exists.
  EXPECT_EQ(vtzpr_trz_lookup(&t, "Labels", 6, 3, &info, nullptr, nullptr, &err), -1);
  EXPECT_EQ(err.status, VTZPR_TRZ_E_NO_LIST);
}

// Sampling periods are optional in two ways: the table may be empty, or the image may be of a
// version that has none. Each has its own error, and lookups work in both cases.
TEST(TrzReader, SamplingPeriodsAndOldVersions) {
  std::unique_ptr<Image> keep;
  vtzpr_trz t = opened(golden(), keep);
  EXPECT_EQ(sampling(t), "ok: Base rate=0,0.001;Slow=1,0.01;Base rate=2,0.002;");

  // The word at 8 is the offset of the sampling table and the word at 12 that of the node table.
  // Making them equal leaves a sampling table of no bytes, which still opens because the order of
  // the tables holds.
  std::vector<uint8_t> none = golden();
  set_word(none, 8, word(none, 12));  // the node table right after the header
  vtzpr_trz t2 = opened(none, keep);
  EXPECT_EQ(sampling(t2), "error: Error. No sampling periods found.");
  EXPECT_EQ(lookup(t2, "Model Root/Sine/Amplitude"), "ok: type 4 address 0x401000 offset 0 flags 0");

  // The old image has its own owner, so the one held by keep stays alive beside it.
  std::unique_ptr<Image> keep_old;
  vtzpr_trz old = opened(read_file(ZPR_TRZ_OLD), keep_old);
  EXPECT_EQ(old.has_sampling, 0);
  EXPECT_EQ(lookup(old, "Model Root/Sine/Amplitude"), "ok: type 4 address 0x401000 offset 0 flags 0");
  // The same element lies at 88 in the golden image. Here the matrix has no start offset of 16,
  // which leaves 8 * 9 = 72.
  EXPECT_EQ(lookup(old, "Model Root/m[2,3]"), "ok: type 4 address 0x401100 offset 72 flags 0x200000");
  EXPECT_EQ(sampling(old),
            "error: Error. The sampling period information is available from TRZ file version 1.1.0.2 "
            "(current version: 1.0.0.1).");
}

// Each case breaks one rule of the header in an otherwise valid image, and the text must name the
// values found. The tables have to follow one another as sampling periods, nodes, strings and
// arrays, from the end of the header to the end of the image.
TEST(TrzReader, HeaderRefusals) {
  const std::vector<uint8_t>& g = golden();
  // Works on a copy, so a case never sees the change of another one.
  auto patched = [&](size_t at, uint32_t v) {
    std::vector<uint8_t> b = g;
    set_word(b, at, v);
    return b;
  };
  const uint32_t nodes = word(g, 12), strings = word(g, 16), arrays = word(g, 20);
  // The lowest bit of a record's top byte tells an element from a group. Byte 7 of a record is the
  // top byte of its second word in little-endian order, so the value 5 turns the root into an
  // element, and a tree cannot start from that.
  std::vector<uint8_t> root_element = g;
  root_element[nodes + 7] = 5;                             // the root's node type
  std::vector<uint8_t> no_root = patched(16, nodes + 10);  // the string table cuts the root record
  struct {
    std::vector<uint8_t> image;
    std::string text;
  } cases[] = {
      {{}, "TRC file is invalid. The image has 0 bytes, fewer than its header of 24."},
      {std::vector<uint8_t>(g.begin(), g.begin() + 23),
       "TRC file is invalid. The image has 23 bytes, fewer than its header of 24."},
      {patched(0, 0x12345678), "TRC file is invalid. (12345678, 315a5254)"},
      {patched(20, uint32_t(g.size()) + 1), "TRC file is invalid. Its tables at 24, " + std::to_string(nodes) + ", " +
                                                std::to_string(strings) + " and " + std::to_string(g.size() + 1) +
                                                " do not lie in this order inside the image of " +
                                                std::to_string(g.size()) + " bytes."},
      {patched(16, arrays + 4), "TRC file is invalid. Its tables at 24, " + std::to_string(nodes) + ", " +
                                    std::to_string(arrays + 4) + " and " + std::to_string(arrays) +
                                    " do not lie in this order inside the image of " + std::to_string(g.size()) +
                                    " bytes."},
      {patched(8, 20), "TRC file is invalid. Its tables at 20, " + std::to_string(nodes) + ", " +
                           std::to_string(strings) + " and " + std::to_string(arrays) +
                           " do not lie in this order inside the image of " + std::to_string(g.size()) + " bytes."},
      {patched(8, 28), "TRC file is invalid. Its tables at 28, " + std::to_string(nodes) + ", " +
                           std::to_string(strings) + " and " + std::to_string(arrays) +
                           " do not lie in this order inside the image of " + std::to_string(g.size()) + " bytes."},
      {no_root, "TRC file is invalid. Its node table has no root group."},
      {root_element, "TRC file is invalid. Its node table has no root group."},
  };
  for (const auto& c : cases) {
    // The temporary Image lives only to the end of its statement. That is enough because every
    // case is refused and t is not used again.
    vtzpr_trz t;
    EXPECT_EQ(Image(c.image).open(t), c.text);
  }
  // A null pointer is a different refusal from an image of 0 bytes: it says that no image came at
  // all.
  vtzpr_trz t;
  vtzpr_trz_error err;
  vtzpr_trz_constants k = constants();
  EXPECT_EQ(vtzpr_trz_open(&t, nullptr, 0, &k, &err), -1);
  EXPECT_EQ(trz_test::error_text(err, ""), "No TRZ image has been received from the host.");
}

// The constants come from outside the reader, so it checks them itself. Each case starts from a
// valid set and changes it, and the image is the valid golden one, so a refusal can only be due to
// the constants.
TEST(TrzReader, ConstantsAreCheckedBeforeAnyImage) {
  // The changes are lambdas without captures, which convert to plain function pointers. Constants
  // that are all zero break several rules at once; the expected reason shows that the info size is
  // reported first.
  struct {
    void (*change)(vtzpr_trz_constants&);
    const char* reason;
  } cases[] = {
      {[](vtzpr_trz_constants& k) { k = vtzpr_trz_constants{}; }, "TRC_INFO_SIZE must be 20"},
      {[](vtzpr_trz_constants& k) { k.info_size = 24; }, "TRC_INFO_SIZE must be 20"},
      {[](vtzpr_trz_constants& k) { k.header_size = 20; }, "TRC_HEADER_SIZE must be 24 or more"},
      {[](vtzpr_trz_constants& k) { k.node_type_mask = 0x1FF; }, "NODE_TYPE_MASK must select bits of the top byte"},
      {[](vtzpr_trz_constants& k) { k.flag_mask = 3; }, "FLAG_MASK must be 1"},
      {[](vtzpr_trz_constants& k) { k.group_length_mask = 0xFFFFFF; },
       "GROUP_LENGTH_MASK must select bits below bit 23"},
      {[](vtzpr_trz_constants& k) { k.groups = k.elements; }, "ELEMENTS and GROUPS must be distinct bits"},
      {[](vtzpr_trz_constants& k) { k.elements = 0; }, "ELEMENTS and GROUPS must be distinct bits"},
  };
  for (const auto& c : cases) {
    vtzpr_trz_constants k = constants();
    c.change(k);
    vtzpr_trz t;
    vtzpr_trz_error err;
    EXPECT_EQ(vtzpr_trz_open(&t, golden().data(), golden().size(), &k, &err), -1) << c.reason;
    EXPECT_EQ(trz_test::error_text(err, ""),
              std::string("The constants of zprlib.variablemanager_const are missing or invalid: ") + c.reason + ".");
  }
  // A different header size moves the first table: the golden image then is refused.
  vtzpr_trz_constants k = constants();
  // 32 satisfies the rule of 24 or more, so the constants pass. The sampling table at 24 then lies
  // inside the supposed header, and the refusal is about the sections instead.
  k.header_size = 32;
  vtzpr_trz t;
  vtzpr_trz_error err;
  EXPECT_EQ(vtzpr_trz_open(&t, golden().data(), golden().size(), &k, &err), -1);
  EXPECT_EQ(err.status, VTZPR_TRZ_E_SECTIONS);
}

// Records of the golden image by what they hold, for the corruption cases.
struct GoldenLayout {
  // All positions are byte offsets from the start of the image. A run is the position of a group's
  // first member record; its members follow one another without gaps.
  uint32_t nodes, strings, arrays;
  size_t model_root, model_root_run, g1_run;
  // A record takes 20 bytes, so member 3 of a run at 100 would start at 160. The index is not
  // checked against the member count.
  size_t record(size_t run, size_t i) const { return run + 20 * i; }
};

// The positions are read from the image, but the order of the records is assumed: a golden image
// with other names or groups needs new member indices here and in the tests below.
GoldenLayout layout() {
  const auto& g = golden();
  GoldenLayout l{word(g, 12), word(g, 16), word(g, 20), 0, 0, 0};
  // Two records of 20 bytes stand before Model Root. The words of a record used here are the
  // name's offset at 0, the type and member count at 4, and the position of the first member at 8.
  l.model_root = l.nodes + 40;  // root, Labels, Model Root
  l.model_root_run = word(g, l.model_root + 8);
  // G1 is the second member of Model Root.
  l.g1_run = word(g, l.record(l.model_root_run, 1) + 8);
  return l;
}

// Opening checks the header and the root, not every record, so these images open and the lookup
// has to refuse them on its way. The error gives the position that failed: for a name its offset
// within the string table, for a run its start, even when only the run's end is out of range.
TEST(TrzReader, ReadsOutsideTheImageAreRefused) {
  const auto& g = golden();
  GoldenLayout l = layout();
  const std::string m = "Model Root/";
  // Member indices follow the sorted run, groups before elements: 0 is Empty, 3 is Sine, 10 is m,
  // 15 is v. A matrix keeps an index of four-byte words in the low 23 bits of the word at 4, so
  // 0x7FFFF0 is reported as position 4 * 0x7FFFF0.
  struct Corruption {
    const char* what;
    size_t at;
    uint32_t value;
    std::string path;
    unsigned mode;
    std::string expected;
  } cases[] = {
      {"name beyond the string table", l.record(l.model_root_run, 3), l.arrays - l.strings, m + "Sine/Amplitude", 0,
       "error: Reading from TRZ array failed. Position index: '" + std::to_string(l.arrays - l.strings) + "' "},
      {"name beyond the image", l.record(l.model_root_run, 3), 0xFFFFFFF0u, m + "Sine/Amplitude", 0,
       "error: Reading from TRZ array failed. Position index: '4294967280' "},
      {"member run beyond the node table", l.model_root + 8, l.strings - 20, m + "Sine/Amplitude", 0,
       "error: Reading from TRZ array failed. Position index: '" + std::to_string(l.strings - 20) + "' "},
      {"member run between records", l.model_root + 8, uint32_t(l.model_root_run + 2), m + "s", 0,
       "error: Reading from TRZ array failed. Position index: '" + std::to_string(l.model_root_run + 2) + "' "},
      {"member run before the node table", l.model_root + 8, 4, m + "s", 0,
       "error: Reading from TRZ array failed. Position index: '4' "},
      {"member count past the table", l.model_root + 4, 0x7FFFFF, m + "s", 0,
       "error: Reading from TRZ array failed. Position index: '" + std::to_string(l.model_root_run) + "' "},
      {"array record beyond the image", l.record(l.model_root_run, 10) + 4, (5u << 24) | (1u << 23) | 0x7FFFF0u,
       m + "m", 0, "error: Reading from TRZ array failed. Position index: '" + std::to_string(4 * 0x7FFFF0u) + "' "},
      {"listing a run beyond the node table", l.model_root + 8, l.strings, "Model Root", 3,
       "error: Reading from TRZ array failed. Position index: '" + std::to_string(l.strings) + "' "},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> b = g;
    set_word(b, c.at, c.value);
    std::unique_ptr<Image> keep;
    // A failure here would mean that the corruption was already refused on opening and the case no
    // longer tests the lookup.
    vtzpr_trz t = opened(b, keep);
    EXPECT_EQ(lookup(t, c.path, c.mode), c.expected) << c.what;
  }
  // A string table that ends inside a name: the name does not end inside the table.
  std::vector<uint8_t> cut = g;
  uint32_t model_root_name = word(g, l.model_root);
  // The cut falls three bytes into the name "Model Root", after "Mod". The array table's offset
  // moves to the same place, so that table is empty, the order of the tables holds and the image
  // still opens.
  set_word(cut, 20, l.strings + model_root_name + 3);
  cut.resize(l.strings + model_root_name + 3);
  std::unique_ptr<Image> keep;
  vtzpr_trz t = opened(cut, keep);
  EXPECT_EQ(lookup(t, "Model Root/Sine/Amplitude"),
            "error: Reading from TRZ array failed. Position index: '" + std::to_string(model_root_name) + "' ");
}

// A group and an element may share a name, so a search that lands on the element while it wants
// the group steps back over equal names. The steps must end at the start of the run and after five
// of them.
TEST(TrzReader, RetreatsStayInsideTheirRunAndStopAfterFive) {
  const auto& g = golden();
  GoldenLayout l = layout();
  // G1's run holds a and b; b renamed a: two elements a. The record before the run is
  // Model Root's last member v; made a group named a, it must not be taken.
  std::vector<uint8_t> b = g;
  uint32_t a_name = word(g, l.record(l.g1_run, 0));
  set_word(b, l.record(l.g1_run, 1), a_name);
  size_t v = l.record(l.model_root_run, 15);
  set_word(b, v, a_name);
  // The false group is made complete, with a member position that is valid. Were it entered, the
  // answer would change to "Model Root/G1/a/" as the part found, instead of hiding behind a read
  // error.
  set_word(b, v + 4, 1);                   // a group of one member ...
  set_word(b, v + 8, uint32_t(l.g1_run));  // ... G1's first record
  std::unique_ptr<Image> keep;
  vtzpr_trz t = opened(b, keep);
  EXPECT_EQ(lookup(t, "Model Root/G1/a/x"), not_found("Model Root/G1/a/x", "Model Root/G1/", "a/x"));

  // Model Root's members all named Empty, the first the (empty) group, the others
  // elements: from the middle of 11 members five retreats reach the group, of 13 not.
  std::vector<uint8_t> same = g;
  uint32_t empty_name = word(g, l.record(l.model_root_run, 0));
  // Member 0 keeps its record and stays the only group. The others get its name and the top byte
  // 7, whose lowest bit is set, so each of them is an element that matches by name but cannot be
  // entered.
  for (size_t i = 1; i < 16; ++i) {
    size_t r = l.record(l.model_root_run, i);
    set_word(same, r, empty_name);
    set_word(same, r + 4, 7u << 24);
    set_word(same, r + 8, 0x401000);
  }
  for (uint32_t count : {11u, 12u, 13u, 16u}) {
    std::vector<uint8_t> c = same;
    // Only the count in Model Root changes. The middle index is (count - 1) / 2 rounded down: 5
    // for 11 and 12 members, 6 for 13 and 7 for 16, so five steps back reach member 0 in the first
    // two cases only.
    set_word(c, l.model_root + 4, count);
    vtzpr_trz tc = opened(c, keep);
    std::string expected = count <= 12 ? not_found("Model Root/Empty/x", "Model Root/Empty/", "x")
                                       : not_found("Model Root/Empty/x", "Model Root/", "Empty/x");
    EXPECT_EQ(lookup(tc, "Model Root/Empty/x"), expected) << count << " members";
  }
}

// Every prefix: each answer is the full image's or a refusal, and something refuses.
TEST(TrzReader, EveryPrefixIsAnsweredOrRefused) {
  const auto& g = golden();
  std::unique_ptr<Image> keep;
  vtzpr_trz full = opened(g, keep);
  std::map<std::string, std::string> want;
  // The answers of the whole image, by question, are what each prefix is measured against.
  for (const auto& [q, a] : battery(full)) want[q] = a;
  for (size_t n = 0; n < g.size(); ++n) {
    Image prefix(std::vector<uint8_t>(g.begin(), g.begin() + n));
    vtzpr_trz t;
    // A prefix that ends before the array table begins is refused here, as that table's offset
    // then lies outside the image. The ones that go on have lost only bytes of the array table.
    if (!prefix.open(t).empty()) continue;
    bool refused = false;
    for (const auto& [q, a] : battery(t)) {
      auto w = want.find(q);
      // This one is an ASSERT because w is dereferenced below. Nodes and names are intact in a
      // prefix that opens, so a new question would mean that the tree was read differently.
      ASSERT_NE(w, want.end()) << n << " bytes: a question the whole image does not raise: " << q;
      if (a == w->second) continue;
      // Searching backwards from position 0 can match only at the start, so this tests for the
      // prefix "error: ". A wrong address or bound would fail it; a refusal does not.
      EXPECT_EQ(a.rfind("error: ", 0), 0u) << n << " bytes, " << q << ": " << a << " instead of " << w->second;
      refused = true;
    }
    // The last bytes of the image matter too: each prefix that opens must lose at least one
    // answer.
    EXPECT_TRUE(refused) << "a prefix of " << n << " bytes answered like the whole image";
  }
}

// Random values in the header's offsets and the records' words.
TEST(TrzReader, CorruptOffsetsNeverReadOutside) {
  const auto& g = golden();
  GoldenLayout l = layout();
  // The words at 0 and 4 of the header are left out, so no round is spent on a wrong signature. Of
  // each node record the name, the type and count, and the member position or address are
  // candidates.
  std::vector<size_t> words = {8, 12, 16, 20};
  for (size_t at = l.nodes; at + 20 <= l.strings; at += 20)
    for (size_t w : {0, 4, 8}) words.push_back(at + w);
  for (size_t at = 24; at < l.nodes; at += 16) words.push_back(at);
  // The seed is fixed and the sequence of mt19937 is laid down by the standard, so a failing round
  // comes back on the next run.
  std::mt19937 rng(20240517);
  // Limits at which a range check can be off by one: the record size and its neighbour, the header
  // size, the table offsets, the image size, the largest 23-bit count, and values whose sums may
  // overflow 32 bits.
  std::vector<uint32_t> interesting = {0,
                                       1,
                                       19,
                                       20,
                                       24,
                                       l.nodes,
                                       l.strings,
                                       l.arrays,
                                       uint32_t(g.size()),
                                       uint32_t(g.size()) - 1,
                                       0x7FFFFF,
                                       0x80000000u,
                                       0xFFFFFFFFu};
  int opened_count = 0;
  for (int round = 0; round < 4000; ++round) {
    std::vector<uint8_t> b = g;
    int changes = 1 + int(rng() % 3);
    for (int i = 0; i < changes; ++i) {
      size_t at = words[rng() % words.size()];
      uint32_t v;
      switch (rng() % 3) {
        case 0: v = interesting[rng() % interesting.size()]; break;
        // Moves the present value by -20 to +20, up to one record either way. A negative step
        // wraps in unsigned arithmetic, which amounts to a subtraction.
        case 1: v = word(b, at) + uint32_t(int(rng() % 41) - 20); break;
        default: v = uint32_t(rng()); break;
      }
      set_word(b, at, v);
    }
    // The answers are not compared with anything. A stray read is caught by AddressSanitizer,
    // since the block ends where the image does.
    Image img(b);
    vtzpr_trz t;
    if (!img.open(t).empty()) continue;
    ++opened_count;
    (void)battery(t);
  }
  // More than a quarter of the rounds must get past the header checks; otherwise the test would
  // say little about the lookups.
  EXPECT_GT(opened_count, 1000);
}

// Codes come in pairs, an even one and the odd one after it, and both have the same size: 4 and 5
// give 8. A size of 0 marks a code that is known but has no size, as 12, and -1 an unknown one,
// from 26 on.
TEST(TrzReader, DataTypeSizes) {
  const int sizes[] = {4, 4, 4, 4, 8, 8, 4, 4, 1, 1, 2, 2, 0, 0, 1, 1, 2, 2, 4, 4, 0, 0, 0, 0, 0, 0, -1, -1};
  for (uint32_t code = 0; code < sizeof sizes / sizeof sizes[0]; ++code)
    EXPECT_EQ(vtzpr_trz_type_size(code), sizes[code]) << code;
  EXPECT_EQ(vtzpr_trz_type_size(0xFFFFFFFFu), -1);
  // An odd code leads to the even one before it, as 5 to 4, and an even one to itself, except that
  // 2 and 3 both lead to 0. Code 12 gives -1 here although its size is 0, so the two functions do
  // not reject the same codes.
  const int non_ptr[] = {0, 0, 0, 0, 4, 4, 6, 6, 8, 8, 10, 10, -1, -1, 14, 14, 16, 16, 18, 18, -1, -1, -1};
  for (uint32_t code = 0; code < sizeof non_ptr / sizeof non_ptr[0]; ++code)
    EXPECT_EQ(vtzpr_trz_non_ptr_type(code), non_ptr[code]) << code;
}

}  // namespace

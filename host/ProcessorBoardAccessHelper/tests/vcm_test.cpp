// The version-registry reader on fixture registries: word-addressed boards (types 2 and 3)
// through a recording library with memory, a big-endian compact unit (type 9) through the
// stand-in on a fake board.
#include <dlfcn.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ProcessorBoardAccessHelper/VTCVCMReader.hpp"
#include "fake_board.hpp"
#include "recording_library.hpp"
#include "vtp32/vtp32.h"

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kMarker = 0xA56BDCE7u;

// One module of a fixture registry. Submodules nest to any depth, and the defaults give version
// 1.2.3 with no data and no children.
struct Module {
  std::int32_t id;
  std::string name;
  std::uint32_t version = 0x01020300u | 15, version2 = 0;
  std::vector<std::uint32_t> data;
  std::vector<Module> subs;
};

// A registry laid out word by word: offsets in board units as the type stores them.
class Image {
 public:
  // unitsPerWord: offset units per 32-bit word (4 for byte offsets, 1 for word offsets);
  // charWidth: board words per name character.
  Image(std::uint32_t unitsPerWord, std::uint32_t charWidth) : upw_(unitsPerWord), width_(charWidth) {}

  // Lays the top-level chain out from word index `at`; returns the first module's offset.
  std::uint32_t layOut(const std::vector<Module>& top, std::uint32_t at) {
    next_ = at;
    return chain(top);
  }
  std::uint32_t count() const { return count_; }
  std::map<std::uint32_t, std::uint32_t> words;  // word index -> value
  std::set<std::uint32_t> nameWords;             // words that hold name bytes in memory order

 private:
  // Lays out all entries of one level first and links them afterwards, since each entry is
  // followed by its own data and submodules and the distance to the next sibling is known only
  // then. Word 6 holds the offset of the next sibling; the last entry keeps 0, which ends the
  // chain. An empty list gives offset 0. With byte offsets, word index 0x300 becomes 0xC00.
  std::uint32_t chain(const std::vector<Module>& list) {
    std::vector<std::uint32_t> at;
    for (const Module& m : list) at.push_back(entry(m));
    for (std::size_t i = 0; i + 1 < at.size(); ++i) words[at[i] + 6] = at[i + 1] * upw_;
    return at.empty() ? 0 : at[0] * upw_;
  }
  // Writes one entry of 14 words plus the name and returns its word index. next_ is moved past the
  // entry before data and submodules are placed, so nothing overlaps. The count goes up here, so
  // it includes submodules, as the header's module count must.
  std::uint32_t entry(const Module& m) {
    const std::uint32_t self = next_;
    next_ += 14 + 8 * width_;
    ++count_;
    // Zeroed first, so that a link or data pointer not set later reads as none.
    for (std::uint32_t w = 0; w < 14; ++w) words[self + w] = 0;
    words[self + 0] = static_cast<std::uint32_t>(m.id);
    words[self + 1] = 1;
    words[self + 2] = m.version;
    words[self + 3] = m.version2;
    // Each character takes width_ bytes, with its code in the first. At width 4 the letters of
    // "Time" fill four words, at width 1 a single one. At most 31 characters are copied, so a
    // terminating zero remains.
    std::vector<std::uint8_t> name(32 * width_, 0);
    for (std::size_t i = 0; i < m.name.size() && i < 31; ++i) name[i * width_] = static_cast<std::uint8_t>(m.name[i]);
    for (std::uint32_t w = 0; w < 8 * width_; ++w) {
      std::uint32_t v;
      std::memcpy(&v, &name[w * 4], 4);
      words[self + 14 + w] = v;
      // Name words are remembered because they are bytes in memory order: on a board of the other
      // byte order they are placed as they are, while numbers are swapped.
      nameWords.insert(self + 14 + w);
    }
    if (!m.data.empty()) {
      const std::uint32_t data = next_;
      next_ += static_cast<std::uint32_t>(m.data.size());
      for (std::size_t i = 0; i < m.data.size(); ++i) words[data + static_cast<std::uint32_t>(i)] = m.data[i];
      words[self + 10] = data * upw_;
      // The size is in the board's own units: three words are stored as 12 where characters are
      // one byte wide and as 3 where they fill a word. expectTree wants 12 from the reader in both
      // cases.
      words[self + 11] = static_cast<std::uint32_t>(m.data.size()) * 4 / width_;
    }
    // The recursion adds words to the map while this element is being assigned, which is fine for
    // std::map: inserting does not move existing elements.
    if (!m.subs.empty()) words[self + 7] = chain(m.subs);
    return self;
  }
  std::uint32_t upw_, width_, next_ = 0, count_ = 0;
};

// Handles are given depth first, parent before children: 4359 is 0, its two submodules are 1 and
// 2, 0x1600 is 3 with 0x1610 as 4, and 1001 is 5. The checks in expectTree rest on this order, so
// a module added here shifts the numbers there.
const std::vector<Module> kTree = {
    {4359,
     "Torlib3113",
     0x02040000u | 15,
     0,
     {},
     {{4368, "Time Stamping Module", 0x01040100u | 15, 0, {7, 8, 9}, {}},
      {4369, "Message Module", 0x02030000u | 11, 0x00010004u, {}, {}}}},
    {0x1600, "Zephrun Module", 0x01080000u | 15, 0, {0xABCD}, {{0x1610, "Global Control", 0, 0, {1, 2, 3}, {}}}},
    {1001, "Version Control Module", 0x01070000u | 15, 0, {}, {}},
};

class Recorded : public ::testing::Test {
 protected:
  // The recording library is reset before the wrapper is attached, so that a test starts without
  // the memory, type or failures of an earlier one. The reader works through the wrapper and is
  // initialised after it.
  void SetUp() override {
    lib_ = ::dlopen(PBAH_RECORDING_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib_, nullptr);
    hook<PbahRecReset>("PbahRecResetAll")();
    wrapper_.InitWrapper(3, lib_);
    reader_.Initialize(&wrapper_, 1);
  }
  void TearDown() override { ::dlclose(lib_); }
  template <typename Fn>
  Fn hook(const char* name) const {
    // The caller's Fn must match the hook's real signature, as nothing checks it. An unknown name
    // gives a null pointer.
    return reinterpret_cast<Fn>(::dlsym(lib_, name));
  }
  // Board memory from `base`, the image's words placed at their indices plus `fixed`.
  void serve(std::uint16_t type, std::uint32_t base, const Image& image, std::map<std::uint32_t, std::uint32_t> fixed,
             std::uint32_t size) {
    // Image words are indexed from the start of the memory, while the fixed words are given by
    // board address, so base is subtracted: 0x400214 with base 0x400000 lands at index 0x214. The
    // fixed words are written last and win over the image. at() throws if a word does not fit into
    // size.
    std::vector<std::uint32_t> memory(size, 0);
    for (const auto& [at, v] : image.words) memory.at(at) = v;
    for (const auto& [at, v] : fixed) memory.at(at - base) = v;
    hook<PbahRecBoardType>("PbahRecSetBoardType")(type);
    hook<PbahRecMemory>("PbahRecSetMemory")(base, memory.data(), size);
    // The board is set after type and memory are in place, so whatever the reader asks about it
    // finds the new fixture.
    reader_.SetBoard(L"fixture");
  }
  std::int32_t handleOf(std::int32_t id) const { return reader_.SearchModule(id); }
  std::wstring nameOf(std::int32_t h) const {
    std::wstring n;
    reader_.GetModuleName(h, n);
    return n;
  }
  // Checks the tree that kTree plus the module of withRoot must give, whatever the addressing of
  // the board. The ASSERT lines end just this function on failure, not the calling test.
  void expectTree() {
    ASSERT_EQ(reader_.GetModuleCount(), 7);
    const std::int32_t ids[] = {4359, 4368, 4369, 0x1600, 0x1610, 1001};
    for (std::int32_t h = 0; h < 6; ++h) EXPECT_EQ(reader_.GetModule(h)->lId, ids[h]) << h;
    // A submodule link leads down, a next link stays on the level: from 0 the next is 3, past the
    // children 1 and 2, and the last child answers -1 rather than going back up.
    EXPECT_EQ(reader_.GetSubModuleHandle(0), 1);
    EXPECT_EQ(reader_.GetNextModuleHandle(1), 2);
    EXPECT_EQ(reader_.GetNextModuleHandle(2), -1);
    EXPECT_EQ(reader_.GetNextModuleHandle(0), 3);
    EXPECT_EQ(reader_.GetSubModuleHandle(3), 4);
    EXPECT_EQ(reader_.GetNextModuleHandle(3), 5);
    EXPECT_EQ(reader_.GetNextModuleHandle(5), 6);
    EXPECT_EQ(nameOf(1), L"Time Stamping Module");
    EXPECT_EQ(nameOf(5), L"Version Control Module");
    std::wstring v;
    // The version word 0x0203000B gives "2.3", its zero third part left out, and its low byte 11
    // the letter b; the second word 0x00010004 adds the 1 after the b and the p4.
    reader_.GetModuleVersion(2, v);
    EXPECT_EQ(v, L"2.3b1p4");
    const std::uint32_t* data = reader_.GetAdditionalModuleMemory(1);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data[2], 9u);
    EXPECT_EQ(reader_.GetModule(1)->ulDataSize, 12u);
    EXPECT_EQ(reader_.GetAdditionalModuleMemory(2), nullptr);
    EXPECT_EQ(reader_.SearchModule("message module"), 2);  // another case
    EXPECT_EQ(reader_.SearchModule("Message"), -1);        // a prefix is not the name
  }

  void* lib_ = nullptr;
  VTCHlibWrapper wrapper_;
  VTCVCMReader reader_;
};

// Takes the tree by value, so kTree stays as it is, and adds a last top-level module. This makes
// seven modules, and handle 5 gets a successor, 6.
std::vector<Module> withRoot(std::vector<Module> tree) {
  tree.push_back({9999, "Last", 0x01000000u, 0, {}, {}});
  return tree;
}

// Offsets count words here and each name character fills a word. The registry starts at word
// 0x100, clear of the header words up to 18. An offset is simply added to the base: 0x40 gives
// base + 0x40.
TEST_F(Recorded, WordAddressedBoardWithWideCharacters) {
  constexpr std::uint32_t base = 0x8000201Du;
  Image image(1, 4);
  const std::uint32_t first = image.layOut(withRoot(kTree), 0x100);
  serve(2, base, image,
        {{base, 0x03000000u},
         {base + 13, 0x0107000Fu},
         {base + 15, image.count()},
         {base + 16, 32},
         {base + 17, kMarker},
         {base + 18, first}},
        0x2000);
  ASSERT_EQ(reader_.ReadModules(0), 0);
  expectTree();
  EXPECT_EQ(reader_.AddressFromCFGOffset(0x40), base + 0x40);
}

// The same tree with offsets in bytes on a board that addresses words, so an offset is divided by
// four: 0x40 gives base + 0x10. The chain starts at word 0x300, beyond the last header word at
// 0x217.
TEST_F(Recorded, WordAddressedBoardWithByteOffsets) {
  constexpr std::uint32_t base = 0x400000u;
  Image image(4, 1);
  const std::uint32_t first = image.layOut(withRoot(kTree), 0x300);
  serve(3, base, image,
        {{0x400003u, 0x12340300u},
         {0x400212u, 0x0107000Fu},
         {0x400214u, image.count()},
         {0x400215u, 32},
         {0x400216u, kMarker},
         {0x400217u, first}},
        0x1000);
  ASSERT_EQ(reader_.ReadModules(0), 0);
  expectTree();
  EXPECT_EQ(reader_.AddressFromCFGOffset(0x40), base + 0x10);
}

// Changes the header step by step, and each step keeps the changes made before it. The reader is
// used again after each failure, so the test also shows that an earlier result does not linger.
TEST_F(Recorded, CheckWordMarkerAndCountsAreGuarded) {
  constexpr std::uint32_t base = 0x400000u;
  Image image(4, 1);
  const std::uint32_t first = image.layOut(withRoot(kTree), 0x300);
  std::map<std::uint32_t, std::uint32_t> header = {{0x400003u, 0x300u},        {0x400212u, 0x0107000Fu},
                                                   {0x400214u, image.count()}, {0x400215u, 32},
                                                   {0x400216u, 0x12345678u},   {0x400217u, first}};
  serve(3, base, image, header, 0x1000);
  EXPECT_EQ(reader_.ReadModules(0), VTCVCMReader::kBadMarker);
  // After a refused header the reader presents no registry at all: the main entry is not valid and
  // there is no first handle.
  EXPECT_EQ(reader_.GetMainEntry().ulValid, 0u);
  EXPECT_EQ(reader_.GetFirstModuleHandle(), -1);

  header[0x400216u] = kMarker;
  header[0x400214u] = 70000;  // no registry has that many: nothing is allocated for it
  serve(3, base, image, header, 0x1000);
  EXPECT_EQ(reader_.ReadModules(0), VTCVCMReader::kBadMarker);
  EXPECT_EQ(reader_.GetModuleCount(), 0);

  // The chain holds seven modules and the header announces six, so the walk stops at the seventh
  // instead of trusting the links.
  header[0x400214u] = image.count() - 1;  // more modules than announced, every time
  serve(3, base, image, header, 0x1000);
  EXPECT_EQ(reader_.ReadModules(0), VTCVCMReader::kTooManyModules);

  // One below the 0x300 accepted so far. The module count is still wrong from the step before, so
  // this answer also shows that the check word is tested before the chain is walked.
  header[0x400003u] = 0x2FF;
  serve(3, base, image, header, 0x1000);
  EXPECT_EQ(reader_.ReadModules(0), VTCVCMReader::kCheckWordTooSmall);

  hook<PbahRecBoardType>("PbahRecSetBoardType")(12);
  reader_.SetBoard(L"fixture");
  EXPECT_EQ(reader_.ReadModules(0), 10000 + 4001);  // its header lies outside this memory
  // Type 5 is refused for having no registry, in contrast to type 12 above, where a read was tried
  // and its status came back raised by 10000.
  hook<PbahRecBoardType>("PbahRecSetBoardType")(5);
  reader_.SetBoard(L"fixture");
  EXPECT_EQ(reader_.ReadModules(0), VTCVCMReader::kNoRegistrySupport);

  VTCVCMReader off;
  off.Initialize(&wrapper_, 0);
  EXPECT_EQ(off.ReadModules(0), VTCVCMReader::kNotEnabled);
}

// The limit for a module's data is 0x4000 words: one word more and the module is listed without
// its data, which is not an error. The 60000 siblings that follow check that a long chain is
// walked to its end.
TEST_F(Recorded, LargeBlocksAreNotReadAndLongChainsAre) {
  constexpr std::uint32_t base = 0x400000u;
  std::vector<Module> chain;
  chain.push_back({1, "big", 0, 0, std::vector<std::uint32_t>(0x4001, 5), {}});
  chain.push_back({2, "fits", 0, 0, std::vector<std::uint32_t>(0x4000, 6), {}});
  for (int i = 0; i < 60000; ++i) chain.push_back({100 + i, "m" + std::to_string(i), 0, 0, {}, {}});
  // The memory passed to serve below is sized from this layout: 0x8001 data words for the two
  // blocks and 22 words, 14 plus 8 for the name, for each of the 60002 entries.
  Image image(4, 1);
  const std::uint32_t first = image.layOut(chain, 0x300);
  serve(3, base, image,
        {{0x400003u, 0x300u},
         {0x400212u, 0x0107000Fu},
         {0x400214u, image.count()},
         {0x400215u, 32},
         {0x400216u, kMarker},
         {0x400217u, first}},
        0x300 + 0x8001 + 60002 * 22 + 64);
  ASSERT_EQ(reader_.ReadModules(0), 0);
  EXPECT_EQ(reader_.GetModuleCount(), 60002);
  EXPECT_EQ(reader_.GetAdditionalModuleMemory(0), nullptr);
  ASSERT_NE(reader_.GetAdditionalModuleMemory(1), nullptr);
  EXPECT_EQ(reader_.GetAdditionalModuleMemory(1)[0x3FFF], 6u);
  EXPECT_EQ(reader_.GetModule(60001)->lId, 100 + 59999);
  EXPECT_EQ(reader_.GetNextModuleHandle(60001), -1);
  EXPECT_EQ(reader_.SearchModule("M59999"), 60001);
}

// The low byte of the first word picks the letter: 10 gives a, 11 gives b, and 0 and 15 give none.
// A third part of zero is left out. The upper half of the second word is the number after the
// letter, the lower half the one after p: 0x0100030A with 0x00020001 reads 1.0.3a2p1.
TEST(VcmVersion, Texts) {
  const struct {
    std::uint32_t v, v2;
    const wchar_t* text;
  } cases[] = {
      {0x02030000u | 11, 0x00010004u, L"2.3b1p4"},           {0x01000000u, 0, L"1.0"},
      {0x01000300u | 10, 0x00020001u, L"1.0.3a2p1"},         {0x0A000000u | 15, 0, L"10.0"},
      {0x01020300u | 11, 0x00040000u, L"1.2.3b4"},           {0x02030000u | 15, 0, L"2.3"},
      {0xFFFFFF00u | 15, 0x0000FFFFu, L"255.255.255p65535"},
  };
  for (const auto& c : cases) EXPECT_EQ(VTCVCMReader::VersionText(c.v, c.v2), c.text);
  // A reader that was never initialised still answers: it empties the text passed in, and gives -1
  // for a handle and all ones for an address.
  VTCVCMReader r;
  std::wstring text = L"x";
  r.GetModuleVersion(0, text);
  EXPECT_EQ(text, L"");
  EXPECT_EQ(r.GetFirstModuleHandle(), -1);
  EXPECT_EQ(r.AddressFromCFGOffset(4), 0xFFFFFFFFu);
}

// A compact unit in either byte order through the stand-in, which gives words in host
// order: names are bytes in memory, byte-reversed per word only on a board of the other
// order, and the reader turns them back only there.
class VcmByteOrder : public ::testing::TestWithParam<bool> {};

TEST_P(VcmByteOrder, CompactUnitThroughTheStandIn) {
  const bool big = GetParam();
  // mkdtemp replaces the X characters in place, so it needs a writable string. The runtime
  // directory is put into the environment before the library is loaded.
  std::string pattern = (fs::temp_directory_path() / "pbah-vcm.XXXXXX").string();
  const fs::path dir = ::mkdtemp(pattern.data());
  ::setenv("ZPR_RUNTIME_DIR", dir.c_str(), 1);
  void* lib = ::dlopen((std::string(ZPR_HLIB_DIR) + "/" + VTP32_LIBRARY_BUS).c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr);
  {
    // The inner block makes the wrapper, the reader and the board go away before the library is
    // closed.
    zpr::test::FakeBoard board("vcm3741");
    board.publish(dir / "boards", "VT3741", big);
    // The configuration section at 0x03000000, in the object at its own address, in the board's order.
    auto put = [&](std::uint32_t offset, std::uint32_t v) {
      board.physWord(0x03000000u + offset) = big ? __builtin_bswap32(v) : v;
    };
    // Type 9 takes byte offsets and one-byte characters, so the registry is placed at byte 0x1000
    // and the word indices are multiplied by four on writing.
    Image image(4, 1);
    const std::uint32_t first = image.layOut(withRoot(kTree), 0x1000 / 4);
    for (const auto& [at, v] : image.words) {
      // Name words go in unswapped whatever the board's order; numbers pass through put, which
      // reverses them for a big-endian board. Swapping the names too would hide whether the reader
      // turns them back.
      if (image.nameWords.count(at)) board.physWord(0x03000000u + at * 4) = v;  // bytes in memory order
      else put(at * 4, v);
    }
    // The header words sit at byte offsets from the start of the section. All are below 0x1000,
    // where the chain begins.
    put(0x44, 0x20000);
    put(0x2C, 0x0107000F);
    put(0x34, image.count());
    put(0x38, 32);
    put(0x3C, kMarker);
    put(0x40, first);

    VTCHlibWrapper w;
    w.SetDllHandle(lib);
    std::uint32_t index = 0;
    std::int32_t word = 0;
    ASSERT_EQ(w.RegisterHostApp(&index, L"vcm", &word), 0);
    VTCVCMReader reader;
    reader.Initialize(&w, 1);
    reader.SetBoard(L"vcm3741");
    ASSERT_EQ(reader.ReadModules(0), 0);
    ASSERT_EQ(reader.GetModuleCount(), 7);
    std::wstring name;
    reader.GetModuleName(1, name);
    EXPECT_EQ(name, L"Time Stamping Module");
    EXPECT_EQ(reader.GetModule(3)->lId, 0x1600);
    EXPECT_EQ(reader.GetAdditionalModuleMemory(3)[0], 0xABCDu);
    w.UnregisterHostApp(&index);
  }
  ::dlclose(lib);
  std::error_code ec;
  fs::remove_all(dir, ec);
}

INSTANTIATE_TEST_SUITE_P(Orders, VcmByteOrder, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Big" : "Little"; });

}  // namespace

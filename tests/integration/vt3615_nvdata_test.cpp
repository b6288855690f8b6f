// The VT3615's non-volatile data across restarts: each boot is a new image process on one
// flash file. Stored values come back, damaged sections fall back to defaults without a
// write, misuse ends the image with its error, and a power cut at any chip operation of a
// transfer leaves the old items, the new ones or the defaults, never a mix.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "child_process.hpp"

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kBlock = 0x40000;
const std::string kDefaults = "read 1 1 1: 100 0 0 5";
const std::string kRound1 = "read 0 0 0: 101 1.5 16 21";
const std::string kRound2 = "read 0 0 0: 102 3 32 37";

struct Outcome {
  int status = -1;  // exit status, or -signal
  std::string out;
  bool has(const std::string& s) const { return out.find(s) != std::string::npos; }
};

std::vector<std::uint8_t> load(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

void save(const fs::path& p, const std::vector<std::uint8_t>& bytes) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::uint32_t be32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}

void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int k = 0; k < 4; ++k) b[at + k] = static_cast<std::uint8_t>(v >> (24 - 8 * k));
}

// CRC-32, polynomial 0x04C11DB7, most significant bit first, initial value 0.
std::uint32_t crc32(const std::uint8_t* p, std::size_t n) {
  std::uint32_t c = 0;
  for (std::size_t i = 0; i < n; ++i) {
    c ^= std::uint32_t{p[i]} << 24;
    for (int k = 0; k < 8; ++k) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
  }
  return c;
}

constexpr std::size_t kNone = ~std::size_t{0};

// File offset of the NVDA block, or kNone.
std::size_t nvdaBlock(const std::vector<std::uint8_t>& f) {
  for (std::size_t b = 0; b + kBlock <= f.size(); b += kBlock)
    if (be32(f, b) == 0x4E564441u) return b;
  return kNone;
}

struct NvData : testing::Test {
  fs::path dir;
  void SetUp() override {
    dir = fs::temp_directory_path() / ("zpr_nvdata_" + std::to_string(getpid()));
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  Outcome boot(const fs::path& flash, std::vector<std::string> args, std::uint32_t cut = 0,
               const char* image = ZPR_VT3615_NVDATA_IMAGE) {
    std::vector<std::string> env = {"ZPR_VT3615_FLASH=" + flash.string(), "ZPR_VT3615_FLREC_QUIT=1"};
    if (cut) env.push_back("ZPR_VT3615_FLASH_CUT=" + std::to_string(cut));
    args.insert(args.begin(), image);
    const fs::path log = dir / "boot.log";
    const pid_t pid = childproc::spawn(args, env, log);
    Outcome r;
    if (pid <= 0) return r;
    int st = 0;
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? -WTERMSIG(st) : -1000;
    r.out = childproc::slurp(log);
    return r;
  }

  // A file that holds generation 1's items.
  fs::path stored() {
    const fs::path f = dir / "stored.img";
    if (!fs::exists(f)) {
      const Outcome r = boot(f, {"round", "1"});
      EXPECT_EQ(r.status, 0) << r.out;
    }
    return f;
  }

  fs::path copyOf(const fs::path& from, const std::string& name) {
    const fs::path to = dir / name;
    fs::remove(to);
    fs::copy_file(from, to);
    return to;
  }
};

TEST_F(NvData, TwoBootsStoreAndReadBackWithPaddedNames) {
  const fs::path f = dir / "two.img";
  const Outcome first = boot(f, {"round", "1"});
  ASSERT_EQ(first.status, 0) << first.out;
  EXPECT_TRUE(first.has(kDefaults + "\ntransferred")) << first.out;
  EXPECT_FALSE(first.has("warning")) << first.out;
  EXPECT_TRUE(first.has("vcm 4388 Non-volatile Data Module 1.0.3 type 15 under 4354")) << first.out;
  EXPECT_TRUE(first.has("vcm 4389 Dataset Flash Structure 1.0.0 type 15 under 4388")) << first.out;
  const Outcome second = boot(f, {"round", "2"});
  ASSERT_EQ(second.status, 0) << second.out;
  EXPECT_TRUE(second.has(kRound1)) << second.out;
  EXPECT_TRUE(boot(f, {"check"}).has(kRound2));

  const auto bytes = load(f);
  const std::size_t b = nvdaBlock(bytes);
  ASSERT_NE(b, kNone);
  EXPECT_EQ(be32(bytes, b + 0x64), 0x18000000u + b + 0x78);
  const std::uint32_t size = be32(bytes, b + 0x68);
  EXPECT_EQ(size, 24u + (12 + 4) + (12 + 8) + (12 + 8));
  EXPECT_EQ(be32(bytes, b + 0x6C), 3u << 16);
  EXPECT_EQ(be32(bytes, b + 0x70), 0x0100000Fu);
  EXPECT_EQ(be32(bytes, b + 0x60), crc32(&bytes[b + 0x64], size - 4));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&bytes[b + 0x78]), 10), "abc       ");
  EXPECT_EQ(be32(bytes, b + 0x78 + 8) & 0xFFFF, 4u);
}

// A boot that allocated the section and ended before its transfer leaves an empty section
// that the next boot fills as a new one.
TEST_F(NvData, AllocatedButNeverTransferredSectionIsUsedNormally) {
  const fs::path f = dir / "alloc.img";
  const Outcome alloc = boot(f, {"alloc"});
  ASSERT_EQ(alloc.status, 0) << alloc.out;
  ASSERT_NE(nvdaBlock(load(f)), kNone);
  for (int g = 1; g <= 2; ++g) {
    const Outcome r = boot(f, {"round", std::to_string(g)});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_FALSE(r.has("warning")) << r.out;
    EXPECT_TRUE(r.has(g == 1 ? kDefaults : kRound1)) << r.out;
  }
}

TEST_F(NvData, DamagedSectionsGiveDefaultsAndNoWrite) {
  const auto good = load(stored());
  const std::size_t b = nvdaBlock(good);
  ASSERT_NE(b, kNone);
  const std::uint32_t size = be32(good, b + 0x68);
  struct Case {
    const char* what;
    std::vector<std::string> warnings;
    void (*damage)(std::vector<std::uint8_t>&, std::size_t, std::uint32_t);
  } cases[] = {
      {"bad crc", {"warning 550: VtNVData: Corrupt", "warning 551"},
       [](auto& f, std::size_t at, std::uint32_t) { f[at + 0x78 + 12] ^= 0x01; }},
      {"format 1.1", {"warning 552", "warning 551"},
       [](auto& f, std::size_t at, std::uint32_t n) {
         f[at + 0x71] = 1;
         put32(f, at + 0x60, crc32(&f[at + 0x64], n - 4));
       }},
      {"size above the payload", {"warning 550: VtNVData: Corrupt", "warning 551"},
       [](auto& f, std::size_t at, std::uint32_t) { put32(f, at + 0x68, kBlock - 96 + 4); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto bytes = good;
    c.damage(bytes, b, size);
    const fs::path f = dir / "damaged.img";
    save(f, bytes);
    const Outcome r = boot(f, {"round", "2"});
    ASSERT_EQ(r.status, 0) << r.out;
    for (const auto& w : c.warnings) EXPECT_TRUE(r.has(w)) << r.out;
    EXPECT_FALSE(r.has("warning 553")) << r.out;
    EXPECT_TRUE(r.has(kDefaults)) << r.out;
    EXPECT_TRUE(r.has("ops 0")) << r.out;
    EXPECT_EQ(load(f), bytes);
  }
}

TEST_F(NvData, MisuseEndsTheImageWithItsError) {
  const fs::path s = stored();
  const struct {
    const char* number;
    const char* text;
  } cases[] = {
      {"561", "Invalid sequence of accesses"},
      {"556", "must be called at least one time"},
      {"557", "called more than one time"},
      {"555", "differ in length"},
      {"553", "should be read and stored data differ in length"},
      {"559", "Only 10 characters"},
      {"560", "wasn't initialized"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.number);
    const Outcome r = boot(copyOf(s, "misuse.img"), {"misuse", c.number});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(r.has(std::string("error ") + c.number + ": VtNVData: ")) << r.out;
    EXPECT_TRUE(r.has(c.text)) << r.out;
  }
}

// A header whose CRC is right but that does not describe the bytes after it: a count
// other than the entries' (the walk would end early, or a new item's count wrap), a size
// that is no whole number of words or shorter than the header, a first entry elsewhere.
// Each is a damaged section: warnings, defaults, nothing written. Once the host has
// cleared the section, as the warning asks, the items written survive the next restart.
TEST_F(NvData, HeaderThatDoesNotDescribeItsBytesIsDamaged) {
  const auto good = load(stored());
  const std::size_t b = nvdaBlock(good);
  ASSERT_NE(b, kNone);
  const std::uint32_t size = be32(good, b + 0x68);
  const struct {
    const char* what;
    std::size_t field;  // block offset of the header word changed
    std::uint32_t value;
  } rows[] = {
      {"count above the entries", 0x6C, 0xFFFFu << 16},
      {"count below the entries", 0x6C, 2u << 16},
      {"no count", 0x6C, 0},
      {"size not a whole number of words", 0x68, size + 2},
      {"size one entry short", 0x68, size - 20},
      {"size below the header", 0x68, 20},
      {"first entry past its place", 0x64, 0x18000000u + static_cast<std::uint32_t>(b) + 0x78 + 16},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    auto bytes = good;
    put32(bytes, b + r.field, r.value);
    put32(bytes, b + 0x60, crc32(&bytes[b + 0x64], be32(bytes, b + 0x68) - 4));
    const fs::path f = dir / "header.img";
    save(f, bytes);
    const Outcome r2 = boot(f, {"round", "2"});
    ASSERT_EQ(r2.status, 0) << r2.out;
    EXPECT_TRUE(r2.has("warning 550: VtNVData: Corrupt")) << r2.out;
    EXPECT_TRUE(r2.has("warning 551")) << r2.out;
    EXPECT_TRUE(r2.has(kDefaults)) << r2.out;
    EXPECT_TRUE(r2.has("ops 0")) << r2.out;
    EXPECT_TRUE(load(f) == bytes) << "the damaged section is kept for the host";

    const std::string block = std::to_string(0x18000000u + b);
    ASSERT_EQ(childproc::runToEnd({ZPRFLASH_EXE, "--file", f.string(), "erase", block}, dir / "erase.log",
                                  std::chrono::seconds(30)),
              0);
    const Outcome fresh = boot(f, {"round", "3"});
    ASSERT_EQ(fresh.status, 0) << fresh.out;
    EXPECT_TRUE(fresh.has(kDefaults + "\ntransferred")) << fresh.out;
    EXPECT_FALSE(fresh.has("warning")) << fresh.out;
    const Outcome after = boot(f, {"check"});
    EXPECT_TRUE(after.has("read 0 0 0: 103 4.5 48 53")) << after.out;
    EXPECT_FALSE(after.has("warning")) << after.out;
  }
}

// A name new in this round and written twice is stored once, with the last value.
TEST_F(NvData, NewNameWrittenTwiceIsStoredOnce) {
  const fs::path f = copyOf(stored(), "twice.img");
  const Outcome r = boot(f, {"twice"});
  ASSERT_EQ(r.status, 0) << r.out;
  const auto bytes = load(f);
  const std::size_t b = nvdaBlock(bytes);
  EXPECT_EQ(be32(bytes, b + 0x6C) >> 16, 4u);
  const std::string section(reinterpret_cast<const char*>(&bytes[b + 0x78]), be32(bytes, b + 0x68) - 24);
  const std::size_t at = section.find("new       ");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(section.find("new       ", at + 1), std::string::npos);
  EXPECT_EQ(static_cast<std::uint8_t>(section[at + 12]), 8u);  // the value in memory order
  EXPECT_TRUE(boot(f, {"check"}).has(kRound1));
}

TEST_F(NvData, ReinitStartsASecondRoundInOneBoot) {
  const fs::path f = copyOf(stored(), "reinit.img");
  const Outcome r = boot(f, {"reinit", "2"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(r.has(kRound1 + "\n" + kRound2)) << r.out;
  EXPECT_TRUE(boot(f, {"check"}).has("read 0 0 0: 103 4.5 48 53"));
}

// Every cut of a first transfer and of a replacing one: the next boot sees one
// generation whole, or the defaults. Defaults over a section the cut left half programmed
// come with the corrupt-section warning and the request to clear it; without a section,
// or over one allocated but never programmed, they come without a word.
TEST_F(NvData, PowerCutAtEveryOperationOfATransfer) {
  const fs::path s = stored();
  for (const bool first : {true, false}) {
    int cuts = 0, damaged = 0;
    for (std::uint32_t k = 1; k < 64; ++k) {
      SCOPED_TRACE((first ? "first transfer, cut " : "replacing transfer, cut ") + std::to_string(k));
      const fs::path f = dir / "cut.img";
      fs::remove(f);
      if (!first) fs::copy_file(s, f);
      const Outcome cut = boot(f, {"round", first ? "1" : "2"}, k);
      if (cut.status == 0) break;
      ASSERT_EQ(cut.status, -SIGKILL) << cut.out;
      ++cuts;
      const Outcome after = boot(f, {"check"});
      ASSERT_EQ(after.status, 0) << after.out;
      const bool old = !first && after.has(kRound1), now = after.has(first ? kRound1 : kRound2);
      EXPECT_TRUE(old || now || after.has(kDefaults)) << after.out;
      EXPECT_FALSE(after.has("error")) << after.out;
      if (!after.has(kDefaults)) {
        EXPECT_FALSE(after.has("warning")) << after.out;
        continue;
      }
      // The section the check boot met: a check boot writes nothing to it.
      const auto bytes = load(f);
      const std::size_t b = nvdaBlock(bytes);
      const bool empty = b == kNone || (be32(bytes, b + 0x60) == 0xFFFFFFFFu && be32(bytes, b + 0x64) == 0xFFFFFFFFu);
      if (empty) {
        EXPECT_FALSE(after.has("warning")) << after.out;
        continue;
      }
      ++damaged;
      EXPECT_TRUE(after.has("warning 550: VtNVData: Corrupt NVData section found. Default values are used.\n"))
          << after.out;
      EXPECT_TRUE(after.has("warning 551: VtNVData: To save new NVData values, please clear NVData section first.\n"))
          << after.out;
    }
    EXPECT_GT(cuts, 2);
    EXPECT_GT(damaged, 0) << "a cut in the section's programming";
  }
}

// One damaged word in a recorder data block: its next link, with bits cleared, names the
// NV-data block. No repair writes over that block: boot after boot the items read back; the
// recorder's chain, cut short by the damage, is released with a warning and the recorder
// on the same flash starts again beside the items.
TEST_F(NvData, DamagedRecorderLinkLeavesTheItemsAlone) {
  const fs::path f = copyOf(stored(), "link.img");
  const Outcome ring = boot(f, {"ring"}, 0, ZPR_VT3615_FLREC_IMAGE);
  ASSERT_EQ(ring.status, 0) << ring.out;
  auto bytes = load(f);
  const std::size_t nvda = nvdaBlock(bytes);
  ASSERT_NE(nvda, kNone);
  const std::uint32_t nvda_address = 0x18000000u + static_cast<std::uint32_t>(nvda);
  std::size_t damaged = kNone;
  for (std::size_t b = 0; b + kBlock <= bytes.size() && damaged == kNone; b += kBlock) {
    const std::uint32_t next = be32(bytes, b + 24);
    if (be32(bytes, b) == 0x44415441u && next != ~0u && (next & nvda_address) == nvda_address) damaged = b;
  }
  ASSERT_NE(damaged, kNone) << "a data block whose link becomes the NV-data block by clearing bits";
  put32(bytes, damaged + 24, nvda_address);
  save(f, bytes);
  const std::vector<std::uint8_t> section(bytes.begin() + static_cast<std::ptrdiff_t>(nvda),
                                          bytes.begin() + static_cast<std::ptrdiff_t>(nvda + kBlock));
  const struct {
    const char* image;
    std::vector<std::string> args;
    const char* expected;
    bool released;  // the recorder's data, which the damage cut short
  } boots[] = {
      {ZPR_VT3615_NVDATA_IMAGE, {"check"}, kRound1.c_str(), true},
      {ZPR_VT3615_FLREC_IMAGE, {"ring"}, "recorded", false},
      {ZPR_VT3615_NVDATA_IMAGE, {"check"}, kRound1.c_str(), false},
  };
  for (const auto& b : boots) {
    SCOPED_TRACE(b.args.front());
    const Outcome r = boot(f, b.args, 0, b.image);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(r.has(b.expected)) << r.out;
    EXPECT_FALSE(r.has("error ")) << r.out;
    EXPECT_EQ(r.has("warning 181: vtflash_handle_get: Unfinished flight recorder data of slot 4 released."), b.released)
        << r.out;
    const auto now = load(f);
    EXPECT_TRUE(std::equal(section.begin(), section.end(), now.begin() + static_cast<std::ptrdiff_t>(nvda)))
        << "the NV-data block as stored";
  }
}

}  // namespace

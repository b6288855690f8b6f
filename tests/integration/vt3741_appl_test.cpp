// Application burn and load on the unit across power cycles of its flash file: a VT3741
// image burns itself into slot 0, a new process on the same file loads it back, and the
// loaded bytes are the chain's as the host reads the file; the record has the VT3615's
// layout without multiprocessor options. An empty slot, a record damaged in the file and a
// burn cut anywhere in its last steps are refused.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "zpr/flash_file.hpp"

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kFlash = 0x02000000u, kFlashSize = 0x01000000u, kBlock = 0x40000u;
constexpr std::uint32_t kHeader = 96, kRecord = 408, kPayload = kBlock - kHeader;

struct Outcome {
  int status = -1;  // exit status, or -signal
  std::string out;
};

struct Appl3741 : testing::Test {
  fs::path dir = fs::temp_directory_path() / ("zpr_appl3741_" + std::to_string(getpid()));
  fs::path flash = dir / "unit.img";
  void SetUp() override { fs::create_directories(dir); }
  void TearDown() override { fs::remove_all(dir); }

  Outcome image(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {ZPR_VT3741_APPL_IMAGE};
    argv.insert(argv.end(), args.begin(), args.end());
    const fs::path log = dir / (args[0] + ".log");
    const pid_t pid = childproc::spawn(
        argv, {"ZPR_VT3741_FLASH=" + flash.string(), "ZPR_RUNTIME_DIR=" + dir.string(), "ZPR_CLOCK=stepped"}, log);
    Outcome r;
    if (pid <= 0) return r;
    int st = 0;
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? -WTERMSIG(st) : -1000;
    r.out = childproc::slurp(log);
    return r;
  }
  struct Burnt {
    std::uint32_t error = ~0u, head = 0, program = 0, operations = 0;
  };
  Burnt burn(std::uint32_t cut = 0) {
    const Outcome o = cut ? image({"burn", std::to_string(cut)}) : image({"burn"});
    Burnt b;
    if (!cut) {
      EXPECT_EQ(o.status, 0) << o.out;
      EXPECT_EQ(std::sscanf(o.out.c_str(), "burn: %u head %x program %u after %u operations", &b.error, &b.head,
                            &b.program, &b.operations),
                4)
          << o.out;
    } else {
      EXPECT_EQ(o.status, -SIGKILL) << o.out;
    }
    return b;
  }
  // The load's result and module error, as "<result> <error>".
  std::string load(const fs::path& dump, Outcome* all = nullptr) {
    const Outcome o = image({"load", dump.string()});
    EXPECT_EQ(o.status, 0) << o.out;
    if (all) *all = o;
    int rc = -1;
    unsigned error = 0;
    if (std::sscanf(o.out.c_str(), "load: %d %u", &rc, &error) != 2) return o.out;
    return std::to_string(rc) + " " + std::to_string(error);
  }
};

// Payload bytes of a chain from an offset, as the host reads the file (words most
// significant byte first).
std::vector<std::uint8_t> chainBytes(const zpr::FlashFile& f, std::uint32_t head, std::uint32_t offset,
                                     std::uint32_t n) {
  std::vector<std::uint8_t> out;
  std::uint32_t block = head, w[1];
  for (std::uint32_t skip = offset / kPayload; skip--;) {
    if (!f.read(block + 4 * 6, w)) return out;
    block = w[0];
  }
  while (out.size() < n) {
    const std::uint32_t from = offset % kPayload, part = std::min(kPayload - from, n - std::uint32_t(out.size()));
    std::vector<std::uint32_t> words((part + 3) / 4);
    if (!f.read(block + kHeader + from, words)) return out;
    for (std::uint32_t i = 0; i < part; ++i) out.push_back(std::uint8_t(words[i / 4] >> (24 - 8 * (i % 4))));
    offset += part;
    if (!f.read(block + 4 * 6, w)) return out;
    block = w[0];
  }
  return out;
}

TEST_F(Appl3741, ABurntImageLoadsBackByteExactAfterAPowerCycle) {
  EXPECT_EQ(load(dir / "none.bin"), "1 0") << "a new flash holds no application";
  const Burnt b = burn();
  ASSERT_EQ(b.error, 0u);
  ASSERT_GE(b.head, 0x02200000u) << "inside the managed area";
  ASSERT_LT(b.head, 0x02F80000u);
  ASSERT_GT(b.program, 0u);

  Outcome o;
  ASSERT_EQ(load(dir / "loaded.bin", &o), "0 0") << o.out;
  EXPECT_NE(o.out.find("pattern: same"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("slave: 8192 at "), std::string::npos) << o.out;
  EXPECT_NE(o.out.find(" same\nname: vtappl3741 image, boot flag 1"), std::string::npos) << o.out;

  std::ifstream in(dir / "loaded.bin", std::ios::binary);
  const std::vector<std::uint8_t> loaded{std::istreambuf_iterator<char>(in), {}};
  ASSERT_EQ(loaded.size(), b.program);
  const zpr::FlashFile f(flash, kFlash, kFlashSize, kBlock);
  std::uint32_t rec[102];
  ASSERT_TRUE(f.read(b.head + kHeader, rec));
  EXPECT_EQ(rec[0], b.head + kHeader + kRecord) << "the image right behind the record: no room for options";
  EXPECT_EQ(rec[1], b.program);
  EXPECT_EQ(rec[3], 8192u) << "the slave firmware's length, rounded up to words";
  EXPECT_EQ(rec[10], 0x76746170u) << "the name as text: \"vtap\"";
  EXPECT_EQ(rec[74], 0x32303236u) << "the date as text: \"2026\"";
  for (unsigned w = 78; w < 102; ++w) EXPECT_EQ(rec[w], 0xFFFFFFFFu) << w;
  const std::vector<std::uint8_t> chain = chainBytes(f, b.head, kRecord, b.program);
  ASSERT_EQ(chain.size(), loaded.size());
  EXPECT_TRUE(chain == loaded) << "the loaded image is the chain's bytes";
  const std::vector<std::uint8_t> slave = chainBytes(f, b.head, kRecord + b.program, 8192);
  ASSERT_EQ(slave.size(), 8192u);
  EXPECT_EQ(slave[8190], 0xFF) << "the last word padded with ones";
  EXPECT_EQ(slave[258], std::uint8_t(258 ^ 1));
}

TEST_F(Appl3741, DamagedRecordsAndCutBurnsAreRefused) {
  const Burnt whole = burn();
  ASSERT_EQ(whole.error, 0u);
  {
    zpr::FlashFile f(flash, kFlash, kFlashSize, kBlock);
    const std::uint32_t zero[1] = {0x00FFFFFFu};  // programming clears the address's top byte
    ASSERT_TRUE(f.program(whole.head + kHeader + 4 * 4, zero));
  }
  EXPECT_EQ(load(dir / "damaged.bin"), "2 20") << "host memory outside global RAM";
  EXPECT_FALSE(fs::exists(dir / "damaged.bin"));

  // Cut in the slave firmware, in the record and in the last word the record gets.
  for (const std::uint32_t back : {40u, 6u, 2u, 1u}) {
    SCOPED_TRACE("cut " + std::to_string(back) + " operations before the end");
    fs::remove(flash);
    burn(whole.operations + 1 - back);
    EXPECT_EQ(load(dir / "cut.bin"), "2 20");
  }
}

}  // namespace

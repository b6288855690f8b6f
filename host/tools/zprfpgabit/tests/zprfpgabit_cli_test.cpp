// zprfpgabit on files: the descriptor as the module model reads it, the packed form
// unpacking to the plain stream of the printed size, and refused arguments.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vtcompress.h"
#include "zpr_sim_fpga3741.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

struct Result {
  int status;
  std::string out;
};

// Runs the tool through the shell and gathers its output. A tool that cannot be started or that
// dies from a signal leaves status at -1, which no test expects, so neither can pass for a
// refusal.
Result run(const std::string& args) {
  Result r{-1, {}};
  FILE* p = popen((std::string(ZPRFPGABIT_EXE) + " " + args + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[512];
  while (fgets(buf, sizeof buf, p)) r.out += buf;
  const int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

Bytes readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// There is no bounds check: the caller first asserts that at least at + 4 bytes are there. The
// bytes 00 00 0A BC read as 0xABC.
uint32_t be32(const Bytes& b, size_t at) {
  return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}

class ZprfpgabitCli : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps test processes that run at the same time out of each
    // other's files.
    dir = fs::temp_directory_path() / ("zprfpgabit-" + std::to_string(getpid()));
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

TEST_F(ZprfpgabitCli, PlainAndPackedStreams) {
  const fs::path plain = dir / "plain.bit", packed = dir / "packed.bit";
  ASSERT_EQ(run("--name 'My App' --id 0xABC:0x12345678 --framework 0x120102 --size 4096 " + plain.string()).status, 0);
  const Bytes s = readFile(plain);
  ASSERT_EQ(s.size(), 4096u);
  EXPECT_EQ(be32(s, 0), FPGA3741_DESC_MAGIC);
  EXPECT_EQ(be32(s, 4), 4096u);
  EXPECT_EQ(be32(s, 8), 0xABCu);
  EXPECT_EQ(be32(s, 12), 0x12345678u);
  EXPECT_EQ(be32(s, 16), 0x120102u);
  // 6 is the number of characters in "My App", whose text starts directly behind the fixed
  // descriptor.
  EXPECT_EQ(s[29], 6);
  EXPECT_EQ(std::string(s.begin() + FPGA3741_DESC_SIZE, s.begin() + FPGA3741_DESC_SIZE + 6), "My App");

  const Result r =
      run("--pack --name 'My App' --id 0xABC:0x12345678 --framework 0x120102 --size 4096 " + packed.string());
  ASSERT_EQ(r.status, 0) << r.out;
  // The printed number is the plain size, not the size of the file written. The packed form does
  // not carry it, so whoever unpacks has to be told.
  EXPECT_EQ(r.out, "4096\n");
  const Bytes p = readFile(packed);
  ASSERT_LT(p.size(), s.size());
  Bytes back(4096);
  // The destination has exactly the printed size, so this also shows that the stream needs no
  // spare room.
  ASSERT_EQ(vtcompress_unpack(p.data(), back.data(), (uint32_t)p.size(), (uint32_t)back.size()), 4096);
  EXPECT_EQ(back, s);
}

TEST_F(ZprfpgabitCli, RefusedArguments) {
  const std::string out = (dir / "x.bit").string();
  const char* bad[] = {
      "--id 1:2 --framework 1 --size 64 ",           // no name
      "--name a --id 12 --framework 1 --size 64 ",   // id without its two words
      "--name a --id 1:2 --framework 1 --size 10 ",  // smaller than the descriptor and name
      "--name a --id 1:2 --framework x --size 64 ", "--name a --id 1:2 --framework 1 --size 0x2000000 ",
  };
  for (const char* args : bad) {
    SCOPED_TRACE(args);
    // The output path completes each row. Status 2 marks bad arguments, while the last check below
    // gives good arguments with a directory that does not exist and gets 1.
    EXPECT_EQ(run(std::string(args) + out).status, 2);
    EXPECT_FALSE(fs::exists(out));
  }
  EXPECT_EQ(run("--name a --id 1:2 --framework 1 --size 64 " + (dir / "missing" / "x.bit").string()).status, 1);
}

}  // namespace

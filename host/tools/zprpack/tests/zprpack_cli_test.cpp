// zprpack on files: both packers' streams unpack to the bitstream with and without the
// expected size, a wrong size and a damaged stream are refused without an output file, and
// bad arguments give the usage.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vtcompress_sample.hpp"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

struct Result {
  int status;
  std::string out;
};

// Captures both output streams, as the usage and the errors go to standard error. A tool that
// could not run or was killed gives -1, which differs from each status expected below.
Result run(const std::string& args) {
  Result r{-1, {}};
  FILE* p = popen((std::string(ZPRPACK_EXE) + " " + args + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[512];
  while (fgets(buf, sizeof buf, p)) r.out += buf;
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

Bytes readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeFile(const fs::path& p, const Bytes& data) {
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the tool opens it.
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

class ZprpackCli : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/zprpack_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string at(const char* name) const { return (dir_ / name).string(); }
  fs::path dir_;
};

TEST_F(ZprpackCli, PacksAndUnpacksFiles) {
  const Bytes bitstream = vtcompress_sample::bitstream(300000);
  writeFile(at("in.bit"), bitstream);
  // The empty string leaves the option out and so selects the exhaustive packer.
  for (const char* packer : {"", "--fast "}) {
    SCOPED_TRACE(packer);
    Result r = run(std::string("pack ") + packer + at("in.bit") + " " + at("in.zbit"));
    ASSERT_EQ(r.status, 0) << r.out;
    const auto packed = fs::file_size(at("in.zbit"));
    EXPECT_LT(packed, bitstream.size() / 2);
    EXPECT_NE(r.out.find("300000 bytes packed into " + std::to_string(packed)), std::string::npos) << r.out;

    r = run("unpack --size 300000 " + at("in.zbit") + " " + at("out.bit"));
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(readFile(at("out.bit")) == bitstream);
    // Without this the next unpack could fail to write and the comparison would still pass on the
    // old file.
    fs::remove(at("out.bit"));
    // Without a size the tool starts at four times the packed size, at least 65536 bytes, and
    // doubles until the stream fits. A packed file of 20000 bytes would be tried at 80000, 160000
    // and then 320000.
    r = run("unpack " + at("in.zbit") + " " + at("out.bit"));
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(readFile(at("out.bit")) == bitstream);
    fs::remove(at("out.bit"));
  }

  // The stream on disk is the unit's format byte for byte.
  writeFile(at("abcd"), Bytes{'a', 'b', 'c', 'd', 'a', 'b', 'c', 'd', 'a', 'b', 'c', 'd'});
  ASSERT_EQ(run("pack " + at("abcd") + " " + at("abcd.z")).status, 0);
  // The first five bytes yield "abcd" and each following 0x00, 4, 4 adds four bytes more: 4 + 4 +
  // 4 = 12. The refusals below build on the same stream.
  EXPECT_EQ(readFile(at("abcd.z")), (Bytes{0x00, 'a', 'b', 'c', 'd', 0x00, 4, 4, 0x00, 4, 4}));
}

TEST_F(ZprpackCli, RefusesWrongSizesAndDamagedStreams) {
  writeFile(at("abcd.z"), Bytes{0x00, 'a', 'b', 'c', 'd', 0x00, 4, 4, 0x00, 4, 4});
  // A null size leaves --size out, and says is a part of the message that has to appear.
  struct Row {
    const char* name;
    Bytes packed;
    const char* size;
    const char* says;
  };
  // With a size the tool offers one byte more than expected. Expecting 12 gives room for 13, the
  // stream ends at 8 and the message can name both numbers. Expecting 10 gives room for 11, the 12
  // bytes do not fit, and that looks the same as damage. The two damaged rows without a size are
  // retried from 65536 bytes up to 1 GiB before the tool gives up.
  const std::vector<Row> rows = {
      {"shorter than expected", {0x00, 'a', 'b', 'c', 'd', 0x00, 4, 4}, "12", "unpacks to 8 bytes, not 12"},
      {"longer than expected", {0x00, 'a', 'b', 'c', 'd', 0x00, 4, 4, 0x00, 4, 4}, "10", "damaged, or longer than 10"},
      {"a copy before the start", {0x00, 'a', 0x00, 4, 2}, nullptr, "damaged"},
      {"cut off in a number", {0x00, 'a', 'b', 'c', 'd', 0x00, 4, 0x81}, nullptr, "damaged"},
      {"empty", {}, nullptr, "empty"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    writeFile(at("bad.z"), row.packed);
    Result r = run(std::string("unpack ") + (row.size ? std::string("--size ") + row.size + " " : "") + at("bad.z") +
                   " " + at("bad.out"));
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find(row.says), std::string::npos) << r.out;
    // The tool opens its output only after the whole stream has unpacked to an accepted size, so a
    // refusal leaves nothing behind.
    EXPECT_FALSE(fs::exists(at("bad.out")));
  }

  Result r = run("pack " + at("missing") + " " + at("x"));
  EXPECT_EQ(r.status, 1) << r.out;
  // The text is the system's own for a file that does not exist, which shows that the reason for
  // the failed open reaches the user.
  EXPECT_NE(r.out.find("No such file"), std::string::npos) << r.out;
  // The packed form cannot hold an empty input (unpack refuses an empty stream): refused
  // at pack, without an output file, by both packers.
  writeFile(at("empty.bit"), {});
  for (const char* packer : {"", "--fast "}) {
    SCOPED_TRACE(packer);
    r = run(std::string("pack ") + packer + at("empty.bit") + " " + at("empty.z"));
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("empty.bit: empty, the packed form cannot hold it"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(at("empty.z")));
  }
  // The rows fail in different places: no command, an unknown one, too few paths with and without
  // --fast, then three bad sizes. In "unpack --size a b" the a is taken as the size, -1 is refused
  // for its sign and 12x for the letter behind the digits.
  for (const std::string args : {"", "frob a b", "pack a", "pack --fast a", "unpack --size a b", "unpack --size -1 a b",
                                 "unpack --size 12x a b"}) {
    SCOPED_TRACE(args);
    r = run(args);
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_NE(r.out.find("usage:"), std::string::npos) << r.out;
  }
}

}  // namespace

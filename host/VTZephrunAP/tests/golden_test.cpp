// The messages of engine calls, held against recorded sequences (tests/golden/*.txt). One
// line per message as it stands on the wire: '>' to the board, '<' to the host, then the
// length and the bytes in groups of four, or a CRC-32 for messages over 64 bytes. A '?' in a
// recorded line matches any digit, for values that another board answers differently; lines
// beginning with "##" are notes. The same files hold for the fake engine and, linked with
// another makeEngineBoard, for a board process running the engine's own command server.
// ZPR_UPDATE_GOLDEN=1 writes the files anew (put the '?' back by hand).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client_fixture.hpp"

using namespace zpr::test;
namespace fs = std::filesystem;

namespace {

std::uint32_t crc32(const std::uint8_t* p, std::size_t n) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

class Recorder {
 public:
  Recorder() {
    vtrpc_set_wire_tap([this](vtrpc_direction d, const void* data, std::uint32_t length) {
      std::lock_guard g(lock_);
      lines_.push_back(line(d, static_cast<const std::uint8_t*>(data), length));
    });
  }
  ~Recorder() { vtrpc_set_wire_tap({}); }
  void note(const std::string& text) {
    std::lock_guard g(lock_);
    lines_.push_back("# " + text);
  }
  std::vector<std::string> lines() const {
    std::lock_guard g(lock_);
    return lines_;
  }

 private:
  static std::string line(vtrpc_direction d, const std::uint8_t* p, std::uint32_t n) {
    std::ostringstream out;
    out << (d == vtrpc_direction::to_board ? '>' : d == vtrpc_direction::to_host ? '<' : 'x') << ' ' << n;
    char hex[16];
    if (n > 64) {
      std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(crc32(p, n)));
      out << " crc32=" << hex;
      return out.str();
    }
    for (std::uint32_t i = 0; i < n; ++i) {
      if (i % 4 == 0) out << ' ';
      std::snprintf(hex, sizeof hex, "%02x", p[i]);
      out << hex;
    }
    return out.str();
  }

  mutable std::mutex lock_;
  std::vector<std::string> lines_;
};

bool matches(const std::string& recorded, const std::string& seen) {
  if (recorded.size() != seen.size()) return false;
  for (std::size_t i = 0; i < recorded.size(); ++i)
    if (recorded[i] != '?' && recorded[i] != seen[i]) return false;
  return true;
}

void compareWithGolden(const std::string& name, const std::vector<std::string>& seen) {
  const fs::path file = fs::path(ZPR_GOLDEN_DIR) / (name + ".txt");
  if (const char* update = std::getenv("ZPR_UPDATE_GOLDEN"); update && *update == '1') {
    std::ofstream out(file);
    for (const std::string& l : seen) out << l << '\n';
    return;
  }
  std::ifstream in(file);
  ASSERT_TRUE(in) << "no recorded sequence " << file;
  std::vector<std::string> recorded;
  for (std::string l; std::getline(in, l);)
    if (l.rfind("##", 0) != 0) recorded.push_back(l);  // notes of the file itself
  for (std::size_t i = 0; i < std::max(recorded.size(), seen.size()); ++i) {
    const std::string r = i < recorded.size() ? recorded[i] : "(nothing)";
    const std::string s = i < seen.size() ? seen[i] : "(nothing)";
    EXPECT_TRUE(matches(r, s)) << name << " line " << i + 1 << "\n  recorded: " << r << "\n  seen:     " << s;
  }
}

// Little-endian boards: the byte order of the x86 board and of the recorded files. The
// sequence is a real archive (golden.bcg, built from golden.py) and INIT uploads a real
// library, so that the board's own engine answers these calls as the fake does.
class GoldenTest : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    // Archive names as the host passes them travel on the wire: relative ones keep the
    // recordings independent of the test's directory.
    ASSERT_EQ(::chdir(hostRuntimeDir().c_str()), 0);
    fs::copy_file(fs::path(ZPR_GOLDEN_DIR) / "golden.bcg", "golden.bcg", fs::copy_options::overwrite_existing);
  }

  // The engine takes sequences once INIT has started its interpreter; not recorded.
  void init() {
    const auto trz = writeTestFile("golden_init.trz", std::string(100, 'T'));
    int status = 1;
    client_.vtzpr_rpc_init(&global_, trz.c_str(), ZPR_GOLDEN_STDLIB, &status);
    ASSERT_EQ(status, 0);
  }

  std::uint32_t createQuiet() {
    int status = 1;
    unsigned long id = 0;
    client_.vtzpr_rpc_create_sequence(&global_, "golden.bcg", byte_array_t{0, nullptr}, scPreComputation, 0, "", 0,
                                      &status, &id);
    EXPECT_EQ(status, 0);
    return static_cast<std::uint32_t>(id);
  }
};

TEST_P(GoldenTest, RunWithAPickledArgument) {
  init();
  vtzpr_handle seq = control(createQuiet());
  unsigned char pickle[] = {0x80, 0x02, 'X', 3, 0, 0, 0, 'o', 'n', 'e', 0x85, '.'};
  Recorder r;
  r.note("vtzpr_rpc_send_command 20 \"%r\" on the sequence's Script Control pipe");
  int status = 1;
  client_.vtzpr_rpc_send_command_wrapper(&seq, RT_SEQ_COMMAND_RUN, &status, "%r", byte_array_t{sizeof pickle, pickle});
  EXPECT_EQ(status, 0);
  r.note("vtzpr_rpc_send_command 21 without a format");
  client_.vtzpr_rpc_send_command_wrapper(&seq, RT_SEQ_COMMAND_STOP, &status, nullptr);
  EXPECT_EQ(status, 0);
  compareWithGolden("send_command", r.lines());
}

TEST_P(GoldenTest, InitUploadsInPiecesOf64000Bytes) {
  const auto trz = writeTestFile("golden.trz", std::string(130000, 'T'));
  Recorder r;
  r.note("vtzpr_rpc_init with a 130000-byte TRZ file and a 1250000-byte library archive");
  int status = 1;
  client_.vtzpr_rpc_init(&global_, trz.c_str(), ZPR_GOLDEN_STDLIB, &status);
  EXPECT_EQ(status, 0);
  compareWithGolden("init", r.lines());
}

TEST_P(GoldenTest, AFileThatEndsEarlyEndsTheTransfer) {
  // A kernel attribute file: 4096 bytes by its size, a few when read.
  const char* shortFile = "/sys/devices/system/cpu/online";
  std::error_code ec;
  if (fs::file_size(shortFile, ec) != 4096) GTEST_SKIP() << shortFile << " is not a short file here";
  Recorder r;
  r.note("vtzpr_rpc_init with a TRZ file that reads shorter than its size: an empty message ends it");
  int status = 1;
  client_.vtzpr_rpc_init(&global_, shortFile, ZPR_GOLDEN_STDLIB, &status);
  EXPECT_EQ(status, VTRPC_FILE_UNREADABLE);
  r.note("the pipe is in step: INIT again");
  client_.vtzpr_rpc_init(&global_, "golden.bcg", ZPR_GOLDEN_STDLIB, &status);
  EXPECT_EQ(status, 0);
  std::vector<std::string> lines = r.lines();
  lines.resize(std::min<std::size_t>(lines.size(), 8));  // the library's pieces are INIT's
  compareWithGolden("init_short", lines);
}

TEST_P(GoldenTest, CreateAndRemove) {
  init();
  Recorder r;
  r.note("vtzpr_rpc_create_sequence golden.bcg, pickled None, channel 1, priority 2");
  int status = 1;
  unsigned long id = 0;
  unsigned char none[] = {0x80, 0x02, 'N', '.'};
  client_.vtzpr_rpc_create_sequence(&global_, "golden.bcg", byte_array_t{4, none}, scPostComputation, 2,
                                    "demo sequence", 0, &status, &id);
  EXPECT_EQ(status, 0);
  r.note("vtzpr_rpc_send_command 1 \"%d\" (remove) on the Global Control pipe");
  client_.vtzpr_rpc_send_command_wrapper(&global_, RT_GL_COMMAND_REMOVE, &status, "%d", static_cast<std::uint32_t>(id));
  EXPECT_EQ(status, 0);
  compareWithGolden("create_remove", r.lines());
}

TEST_P(GoldenTest, SequenceInfoAndState) {
  init();
  vtzpr_handle seq = control(createQuiet());
  Recorder r;
  r.note("vtzpr_rpc_get_sequence_info: 261 words");
  int status = 1;
  rt_sequence_info info{};
  client_.vtzpr_rpc_get_sequence_info(&seq, &status, &info);
  EXPECT_EQ(status, 0);
  r.note("vtzpr_rpc_get_sequence_state");
  rt_sequence_state state{};
  client_.vtzpr_rpc_get_sequence_state(&seq, &status, &state);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(state, sesNew);
  r.note("vtzpr_rpc_get_last_exception");
  rt_sequence_exception e{};
  client_.vtzpr_rpc_get_last_exception(&seq, &status, &e);
  EXPECT_EQ(status, 0);
  compareWithGolden("sequence_info", r.lines());
}

TEST_P(GoldenTest, AnInfoReplyOf262Words) {
  if (!board_->fake()) GTEST_SKIP() << "needs a board that answers with a record of another length";
  init();
  vtzpr_handle seq = control(createQuiet());
  fake().setInfoWords(262);
  Recorder r;
  r.note("vtzpr_rpc_get_sequence_info: a reply of 262 words gives -7002, then the pipe is in step");
  int status = 1;
  rt_sequence_info info{};
  client_.vtzpr_rpc_get_sequence_info(&seq, &status, &info);
  EXPECT_EQ(status, MQUEUE_BUFFER_TOO_SMALL);
  rt_sequence_state state{};
  client_.vtzpr_rpc_get_sequence_state(&seq, &status, &state);
  EXPECT_EQ(status, 0);
  compareWithGolden("sequence_info_262", r.lines());
}

INSTANTIATE_TEST_SUITE_P(LittleEndianBoard, GoldenTest, ::testing::Values(false));

}  // namespace

// The VT3741's USB flight recorder seen from host processes: a unit image that records three
// variables on its own stepped clock, the simulated controller writing them to a stick image
// file, this process reading the registry entry 0x1210 and its admin record from board
// memory, and the stick reader (zprstick, a process of its own) showing every value with
// its step time. A small stick fills, values are lost and counted, the controller's
// message is printed, and after the host empties the stick recording goes on with a
// lost-values record first.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/futex.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "zpr/board_frame.hpp"
#include "zpr_board_abi.h"
#include "zpr_usbflrec_abi.h"
#include "zpr_vt3741_abi.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

bool within(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A program's exit status and standard output.
std::pair<int, std::string> run(const std::vector<std::string>& args) {
  int out[2];
  if (pipe(out) != 0) return {-1, ""};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  std::string text;
  char buf[65536];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  if (rc != 0 || waitpid(pid, &status, 0) != pid) return {-1, text};
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

std::vector<std::vector<std::string>> rows_of(const std::string& dump) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream in(dump);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> cells;
    std::istringstream l(line);
    for (std::string c; std::getline(l, c, '\t');) cells.push_back(c);
    rows.push_back(cells);
  }
  return rows;
}

// One unit running the recorder image, with its own runtime directory and stick.
class RecorderUnit {
 public:
  RecorderUnit(const std::string& mode, const std::string& stick_items)
      : name_("usb" + mode + std::to_string(getpid())),
        dir_(fs::temp_directory_path() / ("zpr_" + name_)),
        stick_(dir_ / "stick.img") {
    fs::create_directories(dir_);
    std::vector<std::string> env = {"ZPR_CLOCK=stepped", "ZPR_BOARD=" + name_, "ZPR_RUNTIME_DIR=" + dir_.string(),
                                    "VT3741_IMAGE=" + mode, "ZPR_USBSTICK=file=" + stick_.string() + stick_items};
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, "ZPR_", 4) != 0) env.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string image = ZPR_USBFLREC_IMAGE;
    char* argv[] = {image.data(), nullptr};
    const std::string log = (dir_ / "board.log").string();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (posix_spawn(&pid_, image.c_str(), &fa, nullptr, argv, envp.data()) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&fa);
    within([&] { return map() || reaped(); }, 30s);
  }
  ~RecorderUnit() {
    if (pid_ > 0 && mem_) stop();
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (mem_) munmap(mem_, ZPR_VT3626_PHYS_SIZE);
    shm_unlink(("/zpr." + name_).c_str());
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  bool mapped() const { return mem_ != nullptr; }
  const fs::path& stick() const { return stick_; }
  std::string log() const { return slurp(dir_ / "board.log"); }
  std::string entry() const { return slurp(dir_ / "boards" / name_); }
  std::uint32_t word(std::uint32_t address) const {
    return *reinterpret_cast<volatile std::uint32_t*>(mem_ + (address & 0x1FFFFFFFu));
  }
  void bytes(std::uint32_t address, void* to, std::size_t n) const {
    for (std::size_t i = 0; i < n; i += 4) {
      const std::uint32_t w = word(address + static_cast<std::uint32_t>(i));
      std::memcpy(static_cast<std::uint8_t*>(to) + i, &w, std::min<std::size_t>(4, n - i));
    }
  }
  std::uint32_t at(const char* s) const { return word(zpr::imageSymbol(ZPR_USBFLREC_IMAGE, s).value_or(0)); }
  std::uint32_t address(const char* s) const { return zpr::imageSymbol(ZPR_USBFLREC_IMAGE, s).value_or(0); }
  bool phase(std::uint32_t p, std::chrono::milliseconds limit) const {
    return within([&] { return at("image_phase") == p || at("image_phase") == 99; }, limit) && at("image_phase") == p;
  }
  bool stop() {
    *reinterpret_cast<volatile std::uint32_t*>(mem_ + ZPR_VT3626_CFG_BLOCK + ZPR_CFG_STOP_WORD) = ZPR_STOP_REQUEST;
    auto* c = reinterpret_cast<zpr_sim_ctl*>(mem_ + ZPR_SIM_CTL_PHYS);
    __atomic_add_fetch(&c->doorbell, 1u, __ATOMIC_SEQ_CST);
    syscall(SYS_futex, &c->doorbell, FUTEX_WAKE, 64, nullptr, nullptr, 0);
    const bool ended = within([&] { return reaped(); }, 20s);
    return ended && WIFEXITED(status_) && WEXITSTATUS(status_) == 0;
  }

 private:
  bool map() {
    int fd = shm_open(("/zpr." + name_).c_str(), O_RDWR, 0);
    if (fd < 0) return false;
    void* p = mmap(nullptr, ZPR_VT3626_PHYS_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (p == MAP_FAILED) return false;
    mem_ = static_cast<std::uint8_t*>(p);
    return true;
  }
  bool reaped() {
    if (pid_ <= 0) return true;
    if (waitpid(pid_, &status_, WNOHANG) != pid_) return false;
    pid_ = 0;
    return true;
  }

  std::string name_;
  fs::path dir_, stick_;
  pid_t pid_ = 0;
  int status_ = 0;
  std::uint8_t* mem_ = nullptr;
};

// The admin record the image's recorder publishes: mode 0, three variables, the areas, and
// the clock model's start time (BCD 00 30 12 24 12 26 04) with the mark.
constexpr std::uint32_t kAdmin[6] = {0, 3, 0x03680000u, 0x03688000u, 0x180C1E00u, 0xFB041A0Cu};

TEST(Vt3741UsbRecorder, EveryValueWithItsStepTimeAcrossTheTimeRecords) {
  RecorderUnit u("record", "");
  ASSERT_TRUE(u.mapped()) << u.log();
  ASSERT_TRUE(u.phase(2, 120s)) << u.log();
  EXPECT_NE(u.entry().find("usbstick=" + u.stick().string() + "\n"), std::string::npos) << u.entry();

  // Entry 0x1210 from the registry header in the configuration section, byte for byte.
  const std::uint32_t header = ZPR_VT3741_CFG + ZPR_VT3741_VCM_HEADER;
  ASSERT_EQ(u.word(header + 4 * ZPR_VCM_HDR_VALID), ZPR_VCM_VALID);
  std::uint32_t found = 0;
  for (std::uint32_t off = u.word(header + 4 * ZPR_VCM_HDR_ROOT), n = 0; off && n < 1000; ++n) {
    if (u.word(ZPR_VT3741_CFG + off) == ZPR_USBFLREC_VCM_ID) found = ZPR_VT3741_CFG + off;
    off = u.word(ZPR_VT3741_CFG + off + 4 * ZPR_VCM_E_CHAIN);
  }
  ASSERT_NE(found, 0u);
  std::uint32_t e[ZPR_VCM_E_WORDS];
  u.bytes(found, e, sizeof e);
  EXPECT_EQ(e[1], 0u);                           // status
  EXPECT_EQ(e[ZPR_VCM_E_VERSION], 0x0100000Fu);  // 1.0.0, type 15
  EXPECT_EQ(e[ZPR_VCM_E_VERSION + 1], 0u);
  EXPECT_EQ(e[ZPR_VCM_E_SIZE], 24u);
  char name[32] = {};
  std::memcpy(name, &e[ZPR_VCM_E_NAME], 32);
  EXPECT_STREQ(name, "USB Flight Recorder");
  EXPECT_EQ(std::memcmp(name + 19, std::string(13, '\0').data(), 13), 0);
  std::uint32_t block[6], own[6];
  u.bytes(ZPR_VT3741_CFG + e[ZPR_VCM_E_DATA], block, sizeof block);
  u.bytes(u.address("vtflrec_usb_admin"), own, sizeof own);
  EXPECT_EQ(std::memcmp(block, kAdmin, 24), 0) << std::hex << block[4] << " " << block[5];
  EXPECT_EQ(std::memcmp(own, kAdmin, 24), 0);

  // The stick, read by the host tool while the unit runs.
  auto [status, dump] = run({ZPRSTICK_EXE, "dump", u.stick().string()});
  ASSERT_EQ(status, 0) << dump;
  const auto rows = rows_of(dump);
  ASSERT_EQ(rows.size(), 1u + 400u * 3u) << dump.substr(0, 400);
  EXPECT_EQ(rows[0][0], "# recording 1 mode 0 variables 3 table 0x03680000 fifo 0x03688000 date 0x180C1E00 0xFB041A0C");
  const char* names[] = {"speed", "count", "flag"};
  for (std::uint32_t k = 1; k <= 400; ++k)
    for (std::uint32_t i = 0; i < 3; ++i) {
      const auto& r = rows[1 + 3 * (k - 1) + i];
      SCOPED_TRACE("step " + std::to_string(k) + " variable " + names[i]);
      ASSERT_EQ(r.size(), 4u);
      EXPECT_EQ(r[0], std::to_string(i + 1));
      EXPECT_EQ(r[1], names[i]);
      // 24 bits of 10.24 us: at most that much early.
      const double t = std::stod(r[2]);
      EXPECT_LE(t, k + 1e-9);
      EXPECT_GT(t, k - 10.25e-6);
      char expect[32];
      if (i == 0) std::snprintf(expect, sizeof expect, "%.9g", 0.5 * k);
      else std::snprintf(expect, sizeof expect, "%u", i == 1 ? k : k % 2);
      EXPECT_EQ(r[3], expect);
    }
  EXPECT_TRUE(u.stop()) << u.log();
}

TEST(Vt3741UsbRecorder, AFullStickLosesCountedValuesAndGoesOnOnceEmptied) {
  RecorderUnit u("full", ",size=0x200000,rate=1e7");
  ASSERT_TRUE(u.mapped()) << u.log();
  ASSERT_TRUE(u.phase(1, 120s)) << u.log();
  EXPECT_GE(u.at("image_full_messages"), 1u);
  EXPECT_GT(u.at("image_failed_writes"), 0u);
  EXPECT_NE(u.log().find("USB stick full: recording stopped"), std::string::npos) << u.log();
  auto [status, before] = run({ZPRSTICK_EXE, "dump", u.stick().string()});
  ASSERT_EQ(status, 0);
  EXPECT_EQ(before.find("lost"), std::string::npos);

  ASSERT_EQ(run({ZPRSTICK_EXE, "erase", u.stick().string()}).first, 0);
  ASSERT_TRUE(u.phase(2, 120s)) << u.log();
  EXPECT_NE(u.log().find("USB stick has room: recording goes on"), std::string::npos);
  auto [status2, after] = run({ZPRSTICK_EXE, "dump", u.stick().string()});
  ASSERT_EQ(status2, 0);
  const auto rows = rows_of(after);
  ASSERT_GT(rows.size(), 2u);
  EXPECT_EQ(rows[0][0].rfind("# recording 1 mode 0 variables 3", 0), 0u);
  // The values the FIFO held, then the lost-values record, then the write that succeeded.
  std::size_t lost = 0, lost_rows = 0;
  long last_count = -1;
  for (std::size_t i = 1; i < rows.size(); ++i) {
    ASSERT_EQ(rows[i].size(), 4u) << i;
    if (rows[i][0] == "lost") {
      lost = i;
      ++lost_rows;
      EXPECT_EQ(rows[i][3], std::to_string((u.at("image_failed_writes") >> 1) + 1));
    } else if (rows[i][1] == "count") {
      const long c = std::stol(rows[i][3]);
      EXPECT_GT(c, last_count) << i;  // nothing reordered or taken twice
      last_count = c;
    }
  }
  ASSERT_EQ(lost_rows, 1u);
  ASSERT_LT(lost + 1, rows.size());
  EXPECT_EQ(rows[lost + 1][1], "count");
  EXPECT_TRUE(u.stop()) << u.log();
}

// The count variable's values of a dump, in order, and whether a lost-values row came.
std::vector<long> counts(const std::string& dump, bool& lost) {
  std::vector<long> c;
  lost = false;
  for (const auto& r : rows_of(dump)) {
    if (r.size() == 4 && r[1] == "count") c.push_back(std::stol(r[3]));
    if (!r.empty() && r[0] == "lost") lost = true;
  }
  return c;
}

TEST(Vt3741UsbRecorder, APulledStickStopsTheTakingAndOnePutBackGetsARecordingOfItsOwn) {
  RecorderUnit u("remove", "");
  ASSERT_TRUE(u.mapped()) << u.log();
  ASSERT_TRUE(u.phase(1, 120s)) << u.log();
  const auto pulled = u.stick().string() + ".pulled";
  ASSERT_EQ(std::rename(u.stick().c_str(), pulled.c_str()), 0);
  ASSERT_TRUE(u.phase(3, 120s)) << u.log();
  EXPECT_NE(u.log().find("USB stick removed: recording stopped"), std::string::npos) << u.log();
  ASSERT_EQ(run({ZPRSTICK_EXE, "create", u.stick().string(), "0x100000"}).first, 0);
  ASSERT_TRUE(u.phase(2, 120s)) << u.log();

  bool lost = false;
  auto [s1, first] = run({ZPRSTICK_EXE, "dump", pulled});
  ASSERT_EQ(s1, 0);
  const auto a = counts(first, lost);
  EXPECT_FALSE(lost);
  ASSERT_GE(a.size(), 100u);
  auto [s2, second] = run({ZPRSTICK_EXE, "dump", u.stick().string()});
  ASSERT_EQ(s2, 0);
  EXPECT_EQ(second.rfind("# recording 1 mode 0 variables 3", 0), 0u) << second.substr(0, 200);
  const auto b = counts(second, lost);
  EXPECT_FALSE(lost);
  ASSERT_FALSE(b.empty());
  // Every value once, on one stick or the other, in order.
  std::vector<long> all(a);
  all.insert(all.end(), b.begin(), b.end());
  for (std::size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], static_cast<long>(i + 1)) << i;
  EXPECT_GE(all.size(), 150u);
  std::remove(pulled.c_str());
  EXPECT_TRUE(u.stop()) << u.log();
}

}  // namespace

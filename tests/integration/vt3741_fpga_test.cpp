// The VT3741's FPGA module seen from host processes: zprfpgabit builds a packed bitstream,
// one unit process programs it into slot 5's flash and FPGA (the module's flash lives in a
// file of this test's directory) and turns autoboot on, and this process reads from board
// memory the module's registry entry and the record of the loaded application. A second
// unit process over the same flash file comes up with the flashed application, which its
// initialisation accepts by id.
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
#include "zpr_sim_fpga3741.h"
#include "zpr_usbflrec_abi.h"
#include "zpr_vt3741_abi.h"
#include "board_name.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The driver's registry entries: the module (below 0x3000) and the application record.
constexpr std::uint32_t FPGA_TP1_VCM_ID = 0x3113, FPGA_TP1_VCM_MEMORY = 0x311D;

// The condition is tested before the clock, so it runs at least once even with a zero limit, and a
// success found after the last sleep still counts. The steady clock keeps the limit independent of
// changes to the system time.
bool within(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// A file that cannot be opened gives an empty string, so a log can be asked for before the unit
// has created it.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// One unit running the FPGA image with its own board name; the directory is the test's.
class FpgaUnit {
 public:
  FpgaUnit(const fs::path& dir, const std::string& tag, const std::vector<std::string>& items)
      : name_(zpr::test::boardName("f" + tag)), log_(dir / (tag + ".log")) {
    // The unit's own settings come first, then the test's items, then the inherited environment
    // without its ZPR_ and FPGA3741_ variables, so settings of the calling shell cannot change the
    // result.
    std::vector<std::string> env = {"ZPR_CLOCK=stepped", "ZPR_BOARD=" + name_, "ZPR_RUNTIME_DIR=" + dir.string(),
                                    "ZPR_VT3741=slot5=112 1 0x80 1 0 7 1,loader_filler=0"};
    env.insert(env.end(), items.begin(), items.end());
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, "ZPR_", 4) != 0 && std::strncmp(*e, "FPGA3741_", 9) != 0) env.emplace_back(*e);
    std::vector<char*> envp;
    // Pointers are taken once env is complete, because a growing vector would move its strings and
    // leave them dangling.
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string image = ZPR_FPGA3741_IMAGE;
    char* argv[] = {image.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // posix_spawn returns an error number. A pid of 0 stands for no child, which reaped() reports
    // as ended, so the wait below does not run to its limit.
    if (posix_spawn(&pid_, image.c_str(), &fa, nullptr, argv, envp.data()) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&fa);
    // The constructor also returns when the child died before its memory appeared, which is why
    // the tests check mapped() before they read anything.
    within([&] { return map() || reaped(); }, 30s);
  }
  ~FpgaUnit() {
    // The orderly stop needs the mapping and clears pid_ when it succeeds. A child that is still
    // there is killed and then waited for, so no zombie remains, and the mapping goes last because
    // stop() writes through it.
    if (pid_ > 0 && mem_) stop();
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (mem_) munmap(mem_, ZPR_VT3626_PHYS_SIZE);
    shm_unlink(("/zpr." + name_).c_str());
  }

  bool mapped() const { return mem_ != nullptr; }
  std::string log() const { return slurp(log_); }
  std::uint32_t word(std::uint32_t address) const {
    // The mask drops the top three address bits, so 0x80001000 and 0x00001000 reach the same word.
    // The access is volatile because another process changes the memory.
    return *reinterpret_cast<volatile std::uint32_t*>(mem_ + (address & 0x1FFFFFFFu));
  }
  std::string text(std::uint32_t address, std::size_t n) const {
    std::string s(n, '\0');
    // Memory is read in whole words and the last copy is cut to what remains: n = 20 takes five
    // words, n = 6 one word and two bytes. The result ends at the first zero byte, or at n without
    // one.
    for (std::size_t i = 0; i < n; i += 4) {
      const std::uint32_t w = word(address + static_cast<std::uint32_t>(i));
      std::memcpy(s.data() + i, &w, std::min<std::size_t>(4, n - i));
    }
    return s.substr(0, s.find('\0'));
  }
  std::uint32_t at(const char* s) const { return word(zpr::imageSymbol(ZPR_FPGA3741_IMAGE, s).value_or(0)); }
  bool done(std::chrono::milliseconds limit) const {
    // Any nonzero phase ends the wait, but 2 alone counts as success, so a unit that failed is
    // reported at once and not after the full limit.
    return within([&] { return at("image_phase") != 0; }, limit) && at("image_phase") == 2;
  }
  // The address of the last registry entry with this id, 0 for none.
  std::uint32_t entry(std::uint32_t id) const {
    const std::uint32_t header = ZPR_VT3741_CFG + ZPR_VT3741_VCM_HEADER;
    std::uint32_t found = 0;
    // Links are offsets from the section's start and 0 ends the chain. The index constants count
    // words, hence the factor 4, and the limit of 1000 steps ends the walk even if the chain
    // loops.
    for (std::uint32_t off = word(header + 4 * ZPR_VCM_HDR_ROOT), n = 0; off && n < 1000; ++n) {
      if (word(ZPR_VT3741_CFG + off) == id) found = ZPR_VT3741_CFG + off;
      off = word(ZPR_VT3741_CFG + off + 4 * ZPR_VCM_E_CHAIN);
    }
    return found;
  }
  bool stop() {
    *reinterpret_cast<volatile std::uint32_t*>(mem_ + ZPR_VT3626_CFG_BLOCK + ZPR_CFG_STOP_WORD) = ZPR_STOP_REQUEST;
    auto* c = reinterpret_cast<zpr_sim_ctl*>(mem_ + ZPR_SIM_CTL_PHYS);
    // The stop word is written before the doorbell is raised, so a unit woken by the new count
    // finds the request already there.
    __atomic_add_fetch(&c->doorbell, 1u, __ATOMIC_SEQ_CST);
    syscall(SYS_futex, &c->doorbell, FUTEX_WAKE, 64, nullptr, nullptr, 0);
    const bool ended = within([&] { return reaped(); }, 20s);
    return ended && WIFEXITED(status_) && WEXITSTATUS(status_) == 0;
  }

 private:
  bool map() {
    // The object does not exist until the unit creates it, so a failure here means try again. The
    // mapping stays valid after the descriptor is closed.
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
    // Clearing the pid keeps later calls from waiting for or killing a process number that the
    // system may have given to another process.
    pid_ = 0;
    return true;
  }

  std::string name_;
  fs::path log_;
  pid_t pid_ = 0;
  int status_ = 0;
  std::uint8_t* mem_ = nullptr;
};

std::uint8_t rev8(std::uint8_t b) {
  std::uint8_t r = 0;
  // Bit k moves to bit 7 - k, for example 0x12 becomes 0x48.
  for (int k = 0; k < 8; ++k)
    if (b >> k & 1) r |= static_cast<std::uint8_t>(0x80 >> k);
  return r;
}

TEST(Vt3741Fpga, PackedStreamProgrammedThenBootedFromTheFlashFile) {
  const fs::path dir = fs::temp_directory_path() / ("zpr_fpga" + std::to_string(getpid()));
  fs::create_directories(dir);
  struct Cleanup {
    fs::path d;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(d, ec);
    }
  } cleanup{dir};
  const fs::path bit = dir / "app.bit", flash = dir / "slot5.flash";
  const std::string cmd = std::string(ZPRFPGABIT_EXE) +
                          " --pack --name 'Host Built Application' --id 0x0A0B0C:0x01020304" +
                          " --framework 0x120102 --size 30000 " + bit.string();
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  // Both units get this same model, so the second one opens the flash file the first one wrote.
  // The id is the one packed above, written without leading zeros.
  const std::vector<std::string> model = {"ZPR_SIM_FPGA3741=5:flash=" + flash.string(), "FPGA3741_ID=A0B0C:1020304"};

  {
    std::vector<std::string> items = model;
    items.insert(items.end(),
                 {"FPGA3741_IMAGE=program", "FPGA3741_BITSTREAM=" + bit.string(), "FPGA3741_IMAGE_SIZE=30000"});
    FpgaUnit u(dir, "program", items);
    ASSERT_TRUE(u.mapped()) << u.log();
    ASSERT_TRUE(u.done(120s)) << "exit " << (int)u.at("image_exit") << "\n" << u.log();
    const std::uint32_t e = u.entry(FPGA_TP1_VCM_ID);
    ASSERT_NE(e, 0u);
    EXPECT_EQ(u.word(e + 4), 1u);  // status ready
    EXPECT_EQ(u.text(e + 4 * ZPR_VCM_E_NAME, 32), "FPGA Type \xA2 Module \xE6 ");
    const std::uint32_t rec = u.entry(FPGA_TP1_VCM_MEMORY);
    ASSERT_NE(rec, 0u);
    // The entry holds an offset from the section. The block starts with 256 bytes of name,
    // followed by the id as text with both of its halves joined.
    const std::uint32_t block = ZPR_VT3741_CFG + u.word(rec + 4 * ZPR_VCM_E_DATA);
    EXPECT_EQ(u.text(block, 256), "Host Built Application");
    EXPECT_EQ(u.text(block + 256, 20), "0x0A0B0C01020304");
    EXPECT_TRUE(u.stop());
  }
  // The flash file as the module holds it: the sync word, every byte bit-reversed.
  const std::string f = slurp(flash);
  ASSERT_GE(f.size(), static_cast<size_t>(FPGA3741_FLASH_SIZE));
  std::uint32_t sync = 0;
  // The index runs 1, 0, 3, 2, which swaps the bytes within each pair before they are joined from
  // the top down.
  for (int k = 0; k < 4; ++k) sync = sync << 8 | rev8(static_cast<std::uint8_t>(f[k ^ 1]));  // words are stored native
  EXPECT_EQ(sync, FPGA3741_SYNC_WORD);

  std::vector<std::string> items = model;
  // No bitstream is passed this time, so the application can come only from the flash file.
  items.push_back("FPGA3741_IMAGE=boot");
  FpgaUnit u(dir, "boot", items);
  ASSERT_TRUE(u.mapped()) << u.log();
  ASSERT_TRUE(u.done(120s)) << "exit " << (int)u.at("image_exit") << "\n" << u.log();
  EXPECT_EQ(u.word(u.entry(FPGA_TP1_VCM_ID) + 4), 1u);
  EXPECT_TRUE(u.stop());
}

}  // namespace

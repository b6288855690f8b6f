// The HIL road across processes: the launcher starts the HIL test image on a board
// described with a VT6230 (revisions 5/2 in its id), a VT6204 and a VT6402, on the stepped
// clock; a Python host program finds the board's pins page through its directory entry,
// writes ADC, bit, PWM and frequency inputs, asks for one model step and reads the DAC,
// bit and timing outputs to the word, then steps the clock one angle step at a time for a
// cycle, checking samples, window bits and position interrupts; a scripted ignition
// train comes back in the next cycle's capture read, in the image's variables. The board
// stops on request; its objects are removed also when the test fails.
// Every described VT6230 has its pins page from the boot, in the board's own object: a
// killed board leaves none behind, and the model takes its inputs from a page only while a
// host marks it in use.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../../target/sim/abi/zpr_board_abi.h"
#include "../../target/sim/abi/zpr_vt6230_pins_abi.h"
#include "child_process.hpp"
#include "road_board.hpp"
#include "zpr/board_directory.hpp"
#include "zpr/board_memory.hpp"
#include "board_name.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using childproc::slurp;
using childproc::spawn;
using roadboard::entryValue;

class HilRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = fs::temp_directory_path() / ("zpr-hilroad-" + std::to_string(getpid()));
    fs::create_directories(runtime_);
  }
  void TearDown() override {
    if (host_ > 0) {
      kill(host_, SIGKILL);
      waitpid(host_, nullptr, 0);
    }
    if (board_ > 0) {  // the launcher ends its cores and removes the board's object
      kill(board_, SIGTERM);
      waitpid(board_, nullptr, 0);
    }
    zpr::BoardDirectory(runtime_ / "boards").list();  // removes a killed board's memory object
    if (!name_.empty()) shm_unlink((ZPR_SHM_PREFIX + name_).c_str());
    fs::remove_all(runtime_);
  }
  // Starts the HIL image on a board with the given slots described; its entry's text once
  // it has the key (the entry grows as the boot's models note their lines).
  std::string launch(const std::vector<std::string>& slots, const std::string& key = "vt6230 3") {
    name_ = zpr::test::boardName("hr");
    std::vector<std::string> args{ZPR_BOARD_LAUNCHER, "-b", name_};
    for (const std::string& s : slots) args.insert(args.end(), {"-s", s});
    args.insert(args.end(), {"--", ZPR_HIL_BOARD_IMAGE});
    board_ = spawn(args, {"ZPR_RUNTIME_DIR=" + runtime_.string(), "ZPR_CLOCK=stepped"}, runtime_ / "board.log");
    std::string text;
    for (int i = 0; i < 4000 && entryValue(text, key).empty(); ++i) {
      if (i) std::this_thread::sleep_for(5ms);
      text = slurp(entry());
    }
    return text;
  }
  fs::path entry() const { return runtime_ / "boards" / name_; }
  fs::path runtime_;
  std::string name_;
  pid_t board_ = -1, host_ = -1;
};

// The pins page a board's entry names, mapped as a host maps it.
class PinsPage {
 public:
  explicit PinsPage(const std::string& where) {
    const auto at = where.find('@');
    if (at == std::string::npos) return;
    int fd = shm_open(("/" + where.substr(0, at)).c_str(), O_RDWR, 0);
    if (fd < 0) return;
    void* m = mmap(nullptr, ZPR_SLOT_PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd,
                   static_cast<off_t>(std::stoull(where.substr(at + 1), nullptr, 0)));
    close(fd);
    if (m != MAP_FAILED) page_ = static_cast<zpr_vt6230_pins*>(m);
  }
  ~PinsPage() {
    if (page_) munmap(page_, ZPR_SLOT_PAGE_SIZE);
  }
  PinsPage(const PinsPage&) = delete;
  PinsPage& operator=(const PinsPage&) = delete;
  zpr_vt6230_pins* operator->() const { return page_; }
  explicit operator bool() const { return page_ != nullptr; }
  // One model step of the image; false when it does not come.
  bool step() const {
    const std::uint32_t want = page_->step_request + 1;
    __atomic_store_n(&page_->step_request, want, __ATOMIC_RELEASE);
    for (int i = 0; i < 4000; ++i) {
      if (__atomic_load_n(&page_->step_done, __ATOMIC_ACQUIRE) == want) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

 private:
  zpr_vt6230_pins* page_ = nullptr;
};

TEST_F(HilRoad, HostProgramDrivesTheBoardsPinsStepByStep) {
  const std::string text = launch({"3=VT6230 0xED000A04", "4=VT6204", "5=VT6402"});
  ASSERT_GT(board_, 0);
  const std::string pins = entryValue(text, "vt6230 3");
  ASSERT_FALSE(pins.empty()) << text << slurp(runtime_ / "board.log");
  const std::string& name = name_;

  host_ = spawn({ZPR_PYTHON, ZPR_HIL_HOST, pins}, {std::string("PYTHONPATH=") + ZPR_PINS_PYTHON_DIR},
                runtime_ / "host.log");
  ASSERT_GT(host_, 0);
  int status = 0;
  ASSERT_EQ(waitpid(host_, &status, 0), host_);
  host_ = -1;
  const std::string out = slurp(runtime_ / "host.log");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out << slurp(runtime_ / "board.log");
  EXPECT_NE(out.find("io vectors: 0 failures"), std::string::npos) << out;
  EXPECT_NE(out.find("angle cycle: 8192 steps, 0 wrong"), std::string::npos) << out;
  EXPECT_NE(out.find("ignition train: 3 pulses"), std::string::npos) << out;

  std::optional<zpr::BoardMemory> m;
  if (auto e = zpr::BoardDirectory(runtime_ / "boards").find(name)) m.emplace(zpr::BoardMemory::open(*e));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->requestStop(20s), zpr::StopResult::Acknowledged);
  ASSERT_EQ(waitpid(board_, &status, 0), board_);
  board_ = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << slurp(runtime_ / "board.log");
  EXPECT_FALSE(fs::exists("/dev/shm/zpr." + name)) << "the board removed its object, pins page and all";
}

TEST_F(HilRoad, EveryDescribedVt6230HasItsPinsFromTheBootAndTheyGoWithTheKilledBoard) {
  const std::string text = launch({"3=VT6230 0xED000A04", "4=VT6204", "5=VT6402", "6=VT6230 0xED000A04"}, "vt6230 6");
  ASSERT_GT(board_, 0);
  const std::string object = "zpr." + name_;
  char where3[96], where6[96];
  std::snprintf(where3, sizeof where3, "%s@0x%x", object.c_str(), ZPR_SLOT_PAGES + 3 * ZPR_SLOT_PAGE_SIZE);
  std::snprintf(where6, sizeof where6, "%s@0x%x", object.c_str(), ZPR_SLOT_PAGES + 6 * ZPR_SLOT_PAGE_SIZE);
  ASSERT_EQ(entryValue(text, "vt6230 3"), where3) << text << slurp(runtime_ / "board.log");
  EXPECT_EQ(entryValue(text, "vt6230 6"), where6) << text;
  EXPECT_TRUE(entryValue(text, "vt6230 4").empty() && entryValue(text, "vt6230 5").empty()) << text;
  {
    PinsPage p3(where3), p6(where6);
    ASSERT_TRUE(p3 && p6);
    EXPECT_EQ(p3->magic, ZPR_VT6230_PINS_MAGIC);
    EXPECT_EQ(p6->magic, ZPR_VT6230_PINS_MAGIC);
    EXPECT_EQ(p3->in_use, 0u);

    // The image loops ADC 1 to DAC 1: while nobody marks the page in use, the model
    // answers from its registers (nothing converted: 0); in use, from the page.
    p3->adc[0] = 2048;
    ASSERT_TRUE(p3.step()) << slurp(runtime_ / "board.log");
    EXPECT_EQ(p3->dac[0], 0u) << "inputs from a page nobody uses";
    __atomic_store_n(&p3->in_use, 1u, __ATOMIC_RELEASE);
    ASSERT_TRUE(p3.step()) << slurp(runtime_ / "board.log");
    EXPECT_EQ(p3->dac[0], static_cast<std::uint32_t>(0.5 * 4294967300.0));
    __atomic_store_n(&p3->in_use, 0u, __ATOMIC_RELEASE);
    ASSERT_TRUE(p3.step());
    EXPECT_EQ(p3->dac[0], 0u) << "back to the registers once the host leaves";
    EXPECT_EQ(p6->dac[0], 0u) << "slot 6's outputs are its own";
  }

  // A board killed by a signal runs no shutdown: its object, with the pages, is what the
  // board directory (or the next board's start) removes for a dead board.
  const std::string pid = entryValue(text, "pid");
  ASSERT_FALSE(pid.empty());
  ASSERT_EQ(kill(static_cast<pid_t>(std::stol(pid)), SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(waitpid(board_, &status, 0), board_);
  board_ = -1;
  // Its entry stays; its object may already have gone, since any board starting on this host
  // meanwhile (another test's) takes what a killed board left.
  ASSERT_TRUE(fs::exists(entry())) << "the killed board left no entry";
  zpr::BoardDirectory(runtime_ / "boards").list();
  EXPECT_FALSE(fs::exists("/dev/shm/" + object));
  EXPECT_FALSE(PinsPage(where3)) << "nothing of the pins is left";
}

}  // namespace

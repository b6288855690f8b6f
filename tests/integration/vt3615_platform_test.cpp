// The VT3615's platform services under the launcher on the stepped clock, seen from host
// processes: a floating-point exception the program goes on after, read through the
// board-access library; an integer division by zero; the over-temperature stop; the
// host's instruction breakpoint; the on-board UART echoing a pyserial program through its
// pseudo-terminal.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

#include "vt3615_board.hpp"
#include "vtp32/vtp32.h"

namespace {

using namespace std::chrono_literals;
using vt3615test::Vt3615Board;
using vt3615test::within;

// The board-access library's word reads of one board.
class AccessLibrary {
 public:
  explicit AccessLibrary(const std::string& board) : lib_(dlopen(ZPR_HLIB_DIR "/" VTP32_LIBRARY_BUS, RTLD_NOW)) {
    if (!lib_) return;
    op_ = reinterpret_cast<Vtp32GetProcAddressFn>(dlsym(lib_, VTP32_ENTRY_NAME));
    std::int32_t word = 0;
    if (!op_ || reinterpret_cast<Vtp32RegisterFn>(op_(VTP32_ORD_REGISTER))(&app_, "vt3615-platform", &word) != 0)
      return;
    ok_ = reinterpret_cast<Vtp32BoardByNameFn>(op_(VTP32_ORD_BOARD_BY_NAME))(app_, board.c_str(), &index_) == 0;
  }
  ~AccessLibrary() {
    if (op_ && app_) reinterpret_cast<Vtp32UnregisterFn>(op_(VTP32_ORD_UNREGISTER))(&app_);
    if (lib_) dlclose(lib_);
  }
  bool ok() const { return ok_; }
  std::optional<std::uint32_t> word(std::uint32_t address) const {
    std::uint32_t v = 0;
    if (reinterpret_cast<Vtp32ReadWordFn>(op_(VTP32_ORD_READ_WORD))(app_, index_, address, &v) != 0) return {};
    return v;
  }

 private:
  void* lib_;
  Vtp32GetProcAddressFn op_ = nullptr;
  std::int32_t app_ = 0;
  std::uint32_t index_ = 0;
  bool ok_ = false;
};

std::unique_ptr<Vt3615Board> started(const char* tag, const std::string& image, std::vector<std::string> env = {},
                                     std::vector<std::string> items = {}) {
  items.insert(items.end(), {"restarts = 0", "hold = 1"});
  env.push_back("VT3615_IMAGE=" + image);
  auto b = std::make_unique<Vt3615Board>(tag, items, env);
  return b;
}

// Held until mapped: an image that ends at once would otherwise take its memory with it
// before a busy host had looked.
bool start(Vt3615Board& b) {
  if (!b.mapped() || !within([&] { return b.cfg(0) == ZPR_VT3615_BS_FIRMWARE; }, 20s)) return false;
  b.start();
  return true;
}

TEST(Vt3615Platform, FloatingPointExceptionWithAUserHandlerGoesOn) {
  auto b = started("f", "fpgo");
  ASSERT_TRUE(start(*b)) << b->log();
  ASSERT_TRUE(within([&] { return b->running() && b->at("image_fp_went_on") == 1; }, 30s)) << b->log();
  AccessLibrary lib(b->name());
  ASSERT_TRUE(lib.ok());
  auto cfg = [&](std::uint32_t offset) { return lib.word(ZPR_VT3615_CFG_HOST + offset).value_or(0xDEADu); };
  auto image = [&](const char* s, std::uint32_t i = 0) { return lib.word(b->symbol(s) + 4 * i).value_or(0xDEADu); };
  EXPECT_EQ(cfg(0x244), 0x701u) << "the exception flag";
  EXPECT_EQ(cfg(0x420), 0u) << "kind 0 recorded";
  EXPECT_EQ(cfg(0x424), 1u) << "its count copied";
  EXPECT_NE(cfg(0x410), 0u) << "the address of the division";
  EXPECT_EQ(image("image_fp_calls"), 1u);
  EXPECT_EQ(image("image_fp_kind"), 0u);
  EXPECT_EQ(image("image_fp_count"), 1u);
  EXPECT_EQ(image("ExcCounterTable"), 1u);
  // The IEEE default result: +infinity.
  EXPECT_EQ(image("image_fp_result", 1), 0x7FF00000u);
  EXPECT_EQ(image("image_fp_result", 0), 0u);
  ASSERT_TRUE(b->stop());
  ASSERT_TRUE(b->exited(20s));
  EXPECT_EQ(b->code(), 0);
}

TEST(Vt3615Platform, IntegerDivisionByZeroGivesZeroAndNoException) {
  auto b = started("i", "intdiv");
  ASSERT_TRUE(start(*b)) << b->log();
  ASSERT_TRUE(within([&] { return b->running() && b->at("image_int_quotient") == 0; }, 30s)) << b->log();
  EXPECT_EQ(b->at("image_int_remainder"), 7u);
  EXPECT_EQ(b->cfg(0x244), 0u);
  ASSERT_TRUE(b->stop());
}

TEST(Vt3615Platform, OverTemperatureStopsTheImageWithBootState42) {
  auto b = started("t", "overtemp");
  ASSERT_TRUE(start(*b)) << b->log();
  ASSERT_TRUE(b->exited(30s)) << b->log();
  EXPECT_EQ(b->code(), 1);
  const auto t = b->trace();
  ASSERT_FALSE(t.empty());
  EXPECT_EQ(t.back(), unsigned(ZPR_VT3615_BS_OVERTEMP));
  EXPECT_EQ(t[t.size() - 2], unsigned(ZPR_VT3615_BS_RUNNING));
  EXPECT_EQ(b->cfg(0x248), 1u) << "the over-temperature flag";
  EXPECT_EQ(b->cfg(0x260) & 0xFFu, 120u) << "the temperature that stopped it";
}

TEST(Vt3615Platform, InstructionBreakpointHaltsUntilTheHostNamesTheNext) {
  std::uint32_t keyword[4];
  ASSERT_EQ(zpr_vt3615_keyword_parse("", keyword), 0);
  auto b = started("b", "breakpoint");
  ASSERT_TRUE(b->mapped());
  ASSERT_TRUE(within([&] { return b->cfg(0) == ZPR_VT3615_BS_FIRMWARE; }, 20s));
  const std::uint32_t target = b->symbol("image_bp_target");
  ASSERT_NE(target, 0u);
  ASSERT_EQ(target & 3u, 0u);
  b->cfg(0x1F0) = target;
  for (int i = 0; i < 4; ++i) b->cfg(0x1F4 + 4 * i) = keyword[i];
  b->start();
  for (std::uint32_t calls = 0; calls < 3; ++calls) {
    SCOPED_TRACE(calls);
    ASSERT_TRUE(within([&] { return b->cfg(0x244) == 0x1300u && b->cfg(0x1F0) == 0; }, 30s)) << b->log();
    EXPECT_EQ(b->cfg(0x410), target) << "halted at the breakpoint";
    EXPECT_EQ(b->at("image_bp_calls"), calls) << "before the target's body ran";
    b->cfg(0x244) = 0;
    b->cfg(0x1F0) = target;  // the same address once more: one more call, then the halt
  }
  // An address the program never reaches: it runs on.
  ASSERT_TRUE(within([&] { return b->cfg(0x244) == 0x1300u && b->cfg(0x1F0) == 0; }, 30s));
  b->cfg(0x244) = 0;
  b->cfg(0x1F0) = b->symbol("fault") & ~3u;
  ASSERT_TRUE(within([&] { return b->at("image_bp_calls") >= 10; }, 30s));
  EXPECT_EQ(b->cfg(0x244), 0u);
  ASSERT_TRUE(b->stop());
}

// A breakpoint inside an instruction (bytes 4 to 7 of a ten-byte movabs) would put its trap
// byte into the immediate: it is refused, the program runs on and computes what it did.
TEST(Vt3615Platform, InstructionBreakpointInsideAnInstructionIsRefusedAndTheTextStays) {
  std::uint32_t keyword[4];
  ASSERT_EQ(zpr_vt3615_keyword_parse("", keyword), 0);
  auto b = started("w", "bpwide");
  ASSERT_TRUE(b->mapped());
  ASSERT_TRUE(within([&] { return b->cfg(0) == ZPR_VT3615_BS_FIRMWARE; }, 20s));
  const std::uint32_t wide = b->symbol("image_bp_wide");
  ASSERT_NE(wide, 0u);
  ASSERT_EQ(wide & 15u, 0u);
  b->cfg(0x1F0) = wide + 4;
  for (int i = 0; i < 4; ++i) b->cfg(0x1F4 + 4 * i) = keyword[i];
  b->start();
  ASSERT_TRUE(within([&] { return b->at("image_bp_calls") >= 10; }, 30s)) << b->log();
  EXPECT_EQ(b->cfg(0x244), 0u) << "no halt, no exception";
  const std::uint32_t value = b->symbol("image_bp_value");
  EXPECT_EQ(b->word(value), 0x55667788u);
  EXPECT_EQ(b->word(value + 4), 0x11223344u);
  EXPECT_NE(b->log().find("refused: not the start of an instruction"), std::string::npos) << b->log();
  ASSERT_TRUE(b->stop());
}

std::string entry_value(const std::string& board, const std::string& key) {
  std::ifstream in(zpr::BoardDirectory::runtimeDir() / "boards" / board);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  return {};
}

TEST(Vt3615Platform, OnBoardUartEchoesAPyserialProgram) {
  for (const char* trigger : {"0", "8"}) {
    SCOPED_TRACE(trigger);
    auto b = started("u", "echo", {std::string("VT3615_TRIGGER=") + trigger});
    ASSERT_TRUE(start(*b)) << b->log();
    ASSERT_TRUE(within([&] { return b->running(); }, 30s)) << b->log();
    const std::string pty = entry_value(b->name(), "uart");
    ASSERT_FALSE(pty.empty());
    const std::string log = "/tmp/zpr_" + b->name() + ".peer";
    pid_t peer = vt3615test::spawn_logged({ZPR_PYTHON, ZPR_VT3615_ECHO_PEER, pty}, log);
    ASSERT_GT(peer, 0);
    int status = -1;
    // The UART moves bytes at their line time on the board's clock: the host steps it.
    ASSERT_TRUE(within(
        [&] {
          if (waitpid(peer, &status, WNOHANG) == peer) return true;
          b->step();
          return false;
        },
        90s))
        << b->log();
    std::ifstream in(log);
    const std::string said((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::remove(log.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << said;
    if (std::string(trigger) == "8") {
      EXPECT_GE(b->at("image_rx_causes"), 1u) << "the handler's receive cause echoed";
    } else {
      EXPECT_EQ(b->at("image_rx_causes"), 0u) << "trigger 0: the background echoed";
    }
    ASSERT_TRUE(b->stop());
  }
}

}  // namespace

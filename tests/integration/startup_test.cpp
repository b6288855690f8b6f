// The start-up of a board image seen from the host: the boot states, the registry entries
// in the board initialisation's order, the firmware check, the stop from the background
// check and from the host interrupt, and the exit that keeps serving the host.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "msg_ring_reader.hpp"
#include "startup_host.hpp"

namespace {

namespace fs = std::filesystem;
using startup::Board;

constexpr std::uint32_t kBootHandling[] = {33, 36, 37, 41};

// The registry in registration order: the chain from the root entry.
struct Registered {
  std::int32_t id;
  std::string name;
  std::uint32_t status, user_word, data_offset, data_size;
};

std::vector<Registered> registryChain(const Board& b) {
  std::vector<Registered> out;
  std::uint32_t count = b.cfg(0x458 + 0x08);
  for (std::uint32_t off = b.cfg(0x458 + 0x14); off && out.size() <= count; off = b.cfg(off + 0x20)) {
    Registered r{static_cast<std::int32_t>(b.cfg(off)),
                 "",
                 b.cfg(off + 4),
                 b.cfg(off + 0x24),
                 b.cfg(off + 0x28),
                 b.cfg(off + 0x2C)};
    for (std::uint32_t i = 0; i < 31; ++i) {
      char c = static_cast<char>(b.memory().read8(startup::kCfg + off + 0x38 + i));
      if (!c) break;
      r.name.push_back(c);
    }
    out.push_back(r);
  }
  return out;
}

const Registered* find(const std::vector<Registered>& chain, std::int32_t id) {
  for (const auto& r : chain)
    if (r.id == id) return &r;
  return nullptr;
}

std::vector<ktest::RingMessage> messages(const Board& b) {
  startup::HostMemory mem{b.memory()};
  ktest::MessageRingReader<startup::HostMemory> reader(mem);
  if (!reader.attach()) return {};
  return reader.poll();
}

bool hasMessage(const std::vector<ktest::RingMessage>& all, int module, int number, const std::string& text) {
  for (const auto& m : all)
    if (m.module == module && m.number == number && m.text == text) return true;
  return false;
}

std::string listing(const std::vector<ktest::RingMessage>& all) {
  std::string s;
  for (const auto& m : all)
    s += "(" + std::to_string(m.module) + ", " + std::to_string(m.number) + ") " + m.text + "\n";
  return s;
}

// One master command (2: acknowledge) through the queue the host services publish; true
// when the board answered it.
bool masterCommandServed(const Board& b, std::uint32_t index) {
  const zpr::BoardMemory& m = b.memory();
  std::uint32_t queue = b.cfg(0x26C), ack = b.cfg(0x270);
  if (!queue || !ack) return false;
  queue |= 0x20000000u;
  ack |= 0x20000000u;
  std::uint32_t write = m.loadAcquire32(queue + 8);
  std::uint32_t slot = queue + 12 + write * 24;
  const std::uint32_t command[6] = {2, 0, index, 0, 0, 0};
  for (int i = 0; i < 6; ++i) m.write32(slot + 4 * i, command[i]);
  m.storeRelease32(ack + 4 * index, 0xFFFFFFFFu);
  m.storeRelease32(queue + 8, (write + 1) % m.loadAcquire32(queue));
  m.ringDoorbell();
  return b.waitFor([&] { return m.loadAcquire32(ack + 4 * index) == index; });
}

class Startup : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = fs::temp_directory_path() / ("zpr-startup-" + std::to_string(getpid()));
    fs::create_directories(runtime_);
  }
  void TearDown() override { fs::remove_all(runtime_); }
  fs::path runtime_;
};

TEST_F(Startup, BootsThroughItsStatesInitialisesInOrderAndStopsCleanly) {
  Board b(ZPR_STARTUP_BOARD, "serve", runtime_);
  ASSERT_TRUE(b.ready());
  ASSERT_TRUE(b.waitFor([&] { return b.probe(offsetof(startup_probe, phase)) == STARTUP_PHASE_LOOP; }));

  EXPECT_EQ(b.bootHistory(), std::vector<std::uint32_t>(std::begin(kBootHandling), std::end(kBootHandling)));
  EXPECT_EQ(b.cfg(0x000), 41u);
  // The constructor ran from the background thread, after the pre-main initialisation.
  EXPECT_EQ(b.probe(offsetof(startup_probe, ctor_ran)), 1u);
  EXPECT_EQ(b.probe(offsetof(startup_probe, ctor_boot_state)), 41u);
  EXPECT_EQ(b.probe(offsetof(startup_probe, ctor_torlib_found)), 1u);
  EXPECT_EQ(b.probe(offsetof(startup_probe, main_irq_enabled)), 0u);
  EXPECT_EQ(b.cfg(0x480), 0x2E526169u);
  EXPECT_EQ(b.cfg(0x0A0), 0x20000000u);  // memory size written by the remapping
  EXPECT_EQ(b.cfg(0x0A4), 512u * 1024u);

  std::vector<Registered> chain = registryChain(b);
  std::string order;
  for (const auto& r : chain) order += std::to_string(r.id) + " " + r.name + "\n";
  const std::int32_t part_order[] = {1001, 4160, 4359, 4369, 4371, 4372, 4373, 4370, 4386, 4617, 4393, 4405, 0x3000};
  std::size_t at = 0;
  for (const auto& r : chain)
    if (at < std::size(part_order) && r.id == part_order[at]) ++at;
  EXPECT_EQ(at, std::size(part_order)) << order;
  const Registered* torlib = find(chain, 4359);
  ASSERT_NE(torlib, nullptr);
  EXPECT_EQ(torlib->name, "Torlib3626");
  EXPECT_EQ(torlib->status, 1u);
  EXPECT_EQ(torlib->user_word, 0u);
  for (std::int32_t id : {4370, 4386, 4617}) {
    const Registered* r = find(chain, id);
    ASSERT_NE(r, nullptr) << id;
    EXPECT_EQ(r->status, 1u) << id;
  }

  std::vector<ktest::RingMessage> all = messages(b);
  EXPECT_TRUE(hasMessage(all, 5, 0, "Application is located in RAM.")) << listing(all);
  EXPECT_TRUE(hasMessage(all, 5, 0, "VT3626 serial number: 362601")) << listing(all);

  // Any other value in the stop word is left alone.
  b.memory().storeRelease32(startup::kCfg + 4, 0x12345678u);
  std::uint32_t passes = b.probe(offsetof(startup_probe, passes));
  ASSERT_TRUE(b.waitFor([&] { return b.probe(offsetof(startup_probe, passes)) > passes + 3; }));
  EXPECT_EQ(b.cfg(0x004), 0x12345678u);

  Board::Stopped s = b.stop();
  EXPECT_EQ(s.result, zpr::StopResult::Acknowledged);
  EXPECT_EQ(s.exit_code, 0);
  EXPECT_EQ(b.cfg(0x004), 0x444F4E45u);
  // The clean-up's 43, then the unloading's remapping (33) and 44.
  EXPECT_EQ(b.bootHistory(), (std::vector<std::uint32_t>{33, 36, 37, 41, 43, 33, 44}));
}

// The stop through the host interrupt, taken while the image runs its own code with
// interrupts on and never looks at the stop word itself.
TEST_F(Startup, HostInterruptAnswersTheStopFromInterruptContext) {
  Board b(ZPR_STARTUP_BOARD, "irq", runtime_);
  ASSERT_TRUE(b.ready());
  ASSERT_TRUE(b.waitFor([&] { return b.probe(offsetof(startup_probe, passes)) > 10; }));
  b.memory().storeRelease32(startup::kCfg + 4, 0x69233D28u);
  b.memory().raiseHostIrq();
  // The answer is awaited here: a stop request of the host's own (Board::stop) would write
  // the word again over an answer that came first, and find a board that has gone.
  EXPECT_TRUE(b.waitFor([&] { return b.cfg(0x004) == 0x444F4E45u || b.memory().ownerGone(); }));
  EXPECT_EQ(b.cfg(0x004), 0x444F4E45u);
  EXPECT_EQ(b.wait(), 0);
  EXPECT_EQ(b.bootHistory(), (std::vector<std::uint32_t>{33, 36, 37, 41, 43, 33, 44}));
}

// Every way out of main parks the application in the exit handler: it reports the end,
// keeps serving master commands and still answers the stop.
TEST_F(Startup, ExitParksInTheServingLoopUntilTheStop) {
  struct Case {
    const char* what;
    bool main_returned;
  };
  for (const Case& c : {Case{"exit1", false}, Case{"libc-exit", false}, Case{"return", true}}) {
    SCOPED_TRACE(c.what);
    Board b(ZPR_STARTUP_BOARD, c.what, runtime_);
    ASSERT_TRUE(b.ready());
    ASSERT_TRUE(b.waitFor([&] { return b.cfg(0x488) == 1u; }));
    std::vector<ktest::RingMessage> all = messages(b);
    EXPECT_TRUE(hasMessage(all, 5, 14, "Application terminated.")) << listing(all);
    // The exit handler does not return, so the closing report of exit never comes.
    for (const auto& m : all) EXPECT_EQ(m.text.find("program called exit()"), std::string::npos) << m.text;
    EXPECT_TRUE(masterCommandServed(b, 7));
    EXPECT_TRUE(masterCommandServed(b, 8));
    std::vector<std::uint32_t> history = b.bootHistory();
    EXPECT_EQ(history.back(), c.main_returned ? 43u : 41u);
    Board::Stopped s = b.stop();
    EXPECT_EQ(s.result, zpr::StopResult::Acknowledged);
    EXPECT_EQ(s.exit_code, 0);
  }
}

// A board that halted (or powered down for over-temperature) serves nothing more, but
// answers the stop before its process ends.
TEST_F(Startup, EveryHaltAnswersTheStop) {
  const struct {
    const char* what;
    int module;
    const char* report;
  } cases[] = {
      {"abort", 0, " real-time application aborted"},
      {"assert", 0, " assertion 'passes > 0' failed "},
      {"overflow", 0, " *** background stack overflow (stacksize 8K) ***"},
      {"overtemp", 5, "(vt3626_exit): ERROR! Overtemperature detected. Shutting down."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Board b(ZPR_STARTUP_BOARD, c.what, runtime_);
    ASSERT_TRUE(b.ready());
    std::vector<ktest::RingMessage> all;
    ASSERT_TRUE(b.waitFor([&] {
      for (auto& m : messages(b)) all.push_back(m);
      return hasMessage(all, c.module, 0, c.report);
    })) << listing(all);
    Board::Stopped s = b.stop();
    EXPECT_EQ(s.result, zpr::StopResult::Acknowledged);
    EXPECT_EQ(s.exit_code, 73);  // the simulator's status of a halted board
  }
}

// The boot firmware's version against the required 2.3.0, with the entry's data block
// before and after, and the application location reported on the way.
TEST_F(Startup, FirmwareCheckAndLocationTable) {
  struct Case {
    std::vector<std::string> settings;
    bool passes;
    bool firmware_entry;
    const char* location;
  };
  const Case cases[] = {
      {{"ZPR_FW_VERSION=2.3.0", "ZPR_FW_LOCATION=0"}, true, true, "Application location is undefined."},
      {{"ZPR_FW_VERSION=3.0.0", "ZPR_FW_LOCATION=1"}, true, true, "Application is located in flash memory."},
      {{"ZPR_FW_VERSION=none", "ZPR_FW_LOCATION=3"}, true, false, "Application location is invalid."},
      {{"ZPR_FW_VERSION=2.2.9"}, false, true, nullptr},
      {{"ZPR_FW_VERSION=1.0.2", "ZPR_FW_DATA=none"}, false, true, nullptr},
      {{"ZPR_FW_VERSION=2.3.0:11"}, false, true, nullptr},  // a beta of 2.3.0 is older than the release
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings[0]);
    Board b(ZPR_STARTUP_BOARD, "serve", runtime_, c.settings);
    ASSERT_TRUE(b.ready());
    if (c.passes) {
      ASSERT_TRUE(b.waitFor([&] { return b.probe(offsetof(startup_probe, phase)) == STARTUP_PHASE_LOOP; }));
    } else {
      ASSERT_TRUE(b.waitFor([&] { return b.cfg(0x488) == 1u; }));
      EXPECT_EQ(b.probe(offsetof(startup_probe, phase)), static_cast<std::uint32_t>(STARTUP_PHASE_MAIN));
    }
    std::vector<Registered> chain = registryChain(b);
    const Registered* torlib = find(chain, 4359);
    ASSERT_NE(torlib, nullptr);
    EXPECT_EQ(torlib->user_word, c.passes ? 0u : 255u);
    ASSERT_EQ(torlib->data_size, 8u);
    EXPECT_EQ(b.cfg(torlib->data_offset), 0x0203000Fu);
    EXPECT_EQ(b.cfg(torlib->data_offset + 4), 0u);
    const Registered* fw = find(chain, 4160);
    EXPECT_EQ(fw != nullptr, c.firmware_entry);
    if (fw) {
      // The firmware's block (the firmware's own, or a new one for an old firmware without)
      // carries the required version in its words 3 and 4.
      ASSERT_EQ(fw->data_size, 20u);
      EXPECT_EQ(b.cfg(fw->data_offset), 1u);
      EXPECT_EQ(b.cfg(fw->data_offset + 8), 0x00020400u);
      EXPECT_EQ(b.cfg(fw->data_offset + 12), 0x0203000Fu);
      EXPECT_EQ(b.cfg(fw->data_offset + 16), 0u);
    }
    std::vector<ktest::RingMessage> all = messages(b);
    if (c.passes) {
      EXPECT_TRUE(hasMessage(all, 5, 0, c.location)) << listing(all);
    } else {
      EXPECT_TRUE(hasMessage(all, 5, 110, "Torlib3626 2.4 requires at least VT3626 firmware version 2.3."))
          << listing(all);
      EXPECT_TRUE(hasMessage(all, 5, 130, "Please use Melvor to update the VT3626 firmware.")) << listing(all);
      EXPECT_TRUE(hasMessage(all, 5, 14, "Application terminated.")) << listing(all);
    }
    Board::Stopped s = b.stop();
    EXPECT_EQ(s.result, zpr::StopResult::Acknowledged);
    EXPECT_EQ(s.exit_code, 0);
  }
}

}  // namespace

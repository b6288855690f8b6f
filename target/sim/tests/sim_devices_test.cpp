// Board timers, watchdog and on-board UART models, driven through their registers on the
// stepped clock (bus clock 100 MHz: timers A and D count at 50 MHz).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "zpr_sim.h"

namespace {

std::vector<std::pair<unsigned, uint64_t>> fired;  // line, time-stamp counter
void record(unsigned n) {
  fired.emplace_back(n, sim_tsc_read());
  if (n == SIM_IRQ_UART) sim_reg_write32(SIM_VT3626_INT_MASK, sim_reg_read32(SIM_VT3626_INT_MASK) | 1u << 16);
}

constexpr uint32_t bit(unsigned n) { return 1u << (n - 1); }

class Devices : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim_clock_is_stepped());
    sim_irq_disable();
    sim_reg_write32(SIM_VT3626_INT_MASK, 0xFFFFFFFFu);
    sim_reg_write32(SIM_VT3626_INT_FLAGS, 0xFFFFFFFFu);
    sim_ref_dispatch_install();
    for (unsigned n : {SIM_IRQ_TIMER_A, SIM_IRQ_TIMER_B, SIM_IRQ_TIMER_D, SIM_IRQ_WATCHDOG, SIM_IRQ_UART})
      sim_ref_set_handler(n, record);
    fired.clear();
    sim_irq_enable();
  }
  void TearDown() override {
    sim_reg_write32(SIM_VT3626_TIMER_CTRL, sim_reg_read32(SIM_VT3626_TIMER_CTRL) &
                                               ~(SIM_TIMER_CTRL_A_RUN | SIM_TIMER_CTRL_B_RUN | SIM_TIMER_CTRL_D_RUN));
    sim_reg_write32(SIM_VT3626_INT_MASK, 0xFFFFFFFFu);
  }
  static void unmask(uint32_t bits) {
    sim_reg_write32(SIM_VT3626_INT_MASK, sim_reg_read32(SIM_VT3626_INT_MASK) & ~bits);
  }
  static void control(uint32_t set, uint32_t clear = 0) {
    sim_reg_write32(SIM_VT3626_TIMER_CTRL, (sim_reg_read32(SIM_VT3626_TIMER_CTRL) & ~clear) | set);
  }
};

TEST_F(Devices, PeriodicTimersWrapAtTheirPeriodAndHoldWhenStopped) {
  struct Case {
    uint32_t count_reg, period_reg, run;
    unsigned line;
  };
  for (Case c : {Case{SIM_VT3626_TIMER_A_COUNT, SIM_VT3626_TIMER_A_PERIOD, SIM_TIMER_CTRL_A_RUN, SIM_IRQ_TIMER_A},
                 Case{SIM_VT3626_TIMER_D_COUNT, SIM_VT3626_TIMER_D_PERIOD, SIM_TIMER_CTRL_D_RUN, SIM_IRQ_TIMER_D}}) {
    SCOPED_TRACE(c.line);
    fired.clear();
    unmask(bit(c.line));
    sim_reg_write32(c.period_reg, 49999);  // 1 ms
    EXPECT_EQ(sim_reg_read32(c.period_reg), 49999u);
    uint64_t t0 = sim_tsc_read();
    control(c.run);
    sim_clock_advance(250000);  // a quarter period: 12500 counts
    EXPECT_EQ(sim_reg_read32(c.count_reg), 12500u);
    EXPECT_TRUE(fired.empty());
    sim_clock_advance(750000 + 2000000);  // three wraps
    ASSERT_EQ(fired.size(), 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(fired[i], std::make_pair(c.line, t0 + (i + 1) * 1000000));
    sim_clock_advance(100000);
    control(0, c.run);
    EXPECT_EQ(sim_reg_read32(c.count_reg), 5000u);
    sim_clock_advance(5000000);
    EXPECT_EQ(fired.size(), 3u);
    EXPECT_EQ(sim_reg_read32(c.count_reg), 5000u);
  }
}

TEST_F(Devices, TimerBRaisesOnceAtItsCompareAtThePrescaledRate) {
  unmask(bit(SIM_IRQ_TIMER_B));
  control(0, SIM_TIMER_CTRL_B_PRESCALE);
  control(SIM_TIMER_CTRL_B_RUN);  // prescaler 0: 100 MHz / 4 = 25 MHz, 40 ticks a count
  sim_clock_advance(4000);
  uint32_t c = sim_reg_read32(SIM_VT3626_TIMER_B_COUNT);
  uint64_t t0 = sim_tsc_read();
  sim_reg_write32(SIM_VT3626_TIMER_B_COMPARE, c + 2500);  // 100 microseconds on
  sim_clock_advance(99999);
  EXPECT_TRUE(fired.empty());
  sim_clock_advance(1);
  ASSERT_EQ(fired.size(), 1u);
  EXPECT_EQ(fired[0], std::make_pair(unsigned(SIM_IRQ_TIMER_B), t0 + 100000));
  sim_clock_advance(1000000);
  EXPECT_EQ(fired.size(), 1u);  // one compare, one interrupt

  // Prescaler 7: bus / 512. The counter keeps its value across the change.
  uint32_t before = sim_reg_read32(SIM_VT3626_TIMER_B_COUNT);
  control(7u << 8);
  sim_clock_advance(512 * 10 * 10);  // 10 counts of 5120 ns
  EXPECT_EQ(sim_reg_read32(SIM_VT3626_TIMER_B_COUNT) - before, 10u);
  control(0, SIM_TIMER_CTRL_B_RUN);
  uint32_t held = sim_reg_read32(SIM_VT3626_TIMER_B_COUNT);
  sim_clock_advance(1000000);
  EXPECT_EQ(sim_reg_read32(SIM_VT3626_TIMER_B_COUNT), held);
  sim_reg_write32(SIM_VT3626_TIMER_B_COUNT, 7);
  EXPECT_EQ(sim_reg_read32(SIM_VT3626_TIMER_B_COUNT), 7u);
}

TEST_F(Devices, TimerBCompareBehindTheCounterFiresAfterTheWrapAndAgainEachWrap) {
  unmask(bit(SIM_IRQ_TIMER_B));
  control(0, SIM_TIMER_CTRL_B_PRESCALE);
  control(SIM_TIMER_CTRL_B_RUN);  // 25 MHz: a wrap of 2^32 counts is 171.8 s
  constexpr uint64_t kWrap = (1ull << 32) * 40;
  uint32_t c = sim_reg_read32(SIM_VT3626_TIMER_B_COUNT);
  uint64_t t0 = sim_tsc_read();
  sim_reg_write32(SIM_VT3626_TIMER_B_COMPARE, c - 10);  // 10 counts behind
  sim_clock_advance(kWrap - 10 * 40 - 1);
  EXPECT_TRUE(fired.empty());
  sim_clock_advance(1);
  ASSERT_EQ(fired.size(), 1u);
  EXPECT_EQ(fired[0], std::make_pair(unsigned(SIM_IRQ_TIMER_B), t0 + kWrap - 10 * 40));
  sim_clock_advance(kWrap);  // unchanged, the counter meets it once more
  ASSERT_EQ(fired.size(), 2u);
  EXPECT_EQ(fired[1].second, t0 + 2 * kWrap - 10 * 40);
  control(0, SIM_TIMER_CTRL_B_RUN);
  sim_clock_advance(2 * kWrap);
  EXPECT_EQ(fired.size(), 2u);  // stopped: no more
}

TEST_F(Devices, WatchdogRaisesEachPeriodAndCountsServicePairs) {
  unmask(bit(SIM_IRQ_WATCHDOG));
  control(0, SIM_TIMER_CTRL_WD_ON);
  sim_reg_write32(SIM_VT3626_WD_PERIOD, 0x18000 + 9);  // 15 bits kept: 10 x 1024 bus clocks
  EXPECT_EQ(sim_reg_read32(SIM_VT3626_WD_PERIOD), 9u);
  uint64_t t0 = sim_tsc_read();
  sim_clock_advance(3 * 102400);
  ASSERT_EQ(fired.size(), 3u);  // unserved periods without the control bit: no reset
  EXPECT_EQ(fired[2], std::make_pair(unsigned(SIM_IRQ_WATCHDOG), t0 + 3 * 102400));
  uint32_t served = sim_wd_services();
  for (uint32_t b : {0xAAu, 0x55u, 0x12u, 0xAAu, 0x55u, 0xAAu}) sim_reg_write32(SIM_VT3626_WD_SERVICE, b);
  EXPECT_EQ(sim_wd_services(), served + 1);  // only the last pair is in order
  sim_reg_write32(SIM_VT3626_WD_PERIOD, 0);
  sim_clock_advance(1024 * 10 * 2);
  EXPECT_EQ(fired.size(), 5u);
  sim_timer_stop(SIM_TIMER_WD);  // the board cannot stop it; the simulator can
}

// Characters take their line time on the stepped board clock: a wait for the line moves
// it on (about a character at 115200 baud) each turn.
// Bounded by wall time, long: the model's line thread may be kept waiting on a busy host.
template <typename F>
bool line_until(F done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    sim_clock_advance(100000);
    usleep(200);
  }
  return true;
}

// The far end of the UART's line, as a terminal program would open it.
struct Peer {
  int fd = -1;
  Peer() {
    fd = open(sim_uart_pty_path(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd >= 0) {
      termios t;
      tcgetattr(fd, &t);
      cfmakeraw(&t);
      tcsetattr(fd, TCSANOW, &t);
    }
  }
  ~Peer() {
    if (fd >= 0) close(fd);
  }
  std::string read_some(size_t want) {
    std::string got;
    line_until([&] {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 0) > 0) {
        char buf[256];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) got.append(buf, static_cast<size_t>(n));
      }
      return got.size() >= want;
    });
    return got;
  }
};

uint8_t uart(unsigned reg) { return sim_reg_read8(SIM_VT3626_UART_BASE + 4 * (reg - 1)); }
void uart(unsigned reg, uint8_t v) { sim_reg_write8(SIM_VT3626_UART_BASE + 4 * (reg - 1), v); }

TEST_F(Devices, UartMovesBytesBothWaysThroughItsPseudoTerminal) {
  ASSERT_NE(*sim_uart_pty_path(), 0);
  Peer peer;
  ASSERT_GE(peer.fd, 0);
  uart(4, 0x83);  // divisor latch
  uart(1, 8);
  uart(2, 0);
  EXPECT_EQ(uart(1), 8u);
  uart(4, 0x03);                    // 8N1
  EXPECT_EQ(uart(1), 0u);           // the interrupt-enable register again
  uart(3, 0x87);                    // FIFOs on and cleared, trigger 8
  EXPECT_EQ(uart(6) & 0x61, 0x60);  // transmitter empty, nothing received

  for (char ch : std::string("hello")) uart(1, static_cast<uint8_t>(ch));
  EXPECT_EQ(peer.read_some(5), "hello");

  ASSERT_EQ(write(peer.fd, "0123456789ABCDEFGHIJ", 20), 20);
  std::string got;
  line_until([&] {
    while (uart(6) & 1) got += static_cast<char>(uart(1));
    return got.size() >= 20;
  });
  EXPECT_EQ(got, "0123456789ABCDEFGHIJ");
  EXPECT_EQ(uart(3) & 0x0F, 0x01);  // nothing pending
  EXPECT_EQ(uart(3) & 0xC0, 0xC0);  // FIFOs on
}

TEST_F(Devices, UartLineFollowsItsEnabledCauses) {
  Peer peer;
  ASSERT_GE(peer.fd, 0);
  uart(3, 0x47);  // trigger 4
  sim_irq_disable();
  uart(2, 0x02);  // transmitter interrupt: empty, so pending at once
  EXPECT_EQ(uart(3) & 0x0F, 0x02);
  EXPECT_EQ(uart(3) & 0x0F, 0x01);  // reading the cause answered it
  EXPECT_EQ(sim_reg_read32(SIM_VT3626_INT_FLAGS) & bit(SIM_IRQ_UART), 0u);
  uart(2, 0x01);
  ASSERT_EQ(write(peer.fd, "ab", 2), 2);
  uint8_t cause = 1;
  line_until([&] { return (cause = uart(3) & 0x0F) != 1; });
  EXPECT_EQ(cause, 0x0C);  // below the trigger: character time-out
  EXPECT_NE(sim_reg_read32(SIM_VT3626_INT_FLAGS) & bit(SIM_IRQ_UART), 0u);
  ASSERT_EQ(write(peer.fd, "cdef", 4), 4);
  line_until([&] { return (cause = uart(3) & 0x0F) == 4; });
  EXPECT_EQ(cause, 0x04);  // at the trigger: data available
  std::string got;
  line_until([&] {  // the rest still on its way
    while (uart(6) & 1) got += static_cast<char>(uart(1));
    return got.size() >= 6;
  });
  EXPECT_EQ(got, "abcdef");
  EXPECT_EQ(sim_reg_read32(SIM_VT3626_INT_FLAGS) & bit(SIM_IRQ_UART), 0u);

  // Data that arrives unasked raises the line when its time-out comes.
  uart(2, 0);
  unmask(bit(SIM_IRQ_UART));
  uart(2, 0x01);
  sim_irq_enable();
  ASSERT_EQ(write(peer.fd, "z", 1), 1);
  line_until([&] { return !fired.empty(); });
  ASSERT_EQ(fired.size(), 1u);
  EXPECT_EQ(fired[0].first, unsigned(SIM_IRQ_UART));
  EXPECT_EQ(uart(1), 'z');
  uart(2, 0);
}

// The on-board UART's control socket (its name is the directory entry's "uart-ctl" line):
// one command a line, one answer a line.
class Control {
 public:
  Control() {
    const std::string name = sim_uart_ctl_name();
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (name.size() < 2 || name[0] != '@' || name.size() > sizeof a.sun_path) return;
    memcpy(a.sun_path + 1, name.data() + 1, name.size() - 1);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), socklen_t(offsetof(sockaddr_un, sun_path) + name.size())) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~Control() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  std::string ask(const std::string& command) {
    std::string line = command + "\n", answer;
    if (write(fd_, line.data(), line.size()) != ssize_t(line.size())) return "write failed";
    char c;
    while (read(fd_, &c, 1) == 1 && c != '\n') answer += c;
    return answer;
  }

 private:
  int fd_ = -1;
};

// Line errors come from the peer's own settings (its speed on the pseudo-terminal, size and
// parity declared on the control socket); the peer's modem lines and a break come through
// the socket, which also tells the UART's MCR.
TEST_F(Devices, UartTakesThePeersSettingsAndLinesFromItsControlSocket) {
  Peer peer;
  ASSERT_GE(peer.fd, 0);
  Control ctl;
  ASSERT_TRUE(ctl.ok()) << sim_uart_ctl_name();
  EXPECT_EQ(std::string(sim_uart_ctl_name()).rfind("@zpr.uart.", 0), 0u);
  uart(4, 0x83);  // 115200 8N1
  uart(1, 8);
  uart(2, 0);
  uart(4, 0x03);
  uart(3, 0x07);
  struct Case {
    speed_t speed;
    const char* frame;
    uint8_t errors;  // LSR: 0x08 framing, 0x04 parity
  };
  for (const Case& c : {Case{B115200, "-", 0}, Case{B19200, "-", 0x08}, Case{B115200, "8E1", 0x04},
                        Case{B115200, "7N1", 0x08}, Case{B115200, "8N2", 0x08}, Case{B115200, "8N1", 0}}) {
    SCOPED_TRACE(std::string(c.frame) + " at " + std::to_string(c.speed));
    termios t;
    ASSERT_EQ(tcgetattr(peer.fd, &t), 0);
    cfsetspeed(&t, c.speed);
    ASSERT_EQ(tcsetattr(peer.fd, TCSANOW, &t), 0);
    ASSERT_EQ(ctl.ask(std::string("frame ") + c.frame), "ok");
    ASSERT_EQ(write(peer.fd, "x", 1), 1);
    uint8_t lsr = 0;
    ASSERT_TRUE(line_until([&] { return ((lsr = uart(6)) & 1) != 0; }));
    EXPECT_EQ(lsr & 0x0C, c.errors);
    EXPECT_EQ(uart(1), 'x');
  }
  ASSERT_EQ(ctl.ask("frame -"), "ok");

  EXPECT_EQ(uart(7) & 0xF0, 0xB0);  // CTS, DSR and DCD until told otherwise
  EXPECT_EQ(ctl.ask("cts 0"), "ok");
  EXPECT_EQ(uart(7), 0xA1);  // CTS off, its delta
  EXPECT_EQ(ctl.ask("cts 1"), "ok");
  EXPECT_EQ(uart(7), 0xB1);
  EXPECT_EQ(ctl.ask("break"), "ok");
  EXPECT_EQ(uart(6) & 0x19, 0x19);  // break and framing error with its (null) character
  EXPECT_EQ(uart(1), 0);
  uart(5, 0x03);
  EXPECT_EQ(ctl.ask("mcr"), "mcr 3");
  uart(5, 0);
  EXPECT_EQ(ctl.ask("dtr 1"), "error");
}

// The line is a level: a flag acknowledged while its cause stays comes back at the next
// access, and goes when the cause does.
TEST_F(Devices, UartLineComesBackWhileItsCauseStays) {
  Peer peer;
  ASSERT_GE(peer.fd, 0);
  sim_irq_disable();
  uart(3, 0x07);  // trigger 1
  uart(2, 0x01);
  ASSERT_EQ(write(peer.fd, "q", 1), 1);
  ASSERT_TRUE(line_until([] { return (uart(3) & 0x0F) == 0x04; }));
  sim_reg_write32(SIM_VT3626_INT_FLAGS, bit(SIM_IRQ_UART));
  EXPECT_EQ(uart(6) & 1, 1);
  EXPECT_NE(sim_reg_read32(SIM_VT3626_INT_FLAGS) & bit(SIM_IRQ_UART), 0u);
  EXPECT_EQ(uart(1), 'q');
  EXPECT_EQ(sim_reg_read32(SIM_VT3626_INT_FLAGS) & bit(SIM_IRQ_UART), 0u);
  uart(2, 0);
}

}  // namespace

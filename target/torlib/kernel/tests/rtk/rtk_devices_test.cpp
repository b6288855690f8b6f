// The board's own devices through their driver functions: timers A, B and D, the
// watchdog (its reset in a fresh board process), board information and the LED code,
// and the UART service releasing a task on received data. Stepped clock, 100 MHz bus.
#include <cstdlib>

#include "info3626.h"
#include "init3626.h"
#include "ktest_child.hpp"
#include "msg_capture.hpp"
#include "pty_peer.hpp"
#include "rtk_harness.hpp"
#include "ser3626.h"
#include "tmr3626.h"
#include "vtser.h"
#include "wd3626.h"
#include "zpr_base.h"

namespace {

using namespace rtktest;

constexpr uint32_t bit(unsigned n) { return 1u << (n - 1); }

class Devices : public Kernel {
 protected:
  // The tests count exact nanoseconds, 99999 and then 1 more for instance, so reading the clock
  // must not add time of its own.
  void SetUp() override {
    Kernel::SetUp();
    sim_clock_set_read_increment(0);
  }
};

// Both timers pass through the same steps by way of a table of driver functions. Each pass leaves
// its timer stopped and its flag cleared, so the second case starts from the same state as the
// first.
TEST_F(Devices, TimersAAndDCountTheirPeriodsAndReloadWhileRunning) {
  struct Case {
    void (*period_set)(double);
    void (*reload)(double);
    double (*read)();
    void (*start)();
    void (*stop)();
    uint32_t period_reg, run;
    unsigned line;
  };
  const Case cases[] = {
      {vt3626_timerA_period_set, vt3626_timerA_period_reload, vt3626_timerA_read, vt3626_timerA_start,
       vt3626_timerA_stop, VT3626_TIMER_A_PERIOD, VT3626_CTRL_TIMER_A, VT3626_INT_TIMER_A},
      {vt3626_timerD_period_set, vt3626_timerD_period_reload, vt3626_timerD_read, vt3626_timerD_start,
       vt3626_timerD_stop, VT3626_TIMER_D_PERIOD, VT3626_CTRL_TIMER_D, VT3626_INT_TIMER_D},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // The register holds the ticks of a period less one, at half the 100 MHz bus clock: 1 ms is
    // 50000 ticks, written as 49999, and the 0.5 ms further down is 25000 ticks, written as 24999.
    c.period_set(0.001);
    EXPECT_EQ(sim_reg_read32(c.period_reg), 49999u);
    vt3626_reset_interrupt_flag(c.line);
    c.start();
    EXPECT_NE(sim_reg_read32(VT3626_TIMER_CTRL) & c.run, 0u);
    sim_clock_advance(250000);
    EXPECT_NEAR(c.read(), 0.00025, 1e-9);
    EXPECT_EQ(vt3626_get_interrupt_flag(c.line), 0);
    // Together with the 250000 ns above this makes exactly 1 ms, the end of the first period.
    sim_clock_advance(750000);
    EXPECT_EQ(vt3626_get_interrupt_flag(c.line), 1);  // latched while masked
    // The flag stays set until it is reset. Without this the check after the reload would pass on
    // the old period's interrupt.
    vt3626_reset_interrupt_flag(c.line);
    c.reload(0.0005);  // stopped around the write, running again
    EXPECT_EQ(sim_reg_read32(c.period_reg), 24999u);
    EXPECT_NE(sim_reg_read32(VT3626_TIMER_CTRL) & c.run, 0u);
    sim_clock_advance(500000);
    EXPECT_EQ(vt3626_get_interrupt_flag(c.line), 1);
    c.stop();
    EXPECT_EQ(sim_reg_read32(VT3626_TIMER_CTRL) & c.run, 0u);
    c.period_set(-3.0);  // clamped, not wrapped
    EXPECT_EQ(sim_reg_read32(c.period_reg), 0u);
    vt3626_reset_interrupt_flag(c.line);
  }
}

// The prescale value n divides the bus clock by 4 << n: 0 gives 66 MHz / 4 = 16.5 MHz and 7 gives
// 66 MHz / 512. The value itself stands in bits 8 to 10 of the control register.
TEST_F(Devices, TimerBRunsAtItsPrescaledRateAndRaisesAtTheCompare) {
  const double bus = vt3626_bus_clck;
  vt3626_bus_clck = 66e6;
  vt3626_timerB_init(0);
  EXPECT_DOUBLE_EQ(vt3626_tmrb_frq, 16.5e6);
  vt3626_timerB_init(7);
  EXPECT_DOUBLE_EQ(vt3626_tmrb_frq, 66e6 / 512);
  EXPECT_EQ((sim_reg_read32(VT3626_TIMER_CTRL) >> 8) & 7u, 7u);
  // The timer's frequency is worked out from the bus clock during init, so the true clock goes
  // back first and the timer is then initialised again.
  vt3626_bus_clck = bus;

  vt3626_timerB_init(0);  // 25 MHz
  EXPECT_EQ(sim_reg_read32(VT3626_TIMER_CTRL) & VT3626_CTRL_TIMER_B, 0u);
  sim_reg_write32(VT3626_TIMER_B_COUNT, 0);
  vt3626_timerB_start();
  vt3626_reset_interrupt_flag(VT3626_INT_TIMER_B);
  // At 40 ns a tick, 0.1 ms is 2500 ticks or 100000 ns from a count of zero. The flag must
  // therefore still be clear at 99999 ns and set one nanosecond later.
  vt3626_timerB_compare_set(0.0001);
  sim_clock_advance(99999);
  EXPECT_EQ(vt3626_get_interrupt_flag(VT3626_INT_TIMER_B), 0);
  sim_clock_advance(1);
  EXPECT_EQ(vt3626_get_interrupt_flag(VT3626_INT_TIMER_B), 1);
  EXPECT_NEAR(vt3626_timerB_read(), 2499 * 40e-9, 1e-12);  // (counter - 1) x period
  vt3626_reset_interrupt_flag(VT3626_INT_TIMER_B);
  vt3626_timerB_compare_set_periodically(0.0001);  // the next period from the last compare
  sim_clock_advance(100000);
  EXPECT_EQ(vt3626_get_interrupt_flag(VT3626_INT_TIMER_B), 1);
  vt3626_timerB_stop();
  vt3626_reset_interrupt_flag(VT3626_INT_TIMER_B);
}

// The register counts units of 1024 bus clocks, 10.24 us each, less one, and the call returns the
// period really set. One and a half units round up to 2 and are stored as 1; one second would need
// 97657 units and is held at 0x7FFF, about 335.5 ms.
TEST_F(Devices, WatchdogPeriodsAreCeiledAndClampedAndServedByItsHandler) {
  struct Case {
    double seconds;
    uint32_t count;
  };
  const Case cases[] = {
      {0.0, 0},
      {1024 / 100e6, 0},
      {1024 / 100e6 * 1.5, 1},  // ceiling
      {10 * 1024 / 100e6, 9},
      {1.0, 0x7FFF},  // above 15 bits
      {-1.0, 0},
  };
  for (const Case& c : cases) {
    double period = vt3626_wd_set(0, c.seconds);
    EXPECT_EQ(sim_reg_read32(VT3626_WD_PERIOD), c.count) << c.seconds;
    EXPECT_DOUBLE_EQ(period, (c.count + 1) * 1024 / 100e6) << c.seconds;
  }
  EXPECT_DOUBLE_EQ(vt3626_wd_set(1, 0), 1024 / 100e6);
  EXPECT_NE(sim_reg_read32(VT3626_TIMER_CTRL) & VT3626_CTRL_WATCHDOG, 0u);
  vt3626_wd_stop();
  EXPECT_EQ(sim_reg_read32(VT3626_TIMER_CTRL) & VT3626_CTRL_WATCHDOG, 0u);

  // Armed, with a handler that serves it: periods end, nothing resets.
  static int served;
  // The handler is a plain function pointer, so its lambda can capture nothing and counts in a
  // static, which is zeroed here in case the test is repeated in one process.
  served = 0;
  // The service count runs on through the whole process, so only its growth is compared.
  uint32_t pairs = sim_wd_services();
  double period = vt3626_wd_init(1, 0.0001, [] {
    ++served;
    vt3626_wd_strobe();
  });
  EXPECT_NEAR(period, 0.0001024, 1e-12);
  // 0.1 ms is 9.77 units, rounded up to 10, which is 102400 ns. The single advance spans ten such
  // periods, and the handler has to run at the end of each or the second one would reset the
  // board.
  sim_clock_advance(10 * 102400);
  EXPECT_EQ(served, 10);
  EXPECT_EQ(sim_wd_services(), pairs + 10);
  EXPECT_EQ(*vt3626_cfg_word(VT3626_CFG_WATCHDOG_COUNT), 0u);  // counted by the entry, cleared by the strobe
  EXPECT_EQ(vt3626_wd_system_was_reset(), 0u);
  vt3626_wd_stop();
  vt3626_disable_hardware_int(VT3626_INT_WATCHDOG);
  vt3626_wd_set(0, 1.0);
}

TEST(WatchdogReset, DISABLED_Child) {
  boot();
  vt3626_wd_set(1, 0.001);     // 98 x 1024 bus clocks: 1.00352 ms
  sim_clock_advance(1500000);  // one period ends unserved: only the interrupt
  // Written straight to the descriptor, as text waiting in a stdio buffer could be lost when the
  // reset ends the process.
  ssize_t w = write(2, "first period\n", 13);
  sim_clock_advance(1000000);  // the second resets the board
  w = write(2, "still running\n", 14);
  (void)w;
}

// The exit code alone would not show when the reset came. The two marker texts place it after the
// first period and before the end of the second advance.
TEST(WatchdogReset, TwoUnservedPeriodsResetTheBoard) {
  ktest::ChildResult r = ktest::run_disabled_test("WatchdogReset.DISABLED_Child");
  EXPECT_EQ(r.exit_code, SIM_EXIT_WD_RESET) << r.err;
  EXPECT_NE(r.err.find("first period"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("still running"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("watchdog reset"), std::string::npos) << r.err;
}

TEST_F(Devices, BoardInformationComesFromTheConfigurationBlockAndTheProcessor) {
  EXPECT_EQ(vt3626_info_is_second_generation_board(), 1);
  EXPECT_EQ(vt3626_info_core_id_get(), sim_core_id());
  // The results start from values the call should not return, so an output that was left unwritten
  // shows up; the memory query below does the same with ones.
  uint32_t a = 9, b = 9, c = 9;
  vt3626_info_board_version_get(&a, &b, &c);
  EXPECT_EQ(a, SIM_FW_BOARD_VERSION);
  EXPECT_EQ(b, 0u);
  uint32_t size = 0, base = 0, x = 1, y = 1, z = 1;
  *vt3626_cfg_word(VT3626_CFG_MEMORY_SIZE) = 0x08000000u;
  vt3626_info_memory_get(&size, &x, &base, &y, &z);
  EXPECT_EQ(size, 0x08000000u);
  EXPECT_EQ(base, 0x20000000u);
  EXPECT_EQ(x | y | z, 0u);
  uint32_t cpu = 0, bus = 0;
  vt3626_info_clocks_khz_get(&cpu, &bus);
  EXPECT_EQ(cpu, static_cast<uint32_t>(sim_tsc_hz() / 1000));
  EXPECT_EQ(bus, SIM_FW_BUS_CLOCK_HZ / 1000);
  {
    ktest::MessageCapture capture;
    // Both variables still hold the kHz values from above, so the zeros prove that the unsupported
    // call clears its outputs as well as reporting the error.
    vt3626_info_clocks_get(&cpu, &bus);
    EXPECT_EQ(cpu | bus, 0u);
    EXPECT_TRUE(capture.contains(MSG_CLASS_ERROR, 5, 0, "vt3626_info_clocks_get() is not supported."));
    EXPECT_TRUE(capture.contains(MSG_CLASS_ERROR, 5, 0, " please use vt3626_info_clocks_khz_get() instead"));
  }
  EXPECT_EQ(vt3626_info_cpu_temperature_get(), 0);  // no sensor in this image

  EXPECT_EQ(vt3626_led_post_code(VT3626_POST_RUNNING), 0xE0);
  EXPECT_EQ(sim_port_value(0xCD6), 0x44);
  EXPECT_EQ(sim_port_value(0xCD7), 0xE0);
  sim_board_set_generation(1);
  // On the first generation each of the five low bits has a port of its own, which gets 4 for a
  // set bit and 5 for a clear one. 0x15 is binary 10101, hence 4, 5, 4, 5, 4.
  vt3626_led_post_code(0x15);  // bits 0, 2, 4
  const uint8_t expected[5] = {4, 5, 4, 5, 4};
  const uint16_t ports[5] = {0xFDC, 0xFDD, 0xFDE, 0xFDF, 0xFC4};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(sim_port_value(ports[i]), expected[i]) << i;
  EXPECT_EQ(vt3626_info_is_second_generation_board(), 0);
  // The generation is state of the whole process, and later tests expect the second.
  sim_board_set_generation(2);

  uint32_t tb[2];
  sim_clock_advance(5);
  // The pair is the low word, then the high word, in nanoseconds. The separate reads below can
  // match it exactly only because the clock stands still between them.
  vt3626_timebase_read(tb);
  EXPECT_EQ(tb[0], vt3626_timebase_low_read());
  EXPECT_NEAR(vt3626_timebase_fltread(), ((uint64_t)tb[1] << 32 | tb[0]) * 1e-9, 1e-9);
  EXPECT_EQ(rtk_read_system_timer(), tb[0]);
  EXPECT_DOUBLE_EQ(rtk_sys_time_per_tic, 4.0 / SIM_FW_BUS_CLOCK_HZ);
}

// Received bytes release the task bound to the UART's receive cause; in the task the
// bytes are read and answered.
TEST_F(Devices, TheUartServiceReleasesItsTaskOnReceivedData) {
  PtyPeer peer;
  ASSERT_TRUE(peer.ok());
  // The task's lambda stays in the harness's list of behaviours after this test, so what it refers
  // to must outlive the function.
  static std::string got;
  got.clear();
  rtk_task_struct* t = task("Rx", 3, 0, [](rtk_task_struct*) {
    char buf[64];
    uint32_t n = 0;
    vtser_channel_struct* h = vtser_handle_get(0, 0);
    vtser_receive(h, sizeof buf, buf, &n);
    got.append(buf, n);
    uint32_t written = 0;
    vtser_transmit(h, 3, "ack", &written);
  });
  ASSERT_EQ(rtk_bind_interrupt(RTK_SERVICE_UART, VTSER_KIND_RECEIVE, t, 0.0, 1, -1, nullptr), 0);
  vtser_channel_struct* h = vtser_handle_get(0, 0);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->user_handler, rtk_uart_callback_local);
  ASSERT_EQ(vtser_config(h, 1, 115200, 8, 0, 0, 0, 4, 0), 0);  // a task per 4 bytes
  ASSERT_EQ(rtk_subint_enable(RTK_SERVICE_UART, VTSER_KIND_RECEIVE, -1), 0);
  EXPECT_EQ(h->subint_enable, VTSER_MASK_RECEIVE);
  vtser_enable(h);

  ASSERT_TRUE(peer.send("abcd"));
  // The fourth byte reaches the user trigger of 4 and releases the task once; the task takes all
  // four bytes and sends the answer that is awaited next.
  ASSERT_TRUE(on_the_line([&] { return t->task_calls >= 1.0; }));
  EXPECT_EQ(peer.receive(3), "ack");
  EXPECT_EQ(got, "abcd");
  ASSERT_TRUE(peer.send("ef"));  // below the user trigger: no release
  // The two bytes must have arrived before the call count is looked at, otherwise an unchanged
  // count would prove nothing.
  ASSERT_TRUE(on_the_line([&] { return vtser_receive_fifo_level(h) == 2; }));
  EXPECT_EQ(t->task_calls, 1.0);

  // Two bytes are still in the FIFO, so the cause and the channel are switched off before the next
  // test.
  rtk_subint_disable(RTK_SERVICE_UART, VTSER_KIND_RECEIVE, -1);
  EXPECT_EQ(h->subint_enable, 0);
  vtser_disable(h);
}

}  // namespace

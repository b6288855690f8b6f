// A launched board with a VT6222 in slot 4 and a VT6430S in slot 5 on the real-time clock
// echoes every UART through the generic serial channels, while a pyserial program on each
// port's pseudo-terminal sends 4 KiB at 115200 and checks what comes back; then it turns
// CTS off through the first port's control socket, which the board's user handler sees as
// a modem-status cause.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <vector>

#include "bus_launch.hpp"
#include "ktest_boot.h"
#include "vt6430s.h"
#include "vtser.h"
#include "xpb.h"
#include "zpr_sim_ser16550.h"

namespace {

constexpr unsigned kSingle = 4, kQuad = 5;
// What the launcher is told of the board besides its slots: the description item for the
// boot firmware's stand-in that prepares it, where the board's build gives one.
#ifdef ZPR_ECHO_FIRMWARE_ITEM
const std::vector<std::string> kBoard = {"-p", ZPR_ECHO_FIRMWARE_ITEM};
#else
const std::vector<std::string> kBoard;
#endif

int modem_kinds;
void on_cause(vtser_channel_struct*, int kind) {
  if (kind == VTSER_KIND_MODEM) ++modem_kinds;
}

struct Port {
  std::string label;
  vtser_channel_struct* h = nullptr;
  std::string pending;  // received, not yet queued back
};

TEST(Core, DISABLED_Echo) {
  ktest_boot();
  xpb_build_basetbl();  // marks the VT6222's slot initialised: its set-up is outside the system
  ASSERT_TRUE(xpb_peripheral_init >> kSingle & 1u);
  vt6430s_init(xpb_slot_form_base(kQuad));
  vtser_vcm_register();
  sim_irq_enable();
  std::vector<Port> ports;
  ports.push_back({"4.0", vtser_init(xpb_fast_form_base(kSingle), 0, 8192), {}});
  for (unsigned c = 0; c < 4; ++c)
    ports.push_back({"5." + std::to_string(c), vtser_init(xpb_slot_form_base(kQuad), c, 8192), {}});
  std::vector<std::string> args = {ZPR_PYTHON, ZPR_ECHO_PEER};
  for (Port& p : ports) {
    ASSERT_NE(p.h, nullptr) << p.label;
    ASSERT_EQ(vtser_config(p.h, 1, 115200, 8, 0, 0, 2, -1, 0), 0);
    unsigned slot = p.label[0] - '0', channel = p.label[2] - '0';
    const sim_ser16550* u = sim_xpb_serial_uart(slot, channel);
    ASSERT_NE(u, nullptr);
    args.push_back(p.label + "=" + sim_ser16550_pty(u) + "," + sim_ser16550_ctl(u));
  }
  vtser_subint_handler_inst(ports[0].h, on_cause);
  vtser_subint_enable(ports[0].h, VTSER_MASK_MODEM);
  for (Port& p : ports) ASSERT_EQ(vtser_enable(p.h), 0);

  setenv("ZPR_UART_PYTHON_DIR", ZPR_UART_PYTHON_DIR, 1);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, ZPR_PYTHON, nullptr, nullptr, argv.data(), environ), 0);
  int status = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  bool ended = false;
  while (!ended && std::chrono::steady_clock::now() < until) {
    for (Port& p : ports) {
      char buf[1024];
      uint32_t n = 0;
      if (vtser_receive(p.h, sizeof buf, buf, &n) != VTSER_NOTHING) p.pending.append(buf, n);
      if (p.pending.empty()) continue;
      uint32_t queued = 0;
      vtser_transmit(p.h, uint32_t(p.pending.size()), p.pending.data(), &queued);
      p.pending.erase(0, queued);
    }
    ended = waitpid(pid, &status, WNOHANG) == pid;
    usleep(200);
  }
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  // The control socket's change is served by the UART interrupt: give it its moment.
  for (int i = 0; i < 1000 && modem_kinds == 0; ++i) usleep(1000);
  bustest::say("python exit " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1));
  bustest::say("modem causes " + std::to_string(modem_kinds));
}

TEST(SerialEcho, EveryUartOfTheBoardEchoesAPeersFourKilobytes) {
  setenv("ZPR_CLOCK", "realtime", 1);
  bustest::Launch r = bustest::launch(1, {"4=VT6222", "5=VT6430S"}, "DISABLED_Echo", kBoard);
  unsetenv("ZPR_CLOCK");
  EXPECT_EQ(r.exit_code, 0) << r.out;
  for (const char* port : {"4.0", "5.0", "5.1", "5.2", "5.3"})
    EXPECT_NE(r.out.find(std::string("port ") + port + ": intact (4096 bytes back)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("cts off on 4.0"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("python exit 0"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("modem causes 1"), std::string::npos) << r.out;
}

}  // namespace

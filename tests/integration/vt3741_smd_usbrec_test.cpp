// The unit's smd model with its USB flight-recorder blocks, seen from host processes: the
// model enters the plant's Position, Velocity and Acceleration at its start and writes them
// every step; this process runs it on the stepped clock past 343.6 s (the time records at
// 171.8 s and 343.6 s), reads entry 0x1210 and its admin record from board memory, and the
// stick reader (zprstick, a process of its own) shows every value of every step with the
// board time of its step. The expected values are the model's own arithmetic, redone here.
#include <gtest/gtest.h>

#include <bit>
#include <cstdio>
#include <string>
#include <string_view>

#include "vt3741_usbstick.hpp"

namespace {

using namespace usbstick_it;

// Mode 0, the three variables, the areas, and the clock model's start time with the mark.
constexpr std::uint32_t kAdmin[6] = {0, 3, 0x03680000u, 0x03688000u, 0x180C1E00u, 0xFB041A0Cu};
constexpr double kUntil = 344.0;  // model time: past 2^32 ticks of 80 ns
constexpr double kSlice = 20.0;   // 60000 records, well inside the data FIFO

double read_double(const StickUnit& u, std::uint32_t address) {
  return std::bit_cast<double>(u.memory().read64(address));
}

// The plant's parameters as the image holds them.
struct Plant {
  double force, mass, damping, stiffness, x0, step;
};

TEST(Vt3741SmdUsbRecorder, EveryStepOfThePlantOnTheStickAcrossBothTimeRecords) {
  StickUnit u(ZPR_SMD_USBREC_IMAGE, "smdrec", ",size=0x2000000", {"ZPR_VT3741="});
  ASSERT_TRUE(u.mapped()) << "no board memory\n" << u.log();
  ASSERT_TRUE(within([&] { return u.at("pMbi_TIMERA_TState") != 0; }, 60s)) << "the frame did not come up\n"
                                                                            << u.log();
  expect_recorder_entry(u, kAdmin);
  const Plant p{read_double(u, u.address("smd_Force")),     read_double(u, u.address("smd_Mass")),
                read_double(u, u.address("smd_Damping")),   read_double(u, u.address("smd_Stiffness")),
                read_double(u, u.address("smd_InitialPosition")), read_double(u, u.address("modelStepSize"))};
  ASSERT_EQ(p.step, 0.001);

  // The controller takes records as board time passes, from when it has found the recorder:
  // its recording begun on the stick, the clock may stand still after each run and the
  // controller still takes what the run wrote.
  ASSERT_TRUE(within(
      [&] {
        const auto h = u.stick_header();
        return h && h->recordings == 1;
      },
      60s))
      << "the controller did not begin its recording within 60 s: " << u.state() << u.log();
  // In slices, each taken onto the stick before the next, so that a controller kept from
  // running by a busy host cannot make the FIFO lose values.
  for (double t = kSlice;; t += kSlice) {
    const double until = t < kUntil ? t : kUntil;
    const auto r = u.memory().waitRun(u.memory().startRun(ZPR_RUN_UNTIL, 0, until), 60s);
    ASSERT_TRUE(r.has_value()) << "the run to " << until << " s did not end within 60 s\n" << u.log();
    ASSERT_EQ(r->status, static_cast<std::uint32_t>(ZPR_RUN_ENDED)) << "run to " << until << " s";
    ASSERT_TRUE(u.drained(60s)) << "the controller did not take the records of the run to " << until
                                << " s within 60 s: " << u.state() << u.log();
    if (until == kUntil) break;
  }
  const double calls = read_double(u, u.word(u.address("pMbi_TIMERA_TCnt")));
  const auto steps = static_cast<std::size_t>(calls);
  ASSERT_GT(steps * p.step, ZPR_USBFLREC_HIGH_PERIOD + 0.1) << steps << " steps";

  auto [status, dump] = run({ZPRSTICK_EXE, "dump", u.stick().string()}, 120s);
  ASSERT_EQ(status, 0) << dump.substr(0, 400);
  std::string_view rest(dump);
  auto line = [&] {
    const std::size_t nl = rest.find('\n');
    std::string_view l = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    return l;
  };
  ASSERT_EQ(line(), "# recording 1 mode 0 variables 3 table 0x03680000 fifo 0x03688000 date 0x180C1E00 0xFB041A0C");

  const char* names[] = {"Plant/Position", "Plant/Velocity", "Plant/Acceleration"};
  double x = p.x0, v = 0;
  std::size_t wrong = 0;
  for (std::size_t k = 1; k <= steps && wrong < 5; ++k) {
    // MdlOutputs, then MdlUpdate, as the model does them.
    const double position = x, velocity = v;
    const double acceleration = (p.force - p.damping * velocity - p.stiffness * position) / p.mass;
    const double values[3] = {position, velocity, acceleration};
    v += p.step * acceleration;
    x += p.step * v;
    // The step's board time: 24 bits of 10.24 us, so up to that much early, and printed
    // to 100 ns.
    const double at = static_cast<double>(k) * p.step;
    for (int i = 0; i < 3; ++i) {
      const std::string_view l = line();
      char text[64];
      std::snprintf(text, sizeof text, "%.9g", static_cast<double>(static_cast<float>(values[i])));
      const std::string head = std::to_string(i + 1) + "\t" + names[i] + "\t";
      const std::size_t tab = l.rfind('\t');
      bool ok = l.substr(0, head.size()) == head && tab != std::string_view::npos && tab > head.size() &&
                l.substr(tab + 1) == text;
      if (ok) {
        const double t = std::stod(std::string(l.substr(head.size(), tab - head.size())));
        ok = t <= at + 1e-7 && t > at - 10.24e-6 - 1e-7;
      }
      if (!ok && ++wrong <= 5)
        ADD_FAILURE() << "step " << k << " (" << at << " s) " << names[i] << ": \"" << l << "\", expected value "
                      << text;
    }
  }
  EXPECT_EQ(wrong, 0u);
  EXPECT_TRUE(rest.empty()) << "more rows than " << steps << " steps of three: " << rest.substr(0, 200);
  EXPECT_TRUE(u.stop()) << u.log();
}

}  // namespace

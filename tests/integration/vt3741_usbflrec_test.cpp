// The VT3741's USB flight recorder seen from host processes: a unit image that records three
// variables on its own stepped clock, the simulated controller writing them to a stick image
// file, this process reading the registry entry 0x1210 and its admin record from board
// memory, and the stick reader (zprstick, a process of its own) showing every value with
// its step time. A small stick fills, values are lost and counted, the controller's
// message is printed, and after the host empties the stick recording goes on with a
// lost-values record first.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "vt3741_usbstick.hpp"

namespace {

using namespace usbstick_it;

// The recorder image in one of its modes (VT3741_IMAGE).
struct RecorderUnit : StickUnit {
  RecorderUnit(const std::string& mode, const std::string& stick_items)
      : StickUnit(ZPR_USBFLREC_IMAGE, "usb" + mode, stick_items, {"VT3741_IMAGE=" + mode}) {}
  // The image's phase reached within 60 s; false at once when it gave up (99), which it
  // does after 40 s of one stage.
  bool phase(std::uint32_t p) const {
    return within([&] { return at("image_phase") == p || at("image_phase") == 99; }, 60s) && at("image_phase") == p;
  }
  std::string missed(std::uint32_t p) const {
    return "phase " + std::to_string(p) + " not reached (phase " + std::to_string(at("image_phase")) + ")\n" + log();
  }
};

// The admin record the image's recorder publishes: mode 0, three variables, the areas, and
// the clock model's start time (BCD 00 30 12 24 12 26 04) with the mark.
constexpr std::uint32_t kAdmin[6] = {0, 3, 0x03680000u, 0x03688000u, 0x180C1E00u, 0xFB041A0Cu};

TEST(Vt3741UsbRecorder, EveryValueWithItsStepTimeAcrossTheTimeRecords) {
  RecorderUnit u("record", "");
  ASSERT_TRUE(u.mapped()) << "no board memory\n" << u.log();
  ASSERT_TRUE(u.phase(2)) << u.missed(2);
  EXPECT_NE(u.entry().find("usbstick=" + u.stick().string() + "\n"), std::string::npos) << u.entry();

  // Entry 0x1210 from the registry header in the configuration section, byte for byte.
  expect_recorder_entry(u, kAdmin);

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
  ASSERT_TRUE(u.mapped()) << "no board memory\n" << u.log();
  ASSERT_TRUE(u.phase(1)) << u.missed(1);
  EXPECT_GE(u.at("image_full_messages"), 1u);
  EXPECT_GT(u.at("image_failed_writes"), 0u);
  EXPECT_NE(u.log().find("USB stick full: recording stopped"), std::string::npos) << u.log();
  auto [status, before] = run({ZPRSTICK_EXE, "dump", u.stick().string()});
  ASSERT_EQ(status, 0) << before;
  EXPECT_EQ(before.find("lost"), std::string::npos);

  auto [erased, erase_out] = run({ZPRSTICK_EXE, "erase", u.stick().string()});
  ASSERT_EQ(erased, 0) << erase_out;
  ASSERT_TRUE(u.phase(2)) << u.missed(2);
  EXPECT_NE(u.log().find("USB stick has room: recording goes on"), std::string::npos);
  auto [status2, after] = run({ZPRSTICK_EXE, "dump", u.stick().string()});
  ASSERT_EQ(status2, 0) << after.substr(0, 400);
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

// A stick file that holds no stick image (overwritten in place while the unit runs) stops
// the taking with one warning through the unit's messages, however many passes find it;
// the removal that follows is said as well.
TEST(Vt3741UsbRecorder, AFileThatIsNoStickImageIsSaidOnce) {
  RecorderUnit u("junk", "");
  ASSERT_TRUE(u.mapped()) << "no board memory\n" << u.log();
  ASSERT_TRUE(u.phase(2)) << u.missed(2);
  {
    std::FILE* f = std::fopen(u.stick().c_str(), "r+");
    ASSERT_NE(f, nullptr);
    const std::string junk(4096, 'x');
    ASSERT_EQ(std::fwrite(junk.data(), 1, junk.size(), f), junk.size());
    std::fclose(f);
  }
  const std::string said = "warning (5, 4): USB stick holds no stick image: recording stopped";
  ASSERT_TRUE(within([&] { return u.log().find(said) != std::string::npos; }, 30s)) << u.log();
  ASSERT_EQ(std::remove(u.stick().c_str()), 0);
  ASSERT_TRUE(within([&] { return u.log().find("USB stick removed: recording stopped") != std::string::npos; }, 30s))
      << u.log();
  const std::string log = u.log();
  EXPECT_EQ(log.find(said), log.rfind(said)) << "said once\n" << log;
  EXPECT_TRUE(u.stop()) << u.log();
}

TEST(Vt3741UsbRecorder, APulledStickStopsTheTakingAndOnePutBackGetsARecordingOfItsOwn) {
  RecorderUnit u("remove", "");
  ASSERT_TRUE(u.mapped()) << "no board memory\n" << u.log();
  ASSERT_TRUE(u.phase(1)) << u.missed(1);
  const auto pulled = u.stick().string() + ".pulled";
  ASSERT_EQ(std::rename(u.stick().c_str(), pulled.c_str()), 0);
  ASSERT_TRUE(u.phase(3)) << u.missed(3);
  EXPECT_NE(u.log().find("USB stick removed: recording stopped"), std::string::npos) << u.log();
  auto [created, create_out] = run({ZPRSTICK_EXE, "create", u.stick().string(), "0x100000"});
  ASSERT_EQ(created, 0) << create_out;
  ASSERT_TRUE(u.phase(2)) << u.missed(2);

  bool lost = false;
  auto [s1, first] = run({ZPRSTICK_EXE, "dump", pulled});
  ASSERT_EQ(s1, 0) << first.substr(0, 400);
  const auto a = counts(first, lost);
  EXPECT_FALSE(lost);
  ASSERT_GE(a.size(), 100u);
  auto [s2, second] = run({ZPRSTICK_EXE, "dump", u.stick().string()});
  ASSERT_EQ(s2, 0) << second.substr(0, 400);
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

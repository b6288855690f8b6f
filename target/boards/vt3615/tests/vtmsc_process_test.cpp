// Synchronisation between a launched VT3615 board and the slave processes of its VT6421's
// channels, on the board's stepped clock. The launcher starts this executable as the
// board, running one disabled case, which says what it saw on its standard output.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "vt3615.h"
#include "vt6421.h"
#include "vtmsc.h"
#include "zpr_sim.h"
#include "zpr_xpb_vt6421.h"

extern char** environ;

namespace {

constexpr unsigned kSlot = 5;
constexpr uint32_t kBase = 0x08000000u | kSlot << 23;

struct Launch {
  int exit_code = -1;
  std::string out;
};

Launch launch(const std::vector<std::string>& items, const std::string& child) {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  self[n > 0 ? n : 0] = 0;
  std::vector<std::string> args = {ZPR_BOARD_LAUNCHER, "-p", "restarts = 0"};
  for (const auto& s : items) {
    args.push_back("-s");
    args.push_back(s);
  }
  for (const char* a : {"--", static_cast<const char*>(self), "--gtest_also_run_disabled_tests"}) args.push_back(a);
  args.push_back("--gtest_filter=Board." + child);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int p[2];
  Launch r;
  if (pipe(p) != 0) return r;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, p[1], 1);
  posix_spawn_file_actions_adddup2(&actions, p[1], 2);
  posix_spawn_file_actions_addclose(&actions, p[0]);
  pid_t pid;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(p[1]);
  if (rc != 0) {
    close(p[0]);
    return r;
  }
  char buf[4096];
  while ((n = read(p[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(n));
  close(p[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  return r;
}

// ---- the board's side ----------------------------------------------------------------

VtMscHandle* handle(unsigned channel) {
  VtMscHandle* h = nullptr;
  EXPECT_EQ(vtmsc_handle_get(&h, kBase, channel, 0, VTMSC_UNIT_MEMORY, 2, 2, vt6421_be_p_int_write16,
                             vt6421_be_p_int_read16, 256, 64),
            0);
  return h;
}

VtMscInfoSection* section() {
  static const uint16_t params[] = {0x10, 2, 0xAAAA, 0xBBBB, VTMSC_LIST_END};
  VtMscInfoSection* s = nullptr;
  EXPECT_EQ(vtmsc_info_section_init(&s, VTMSC_UNIT_PARAMETERS, VTMSC_UNIT_FEATURES, 0xAFFE, VTMSC_UNIT_COMMANDS,
                                    VTMSC_UNIT_RESULT, params),
            0);
  vtmsc_version_set(s, 1, 1, 11, 0, 15, 0, 0);
  return s;
}

int synchronize(VtMscHandle* h, VtMscInfoSection* s) {
  uint16_t m[8], sl[8];
  vtmsc_signature_words(VTMSC_UNIT_MASTER_SIGNATURE, m);
  vtmsc_signature_words(VTMSC_UNIT_SLAVE_SIGNATURE, sl);
  return vtmsc_synchronize(h, s, VTMSC_UNIT_MASTER_AREA, VTMSC_UNIT_SLAVE_AREA, m, sl);
}

void script(unsigned channel, uint16_t major, uint16_t minor, uint32_t follow, uint32_t features = 0,
            uint32_t result = 0) {
  zpr_ecu_header* h = sim_vt6421_header(kSlot, channel);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(h->slave, 1u);
  h->script.version1[0] = major;
  h->script.version1[1] = minor;
  h->script.follow = follow;
  h->script.feature_count = features;
  h->script.init_result = result;
}

class Board : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_irq_disable();
    vt3615_clocks_init();
    sim_clock_set_read_increment(2000000);  // the ten seconds pass in a few thousand reads
  }
};

TEST_F(Board, DISABLED_FollowAndInitialise) {
  script(1, 1, 9, 0, 3, 0xF808);
  script(2, 2, 0, 1);
  ASSERT_EQ(vt6421_connection_check(kBase, 1), 0);
  VtMscHandle* h1 = handle(1);
  VtMscInfoSection* s1 = section();
  EXPECT_EQ(synchronize(h1, s1), 0);
  EXPECT_EQ(s1->version[0][1], 9u);  // the older slave's version adopted
  ASSERT_NE(s1->features, nullptr);
  EXPECT_EQ(s1->features[1], 3u);
  const uint16_t v[] = {5, 6};
  for (uint16_t c : {0x21, 0x22, 0x23}) EXPECT_EQ(vtmsc_init_cmd_send(h1, c, 2, v), 0);
  EXPECT_EQ(vtmsc_init_cmd_finished(h1), -2040);
  const zpr_ecu_header* e1 = sim_vt6421_header(kSlot, 1);
  ASSERT_EQ(e1->init_commands, 3u);
  EXPECT_EQ(e1->init_command[0], 0x21u);
  EXPECT_EQ(e1->init_command[2], 0x23u);
  EXPECT_EQ(vtmsc_cmd_send(h1, 0x123, 4), 0);
  sim_vt6421_sync(kSlot, 1);
  uint16_t none;
  vtmsc_cmd_read(h1, &none);
  EXPECT_EQ(e1->commands, 1u);
  EXPECT_EQ(e1->command[0], 0x4123u);

  VtMscHandle* h2 = handle(2);
  VtMscInfoSection* s2 = section();
  EXPECT_EQ(synchronize(h2, s2), 0);
  EXPECT_EQ(s2->version[0][0], 1u);  // the newer slave followed the master
  EXPECT_EQ(s2->version[0][1], 11u);
  EXPECT_EQ(s2->slave[1], 11u);
}

TEST_F(Board, DISABLED_NeverFollowsAndUnboundedFeatures) {
  script(1, 2, 0, 0);
  script(2, 1, 11, 0, 0x7FFF);
  VtMscHandle* h1 = handle(1);
  VtMscInfoSection* s1 = section();
  const double t0 = vt3615_timebase_fltread();
  EXPECT_EQ(synchronize(h1, s1), VTMSC_TIMEOUT);
  EXPECT_GE(vt3615_timebase_fltread() - t0, 10.0);
  EXPECT_EQ(s1->version[0][1], 11u);
  VtMscHandle* h2 = handle(2);
  VtMscInfoSection* s2 = section();
  EXPECT_EQ(synchronize(h2, s2), VTMSC_TIMEOUT);
  EXPECT_EQ(s2->features, nullptr);
}

// The slave process takes its run-time steps at random doorbells (its seed): the master's
// commands, queued sets and FIFO words arrive in order, each once, and only the refused
// ones are missing.
TEST_F(Board, DISABLED_RandomSchedules) {
  sim_clock_set_read_increment(50);
  zpr_ecu_header* e = sim_vt6421_header(kSlot, 1);
  script(1, 1, 11, 0);
  VtMscHandle* h = nullptr;
  ASSERT_EQ(vtmsc_handle_get(&h, kBase, 1, 0, VTMSC_UNIT_MEMORY, 2, 2, vt6421_be_p_int_write16, vt6421_be_p_int_read16,
                             16, 16),
            0);
  ASSERT_EQ(synchronize(h, section()), 0);
  ASSERT_EQ(vtmsc_init_cmd_finished(h), 0);
  VtMscParamHandle* p = nullptr;
  VtMscFifoHandle* f = nullptr;
  ASSERT_EQ(vtmsc_param_handle_get(h, &p, VTMSC_QUEUED, VTMSC_TO_SLAVE, VTMSC_FIXED, 4, 2), 0);
  ASSERT_EQ(vtmsc_fifo_handle_get(h, &f, VTMSC_QUEUED, 0, 16), 0);
  for (uint32_t seed : {0x1234u, 0x9E3779B9u, 0x55AA55AAu}) {
    SCOPED_TRACE(seed);
    sim_vt6421_sync(kSlot, 1);
    const uint32_t commands0 = e->commands;
    e->set_values = e->fifo_words = 0;
    e->run = zpr_ecu_run{seed, 0, p->first, p->writer_cell, p->reader_cell, p->marker_cell, p->type, p->sets, p->words,
                         f->ring, f->write_cell, f->read_cell, f->semaphore_cell, f->size};
    std::vector<uint32_t> sets, words;
    uint32_t commands = 0, full = 0;
    uint16_t next_word = 1, value = static_cast<uint16_t>(seed);
    for (int k = 0; k < 120; ++k) {
      const int rc = vtmsc_cmd_send(h, 1 + k % 0xFFF, 0);
      ASSERT_TRUE(rc == 0 || rc == VTMSC_CMD_RING_FULL) << rc;
      commands += rc == 0;
      full += rc != 0;
      sim_vt6421_sync(kSlot, 1);
      EXPECT_LE(commands - (e->commands - commands0), 14u);
      const uint16_t set_words[2] = {++value, static_cast<uint16_t>(~value)};
      const int sr = vtmsc_send(h, p, 0, 0, set_words);
      ASSERT_TRUE(sr == 0 || sr == VTMSC_SET_OVERRUN || sr == VTMSC_NO_FREE_SET) << sr;
      if (sr == 0) sets.push_back(value);
      std::vector<uint16_t> v(1 + k % 5);
      for (auto& x : v) x = next_word++;
      const int fr = vtmsc_fifo_send(h, f, 0, 0, static_cast<uint16_t>(v.size()), v.data());
      ASSERT_TRUE(fr == 0 || fr == VTMSC_FIFO_NO_SPACE) << fr;
      if (fr == 0) {
        words.insert(words.end(), v.begin(), v.end());
      } else {
        next_word = static_cast<uint16_t>(next_word - v.size());
      }
    }
    e->run.drain = 1;
    for (int k = 0; k < 4; ++k) {
      vtmsc_cmd_send(h, 0xFFF, 0);  // a doorbell for the slave's last steps
      sim_vt6421_sync(kSlot, 1);
    }
    EXPECT_GT(full, 0u);
    ASSERT_EQ(e->set_values, sets.size());
    EXPECT_EQ(std::vector<uint32_t>(e->set_value, e->set_value + e->set_values), sets);
    ASSERT_EQ(e->fifo_words, std::min<size_t>(words.size(), ZPR_ECU_RUN_LOG));
    EXPECT_EQ(std::vector<uint32_t>(e->fifo_word, e->fifo_word + e->fifo_words),
              std::vector<uint32_t>(words.begin(), words.begin() + e->fifo_words));
  }
}

TEST(VtmscProcesses, SynchronisationAgainstSlaveProcesses) {
  const char* const cases[] = {"DISABLED_FollowAndInitialise", "DISABLED_NeverFollowsAndUnboundedFeatures",
                               "DISABLED_RandomSchedules"};
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    Launch r = launch({"slot 5 = VT6421 drain 4000000", "ecu 5.1", "ecu 5.2"}, c);
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
  }
  Launch bad = launch({"slot 5 = VT6230", "ecu 5.1"}, "DISABLED_FollowAndInitialise");
  EXPECT_EQ(bad.exit_code, 2) << bad.out;
  EXPECT_NE(bad.out.find("no VT6421"), std::string::npos) << bad.out;
}

}  // namespace

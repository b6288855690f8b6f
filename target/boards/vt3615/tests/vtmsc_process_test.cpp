// Synchronisation between a launched VT3615 board and the slave processes of its VT6421's
// channels, on the board's stepped clock. The launcher starts this executable as the
// board, running one disabled case, which says what it saw on its standard output.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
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

// How many sets the slave had read and the writer's counter, when the board looked at a
// hand-over between two of its sends.
struct Look {
  uint32_t sets_read, writer;
};

// The slave's reads of a 0x202 set: each the one after the read before, or, fallen behind
// by more than the sets, the oldest still present, by a writer's counter it can have seen
// between two looks.
void expect_newest_or_oldest_present(const std::vector<uint32_t>& read, const std::map<uint16_t, uint32_t>& number_of,
                                     const std::vector<Look>& looks, uint32_t sets, uint32_t reader0, uint32_t* skips) {
  uint32_t prev = reader0;
  size_t look = 0;
  for (size_t k = 0; k < read.size(); ++k) {
    while (look + 1 < looks.size() && looks[look + 1].sets_read <= k) ++look;
    const auto it = number_of.find(static_cast<uint16_t>(read[k]));
    ASSERT_NE(it, number_of.end()) << "read " << k << ": a value never sent";
    const uint32_t n = it->second, w0 = looks[look].writer;
    const uint32_t w1 = look + 1 < looks.size() ? looks[look + 1].writer : w0;
    bool ok = false;
    for (uint32_t w = std::max(w0, prev + 1); w <= w1; ++w) ok |= n == (w - prev > sets ? w - sets + 1 : prev + 1);
    EXPECT_TRUE(ok) << "read " << k << " took set " << n << " after " << prev << ", the writer at " << w0 << ".." << w1;
    *skips += n > prev + 1;
    prev = n;
  }
}

// The slave process takes its run-time steps at random doorbells (its seed), slower than
// the master produces, for a queued set and FIFO of each type in turn: commands arrive in
// order with at most C - 2 outstanding and a 5 changes nothing; 0x102 sets and FIFO words
// arrive each once, in order, whole, only the refused ones (10, 11) missing; a 0x202 set
// read gives the newest or skips to the oldest still present; a 0x202 FIFO loses words only
// to a later overflow (12), and never the newest.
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
  std::vector<uint16_t> sent_commands;
  for (const uint16_t type : {uint16_t{VTMSC_QUEUED}, uint16_t{VTMSC_QUEUED_OVERWRITE}}) {
    const bool overwrite = type == VTMSC_QUEUED_OVERWRITE;
    VtMscParamHandle* p = nullptr;
    VtMscFifoHandle* f = nullptr;
    ASSERT_EQ(vtmsc_param_handle_get(h, &p, type, VTMSC_TO_SLAVE, VTMSC_FIXED, 4, 2), 0);
    ASSERT_EQ(vtmsc_fifo_handle_get(h, &f, type, 0, 16), 0);
    uint32_t set_refused = 0, skips = 0, fifo_full = 0;
    // A load: the board's stores reach the memory, the slave serves their doorbells and rests.
    const auto settle = [&] { vtmsc_word_read(h, p->writer_cell); };
    for (uint32_t seed : {0x1234u, 0x9E3779B9u, 0x55AA55AAu}) {
      SCOPED_TRACE(testing::Message() << "type 0x" << std::hex << type << " seed 0x" << seed);
      settle();
      const uint32_t commands0 = e->commands, reader0 = p->counter;
      e->set_values = e->fifo_words = 0;
      e->run = zpr_ecu_run{.seed = seed,
                           .drain = 0,
                           .set_first = p->first,
                           .set_writer = p->writer_cell,
                           .set_reader = p->reader_cell,
                           .set_marker = p->marker_cell,
                           .set_semaphores = p->semaphore ? p->semaphore[0] : 0,
                           .set_type = p->type,
                           .set_sets = p->sets,
                           .set_words = p->words,
                           .fifo_ring = f->ring,
                           .fifo_write = f->write_cell,
                           .fifo_read = f->read_cell,
                           .fifo_semaphore = f->semaphore_cell,
                           .fifo_size = f->size};
      std::vector<uint16_t> sets;              // accepted, in order
      std::map<uint16_t, uint32_t> number_of;  // an accepted value's set number
      std::vector<Look> looks;
      std::vector<uint16_t> words;  // accepted FIFO words, in order
      size_t dropable = 0;          // words older than the ring after a 0x202 overflow: it may have dropped them
      uint32_t commands = 0, full = 0;
      uint16_t next_word = 1, value = static_cast<uint16_t>(seed);
      for (int k = 0; k < 120; ++k) {
        const uint16_t before = h->m2s_cmd_write;
        const int rc = vtmsc_cmd_send(h, 1 + k % 0xFFF, 0);
        ASSERT_TRUE(rc == 0 || rc == VTMSC_CMD_RING_FULL) << rc;
        if (rc == 0) {
          sent_commands.push_back(static_cast<uint16_t>(1 + k % 0xFFF));
        } else {
          EXPECT_EQ(h->m2s_cmd_write, before);  // a 5 changes nothing
        }
        commands += rc == 0;
        full += rc != 0;
        settle();
        EXPECT_LE(commands - (e->commands - commands0), 14u);
        looks.push_back({e->set_values, p->counter});

        const uint16_t set_words[2] = {++value, static_cast<uint16_t>(~value)};
        const int sr = vtmsc_send(h, p, 0, 0, set_words);
        const int refusal = overwrite ? VTMSC_SEMAPHORE_HELD : VTMSC_SET_OVERRUN;
        ASSERT_TRUE(sr == 0 || sr == refusal || sr == VTMSC_NO_FREE_SET) << sr;
        set_refused += sr != 0;
        if (sr == 0) {
          sets.push_back(value);
          number_of[value] = p->counter;
        }

        std::vector<uint16_t> v(1 + k % 5);
        for (auto& x : v) x = next_word++;
        const int fr = vtmsc_fifo_send(h, f, 0, 0, static_cast<uint16_t>(v.size()), v.data());
        if (overwrite) {
          ASSERT_TRUE(fr == 0 || fr == VTMSC_FIFO_OVERFLOW || fr == VTMSC_SEMAPHORE_HELD) << fr;
        } else {
          ASSERT_TRUE(fr == 0 || fr == VTMSC_FIFO_NO_SPACE) << fr;
        }
        fifo_full += fr == (overwrite ? VTMSC_FIFO_OVERFLOW : VTMSC_FIFO_NO_SPACE);
        if (fr == 0 || fr == VTMSC_FIFO_OVERFLOW) {
          words.insert(words.end(), v.begin(), v.end());
          if (fr == VTMSC_FIFO_OVERFLOW) dropable = words.size() - std::min<size_t>(words.size(), f->size - 1u);
        } else {
          next_word = static_cast<uint16_t>(next_word - v.size());
        }
      }
      settle();
      looks.push_back({e->set_values, p->counter});
      e->run.drain = 1;
      vtmsc_word_write(h, h->cursor, 0);  // a doorbell, in unused memory, for the slave's last steps
      settle();
      looks.push_back({~0u, p->counter});
      EXPECT_GT(full, 0u);
      EXPECT_EQ(e->commands - commands0, commands);

      ASSERT_LT(e->set_values, ZPR_ECU_RUN_LOG);
      std::vector<uint32_t> read(e->set_value, e->set_value + e->set_values);
      for (uint32_t x : read) { EXPECT_EQ(x >> 16, static_cast<uint16_t>(~x)) << std::hex << x << ": a torn set"; }
      if (overwrite) {
        ASSERT_FALSE(read.empty() || sets.empty());
        EXPECT_EQ(static_cast<uint16_t>(read.back()), sets.back());  // the newest delivered
        expect_newest_or_oldest_present(read, number_of, looks, p->sets, reader0, &skips);
      } else {
        std::vector<uint16_t> got;
        for (uint32_t x : read) got.push_back(static_cast<uint16_t>(x));
        EXPECT_EQ(got, sets);
      }

      ASSERT_LT(e->fifo_words, ZPR_ECU_RUN_LOG);
      const std::vector<uint16_t> got(e->fifo_word, e->fifo_word + e->fifo_words);
      if (overwrite) {
        // In order, none twice, and what the last overflow left in the full ring arrives
        // with all words after it: only the oldest are dropped, never the newest.
        ASSERT_FALSE(got.empty());
        EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
        EXPECT_EQ(std::adjacent_find(got.begin(), got.end()), got.end());
        for (uint16_t x : got) { EXPECT_TRUE(std::binary_search(words.begin(), words.end(), x)) << x; }
        for (size_t i = dropable; i < words.size(); ++i) {
          EXPECT_TRUE(std::binary_search(got.begin(), got.end(), words[i])) << words[i] << " lost without overflow";
        }
      } else {
        EXPECT_EQ(got, words);
      }
    }
    // The slower slave makes the master meet full sets and a full FIFO, and the 0x202
    // reader fall behind.
    EXPECT_GT(overwrite ? skips : set_refused, 0u);
    EXPECT_GT(fifo_full, 0u);
  }
  ASSERT_GE(sent_commands.size(), 16u);
  EXPECT_EQ(std::vector<uint32_t>(e->command, e->command + 16),
            std::vector<uint32_t>(sent_commands.begin(), sent_commands.begin() + 16));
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

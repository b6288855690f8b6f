// The multiprocessor start on one board: the topology check, the optional-member
// reduction from the section the host writes, the connection matrix, and the link
// synchronisation's trials on a stepped clock (in processes of their own, since a trial
// reads the clock until its time-out has passed).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "init3626.h"
#include "ktest_boot.h"
#include "ktest_child.hpp"
#include "msg_capture.hpp"
#include "vtvcm.h"
#include "vtvl3626.h"
#include "vtvl_mp.h"
#include "zpr_link_abi.h"
#include "zpr_sim.h"

namespace {

using ktest::MessageCapture;
constexpr int N = VTVL_NONE, EXT = VTVL_EXT, EXT_OPT = VTVL_EXT_OPT, ANY = VTVL_ANY;

// The flat table that the functions under test take: four ports per processor and two ints per
// port, the partner's processor and then the partner's port. Processor 2, port 1 therefore starts
// at index (2 * 4 + 1) * 2 = 18. A new table holds N in both ints of every entry.
struct Topology {
  int n;
  std::vector<int> t;
  explicit Topology(int count) : n(count), t(size_t(count) * 8, N) {}
  int* entry(int cpu, int port) { return &t[size_t(cpu * 4 + port) * 2]; }
  // Writes one end of a link and leaves the partner's entry alone, which is how the cases build
  // inconsistent tables. It returns the object so that calls can be chained.
  Topology& set(int cpu, int port, int b, int c) {
    entry(cpu, port)[0] = b;
    entry(cpu, port)[1] = c;
    return *this;
  }
  // Writes both ends, so the two entries agree. The second set() uses b and c as indices, so they
  // must be a real processor and a port from 0 to 3; partners such as EXT or ANY go through set().
  Topology& link(int i, int j, int b, int c) { return set(i, j, b, c).set(b, c, i, j); }
};

// 0:0 - 1:0, 1:1 - 2:1: a line of three.
Topology line3() { return Topology(3).link(0, 0, 1, 0).link(1, 1, 2, 1); }

// The boot and link start run once for the whole suite, so its tests share one configuration block
// and each has to write the state it depends on.
class Mp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ktest_boot();
    vt3626_vl_init();
  }
};

// ---- topology check -----------------------------------------------------------------------

struct CheckCase {
  const char* name;
  Topology topology;
  const char* bad;  // endpoint of the first bad entry, null: consistent
};

// The expected endpoint is the entry that makes the unanswered claim. When 1:2 names 0:3 and 0:3
// is empty, the report is CPU_1-VL_2, although 0:3 comes earlier in the table. ANY is accepted as
// the port of a processor that exists, and refused for processor 2 in a table of two.
std::vector<CheckCase> check_cases() {
  return {
      {"two processors, port 0 to port 0", Topology(2).link(0, 0, 1, 0), nullptr},
      {"line of three", line3(), nullptr},
      {"the partner names another port", Topology(2).set(0, 0, 1, 0).set(1, 0, 0, 1), "CPU_0-VL_0"},
      {"only one end names the link", Topology(2).set(1, 2, 0, 3), "CPU_1-VL_2"},
      {"EXT_OPT with 127", Topology(2).set(1, 3, EXT_OPT, 127), "CPU_1-VL_3"},
      {"external partners with ports, any and none",
       Topology(2).set(0, 1, EXT, 2).set(0, 2, EXT_OPT, ANY).set(1, 1, N, N).set(1, 2, EXT_OPT, 3), nullptr},
      {"no partner but a port 4", Topology(1).set(0, 2, N, 4), "CPU_0-VL_2"},
      {"partner beyond the processors", Topology(2).set(0, 1, 2, 0), "CPU_0-VL_1"},
      {"partner port 4", Topology(2).set(0, 1, 1, 4), "CPU_0-VL_1"},
      {"negative partner", Topology(2).set(1, 0, -5, 0), "CPU_1-VL_0"},
      {"any port of a processor", Topology(2).set(0, 3, 1, ANY).set(1, 2, 0, ANY), nullptr},
      {"any port of a processor that is not there", Topology(2).set(0, 3, 2, ANY), "CPU_0-VL_3"},
  };
}

TEST_F(Mp, TopologyCheckFindsTheFirstBadEntry) {
  for (const CheckCase& c : check_cases()) {
    SCOPED_TRACE(c.name);
    // A fresh capture per case keeps the counts below from including an earlier case's messages.
    MessageCapture messages;
    EXPECT_EQ(mp_topology_check(c.topology.n, c.topology.t.data()), c.bad ? 0 : 1);
    if (!c.bad) {
      EXPECT_TRUE(messages.messages().empty());
      continue;
    }
    // One message is expected even where two entries are wrong: in "the partner names another
    // port", 0:0 and 1:0 both fail to match, and just 0:0 is reported.
    ASSERT_EQ(messages.messages().size(), 1u);
    EXPECT_TRUE(messages.contains(MSG_CLASS_ERROR, 5, 121,
                                  std::string("vt3626_mp_init(): MP topology inconsistency found at ") + c.bad));
  }
}

// ---- connection matrix ----------------------------------------------------------------------

struct MatrixCase {
  const char* name;
  Topology topology;
  // Row by row, n * n values: element i * n + j is the port of processor i that leads to j, and -1
  // stands on the diagonal and where no direct link exists.
  std::vector<int32_t> matrix;
};

// With two links between a pair, both directions must name the same link. In the ring, 0:0 - 1:3
// and 0:1 - 1:2 join processors 0 and 1; the matrix gives port 0 for 0 to 1 and port 3 for 1 to 0,
// not the lower port 2, which belongs to the other link.
TEST_F(Mp, ConnectionMatrixNamesThePortTowardsEachProcessor) {
  const std::vector<MatrixCase> cases = {
      {"line of three", line3(), {-1, 0, -1, /**/ 0, -1, 1, /**/ -1, 1, -1}},
      {"ring of three, two links between 0 and 1, external ports left out",
       Topology(3).link(0, 0, 1, 3).link(0, 1, 1, 2).link(1, 0, 2, 2).link(2, 3, 0, 2).set(0, 3, EXT, 0),
       {-1, 0, 2, /**/ 3, -1, 0, /**/ 3, 2, -1}},
      {"any port on both sides", Topology(2).set(0, 2, 1, ANY).set(1, 0, 0, ANY), {-1, 2, /**/ 0, -1}},
  };
  for (const MatrixCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(mp_topology_check(c.topology.n, c.topology.t.data()), 1);
    // Filled with 77, which no expected matrix contains, so an element the function leaves
    // unwritten shows up as a difference.
    std::vector<int32_t> m(size_t(c.topology.n * c.topology.n), 77);
    vtvl_mp_connection_matrix(c.topology.n, c.topology.t.data(), m.data());
    EXPECT_EQ(m, c.matrix);
  }
}

// ---- optional members -------------------------------------------------------------------------

constexpr uint32_t kPresence = 0x7100;  // where the host puts the presence array

volatile uint32_t* opt(uint32_t offset) { return vt3626_cfg_word(VTVL_MP_OPT_SECTION + offset); }

// Plays the host's part. The offs and size arguments change just what the header claims; the
// presence words themselves go to kPresence in any case. A size of ~0u means the real length of
// the array. The host valid word is written last, once the rest of the section is in place.
void write_section(const std::vector<uint32_t>& present, uint32_t host_valid = VTVL_MP_OPT_HOST_VALID_WORD,
                   uint32_t rtp_valid = VTVL_MP_OPT_RTP_VALID_WORD, uint32_t offs = kPresence, uint32_t size = ~0u) {
  *opt(VTVL_MP_OPT_VERSION_HIGH) = 0x0102030Fu;
  *opt(VTVL_MP_OPT_VERSION_LOW) = 0x00050006u;
  *opt(VTVL_MP_OPT_OFFS) = offs;
  *opt(VTVL_MP_OPT_SIZE) = size == ~0u ? uint32_t(present.size()) : size;
  *opt(VTVL_MP_OPT_RTP_VALID) = rtp_valid;
  for (size_t i = 0; i < present.size(); i++) *vt3626_cfg_word(kPresence + 4 * uint32_t(i)) = present[i];
  *opt(VTVL_MP_OPT_HOST_VALID) = host_valid;
}

struct ReduceCase {
  const char* name;
  Topology topology;
  // As the cases use them: 2 is a required processor, 1 an optional one, 0 one that has been
  // dropped. Another value, such as 5, is left as it is even when the processor is absent.
  std::vector<int> kinds;
  // One word per processor; zero means absent and any other value present, hence the 7s in one
  // case.
  std::vector<uint32_t> present;
  uint32_t host_valid, rtp_valid, offs, size;
  Topology expect;
  std::vector<int> expect_kinds;
  // Whether the section is accepted, not whether something is dropped: "everyone present" is
  // applied and changes nothing.
  bool applied;
};

// Dropping a processor clears both ends of its links but does not renumber the others: without the
// middle of the line, an empty table for three remains. A section that does not fit is refused
// whole, as when size 2 is given for three processors, or when three words from 0xFFF8 would end
// at 0x10004.
std::vector<ReduceCase> reduce_cases() {
  const uint32_t H = VTVL_MP_OPT_HOST_VALID_WORD, R = VTVL_MP_OPT_RTP_VALID_WORD;
  return {
      {"host valid word wrong", line3(), {2, 2, 1}, {1, 1, 0}, H + 1, R, kPresence, ~0u, line3(), {2, 2, 1}, false},
      {"board valid word wrong", line3(), {2, 2, 1}, {1, 1, 0}, H, R ^ 1, kPresence, ~0u, line3(), {2, 2, 1}, false},
      {"everyone present", line3(), {2, 1, 1}, {1, 1, 1}, H, R, kPresence, ~0u, line3(), {2, 1, 1}, true},
      {"absent optional end of the line",
       line3(),
       {2, 2, 1},
       {1, 1, 0},
       H,
       R,
       kPresence,
       ~0u,
       Topology(3).link(0, 0, 1, 0),
       {2, 2, 0},
       true},
      {"absent optional middle", line3(), {2, 1, 1}, {1, 0, 1}, H, R, kPresence, ~0u, Topology(3), {2, 0, 1}, true},
      {"absent optional reached through any port",
       Topology(3).link(0, 0, 1, 0).set(0, 1, 2, ANY).set(2, 3, 0, ANY),
       {2, 2, 1},
       {7, 7, 0},
       H,
       R,
       kPresence,
       ~0u,
       Topology(3).link(0, 0, 1, 0),
       {2, 2, 0},
       true},
      {"absent processor of no kind keeps its links",
       line3(),
       {2, 2, 5},
       {1, 1, 0},
       H,
       R,
       kPresence,
       ~0u,
       line3(),
       {2, 2, 5},
       true},
      {"presence array shorter than the processors",
       line3(),
       {2, 2, 1},
       {1, 1, 0},
       H,
       R,
       kPresence,
       2,
       line3(),
       {2, 2, 1},
       false},
      {"presence array past the configuration block",
       line3(),
       {2, 2, 1},
       {1, 1, 0},
       H,
       R,
       0xFFF8,
       ~0u,
       line3(),
       {2, 2, 1},
       false},
  };
}

TEST_F(Mp, OptionalMembersTheHostReportsAbsentAreDropped) {
  for (const ReduceCase& c : reduce_cases()) {
    SCOPED_TRACE(c.name);
    // Written anew for each case, because an accepted section is used up by the call.
    write_section(c.present, c.host_valid, c.rtp_valid, c.offs, c.size);
    Topology t = c.topology;
    std::vector<int> kinds = c.kinds;
    vt3626_mp_optional_cpu_reduce(t.n, t.t.data(), kinds.data());
    EXPECT_EQ(t.t, c.expect.t);
    EXPECT_EQ(kinds, c.expect_kinds);
    // An accepted section loses its host valid word, while a refused one keeps what was written.
    // The case that writes H + 1 differs from the valid word from the beginning, so the
    // expectation below allows for it separately.
    const bool consumed = *opt(VTVL_MP_OPT_HOST_VALID) != VTVL_MP_OPT_HOST_VALID_WORD;
    EXPECT_EQ(consumed, c.applied || c.host_valid != VTVL_MP_OPT_HOST_VALID_WORD);
    if (!c.applied) continue;
    vcm_module_descriptor_struct* e = vcm_module_find(VTVL_MP_OPT_VCM_ID, nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(const_cast<const char*>(e->name), "VT3626 Optional MP Members");
    // The version words written by write_section(), taken apart: 0x0102030F gives 1, 2, 3, 15 and
    // 0x00050006 gives 5, 6.
    EXPECT_NE(vcm_version_compare(e, VCM_EQUAL, 1, 2, 3, 15, 5, 6), 0);
    // The entry points at the presence array in the configuration block itself, not at a copy.
    EXPECT_EQ(vcm_memory_ptr_get(e), (void*)vt3626_cfg_word(kPresence));
    EXPECT_EQ(e->data_size, 4u * c.present.size());
    EXPECT_EQ(vcm_module_status_get(e), 1u);
  }
}

// Run by the parent test below in a child process, since the call is expected to end the process.
// Processor 1 is of kind 2 and reported absent.
TEST(MpFatal, DISABLED_RequiredAbsent) {
  ktest_boot();
  vt3626_vl_init();
  write_section({1, 0, 1});
  Topology t = line3();
  std::vector<int> kinds = {2, 2, 1};
  vt3626_mp_optional_cpu_reduce(3, t.t.data(), kinds.data());
}

TEST(MpFatal, DISABLED_InconsistentTopology) {
  ktest_boot();
  vt3626_vl_init();
  // Both processors are present, so nothing is dropped and the one-sided link is what ends the
  // start.
  write_section({1, 1});
  Topology t = Topology(2).set(0, 0, 1, 0);
  std::vector<int> kinds = {2, 1};
  vt3626_mp_optional_cpu_reduce(2, t.t.data(), kinds.data());
}

TEST(MpFatal, AnAbsentRequiredProcessorOrABadTopologyEndsTheStart) {
  ktest::ChildResult r = ktest::run_disabled_test("MpFatal.DISABLED_RequiredAbsent");
  // A failed gtest run usually exits with 1 too, so the message checked next is what shows that
  // the intended error ended the child.
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_NE(r.err.find("error (5, 131): vt3626_mp_optional_cpu_reduce(): Required CPU_1 is not present"),
            std::string::npos)
      << r.err;
  r = ktest::run_disabled_test("MpFatal.DISABLED_InconsistentTopology");
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_NE(r.err.find("error (5, 121): vt3626_mp_init(): MP topology inconsistency found at CPU_0-VL_0"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("error (5, 0): vtvl_mp_optional_cpu_reduce(): Topology check failed. EXIT."), std::string::npos)
      << r.err;
}

// ---- link synchronisation trials --------------------------------------------------------------

struct SyncCase {
  const char* name;
  Topology topology;  // processor 0 is this board; none of its links has a partner
  int attempts;
  int result;
  // Counted over all ports of processor 0 together, not per port.
  int waiting;                         // lines "waiting for synchronization"
  std::vector<std::string> timed_out;  // ports named by error 123
};

// A positive attempts value allows that many waiting trials and one more that may time out, so 6
// means seven trials. The position in this list matters: it is passed to the child in
// VTVL_SYNC_CASE, and the last test picks cases 0 and 2 by number.
std::vector<SyncCase> sync_cases() {
  return {
      {"attempts 6: six waiting trials, then the seventh times out",
       Topology(2).link(0, 1, 1, 2),
       6,
       0,
       6,
       {"CPU_0-VL_1 synchronization with CPU_1-VL_2"}},
      {"attempts 0: the first trial times out",
       Topology(2).link(0, 1, 1, 2),
       0,
       0,
       0,
       {"CPU_0-VL_1 synchronization with CPU_1-VL_2"}},
      {"an optional external partner does not hold up the start", Topology(2).set(0, 2, EXT_OPT, ANY), 6, 1, 0, {}},
      {"an optional external partner is waited for but does not time out",
       Topology(2).set(0, 0, EXT_OPT, 3).set(0, 3, EXT, 1),
       1,
       0,
       2,
       {"CPU_0-VL_3 synchronization with CPU_EXT-VL_1"}},
  };
}

// Needs VTVL_SYNC_CASE in its environment, so it is started through the parent tests.
// VTVL_NO_SCANNER counts by being set, whatever its value, and VTVL_ATTEMPTS replaces the case's
// own number of attempts.
TEST(MpSync, DISABLED_Child) {
  ktest_boot();
  vt3626_vl_init();
  // The clock moves because it is read, so a loop that polls for its time-out gets there without
  // that much real time passing.
  sim_clock_set_read_increment(sim_tsc_hz() / 1000);  // each clock read: 1 ms
  const SyncCase c = sync_cases().at(std::stoul(std::getenv("VTVL_SYNC_CASE")));
  if (!std::getenv("VTVL_NO_SCANNER")) vt3626_vl_scanner_init(4376);
  const int attempts = std::getenv("VTVL_ATTEMPTS") ? std::atoi(std::getenv("VTVL_ATTEMPTS")) : c.attempts;
  alarm(120);  // trials without end would never say what they gave
  const int r = vt3626_mp_gl_synchronize(c.topology.n, 0, c.topology.t.data(), 10.0, attempts);
  std::printf("gl_synchronize %d\n", r);
  // Exit code 0 says just that the call returned; its result travels in the printed line, which
  // the parent searches for.
  std::exit(0);
}

// Resumes one character after each match, so overlapping occurrences count as well.
int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

TEST(MpSync, TrialsOnASteppedClock) {
  setenv("ZPR_CLOCK", "stepped", 1);
  const auto cases = sync_cases();
  for (size_t i = 0; i < cases.size(); i++) {
    const SyncCase& c = cases[i];
    SCOPED_TRACE(c.name);
    setenv("VTVL_SYNC_CASE", std::to_string(i).c_str(), 1);
    ktest::ChildResult r = ktest::run_disabled_test("MpSync.DISABLED_Child");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("gl_synchronize " + std::to_string(c.result)), std::string::npos) << r.err;
    // The word "info" is part of the pattern because the topology error carries the same pair of
    // numbers, 5 and 121.
    EXPECT_EQ(count(r.err, "info (5, 121): vt3626_mp_init(): CPU_0-VL_"), c.waiting) << r.err;
    // The exact count together with the search for each name below means that no port beyond the
    // listed ones timed out.
    EXPECT_EQ(count(r.err, "error (5, 123)"), int(c.timed_out.size())) << r.err;
    for (const std::string& t : c.timed_out)
      EXPECT_NE(r.err.find("error (5, 123): vt3626_mp_init(): " + t + " timed out"), std::string::npos) << r.err;
  }
  // Case 0 has a processor as partner, so the start needs the scanner and must give 0 without it.
  setenv("VTVL_SYNC_CASE", "0", 1);
  setenv("VTVL_NO_SCANNER", "1", 1);
  ktest::ChildResult r = ktest::run_disabled_test("MpSync.DISABLED_Child");
  EXPECT_NE(r.err.find("error (5, 127): vt3626_mp_init(): VL scanner not initialized"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("gl_synchronize 0"), std::string::npos) << r.err;
  unsetenv("VTVL_NO_SCANNER");
  unsetenv("VTVL_SYNC_CASE");
  unsetenv("ZPR_CLOCK");
}

// A board described without the link module: only a topology that needs no link of its own
// (or a start that may wait for ever) gets through, and it does so without a trial.
TEST(MpSync, WithoutTheLinkModuleOnlyLinksNobodyNeedsPass) {
  struct Case {
    // Index into sync_cases(); the result expected here replaces the one stored there.
    size_t sync_case;
    int attempts;
    int result;
  };
  const Case cases[] = {
      {0, 6, 0},   // a processor partner: the module is missing
      {0, 0, 0},   // the same with a single trial
      {0, -1, 1},  // a start that may wait for ever does not wait for this
      {2, 6, 1},   // an optional external partner only
  };
  setenv("ZPR_CLOCK", "stepped", 1);
  setenv(ZPR_LINK_MODULE_ENV, "none", 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(sync_cases().at(c.sync_case).name + std::string(", attempts ") + std::to_string(c.attempts));
    setenv("VTVL_SYNC_CASE", std::to_string(c.sync_case).c_str(), 1);
    setenv("VTVL_ATTEMPTS", std::to_string(c.attempts).c_str(), 1);
    ktest::ChildResult r = ktest::run_disabled_test("MpSync.DISABLED_Child");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("gl_synchronize " + std::to_string(c.result)), std::string::npos) << r.err;
    // The error comes once when the start is refused and not at all when it passes, which includes
    // the start with attempts -1.
    EXPECT_EQ(count(r.err, "error (5, 122): vt3626_mp_init(): VT591 module not present! MP system can not be "
                           "initialized."),
              c.result ? 0 : 1)
        << r.err;
    // Neither a waiting line nor a time-out may appear: the answer has to come before the first
    // trial, also where the result is 1.
    EXPECT_EQ(count(r.err, "(5, 121)") + count(r.err, "(5, 123)"), 0) << "no trial: " << r.err;
  }
  // Children inherit the environment, so a variable left set would change the tests that run later
  // in this process.
  for (const char* e : {"ZPR_CLOCK", ZPR_LINK_MODULE_ENV, "VTVL_SYNC_CASE", "VTVL_ATTEMPTS"}) unsetenv(e);
}

}  // namespace

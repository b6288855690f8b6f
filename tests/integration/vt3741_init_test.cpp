// The VT3741's board initialisation and exit as a host process sees them: a table of
// boot firmware and logic revisions (what passes, what ends the application with which
// message), a good boot's section and registry, the reports, and the exit handler's
// messages by stop code before it serves the host until the stop.
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <memory>

#include "vt3741_unit.hpp"

namespace {

using namespace vt3741_it;

// Tests start units from the image chosen here, wait until a word in board memory or a line in the
// log shows the wanted state, and then compare memory, log and exit code. The registry helpers
// turn the linked entries in board memory into a vector, so that order can be checked by position.
// Where several units run side by side, all of them are started before the first is waited for. A
// unit that is still running is read first and stopped afterwards, because its exit code exists
// only once it has ended.
struct Init : testing::Test {
  static void SetUpTestSuite() { Vt3741Unit::image = ZPR_VT3741_INIT_IMAGE; }
};

// Entries of the registry in link order, walked from the section's header.
struct Entry {
  std::int32_t id;
  // The version packs four numbers from the top byte down, so 3, 1, 1 and 15 give 0x0301010F. The
  // block is an offset from the configuration section and not an address, and 0 means the entry
  // has none.
  std::uint32_t version, block;
  std::string name;
  // A status of 1 is what the tests expect of a ready module. The size is that of the block, in
  // bytes.
  std::uint32_t status, size;
};
// Links are offsets from the section and 0 ends the chain. The limit of 200 entries makes the walk
// end even when a damaged link leads back into the chain.
std::vector<Entry> registry(const Vt3741Unit& u) {
  std::vector<Entry> out;
  std::uint32_t off = u.cfg_word(0x040);  // the header's root offset
  for (int n = 0; off && n < 200; ++n) {
    const std::uint32_t at = ZPR_VT3741_CFG + off;
    // The field holds 32 bytes and the extra one stays zero, so a name that fills the field is
    // still terminated.
    char name[33] = {};
    for (int i = 0; i < 32; i += 4) {
      const std::uint32_t w = u.word(at + 0x38 + i);
      std::memcpy(name + i, &w, 4);
    }
    out.push_back({static_cast<std::int32_t>(u.word(at)), u.word(at + 8), u.word(at + 0x28), name, u.word(at + 4),
                   u.word(at + 0x2C)});
    off = u.word(at + 0x20);
  }
  return out;
}

std::vector<std::int32_t> ids(const std::vector<Entry>& r) {
  std::vector<std::int32_t> out;
  for (const auto& e : r) out.push_back(e.id);
  return out;
}

// Positions of wanted ids in the registry, -1 for a missing one.
std::vector<int> positions(const std::vector<Entry>& r, const std::vector<std::int32_t>& wanted) {
  std::vector<int> out;
  for (auto id : wanted) {
    int at = -1;
    // The loop does not stop at a match, so for an id that occurs twice the last position is the
    // one returned.
    for (size_t i = 0; i < r.size(); ++i)
      if (r[i].id == id) at = static_cast<int>(i);
    out.push_back(at);
  }
  return out;
}

size_t count(const std::string& log, const std::string& text) {
  size_t n = 0;
  // The search resumes one character after each match, so overlapping matches count too: "aa" is
  // found twice in "aaa".
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
  return n;
}

TEST_F(Init, AGoodBootAsTheHostReadsIt) {
  Vt3741Unit u("ok", "serial=4242,sel_flag=1");
  ASSERT_TRUE(u.mapped()) << u.log();
  // The registry and the section are read after this flag, when the initialisation has stopped
  // adding to them.
  ASSERT_TRUE(within([&] { return u.at("image_init_done") == 1; }, 30s)) << u.log();
  EXPECT_EQ(u.cfg().comm_flag, 128u);
  EXPECT_EQ(u.cfg().cn_runstate, 0x88404088u);
  EXPECT_EQ(u.cfg().kw_cmd_server_valid, 0x2A516F6Eu);
  EXPECT_EQ(u.cfg().rtc_starttime_magic, ZPR_VT3741_RTC_MAGIC);
  // Every register the start touches is one the simulator models.
  EXPECT_EQ(u.log().find("unmodelled register"), std::string::npos) << u.log();
  const auto r = registry(u);
  // the heap library right after the board library, the exception-handling module after the
  // registrations and the flash management
  const auto at = positions(r, {4128, 4357, 4403, 4370, 4386, 4617, 0x120D});
  // Missing ids have to be ruled out first, because a -1 at the front would still pass as sorted.
  ASSERT_EQ(std::count(at.begin(), at.end(), -1), 0) << testing::PrintToString(ids(r));
  // Rising positions prove the order of registration while leaving room for other modules in
  // between.
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << testing::PrintToString(ids(r));
  // Indices into at follow the list of wanted ids above: 1 is the board library, 2 the heap
  // library and 6 the exception handling.
  const Entry& torlib = r[at[1]];
  EXPECT_EQ(torlib.name, "Torlib3741");
  EXPECT_EQ(torlib.version, 3u << 24 | 1u << 16 | 1u << 8 | 15u);
  const Entry& heap = r[at[2]];
  EXPECT_EQ(heap.name, "Malloc Library");
  EXPECT_EQ(heap.version, 1u << 24 | 1u << 16 | 15u);
  EXPECT_EQ(heap.status, 1u);
  ASSERT_EQ(heap.size, 24u) << "the heap information block";
  {
    // remaining, start, end, break: the heap behind the program, its break inside it
    const std::uint32_t info = ZPR_VT3741_CFG + heap.block;
    // The block's words are four bytes apart, and the word at offset 0 is not read in this test.
    const std::uint32_t remaining = u.word(info + 4), start = u.word(info + 8), end = u.word(info + 12),
                        brk = u.word(info + 16);
    EXPECT_EQ(start, u.at("_HEAP_START"));
    EXPECT_EQ(end, u.at("_HEAP_END"));
    EXPECT_GT(brk, start);
    EXPECT_LE(brk, end);
    EXPECT_EQ(remaining, end - brk);
  }
  const Entry& exc = r[at[6]];
  EXPECT_EQ(exc.name, "PPC Exception Handling Module");
  EXPECT_EQ(exc.version, 1u << 24 | 3u << 16 | 15u);
  EXPECT_EQ(exc.status, 1u);
  EXPECT_EQ(exc.size, 520u) << "the backtrace block";
  // the minimum revisions written into the boot firmware's and the logic's entries
  std::map<std::int32_t, std::uint32_t> minimum;
  // Entries without a block are skipped, since offset 12 would then be read from the start of the
  // section itself. An id that never gets into the map reads as 0 below and fails its comparison.
  for (const auto& e : r)
    if (e.id >= 4128 && e.id <= 4132 && e.block) minimum[e.id] = u.word(ZPR_VT3741_CFG + e.block + 12);
  EXPECT_EQ(minimum[4128], 0x0F000702u);  // bytes 2, 7, 0, 15
  EXPECT_EQ(minimum[4130], 0x0F000201u);
  EXPECT_EQ(minimum[4131], 0x0F000101u);
  EXPECT_EQ(minimum[4132], 0x0F000101u);
  const std::string log = u.log();
  EXPECT_NE(log.find("log (5, 0): Application is located in flash memory."), std::string::npos) << log;
  EXPECT_NE(log.find("log (5, 0): VT3741 serial number: 4242"), std::string::npos) << log;
  // This is the counterpart of the debug test, where 201 is the first report expected.
  EXPECT_EQ(log.find("(5, 201)"), std::string::npos) << "no reports without debug bit 0";
  ASSERT_TRUE(u.stop()) << u.log();
  ASSERT_TRUE(u.exited(20s));
  EXPECT_EQ(u.code(), 0) << u.log();
}

TEST_F(Init, BootTableOfFirmwareAndLogicRevisions) {
  // A row names one simulated board and its expected outcome. Messages must appear in the order
  // given, with others allowed between them, while absent ones must not appear anywhere in the
  // log.
  struct Row {
    const char* tag;
    std::string description;
    int code;                   // -1: the unit keeps running
    std::vector<int> messages;  // numbers of module 5, in order
    std::vector<int> absent;
    std::string env = "";
  };
  // The first two rows sit on either side of the firmware limit: 0x1380 passes and 0x137F, one
  // less, ends the application with message 200. In the sec row the same 0x137F together with
  // system_pld_mode=1 gives message 1006 instead. The pl3 row repeats the old logic revisions of
  // pld but expects none of its three warnings.
  const std::vector<Row> rows = {
      {"p27", "bfw=0x1380", -1, {}, {200, 1006, 217, 218, 219}},
      {"p7f", "bfw=0x137F", 1, {200}, {14}},
      {"p26", "bfw=0x1300", 1, {200}, {14}},
      {"old", "bfw=0x0880", 1, {200}, {14}},
      {"p12", "bfw=0x0900", 1, {200}, {14}},
      {"sec", "bfw=0x137F,system_pld_mode=1", 1, {1006}, {200}},
      {"pld", "system_pld=0x0101,host_pld=0x0100,host_fw=0x0100", -1, {217, 218, 219}, {200}},
      {"pl3", "system_pld=0x0101,host_pld=0x0100,host_fw=0x0100,loader_filler=3", -1, {}, {217, 218, 219}},
      {"pog", "system_pld=0x0101,version=1,revision=19", -1, {}, {217}},
      {"inv", "sel_flag=0xFFFFFFFF", -1, {}, {}},
      {"fer", "", 1, {300}, {14}, "VT3741_FLASH_ERROR=1"},
  };
  std::vector<std::unique_ptr<Vt3741Unit>> units;
  for (const Row& r : rows) {
    // The units are asked to wait so that they can all be started at once and then released one by
    // one through image_go.
    std::vector<std::string> env = {"VT3741_WAIT=1"};
    if (!r.env.empty()) env.push_back(r.env);
    units.push_back(std::make_unique<Vt3741Unit>(r.tag, r.description, "", std::vector<std::string>{}, env));
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    Vt3741Unit& u = *units[i];
    SCOPED_TRACE(r.tag);
    ASSERT_TRUE(u.mapped()) << u.log();
    // The release is written before the step, so the unit finds it when the step lets it go on.
    u.word(u.symbol("image_go")) = 1;
    u.step();
    // A row with a code expects the process to end by itself. The others must finish the
    // initialisation and stay running, and are stopped at the end of the test.
    if (r.code >= 0) {
      ASSERT_TRUE(u.exited(30s)) << u.log();
      EXPECT_EQ(u.code(), r.code) << u.log();
    } else {
      ASSERT_TRUE(within([&] { return u.at("image_init_done") == 1; }, 30s)) << u.log();
      EXPECT_EQ(u.cfg().cn_runstate, 0x88404088u);
    }
    const std::string log = u.log();
    size_t from = 0;
    for (int n : r.messages) {
      // The closing bracket and colon keep a short number from matching the start of a longer one,
      // such as 20 in 200. Searching from the previous hit is what enforces the order.
      const size_t at = log.find("(5, " + std::to_string(n) + "):", from);
      ASSERT_NE(at, std::string::npos) << n << "\n" << log;
      from = at;
    }
    for (int n : r.absent) EXPECT_EQ(log.find("(5, " + std::to_string(n) + "):"), std::string::npos) << n << "\n" << log;
    // The tag is turned into a string because comparing two character pointers would compare
    // addresses.
    if (std::string(r.tag) == "p7f") {
      EXPECT_NE(log.find("Bootfirmware rev. 2.7 or higher required"), std::string::npos);
    }
    if (std::string(r.tag) == "old") {
      // This unit has already ended, yet its section can still be read because the host's view of
      // the board memory outlives the process.
      EXPECT_EQ(u.cfg().MallocSecStart, 0x3000888u);
      EXPECT_EQ(positions(registry(u), {4357})[0], -1) << "no board library entry";
      EXPECT_NE(positions(registry(u), {4403})[0], -1) << "the heap library at the top level all the same";
    }
    if (std::string(r.tag) == "p12") {
      // 1.2 counts as new boot firmware: the board library's entry, the minimum revision in
      // the boot firmware's entry and the allocation area behind its records, all before
      // the minimum revision 2.7 ends the application.
      const auto reg = registry(u);
      const auto at = positions(reg, {4357, 4128, 4132});
      ASSERT_EQ(std::count(at.begin(), at.end(), -1), 0) << testing::PrintToString(ids(reg));
      EXPECT_EQ(reg[at[0]].name, "Torlib3741");
      EXPECT_EQ(reg[at[1]].version, 1u << 24 | 2u << 16 | 15u) << "the boot firmware's own entry, 1.2";
      EXPECT_EQ(u.word(ZPR_VT3741_CFG + reg[at[1]].block + 12), 0x0F000702u);
      // The old row kept exactly this value, so a different one shows that the allocation area was
      // moved for the newer firmware.
      EXPECT_NE(u.cfg().MallocSecStart, 0x3000888u);
      EXPECT_EQ(u.cfg().MallocSecStart, ZPR_VT3741_CFG + reg[at[2]].block + reg[at[2]].size)
          << "the area behind the boot firmware's last record";
    }
    if (std::string(r.tag) == "inv") {
      EXPECT_NE(log.find("Application location is invalid."), std::string::npos) << log;
    }
  }
  for (size_t i = 0; i < rows.size(); ++i)
    if (rows[i].code < 0) {
      EXPECT_TRUE(units[i]->stop()) << rows[i].tag;
      EXPECT_TRUE(units[i]->exited(20s));
    }
}

TEST_F(Init, ReportsWithDebugBitZero) {
  Vt3741Unit u("dbg", "", "debug");
  ASSERT_TRUE(within([&] { return u.at("image_init_done") == 1; }, 30s)) << u.log();
  const std::string log = u.log();
  size_t from = 0;
  // The numbers stand in the order of the log and not in numeric order: 204 comes before 203, and
  // 200 nearly last. Each search begins at the previous hit, so a swapped pair fails.
  for (int n : {201, 202, 204, 203, 205, 207, 208, 200, 206}) {
    const size_t at = log.find("info (5, " + std::to_string(n) + "):", from);
    ASSERT_NE(at, std::string::npos) << n << "\n" << log;
    from = at;
  }
  EXPECT_NE(log.find("Only the first of multiple calls was actually performed."), std::string::npos);
  ASSERT_TRUE(u.stop());
  ASSERT_TRUE(u.exited(20s));
}

TEST_F(Init, ExitTableThenTheHostIsServedUntilItsStop) {
  struct Row {
    std::string tag, mode;
    std::string text;
  };
  std::vector<Row> rows = {
      {"fil", "fill", "error (5, 20): Stack overflow!"},
      {"dsi", "dsi", "warning (5, 0): An exception(ID=0x0002) occured at address 0x00412344"},
      {"ext", "exit:3", "error (5, 14): Application terminated."},
  };
  // These texts are matched letter for letter against the log, so they have to be spelled exactly
  // as the unit prints them.
  const char* texts[] = {"The Watch Dog Timer wasn't cleared in the adjusted time.",
                         "The Carrow supply volatge is to low.",
                         "The Carrow supply volatge is to high.",
                         "The Carrow case temperature is to low.",
                         "The Carrow case temperature is to high.",
                         "The PowerPC temperature is to low.",
                         "The PowerPC temperature is to high."};
  // Flags count up while message numbers count down: 244 gives 216 with the first text, and 250
  // gives 210 with the seventh.
  for (int flag = 244; flag <= 250; ++flag)
    rows.push_back({"m" + std::to_string(flag), "mc:" + std::to_string(flag),
                    "error (5, " + std::to_string(216 - (flag - 244)) + "): Machine Check Exception: " + texts[flag - 244]});
  std::vector<std::unique_ptr<Vt3741Unit>> units;
  for (const Row& r : rows) units.push_back(std::make_unique<Vt3741Unit>(r.tag, "", r.mode));
  for (size_t i = 0; i < rows.size(); ++i) {
    Vt3741Unit& u = *units[i];
    SCOPED_TRACE(rows[i].tag);
    // Both conditions together show that the exit handler has made its reports and reached the
    // service loop, so the log read next is complete.
    ASSERT_TRUE(within([&] { return u.cfg().cn_runstate == 0x101000u && u.cfg().data_cache_flushed == 1; }, 30s))
        << u.log();
    const std::string log = u.log();
    EXPECT_EQ(count(log, rows[i].text), 1u) << log;
    const size_t end = log.find("error (5, 14): Application terminated.");
    ASSERT_NE(end, std::string::npos) << log;
    // In the ext row the expected text is the closing message itself, so both positions are equal.
    // The added 1 lets that row pass while the others must still come earlier.
    EXPECT_LT(log.find(rows[i].text), end + 1) << "reported before the end";
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    ASSERT_TRUE(units[i]->stop()) << units[i]->log();
    ASSERT_TRUE(units[i]->exited(20s));
    // The code passed to exit survives the time spent serving the host. The rows ended by an
    // exception, a machine check or the stack overflow give 1.
    const int want = rows[i].mode == "exit:3" ? 3 : 1;
    EXPECT_EQ(units[i]->code(), want) << "exit's status at the host's stop\n" << units[i]->log();
  }
}

// A real fault after the initialisation: the exception path's dump, then the exit
// handler's reports and the backtrace in the exception-handling module's block, which the
// host reads while the unit serves it.
TEST_F(Init, AFaultEndsTheApplicationWithItsBacktraceForTheHost) {
  Vt3741Unit u("flt", "", "fault");
  ASSERT_TRUE(u.mapped()) << u.log();
  ASSERT_TRUE(within([&] { return u.cfg().cn_runstate == 0x101000u && u.cfg().data_cache_flushed == 1; }, 30s))
      << u.log();
  EXPECT_EQ(u.cfg().except_flag, 2u) << "a data storage exception";
  EXPECT_EQ(u.cfg().exc_dar, 0x10u);
  const std::string log = u.log();
  char warning[96];
  // The faulting address depends on how the image was linked, so the expected line is built from
  // the address the unit recorded.
  std::snprintf(warning, sizeof warning, "warning (5, 0): An exception(ID=0x0002) occured at address 0x%08X",
                u.cfg().exc_addr);
  EXPECT_EQ(count(log, warning), 1u) << log;
  EXPECT_EQ(count(log, "error (5, 14): Application terminated."), 1u) << log;
  EXPECT_LT(log.find(warning), log.find("error (5, 14): Application terminated."));

  const auto r = registry(u);
  const auto at = positions(r, {0x120D});
  ASSERT_NE(at[0], -1) << testing::PrintToString(ids(r));
  ASSERT_EQ(r[at[0]].size, 520u);
  const std::uint32_t block = ZPR_VT3741_CFG + r[at[0]].block;
  // Offsets are in bytes. This test reads the dump's address at 4, the stack bounds at 8 and 12,
  // the code bounds at 16 and 20, the number of entries at 36 and the entries themselves from 296
  // on.
  auto bt = [&](std::uint32_t offset) { return u.word(block + offset); };
  EXPECT_EQ(bt(4), ZPR_VT3741_CFG + offsetof(zpr_vt3741_cfg, register_dump)) << "the register dump's address";
  EXPECT_EQ(bt(12), u.at("vt3741_stack_pointer_init"));
  EXPECT_GE(bt(8), u.at("vt3741_stack_bottom")) << "the walk's lower bound on the unit's stack";
  const std::uint32_t fault_at = u.symbol("image_fault"), caller_at = u.symbol("image_fault_caller");
  // A zero address for either function would make the range checks below meaningless, so both are
  // required first.
  ASSERT_NE(fault_at, 0u);
  ASSERT_NE(caller_at, 0u);
  const std::uint32_t n = bt(36);
  // Two entries are the least that can hold the faulting store and its caller. The upper limit of
  // 32 keeps the loop inside the block, as 296 + 4 * 32 = 424 is below its 520 bytes.
  ASSERT_GE(n, 2u);
  ASSERT_LE(n, 32u);
  EXPECT_EQ(bt(296), u.cfg().exc_addr) << "entry 0: the faulting store";
  EXPECT_GE(bt(296), fault_at);
  // The function's length is not known here, so an address within 0x100 bytes of its start counts
  // as inside it.
  EXPECT_LT(bt(296), fault_at + 0x100);
  bool caller_seen = false;
  for (std::uint32_t i = 1; i < n; ++i) {
    EXPECT_GE(bt(296 + 4 * i), bt(16)) << i;
    EXPECT_LT(bt(296 + 4 * i), bt(20)) << i;
    // The caller may stand at any place after entry 0, so frames in between do not fail the test.
    caller_seen = caller_seen || (bt(296 + 4 * i) >= caller_at && bt(296 + 4 * i) < caller_at + 0x100);
  }
  EXPECT_TRUE(caller_seen) << "the faulting function's caller among the entries";
  ASSERT_TRUE(u.stop()) << u.log();
  ASSERT_TRUE(u.exited(20s));
  EXPECT_EQ(u.code(), 1) << u.log();
}

TEST_F(Init, QueuedFlashCommandsAreCarriedOutBeforeTheServiceLoop) {
  // One unit has five steps of flash work queued and the other a number it could never work off,
  // which shows both the normal end and the limit of the same wait.
  Vt3741Unit done("fq5", "", "exit:2", {}, {"VT3741_FLASH_QUEUED=5"});
  Vt3741Unit stuck("fqs", "", "exit:2", {}, {"VT3741_FLASH_QUEUED=0xFFFFFFFF"});
  for (Vt3741Unit* u : {&done, &stuck})
    ASSERT_TRUE(within([&] { return u->cfg().data_cache_flushed == 1; }, 30s)) << u->log();
  EXPECT_EQ(done.at("image_flash_steps"), 5u);
  EXPECT_EQ(stuck.at("image_flash_steps"), 100000u) << "bounded";
  // Adding the two counters checks both units at once: neither left flash steps to be done in the
  // service loop.
  EXPECT_EQ(done.at("image_flash_steps_in_loop") + stuck.at("image_flash_steps_in_loop"), 0u);
  for (Vt3741Unit* u : {&done, &stuck}) {
    ASSERT_TRUE(u->stop());
    ASSERT_TRUE(u->exited(20s));
    EXPECT_EQ(u->code(), 2);
  }
}

TEST_F(Init, OverTemperaturePowersDownWithoutServing) {
  Vt3741Unit u("otp", "", "overtemp");
  // The log is the thing to wait for, because the flushed flag that other exit tests wait on stays
  // 0 on this path.
  ASSERT_TRUE(within([&] { return u.log().find("powered down") != std::string::npos; }, 30s)) << u.log();
  EXPECT_NE(u.log().find("error (5, 14): Application terminated."), std::string::npos);
  EXPECT_EQ(u.cfg().data_cache_flushed, 0u) << "the service loop never ran";
  ASSERT_TRUE(u.stop());
  ASSERT_TRUE(u.exited(20s));
  EXPECT_EQ(u.code(), 73) << "halted";
}

TEST_F(Init, MasterCommandsFromTheHostAndHostileOnesRefused) {
  Vt3741Unit u("cmd", "");
  ASSERT_TRUE(within([&] { return u.cfg().CQP != 0; }, 30s)) << u.log();
  const std::uint32_t q = u.cfg().CQP;
  // The queue starts with a 12-byte header, with the read index at 4 and the write index at 8.
  // Eight slots of 24 bytes follow, each holding the command id, the table and four parameters.
  // Slot 1 therefore begins at offset 12 + 24 = 36.
  auto slot = [&](std::uint32_t i, std::uint32_t w) -> volatile std::uint32_t& { return u.word(q + 12 + 24 * i + 4 * w); };
  std::uint32_t write = 0;
  auto send = [&](std::uint32_t id, std::uint32_t table, std::uint32_t p0) {
    // The slot is filled completely before the index moves, because the unit may take the command
    // as soon as it sees the new index.
    slot(write, 0) = id;
    slot(write, 1) = table;
    for (std::uint32_t k = 0; k < 4; ++k) slot(write, 2 + k) = p0 + k;
    // After slot 7 the index returns to 0.
    write = (write + 1) % 8;
    // The release order keeps the slot's words from becoming visible after the index that
    // announces them.
    __atomic_store_n(const_cast<std::uint32_t*>(&u.word(q + 8)), write, __ATOMIC_RELEASE);
    u.step();
    // The call returns once the read index has caught up, so the queue is empty again before the
    // next command is written.
    return within([&] { return u.word(q + 4) == write; }, 20s);
  };
  ASSERT_TRUE(send(1, 0, 5)) << u.log();
  // The parameters were 5, 6, 7 and 8, and the first alone is added.
  EXPECT_EQ(u.at("image_cmd_sum"), 5u);
  // hostile ones are consumed without effect
  ASSERT_TRUE(send(1, 2, 100)) << "a table id past the routes";
  // This id has all bits set and would be -1 in a signed comparison, so it must be refused by more
  // than an upper limit.
  ASSERT_TRUE(send(1, 0xFFFFFFFFu, 100));
  ASSERT_TRUE(send(34, 0, 100)) << "a command id past the table";
  // The three refused commands moved the read index like good ones, yet the handler ran just for
  // the first command.
  EXPECT_EQ(u.at("image_cmd_calls"), 1u);
  // routed: into the mailbox, its first word the command id
  ASSERT_TRUE(send(7, 1, 70));
  const std::uint32_t mb = u.symbol("image_mailbox");
  std::vector<std::uint32_t> words;
  for (std::uint32_t k = 0; k < 6; ++k) words.push_back(static_cast<std::uint32_t>(u.word(mb + 4 * k)));
  EXPECT_EQ(words, (std::vector<std::uint32_t>{7, 1, 70, 71, 72, 73}));
  // a damaged write index is left alone and the unit goes on when the host mends it
  u.word(q + 8) = 99u;
  u.step();
  // The variable write still holds the last good index, so any movement of the unit's read index
  // within 200 ms would show up here.
  EXPECT_FALSE(within([&] { return u.word(q + 4) != write; }, 200ms));
  EXPECT_NE(u.log().find("outside 8 slots"), std::string::npos) << u.log();
  // Putting the good index back makes the queue empty again, and the next command then brings the
  // sum from 5 to 6.
  u.word(q + 8) = write;
  ASSERT_TRUE(send(1, 0, 1)) << u.log();
  EXPECT_EQ(u.at("image_cmd_sum"), 6u);
  ASSERT_TRUE(u.stop()) << u.log();
  ASSERT_TRUE(u.exited(20s));
  EXPECT_EQ(u.code(), 0);
}

TEST_F(Init, HostResetRequestOnLineThree) {
  Vt3741Unit u("hrs", "host_subint=1");
  ASSERT_TRUE(within([&] { return u.at("image_init_done") == 1; }, 30s)) << u.log();
  // The request is written before the interrupt is raised, so the unit finds the 5 when it looks.
  // It answers by setting the flag back to 0 along with the new run state.
  u.word(ZPR_VT3741_CFG + offsetof(zpr_vt3741_cfg, vtzpr_flag)) = 5;
  u.host_interrupt();
  ASSERT_TRUE(within([&] { return u.cfg().cn_runstate == 0x40400u && u.cfg().vtzpr_flag == 0; }, 30s)) << u.log();
  ASSERT_TRUE(u.stop()) << u.log();
  ASSERT_TRUE(u.exited(20s));
}

// A system controller that stops answering after the start: the exit still reports and
// ends at the host's stop, and the host's reset on line 3 still completes.
TEST_F(Init, ASilentControllerKeepsNeitherTheExitNorTheHostResetWaiting) {
  const std::vector<std::string> silent = {"VT3741_SYSCTL_SILENT=1"};
  // The two units share the silent controller but take different paths: one exits by itself and
  // the other is reset by the host.
  Vt3741Unit ex("sxt", "", "exit:3", {}, silent);
  Vt3741Unit rs("srs", "host_subint=1", "", {}, silent);
  // The limit is 60 s rather than the usual 30 s, since waits for the controller have to run out
  // before this line appears.
  ASSERT_TRUE(within([&] { return ex.log().find("error (5, 14): Application terminated.") != std::string::npos; }, 60s))
      << ex.log();
  EXPECT_NE(ex.log().find("system controller: no answer within 1 s"), std::string::npos) << ex.log();
  // The interrupt has to wait for the end of the initialisation, so that the request meets a unit
  // that is already running.
  ASSERT_TRUE(within([&] { return rs.at("image_init_done") == 1; }, 30s)) << rs.log();
  rs.word(ZPR_VT3741_CFG + offsetof(zpr_vt3741_cfg, vtzpr_flag)) = 5;
  rs.host_interrupt();
  ASSERT_TRUE(within([&] { return rs.cfg().cn_runstate == 0x40400u && rs.cfg().vtzpr_flag == 0; }, 60s)) << rs.log();
  for (Vt3741Unit* u : {&ex, &rs}) {
    ASSERT_TRUE(u->stop()) << u->log();
    ASSERT_TRUE(u->exited(20s));
  }
  EXPECT_EQ(ex.code(), 3) << ex.log();
}

TEST_F(Init, TheFlashKeepsItsContentsAcrossPowerCycles) {
  const std::string file = "/tmp/zpr_v41flash" + std::to_string(getpid()) + ".img";
  // A file left by an earlier run would hold old contents, and the first round expects erased
  // flash, which reads as 0xFFFFFFFF.
  std::remove(file.c_str());
  const std::vector<std::string> env = {"ZPR_VT3741_FLASH=" + file};
  // The second pair expects to find the value the first one wrote, so the order of the two rounds
  // matters.
  for (const auto& [value, before] : {std::pair<std::uint32_t, std::uint32_t>{0xA5A51234u, 0xFFFFFFFFu},
                                      {0x0BADF00Du, 0xA5A51234u}}) {
    char mode[32];
    std::snprintf(mode, sizeof mode, "flash:0x%08X", value);
    // The unit is built anew in each round and ends with it, so nothing but the file can carry the
    // value across.
    Vt3741Unit u("fl", "", mode, {}, env);
    ASSERT_TRUE(within([&] { return u.at("image_flash_done") == 1; }, 30s)) << u.log();
    EXPECT_EQ(u.at("image_flash_rc"), 0u);
    EXPECT_EQ(u.at("image_flash_before"), before) << "what the last power cycle left";
    ASSERT_TRUE(u.stop()) << u.log();
    ASSERT_TRUE(u.exited(20s));
  }
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // The file covers the whole flash of 16 MiB, although each round asked for a single value.
  EXPECT_EQ(st.st_size, 0x1000000);
  std::remove(file.c_str());
}

}  // namespace

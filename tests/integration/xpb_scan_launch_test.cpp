// The bus scan the board launcher runs before the images, read by a host process from the
// running board's registry: the slot list of entry 4097 with its firmware records, the board
// entries below it (revision from the id, the CAN slave's and the LIN board's firmware below
// their boards), a board
// whose id register does not read the same twice, and the processor board's revision; the
// FPGA boards, the COM module carrier and the bus link board as the simulator's models answer.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "board_process.hpp"
#include "launcher_fixture.hpp"
#include "zpr/board_directory.hpp"
#include "zpr/board_memory.hpp"
#include "board_name.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::uint32_t kCfg = 0x27FF0000u;  // configuration block through the uncached window

struct Entry {
  std::uint32_t at = 0;
  std::int32_t id = 0;
  std::uint32_t status = 0, version = 0, first_child = 0, next = 0, user = 0, data_offset = 0, data_size = 0;
  std::string name;
};

Entry read_entry(const zpr::BoardMemory& m, std::uint32_t offset) {
  Entry e;
  e.at = kCfg + offset;
  e.id = static_cast<std::int32_t>(m.read32(e.at));
  e.status = m.read32(e.at + 0x04);
  e.version = m.read32(e.at + 0x08);
  e.next = m.read32(e.at + 0x18);
  e.first_child = m.read32(e.at + 0x1C);
  e.user = m.read32(e.at + 0x24);
  e.data_offset = m.read32(e.at + 0x28);
  e.data_size = m.read32(e.at + 0x2C);
  for (std::uint32_t i = 0; i < 32; ++i) {
    char c = static_cast<char>(m.read32(e.at + 0x38 + (i & ~3u)) >> (8 * (i & 3)));
    if (!c) break;
    e.name += c;
  }
  return e;
}

std::vector<Entry> siblings(const zpr::BoardMemory& m, std::uint32_t first) {
  std::vector<Entry> out;
  for (std::uint32_t o = first; o && out.size() < 200; o = out.back().next) out.push_back(read_entry(m, o));
  return out;
}

const Entry* find(const std::vector<Entry>& list, std::int32_t id) {
  for (const auto& e : list)
    if (e.id == id) return &e;
  return nullptr;
}

class ScanLaunch : public zpr::test::LauncherTest {
 protected:
  ScanLaunch() : LauncherTest("scan") {}

  // Starts the board and maps its memory once the image runs.
  std::optional<zpr::BoardMemory> start(const std::string& name, const std::vector<std::string>& items,
                                        const std::vector<std::string>& env = {}) {
    std::vector<std::string> args = {"-b", name};
    for (const auto& i : items) args.insert(args.end(), {"-s", i});
    args.insert(args.end(), {"--", ZPR_SKELETON_BOARD});
    std::vector<std::string> vars = {"ZPR_CLOCK=stepped"};
    vars.insert(vars.end(), env.begin(), env.end());
    launcher_ = zpr::test::spawn_board(ZPR_BOARD_LAUNCHER, vars, args, {"ZPR_CLOCK="});
    zpr::BoardDirectory dir(runtime_ / "boards");
    for (int i = 0; i < 1000 && launcher_ > 0; ++i) {
      if (auto e = dir.find(name)) {
        auto m = zpr::BoardMemory::open(*e);
        for (int j = 0; j < 500 && !(m.ctlReady() && m.ctl().image_anchor); ++j) std::this_thread::sleep_for(10ms);
        return m;
      }
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }

  int stop(const zpr::BoardMemory& m) {
    EXPECT_EQ(m.requestStop(20s), zpr::StopResult::Acknowledged);
    int status = -1;
    waitpid(launcher_, &status, 0);
    launcher_ = 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

std::vector<std::uint32_t> words(const zpr::BoardMemory& m, const Entry& e) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t i = 0; i < e.data_size / 4; ++i) out.push_back(m.read32(kCfg + e.data_offset + 4 * i));
  return out;
}

std::string text(const zpr::BoardMemory& m, const Entry& e, std::uint32_t from = 0) {
  std::string out;
  for (std::uint32_t i = from; i < e.data_size; ++i) {
    char c = static_cast<char>(m.read32(kCfg + e.data_offset + (i & ~3u)) >> (8 * (i & 3)));
    if (!c) break;
    out += c;
  }
  return out;
}

TEST_F(ScanLaunch, HostReadsTheSlotListAndTheBoardEntriesTheScanRecorded) {
  const std::string name = zpr::test::boardName("sc");
  auto m = start(name, {"3=VT6230 0xED000A04", "5=VT6511", "7=VT6230 unstable", "9=VT6450", "revision=3.3.12"});
  ASSERT_TRUE(m && m->ctlReady()) << "board did not start";

  const Entry root = read_entry(*m, m->read32(kCfg + 0x458 + 0x14));
  const std::vector<Entry> top = siblings(*m, root.at - kCfg);
  const Entry* scanner = find(top, 4097);
  ASSERT_NE(scanner, nullptr);
  ASSERT_EQ(scanner->data_size, 128u);
  auto list = [&](unsigned slot, unsigned word) {
    return m->read32(kCfg + scanner->data_offset + 8 * slot + 4 * word);
  };

  // Slot list: the scan's types, -1 for empty slots, a firmware record for the CAN board.
  const struct {
    unsigned slot;
    std::int32_t type;
    bool record;
  } slots[] = {{0, -1, false}, {3, 29, true}, {5, 18, false}, {7, 0, false}, {9, 27, false}, {15, -1, false}};
  for (const auto& s : slots) {
    SCOPED_TRACE("slot " + std::to_string(s.slot));
    EXPECT_EQ(static_cast<std::int32_t>(list(s.slot, 0)), s.type);
    EXPECT_EQ(list(s.slot, 1) != 0, s.record);
  }
  const std::uint32_t record = kCfg + list(3, 1);
  EXPECT_EQ(m->read32(record), 0x0201030Fu) << "standard slave firmware 2.1.3, release";
  EXPECT_EQ(m->read32(record + 8), 1u) << "slave firmware";

  // Board entries under the scanner: revision from the id, the slave firmware below.
  const std::vector<Entry> boards = siblings(*m, scanner->first_child);
  const Entry* can = find(boards, 16392);
  ASSERT_NE(can, nullptr);
  EXPECT_EQ(can->name, "VT6230");
  EXPECT_EQ(can->version >> 16, (5u << 8) | 2u) << "revision 5.2 from id 0xED000A04";
  EXPECT_EQ(can->user, 0x08000000u + 3 * 0x800000u);
  const std::vector<Entry> fw = siblings(*m, can->first_child);
  const Entry* slave = find(fw, 13057);
  ASSERT_NE(slave, nullptr);
  EXPECT_EQ(slave->name, "VT6230 CAN slave firmware");
  EXPECT_EQ(slave->version >> 8, 0x020103u);

  // The LIN board's firmware as the simulator's model answers it: 1.6.2, one burn.
  const Entry* lin = find(boards, 16414);
  ASSERT_NE(lin, nullptr);
  const std::uint32_t lin_fast = 0x08000000u + 9 * 0x800000u;
  EXPECT_EQ(lin->user, lin_fast);
  const std::vector<Entry> lin_children = siblings(*m, lin->first_child);
  const Entry* lin_fw = find(lin_children, 13060);
  ASSERT_NE(lin_fw, nullptr);
  EXPECT_EQ(lin_fw->name, "VT6450 LIN slave firmware");
  EXPECT_EQ(lin_fw->version, 0x0106020Fu);
  EXPECT_EQ(lin_fw->status, 1u);
  ASSERT_EQ(lin_fw->data_size, 20u);
  std::vector<std::uint32_t> block;
  for (std::uint32_t i = 0; i < 5; ++i) block.push_back(m->read32(kCfg + lin_fw->data_offset + 4 * i));
  EXPECT_EQ(block, (std::vector<std::uint32_t>{0, lin_fast, 1, 0, 0}));

  const Entry* timing = find(boards, 16412);
  ASSERT_NE(timing, nullptr);
  EXPECT_EQ(timing->version >> 24, 2u) << "VT6511 with id bits 16-23 zero";

  // The unstable id's bits 16-23 read as all ones: an unknown board, named by its id.
  const Entry* unknown = find(boards, 16384);
  ASSERT_NE(unknown, nullptr);
  EXPECT_EQ(unknown->name.rfind("VTxxxx", 0), 0u) << unknown->name;
  EXPECT_NE(unknown->name.find("EDFF"), std::string::npos) << unknown->name;
  EXPECT_EQ(unknown->user, 0x08000000u + 7 * 0x800000u);

  // The processor board's revision from the description.
  const Entry* board = find(top, 3626);
  ASSERT_NE(board, nullptr);
  EXPECT_EQ(board->version, 0x03030C0Fu);

  EXPECT_EQ(stop(*m), 0);
}

// Boards whose scan waits for their FPGA or reads their modules and slave systems: with
// the models every wait ends on the board's answer (status 1, versions read), none on its
// time-out (version 0, status 2).
TEST_F(ScanLaunch, FpgaComAndLinkBoardsAnswerTheScanFromTheirModels) {
  const std::string name = zpr::test::boardName("sf");
  // Behind the link board: port 3 address 3, port 1 address 10, port 3 address 11.
  auto m = start(name, {"2=VT6522", "4=VT6523", "6=VT6475", "8=VT583"},
                 {"ZPR_SIM_VT583_SLAVES=8:3:3=VT6211,8:1:10=VT6511,8:3:11=VT6230"});
  ASSERT_TRUE(m && m->ctlReady()) << "board did not start";
  const Entry root = read_entry(*m, m->read32(kCfg + 0x458 + 0x14));
  const std::vector<Entry> top = siblings(*m, root.at - kCfg);  // find() points into it
  const Entry* scanner = find(top, 4097);
  ASSERT_NE(scanner, nullptr);
  const std::pair<unsigned, std::int32_t> types[] = {{2, 36}, {4, 39}, {6, 38}, {8, 41}};
  for (const auto& [slot, type] : types)
    EXPECT_EQ(static_cast<std::int32_t>(m->read32(kCfg + scanner->data_offset + 8 * slot)), type) << slot;
  const std::vector<Entry> boards = siblings(*m, scanner->first_child);

  struct Child {
    std::int32_t id;
    const char* name;
    std::uint32_t version;
    const char* text;
  };
  struct Row {
    std::int32_t board;
    unsigned slot;
    const char* part;
    std::vector<Child> children;
  } rows[] = {
      {16420,
       2,
       "XC3S4000",
       {{16422, "FPGA Firmware Version", 0x0100040Fu, "VT6522 FPGA design"},
        {16421, "Piggy-Back Module", 0x0102000Fu, nullptr}}},
      {16426,
       4,
       "unknown",
       {{16428, "FPGA Firmware Version", 0x0201000Fu, nullptr},
        {16429, "FPGA Application", 0, "VT6523 FPGA application"},
        {16427, "Piggy-Back Module", 0x0100000Fu, nullptr}}},
      {16424, 6, nullptr, {{16425, "COM Module VT6455", 0x0100020Fu, nullptr}}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE("board " + std::to_string(r.board));
    const Entry* b = find(boards, r.board);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->status, 1u) << "no wait ended on its time-out";
    EXPECT_EQ(b->user, 0x08000000u + r.slot * 0x800000u);
    if (r.part) { EXPECT_EQ(text(*m, *b), r.part); }
    const std::vector<Entry> children = siblings(*m, b->first_child);
    EXPECT_EQ(children.size(), r.children.size());
    for (const Child& c : r.children) {
      const Entry* e = find(children, c.id);
      ASSERT_NE(e, nullptr) << c.id;
      EXPECT_EQ(e->name, c.name);
      if (c.version) { EXPECT_EQ(e->version, c.version) << c.name; }
      if (c.text) { EXPECT_EQ(text(*m, *e), c.text) << c.name; }
    }
  }
  const std::vector<Entry> vt6523_children = siblings(*m, find(boards, 16426)->first_child);
  const Entry* app = find(vt6523_children, 16429);
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(text(*m, *app, 256), "0x000000016523A001") << "the application's build words";
  EXPECT_EQ(find(siblings(*m, find(boards, 16424)->first_child), 16425)->user, 0x1937u) << "position 0";

  // The link board's port information: its slave systems' boards by port, each port's in
  // link-table order (address << 3 | port - 1 | board type << 7).
  const Entry* link = find(boards, 16431);
  ASSERT_NE(link, nullptr);
  EXPECT_EQ(link->name, "VT583");
  std::vector<std::uint32_t> ports = words(*m, *link);
  ASSERT_EQ(ports.size(), 17u);
  EXPECT_EQ(
      std::vector<std::uint32_t>(ports.begin(), ports.begin() + 5),
      (std::vector<std::uint32_t>{3, 10u << 3 | 0 | 18u << 7, 3u << 3 | 2 | 4u << 7, 11u << 3 | 2 | 29u << 7, 0}));

  EXPECT_EQ(stop(*m), 0);
}

}  // namespace

// The host's command generator against the compact unit's master command server, through
// the board-access library stand-in: commands served on the unit and routed into their
// mailbox, and hostile ones refused while the unit goes on answering.
#include <dlfcn.h>

#include <algorithm>
#include <filesystem>

#include "ProcessorBoardAccessHelper/VTCCmdGen.hpp"
#include "ProcessorBoardAccessHelper/VTCVCMReader.hpp"
#include "vt3741_unit.hpp"
#include "vtp32/vtp32.h"

namespace {

using namespace vt3741_it;

// Two tests drive the unit as a host program would, one through its command queue and one through
// its module registry. Each starts a unit, waits on its shared memory until the start has got far
// enough, loads the bus library by hand and gives the handle to a wrapper that registers this
// process as a host application. The generator or reader then works through that wrapper. Teardown
// runs backwards: unregister, destroy the wrapper, close the library, stop the unit. The two
// anchors are addresses of configuration words, not of the queues themselves.
constexpr std::uint32_t kQueueAnchor = ZPR_VT3741_CFG + offsetof(zpr_vt3741_cfg, CQP);
constexpr std::uint32_t kAckAnchor = ZPR_VT3741_CFG + offsetof(zpr_vt3741_cfg, AQP);

// A runtime directory of its own: the access library's board and application tables are
// shared by every host program of a directory, and other tests lock their boards there.
struct Vt3741CmdGen : testing::Test {
  static void SetUpTestSuite() {
    // mkdtemp writes the final name over the X characters, so it needs a writable string and not a
    // literal.
    std::string pattern = "/tmp/zpr-v41cg.XXXXXX";
    dir_ = mkdtemp(pattern.data());
    setenv("ZPR_RUNTIME_DIR", dir_.c_str(), 1);
    Vt3741Unit::image = ZPR_VT3741_INIT_IMAGE;
  }
  static void TearDownTestSuite() {
    // With an error code the removal cannot throw, so a leftover file does not fail the suite.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  static inline std::string dir_;
};

TEST_F(Vt3741CmdGen, CommandsReachTheUnitAndHostileOnesAreRefused) {
  Vt3741Unit u("cg", "");
  // Both words stay zero until the unit has set up its queues, and the generator is given their
  // addresses, so it must not start earlier.
  ASSERT_TRUE(within([&] { return u.cfg().AQP != 0 && u.cfg().CQP != 0; }, 30s)) << u.log();
  void* lib = dlopen(ZPR_HLIB_DIR "/" VTP32_LIBRARY_BUS, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  {
    // The inner scope destroys the generator and the wrapper before dlclose unmaps the code they
    // call.
    VTCHlibWrapper wrapper;
    wrapper.SetDllHandle(lib);
    std::uint32_t index = 0, board = 0;
    std::int32_t word = 0;
    ASSERT_EQ(wrapper.RegisterHostApp(&index, L"cmdgen3741", &word), 0);
    const std::string name = u.name();
    ASSERT_EQ(wrapper.GetBoardIndex(std::wstring(name.begin(), name.end()), &board), 0);
    std::uint16_t type = 0;
    ASSERT_EQ(wrapper.GetBoardType(board, &type), 0);
    EXPECT_EQ(type, 9);
    VTCCmdGen gen;
    ASSERT_EQ(gen.Initialize(kQueueAnchor, kAckAnchor, &wrapper), 0);
    ASSERT_EQ(wrapper.LockBoard(board), 0);
    const std::uint32_t host = wrapper.GetHostAppIndex();
    // Starting at -1 means a zero seen later was written by the acknowledgement.
    std::int32_t result = -1;

    // The last argument is the table and the four before it are parameters. Command 1 on table 0
    // adds its first parameter to image_cmd_sum, here 5.
    gen.AddCommand(1, 5, 0, 0, 0, 0);
    gen.AddCommand(7, 70, 71, 72, 73, 1);  // table 1: the routed service's mailbox
    gen.AddCommand(2, host, 0, 0, 0, 0);
    ASSERT_EQ(gen.SendAndWaitAck(board, &result), 0) << u.log();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(u.at("image_cmd_sum"), 5u);
    std::vector<std::uint32_t> mailbox;
    for (std::uint32_t k = 0; k < 6; ++k) mailbox.push_back(u.at("image_mailbox", k));
    EXPECT_EQ(mailbox, (std::vector<std::uint32_t>{7, 1, 70, 71, 72, 73}));

    // The refused commands carry 100, so one that slipped through would push the sum far past the
    // expected 5 + 1 = 6.
    gen.AddCommand(1, 100, 0, 0, 0, 9);           // no such table
    gen.AddCommand(1, 100, 0, 0, 0, 0x7FFFFFFF);  // nor this one
    gen.AddCommand(40, 100, 0, 0, 0, 0);          // no such command
    gen.AddCommand(1, 1, 0, 0, 0, 0);
    gen.AddCommand(2, host, 0, 0, 0, 0);
    ASSERT_EQ(gen.SendAndWaitAck(board, &result), 0) << u.log();
    EXPECT_EQ(u.at("image_cmd_sum"), 6u) << "only the good command counted";
    EXPECT_EQ(u.at("image_cmd_calls"), 2u);
    EXPECT_NE(u.log().find("service table id 9 outside the routes"), std::string::npos) << u.log();

    EXPECT_EQ(wrapper.UnlockBoard(board), 0);
    wrapper.UnregisterHostApp(&index);
  }
  dlclose(lib);
  ASSERT_TRUE(u.stop()) << u.log();
  ASSERT_TRUE(u.exited(20s));
  EXPECT_EQ(u.code(), 0);
}

TEST_F(Vt3741CmdGen, TheHostReadsTheRegistryInRegistrationOrder) {
  Vt3741Unit u("vr", "");
  ASSERT_TRUE(within([&] { return u.at("image_init_done") == 1; }, 30s)) << u.log();
  void* lib = dlopen(ZPR_HLIB_DIR "/" VTP32_LIBRARY_BUS, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  {
    VTCHlibWrapper w;
    w.SetDllHandle(lib);
    std::uint32_t index = 0;
    std::int32_t word = 0;
    ASSERT_EQ(w.RegisterHostApp(&index, L"vcm3741", &word), 0);
    VTCVCMReader reader;
    reader.Initialize(&w, 1);
    const std::string name = u.name();
    reader.SetBoard(std::wstring(name.begin(), name.end()));
    ASSERT_EQ(reader.ReadModules(0), 0) << u.log();
    std::vector<std::int32_t> ids;
    for (std::int32_t i = 0; i < reader.GetModuleCount(); ++i) ids.push_back(reader.GetModule(i)->lId);
    std::vector<std::int32_t> wanted = {4128, 4357, 4370, 4386, 4617};
    std::vector<std::int32_t> seen;
    // Filtering keeps the registry's own order and lets other modules stand between the wanted
    // ones, while a wanted id registered twice would break the comparison.
    for (auto id : ids)
      if (std::find(wanted.begin(), wanted.end(), id) != wanted.end()) seen.push_back(id);
    EXPECT_EQ(seen, wanted) << testing::PrintToString(ids);
    for (std::int32_t i = 0; i < reader.GetModuleCount(); ++i) {
      if (reader.GetModule(i)->lId == 4357) {
        std::wstring text;
        reader.GetModuleName(i, text);
        EXPECT_EQ(text, L"Torlib3741");
        EXPECT_EQ(reader.GetModule(i)->ulVersion, 0x0301010Fu);
      }
    }
    w.UnregisterHostApp(&index);
  }
  dlclose(lib);
  ASSERT_TRUE(u.stop());
  ASSERT_TRUE(u.exited(20s));
}

}  // namespace

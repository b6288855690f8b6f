// The test manager server's hardware access to a board on the network (QLNET) across real
// boundaries: zprnetboard boards in network namespaces of their own serve the engine's ONC
// program; zprdevaccsvc and this process sit in the host namespace. The access finds the
// board by address, marks its application valid, walks its registry, opens its handles and
// moves values through the engine; board 1 answers every engine call with a failure.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <sys/time.h>

#include "ApplCtlAP/VtApplMan.h"
#include "Board.hpp"
#include "HardwareAccessQLNET.hpp"
#include "Sequence.hpp"
#include "Sequences.hpp"
#include "ServerModule.hpp"
#include "ServerObject.hpp"
#include "child_process.hpp"
#include "him_suite.hpp"
#include "manager_board.hpp"
#include "manager_messages.hpp"
#include "sysman_appl.hpp"
#include "zpr/com/errorinfo.hpp"

namespace fs = std::filesystem;
using namespace zpr::manager;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint16_t kEventPort = 9942;
constexpr std::uint16_t kEchoPort = 9943;
constexpr std::int32_t kBoardStatus = -8210;

std::string description(HRESULT hr) {
  RaiseComError(hr);
  return zpr::com::utf8FromUtf16(zpr::com::takeErrorDetails(hr).description);
}

class ManagerQlnet : public himnet::TwoBoardSuite<ManagerQlnet> {
 protected:
  static void SetUpTestSuite() {
    if (!himnet::canMakeNamespaces()) return;
    ::signal(SIGPIPE, SIG_IGN);
    dir = fs::temp_directory_path() / ("zpr-manager-qlnet-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    ::setenv("ZPR_REGISTRY_DIR", (dir / "registry").c_str(), 1);
    ::setenv("ZPR_ETS_INSTANCE", ("." + std::to_string(::getpid())).c_str(), 1);
    messages = std::make_unique<managermessages::Messages>(dir / "msgsvc.log");
    if (!messages->ok()) return;
    net = std::make_unique<himnet::HimNet>(2);
    if (!net->ok() || !net->enterHost()) return;
    // Board 0's sequence has no data streams: the server would start its streaming server
    // for them, which this process does not serve.
    for (int i = 0; i < 2; ++i)
      boards[i] =
          net->startBoard(i, ZPR_NETBOARD,
                          "--type 3615 --type-name VT3615 --id " + std::to_string(301 + i) + " --events " +
                              net->hostAddress() + ":" + std::to_string(kEventPort) + " --knob engine-sequence:seq" +
                              (i == 1 ? " --knob engine-status:" + std::to_string(kBoardStatus)
                                      : " --fifo-echo " + std::to_string(kEchoPort) + " --knob engine-streams:0"));
    service = net->startInHost({ZPR_DEVACCSVC, "--stdin", "--event-port", std::to_string(kEventPort)});
  }

  static void TearDownTestSuite() {
    messages.reset();
    himnet::TwoBoardSuite<ManagerQlnet>::TearDownTestSuite();
  }

  static inline std::unique_ptr<managermessages::Messages> messages;

  // Discovery is asked again on a busy machine, where an answer may come late.
  static std::unique_ptr<VtCHardwareAccessQLNET> connected(int i) {
    std::unique_ptr<VtCHardwareAccessQLNET> hw;
    HRESULT hr = zpr::com::E_FAIL;
    for (int attempt = 0; attempt < 3 && zpr::com::FAILED(hr); ++attempt) {
      hw = std::make_unique<VtCHardwareAccessQLNET>(net->boardAddress(i));
      hr = hw->Connect();
    }
    EXPECT_EQ(hr, zpr::com::S_OK) << description(hr);
    return hw;
  }

  // The address of the board's entry with the id, as the engine names it.
  static std::uint32_t entryOf(VtCHardwareAccess& hw, long id) {
    int st = -1;
    unsigned long address = 0;
    hw.engine().vtzpr_rpc_get_vcm_address(id, &st, &address);
    EXPECT_EQ(st, 0);
    return std::uint32_t(address);
  }
  // The board's sequence, opened as a handle on its script control entry.
  static vtzpr_handle sequenceOf(VtCHardwareAccess& hw) {
    vtzpr_handle h;
    EXPECT_EQ(hw.OpenHandle(h, entryOf(hw, 0x1613)), zpr::com::S_OK);
    return h;
  }
};

TEST_F(ManagerQlnet, FoundByAddressAndItsEngineServed) {
  int type = -1;
  {
    VtCHardwareAccess probe(net->boardAddress(0), HLIB_BUS);
    bool found = false;
    for (int attempt = 0; attempt < 3 && !found; ++attempt) found = probe.GetConnectionType(net->boardAddress(0), type);
    EXPECT_TRUE(found);
  }
  EXPECT_EQ(type, HLIB_QLNET);
  auto hw = connected(0);
  EXPECT_EQ(hw->connectionType(), HLIB_QLNET);
  EXPECT_EQ(std::uint32_t(hw->boardIndex()), address(0));
  EXPECT_EQ(hw->boardType(), kQlnetBoardType);
  EXPECT_EQ(hw->IsAlive(true), zpr::com::S_OK);

  std::uint32_t engine = kNoEntry;
  ASSERT_EQ(hw->FindEngineModule(engine), zpr::com::S_OK);
  ASSERT_NE(engine, kNoEntry);
  vcm_module_descriptor_struct module{};
  ASSERT_EQ(hw->ReadEntry(engine, module), zpr::com::S_OK);
  EXPECT_STREQ(module.name, "Zephrun Module");
  EXPECT_EQ(module.version, 0x01080000u);

  vtzpr_handle seq = sequenceOf(*hw);
  EXPECT_NE(seq.sequence_id, 0u);
  int n = 0;
  ASSERT_EQ(hw->NumberOfVariables(&seq, n), zpr::com::S_OK);
  ASSERT_EQ(n, 1);
  vtzpr_dynamic_variableobject_export v{};
  ASSERT_EQ(hw->VariableInfo(&seq, 0, v), zpr::com::S_OK);
  double value = 0;
  ASSERT_EQ(hw->WriteValue(&seq, v.address, -3.5), zpr::com::S_OK);
  ASSERT_EQ(hw->ReadValue(&seq, v.address, value), zpr::com::S_OK);
  EXPECT_EQ(value, -3.5);
  std::uint32_t word = 0;
  EXPECT_TRUE(zpr::com::FAILED(hw->ReadWord(&seq, v.address, word))) << "the engine moves 64-bit values only";
}

TEST_F(ManagerQlnet, TheHostCallsEntryOpensAFifoToTheBoard) {
  auto hw = connected(0);
  const std::uint32_t hostCalls = entryOf(*hw, 0x1614);
  vtzpr_handle fifo;
  ASSERT_EQ(hw->OpenHandle(fifo, hostCalls), zpr::com::S_OK);
  ASSERT_NE(fifo.fifo_client, nullptr);
  void* const first = fifo.fifo_client;
  EXPECT_EQ(hw->OpenHandle(fifo, hostCalls), zpr::com::S_OK);
  EXPECT_EQ(fifo.fifo_client, first) << "an open handle is kept, not opened again";
  mpipe_properties p{};
  ASSERT_EQ(hw->PipeProperties(fifo, p), zpr::com::S_OK);
  EXPECT_EQ(p.in_queue.size, 4096u);
  unsigned char buffer[64];
  int got = 0;
  for (const auto until = Clock::now() + std::chrono::seconds(30); got == 0 && Clock::now() < until;) {
    got = hw->PipeReceive(fifo, buffer, sizeof buffer);
    if (got == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_GT(got, 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), std::size_t(got)), "echo:x");
  EXPECT_EQ(hw->CloseHandle(fifo), zpr::com::S_OK);
  EXPECT_EQ(fifo.fifo_client, nullptr);
}

TEST_F(ManagerQlnet, EngineFailuresAreMappedAndNobodyIsNotFound) {
  auto hw = connected(1);
  vtzpr_handle seq = sequenceOf(*hw);
  double value = 42.0;
  EXPECT_TRUE(zpr::com::FAILED(hw->ReadValue(&seq, 8, value)));
  EXPECT_EQ(value, 42.0) << "a failed read leaves the value alone";
  EXPECT_TRUE(zpr::com::FAILED(hw->WriteValue(&seq, 8, 1.0)));

  int type = 5;
  VtCHardwareAccess probe(net->boardAddress(7), HLIB_BUS);
  EXPECT_FALSE(probe.GetConnectionType(net->boardAddress(7), type));
  EXPECT_EQ(type, -1);
  VtCHardwareAccessQLNET nobody(net->boardAddress(7));
  EXPECT_TRUE(zpr::com::FAILED(nobody.Connect()));
  EXPECT_EQ(qlnetBoardIndex("board-alias"), -1) << "an alias has the index of an invalid address";
}

// Stopping the application on the board ends its validity: the next liveness question
// reports error 24 once it has seen the board's event.
TEST_F(ManagerQlnet, AStoppedApplicationIsNoLongerAlive) {
  auto hw = connected(0);
  ASSERT_EQ(hw->IsAlive(true), zpr::com::S_OK);
  ASSERT_TRUE(boards[0].send("events 1 0x11E00005"));
  HRESULT hr = zpr::com::S_OK;
  for (const auto until = Clock::now() + std::chrono::seconds(30); hr == zpr::com::S_OK && Clock::now() < until;) {
    hr = hw->IsAlive(true);
    if (hr == zpr::com::S_OK) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_NE(description(hr).find("no longer valid"), std::string::npos) << description(hr);
  EXPECT_EQ(hw->IsAlive(false), zpr::com::E_FAIL);
}

// A board made by address through the server runs the connect road over QLNET: found as a
// network board, its engine found, its application's name and build time read and checked
// against the file on the PC (the board tells the build time as YYYYMMDDhhmmss, the
// platform manager the file's as YYYYMMDDhhmm.ss: the same time passes), the engine's
// registry walked (its pipes below the engine's entry, its sequence found), and the board
// object made, whose sequence collection holds the board's sequence, which starts.
TEST_F(ManagerQlnet, ABoardMadeByAddressWalksItsRegistryAndStartsItsSequence) {
  const fs::path app = dir / "road-app.x";
  std::ofstream(app) << "image";
  std::tm local{};
  local.tm_year = 2009 - 1900;
  local.tm_mon = 11;
  local.tm_mday = 31;
  local.tm_hour = 18;
  local.tm_min = 59;
  local.tm_sec = 59;
  local.tm_isdst = -1;
  const std::int64_t built = std::mktime(&local);
  const timeval times[2] = {{time_t(built), 0}, {time_t(built), 0}};
  ASSERT_EQ(::utimes(app.c_str(), times), 0);

  const std::uint32_t id = himnet::registerApplication(address(0));
  ASSERT_NE(id, 0u);
  {
    VtCErrorListPool p(3, 20, 4, 300, 0);
    void* device = himnet::deviceOf(p, address(0));
    ASSERT_NE(device, nullptr);
    void* access = nullptr;
    ASSERT_EQ(VtHIM_createAccessRestrictionHandle(p, device, &access), 0);
    EXPECT_EQ(VtApplMan_setApplParameter(p, device, access, id, 1002, app.c_str(), long(app.string().size() + 1)), 0);
    EXPECT_EQ(VtApplMan_setApplParameter(p, device, access, id, 1004, &built, 8), 0);
    VtHIM_deleteAccessRestrictionHandle(p, access);
    VtHIM_deleteDeviceHandle(p, device);
  }

  setPlatformManagerPath(ZPR_PLATFORMMANAGER);
  auto server = zpr::com::makeObject<VtCZephrunManager>();
  ASSERT_EQ(server->FinalConstruct(), zpr::com::S_OK);
  std::string text;
  zpr::com::ComPtr<IDispatch> board;
  const HRESULT hr = managerboard::getBoard(*server.get(), net->boardAddress(0), board, text);
  setPlatformManagerPath({});
  ASSERT_EQ(hr, zpr::com::S_OK) << text;
  zpr::com::ComPtr<IRTSequences> sequences;
  ASSERT_EQ(managerboard::sequencesOf(*board.get(), sequences), zpr::com::S_OK);
  std::int32_t count = -1;
  ASSERT_EQ(sequences->get_Count(&count), zpr::com::S_OK);
  EXPECT_EQ(count, 1) << "the board's sequence, found by the walk below the engine"
                      << childproc::slurp(dir / "msgsvc.log");
  zpr::com::ComPtr<IRTSequence> sequence;
  ASSERT_EQ(sequences->Item(zpr::com::Variant::i4(0), sequence.put()), zpr::com::S_OK);
  zpr::com::Bstr name;
  ASSERT_EQ(sequence->get_Name(name.put()), zpr::com::S_OK);
  EXPECT_EQ(name.utf8(), "seq");
  std::int32_t sequenceId = 0;
  EXPECT_EQ(sequence->get_Id(&sequenceId), zpr::com::S_OK);
  EXPECT_EQ(std::uint32_t(sequenceId), entryOf(*connected(0), 0x1601)) << "the sequence is its registry entry";
  // Started through the server: the run command with the arguments reaches the board's engine.
  const zpr::com::Variant arguments = zpr::com::Variant::bytes({0x80, 0x02, 0x4E, 0x2E});  // a pickled None
  ASSERT_EQ(sequence->Start(arguments.parray), zpr::com::S_OK);
  {
    auto hw = connected(0);
    vtzpr_handle seq = sequenceOf(*hw);
    rt_sequence_state state = sesNew;
    EXPECT_EQ(hw->SequenceState(&seq, state), zpr::com::S_OK);
    EXPECT_EQ(int(state), 4) << "the stand-in engine's state after a run";
  }
  sequence = nullptr;
  sequences = nullptr;
  board = nullptr;
  server = nullptr;
}

}  // namespace

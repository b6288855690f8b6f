// The engine host API over the network (connection type QLNET) across real boundaries: two
// zprnetboard boards in their own network namespaces serve the engine's ONC program behind
// their portmappers; zprdevaccsvc and this process sit in the host namespace. A client
// connects by address and drives the engine's registry, a sequence, dynamic variables and
// data streams; the boards log every call they get.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iterator>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "ApplCtlAP/VtApplMan.h"
#include "VTZephrunAP/VtZPRRPCClient.hpp"
#include "VtErrorHandling/VtCErrorManager.h"
#include "VtHIMAp/VtHIMApi.h"
#include "VtHIMAp/VtHIMEvents.h"
#include "VtOncRpc/VtHIMNLFifo.h"
#include "board_watcher.hpp"
#include "him_suite.hpp"
#include "sysman_appl.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint16_t kEventPort = 9942;
constexpr std::uint16_t kEchoPort = 9943;  // board 0's FIFO peer, named by its HostCalls entry
const std::string kLongName(255, 'n');     // the longest name a sequence has
constexpr std::int32_t kBoardStatus = -8210;

std::string slurp(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class ZprQlnet : public himnet::TwoBoardSuite<ZprQlnet> {
 protected:
  static fs::path boardLog(int i) { return dir / ("board" + std::to_string(i) + ".log"); }

  static void SetUpTestSuite() {
    if (!himnet::canMakeNamespaces()) return;
    ::signal(SIGPIPE, SIG_IGN);
    dir = fs::temp_directory_path() / ("zpr-qlnet-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    ::setenv("ZPR_REGISTRY_DIR", (dir / "registry").c_str(), 1);
    ::setenv("ZPR_ETS_INSTANCE", ("." + std::to_string(::getpid())).c_str(), 1);
    VtCErrorManager::getInstance();
    net = std::make_unique<himnet::HimNet>(2);
    if (!net->ok() || !net->enterHost()) return;
    // Board 1 answers every state with a failure status.
    for (int i = 0; i < 2; ++i)
      boards[i] = net->startBoard(i, ZPR_NETBOARD,
                                  "--type 3615 --type-name VT3615 --id " + std::to_string(201 + i) + " --log " +
                                      boardLog(i).string() + " --events " + net->hostAddress() + ":" +
                                      std::to_string(kEventPort) + " --knob engine-sequence:" + kLongName +
                                      (i == 1 ? " --knob engine-status:" + std::to_string(kBoardStatus)
                                              : " --fifo-echo " + std::to_string(kEchoPort)));
    service = net->startInHost({ZPR_DEVACCSVC, "--stdin", "--event-port", std::to_string(kEventPort)});
  }

  // A client connected to board i.
  static std::unique_ptr<VtZPRRPCClient> connected(int i) {
    auto client = std::make_unique<VtZPRRPCClient>();
    std::string host = net->boardAddress(i);
    int st = -1;
    // Discovery is asked again on a busy machine, where an answer may come late.
    for (int attempt = 0; attempt < 3 && st != 0; ++attempt) st = client->connect(host.data(), nullptr, QLNET);
    EXPECT_EQ(st, 0);
    return client;
  }

  // The sequence the board holds from its start (found as the address of its entry).
  static vtzpr_handle sequenceOf(VtZPRRPCClient& client) {
    int st = -1;
    unsigned long address = 0;
    client.vtzpr_rpc_get_vcm_address(0x1601, &st, &address);
    EXPECT_EQ(st, 0);
    vtzpr_handle h;
    h.sequence_id = static_cast<std::uint32_t>(address);
    return h;
  }
};

TEST_F(ZprQlnet, ConnectByAddressAndNotTwice) {
  auto client = connected(0);
  EXPECT_EQ(client->connection_type(), QLNET);
  std::string host = net->boardAddress(0);
  EXPECT_EQ(client->connect(host.data(), nullptr, QLNET), VTZPR_ALREADY_CONNECTED);
  EXPECT_EQ(client->disconnect(), 0);
  EXPECT_EQ(client->connection_type(), -1);
  // The kept device serves the next connect.
  EXPECT_EQ(client->connect(host.data(), nullptr, QLNET), 0);

  // An address no board has: nothing is kept, and the same object connects afterwards.
  VtZPRRPCClient other;
  std::string nobody = net->boardAddress(7);
  EXPECT_NE(other.connect(nobody.data(), nullptr, QLNET), 0);
  EXPECT_EQ(other.connection_type(), -1);
  int st = 0;
  unsigned long address = 0;
  other.vtzpr_rpc_get_vcm_address(0x1600, &st, &address);
  EXPECT_EQ(st, VTZPR_NO_RPC_CLIENT);
}

// Each connect makes an event client (a FIFO of its own); a reconnect on the kept device must
// delete the previous one, or every cycle leaves its descriptors open.
TEST_F(ZprQlnet, ReconnectingLeavesNoEventClientBehind) {
  auto client = connected(0);
  std::string host = net->boardAddress(0);
  auto descriptors = [] { return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{}); };
  constexpr int kCycles = 8;
  std::ptrdiff_t first = 0;
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    ASSERT_EQ(client->disconnect(), 0);
    ASSERT_EQ(client->connect(host.data(), nullptr, QLNET), 0) << "cycle " << cycle;
    if (cycle == 0) first = descriptors();
  }
  // Some slack for a descriptor another thread holds for a moment; a leak is one a cycle.
  EXPECT_LT(descriptors() - first, kCycles / 2) << "open descriptors grew with the reconnects";
}

TEST_F(ZprQlnet, RegistryReadsAndHandles) {
  auto client = connected(0);
  int st = -1;
  unsigned long root = 0, global = 0, hostCalls = 0;
  client->vtzpr_rpc_get_vcm_address(0x1600, &st, &root);
  ASSERT_EQ(st, 0);
  vcm_module_descriptor_struct module{};
  client->vtzpr_rpc_read_vcm_module(root, &st, &module);
  ASSERT_EQ(st, 0);
  EXPECT_EQ(module.module_id, 0x1600);
  EXPECT_EQ(module.version, 0x01080000u);
  EXPECT_STREQ(module.name, "Zephrun Module");

  client->vtzpr_rpc_get_vcm_address(0x1610, &st, &global);
  ASSERT_EQ(st, 0);
  int kind = 0, value = 0;
  client->vtzpr_rpc_read_vcm_memory(global, &st, &kind, &value);
  EXPECT_EQ(st, 0);
  EXPECT_EQ(kind, 2);
  EXPECT_EQ(value, -1);
  vtzpr_handle control;
  EXPECT_EQ(client->vtzpr_rpc_open_handle(global, &control), 0);
  EXPECT_EQ(control.sequence_id, 0xFFFFFFFFu);

  // Board 1 has no FIFO peer: its HostCalls entry has nothing to open.
  auto other = connected(1);
  other->vtzpr_rpc_get_vcm_address(0x1614, &st, &hostCalls);
  ASSERT_EQ(st, 0);
  vtzpr_handle none;
  none.sequence_id = 5;
  EXPECT_EQ(other->vtzpr_rpc_open_handle(hostCalls, &none), 0);
  EXPECT_EQ(none.sequence_id, 0u) << "kind 4: an all-zero handle";
  unsigned char byte = 1;
  EXPECT_EQ(other->vtzpr_pipe_send(&none, &byte, 1), VTZPR_WRONG_HANDLE);

  // An address the board has no entry at: the engine's status.
  client->vtzpr_rpc_read_vcm_memory(0x1234, &st, &kind, &value);
  EXPECT_EQ(st, -8205);
}

// A kind-3 entry names a FIFO port on the board: the handle is a FIFO client to it, and the
// board's peer gets the framed 'x' first (its echo comes back).
TEST_F(ZprQlnet, KindThreeHandleIsAFifoToTheBoard) {
  auto client = connected(0);
  int st = -1, kind = 0, value = 0;
  unsigned long hostCalls = 0;
  client->vtzpr_rpc_get_vcm_address(0x1614, &st, &hostCalls);
  ASSERT_EQ(st, 0);
  client->vtzpr_rpc_read_vcm_memory(hostCalls, &st, &kind, &value);
  EXPECT_EQ(kind, 3);
  EXPECT_EQ(value, kEchoPort);
  vtzpr_handle fifo;
  ASSERT_EQ(client->vtzpr_rpc_open_handle(hostCalls, &fifo), 0);
  ASSERT_NE(fifo.fifo_client, nullptr);
  EXPECT_EQ(fifo.sequence_id, 0u);

  auto receive = [&] {
    unsigned char buffer[64];
    const auto until = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < until) {
      const int n = client->vtzpr_fifo_receive(fifo.fifo_client, buffer, sizeof buffer);
      if (n != 0)
        return n > 0 ? std::string(reinterpret_cast<char*>(buffer), static_cast<std::size_t>(n))
                     : "<" + std::to_string(n) + ">";
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::string("<nothing>");
  };
  EXPECT_EQ(receive(), "echo:x");
  unsigned char ping[] = {'p', 'i', 'n', 'g'};
  EXPECT_EQ(client->vtzpr_pipe_send(&fifo, ping, 4), 4);
  EXPECT_EQ(receive(), "echo:ping");
  client->vtzpr_close_handle(&fifo);
  client->vtzpr_close_handle(&fifo);  // a second close finds nothing to delete
  EXPECT_EQ(fifo.fifo_client, nullptr);

  // Without a network connection there is no board to open a FIFO to.
  VtZPRRPCClient unconnected;
  void* none = reinterpret_cast<void*>(1);
  unconnected.vtzpr_create_fifo_client(kEchoPort, &st, &none);
  EXPECT_EQ(st, VTZPR_FIFO_FAILED);
  EXPECT_EQ(none, nullptr);
}

TEST_F(ZprQlnet, SequenceInfoStateCommandsAndException) {
  auto client = connected(0);
  vtzpr_handle seq = sequenceOf(*client);
  ASSERT_NE(seq.sequence_id, 0u);
  int st = -1;
  rt_sequence_info info;
  std::memset(&info, 0x5A, sizeof info);
  client->vtzpr_rpc_get_sequence_info(&seq, &st, &info);
  ASSERT_EQ(st, 0);
  EXPECT_EQ(std::string(info.name), kLongName) << "255 characters, terminated";
  EXPECT_EQ(std::string(info.file_name), kLongName.substr(0, 255));
  EXPECT_EQ(std::string(info.description).substr(0, 9), "sequence ");
  EXPECT_EQ(info.reserved[0], 0x5A5A5A5Au) << "the reserved words are not written";

  rt_sequence_state state = sesError;
  client->vtzpr_rpc_get_sequence_state(&seq, &st, &state);
  EXPECT_EQ(st, 0);
  EXPECT_EQ(state, sesNew);

  unsigned char pickled[] = {0x80, 0x02, 0x29};
  client->vtzpr_rpc_send_command_wrapper(&seq, RT_SEQ_COMMAND_RUN, &st, "%r", byte_array_t{3, pickled});
  EXPECT_EQ(st, 0);
  client->vtzpr_rpc_get_sequence_state(&seq, &st, &state);
  EXPECT_EQ(state, sesRunning);
  client->vtzpr_rpc_send_command_wrapper(&seq, RT_SEQ_COMMAND_RUN, &st, "%r", byte_array_t{0, nullptr});
  EXPECT_EQ(st, 0);

  // Formats that do not fit their command: -8001 and nothing reaches the board.
  vtzpr_handle control;
  control.sequence_id = 0xFFFFFFFFu;
  const std::size_t before = count(slurp(boardLog(0)), "engine 5 ");
  client->vtzpr_rpc_send_command_wrapper(&control, RT_GL_COMMAND_REMOVE, &st, "%u", 7u);
  EXPECT_EQ(st, -8001);
  client->vtzpr_rpc_send_command_wrapper(&seq, RT_SEQ_COMMAND_STOP, &st, "%r", byte_array_t{3, pickled});
  EXPECT_EQ(st, -8001) << "a block on a command other than run";
  client->vtzpr_rpc_send_command_wrapper(&control, RT_GL_COMMAND_REMOVE, &st, "%d", 7);
  EXPECT_EQ(st, 0);
  const std::string log = slurp(boardLog(0));
  EXPECT_EQ(count(log, "engine 5 "), before + 1);
  EXPECT_NE(log.find("engine 5 global 1 command 1 target 7 block 0"), std::string::npos);
  EXPECT_NE(log.find("engine 5 global 0 command 20 target " + std::to_string(seq.sequence_id) + " block 3"),
            std::string::npos);
  EXPECT_NE(log.find("engine 5 global 0 command 20 target " + std::to_string(seq.sequence_id) + " block 0"),
            std::string::npos);

  rt_sequence_exception exception{};
  client->vtzpr_rpc_get_last_exception(&seq, &st, &exception);
  EXPECT_EQ(st, 0);
  EXPECT_STREQ(exception.type, "exceptions.ValueError");
  EXPECT_STREQ(exception.value, "bad gain");
  EXPECT_EQ(std::string(exception.traceback).rfind("Traceback", 0), 0u);
}

TEST_F(ZprQlnet, AFailureStatusKeepsTheOutputs) {
  auto client = connected(1);
  vtzpr_handle seq = sequenceOf(*client);
  int st = 0;
  auto state = static_cast<rt_sequence_state>(99);
  client->vtzpr_rpc_get_sequence_state(&seq, &st, &state);
  EXPECT_EQ(st, kBoardStatus);
  EXPECT_EQ(state, static_cast<rt_sequence_state>(99));
  // A sequence the board does not have.
  vtzpr_handle unknown;
  unknown.sequence_id = 77;
  rt_sequence_info info{};
  info.state = 42;
  client->vtzpr_rpc_get_sequence_info(&unknown, &st, &info);
  EXPECT_EQ(st, -8205);
  EXPECT_EQ(info.state, 42u);
}

TEST_F(ZprQlnet, DynamicVariablesAndDataStreams) {
  auto client = connected(0);
  vtzpr_handle seq = sequenceOf(*client);
  int st = -1, n = 0;
  client->vtzpr_rpc_get_number_of_dynvars(&seq, &st, &n);
  EXPECT_EQ(st, 0);
  EXPECT_EQ(n, 1);
  vtzpr_dynamic_variableobject_export v{};
  client->vtzpr_rpc_get_dynvar_info(&seq, &st, 0, &v);
  ASSERT_EQ(st, 0);
  EXPECT_EQ(v.data_type, 4u);
  EXPECT_STREQ(v.name, "gain");
  EXPECT_STREQ(v.path_name, "model/controller/gain");
  double value = 0;
  client->vtzpr_rpc_read_dynvar(&seq, &st, v.address, &value);
  EXPECT_EQ(st, 0);
  EXPECT_EQ(value, 2.5);
  double written = -7.25;
  client->vtzpr_rpc_write_dynvar(&seq, &st, v.address, &written);
  EXPECT_EQ(st, 0);
  client->vtzpr_rpc_read_dynvar(&seq, &st, v.address, &value);
  EXPECT_EQ(value, -7.25);

  client->vtzpr_rpc_get_number_of_data_streams(&seq, &st, seq.sequence_id, &n);
  EXPECT_EQ(st, 0);
  EXPECT_EQ(n, 1);
  byte_array_t description{0, nullptr};
  client->vtzpr_rpc_get_datastream_info(&seq, &st, seq.sequence_id, 0, &description);
  ASSERT_EQ(st, 0);
  ASSERT_EQ(description.length, 256u);
  for (std::uint32_t i = 0; i < 256; ++i) ASSERT_EQ(description.bytes[i], 255 - i) << i;
  std::free(description.bytes);
  client->vtzpr_rpc_get_datastream_info(&seq, &st, seq.sequence_id, 1, &description);
  EXPECT_EQ(st, -8205);
}

TEST_F(ZprQlnet, NoFileCopyNoInitNoCreate) {
  auto client = connected(0);
  vtzpr_handle control;
  control.sequence_id = 0xFFFFFFFFu;
  int st = 0;
  client->vtzpr_rpc_init(&control, "model.trz", "stdlib.bcg", &st);
  EXPECT_EQ(st, VTZPR_COPY_FAILED);
  client->vtzpr_rpc_init(&control, nullptr, "stdlib.bcg", &st);
  EXPECT_EQ(st, VTZPR_NULL_FILE);
  unsigned long id = 0;
  client->vtzpr_rpc_create_sequence(&control, "seq.bcg", byte_array_t{0, nullptr}, scPreComputation, 1, "d", 0, &st,
                                    &id);
  EXPECT_EQ(st, VTZPR_COPY_FAILED);
  const std::string log = slurp(boardLog(0));
  EXPECT_EQ(log.find("engine 2 "), std::string::npos);
  EXPECT_EQ(log.find("engine 4 "), std::string::npos);
}

TEST_F(ZprQlnet, ApplicationValidityFollowsTheBoardsEvents) {
  auto client = connected(0);
  int st = -1;
  client->vtzpr_rpc_set_appl_valid(1, &st);
  EXPECT_EQ(st, 0);
  EXPECT_EQ(client->vtzpr_rpc_is_appl_valid(&st), 1);
  EXPECT_EQ(st, 0);
  ASSERT_TRUE(boards[0].send("events 1 0x11E00005"));
  const auto until = Clock::now() + std::chrono::seconds(30);
  int valid = 1;
  while (valid == 1 && Clock::now() < until) {
    valid = client->vtzpr_rpc_is_appl_valid(&st);
    if (valid == 1) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(valid, 0) << "a stopped application is no longer the valid one";
  EXPECT_EQ(st, 0);
  client->vtzpr_rpc_set_debug_output(3, &st);
  EXPECT_EQ(st, 0);
  EXPECT_NE(slurp(boardLog(0)).find("engine 12 level 3"), std::string::npos);
}

}  // namespace

// The board's application through the application manager: nothing to do while the board
// has none; started and stopped once it has one, the stop clearing validity.
TEST_F(ZprQlnet, ApplicationControl) {
  auto client = connected(0);
  EXPECT_EQ(client->vtzpr_sm_get_appl_state(), 0);
  EXPECT_EQ(client->vtzpr_sm_start_appl(), 0);
  EXPECT_EQ(client->vtzpr_sm_stop_appl(), 0);
  EXPECT_EQ(count(slurp(boardLog(0)), "sysman 6 "), 0u) << "no application: nothing started";
  EXPECT_EQ(client->vtzpr_sm_load_file("model.trz", "d"), VTZPR_COPY_FAILED);

  // An application on the board, downloaded, initialised and applied.
  ASSERT_NE(himnet::registerApplication(address(0)), 0u);

  int st = -1;
  client->vtzpr_rpc_set_appl_valid(1, &st);
  ASSERT_EQ(st, 0);
  const int before = client->vtzpr_sm_get_appl_state();
  EXPECT_GE(before, 0);
  EXPECT_EQ(client->vtzpr_sm_start_appl(), 0);
  // The states as the application manager numbers them.
  const int running = client->vtzpr_sm_get_appl_state();
  EXPECT_GE(running, 0);
  EXPECT_NE(running, before);
  EXPECT_EQ(count(slurp(boardLog(0)), "sysman 6 "), 1u);
  EXPECT_EQ(client->vtzpr_sm_stop_appl(), 0);
  const int stopped = client->vtzpr_sm_get_appl_state();
  EXPECT_GE(stopped, 0);
  EXPECT_NE(stopped, running);
  std::printf("application states: applied %d, running %d, stopped %d\n", before, running, stopped);
  const auto until = Clock::now() + std::chrono::seconds(30);
  int valid = 1;
  while ((valid = client->vtzpr_rpc_is_appl_valid(&st)) == 1 && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(valid, 0) << "stopping the application clears validity";
}

// The application's name and build time as the server compares them: nothing readable
// while board 1 has no application (the outputs untouched), then the name and the build
// time in local time as 14 digits, across a change of year and of summer time.
TEST_F(ZprQlnet, ApplicationInfoStrings) {
  auto client = connected(1);
  char sentinel = 0;
  char *name = &sentinel, *stamp = &sentinel, *third = &sentinel, *fourth = &sentinel;
  int st = 0;
  client->vtzpr_sm_create_appl_info_strings(&name, &stamp, &third, &fourth, &st);
  EXPECT_EQ(st, VTZPR_NO_APPL_INFO);
  EXPECT_TRUE(name == &sentinel && stamp == &sentinel && third == &sentinel && fourth == &sentinel);

  const std::uint32_t id = himnet::registerApplication(address(1));
  ASSERT_NE(id, 0u);
  VtCErrorListPool p(3, 20, 4, 300, 0);
  void* device = himnet::deviceOf(p, address(1));
  ASSERT_NE(device, nullptr);
  void* access = nullptr;
  ASSERT_EQ(VtHIM_createAccessRestrictionHandle(p, device, &access), 0);
  const std::string longest(255, 'a');
  ASSERT_EQ(VtApplMan_setApplParameter(p, device, access, id, 1002, longest.c_str(), 256), 0);

  const char* const zone = std::getenv("TZ");
  const std::string saved = zone ? zone : "";
  ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  struct Case {
    int year, month, day, hour, minute, second;  // UTC
    const char* local;
  };
  const Case cases[] = {
      {2009, 3, 7, 13, 5, 9, "20090307140509"},
      {2009, 7, 15, 21, 30, 0, "20090715233000"},  // summer time: two hours on
      {2009, 12, 31, 23, 59, 59, "20100101005959"},
      {1970, 1, 1, 0, 0, 0, "19700101010000"},
  };
  for (const Case& c : cases) {
    std::tm utc{};
    utc.tm_year = c.year - 1900;
    utc.tm_mon = c.month - 1;
    utc.tm_mday = c.day;
    utc.tm_hour = c.hour;
    utc.tm_min = c.minute;
    utc.tm_sec = c.second;
    const std::int64_t seconds = ::timegm(&utc);
    ASSERT_EQ(VtApplMan_setApplParameter(p, device, access, id, 1004, &seconds, 8), 0);
    name = stamp = third = fourth = nullptr;
    st = -1;
    client->vtzpr_sm_create_appl_info_strings(&name, &stamp, &third, &fourth, &st);
    ASSERT_EQ(st, 0) << c.local;
    ASSERT_TRUE(name && stamp && third && fourth);
    EXPECT_EQ(std::string(name), longest);
    EXPECT_STREQ(stamp, c.local);
    EXPECT_STREQ(third, "");
    EXPECT_STREQ(fourth, "");
    for (char* t : {name, stamp, third, fourth}) std::free(t);
  }
  if (zone) ::setenv("TZ", saved.c_str(), 1);
  else ::unsetenv("TZ");
  ::tzset();
  VtHIM_deleteAccessRestrictionHandle(p, access);
  VtHIM_deleteDeviceHandle(p, device);
}

// A board whose link goes down answers nothing, not even a reset: engine calls end with
// -8230 at the call's time-out instead of hanging, and the board-list watcher tells it gone.
TEST_F(ZprQlnet, ABoardWhoseLinkGoesDownEndsCallsAndIsToldGone) {
  auto client = connected(1);
  vtzpr_handle seq = sequenceOf(*client);
  int st = 0;
  rt_sequence_state state = sesNew;
  client->vtzpr_rpc_get_sequence_state(&seq, &st, &state);
  ASSERT_EQ(st, kBoardStatus) << "the board answers";
  boardwatch::GoneWatcher watcher(address(1));
  ASSERT_TRUE(watcher.ok());
  ASSERT_TRUE(net->setBoardLink(1, false));
  struct LinkBack {
    ~LinkBack() { net->setBoardLink(1, true); }
  } back;
  for (int call = 0; call < 2; ++call) {
    const auto start = Clock::now();
    client->vtzpr_rpc_get_sequence_state(&seq, &st, &state);
    EXPECT_EQ(st, VTZPR_RPC_CALL_FAILED) << "call " << call;
    EXPECT_LE(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count(), 120)
        << "bounded by the call's and the connect's limits";
  }
  EXPECT_TRUE(watcher.gone()) << "the watcher tells the board gone (0x12700001)";
}

// zprrun says in words why it cannot reach a network board: no board at the address, or no
// device-access service where it looks (its ZPR_RUNTIME_DIR or ZPR_REGISTRY_DIR).
TEST_F(ZprQlnet, ZprrunTellsWhyItCannotReachABoard) {
  const fs::path empty = dir / "no-service";
  fs::create_directories(empty);
  const struct {
    const char* what;
    std::string environment, address, words;
  } cases[] = {
      {"no board there", "", net->boardAddress(7), "(status 6: no board answered at that address"},
      {"no service", "ZPR_REGISTRY_DIR=" + empty.string() + " ", net->boardAddress(0),
       "(status 34: no device-access service: zprdevaccsvc runs with the same ZPR_RUNTIME_DIR)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string command = c.environment + ZPRRUN_EXE + " --qlnet " + c.address + " road.bcg 2>&1";
    FILE* p = ::popen(command.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, p)) out += buffer;
    const int status = ::pclose(p);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << out;
    EXPECT_NE(out.find("Could not reach the engine of board " + c.address + " " + c.words), std::string::npos) << out;
  }
}

// A FIFO to a board whose link goes down without a reset is not silent for ever: its
// connection's keep-alive ends it, and a receive reports the lost connection.
TEST_F(ZprQlnet, AFifoWhoseLinkGoesDownReportsTheLoss) {
  auto client = connected(0);
  int st = -1;
  unsigned long hostCalls = 0;
  client->vtzpr_rpc_get_vcm_address(0x1614, &st, &hostCalls);
  vtzpr_handle fifo;
  ASSERT_EQ(client->vtzpr_rpc_open_handle(hostCalls, &fifo), 0);
  unsigned char buffer[64];
  int n = 0;
  const auto echoed = Clock::now() + std::chrono::seconds(30);
  while ((n = client->vtzpr_fifo_receive(fifo.fifo_client, buffer, sizeof buffer)) == 0 && Clock::now() < echoed)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_GT(n, 0) << "the echo of the 'x'";

  ASSERT_TRUE(net->setBoardLink(0, false));
  struct LinkBack {
    ~LinkBack() { net->setBoardLink(0, true); }
  } back;
  const auto start = Clock::now();
  while ((n = client->vtzpr_fifo_receive(fifo.fifo_client, buffer, sizeof buffer)) == 0 &&
         Clock::now() < start + std::chrono::seconds(120))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const auto took = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
  EXPECT_EQ(n, VtNHIMNLFifo::ConnectionLost) << "after " << took << " s";
  client->vtzpr_close_handle(&fifo);
}

// Last, since it takes board 0 away: a board killed mid-session ends engine calls within the
// call and connect bounds with -8230, and its FIFO reports the lost connection, not silence.
TEST_F(ZprQlnet, AKilledBoardEndsCallsWithoutHanging) {
  auto client = connected(0);
  vtzpr_handle seq = sequenceOf(*client);
  int st = -1;
  unsigned long hostCalls = 0;
  client->vtzpr_rpc_get_vcm_address(0x1614, &st, &hostCalls);
  vtzpr_handle fifo;
  ASSERT_EQ(client->vtzpr_rpc_open_handle(hostCalls, &fifo), 0);
  unsigned char buffer[64];
  const auto until = Clock::now() + std::chrono::seconds(30);
  while (client->vtzpr_fifo_receive(fifo.fifo_client, buffer, sizeof buffer) == 0 && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the echo of the 'x'

  boards[0].kill();
  rt_sequence_state state = sesNew;
  const auto start = Clock::now();
  client->vtzpr_rpc_get_sequence_state(&seq, &st, &state);
  const auto took = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
  EXPECT_EQ(st, VTZPR_RPC_CALL_FAILED);
  EXPECT_LE(took, 120) << "bounded by the call's and the connect's limits";
  int n = 0;
  const auto lost = Clock::now() + std::chrono::seconds(30);
  while ((n = client->vtzpr_fifo_receive(fifo.fifo_client, buffer, sizeof buffer)) == 0 && Clock::now() < lost)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_LT(n, 0) << "a lost connection is not an empty FIFO";
  client->vtzpr_close_handle(&fifo);
}

// The engine over the network on a simulated board, across every boundary of the road:
// zadirera_3626 runs on the stepped clock in a process of its own; its network side,
// zprnetboard, runs in the board's namespace beside a portmapper and the board's file server
// and reaches the engine through the bus path; zprdevaccsvc and this process, the host, sit
// in the host namespace. A sequence runs over QLNET (the files copied by the file server,
// Standard Out through a kind-3 FIFO) and then over BUS on the same board, and both roads see
// the same; last, the network side is killed mid-run and the board-list watcher tells it
// gone. A data stream replayed through the board's FIFO reaches the model, and zprrun
// answers host calls over the network and tells a model that an overrun stopped.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "VTZephrunAP/VtZPRRPCClient.hpp"
#include "VTZephrunAP/hlib.hpp"
#include "VtHIMAp/VtHIMApi.h"
#include "VtHIMAp/VtHIMEvents.h"
#include "ZprPickle/pickle.hpp"
#include "board_watcher.hpp"
#include "child_process.hpp"
#include "qlnet_board.hpp"
#include "registry.hpp"
#include "road_seen.hpp"
#include "session.hpp"
#include "zpr/board_directory.hpp"
#include "zpr/board_frame.hpp"
#include "zpr/board_memory.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kEventPort = 9944;

// What one road saw of one run of the sequence, and the model's gain then.
struct Seen : roadseen::Seen {
  double gain = 0;
};

class ZprQlnetRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!himnet::canMakeNamespaces()) GTEST_SKIP() << "needs root: creates network and mount namespaces (ip netns)";
    road_ = std::make_unique<qlnetboard::Road>(ZPR_ZADIRERA_IMAGE, "zpr-qlroad", ZPR_NETBOARD, ZPR_DEVACCSVC, true,
                                               kEventPort);
    ASSERT_TRUE(road_->ok()) << road_->why();
    dir_ = road_->dir();
    name_ = road_->name();
    gain_ = childproc::symbols(ZPR_ZADIRERA_IMAGE).at("zadirera_Kp");
  }
  void TearDown() override { road_.reset(); }

  fs::path log() const { return road_->log(); }
  // Whether a FIFO bridge of the board logged the word.
  bool hasLine(const std::string& word) const {
    const std::string text = childproc::slurp(log());
    return text.find(" " + word + "\n") != std::string::npos;
  }

  std::unique_ptr<VtZPRRPCClient> connected() {
    auto client = std::make_unique<VtZPRRPCClient>();
    EXPECT_EQ(road_->connect(*client), 0);
    return client;
  }

  // zprrun with the arguments, to its end (killed after 200 s); its output, and whether it
  // ended with 0.
  // Its output; exit: its exit status (-1 when it did not end by itself).
  std::string zprrun(const std::vector<std::string>& args, int& exit) const {
    static int runs = 0;
    const fs::path tool = dir_ / ("zprrun-" + std::to_string(++runs) + ".log");
    std::vector<std::string> argv{ZPRRUN_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    const pid_t pid = childproc::spawn(argv, {}, tool);
    exit = -1;
    if (pid <= 0) return "zprrun did not start";
    int status = 0;
    for (auto until = Clock::now() + 200s; ::waitpid(pid, &status, WNOHANG) == 0;) {
      if (Clock::now() > until) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
      }
      std::this_thread::sleep_for(20ms);
    }
    exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return childproc::slurp(tool);
  }

  std::unique_ptr<qlnetboard::Road> road_;
  fs::path dir_;
  std::string name_;
  std::uint32_t gain_ = 0;
};

TEST_F(ZprQlnetRoad, TheSequenceRunsAlikeOverQlnetAndBusAndAKilledNetworkSideEndsCalls) {
  auto client = connected();
  ASSERT_EQ(client->connection_type(), QLNET);
  int st = -1;
  unsigned long root = 0, globalEntry = 0;
  client->vtzpr_rpc_get_vcm_address(0x1600, &st, &root);
  ASSERT_EQ(st, 0) << childproc::slurp(log());
  client->vtzpr_rpc_get_vcm_address(0x1610, &st, &globalEntry);
  ASSERT_EQ(st, 0);
  vtzpr_handle global;
  ASSERT_EQ(client->vtzpr_rpc_open_handle(globalEntry, &global), 0);
  EXPECT_EQ(global.sequence_id, 0xFFFFFFFFu);

  // Registry reads over the network are the bus path's.
  zprrun::EngineSession session;
  ASSERT_EQ(session.connect(name_, "qlroad-bus"), 0);
  const zprrun::EngineRegistry registry(session.boardIndex(), HLIB_BUS);
  zprrun::RegistryEntry module;
  ASSERT_EQ(registry.engine(module), 0);
  EXPECT_EQ(root, module.address);
  vcm_module_descriptor_struct read{};
  client->vtzpr_rpc_read_vcm_module(root, &st, &read);
  EXPECT_EQ(st, 0);
  EXPECT_EQ(read.module_id, module.id);
  EXPECT_EQ(read.status, module.status);
  EXPECT_EQ(read.name, module.name);
  EXPECT_EQ(0x80000000u + static_cast<std::uint32_t>(read.first_child), module.first_child);

  // INIT: both files reach the board's file server, then the engine takes them.
  client->vtzpr_rpc_init(&global, ZPR_ZADIRERA_TRZ, ZPR_STDLIB, &st);
  ASSERT_EQ(st, 0) << childproc::slurp(log()) << road_->board().log();
  for (const char* file : {ZPR_ZADIRERA_TRZ, ZPR_STDLIB})
    EXPECT_EQ(fs::file_size(dir_ / "ftp" / "apps" / fs::path(file).filename()), fs::file_size(file)) << file;
  ASSERT_EQ(registry.engine(module), 0);
  EXPECT_EQ(module.status, 1) << "the engine's interpreter runs";

  const std::vector<std::uint8_t> none = zprpickle::dumps(zprpickle::None{});
  std::vector<std::uint8_t> argument = zprpickle::dumps(zprpickle::Value(std::string("net")));
  unsigned long id = 0;
  client->vtzpr_rpc_create_sequence(
      &global, ZPR_QLNET_BCG,
      byte_array_t{static_cast<std::uint32_t>(none.size()), const_cast<std::uint8_t*>(none.data())}, scPreComputation,
      0, "road", 0, &st, &id);
  ASSERT_EQ(st, 0) << childproc::slurp(log()) << road_->board().log();
  vtzpr_handle sequence;
  sequence.sequence_id = static_cast<std::uint32_t>(id);

  // Its Script Control names it, its Standard Out is a FIFO on the board.
  const unsigned long controlEntry = qlnetboard::child(*client, id, 0x1613),
                      outputEntry = qlnetboard::child(*client, id, 0x1611);
  ASSERT_NE(controlEntry, 0u);
  ASSERT_NE(outputEntry, 0u);
  int kind = 0, value = 0;
  client->vtzpr_rpc_read_vcm_memory(controlEntry, &st, &kind, &value);
  EXPECT_EQ(kind, 2);
  EXPECT_EQ(static_cast<std::uint32_t>(value), sequence.sequence_id);
  client->vtzpr_rpc_read_vcm_memory(outputEntry, &st, &kind, &value);
  EXPECT_EQ(kind, 3);
  vtzpr_handle output;
  ASSERT_EQ(client->vtzpr_rpc_open_handle(outputEntry, &output), 0);
  ASSERT_NE(output.fifo_client, nullptr);

  Seen net;
  rt_sequence_state state = sesNew;
  client->vtzpr_rpc_get_sequence_state(&sequence, &st, &state);
  EXPECT_EQ(st, 0);
  EXPECT_EQ(state, sesNew);
  client->vtzpr_rpc_send_command_wrapper(&sequence, RT_SEQ_COMMAND_RUN, &st, "%r",
                                         byte_array_t{static_cast<std::uint32_t>(argument.size()), argument.data()});
  ASSERT_EQ(st, 0);
  unsigned char buffer[4096];
  auto drain = [&] {
    int n;
    while ((n = client->vtzpr_fifo_receive(output.fifo_client, buffer, sizeof buffer)) > 0)
      net.printed.append(reinterpret_cast<char*>(buffer), static_cast<std::size_t>(n));
    return n;
  };
  for (auto until = Clock::now() + 120s; Clock::now() < until; std::this_thread::sleep_for(5ms)) {
    EXPECT_EQ(drain(), 0);
    client->vtzpr_rpc_get_sequence_state(&sequence, &st, &state);
    ASSERT_EQ(st, 0);
    if (state == sesTerminated || state == sesError || state == sesStopped) break;
  }
  net.state = state;
  // What it printed may reach the FIFO after the state.
  for (auto until = Clock::now() + 30s; net.printed.empty() && Clock::now() < until; std::this_thread::sleep_for(5ms))
    drain();
  rt_sequence_exception e{};
  client->vtzpr_rpc_get_last_exception(&sequence, &st, &e);
  EXPECT_EQ(st, 0);
  net.type = e.type, net.value = e.value, net.traceback = e.traceback;
  client->vtzpr_rpc_read_dynvar(&global, &st, gain_, &net.gain);
  EXPECT_EQ(st, 0);
  client->vtzpr_rpc_send_command_wrapper(&global, RT_GL_COMMAND_REMOVE, &st, "%d", sequence.sequence_id);
  EXPECT_EQ(st, 0);
  // A later sequence may take over the entry and its pipe: the bridge must have let go of it.
  client->vtzpr_close_handle(&output);
  for (auto until = Clock::now() + 30s; !hasLine("closed") && Clock::now() < until;) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(hasLine("closed")) << childproc::slurp(log());

  // The same over BUS, on the same board in the same run.
  Seen bus;
  ASSERT_NO_FATAL_FAILURE(roadseen::overBus(session, ZPR_QLNET_BCG, none, argument, bus));
  // The gain is the model's, not the sequence's: it stays after the sequence is removed.
  EXPECT_EQ(session.readDouble(gain_, bus.gain), 0);
  EXPECT_EQ(net.gain, 3.25);
  roadseen::expectSame(net, bus, {{"gain", std::to_string(net.gain), std::to_string(bus.gain)}});

  // zprrun over the network: the engine is initialised already, and the sequence runs again.
  int exit = -1;
  const std::string out = zprrun({"--qlnet", road_->address(), "--trz", ZPR_ZADIRERA_TRZ, "--stdlib", ZPR_STDLIB,
                                  "--arg", "net", "--remove", "--timeout", "120", ZPR_QLNET_BCG},
                                 exit);
  EXPECT_EQ(exit, 1) << "the sequence ends in Error\n" << out;
  // Its output travels behind its state: all of it is shown before the final state.
  EXPECT_LT(out.find("says: qlnet: argument 'net'"), out.find("state: Error")) << out;
  for (const std::string& line :
       {std::string("Connected to the engine of network board"), std::string("is initialised already"),
        std::string("says: qlnet: argument 'net'"), std::string("state: Error"),
        "raised " + net.type + ": " + net.value, std::string("removed.")})
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;

  // Stopping the application clears validity.
  client->vtzpr_rpc_set_appl_valid(1, &st);
  ASSERT_EQ(st, 0);
  EXPECT_EQ(client->vtzpr_sm_stop_appl(), 0);
  int valid = 1;
  for (auto until = Clock::now() + 30s; (valid = client->vtzpr_rpc_is_appl_valid(&st)) == 1 && Clock::now() < until;)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(valid, 0) << "stopping the application clears validity";

  // The network side killed mid-run: calls end with -8230 within their bounds, the FIFO
  // tells the lost connection, and the board's engine itself goes on.
  client->vtzpr_rpc_create_sequence(
      &global, ZPR_QLNET_BCG,
      byte_array_t{static_cast<std::uint32_t>(none.size()), const_cast<std::uint8_t*>(none.data())}, scPreComputation,
      0, "road", 0, &st, &id);
  ASSERT_EQ(st, 0);
  sequence.sequence_id = static_cast<std::uint32_t>(id);
  client->vtzpr_rpc_send_command_wrapper(&sequence, RT_SEQ_COMMAND_RUN, &st, "%r",
                                         byte_array_t{static_cast<std::uint32_t>(argument.size()), argument.data()});
  ASSERT_EQ(st, 0);
  const unsigned long again = qlnetboard::child(*client, id, 0x1611);
  ASSERT_NE(again, 0u);
  ASSERT_EQ(client->vtzpr_rpc_open_handle(again, &output), 0);
  // The board-list watcher, made before the kill: its rounds see the board until it goes.
  boardwatch::GoneWatcher watcher(inet_addr(road_->address().c_str()));
  ASSERT_TRUE(watcher.ok());
  road_->netboard().kill();
  const auto start = Clock::now();
  client->vtzpr_rpc_get_sequence_state(&sequence, &st, &state);
  EXPECT_EQ(st, VTZPR_RPC_CALL_FAILED);
  EXPECT_LE(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count(), 120);
  int n = 0;
  for (auto until = Clock::now() + 30s; (n = drain()) == 0 && Clock::now() < until;) std::this_thread::sleep_for(5ms);
  EXPECT_LT(n, 0) << "a lost connection is not an empty FIFO";
  client->vtzpr_close_handle(&output);
  EXPECT_TRUE(watcher.gone()) << "the watcher tells the board gone (0x12700001)";
  zprrun::EngineSession after;
  ASSERT_EQ(after.connect(name_, "qlroad-after"), 0);
  bool initialised = false;
  EXPECT_EQ(after.initialised(initialised), 0);
  EXPECT_TRUE(initialised) << "the board's engine outlives its network side";
}

// A data stream over the network: its description names a FIFO port of the board instead of
// the pipe's record, and what the host replays through that FIFO reaches the model one sample
// per step, in order; the stream's reports come back the same way. More is sent than the
// board pipe holds, so the board's side must keep back what does not fit yet, not drop it.
TEST_F(ZprQlnetRoad, AStreamReplayedOverTheNetworkReachesTheModelInOrder) {
  auto client = connected();
  int st = -1;
  unsigned long globalEntry = 0;
  client->vtzpr_rpc_get_vcm_address(0x1610, &st, &globalEntry);
  ASSERT_EQ(st, 0) << childproc::slurp(log());
  vtzpr_handle global;
  ASSERT_EQ(client->vtzpr_rpc_open_handle(globalEntry, &global), 0);
  client->vtzpr_rpc_init(&global, ZPR_ZADIRERA_TRZ, ZPR_STDLIB, &st);
  ASSERT_EQ(st, 0) << childproc::slurp(log()) << road_->board().log();
  const std::vector<std::uint8_t> none = zprpickle::dumps(zprpickle::None{});
  unsigned long id = 0;
  client->vtzpr_rpc_create_sequence(
      &global, ZPR_DATASTREAM_BCG,
      byte_array_t{static_cast<std::uint32_t>(none.size()), const_cast<std::uint8_t*>(none.data())}, scPreComputation,
      0, "stream", 0, &st, &id);
  ASSERT_EQ(st, 0) << childproc::slurp(log()) << road_->board().log();
  vtzpr_handle sequence;
  sequence.sequence_id = static_cast<std::uint32_t>(id);
  int count = -1;
  client->vtzpr_rpc_get_number_of_data_streams(&global, &st, id, &count);
  ASSERT_EQ(st, 0);
  ASSERT_EQ(count, 1);
  byte_array_t info{0, nullptr};
  client->vtzpr_rpc_get_datastream_info(&global, &st, id, 0, &info);
  ASSERT_EQ(st, 0);
  ASSERT_NE(info.bytes, nullptr);
  zprpickle::Value net = zprpickle::loads(info.bytes, info.length);
  std::free(info.bytes);

  // The bus path's description of the same stream: equal but for the pipe.
  zprrun::EngineSession session;
  ASSERT_EQ(session.connect(name_, "qlstream-bus"), 0);
  zprrun::SequenceLink link;
  link.id = static_cast<std::uint32_t>(id);
  std::vector<std::uint8_t> busBytes;
  ASSERT_EQ(session.dataStreamInfo(link, 0, busBytes), 0);
  const zprpickle::Value bus = zprpickle::loads(busBytes);
  auto first = [](const zprpickle::Value& v) { return v.as<zprpickle::Tuple>().items.at(0).as<zprpickle::Tuple>(); };
  const auto record = static_cast<std::uint32_t>(first(bus).items.at(3).as<std::int64_t>());
  const std::int64_t port = first(net).items.at(3).as<std::int64_t>();
  EXPECT_GT(port, 0);
  EXPECT_LE(port, 0xFFFF);
  EXPECT_NE(port, static_cast<std::int64_t>(record)) << "a port, not the board address of the pipe";
  {
    zprpickle::Tuple top = net.as<zprpickle::Tuple>(), a = first(net);
    a.items[3] = zprpickle::Value(static_cast<std::int64_t>(record));
    top.items[0] = zprpickle::Value(a);
    EXPECT_EQ(zprpickle::repr(zprpickle::Value(top)), zprpickle::repr(bus));
  }

  // 18 packets of 100 samples: more than the pipe's ring takes before the model runs.
  constexpr int kPackets = 18, kPer = 100, kSamples = kPackets * kPer;
  auto setpointAt = [](int i) { return 1.0 + 0.01 * i; };
  auto disturbanceAt = [](int i) { return -0.001 * i; };
  vtzpr_handle pipe;
  ASSERT_EQ(client->vtzpr_pipe_open(&pipe, 0, static_cast<unsigned>(port)), 0);
  std::vector<std::vector<std::uint8_t>> packets;
  for (int p = 0; p < kPackets; ++p) {
    std::vector<std::uint8_t> packet(20 + 24 * kPer);
    const std::uint32_t words[5] = {p == 0              ? 2u
                                    : p == kPackets - 1 ? 3u
                                                        : 1u,
                                    static_cast<std::uint32_t>(p), 24u * kPer, 1, 0};
    std::memcpy(packet.data(), words, sizeof words);
    for (int k = 0; k < kPer; ++k) {
      const int i = p * kPer + k;
      const double sample[3] = {i * 0.001, setpointAt(i), disturbanceAt(i)};
      std::memcpy(packet.data() + 20 + 24 * k, sample, sizeof sample);
    }
    packets.push_back(std::move(packet));
  }
  // Sends what the FIFO takes now; a full one (-7001) takes the same packet again later, as
  // the streaming server does with a full pipe.
  std::size_t next = 0, fed = 0;
  auto feed = [&] {
    while (next < packets.size()) {
      auto& packet = packets[next];
      const int n = client->vtzpr_pipe_send(&pipe, packet.data(), static_cast<unsigned>(packet.size()));
      if (n == MQUEUE_EMPTY_OR_FULL) return true;
      if (n != static_cast<int>(packet.size())) return false;
      fed += packet.size();
      ++next;
    }
    return true;
  };
  // The board's side fills the pipe up to its last slot and keeps the rest.
  vtzpr_handle watch;
  ASSERT_EQ(session.openPipe(record, watch), 0);
  mpipe_properties p{};
  for (auto until = Clock::now() + 60s; Clock::now() < until; std::this_thread::sleep_for(5ms)) {
    ASSERT_TRUE(feed());
    ASSERT_EQ(mpipe_get_properties(*watch.pipe, p), 0);
    if (p.out_queue.used + 2 * (20 + 24 * kPer) > p.out_queue.size) break;
  }
  EXPECT_GT(p.out_queue.used + 2 * (20 + 24 * kPer), p.out_queue.size) << "the pipe filled";
  ASSERT_TRUE(feed());

  const auto sym = childproc::symbols(ZPR_ZADIRERA_IMAGE);
  auto input = [&](const char* name) {
    const std::uint64_t bits = road_->board().memory().read64(sym.at(name));
    double v;
    std::memcpy(&v, &bits, 8);
    return v;
  };
  road_->board().hold(true);
  client->vtzpr_rpc_send_command_wrapper(
      &sequence, RT_SEQ_COMMAND_RUN, &st, "%r",
      byte_array_t{static_cast<std::uint32_t>(none.size()), const_cast<std::uint8_t*>(none.data())});
  ASSERT_EQ(st, 0) << road_->board().log();
  int off = 0;
  for (int i = 0; i < kSamples; ++i) {
    ASSERT_TRUE(road_->board().stepOnce());
    ASSERT_TRUE(feed());
    const double sp = input("zadirera_Setpoint"), d = input("zadirera_Disturbance");
    if ((sp != setpointAt(i) || d != disturbanceAt(i)) && off++ < 5)
      ADD_FAILURE() << "step " << i << ": " << sp << ", " << d;
  }
  EXPECT_EQ(off, 0);
  EXPECT_EQ(next, packets.size());
  EXPECT_LT(p.out_queue.size, fed) << "more was sent than the pipe holds";
  // The replay's start report, through the same FIFO.
  std::vector<std::pair<std::int32_t, std::uint32_t>> reports;
  unsigned char buffer[64];
  for (auto until = Clock::now() + 30s; reports.empty() && Clock::now() < until; std::this_thread::sleep_for(2ms)) {
    const int n = client->vtzpr_pipe_receive(&pipe, buffer, sizeof buffer);
    if (n == MQUEUE_EMPTY_OR_FULL) continue;
    ASSERT_EQ(n, 8);
    std::int32_t code;
    std::uint32_t value;
    std::memcpy(&code, buffer, 4);
    std::memcpy(&value, buffer + 4, 4);
    reports.emplace_back(code, value);
  }
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports[0], (std::pair<std::int32_t, std::uint32_t>{0, 0}));
  road_->board().hold(false);
  rt_sequence_state state = sesNew;
  for (auto until = Clock::now() + 120s; Clock::now() < until; std::this_thread::sleep_for(10ms)) {
    client->vtzpr_rpc_get_sequence_state(&sequence, &st, &state);
    ASSERT_EQ(st, 0);
    if (state == sesTerminated || state == sesError || state == sesStopped) break;
  }
  EXPECT_EQ(state, sesTerminated);
  client->vtzpr_pipe_close(&pipe);
  client->vtzpr_rpc_send_command_wrapper(&global, RT_GL_COMMAND_REMOVE, &st, "%d", sequence.sequence_id);
  EXPECT_EQ(st, 0);
}

// zprrun over the network answers a sequence's host calls through the board's HostCalls
// FIFO as over the bus path: with --host-calls its built-in answers, without it 33000.
// Over the network as over the bus: a stopped model is told with how to start it, started
// again on request so that the sequence ends, and the timer task's overrun handling is set.
TEST_F(ZprQlnetRoad, ZprrunTellsAStoppedModelRestartsItAndSetsTheOverrunHandling) {
  const zpr::BoardMemory& m = road_->board().memory();
  const auto entry = zpr::BoardDirectory(dir_ / "boards").find(name_);
  ASSERT_TRUE(entry);
  const auto sim = zpr::SimulationState::find(*entry, m);
  ASSERT_TRUE(sim);
  ASSERT_TRUE(sim->requestAndWait(zpr::SimulationState::kStop, 20s)) << road_->board().log();
  const std::string address = road_->address(), sim_line = "Simulation state of board " + address + ": STOP.\n";
  int exit = -1;
  std::string out = zprrun(
      {"--qlnet", address, "--trz", ZPR_ZADIRERA_TRZ, "--stdlib", ZPR_STDLIB, "--timeout", "3", ZPR_SHORT_BCG}, exit);
  EXPECT_EQ(exit, 3) << "zprrun's status of a time-out\n" << out;
  EXPECT_NE(out.find(sim_line + "Sequences do not run while the model does not; --restart-simulation starts it again.\n"),
            std::string::npos)
      << out;

  out = zprrun({"--qlnet", address, "--trz", ZPR_ZADIRERA_TRZ, "--stdlib", ZPR_STDLIB, "--restart-simulation",
                "--overrun", "queue:5", "--remove", "--timeout", "120", ZPR_SHORT_BCG},
               exit);
  EXPECT_EQ(exit, 0) << out;
  for (const std::string& line :
       {std::string("Timer task overrun handling: queue:5.\n"),
        sim_line + "Simulation of board " + address + " restarted (RUN).\n", std::string("says: short: done\n"),
        std::string("state: Terminated\n"), std::string("Timer task overruns: ")})
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  EXPECT_EQ(sim->requested(), zpr::SimulationState::kRun);
  auto field = [&](const char* pointer) { return m.read32(m.read32(*zpr::imageSymbol(ZPR_ZADIRERA_IMAGE, pointer))); };
  EXPECT_EQ(field("pMbi_TIMERA_OType"), 2u);
  EXPECT_EQ(field("pMbi_TIMERA_OMax"), 5u);
}

TEST_F(ZprQlnetRoad, ZprrunAnswersHostCallsOverTheNetwork) {
  const struct {
    const char* what;
    bool answer;
    std::vector<std::string> lines;
  } runs[] = {
      {"--host-calls",
       true,
       {"Host call ('add', 2, 3) answered with 5.", "says: hostcall: sum 5, echo 3000",
        "Host call ('launch',) refused: unknown host function 'launch'.", "state: Error", "removed."}},
      {"no host script",
       false,
       {"Host call ('add', 2, 3) answered 33000 (no host script; --host-calls answers it).", "state: Error",
        "removed."}},
  };
  for (const auto& run : runs) {
    SCOPED_TRACE(run.what);
    std::vector<std::string> args{"--qlnet",  road_->address(), "--trz", ZPR_ZADIRERA_TRZ, "--stdlib", ZPR_STDLIB,
                                  "--remove", "--timeout",      "60"};
    if (run.answer) args.push_back("--host-calls");
    args.push_back(ZPR_QLNET_HOSTCALL_BCG);
    int exit = -1;
    const std::string out = zprrun(args, exit);
    auto tail = [](const std::string& text) { return text.substr(text.size() > 3000 ? text.size() - 3000 : 0); };
    EXPECT_EQ(exit, 1) << "the sequence ends in Error\n"
                       << out << tail(childproc::slurp(log())) << tail(road_->board().log());
    EXPECT_EQ(out.find("No host calls are answered"), std::string::npos) << out;
    for (const std::string& line : run.lines) EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  }
}

}  // namespace

namespace {

// zprnetboard runs the board itself, and a reset of the board restarts its process: what the
// host held of the old engine is gone, and the new engine takes INIT.
class ZprQlnetReset : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!himnet::canMakeNamespaces()) GTEST_SKIP() << "needs root: creates network and mount namespaces (ip netns)";
    road_ = std::make_unique<qlnetboard::Road>(ZPR_ZADIRERA_IMAGE, "zpr-qlreset", ZPR_NETBOARD, ZPR_DEVACCSVC, true,
                                               kEventPort, true);
    ASSERT_TRUE(road_->ok()) << road_->why();
  }
  void TearDown() override { road_.reset(); }

  // A device handle of the board, for the reset.
  void* device() {
    VtCErrorListPool p(3, 20, 4, 300, 0);
    std::uint32_t size = 4, one = 1, zero = 0, at = inet_addr(road_->address().c_str());
    for (int attempt = 0; attempt < 3; ++attempt) {
      void* filter = nullptr;
      EXPECT_EQ(VtHIM_createFilter(p, &filter, 1), 0);
      VtHIM_setFilterParameter(p, filter, 8, &size, &one);
      VtHIM_setFilterParameter(p, filter, 9, &size, &zero);
      VtHIM_setFilterParameter(p, filter, 6, &size, &at);
      EXPECT_EQ(VtHIM_applyFilter(p, filter), 0);
      VtHIMSDeviceInfo info{};
      std::uint32_t found = 1;
      const int r = VtHIM_getDeviceList(p, filter, &info, &found);
      VtHIM_deleteFilter(p, filter);
      void* d = nullptr;
      if (r == 0 && found == 1 && VtHIM_createDeviceHandle(p, &d, &info) == 0) return d;
    }
    ADD_FAILURE() << "the board did not answer";
    return nullptr;
  }

  // A new sequence of the board's engine named `name`; the engine's status.
  static int createSequence(VtZPRRPCClient& client, vtzpr_handle& global, const char* name, unsigned long& id) {
    const std::vector<std::uint8_t> none = zprpickle::dumps(zprpickle::None{});
    int st = -1;
    client.vtzpr_rpc_create_sequence(
        &global, ZPR_QLNET_BCG,
        byte_array_t{static_cast<std::uint32_t>(none.size()), const_cast<std::uint8_t*>(none.data())}, scPreComputation,
        0, name, 0, &st, &id);
    return st;
  }

  // After the board's engine was replaced: the old sequence is gone (the engine's code, not
  // a crash or a hang), INIT works again and a new sequence is New.
  static void expectFreshEngine(VtZPRRPCClient& client, vtzpr_handle& global, vtzpr_handle& old, const char* name) {
    int st = -1;
    rt_sequence_state state = sesError;
    client.vtzpr_rpc_get_sequence_state(&old, &st, &state);
    EXPECT_EQ(st, -8207) << "the new engine knows no sequence of the old one";
    client.vtzpr_rpc_init(&global, ZPR_ZADIRERA_TRZ, ZPR_STDLIB, &st);
    EXPECT_EQ(st, 0) << "the new engine takes INIT";
    unsigned long again = 0;
    EXPECT_EQ(createSequence(client, global, name, again), 0);
    vtzpr_handle fresh;
    fresh.sequence_id = static_cast<std::uint32_t>(again);
    client.vtzpr_rpc_get_sequence_state(&fresh, &st, &state);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(state, sesNew);
  }

  std::unique_ptr<qlnetboard::Road> road_;
};

TEST_F(ZprQlnetReset, AfterAForcedResetTheOldSequenceGetsTheEnginesCodeAndInitWorksAgain) {
  VtZPRRPCClient client;
  ASSERT_EQ(road_->connect(client), 0);
  int st = -1;
  unsigned long entry = 0;
  client.vtzpr_rpc_get_vcm_address(0x1610, &st, &entry);
  ASSERT_EQ(st, 0) << childproc::slurp(road_->log());
  vtzpr_handle global;
  ASSERT_EQ(client.vtzpr_rpc_open_handle(entry, &global), 0);
  client.vtzpr_rpc_init(&global, ZPR_ZADIRERA_TRZ, ZPR_STDLIB, &st);
  ASSERT_EQ(st, 0) << childproc::slurp(road_->log());
  client.vtzpr_rpc_init(&global, ZPR_ZADIRERA_TRZ, ZPR_STDLIB, &st);
  EXPECT_EQ(st, -8204) << "a running interpreter refuses a second INIT";
  unsigned long id = 0;
  ASSERT_EQ(createSequence(client, global, "reset", id), 0);
  vtzpr_handle old;
  old.sequence_id = static_cast<std::uint32_t>(id);
  rt_sequence_state state = sesError;
  client.vtzpr_rpc_get_sequence_state(&old, &st, &state);
  ASSERT_EQ(st, 0);
  EXPECT_EQ(state, sesNew);

  void* d = device();
  ASSERT_NE(d, nullptr);
  VtCErrorListPool p(3, 20, 4, 300, 0);
  EXPECT_EQ(VtHIM_FORCE_resetDevice(p, d, 3), 0);
  for (auto until = Clock::now() + 120s;
       childproc::slurp(road_->log()).find("board restarted") == std::string::npos && Clock::now() < until;)
    std::this_thread::sleep_for(20ms);
  ASSERT_NE(childproc::slurp(road_->log()).find("board restarted"), std::string::npos)
      << childproc::slurp(road_->log());

  expectFreshEngine(client, global, old, "reset");
  EXPECT_EQ(VtHIM_deleteDeviceHandle(p, d), 0);
}

// The board image is the board's application: stopping it through the system manager ends
// the board process (the host's engine calls fail, validity falls), starting it runs a new
// process whose fresh engine takes INIT again.
TEST_F(ZprQlnetReset, StoppingTheApplicationEndsTheBoardProcessAndStartingItRunsAFreshEngine) {
  VtZPRRPCClient client;
  ASSERT_EQ(road_->connect(client), 0);
  int st = -1;
  unsigned long entry = 0;
  client.vtzpr_rpc_get_vcm_address(0x1610, &st, &entry);
  ASSERT_EQ(st, 0) << childproc::slurp(road_->log());
  vtzpr_handle global;
  ASSERT_EQ(client.vtzpr_rpc_open_handle(entry, &global), 0);
  client.vtzpr_rpc_init(&global, ZPR_ZADIRERA_TRZ, ZPR_STDLIB, &st);
  ASSERT_EQ(st, 0) << childproc::slurp(road_->log());
  unsigned long id = 0;
  ASSERT_EQ(createSequence(client, global, "stopped", id), 0);
  vtzpr_handle old;
  old.sequence_id = static_cast<std::uint32_t>(id);

  const zpr::BoardDirectory boards;
  const auto first = boards.find(road_->name());
  ASSERT_TRUE(first.has_value());
  const zpr::BoardLiveness firstProcess(*first);
  ASSERT_TRUE(firstProcess.alive());
  const int running = client.vtzpr_sm_get_appl_state();
  client.vtzpr_rpc_set_appl_valid(1, &st);
  ASSERT_EQ(st, 0);

  EXPECT_EQ(client.vtzpr_sm_stop_appl(), 0) << childproc::slurp(road_->log());
  EXPECT_FALSE(firstProcess.alive()) << "the stop ends the board process before it answers";
  EXPECT_FALSE(boards.find(road_->name()).has_value());
  const int stopped = client.vtzpr_sm_get_appl_state();
  EXPECT_NE(stopped, running);
  rt_sequence_state state = sesError;
  client.vtzpr_rpc_get_sequence_state(&old, &st, &state);
  EXPECT_EQ(st, VTZPR_RPC_CALL_FAILED) << "no engine answers while the application is stopped";
  client.vtzpr_rpc_init(&global, ZPR_ZADIRERA_TRZ, ZPR_STDLIB, &st);
  EXPECT_NE(st, 0);
  int valid = 1;
  for (auto until = Clock::now() + 30s; (valid = client.vtzpr_rpc_is_appl_valid(&st)) == 1 && Clock::now() < until;)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(valid, 0) << "the stop's event clears validity";

  EXPECT_EQ(client.vtzpr_sm_start_appl(), 0) << childproc::slurp(road_->log());
  EXPECT_EQ(client.vtzpr_sm_get_appl_state(), running);
  const auto second = boards.find(road_->name());
  ASSERT_TRUE(second.has_value()) << "the start returns once the board runs again";
  EXPECT_TRUE(zpr::BoardLiveness(*second).alive());
  EXPECT_NE(second->pid, first->pid);
  expectFreshEngine(client, global, old, "stopped");
}

}  // namespace

namespace {

// A real overrun over the network: zprnetboard runs the board in real time, and the sequence
// holds the timer task for 30 ms every 200 steps. Those overruns are only counted until the
// sequence runs (a host stall before cannot stop the model); then the handling becomes stop,
// or a queue of 5 that 30 late releases overflow, and the next such step stops the model
// under the running sequence. zprrun says that the simulation stopped, on which overrun, and
// how to start it, and fails.
TEST(ZprQlnetOverrun, ZprrunTellsThatAnOverrunStoppedTheModelAndHowToStartIt) {
  if (!himnet::canMakeNamespaces()) GTEST_SKIP() << "needs root: creates network and mount namespaces (ip netns)";
  struct Case {
    const char* tag;
    std::uint32_t type, limit;  // the handling set once the sequence runs
    std::string reason, detail;
  };
  const Case cases[] = {
      {"zpr-qlovr", 1, 0, "The model stopped on a timer task overrun (",
       " counted): the task's overrun handling is to stop the model; --overrun count or queue:N lets it go on.\n"},
      {"zpr-qlovq", 2, 5, "The model stopped on a timer task overrun: more than 5 late releases were queued (",
       " counted), the most the task's overrun handling queues; --overrun count or a longer queue (queue:25) lets "
       "it go on.\n"}};
  const auto sym = childproc::symbols(ZPR_ZADIRERA_IMAGE);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    qlnetboard::Road road(ZPR_ZADIRERA_IMAGE, c.tag, ZPR_NETBOARD, ZPR_DEVACCSVC, true, kEventPort, true);
    ASSERT_TRUE(road.ok()) << road.why();
    zpr::BoardDirectory boards(road.dir() / "boards");
    std::optional<zpr::BoardEntry> entry;
    for (auto until = Clock::now() + 60s; !(entry = boards.find(road.name())) && Clock::now() < until;)
      std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(entry) << childproc::slurp(road.log());
    const zpr::BoardMemory m = zpr::BoardMemory::open(*entry);
    std::uint32_t type = 0;
    for (auto until = Clock::now() + 60s; !(type = m.read32(sym.at("pMbi_TIMERA_OType"))) && Clock::now() < until;)
      std::this_thread::sleep_for(10ms);
    ASSERT_NE(type, 0u) << "the frame did not publish its timer task";
    m.write32(type, 0);  // count
    const auto sim = zpr::SimulationState::find(*entry, m);
    ASSERT_TRUE(sim);
    // A host stall before the handling was set may have stopped the model already.
    if (sim->requested() != zpr::SimulationState::kRun) {
      ASSERT_TRUE(sim->requestAndWait(zpr::SimulationState::kRun, 20s));
    }

    const std::string address = road.address();
    const fs::path log = road.dir() / "zprrun.log";
    bool armed = false;
    auto arm = [&] {
      if (armed || childproc::slurp(log).find("says: overrun: running") == std::string::npos) return;
      armed = true;
      m.write32(m.read32(sym.at("pMbi_TIMERA_OMax")), c.limit);  // the limit first
      m.write32(type, c.type);
    };
    const int exit = childproc::runToEnd({ZPRRUN_EXE, "--qlnet", address, "--trz", ZPR_ZADIRERA_TRZ, "--stdlib",
                                          ZPR_STDLIB, "--remove", "--timeout", "120", ZPR_OVERRUN_STEP_BCG},
                                         log, 200s, arm);
    const std::string out = childproc::slurp(log);
    EXPECT_TRUE(armed) << out;
    EXPECT_EQ(exit, 4) << "zprrun's status of a sequence stopped before its end\n" << out;
    for (const std::string& line :
         {" was stopped before it ended on its own.\nSimulation state of board " + address + ": STOP.\n", c.reason,
          c.detail + "Sequences do not run while the model does not; --restart-simulation starts it again.\n",
          std::string(" removed.\n")})
      EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  }
}

}  // namespace

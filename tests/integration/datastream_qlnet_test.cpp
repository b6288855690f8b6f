// The data streaming server replaying a stream to a board it reaches over the network, as a
// client uses it: the streaming object is made (in this process, and in ZephrunDataStreaming
// activated on a private bus), given the board's address, the QLNET connection type and the
// stream's description as the board handed it out (procedure 18, which names a FIFO port of
// the board) through its dispatch interface, and started before the sequence runs. zadirera_3626
// runs on the stepped clock in a process of its own, paced by this test; its network side,
// zprnetboard, sits in the board's namespace beside a portmapper and the board's file server;
// zprdevaccsvc, the streaming object's replay thread and this process's engine calls sit in
// the host namespace. The sequence checks every sample it reads; the stream holds more
// samples than the board pipe, and the same sequence runs a second time with a new start.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <zpr/com/apartment.hpp>
#include <zpr/com/bus.hpp>

#include "DataStreaming.hpp"
#include "Trace.hpp"
#include "VTZephrunAP/VtZPRRPCClient.hpp"
#include "ZprPickle/pickle.hpp"
#include "child_process.hpp"
#include "private_bus.hpp"
#include "qlnet_board.hpp"
#include "zpr/win32/registry.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using namespace zpr::com;
using zprds::VtCDataStreaming;

constexpr std::uint16_t kEventPort = 9944;
// More than the board pipe holds: a stream of one value and its time is 36 bytes a frame.
constexpr int kSamples = 2000;
constexpr std::uint32_t kRunning = 0, kStopped = 1;
constexpr DISPID kInit = 1, kStart = 2, kStop = 3, kState = 6;  // of _RTDataStreaming

int runToEnd(const std::vector<std::string>& args, const fs::path& log) {
  return childproc::runToEnd(args, log, 120s);
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A call through the streaming object's dispatch interface, as the manager makes it.
HRESULT call(IDispatch* d, DISPID id, std::uint16_t flags, std::vector<Variant> args = {}, VARIANT* result = nullptr) {
  std::vector<VARIANT> reversed;  // Invoke takes the arguments last first
  for (auto it = args.rbegin(); it != args.rend(); ++it) reversed.push_back(static_cast<VARIANT&>(*it));
  DISPPARAMS params{reversed.empty() ? nullptr : reversed.data(), nullptr, std::uint32_t(reversed.size()), 0};
  Variant ignored;
  return d->Invoke(id, IID_NULL, 0, flags, &params, result ? result : &ignored, nullptr, nullptr);
}

std::uint32_t stateOf(IDispatch* d) {
  Variant v;
  if (FAILED(call(d, kState, DISPATCH_PROPERTYGET, {}, &v))) return 99;
  return v.vt == VT_UI4 ? v.ulVal : v.vt == VT_I4 ? static_cast<std::uint32_t>(v.lVal) : 99;
}

Variant word(std::uint32_t value) {
  Variant v;
  v.vt = VT_UI4;
  v.ulVal = value;
  return v;
}

// The processes of ours that carry this runtime folder (the streaming server the bus starts).
std::vector<pid_t> serversOf(const fs::path& runtime) {
  std::vector<pid_t> found;
  const std::string mark = std::string("ZPR_RUNTIME_DIR=") + runtime.string() + '\0';
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos || std::stoi(name) == ::getpid()) continue;
    if (childproc::slurp(e.path() / "cmdline").find("ZephrunDataStreaming") == std::string::npos) continue;
    if (('\0' + childproc::slurp(e.path() / "environ")).find('\0' + mark) != std::string::npos)
      found.push_back(std::stoi(name));
  }
  return found;
}

class DataStreamQlnet : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!himnet::canMakeNamespaces()) GTEST_SKIP() << "needs root: creates network and mount namespaces (ip netns)";
    road_ = std::make_unique<qlnetboard::Road>(ZPR_ZADIRERA_IMAGE, "zpr-dsqlnet", ZPR_NETBOARD, ZPR_DEVACCSVC, true,
                                               kEventPort);
    ASSERT_TRUE(road_->ok()) << road_->why();
    dir_ = road_->dir();
    // The build's MATLAB installation (the shim libraries over libmatio) and the traces.
    zpr::win32::regWriteString(zpr::win32::HKEY_LOCAL_MACHINE, "SOFTWARE\\MathWorks\\MATLAB\\R2010a", "MATLABROOT",
                               std::string(ZPR_MATLAB_ROOT) + "/");
    zpr::win32::regWriteString(zpr::win32::HKEY_LOCAL_MACHINE,
                               "SOFTWARE\\Vantor\\Zephrun\\Installations\\1.8\\Settings", "ZPRDataStreamLogging", "1");
    ::setenv("ZPR_DEBUG_OUTPUT", (dir_ / "debug.txt").c_str(), 1);
    ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
    initialised_ = true;
  }
  void TearDown() override {
    stopPacer();
    if (streaming_) call(streaming_.get(), kStop, DISPATCH_METHOD);
    streaming_ = nullptr;
    if (initialised_) CoUninitialize();
    bus_.reset();
    // The streaming server ends once it serves no object; one that did not is ended here.
    if (!dir_.empty()) {
      for (int i = 0; i < 200 && !serversOf(dir_).empty(); ++i) std::this_thread::sleep_for(50ms);
      for (pid_t pid : serversOf(dir_)) ::kill(pid, SIGKILL);
    }
    road_.reset();
    ::unsetenv("ZPR_DEBUG_OUTPUT");
  }

  std::string trace() const { return childproc::slurp(dir_ / "debug.txt"); }
  std::string logs() const { return childproc::slurp(road_->log()) + "\n" + road_->board().log() + "\n" + trace(); }

  // A MAT file written by scipy (time, setpoint), and the sequence's archive naming it.
  fs::path archive() {
    const fs::path recorded = dir_ / "recorded.mat";
    std::ofstream(dir_ / "write.py")
        << "import numpy as np, scipy.io, sys\n"
        << "i = np.arange(" << kSamples << ", dtype=float)\n"
        << "scipy.io.savemat(sys.argv[1], {'time': 0.001 * i, 'setpoint': 1.0 + 0.01 * i})\n";
    if (runToEnd({ZPR_PYTHON, (dir_ / "write.py").string(), recorded.string()}, dir_ / "write.log") != 0) return {};
    const fs::path source = dir_ / "qlnet_datastream.py";
    std::ofstream(source) << "RECORDED = " << std::quoted(recorded.string()) << "\nSAMPLES = " << kSamples << "\n"
                          << childproc::slurp(ZPR_QLNET_DATASTREAM_SEQUENCE);
    const fs::path bcg = dir_ / "qlnet_datastream.bcg";
    if (runToEnd({ZPR_PYTHON, ZPR_ARCHIVE_BUILDER, "sequence", bcg.string(), source.string()}, dir_ / "build.log") != 0)
      return {};
    return bcg;
  }

  // One model step every 2 ms, each after the last has ended: a busy machine slows the model
  // down instead of letting it run away from the host that feeds its stream.
  void startPacer() {
    road_->board().hold(true);
    pacer_ = std::thread([this] {
      while (!stopPacer_) {
        road_->board().stepOnce(1s);
        std::this_thread::sleep_for(2ms);
      }
    });
  }
  void stopPacer() {
    stopPacer_ = true;
    if (!pacer_.joinable()) return;
    pacer_.join();
    road_->board().hold(false);  // the engine answers commands again between steps
  }

  // The streaming object as a client gets it: made here, or by the server the bus starts.
  HRESULT makeStreaming(bool overTheBus) {
    streaming_ = nullptr;
    if (!overTheBus) {
      auto object = makeObject<VtCDataStreaming>();
      return object->QueryInterface(IDispatch::iid, streaming_.putVoid());
    }
    if (!bus_) {
      bus_ = std::make_unique<zpr::com::testing::PrivateBus>();
      // One registry for the road's services and the servers the bus starts.
      const fs::path registry = dir_ / "registry";
      fs::remove_all(bus_->dir() / "registry");
      fs::create_directory_symlink(registry, bus_->dir() / "registry");
      ::setenv("ZPR_REGISTRY_DIR", registry.c_str(), 1);
      zpr::win32::regWriteString(zpr::win32::HKEY_LOCAL_MACHINE, zprds::kSettingsKey, "ZPRDataStreamDebugging", "1");
      if (runToEnd({ZPR_DATASTREAMING, "/RegServer"}, dir_ / "register.log") != 0) return E_FAIL;
      enableBusActivation();
    }
    ComPtr<IUnknown> object;
    HRESULT hr = CoCreateInstance(zprds::CLSID_DataStreaming, nullptr, CLSCTX_ALL, IUnknown::iid, object.putVoid());
    if (FAILED(hr)) return hr;
    return object->QueryInterface(IDispatch::iid, streaming_.putVoid());
  }

  std::unique_ptr<qlnetboard::Road> road_;
  fs::path dir_;
  bool initialised_ = false;
  std::unique_ptr<zpr::com::testing::PrivateBus> bus_;
  ComPtr<IDispatch> streaming_;
  std::thread pacer_;
  std::atomic<bool> stopPacer_{false};
};

}  // namespace

TEST_F(DataStreamQlnet, TheStreamingServerReplaysEverySampleOverTheNetworkTwice) {
  const fs::path bcg = archive();
  ASSERT_FALSE(bcg.empty()) << childproc::slurp(dir_ / "write.log") << childproc::slurp(dir_ / "build.log");

  VtZPRRPCClient client;
  ASSERT_EQ(road_->connect(client), 0);
  int st = -1;
  unsigned long globalEntry = 0;
  client.vtzpr_rpc_get_vcm_address(0x1610, &st, &globalEntry);
  ASSERT_EQ(st, 0) << logs();
  vtzpr_handle global;
  ASSERT_EQ(client.vtzpr_rpc_open_handle(globalEntry, &global), 0);
  client.vtzpr_rpc_init(&global, ZPR_ZADIRERA_TRZ, ZPR_STDLIB, &st);
  ASSERT_EQ(st, 0) << logs();
  const std::vector<std::uint8_t> none = zprpickle::dumps(zprpickle::None{});
  byte_array_t noArgument{static_cast<std::uint32_t>(none.size()), const_cast<std::uint8_t*>(none.data())};
  unsigned long id = 0;
  client.vtzpr_rpc_create_sequence(&global, bcg.c_str(), noArgument, scPreComputation, 0, "stream", 0, &st, &id);
  ASSERT_EQ(st, 0) << logs();
  vtzpr_handle sequence;
  sequence.sequence_id = static_cast<std::uint32_t>(id);
  const unsigned long outputEntry = qlnetboard::child(client, id, 0x1611);
  ASSERT_NE(outputEntry, 0u);
  vtzpr_handle output;
  ASSERT_EQ(client.vtzpr_rpc_open_handle(outputEntry, &output), 0);
  ASSERT_NE(output.fifo_client, nullptr);

  // The description as the board hands it out over the network, given to the streaming
  // object with the board's IPv4 address in network byte order as its board index.
  int streams = -1;
  client.vtzpr_rpc_get_number_of_data_streams(&global, &st, id, &streams);
  ASSERT_EQ(st, 0);
  ASSERT_EQ(streams, 1);
  byte_array_t info{0, nullptr};
  client.vtzpr_rpc_get_datastream_info(&global, &st, id, 0, &info);
  ASSERT_EQ(st, 0);
  ASSERT_NE(info.bytes, nullptr);
  const std::vector<std::uint8_t> description(info.bytes, info.bytes + info.length);
  std::free(info.bytes);
  {
    const zprpickle::Value v = zprpickle::loads(description);
    const auto& a = v.as<zprpickle::Tuple>().items.at(0).as<zprpickle::Tuple>().items;
    const std::int64_t pipeBytes = a.at(7).as<std::int64_t>();
    ASSERT_LT(pipeBytes, std::int64_t{36} * kSamples) << "the stream must not fit the board pipe";
  }
  const in_addr_t board = ::inet_addr(road_->address().c_str());

  startPacer();
  const struct {
    const char* where;
    bool overTheBus;
  } cases[] = {{"the streaming object in this process", false}, {"ZephrunDataStreaming started by the bus", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    const std::size_t traced = trace().size();
    ASSERT_EQ(makeStreaming(c.overTheBus), S_OK) << childproc::slurp(dir_ / "register.log");
    EXPECT_EQ(serversOf(dir_).size(), c.overTheBus ? 1u : 0u) << "where the streaming object lives";
    ASSERT_EQ(
        call(streaming_.get(), kInit, DISPATCH_METHOD, {word(board), word(HLIB_QLNET), Variant::bytes(description)}),
        S_OK)
        << trace();
    for (const char* run : {"first run", "second run"}) {
      SCOPED_TRACE(run);
      ASSERT_EQ(call(streaming_.get(), kStart, DISPATCH_METHOD), S_OK) << trace();
      EXPECT_EQ(stateOf(streaming_.get()), kRunning);
      client.vtzpr_rpc_send_command_wrapper(&sequence, RT_SEQ_COMMAND_RUN, &st, "%r", noArgument);
      ASSERT_EQ(st, 0) << logs();
      std::string printed;
      unsigned char buffer[4096];
      auto drain = [&] {
        int n;
        while ((n = client.vtzpr_fifo_receive(output.fifo_client, buffer, sizeof buffer)) > 0)
          printed.append(reinterpret_cast<char*>(buffer), static_cast<std::size_t>(n));
      };
      rt_sequence_state engine = sesNew;
      for (auto until = Clock::now() + 300s; Clock::now() < until; std::this_thread::sleep_for(10ms)) {
        drain();
        client.vtzpr_rpc_get_sequence_state(&sequence, &st, &engine);
        ASSERT_EQ(st, 0);
        if (engine == sesTerminated || engine == sesError || engine == sesStopped) break;
      }
      // What it printed may reach the FIFO after the state.
      for (auto until = Clock::now() + 30s; printed.find('\n') == std::string::npos && Clock::now() < until;
           std::this_thread::sleep_for(5ms))
        drain();
      rt_sequence_exception e{};
      client.vtzpr_rpc_get_last_exception(&sequence, &st, &e);
      EXPECT_EQ(engine, sesTerminated) << e.value << "\n" << e.traceback << "\n" << logs();
      EXPECT_NE(
          printed.find("stream: " + std::to_string(kSamples) + " of " + std::to_string(kSamples) + " samples, 0 off"),
          std::string::npos)
          << printed << "\n"
          << logs();
      // The stream ends cleanly: its replay thread ends on the stop.
      EXPECT_EQ(call(streaming_.get(), kStop, DISPATCH_METHOD), S_OK);
      EXPECT_EQ(stateOf(streaming_.get()), kStopped);
    }
    const std::string t = trace().substr(traced);
    EXPECT_EQ(count(t, "Replay() -- Start."), 2u) << t;
    EXPECT_EQ(count(t, "Replay() -- End."), 2u) << t;
    EXPECT_EQ(count(t, "SendErrorFrame() called"), 0u) << t;
    EXPECT_EQ(t.find("Inconsistent data stream"), std::string::npos) << t;
    streaming_ = nullptr;
  }
  stopPacer();
  client.vtzpr_close_handle(&output);
  client.vtzpr_rpc_send_command_wrapper(&global, RT_GL_COMMAND_REMOVE, &st, "%d", sequence.sequence_id);
  EXPECT_EQ(st, 0);
}

// A sequence's data streams on fake engine boards, their streaming objects played by objects
// of the test: loading with the sequence object, starting before the run command, stopping
// with the sequence, invalidation after an Error, a streaming object whose process has gone
// made anew at the next start, and the debugging road's four tries.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "Board.hpp"
#include "DataStreams.hpp"
#include "ServerModule.hpp"
#include "ServerObject.hpp"
#include "ZPR_DataStreaming/interfaces.hpp"
#include "engine_board.hpp"
#include "zpr/com/apartment.hpp"
#include "zpr/com/errorinfo.hpp"

using namespace zpr::com;
using namespace zpr::manager;
namespace fs = std::filesystem;

namespace {

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::string utf8(BSTR b) {
  std::string s = utf8FromBstr(b);
  SysFreeString(b);
  return s;
}

// What the streaming objects of one test saw, in order, and how they fail.
struct StreamingScript {
  std::vector<std::string> calls;
  std::string failInit;                      // the record whose Init fails
  std::string failStart;                     // the stream whose Start fails
  std::function<std::size_t()> runCommands;  // run commands the engine has taken so far
  std::function<void()> onStop;              // a client's call served while a Stop waits
  int made = 0;
};

// A streaming object: its name and file come from the record the engine gave ("stream:NAME").
class FakeStreaming final : public Dispatch<FakeStreaming, zprds::I_RTDataStreaming> {
 public:
  FakeStreaming(StreamingScript& script, int serial) : script_(script), serial_(serial) {}
  HRESULT Init(std::uint32_t board, std::uint32_t type, SAFEARRAY* data) override {
    if (gone) return RPC_E_SERVER_UNAVAILABLE;
    const auto bytes = bytesOf(data);
    const std::string record(bytes.begin(), bytes.end());
    name_ = record.rfind("stream:", 0) == 0 ? record.substr(7) : record;
    note("init " + record + " board " + std::to_string(board) + " type " + std::to_string(type));
    if (record == script_.failInit) return reportError(E_INVALIDARG, std::string_view("no such variable"));
    return S_OK;
  }
  HRESULT Start() override {
    if (gone) return RPC_E_SERVER_UNAVAILABLE;
    note("start " + name_ + " after " + std::to_string(script_.runCommands ? script_.runCommands() : 0) + " runs");
    if (name_ == script_.failStart) return reportError(E_FAIL, std::string_view("the pipe is not there"));
    return S_OK;
  }
  HRESULT Stop() override {
    if (gone) return RPC_E_SERVER_UNAVAILABLE;
    note("stop " + name_);
    if (auto call = std::exchange(script_.onStop, nullptr)) call();
    return S_OK;
  }
  HRESULT get_FileName(BSTR* v) override { return text(name_ + ".mat", v); }
  HRESULT get_Name(BSTR* v) override { return text(name_, v); }
  HRESULT get_State(std::uint32_t* v) override {
    *v = 1;
    return S_OK;
  }
  bool gone = false;  // as a proxy answers after its process was killed

 private:
  void note(std::string what) { script_.calls.push_back("#" + std::to_string(serial_) + " " + what); }
  HRESULT text(const std::string& t, BSTR* out) {
    if (gone) return RPC_E_SERVER_UNAVAILABLE;
    *out = bstrFromUtf8(t);
    return S_OK;
  }
  StreamingScript& script_;
  int serial_;
  std::string name_;
};

// The collection's client: each state change with the stops the streaming objects had seen.
class StateSink final : public Dispatch<StateSink, IRTSequencesEvents> {
 public:
  explicit StateSink(StreamingScript& script) : script_(script) {}
  HRESULT OnStateChanged(IDispatch*, std::int32_t state) override {
    std::size_t stops = 0;
    for (const auto& c : script_.calls) stops += c.find(" stop ") != std::string::npos;
    seen.push_back("state " + std::to_string(state) + " after " + std::to_string(stops) + " stops");
    return S_OK;
  }
  HRESULT OnException(IDispatch*) override { return S_OK; }
  HRESULT OnOutput(IDispatch*, BSTR) override { return S_OK; }
  HRESULT OnSequenceRemoved(BSTR) override { return S_OK; }
  HRESULT OnSequenceAdded(IDispatch*) override { return S_OK; }
  std::vector<std::string> seen;

 private:
  StreamingScript& script_;
};

class PassingChecks final : public VtCBcgFileManager {
 public:
  HRESULT VerifySignature(const std::string&, const std::string&, bool) override { return S_OK; }
  HRESULT GetPythonVersion(const std::string&, std::string& version) override {
    version = kBoardPythonVersion;
    return S_OK;
  }
};

class DataStreams : public ::testing::Test {
 protected:
  void SetUp() override {
    CoInitialize(nullptr);
    char tmpl[] = "/tmp/zpr-streams-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    dir_ = tmpl;
    setenv("ZPR_REGISTRY_DIR", (dir_ / "registry").c_str(), 1);
    zpr::msgsvc::registerClassObjects();
    zpr::msgsvc::setLogPath((dir_ / "msgsvc.log").string());
    auto a = std::make_unique<VTCErrorModuleAdapter>();
    ASSERT_EQ(a->Initialize(72, 0, 0, "1.8", "Zephrun"), S_OK);
    setErrorModuleAdapter(std::move(a));
    setPlatformManagerPath(ZPR_PLATFORMMANAGER);
    std::ofstream(dir_ / "stdlib.bcg") << "the standard library";
    setLibraryArchivePath((dir_ / "stdlib.bcg").string());
    setStreamingObjectMaker([this](ComPtr<IDispatch>& out) {
      auto o = makeObject<FakeStreaming>(script_, ++script_.made);
      objects_.push_back(o);
      out = ComPtr<IDispatch>(static_cast<zprds::I_RTDataStreaming*>(o.get()));
      return S_OK;
    });
    board_ = std::make_unique<zpr::test::FakeEngineBoard>(zpr::test::uniqueBoardName("ds"));
    board_->hlib().view().setWord(0x27FF0000, 41);
    VtCRegistryAccess access(board_->index(), HLIB_BUS, 12, nullptr);
    std::uint32_t engine = 0;
    ASSERT_EQ(access.FindEngineModule(engine), S_OK);
    board_->hlib().view().setWord(engine + 4, 1);  // initialised since its start
    board_->fake()->setManualSteps(true);
    script_.runCommands = [this] {
      std::size_t n = 0;
      for (const auto& c : board_->fake()->sentCommands()) n += c.second == RT_SEQ_COMMAND_RUN || c.second == 2;
      return n;
    };
    board = makeObject<VtCBoard>();
    board->Initialize(board_->hlib().board().name(), -1, nullptr);
    ASSERT_EQ(board->FinalConstruct(), S_OK);
    board->sequences()->SetFileManager(std::make_unique<PassingChecks>());
  }
  void TearDown() override {
    board = nullptr;
    objects_.clear();
    board_.reset();
    setStreamingObjectMaker({});
    setDataStreamDebugging(false);
    setLibraryArchivePath({});
    setPlatformManagerPath({});
    setErrorModuleAdapter(nullptr);
    zpr::msgsvc::setLogPath({});
    unsetenv("ZPR_REGISTRY_DIR");
    std::error_code ec;
    fs::remove_all(dir_, ec);
    CoUninitialize();
  }
  std::string log() const { return readFile(dir_ / "msgsvc.log"); }
  ComPtr<IRTSequence> create(const std::string& lines, HRESULT* result = nullptr) {
    const fs::path p = dir_ / ("s" + std::to_string(++archives_) + ".bcg");
    std::ofstream(p, std::ios::binary) << lines;
    ComPtr<IRTSequence> s;
    const HRESULT hr = board->sequences()->Create(p.string(), nullptr, 0, 1, 0, "", s.put());
    if (result) *result = hr;
    else EXPECT_EQ(hr, S_OK) << utf8FromUtf16(takeErrorDetails(hr).description) << log();
    return s;
  }
  static ComPtr<IRTDataStreams> streamsOf(IRTSequence* s) {
    ComPtr<IDispatch> d;
    EXPECT_EQ(s->get_DataStreams(d.put()), S_OK);
    ComPtr<IRTDataStreams> streams;
    if (d) d->QueryInterface(IRTDataStreams::iid, streams.putVoid());
    return streams;
  }
  static std::int32_t countOf(IRTDataStreams* streams) {
    std::int32_t n = -1;
    streams->get_Count(&n);
    return n;
  }
  std::vector<std::string> calls() { return std::exchange(script_.calls, {}); }
  std::string boardText() const { return std::to_string(board_->index()) + " type " + std::to_string(HLIB_BUS); }

  zpr::test::FakeEngine& engine() { return *board_->fake(); }
  std::string boardName() const { return board_->hlib().board().name(); }

  ComPtr<VtCBoard> board;
  StreamingScript script_;
  std::vector<ComPtr<FakeStreaming>> objects_;

 private:
  fs::path dir_;
  std::unique_ptr<zpr::test::FakeEngineBoard> board_;
  int archives_ = 0;
};

}  // namespace

TEST_F(DataStreams, StreamsAreLoadedWithTheSequenceObject) {
  const std::string on = " board " + boardText();
  struct Row {
    const char* script;
    const char* failInit;
    bool created;
    std::vector<std::string> calls;
    std::int32_t count;
  } rows[] = {
      {"wait\n", "", true, {}, 0},
      {"datastream speed\ndatastream load\nwait\n",
       "",
       true,
       {"#1 init stream:speed" + on, "#2 init stream:load" + on},
       2},
      // The first stream's Init fails: the sequence object is not made and the second stream
      // is never asked for.
      {"datastream speed\ndatastream load\nwait\n", "stream:speed", false, {"#1 init stream:speed" + on}, 0},
  };
  for (const auto& r : rows) {
    script_.failInit = r.failInit;
    script_.made = 0;
    objects_.clear();
    const std::size_t before = count(log(), " 72.113 ");
    HRESULT hr = S_OK;
    auto s = create(r.script, &hr);
    EXPECT_EQ(calls(), r.calls) << r.script;
    if (!r.created) {
      EXPECT_TRUE(FAILED(hr));
      const std::string text = utf8FromUtf16(takeErrorDetails(hr).description);
      EXPECT_NE(text.find("ZPRSequence: 'ZPRSequence_"), std::string::npos) << text;
      EXPECT_NE(text.find("Description: no such variable"), std::string::npos) << text;
      ASSERT_EQ(objects_.size(), 1u);
      EXPECT_EQ(objects_.back()->AddRef(), 2u);  // nobody but the test keeps the failed stream's object
      objects_.back()->Release();
      continue;
    }
    ASSERT_EQ(hr, S_OK) << r.script;
    auto streams = streamsOf(s.get());
    ASSERT_TRUE(streams);
    EXPECT_EQ(countOf(streams.get()), r.count);
    EXPECT_EQ(count(log(), " 72.113 ") - before, r.count ? 1u : 0u) << log();
    if (r.count == 0) continue;
    // By name (exactly) and by position.
    ComPtr<IRTDataStream> byName, byIndex;
    ASSERT_EQ(streams->Item(Variant::str("load"), byName.put()), S_OK);
    ASSERT_EQ(streams->Item(Variant::i4(1), byIndex.put()), S_OK);
    EXPECT_TRUE(sameObject(byName.get(), byIndex.get()));
    EXPECT_NE(streams->Item(Variant::str("Load"), byName.put()), S_OK);
    ASSERT_EQ(streams->Item(Variant::i4(0), byName.put()), S_OK);
    BSTR text = nullptr;
    ASSERT_EQ(byName->get_Name(&text), S_OK);
    EXPECT_EQ(utf8(text), "speed");
    ASSERT_EQ(byName->get_FileName(&text), S_OK);
    EXPECT_EQ(utf8(text), "speed.mat");
    ASSERT_EQ(byName->get_SequenceName(&text), S_OK);
    BSTR sequence = nullptr;
    s->get_Name(&sequence);
    EXPECT_EQ(utf8(text), utf8(sequence));
    EXPECT_NE(log().find("Data stream 'speed' from the file 'speed.mat' initialised."), std::string::npos);
  }
}

TEST_F(DataStreams, StreamsStartBeforeTheRunCommandAndStopWithTheSequence) {
  auto s = create("datastream a\ndatastream b\nwait\nwait\n");
  calls();
  ASSERT_EQ(s->Start(nullptr), S_OK);
  EXPECT_EQ(calls(), (std::vector<std::string>{"#1 start a after 0 runs", "#2 start b after 0 runs"}));
  EXPECT_EQ(script_.runCommands(), 1u);
  ASSERT_EQ(s->Stop(), S_OK);
  EXPECT_EQ(calls(), (std::vector<std::string>{"#1 stop a", "#2 stop b"}));
  auto streams = streamsOf(s.get());
  EXPECT_EQ(countOf(streams.get()), 2);  // a stop keeps them

  // The second stream's Start fails: the run command does not go out.
  script_.failStart = "b";
  HRESULT hr = s->Start(nullptr);
  EXPECT_TRUE(FAILED(hr));
  const std::string text = utf8FromUtf16(takeErrorDetails(hr).description);
  EXPECT_NE(text.find("DataStream: 'b', Error 0x80004005, Description: the pipe is not there"), std::string::npos)
      << text;
  EXPECT_EQ(calls(), (std::vector<std::string>{"#1 start a after 1 runs", "#2 start b after 1 runs"}));
  EXPECT_EQ(script_.runCommands(), 1u);
  // ... and the collection's start of all sequences neither.
  EXPECT_TRUE(FAILED(board->sequences()->StartAll()));
  calls();
  EXPECT_EQ(script_.runCommands(), 1u);

  // The collection's start and stop of all sequences: streams before the global start,
  // after the global stop.
  script_.failStart.clear();
  ASSERT_EQ(board->sequences()->StartAll(), S_OK);
  EXPECT_EQ(calls(), (std::vector<std::string>{"#1 start a after 1 runs", "#2 start b after 1 runs"}));
  EXPECT_EQ(script_.runCommands(), 2u);
  ASSERT_EQ(board->sequences()->StopAll(), S_OK);
  EXPECT_EQ(calls(), (std::vector<std::string>{"#1 stop a", "#2 stop b"}));
}

TEST_F(DataStreams, ASequenceLeavingRunningStopsItsStreamsAndAnErrorInvalidatesThem) {
  struct Row {
    const char* script;
    std::int32_t count;  // after the sequence ended
  } rows[] = {
      {"datastream a\ndatastream a\nwait\n", 2},
      {"datastream a\ndatastream a\nraise ValueError: boom\n", 0},
  };
  auto sink = makeObject<StateSink>(script_);
  ComPtr<IConnectionPoint> point;
  ASSERT_EQ(board->sequences()->FindConnectionPoint(IRTSequencesEvents::iid, point.put()), S_OK);
  DWORD cookie = 0;
  ASSERT_EQ(point->Advise(static_cast<IRTSequencesEvents*>(sink.get()), &cookie), S_OK);
  for (const auto& r : rows) {
    script_.made = 0;
    auto s = create(r.script);
    ASSERT_EQ(s->Start(nullptr), S_OK);
    ASSERT_EQ(board->Execute(), S_OK);  // Running: the streams go on
    calls();
    sink->seen.clear();
    auto streams = streamsOf(s.get());
    // Two streams of one name: the first answers to it.
    ComPtr<IRTDataStream> first, byName;
    ASSERT_EQ(streams->Item(Variant::i4(0), first.put()), S_OK);
    ASSERT_EQ(streams->Item(Variant::str("a"), byName.put()), S_OK);
    EXPECT_TRUE(sameObject(first.get(), byName.get()));
    engine().stepSequences(4);
    engine().waitPasses();
    ASSERT_EQ(board->Execute(), S_OK);
    EXPECT_EQ(calls(), (std::vector<std::string>{"#1 stop a", "#2 stop a"})) << r.script;
    // Stopped before the change is told: a client that starts again on it finds them stopped.
    EXPECT_EQ(sink->seen, std::vector<std::string>{"state " + std::to_string(r.count ? 1 : 2) + " after 2 stops"})
        << r.script;
    EXPECT_EQ(countOf(streams.get()), r.count) << r.script;
    EXPECT_EQ(streams->Item(Variant::str("a"), byName.put()) == S_OK, r.count > 0) << r.script;
    // Closing stops what is still valid, once.
    ASSERT_EQ(s->Close(), S_OK);
    EXPECT_EQ(calls().size(), r.count ? 2u : 0u) << r.script;
    EXPECT_EQ(countOf(streams.get()), 0) << r.script;
  }
}

// While a Stop waits for the streaming server, a client's Start of the same sequence is served
// (as the bus serves calls during a wait): it is refused and the stop goes on with both.
TEST_F(DataStreams, AStartServedWhileTheStreamsStopIsRefused) {
  auto s = create("datastream a\ndatastream b\nwait\nwait\n");
  ASSERT_EQ(s->Start(nullptr), S_OK);
  calls();
  HRESULT nested = S_OK;
  script_.onStop = [&] { nested = s->Start(nullptr); };
  ASSERT_EQ(s->Stop(), S_OK);
  EXPECT_TRUE(FAILED(nested));
  const std::string text = utf8FromUtf16(takeErrorDetails(nested).description);
  EXPECT_NE(text.find("are being started or stopped"), std::string::npos) << text;
  EXPECT_EQ(calls(), (std::vector<std::string>{"#1 stop a", "#2 stop b"}));
  EXPECT_EQ(script_.runCommands(), 1u);
  // Afterwards a start is a start again.
  ASSERT_EQ(s->Start(nullptr), S_OK);
  EXPECT_EQ(script_.runCommands(), 2u);
}

TEST_F(DataStreams, AStreamWhoseProcessHasGoneIsMadeAnewAtTheNextStart) {
  auto s = create("datastream a\ndatastream b\nwait\nwait\nwait\n");
  ASSERT_EQ(s->Start(nullptr), S_OK);
  ASSERT_EQ(s->Stop(), S_OK);
  calls();
  // The streaming server was killed: both objects answer as proxies of a gone process.
  for (auto& o : objects_) o->gone = true;
  ASSERT_EQ(s->Start(nullptr), S_OK) << utf8FromUtf16(takeErrorDetails(E_FAIL).description);
  EXPECT_EQ(calls(), (std::vector<std::string>{"#3 init stream:a board " + boardText(), "#3 start a after 1 runs",
                                               "#4 init stream:b board " + boardText(), "#4 start b after 1 runs"}));
  EXPECT_EQ(script_.runCommands(), 2u);
  auto streams = streamsOf(s.get());
  EXPECT_EQ(countOf(streams.get()), 2);
  ASSERT_EQ(s->Stop(), S_OK);
  EXPECT_EQ(calls(), (std::vector<std::string>{"#3 stop a", "#4 stop b"}));

  // A new one that cannot be made fails the start (119) and no run command goes out.
  for (auto& o : objects_) o->gone = true;
  setStreamingObjectMaker([](ComPtr<IDispatch>& out) {
    out = nullptr;
    return RPC_E_SERVER_UNAVAILABLE;
  });
  const HRESULT hr = s->Start(nullptr);
  EXPECT_TRUE(FAILED(hr));
  EXPECT_NE(utf8FromUtf16(takeErrorDetails(hr).description).find("0x800706BA"), std::string::npos);
  EXPECT_EQ(script_.runCommands(), 2u);
}

TEST_F(DataStreams, DebuggingWithNoServerRegisteredTriesFourTimes) {
  setStreamingObjectMaker({});
  setDataStreamDebugging(true);
  HRESULT hr = S_OK;
  create("datastream a\nwait\n", &hr);
  EXPECT_TRUE(FAILED(hr));
  const std::string text = utf8FromUtf16(takeErrorDetails(hr).description);
  EXPECT_NE(text.find("The data streaming object of the sequence 'ZPRSequence_"), std::string::npos) << text;
  EXPECT_EQ(count(log(), "warning 72.120 "), 4u) << log();
  EXPECT_EQ(count(log(), "error 72.119 "), 1u) << log();
}

// The streams an Error invalidated leave the collection at the next polling step: a start
// after the Error starts none of them.
TEST_F(DataStreams, StreamsAnErrorInvalidatedAreNotStartedAgain) {
  auto s = create("datastream a\nraise ValueError: boom\n");
  ASSERT_EQ(s->Start(nullptr), S_OK);
  ASSERT_EQ(board->Execute(), S_OK);
  engine().stepSequences(4);
  engine().waitPasses();
  ASSERT_EQ(board->Execute(), S_OK);  // Error: the stream is stopped and invalid
  ASSERT_EQ(board->Execute(), S_OK);  // the next step drops it
  auto streams = streamsOf(s.get());
  EXPECT_EQ(countOf(streams.get()), 0);
  calls();
  s->Start(nullptr);
  EXPECT_EQ(calls(), std::vector<std::string>{});
}

// The streaming server's hand-over wait serves calls: a GetBoard for the same name served
// there, while a new board object's connect road makes the streams of a sequence already on
// the board, gets the board being connected, not a second board object.
TEST_F(DataStreams, AGetBoardServedWhileTheConnectRoadMakesAStreamGetsTheSameBoard) {
  create("datastream speed\nwait\n");
  auto server = makeObject<VtCZephrunManager>();
  ASSERT_EQ(server->FinalConstruct(), S_OK);
  ComPtr<IDispatch> inner;
  bool asked = false;
  HRESULT innerResult = E_FAIL;
  setStreamingObjectMaker([&](ComPtr<IDispatch>& out) {
    if (!std::exchange(asked, true)) innerResult = server->GetBoard(Bstr(boardName()).get(), inner.put());
    auto o = makeObject<FakeStreaming>(script_, ++script_.made);
    objects_.push_back(o);
    out = ComPtr<IDispatch>(static_cast<zprds::I_RTDataStreaming*>(o.get()));
    return S_OK;
  });
  ComPtr<IDispatch> outer;
  ASSERT_EQ(server->GetBoard(Bstr(boardName()).get(), outer.put()), S_OK) << log();
  ASSERT_TRUE(asked);
  EXPECT_EQ(innerResult, S_OK);
  EXPECT_TRUE(sameObject(inner.get(), outer.get()));
  std::int32_t n = -1;
  server->boards()->get_Count(&n);
  EXPECT_EQ(n, 1);
  // And afterwards the same one again.
  ComPtr<IDispatch> later;
  ASSERT_EQ(server->GetBoard(Bstr(boardName()).get(), later.put()), S_OK);
  EXPECT_TRUE(sameObject(later.get(), outer.get()));
}

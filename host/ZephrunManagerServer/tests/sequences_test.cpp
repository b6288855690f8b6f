// A board's sequence collection and its sequence objects on fake boards whose engine is the
// fake engine: the engine's initialisation, the take-over of sequences already there,
// creation and removal, the polling step's events and messages, the standard output per
// pass, the one client of a sequence and the exception object.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "Board.hpp"
#include "EventFanOut.hpp"
#include "ServerModule.hpp"
#include "engine_board.hpp"
#include "zpr/board_directory.hpp"
#include "zpr/com/apartment.hpp"
#include "zpr/com/errorinfo.hpp"

using namespace zpr::com;
using namespace zpr::manager;
namespace fs = std::filesystem;
using zpr::test::FakeEngine;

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

std::string nameOf(IDispatch* sequence) {
  ComPtr<IRTSequence> s;
  if (!sequence || FAILED(sequence->QueryInterface(IRTSequence::iid, s.putVoid()))) return "?";
  BSTR name = nullptr;
  s->get_Name(&name);
  return utf8(name);
}

// A client of the collection's events: each event as one line, with the collection's Count
// as the event saw it for OnSequenceAdded.
class Recorder final : public Dispatch<Recorder, IRTSequencesEvents> {
 public:
  explicit Recorder(IRTSequences* sequences = nullptr) : sequences_(sequences) {}
  HRESULT OnException(IDispatch* s) override { return note("exception " + nameOf(s)); }
  HRESULT OnStateChanged(IDispatch* s, std::int32_t state) override {
    return note("state " + nameOf(s) + " " + std::to_string(state));
  }
  HRESULT OnOutput(IDispatch* s, BSTR text) override { return note("output " + nameOf(s) + " " + utf8FromBstr(text)); }
  HRESULT OnSequenceRemoved(BSTR name) override { return note("removed " + utf8FromBstr(name)); }
  HRESULT OnSequenceAdded(IDispatch* s) override {
    std::int32_t n = -1;
    if (sequences_) sequences_->get_Count(&n);
    return note("added " + nameOf(s) + " count " + std::to_string(n));
  }
  std::vector<std::string> take() { return std::exchange(events_, {}); }
  std::vector<std::string> events_;

 private:
  HRESULT note(std::string e) {
    events_.push_back(std::move(e));
    return S_OK;
  }
  IRTSequences* sequences_;
};

// A sink of a client whose process has gone: every call fails as the bus reports it.
class GoneSink final : public Dispatch<GoneSink, IRTSequencesEvents> {
 public:
  HRESULT GetTypeInfoCount(std::uint32_t*) override { return RPC_E_SERVER_UNAVAILABLE; }
  HRESULT Invoke(DISPID, REFIID, LCID, std::uint16_t, DISPPARAMS*, VARIANT*, EXCEPINFO*, std::uint32_t*) override {
    ++calls;
    return RPC_E_SERVER_UNAVAILABLE;
  }
  HRESULT OnException(IDispatch*) override { return S_OK; }
  HRESULT OnStateChanged(IDispatch*, std::int32_t) override { return S_OK; }
  HRESULT OnOutput(IDispatch*, BSTR) override { return S_OK; }
  HRESULT OnSequenceRemoved(BSTR) override { return S_OK; }
  HRESULT OnSequenceAdded(IDispatch*) override { return S_OK; }
  int calls = 0;
};

class HostCallSink final : public Dispatch<HostCallSink, IRTSequenceEvents> {
 public:
  explicit HostCallSink(bool gone = false) : gone_(gone) {}
  HRESULT GetTypeInfoCount(std::uint32_t* n) override {
    if (gone_) return RPC_E_SERVER_UNAVAILABLE;
    *n = 0;
    return S_OK;
  }
  HRESULT OnHostCall(SAFEARRAY*, VARIANT*) override { return E_NOTIMPL; }

 private:
  bool gone_;
};

// A client answering host calls on the worker that calls it: each request noted, the pickle of
// 42 returned.
class AnsweringSink final : public Dispatch<AnsweringSink, IRTSequenceEvents, IFreeThreaded> {
 public:
  HRESULT OnHostCall(SAFEARRAY* request, VARIANT* result) override {
    {
      std::lock_guard g(mutex_);
      requests_.push_back(bytesOf(request));
    }
    Variant pickled = Variant::bytes({0x80, 0x02, 'K', 42, '.'});
    return VariantCopy(result, &pickled);
  }
  std::vector<std::vector<std::uint8_t>> requests() {
    std::lock_guard g(mutex_);
    return requests_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::vector<std::uint8_t>> requests_;
};

// Archive checks that pass every archive (the fake engine's archives are scripts), noting
// what they saw; with tamper set, the client's file changes right after the check.
class PassingChecks final : public VtCBcgFileManager {
 public:
  explicit PassingChecks(std::vector<std::string>* seen, std::string tamper = {}) : seen_(seen), tamper_(tamper) {}
  HRESULT VerifySignature(const std::string&, const std::string& path, bool) override {
    if (seen_) seen_->push_back(readFile(path));
    if (!tamper_.empty()) std::ofstream(tamper_, std::ios::binary) << "print swapped after the check\n";
    return S_OK;
  }
  HRESULT GetPythonVersion(const std::string&, std::string& version) override {
    version = kBoardPythonVersion;
    return S_OK;
  }

 private:
  std::vector<std::string>* seen_;
  std::string tamper_;
};

class Sequences : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zpr-seqs-XXXXXX";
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
    // The variable manager: its arguments logged, the .trz written beside the .trc.
    const fs::path vm = dir_ / "vm";
    std::ofstream(vm) << "#!/bin/sh\nprintf '%s\\t' \"$@\" >> " << (dir_ / "vm.log").string() << "\necho >> "
                      << (dir_ / "vm.log").string() << "\ncat \"$2\" > \"${2%.trc}.trz\"\n";
    ::chmod(vm.c_str(), 0755);
    setVariableManagerPath(vm.string());
  }
  void TearDown() override {
    boards_.clear();
    setVariableManagerPath({});
    setLibraryArchivePath({});
    setPlatformManagerPath({});
    setErrorModuleAdapter(nullptr);
    zpr::msgsvc::setLogPath({});
    unsetenv("ZPR_REGISTRY_DIR");
    std::error_code ec;
    fs::remove(trcBesideApplication(), ec);
    fs::remove(trcBesideApplication().replace_extension(".trz"), ec);
    fs::remove_all(dir_, ec);
  }
  std::string log() const { return readFile(dir_ / "msgsvc.log"); }
  // The fake boards' application is this test program: its description goes beside it.
  static fs::path trcBesideApplication() { return fs::read_symlink("/proc/self/exe").string() + ".trc"; }

  // A fake board past its start-up whose engine has (initialised) or has not been
  // initialised since its application started. One at a time: the boards of one process
  // are told apart by the board-access layer only one after the other.
  zpr::test::FakeEngineBoard& engineBoard(bool initialised = true) {
    boards_.clear();
    boards_.push_back(std::make_unique<zpr::test::FakeEngineBoard>(zpr::test::uniqueBoardName("sq")));
    auto& b = *boards_.back();
    b.hlib().view().setWord(0x27FF0000, 41);
    VtCRegistryAccess access(b.index(), HLIB_BUS, 12, nullptr);
    std::uint32_t engine = 0;
    EXPECT_EQ(access.FindEngineModule(engine), S_OK);
    if (initialised) b.hlib().view().setWord(engine + 4, 1);
    return b;
  }
  HRESULT connect(zpr::test::FakeEngineBoard& b, ComPtr<VtCBoard>& board) {
    board = makeObject<VtCBoard>();
    board->Initialize(b.hlib().board().name(), -1, nullptr);
    const HRESULT hr = board->FinalConstruct();
    if (!FAILED(hr)) board->sequences()->SetFileManager(std::make_unique<PassingChecks>(nullptr));
    return hr;
  }
  // A fake engine's archive: script lines.
  std::string archive(const std::string& name, const std::string& lines) {
    const fs::path p = dir_ / (name + ".bcg");
    std::ofstream(p, std::ios::binary) << lines;
    return p.string();
  }
  static ComPtr<IRTSequence> create(VtCSequences& sequences, const std::string& path, HRESULT* result = nullptr) {
    ComPtr<IRTSequence> s;
    const HRESULT hr = sequences.Create(path, nullptr, 0, 1, 0, "a test", s.put());
    if (result) *result = hr;
    else EXPECT_EQ(hr, S_OK) << utf8FromUtf16(takeErrorDetails(hr).description);
    return s;
  }
  static ComPtr<Recorder> listen(VtCSequences& sequences) {
    auto r = makeObject<Recorder>(static_cast<IRTSequences*>(&sequences));
    ComPtr<IConnectionPoint> point;
    EXPECT_EQ(sequences.FindConnectionPoint(IRTSequencesEvents::iid, point.put()), S_OK);
    DWORD cookie = 0;
    EXPECT_EQ(point->Advise(static_cast<IRTSequencesEvents*>(r.get()), &cookie), S_OK);
    return r;
  }
  static std::int32_t countOf(VtCSequences& s) {
    std::int32_t n = -1;
    s.get_Count(&n);
    return n;
  }

  fs::path dir_;
  std::vector<std::unique_ptr<zpr::test::FakeEngineBoard>> boards_;
};

}  // namespace

TEST_F(Sequences, TheEngineIsInitialisedOnlyWhenItsEntrySaysItWasNot) {
  const fs::path trc = trcBesideApplication();
  std::ofstream(trc) << "a variable description";
  for (bool initialised : {false, true}) {
    auto& b = engineBoard(initialised);
    std::error_code ec;
    fs::remove(dir_ / "vm.log", ec);
    ComPtr<VtCBoard> board;
    ASSERT_EQ(connect(b, board), S_OK) << log();
    const auto received = b.fake()->received();
    if (initialised) {
      EXPECT_FALSE(fs::exists(dir_ / "vm.log"));
      EXPECT_EQ(received.inits, 0);
      continue;
    }
    EXPECT_EQ(readFile(dir_ / "vm.log"), "-g\t" + trc.string() + "\t\n");
    EXPECT_EQ(received.inits, 1);
    EXPECT_EQ(std::string(received.trz.begin(), received.trz.end()), "a variable description");
    EXPECT_EQ(std::string(received.library.begin(), received.library.end()), "the standard library");
    EXPECT_NE(log().find("info 72.42 "), std::string::npos) << log();
  }
}

TEST_F(Sequences, AnEngineThatCannotBeInitialisedFailsTheBoard) {
  struct Row {
    const char* tool;  // the variable manager's body; empty: no .trc file at all
    const char* description;
  } rows[] = {
      {"", "cannot be opened: 2: "},
      {"echo broken; exit 3", "Code: 3,\nText: broken"},
  };
  for (const auto& r : rows) {
    std::error_code ec;
    fs::remove(trcBesideApplication(), ec);
    if (*r.tool) {
      std::ofstream(trcBesideApplication()) << "x";
      const fs::path vm = dir_ / "failing";
      std::ofstream(vm) << "#!/bin/sh\n" << r.tool << "\n";
      ::chmod(vm.c_str(), 0755);
      setVariableManagerPath(vm.string());
    }
    auto& b = engineBoard(false);
    ComPtr<VtCBoard> board;
    const HRESULT hr = connect(b, board);
    RaiseComError(hr);
    EXPECT_NE(utf8FromUtf16(takeErrorDetails(hr).description).find(r.description), std::string::npos) << r.tool;
    EXPECT_EQ(b.fake()->received().inits, 0);
  }
}

TEST_F(Sequences, SequencesAlreadyOnTheBoardAreTakenOver) {
  auto& b = engineBoard();
  std::vector<std::int32_t> created;
  {
    ComPtr<VtCBoard> first;
    ASSERT_EQ(connect(b, first), S_OK);
    for (const char* name : {"one", "two"}) {
      std::int32_t id = 0;
      ASSERT_EQ(create(*first->sequences(), archive(name, "wait\n"))->get_Id(&id), S_OK);
      created.push_back(id);
    }
  }
  ComPtr<VtCBoard> board;
  ASSERT_EQ(connect(b, board), S_OK);
  VtCSequences& sequences = *board->sequences();
  ASSERT_EQ(countOf(sequences), 2);
  // In the order of the engine's registry: the order they were made in.
  for (std::int32_t i = 0; i < 2; ++i) {
    ComPtr<IRTSequence> s;
    ASSERT_EQ(sequences.Item(Variant::i4(i), s.put()), S_OK);
    BSTR name = nullptr;
    ASSERT_EQ(s->get_Name(&name), S_OK);
    EXPECT_EQ(utf8(name), "ZPRSequence_" + std::to_string(i));
    // The id the registry walk finds is the one the engine gave at creation (host calls carry it).
    std::int32_t id = 0;
    ASSERT_EQ(s->get_Id(&id), S_OK);
    EXPECT_EQ(std::uint32_t(id), std::uint32_t(created[std::size_t(i)]));
  }
  EXPECT_EQ(count(log(), "info 72.50 "), 4u) << log();
}

TEST_F(Sequences, CreateAnnouncesTheSequenceBeforeCountingItAndSendsWhatWasChecked) {
  auto& b = engineBoard();
  ComPtr<VtCBoard> board;
  ASSERT_EQ(connect(b, board), S_OK);
  VtCSequences& sequences = *board->sequences();
  const std::string path = archive("demo", "print hello\n");
  std::vector<std::string> checked;
  sequences.SetFileManager(std::make_unique<PassingChecks>(&checked, path));
  auto events = listen(sequences);
  auto s = create(sequences, path);
  ASSERT_TRUE(s);
  EXPECT_EQ(events->take(), std::vector<std::string>{"added ZPRSequence_0 count 0"});
  EXPECT_EQ(countOf(sequences), 1);
  // The client's file changed after the check: the engine got the bytes that were checked.
  ASSERT_EQ(checked, std::vector<std::string>{"print hello\n"});
  const auto engine = b.fake()->sequences();
  ASSERT_EQ(engine.size(), 1u);
  EXPECT_EQ(std::string(engine[0].archive.begin(), engine[0].archive.end()), "print hello\n");
  BSTR file = nullptr;
  ASSERT_EQ(s->get_FileName(&file), S_OK);
  EXPECT_EQ(utf8(file), path);  // the client's path, not the private copy's
  EXPECT_EQ(engine[0].description, "a test");
  // The private copy is gone.
  EXPECT_FALSE(fs::exists(engine[0].file_name)) << engine[0].file_name;

  // An archive whose import fails: E_FAIL with the traceback, and counted.
  HRESULT hr = S_OK;
  auto failing = create(sequences, archive("broken", "importerror ValueError: no module\n"), &hr);
  EXPECT_EQ(hr, E_FAIL);
  const auto details = takeErrorDetails(hr);
  const std::string text = utf8FromUtf16(details.description);
  EXPECT_EQ(text.rfind("\nZPR Traceback:\n", 0), 0u) << text;
  EXPECT_NE(text.find("ValueError: no module"), std::string::npos) << text;
  EXPECT_EQ(details.iid, CLSID_Sequences);
  EXPECT_EQ(countOf(sequences), 2);

  // No out pointer: the archive is checked and the variables refreshed, nothing is created.
  FakeEngine::Variable late;
  late.name = "late";
  late.address = 0x21700000u;  // board memory the fake engine leaves alone
  b.fake()->addVariable(late);
  std::int32_t variables = -1, refreshed = -1;
  ASSERT_TRUE(sequences.variables());
  sequences.variables()->get_Count(&variables);
  EXPECT_EQ(sequences.Create(path, nullptr, 0, 1, 0, "", nullptr), S_OK);
  EXPECT_EQ(b.fake()->sequences().size(), 2u);
  sequences.variables()->get_Count(&refreshed);
  EXPECT_EQ(refreshed, variables + 1);
  // A refresh that fails fails the Create.
  FakeEngine::Variable later = late;
  later.name = "later";
  later.address += 8;
  b.fake()->addVariable(later);
  b.fake()->failVariableRead(1, 1000);
  EXPECT_TRUE(FAILED(sequences.Create(path, nullptr, 0, 1, 0, "", nullptr)));
  // The extension is checked before any copy is made.
  hr = sequences.Create((dir_ / "a.txt").string(), nullptr, 0, 1, 0, "", s.put());
  EXPECT_NE(utf8FromUtf16(takeErrorDetails(hr).description).find("a.txt"), std::string::npos);
}

TEST_F(Sequences, RemoveDropsTheSequenceFromCountAtOnceAndBeyondTheEndSendsNothing) {
  auto& b = engineBoard();
  ComPtr<VtCBoard> board;
  ASSERT_EQ(connect(b, board), S_OK);
  VtCSequences& sequences = *board->sequences();
  auto s = create(sequences, archive("one", "wait\n"));
  auto events = listen(sequences);
  std::int32_t oldId = 0;
  ASSERT_EQ(s->get_Id(&oldId), S_OK);
  const int before = b.fake()->commandsTaken();
  EXPECT_EQ(sequences.Remove(99), S_OK);
  EXPECT_EQ(b.fake()->commandsTaken(), before);
  EXPECT_EQ(sequences.Remove(0), S_OK);
  EXPECT_EQ(events->take(), std::vector<std::string>{"removed ZPRSequence_0"});
  EXPECT_EQ(countOf(sequences), 0);
  EXPECT_EQ(sequences.size(), 1u);  // left for the next pass
  EXPECT_EQ(sequences.Execute(), S_OK);
  EXPECT_EQ(sequences.size(), 0u);
  // The old object answers with message 67 from now on.
  std::int32_t id = 0;
  EXPECT_NE(utf8FromUtf16(takeErrorDetails(s->get_Id(&id)).description).find("is no longer valid"), std::string::npos);
  // A new sequence takes the engine's old registry entry.
  auto again = create(sequences, archive("two", "wait\n"));
  ASSERT_TRUE(again);
  std::int32_t newId = 0;
  ASSERT_EQ(again->get_Id(&newId), S_OK);
  EXPECT_EQ(newId, oldId);
  EXPECT_FALSE(sameObject(again.get(), s.get()));
}

TEST_F(Sequences, PollingTurnsStateChangesIntoEventsAndMessages) {
  struct Row {
    const char* script;
    int steps;  // -1: Stop
    std::vector<std::string> events;
    const char* message;  // in the product log after the pass
  } rows[] = {
      {"wait\nwait\nwait\n", 0, {"state ZPRSequence_0 4"}, nullptr},
      {"raise ValueError: boom\n", 1, {"state ZPRSequence_0 2", "exception ZPRSequence_0"}, "error 72.54 "},
      {"wait\n", 2, {"state ZPRSequence_0 1"}, "Sequence 'ZPRSequence_0': Terminated."},
      {"wait\nwait\nwait\n", -1, {"state ZPRSequence_0 3"}, nullptr},
  };
  for (const auto& r : rows) {
    auto& b = engineBoard();
    b.fake()->setManualSteps(true);
    ComPtr<VtCBoard> board;
    ASSERT_EQ(connect(b, board), S_OK);
    VtCSequences& sequences = *board->sequences();
    auto events = listen(sequences);
    auto s = create(sequences, archive("s", r.script));
    events->take();
    // Created and never run: nothing to tell.
    EXPECT_EQ(board->Execute(), S_OK);
    EXPECT_EQ(events->take(), std::vector<std::string>{}) << r.script;
    ASSERT_EQ(s->Start(nullptr), S_OK);
    EXPECT_EQ(board->Execute(), S_OK);
    auto seen = events->take();
    ASSERT_EQ(seen, std::vector<std::string>{"state ZPRSequence_0 4"}) << r.script;
    if (r.steps < 0) { ASSERT_EQ(s->Stop(), S_OK); }
    if (r.steps > 0) {
      b.fake()->stepSequences(r.steps);
      b.fake()->waitPasses();
    }
    if (r.steps != 0) {
      EXPECT_EQ(board->Execute(), S_OK);
      seen = events->take();
    }
    EXPECT_EQ(seen, r.events) << r.script;
    if (r.message) { EXPECT_NE(log().find(r.message), std::string::npos) << r.script << "\n" << log(); }
    EXPECT_EQ(board->Execute(), S_OK);
    EXPECT_TRUE(events->take().empty()) << r.script;  // no change, no event
  }
}

// The sequence moves on between the pass's state read and its info read: what the client is
// told follows the state the record took, so an Error first seen by the info read still
// brings its exception, once.
TEST_F(Sequences, AnErrorSeenOnlyByTheInfoReadStillBringsItsException) {
  auto& b = engineBoard();
  b.fake()->setManualSteps(true);
  ComPtr<VtCBoard> board;
  ASSERT_EQ(connect(b, board), S_OK);
  VtCSequences& sequences = *board->sequences();
  auto events = listen(sequences);
  auto s = create(sequences, archive("s", "raise ValueError: boom\n"));
  ASSERT_EQ(s->Start(nullptr), S_OK);
  events->take();
  b.fake()->stepAfterStateRead(1);  // the state read finds Running, the info read Error
  EXPECT_EQ(board->Execute(), S_OK);
  EXPECT_EQ(events->take(), (std::vector<std::string>{"state ZPRSequence_0 2", "exception ZPRSequence_0"}));
  EXPECT_NE(log().find("error 72.54 "), std::string::npos) << log();
  EXPECT_EQ(board->Execute(), S_OK);
  EXPECT_TRUE(events->take().empty());
}

TEST_F(Sequences, StandardOutputIsReadOnlyForAClientAndAtMost100TextsAPass) {
  auto& b = engineBoard();
  b.fake()->setManualSteps(true);
  ComPtr<VtCBoard> board;
  ASSERT_EQ(connect(b, board), S_OK);
  VtCSequences& sequences = *board->sequences();
  std::string script;
  for (int i = 0; i < 150; ++i) script += "print t" + std::to_string(i) + "\n";
  script += "wait\n";
  auto s = create(sequences, archive("talk", script));
  ASSERT_EQ(s->Start(nullptr), S_OK);
  b.fake()->stepSequences(150);
  b.fake()->waitPasses();
  // Without a client the texts stay in the engine's pipe.
  EXPECT_EQ(board->Execute(), S_OK);
  auto events = listen(sequences);
  auto outputs = [&] {
    std::vector<std::string> texts;
    for (auto& e : events->take())
      if (e.rfind("output ", 0) == 0) texts.push_back(e.substr(e.rfind(' ') + 1));
    return texts;
  };
  EXPECT_EQ(board->Execute(), S_OK);
  auto first = outputs();
  ASSERT_EQ(first.size(), 100u);
  EXPECT_EQ(first.front(), "t0");
  EXPECT_EQ(first.back(), "t99");
  EXPECT_EQ(board->Execute(), S_OK);
  auto second = outputs();
  ASSERT_EQ(second.size(), 50u);
  EXPECT_EQ(second.front(), "t100");
  EXPECT_EQ(second.back(), "t149");
}

TEST_F(Sequences, StartOfAPausedSequenceStopsItFirst) {
  auto& b = engineBoard();
  b.fake()->setManualSteps(true);
  ComPtr<VtCBoard> board;
  ASSERT_EQ(connect(b, board), S_OK);
  VtCSequences& sequences = *board->sequences();
  auto s = create(sequences, archive("s", "wait\nwait\n"));
  ASSERT_EQ(s->Start(nullptr), S_OK);
  ASSERT_EQ(s->Pause(), S_OK);
  EXPECT_EQ(board->Execute(), S_OK);  // the record learns of the pause
  const auto before = b.fake()->sentCommands().size();
  std::vector<std::uint8_t> pickle{0x80, 0x02, 0x4B, 0x2A, 0x2E};
  Variant arguments = Variant::bytes(pickle);
  ASSERT_EQ(s->Start(arguments.parray), S_OK);
  const auto sent = b.fake()->sentCommands();
  ASSERT_EQ(sent.size(), before + 2);
  EXPECT_EQ(sent[before].second, 21);
  EXPECT_EQ(sent[before + 1].second, 20);
  const auto engine = b.fake()->sequences().at(0);
  EXPECT_EQ(engine.run_argument, pickle);
  EXPECT_EQ(engine.runs, 2);
  std::int32_t state = -1;
  ASSERT_EQ(s->get_State(&state), S_OK);
  EXPECT_EQ(state, 4);
}

TEST_F(Sequences, OneClientPerSequenceAndAGoneOneMakesRoom) {
  auto& b = engineBoard();
  ComPtr<VtCBoard> board;
  ASSERT_EQ(connect(b, board), S_OK);
  auto s = create(*board->sequences(), archive("s", "wait\n"));
  ComPtr<IConnectionPointContainer> container = s.query<IConnectionPointContainer>();
  ComPtr<IConnectionPoint> point;
  ASSERT_EQ(container->FindConnectionPoint(IRTSequenceEvents::iid, point.put()), S_OK);
  auto first = makeObject<HostCallSink>();
  DWORD cookie = 0;
  ASSERT_EQ(point->Advise(static_cast<IRTSequenceEvents*>(first.get()), &cookie), S_OK);
  EXPECT_EQ(cookie, 1u);
  auto second = makeObject<HostCallSink>();
  const HRESULT hr = point->Advise(static_cast<IRTSequenceEvents*>(second.get()), &cookie);
  EXPECT_EQ(hr, CONNECT_E_ADVISELIMIT);
  const auto details = takeErrorDetails(hr);
  EXPECT_NE(utf8FromUtf16(details.description).find("Only one Client can be connected"), std::string::npos);
  EXPECT_EQ(details.iid, IRTSequenceEvents::iid);
  EXPECT_EQ(count(log(), "warning 72.96 "), 0u);
  // Unadvise frees the slot; a client that has gone frees it at the next Advise.
  EXPECT_EQ(point->Unadvise(1), S_OK);
  EXPECT_EQ(point->Unadvise(1), CONNECT_E_NOCONNECTION);
  auto gone = makeObject<HostCallSink>(true);
  ASSERT_EQ(point->Advise(static_cast<IRTSequenceEvents*>(gone.get()), &cookie), S_OK);
  ASSERT_EQ(point->Advise(static_cast<IRTSequenceEvents*>(second.get()), &cookie), S_OK);
  EXPECT_EQ(count(log(), "warning 72.96 "), 1u) << log();
  auto* object = dynamic_cast<VtCSequence*>(s.get());
  ASSERT_TRUE(object);
  EXPECT_TRUE(sameObject(object->connectedSink().get(), static_cast<IRTSequenceEvents*>(second.get())));
}

TEST_F(Sequences, AGoneClientOfTheCollectionIsDroppedAndTheOthersStillHear) {
  auto& b = engineBoard();
  ComPtr<VtCBoard> board;
  ASSERT_EQ(connect(b, board), S_OK);
  VtCSequences& sequences = *board->sequences();
  ComPtr<IConnectionPoint> point;
  ASSERT_EQ(sequences.FindConnectionPoint(IRTSequencesEvents::iid, point.put()), S_OK);
  auto gone = makeObject<GoneSink>();
  DWORD goneCookie = 0;
  ASSERT_EQ(point->Advise(static_cast<IRTSequencesEvents*>(gone.get()), &goneCookie), S_OK);
  auto events = listen(sequences);
  create(sequences, archive("one", "wait\n"));
  EXPECT_EQ(gone->calls, 1);
  EXPECT_EQ(events->take().size(), 1u);
  EXPECT_EQ(sequences.clientCount(), 1u);
  create(sequences, archive("two", "wait\n"));
  EXPECT_EQ(gone->calls, 1);
  EXPECT_EQ(events->take().size(), 1u);
  // A new client never gets the cookie of one that left.
  auto late = makeObject<Recorder>();
  DWORD cookie = 0;
  ASSERT_EQ(point->Advise(static_cast<IRTSequencesEvents*>(late.get()), &cookie), S_OK);
  EXPECT_NE(cookie, goneCookie);
}

TEST_F(Sequences, TheExceptionObjectOnlyInTheErrorStateAndItsTextsBoundedByTheirFields) {
  for (bool full : {false, true}) {
    auto& b = engineBoard();
    b.fake()->setManualSteps(true);
    b.fake()->setFullTexts(full);
    ComPtr<VtCBoard> board;
    ASSERT_EQ(connect(b, board), S_OK);
    auto s = create(*board->sequences(), archive("s", "raise KeyError: 'speed'\n"));
    ComPtr<IRTExecutionError> error;
    ASSERT_EQ(s->get_ExecutionError(error.put()), S_OK);
    EXPECT_FALSE(error);  // state New
    ASSERT_EQ(s->Start(nullptr), S_OK);
    b.fake()->stepSequences(1);
    b.fake()->waitPasses();
    ASSERT_EQ(s->get_ExecutionError(error.put()), S_OK);
    ASSERT_TRUE(error);
    BSTR type = nullptr, text = nullptr, traceback = nullptr;
    ASSERT_EQ(error->get_ExceptionType(&type), S_OK);
    ASSERT_EQ(error->get_ExceptionText(&text), S_OK);
    ASSERT_EQ(error->get_Traceback(&traceback), S_OK);
    if (full) {
      // Each text ends within its field (the engine host API keeps the last byte for the NUL).
      EXPECT_EQ(utf8(type), std::string(511, 'x'));
      EXPECT_EQ(utf8(text), std::string(511, 'x'));
      EXPECT_EQ(utf8(traceback), std::string(2047, 'x'));
      EXPECT_EQ(board->Execute(), S_OK);  // the polling's text of error 54 too
      BSTR name = nullptr;
      ASSERT_EQ(s->get_Name(&name), S_OK);
      EXPECT_EQ(utf8(name), std::string(255, 'n'));
      BSTR description = nullptr;
      ASSERT_EQ(s->get_Description(&description), S_OK);
      EXPECT_EQ(utf8(description), std::string(511, 'n'));
    } else {
      EXPECT_EQ(utf8(type), "KeyError");
      EXPECT_EQ(utf8(text), "'speed'");
      EXPECT_NE(utf8(traceback).find("line 1, in MainGenerator"), std::string::npos);
    }
  }
}

TEST_F(Sequences, TheGlobalCommandsGoToTheEngineOnItsGlobalPipe) {
  auto& b = engineBoard();
  b.fake()->setManualSteps(true);
  ComPtr<VtCBoard> board;
  ASSERT_EQ(connect(b, board), S_OK);
  VtCSequences& sequences = *board->sequences();
  auto s = create(sequences, archive("s", "wait\nwait\n"));
  struct Row {
    HRESULT (VtCSequences::*call)();
    int command;
    std::int32_t state;  // the sequence's state after it
  } rows[] = {
      {&VtCSequences::StartAll, 2, 4},
      {&VtCSequences::PauseAll, 4, 5},
      {&VtCSequences::ContinueAll, 5, 4},
      {&VtCSequences::StopAll, 3, 3},
  };
  for (const auto& r : rows) {
    const auto before = b.fake()->sentCommands().size();
    ASSERT_EQ((sequences.*r.call)(), S_OK) << r.command;
    const auto sent = b.fake()->sentCommands();
    ASSERT_EQ(sent.size(), before + 1) << r.command;
    EXPECT_EQ(sent.back(), std::make_pair(FakeEngine::kGlobal, r.command));
    std::int32_t state = -1;
    ASSERT_EQ(s->get_State(&state), S_OK);
    EXPECT_EQ(state, r.state) << r.command;
  }
}

// The collection's pass carries a sequence's host call to its client and the answer back; a
// sequence removed with its call still out leaves no reply for the next sequence on its entry.
TEST_F(Sequences, APassAnswersASequencesHostCallThroughItsClient) {
  ASSERT_EQ(CoInitialize(nullptr), S_OK);
  {
    auto& b = engineBoard();
    ComPtr<VtCBoard> board;
    ASSERT_EQ(connect(b, board), S_OK);
    VtCSequences& sequences = *board->sequences();
    auto s = create(sequences, archive("caller", "wait\nwait\n"));
    auto* sequence = dynamic_cast<VtCSequence*>(s.get());
    ASSERT_TRUE(sequence);
    auto sink = makeObject<AnsweringSink>();
    ComPtr<IConnectionPoint> point;
    ASSERT_EQ(sequence->FindConnectionPoint(IRTSequenceEvents::iid, point.put()), S_OK);
    DWORD cookie = 0;
    ASSERT_EQ(point->Advise(static_cast<IRTSequenceEvents*>(sink.get()), &cookie), S_OK);
    const std::uint32_t id = std::uint32_t(sequence->id());
    b.fake()->sendHostCall(id, {1, 2, 3}, 7);
    b.fake()->sendHostCall(0x20C0F000u, {4}, 8);  // no sequence has this id
    for (int i = 0; i < 4000 && b.fake()->hostCallReplies().size() < 2; ++i) {
      sequences.Execute();
      b.fake()->waitPasses(1);
    }
    auto replies = b.fake()->hostCallReplies();
    ASSERT_EQ(replies.size(), 2u);
    // A quick client's answer may go out in the same pass, before the unknown id's.
    if (replies[0].sequence == id) std::swap(replies[0], replies[1]);
    EXPECT_EQ(replies[0].sequence, 0x20C0F000u);
    EXPECT_EQ(replies[0].status, 33000u);
    EXPECT_EQ(replies[0].second, 8u);
    EXPECT_EQ(replies[1].sequence, id);
    EXPECT_EQ(replies[1].status, 0u);
    EXPECT_EQ(replies[1].second, 7u);
    EXPECT_EQ(replies[1].bytes, (std::vector<std::uint8_t>{0x80, 0x02, 'K', 42, '.'}));
    EXPECT_EQ(sink->requests(), (std::vector<std::vector<std::uint8_t>>{{1, 2, 3}}));
    point->Unadvise(cookie);
  }
  CoUninitialize();
}

// Board texts: the interpreter's UTF-8 as it is; bytes that are no UTF-8 are read through
// the code page (1252 here), so an older image's text still arrives.
TEST(BoardTexts, UTF8AsItIsOtherBytesThroughTheCodePage) {
  const struct {
    std::string bytes, want;
  } rows[] = {
      {"plain", "plain"},
      {"Grüße ✓ — 失敗", "Grüße ✓ — 失敗"},
      {"caf\xE9 \x80", "café €"},
      {"\xC3", "Ã"},  // a lone lead byte is no UTF-8
  };
  for (const auto& r : rows) EXPECT_EQ(AnsiText(r.bytes.data(), r.bytes.size()), r.want) << r.bytes;
}

// A client may hold the collection and a sequence longer than their board: once the board
// has gone each use fails with error 67 (the board's hardware access is not asked, it is
// gone), and letting them go later touches nothing of the board.
TEST_F(Sequences, ObjectsHeldPastTheirBoardFailAndGoWithoutIt) {
  auto& b = engineBoard();
  ComPtr<IRTSequences> collection;
  ComPtr<IRTSequence> s;
  {
    ComPtr<VtCBoard> board;
    ASSERT_EQ(connect(b, board), S_OK);
    s = create(*board->sequences(), archive("s", "wait\n"));
    ASSERT_TRUE(s);
    ASSERT_EQ(board->sequences()->QueryInterface(IRTSequences::iid, collection.putVoid()), S_OK);
  }
  std::int32_t id = -1;
  const HRESULT hr = s->get_Id(&id);
  ASSERT_TRUE(FAILED(hr));
  EXPECT_NE(utf8FromUtf16(takeErrorDetails(hr).description).find("is no longer valid"), std::string::npos);
  EXPECT_EQ(id, -1);
  EXPECT_TRUE(FAILED(s->Start(nullptr)));
  ComPtr<IRTSequence> item;
  EXPECT_TRUE(FAILED(collection->Create(nullptr, nullptr, 0, 1, 0, nullptr, item.put())));
  s = nullptr;
  collection = nullptr;
}

// The streaming object (states, threads, Init's decoding) against a scripted engine, and the
// program ZephrunDataStreaming's options and start, run as a process of its own.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <deque>
#include <thread>

#include <zpr/com/apartment.hpp>

#include "DataStreaming.hpp"
#include "ServerMain.hpp"
#include "StringTable.hpp"
#include "Trace.hpp"
#include "ds_fixture.hpp"
#include "fake_pipe.hpp"

// Drives the streaming object in process and its program as a child process. In process, the
// fixture swaps the object's pipe maker for one that appends a scripted engine to a list, so a
// test sets prepare first, calls Start, waits on the recorded state and then reads the frames
// which that engine collected. Bad input goes through Init on fresh objects, checked by result
// code and error text. The program tests spawn the real executable with this process's environment
// and compare its exit status and the registry; the option parser is also called directly.
extern char** environ;

namespace {

using namespace zprds;
using namespace zprds_test;

// Waits (bounded) until the predicate holds; the bound is generous, the test never sleeps a margin.
bool eventually(const std::function<bool()>& p) {
  // The last check after the loop catches a predicate that came true during the final wait. The
  // inner predicate is constantly false, so each round ends by its time limit and not by a
  // condition.
  for (int i = 0; i < 30000; ++i) {
    if (p()) return true;
    zpr::com::modalWait([] { return false; }, 1);
  }
  return p();
}

// The caller owns the returned array and must destroy it. An empty vector gives an array of no
// elements, and the copy is skipped because data() may then be null.
SAFEARRAY* bytesArray(const std::vector<std::uint8_t>& b) {
  SAFEARRAY* a = SafeArrayCreateVector(VT_UI1, 0, static_cast<std::uint32_t>(b.size()));
  void* data = nullptr;
  SafeArrayAccessData(a, &data);
  if (!b.empty()) std::memcpy(data, b.data(), b.size());
  SafeArrayUnaccessData(a);
  return a;
}

// GetErrorInfo hands over the thread's error object and clears it, so a second call returns an
// empty text. A text read after one call therefore can't be left over from a call whose error was
// already taken.
std::string takeErrorText() {
  ComPtr<IErrorInfo> info;
  if (GetErrorInfo(0, info.put()) != S_OK || !info) return "";
  BSTR d = nullptr;
  info->GetDescription(&d);
  std::string text = utf8FromBstr(d);
  SysFreeString(d);
  return text;
}

class StreamingObject : public ::testing::Test {
 protected:
  Sandbox box{"obj"};
  // A deque, because appending the engine of a second Start must not move the first one: the pipes
  // and the tests hold references to the elements.
  std::deque<FakeEngine> engines;
  // Run on each new engine before its pipe is handed out. Changing it later affects the next
  // engine, not the ones already made.
  std::function<void(FakeEngine&)> prepare = [](FakeEngine&) {};
  ComPtr<VtCDataStreaming> object;

  void SetUp() override {
    CoInitialize(nullptr);
    box.install("R2010a", "7.10.0.499");
    std::vector<double> t, u;
    // Six samples: t runs from 0 to 0.005 and u from 0 to 2.5, so sample 5 is the pair {0.005,
    // 2.5} that the replay test looks for.
    for (int i = 0; i < 6; ++i) t.push_back(i * 0.001), u.push_back(i * 0.5);
    matioWrite(box.dir() / "data.mat", {{"t", t}, {"u", u}});
    object = makeObject<VtCDataStreaming>();
    // The maker is shared by all objects of the class and captures this fixture, so TearDown has
    // to replace it. The engine is tied to the record of the fixture's own object, even if another
    // object asks for the pipe.
    VtCDataStreaming::pipeMaker() = [this] {
      FakeEngine& e = engines.emplace_back();
      e.record = &object->record();
      prepare(e);
      return std::unique_ptr<StreamPipe>(new FakePipe(e));
    };
  }
  // The order matters: Stop ends the replay thread while its engine still exists, the object is
  // released before COM is closed, and the maker that points at this fixture is replaced before
  // the fixture goes.
  void TearDown() override {
    if (object) object->Stop();
    object = nullptr;
    VtCDataStreaming::pipeMaker() = [] { return std::unique_ptr<StreamPipe>(new EnginePipe); };
    CoUninitialize();
  }
  // Calls Init on the fixture's object unless another is given. The array is destroyed as soon as
  // Init returns, so a later Start can't depend on it.
  HRESULT init(const std::vector<std::uint8_t>& bytes, VtCDataStreaming* o = nullptr) {
    SAFEARRAY* a = bytesArray(bytes);
    HRESULT hr = (o ? o : object.get())->Init(3, 0, a);
    SafeArrayDestroy(a);
    return hr;
  }
  Description description() {
    Description d;
    d.file = box.dir() / "data.mat";
    d.names = {"t", "u"};
    d.pipe_size = 4 * (20 + 16);
    return d;
  }
  std::int32_t state() { return object->record().state(); }
};

TEST_F(StreamingObject, StartAndStopFollowTheStreamState) {
  ASSERT_EQ(init(description().bytes()), S_OK) << object->record().lastError().text;
  BSTR name = nullptr, file = nullptr;
  ASSERT_EQ(object->get_Name(&name), S_OK);
  ASSERT_EQ(object->get_FileName(&file), S_OK);
  EXPECT_EQ(utf8FromBstr(name), "stream");
  EXPECT_EQ(utf8FromBstr(file), (box.dir() / "data.mat").string());
  SysFreeString(name);
  SysFreeString(file);
  EXPECT_EQ(object->get_Name(nullptr), E_POINTER);

  // Running (the pipe is full): Start changes nothing.
  prepare = [](FakeEngine& e) {
    // A full pipe holds the stream in kRunning, which gives the second Start a stable state to
    // meet. With stop_when_finished off, the thread stays after the last sample until Stop is
    // called.
    e.pipe_full = true;
    e.stop_when_finished = false;
  };
  ASSERT_EQ(object->Start(), S_OK);
  ASSERT_TRUE(eventually([&] { return state() == kRunning; }));
  EXPECT_EQ(object->Start(), S_OK);
  EXPECT_EQ(object->threadsStarted(), 1);
  // Finished: Start changes nothing either; the same thread stays.
  engines.back().pipe_full = false;
  ASSERT_TRUE(eventually([&] { return state() == kFinished; }));
  EXPECT_EQ(object->Start(), S_OK);
  EXPECT_EQ(object->threadsStarted(), 1);
  EXPECT_TRUE(object->threadRunning());
  // Stop ends the thread; a new Start replays from sample 0 on a new thread.
  EXPECT_EQ(object->Stop(), S_OK);
  EXPECT_FALSE(object->threadRunning());
  EXPECT_EQ(state(), kStopped);
  // One frame for each of the six samples, with the sample number in the middle: the first frame
  // starts with 2, the four between with 1 and the last with 3.
  EXPECT_EQ(engines[0].frames, (std::vector<std::string>{"2:0:0", "1:1:0", "1:2:0", "1:3:0", "1:4:0", "3:5:0"}));
  prepare = [](FakeEngine& e) { e.stop_when_finished = false; };
  ASSERT_EQ(object->Start(), S_OK);
  ASSERT_TRUE(eventually([&] { return state() == kFinished; }));
  EXPECT_EQ(object->threadsStarted(), 2);
  EXPECT_EQ(object->Stop(), S_OK);
  // The second engine started with an empty list, so equal frames prove a full replay and not a
  // continuation.
  EXPECT_EQ(engines[1].frames, engines[0].frames);
  EXPECT_EQ(engines[1].payloads[5], (std::vector<double>{0.005, 2.5}));
}

TEST_F(StreamingObject, AFailedStreamStopsAtOnceAndStartsAgainFromTheFirstSample) {
  ASSERT_EQ(init(description().bytes()), S_OK);
  // The first receive of this engine fails, which ends the stream without any Stop.
  prepare = [](FakeEngine& e) { e.receives.push_back(failure(-7005)); };
  ASSERT_EQ(object->Start(), S_OK);
  // Both conditions are awaited because the state can change to kFailed shortly before the thread
  // has ended. Stop then finds no thread to wait for and leaves kFailed in place instead of
  // kStopped.
  ASSERT_TRUE(eventually([&] { return state() == kFailed && !object->threadRunning(); }));
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(object->Stop(), S_OK);
  EXPECT_EQ(state(), kFailed);
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));  // no pass of waiting at all
  prepare = [](FakeEngine& e) { e.stop_when_finished = false; };
  ASSERT_EQ(object->Start(), S_OK);
  ASSERT_TRUE(eventually([&] { return state() == kFinished; }));
  EXPECT_EQ(object->threadsStarted(), 2);
  EXPECT_EQ(engines[1].frames.front(), "2:0:0");
}

TEST_F(StreamingObject, AStartThatArrivesWhileStopWaitsIsRefused) {
  ASSERT_EQ(init(description().bytes()), S_OK);
  IStream* stream = nullptr;
  // An interface pointer may not be used directly from another apartment, so it is marshalled into
  // a stream here, on the object's own thread, and unpacked on the replay thread.
  ASSERT_EQ(CoMarshalInterThreadInterfaceInStream(IDispatch::iid, object->identity(), &stream), S_OK);
  // Written on the replay thread and read here, hence atomic. It begins as S_OK, so E_FAIL at the
  // end can only come from the client's call.
  std::atomic<HRESULT> reentrant{S_OK};
  std::atomic<bool> called{false};
  prepare = [&](FakeEngine& e) {
    e.pipe_full = true;
    e.stop_when_finished = false;
    // On the replay thread, once Stop is waiting for it: a client's Start reaches the object.
    // The thread is held in its first receive until the stop, so that it cannot see the stop
    // between two receives and end before the client has called.
    e.on_receive = [&, rec = &object->record()] {
      // One call is enough, and the stream can be unpacked just once, since unpacking releases it.
      if (called) return;
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (rec->state() != kStopped) {
        // After 30 seconds without a stop the hook gives up and leaves called false, so the test
        // fails instead of hanging.
        if (std::chrono::steady_clock::now() > until) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      called = true;
      CoInitialize(nullptr);
      ComPtr<IDispatch> other;
      if (SUCCEEDED(CoGetInterfaceAndReleaseStream(stream, IDispatch::iid, other.putVoid()))) {
        DISPPARAMS none{};
        VARIANT result;
        VariantInit(&result);
        // Calls Start through its dispatch number, 2. The call is carried to the object's thread,
        // which is inside Stop at that moment, so it gets an answer only because Stop dispatches
        // incoming calls while it waits.
        reentrant = other->Invoke(2, IID_NULL, 0, DISPATCH_METHOD, &none, &result, nullptr, nullptr);
      }
      // The proxy must be released before CoUninitialize closes this thread's apartment.
      other = nullptr;
      CoUninitialize();
      rec->setState(kStopped);
    };
  };
  ASSERT_EQ(object->Start(), S_OK);
  ASSERT_TRUE(eventually([&] { return state() == kRunning; }));
  EXPECT_EQ(object->Stop(), S_OK);
  EXPECT_TRUE(called);
  EXPECT_EQ(reentrant.load(), E_FAIL);
  EXPECT_FALSE(object->threadRunning());
  EXPECT_EQ(object->threadsStarted(), 1);
  EXPECT_EQ(state(), kStopped);
}

TEST_F(StreamingObject, StartWithoutDataFailsAndMakesNoThread) {
  // A failed Init leaves the object without data. Start must then refuse with its own text, 132
  // instead of 118, before any pipe or thread is made.
  EXPECT_EQ(init({1, 2, 3}), E_FAIL);
  EXPECT_EQ(takeErrorText(), formatText(118));
  EXPECT_EQ(object->Start(), E_FAIL);
  EXPECT_EQ(takeErrorText(), formatText(132));
  EXPECT_EQ(object->threadsStarted(), 0);
  EXPECT_TRUE(engines.empty());
}

// What CPython writes for t = (); 40 times t = (t, t): 203 bytes, 2^41 places when read out.
std::vector<std::uint8_t> sharedTuples() {
  // The first seven bytes build ((), ()) and store it in memo slot 0. Each of the 39 rounds adds
  // five bytes that fetch slot k, pair it with the equal tuple on the stack and store the result
  // in slot k + 1: 7 + 39 * 5 + 1 = 203. Sharing keeps the bytes few, while expanding it would
  // visit 2^41 - 1 tuples.
  std::vector<std::uint8_t> b = {0x80, 0x02, ')', ')', 0x86, 'q', 0};
  for (std::uint8_t k = 0; k < 39; ++k) b.insert(b.end(), {'h', k, 0x86, 'q', static_cast<std::uint8_t>(k + 1)});
  b.push_back('.');
  return b;
}

// Each 0x85 wraps the top of the stack in a tuple of one, so n = 2 gives (((),),). It tests
// nesting depth, where sharedTuples tests expanded size.
std::vector<std::uint8_t> nestedTuples(std::size_t n) {
  std::vector<std::uint8_t> b = {0x80, 0x02, ')'};
  b.insert(b.end(), n, 0x85);
  b.push_back('.');
  return b;
}

TEST_F(StreamingObject, DecodeTable) {
  const fs::path marker = box.dir() / "ran";
  // A general unpickler would run this as a call of os.system that creates the marker file. The
  // check after the loop that the file is absent shows that decoding called nothing.
  const std::string global = "cos\nsystem\n(S'touch " + marker.string() + "'\ntR.";
  Description good = description();
  // Unpacks the valid description, changes the inner tuple at item 0 and pickles the whole again.
  // It works on copies, so every case starts from the same valid description.
  auto mutate = [&](auto change) {
    auto top = good.value().as<Tuple>().items;
    auto stream = top[0].as<Tuple>().items;
    change(stream);
    top[0] = zprpickle::tuple(std::move(stream));
    return zprpickle::dumps(zprpickle::tuple(std::move(top)));
  };
  // Failures come in two kinds. Bytes that do not decode to an acceptable tuple give text 118; a
  // decoded tuple with a missing or wrongly typed item gives E_FAIL with no text. A bool passes
  // where an int is expected, as in item 3.
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    HRESULT hr;
    std::string text;
  } cases[] = {
      {"valid", good.bytes(), S_OK, ""},
      {"item 0 short", mutate([](auto& i) { i.pop_back(); }), E_FAIL, ""},
      {"item 7 a bool", mutate([](auto& i) { i[7] = Value(true); }), E_FAIL, ""},
      {"item 3 a bool (an int)", mutate([](auto& i) { i[3] = Value(true); }), S_OK, ""},
      {"name not a string", mutate([](auto& i) { i[0] = Value(1); }), E_FAIL, ""},
      {"garbage", {0x80, 0x02, 0xFF, 0x00}, E_FAIL, formatText(118)},
      {"empty", {}, E_FAIL, formatText(118)},
      {"a GLOBAL naming code", std::vector<std::uint8_t>(global.begin(), global.end()), E_FAIL, formatText(118)},
      {"not a tuple", zprpickle::dumps(List{Value(1)}), E_FAIL, formatText(118)},
      {"2^41 places in 203 bytes", sharedTuples(), E_FAIL, formatText(118)},
      {"30 000 nested tuples", nestedTuples(30000), E_FAIL, formatText(118)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto o = makeObject<VtCDataStreaming>();
    EXPECT_EQ(init(c.bytes, o.get()), c.hr);
    EXPECT_EQ(takeErrorText(), c.text);
  }
  EXPECT_FALSE(fs::exists(marker));
  // Bytes that are not an array of one-byte values are an empty copy.
  auto o = makeObject<VtCDataStreaming>();
  SAFEARRAY* ints = SafeArrayCreateVector(VT_I4, 0, 4);
  EXPECT_EQ(o->Init(0, 0, ints), E_FAIL);
  EXPECT_EQ(takeErrorText(), formatText(118));
  SafeArrayDestroy(ints);
}

// The program, as the manager or the bus starts it.
struct ProgramRun {
  // Stays -1, with exited false, if the program could not be spawned, was ended by a signal or ran
  // out of time.
  int status = -1;
  bool exited = false;
};

ProgramRun runProgram(const std::vector<std::string>& args) {
  std::vector<std::string> all{ZPR_DATASTREAMING};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers are taken after the list is complete, because adding a string could move the
  // others. The list ends with a null pointer, as posix_spawn requires.
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ProgramRun r;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return r;
  // Polls for up to about 30 seconds (3000 times 10 ms); with WNOHANG, waitpid returns 0 while the
  // child is still running.
  for (int i = 0; i < 3000; ++i) {
    int st = 0;
    if (waitpid(pid, &st, WNOHANG) == pid) {
      r.exited = WIFEXITED(st);
      r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      return r;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  // Collects the killed child so that no zombie process remains.
  waitpid(pid, nullptr, 0);
  return r;
}

TEST(StreamingProgram, OptionTable) {
  Sandbox box("prog");
  const fs::path services = box.dir() / "services";
  // Environment changes must come before the first runProgram, as the child inherits them when it
  // is spawned.
  setenv("ZPR_DBUS_SERVICE_DIR", services.c_str(), 1);
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  box.install("R2010a", "7.10.0.499");
  auto debugging = [](bool on) {
    zpr::win32::regWriteString(zpr::win32::HKEY_LOCAL_MACHINE, kSettingsKey, "ZPRDataStreamDebugging", on ? "1" : "0");
  };
  auto registered = [] {
    std::string v;
    return zpr::win32::regReadString(zpr::win32::HKEY_LOCAL_MACHINE,
                                     "Software\\Classes\\CLSID\\{0197DF18-69E1-4278-A204-DEAB15F8339E}\\LocalServer32",
                                     "", v);
  };
  // The rows depend on their order: the registration made by one row is still there for the next,
  // which has to remove it.
  struct Case {
    const char* what;
    bool debugging;
    std::vector<std::string> args;
    int status;
    bool registered_after;
  } cases[] = {
      {"no options", false, {}, 0, false},
      {"/w 0", false, {"/w", "0"}, 0, false},
      {"-w 0 as one argument", false, {"-w 0"}, 0, false},
      {"/w naming nothing", false, {"/w", "4242"}, 0, false},
      {"/w without a number", false, {"/w", "x"}, 0, false},
      {"RegServer without debugging is skipped", false, {"/RegServer"}, 0, false},
      {"RegServer with debugging registers", true, {"/regserver"}, 0, true},
      {"UnregServer with debugging", true, {"-UnregServer"}, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    debugging(c.debugging);
    ProgramRun r = runProgram(c.args);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(registered(), c.registered_after);
  }
  // Debugging and nothing else would serve; without a MAT library it ends before that.
  debugging(true);
  zpr::win32::RegDeleteTree(zpr::win32::HKEY_LOCAL_MACHINE, "SOFTWARE\\MathWorks");
  ProgramRun r = runProgram({});
  EXPECT_TRUE(r.exited);
  // An exit status keeps the lowest eight bits: E_FAIL is 0x80004005, so 5 is expected.
  EXPECT_EQ(r.status, static_cast<int>(static_cast<std::uint32_t>(E_FAIL) & 0xFF));
}

TEST(StreamingProgram, ParseOptions) {
  // A hand-over token takes effect with or without debugging, and token 0 means Exit even when
  // debugging would otherwise serve. Names must match whole: /wx and /RegServerX count as unknown,
  // and the outcome then depends on debugging alone.
  struct Case {
    std::vector<std::string> args;
    bool debugging;
    Options::Action action;
    unsigned long token;
  } cases[] = {
      {{}, false, Options::Exit, 0},
      {{}, true, Options::Serve, 0},
      {{"-Embedding"}, true, Options::Serve, 0},
      {{"/w", "17"}, false, Options::HandOver, 17},
      {{"/w 17"}, true, Options::HandOver, 17},
      {{"/w", "0"}, true, Options::Exit, 0},
      {{"/wx", "17"}, false, Options::Exit, 0},
      {{"/UnregServerPerUser"}, true, Options::Register, 0},
      {{"/RegServerX"}, true, Options::Serve, 0},
  };
  for (const Case& c : cases) {
    Options o = parseOptions(c.args, c.debugging);
    EXPECT_EQ(o.action, c.action);
    EXPECT_EQ(o.token, c.token);
  }
}

}  // namespace

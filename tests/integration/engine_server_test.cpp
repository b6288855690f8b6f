// The engine's command server seen from a host process: a board process runs the server
// in its background loop; the host finds the engine from the registry alone (entry 5632),
// opens its pipes from the entries' data blocks and speaks the protocol with its own
// reader and writer of the queues. INIT, creation with a 100 000-byte archive in chunks,
// the commands with their reply codes, the wire records, removal and reuse, RESET, and
// transfers that fail or are refused.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine_peer.hpp"
#include "engine_server_probe.h"
#include "zpr/board_directory.hpp"
#include "zpr/board_memory.hpp"
#include "board_name.hpp"

// POSIX leaves the declaration of environ to the program; EngineBoard copies it for the board
// process.
extern char** environ;

namespace {

using namespace engine_peer;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Set in the handles that creation returns. A handle with this bit set is the host address of the
// sequence's registry entry, so OR-ing it in accepts a handle in either form.
constexpr std::uint32_t kHandleBit = 0x20000000u;
enum : std::uint32_t {
  kInfo = 1,
  kCreate = 2,
  kState = 3,
  kInit = 4,
  kCommand = 5,
  kException = 6,
  kDynvars = 7,
  kDynvarInfo = 8,
  kStreams = 9,
  kStreamInfo = 10
};
// Numbers that follow kCommand on a sequence's own control pipe. The kGl numbers below go to the
// global pipe instead, and the two sets are not interchangeable.
enum : std::int32_t { kRun = 20, kStop = 21, kPause = 22, kContinue = 23 };
enum : std::int32_t { kGlRemove = 1, kGlStart = 2, kGlStop = 3, kGlPause = 4, kGlContinue = 5, kGlReset = 6 };

// Throws when the file cannot be opened, so a wrong path is not mistaken for an empty archive.
Bytes file(const char* path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw PeerError(std::string("cannot read ") + path);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

// Owns one spawned board process and the host's view of its memory. The constructor does not
// report a failed start: probe_ stays 0, and callers must check ready() before they use memory(),
// fail_file_buffers() or stop().
class EngineBoard {
 public:
  EngineBoard(const std::string& name, const fs::path& runtime) {
    // The two settings of this board come first, and the loop leaves out inherited ones of the
    // same name so that the child does not see each twice.
    std::vector<std::string> env = {"ZPR_BOARD=" + name, "ZPR_RUNTIME_DIR=" + runtime.string()};
    for (char** e = environ; *e; ++e)
      if (strncmp(*e, "ZPR_BOARD=", 10) != 0 && strncmp(*e, "ZPR_RUNTIME_DIR=", 16) != 0) env.emplace_back(*e);
    std::vector<char*> envp;
    // The pointers are taken only after env is complete, because a further emplace_back could move
    // the strings they point to.
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string exe = ZPR_ENGINE_SERVER_BOARD;
    char* argv[] = {exe.data(), nullptr};
    // A pid_ of 0 means there is no process; the wait loops and the destructor then do nothing.
    if (posix_spawn(&pid_, exe.c_str(), nullptr, nullptr, argv, envp.data()) != 0) pid_ = 0;
    zpr::BoardDirectory dir(runtime / "boards");
    // Waits up to about 10 s (1000 times 10 ms) for the board to be listed. waitpid with WNOHANG
    // returns 0 while the child runs, so a board that exits early ends the wait.
    for (int i = 0; i < 1000 && pid_ > 0 && !memory_ && waitpid(pid_, nullptr, WNOHANG) == 0; ++i) {
      if (auto e = dir.find(name)) {
        memory_.emplace(zpr::BoardMemory::open(*e));
      } else {
        std::this_thread::sleep_for(10ms);
      }
    }
    // Waits up to about 20 s more for the image to publish its probe. The board stores the magic
    // and the anchor before it releases READY, so once READY is seen the probe can be used.
    for (int i = 0; i < 2000 && memory_ && !probe_; ++i) {
      std::uint32_t anchor = memory_->ctlReady() ? memory_->ctl().image_anchor : 0;
      if (anchor && memory_->loadAcquire32(anchor) == ESPROBE_MAGIC &&
          memory_->loadAcquire32(anchor + offsetof(engine_server_probe, state)) == ESPROBE_READY) {
        probe_ = anchor;
      } else {
        std::this_thread::sleep_for(10ms);
      }
    }
  }
  // Kills and reaps a board that stop() has not already collected, for example after a failed
  // start or an unanswered stop request.
  ~EngineBoard() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool ready() const { return probe_ != 0; }
  const zpr::BoardMemory& memory() const { return *memory_; }
  // The board looks at this flag at each file buffer allocation, so it must be set before the call
  // whose transfer is to fail.
  void fail_file_buffers(bool on) const {
    memory_->storeRelease32(probe_ + offsetof(engine_server_probe, fail_file_buffers), on ? 1 : 0);
  }
  // Returns the board's exit status, or -1 when the stop is not acknowledged or the process ends
  // by a signal. Without an acknowledgement pid_ is kept, which leaves the process to the
  // destructor.
  int stop() {
    if (memory_->requestStop(20s) != zpr::StopResult::Acknowledged) return -1;
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = 0;
  std::optional<zpr::BoardMemory> memory_;
  std::uint32_t probe_ = 0;
};

// Gives each test its own board process, with the global pipe open but INIT not yet sent.
// Registry, Pipe and Caller keep references into board_, so none of them may be used once TearDown
// has reset it.
class EngineFromTheHost : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = fs::temp_directory_path() / ("zpr-it-engine-" + std::to_string(getpid()));
    fs::create_directories(runtime_);
    // Memory objects are named system-wide: the name carries this process's id.
    board_ = std::make_unique<EngineBoard>(zpr::test::boardName("es"), runtime_);
    // A failed ASSERT here skips the test body but not TearDown, which therefore checks board_ and
    // ready() itself.
    ASSERT_TRUE(board_->ready());
    registry_ = std::make_unique<Registry>(board_->memory());
    ASSERT_TRUE(registry_->valid());
    auto module = registry_->find(5632);
    ASSERT_TRUE(module);
    module_ = *module;
    auto kids = registry_->children(module_);
    ASSERT_GE(kids.size(), 2u);
    // The first child is the global control pipe, and its data block is the record from which Pipe
    // takes the queue addresses.
    global_pipe_ = std::make_unique<Pipe>(board_->memory(), kids[0].data());
    global_ = std::make_unique<Caller>(board_->memory(), *global_pipe_);
  }
  void TearDown() override {
    if (board_ && board_->ready()) { EXPECT_EQ(board_->stop(), 0); }
    board_.reset();
    fs::remove_all(runtime_);
  }

  const zpr::BoardMemory& mem() const { return board_->memory(); }
  // Reads the entry afresh: module_ is the copy made in SetUp and still shows the status from
  // before INIT.
  Entry module() const { return registry_->read(module_.address); }

  // Sends the messages of a file as the room in the queue allows.
  void send_chunks(const Bytes& data, std::size_t chunk = 64000) const {
    // A chunk of 64000 bytes takes 64004 with its length, which fits the global queue's 64992. An
    // archive of 100000 bytes goes out as 64000 and 36000; empty data sends no message at all.
    for (std::size_t at = 0; at < data.size(); at += chunk) {
      std::size_t n = std::min(chunk, data.size() - at);
      global_->message({data.data() + at, n});
    }
  }
  // Both lengths are sent before either file, and the single reply code comes after both.
  int init() const {
    const Bytes trz = file(ZPR_DEMO_TRZ), stdlib = file(ZPR_STDLIB);
    global_->identifier(kInit);
    global_->i32(std::int32_t(trz.size()));
    global_->i32(std::int32_t(stdlib.size()));
    send_chunks(trz);
    send_chunks(stdlib);
    return global_->read_i32();
  }
  struct Created {
    std::int32_t code = 1;
    std::uint32_t handle = 0;
  };
  // Sends the items in the order the server reads them; the second number is the priority. The
  // board answers with two items, code and handle, and both are read even on failure, or the
  // handle would be taken for the next call's reply.
  Created create(const Bytes& archive, const std::string& file_name, std::int32_t priority = 0,
                 const std::string& description = "from the host", const std::function<void()>& data = nullptr) const {
    global_->identifier(kCreate);
    global_->text(file_name);
    global_->text("");
    global_->text(description);
    global_->i32(0);
    global_->i32(priority);
    global_->i32(std::int32_t(archive.size()));
    if (data) data();
    else send_chunks(archive);
    Created c;
    c.code = global_->read_i32();
    c.handle = std::uint32_t(global_->read_i32());
    return c;
  }
  // The pipes of a sequence, found from its handle (the entry's host address).
  struct Sequence {
    Entry entry;
    std::vector<Entry> pipes;
    // Held by pointer because each Caller keeps a reference to its Pipe: the Pipe must stay where
    // it is when a Sequence is moved.
    std::unique_ptr<Pipe> control_pipe, stdout_pipe;
    std::unique_ptr<Caller> control, out;
  };
  Sequence sequence(std::uint32_t handle) const {
    Sequence s;
    s.entry = registry_->read(handle | kHandleBit);
    s.pipes = registry_->children(s.entry);
    // The children come in a fixed order, Script Control, Standard Out, Backannotation, and the
    // code below picks the first two by index.
    if (s.pipes.size() != 3) throw PeerError("a sequence entry without its three pipes");
    s.control_pipe = std::make_unique<Pipe>(mem(), s.pipes[0].data());
    s.stdout_pipe = std::make_unique<Pipe>(mem(), s.pipes[1].data());
    s.control = std::make_unique<Caller>(mem(), *s.control_pipe);
    s.out = std::make_unique<Caller>(mem(), *s.stdout_pipe);
    return s;
  }
  // An empty format announces no arguments, so nothing follows it. remove() shows the other case:
  // "%d" and then one integer message.
  static std::int32_t command(const Caller& c, std::int32_t number, const std::string& format = "") {
    c.identifier(kCommand);
    c.i32(number);
    c.text(format);
    return c.read_i32();
  }
  std::int32_t remove(std::uint32_t handle) const {
    global_->identifier(kCommand);
    global_->i32(kGlRemove);
    global_->text("%d");
    global_->i32(std::int32_t(handle));
    return global_->read_i32();
  }
  // Returns the reply code and the state. Both items are read even when the call is refused, which
  // keeps the pipe in step.
  static std::pair<std::int32_t, std::uint32_t> state(const Caller& c) {
    c.identifier(kState);
    std::int32_t code = c.read_i32();
    return {code, std::uint32_t(c.read_i32())};
  }

  fs::path runtime_;
  std::unique_ptr<EngineBoard> board_;
  std::unique_ptr<Registry> registry_;
  Entry module_;
  std::unique_ptr<Pipe> global_pipe_;
  std::unique_ptr<Caller> global_;
};

TEST_F(EngineFromTheHost, TheRegistryLeadsToThePipesAndInitStartsTheEngine) {
  // The module entry under the board library's entry 4359.
  auto torlib = registry_->find(4359);
  ASSERT_TRUE(torlib);
  bool under_torlib = false;
  // Entries are compared by address, which tells apart two that carry the same id.
  for (const Entry& e : registry_->children(*torlib)) under_torlib |= e.address == module_.address;
  EXPECT_TRUE(under_torlib);
  EXPECT_EQ(module_.name, "Zephrun Module");
  EXPECT_EQ(module_.version, 0x0108000Fu);
  EXPECT_EQ(module_.kind, 0u);
  EXPECT_EQ(module_.status, 0u);
  auto kids = registry_->children(module_);
  ASSERT_EQ(kids.size(), 2u);
  const std::uint32_t capacities[] = {64992, 15968};
  const char* names[] = {"Global Control", "HostCalls"};
  const std::int32_t ids[] = {5648, 5652};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(kids[i].id, ids[i]);
    EXPECT_EQ(kids[i].name, names[i]);
    EXPECT_EQ(kids[i].version, 0x01000000u);
    EXPECT_EQ(kids[i].kind, 2u);
    EXPECT_EQ(kids[i].status, 1u);
    EXPECT_EQ(kids[i].data_size, 16u);
    Pipe p(mem(), kids[i].data());
    EXPECT_EQ(p.to_board().capacity(), capacities[i]);
    EXPECT_EQ(p.from_board().capacity(), capacities[i]);
    EXPECT_EQ(mem().read32(kids[i].data() + 8), 0xFFFFFFFFu);  // channel word
  }

  EXPECT_EQ(init(), 0);
  EXPECT_EQ(module().status, 1u);
  // A second INIT is refused while the engine runs; the pipe goes on serving.
  global_->identifier(kInit);
  // The refused INIT still sends its two 8-byte files. The kDynvars call that follows gets its own
  // reply only if the board has taken those messages off the pipe and not read them as calls.
  global_->i32(8);
  global_->i32(8);
  send_chunks(Bytes(8, 1));
  send_chunks(Bytes(8, 2));
  EXPECT_EQ(global_->read_i32(), -8204);
  global_->identifier(kDynvars);
  EXPECT_EQ(global_->read_i32(), 0);
  EXPECT_EQ(global_->read_i32(), 0);
  EXPECT_TRUE(global_->idle());
}

// What the host gets at once instead of waiting for its time-out: RESET before INIT
// (nothing to restart from), and the data-stream commands for a handle that names no
// sequence, before and after INIT.
TEST_F(EngineFromTheHost, RefusalsAreAnsweredAtOnce) {
  const auto streams_of = [this](std::uint32_t handle) {
    global_->identifier(kStreams);
    global_->i32(std::int32_t(handle));
    // Read in a statement of its own: the order in which function arguments are evaluated is
    // unspecified, so two reads inside make_pair could swap code and count.
    std::int32_t code = global_->read_i32();
    return std::make_pair(code, global_->read_i32());
  };
  const auto info_of = [this](std::uint32_t handle) {
    global_->identifier(kStreamInfo);
    global_->i32(std::int32_t(handle));
    global_->i32(0);
    std::int32_t code = global_->read_i32();
    return std::make_pair(code, global_->read_bytes().size());
  };
  EXPECT_EQ(command(*global_, kGlReset), -8204);
  EXPECT_EQ(module().status, 0u);
  // The handle has the handle bit set but names no sequence. The answer is -8216 both here, before
  // INIT, and after it.
  EXPECT_EQ(streams_of(0x20123450u), std::make_pair(-8216, 0));
  EXPECT_EQ(info_of(0x20123450u), std::make_pair(-8216, std::size_t(0)));
  ASSERT_EQ(init(), 0);
  Created a = create(file(ZPR_FOREVER_BCG), "Forever.bcg");
  ASSERT_EQ(a.code, 0);
  EXPECT_EQ(streams_of(0x20123450u), std::make_pair(-8216, 0));
  EXPECT_EQ(streams_of(a.handle), std::make_pair(0, 0));
  // The sequence exists but has no streams, so asking for stream 0 gives -8217, a different code
  // from the -8216 for an unknown handle.
  EXPECT_EQ(info_of(a.handle), std::make_pair(-8217, std::size_t(0)));
  EXPECT_TRUE(global_->idle());
}

TEST_F(EngineFromTheHost, ASequenceIsCreatedFromAnArchiveInChunksAndCommanded) {
  ASSERT_EQ(init(), 0);
  const Bytes archive = file(ZPR_FOREVER_BCG);
  // The rest relies on an archive larger than one chunk, and larger than the 64992-byte queue, so
  // that the transfer has to wait for the board to make room.
  ASSERT_EQ(archive.size(), 100000u);
  Created c = create(archive, "C:\\seqs\\Forever.bcg", 3, "runs for ever");
  EXPECT_EQ(c.code, 0);
  EXPECT_EQ(c.handle & kHandleBit, kHandleBit);
  Sequence s = sequence(c.handle);
  // The handle is the entry's own address, the last child of the module entry.
  EXPECT_EQ(registry_->children(module()).back().address, s.entry.address);
  EXPECT_EQ(s.entry.id, 5633);
  EXPECT_EQ(s.entry.name, "ZPRSequence_0");
  EXPECT_EQ(s.entry.kind, 2u);
  EXPECT_EQ(s.entry.status, 1u);
  const std::int32_t ids[] = {5651, 5649, 5650};
  const char* names[] = {"Script Control", "Standard Out", "Backannotation"};
  // The Backannotation pipe has queues of capacity 0, into which no message can be sent.
  const std::uint32_t to_board[] = {131040, 4064, 0}, from_board[] = {4064, 4096, 0};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(s.pipes[i].id, ids[i]);
    EXPECT_EQ(s.pipes[i].name, names[i]);
    EXPECT_EQ(s.pipes[i].status, 1u);
    Pipe p(mem(), s.pipes[i].data());
    EXPECT_EQ(p.to_board().capacity(), to_board[i]);
    EXPECT_EQ(p.from_board().capacity(), from_board[i]);
  }
  // The line printed during the import arrives whole, cut at 4087 characters.
  EXPECT_EQ(s.out->next(), [] {
    // 4087 characters and the '~' make 4088 bytes, or 4092 with the length. That is the largest
    // message the 4096-byte queue takes, since one more byte would pad to 4096 and a slot must
    // stay below the capacity.
    Bytes b(4087, 'x');
    b.push_back('~');
    return b;
  }());

  // The info record, byte for byte, as 261 words.
  s.control->identifier(kInfo);
  EXPECT_EQ(s.control->read_i32(), 0);
  std::vector<std::uint32_t> words = s.control->read_words();
  ASSERT_EQ(words.size(), 261u);
  // 261 words are 1044 bytes. want starts as zeros and receives only the name, description, file
  // name and priority, so the comparison also proves that each text is zero-filled and the other
  // bytes are 0.
  Bytes info(1044), want(1044, 0);
  std::memcpy(info.data(), words.data(), info.size());
  auto put = [&](std::size_t at, const std::string& t) { std::memcpy(want.data() + at, t.data(), t.size()); };
  put(4, "ZPRSequence_0");
  put(260, "runs for ever");
  put(772, "C:\\seqs\\Forever.bcg");
  // The low byte of the priority 3 given to create().
  want[1032] = 3;
  EXPECT_EQ(info, want);

  // The steps run in order on one sequence, and each starts from the state the previous one left.
  // A refused command must not change it: the second kRun gives -8204 and the state stays 4.
  // Unknown numbers give -8205 on the control pipe and -8201 on the global one.
  struct Step {
    bool global;
    std::int32_t number;
    std::int32_t code;
    std::uint32_t state;
  } steps[] = {
      {false, kPause, -8204, 0}, {false, kRun, 0, 4},          {false, kRun, -8204, 4}, {false, kPause, 0, 5},
      {false, kContinue, 0, 4},  {false, kContinue, -8204, 4}, {false, kStop, 0, 3},    {false, 99, -8205, 3},
      {true, kGlStart, 0, 3},    {false, kRun, 0, 4},          {true, kGlPause, 0, 5},  {true, kGlContinue, 0, 4},
      {true, kGlStop, 0, 3},     {true, 42, -8201, 3},
  };
  int i = 0;
  for (const Step& st : steps) {
    SCOPED_TRACE(i++);
    EXPECT_EQ(command(st.global ? *global_ : *s.control, st.number), st.code);
    // The state is asked on the sequence's own pipe even after a global command, which shows that
    // the command reached this sequence.
    EXPECT_EQ(state(*s.control), std::make_pair(0, st.state));
  }
  s.control->identifier(kException);
  EXPECT_EQ(s.control->read_i32(), 0);
  // With no exception raised the record still has its full size, all zeros.
  EXPECT_EQ(s.control->read_bytes(), Bytes(3072, 0));
  global_->identifier(kStreams);
  global_->i32(std::int32_t(c.handle));
  EXPECT_EQ(global_->read_i32(), 0);
  EXPECT_EQ(global_->read_i32(), 0);
  EXPECT_TRUE(global_->idle());
}

TEST_F(EngineFromTheHost, AFailedImportIsReportedWithItsExceptionRecord) {
  ASSERT_EQ(init(), 0);
  Created c = create(file(ZPR_BROKEN_BCG), "Broken.bcg");
  EXPECT_EQ(c.code, -8212);
  // A failed import still returns a usable handle: the sequence exists in state 2 and its control
  // pipe answers, which is how the exception can be fetched.
  Sequence s = sequence(c.handle);
  EXPECT_EQ(state(*s.control), std::make_pair(0, 2u));
  s.control->identifier(kException);
  EXPECT_EQ(s.control->read_i32(), 0);
  Bytes x = s.control->read_bytes();
  ASSERT_EQ(x.size(), 3072u);
  // Checks that the field's last byte is zero, so the text ends inside its own field. The three
  // fields of 512, 512 and 2048 bytes make up the 3072.
  auto field = [&](std::size_t at, std::size_t size) {
    EXPECT_EQ(x[at + size - 1], 0);
    return std::string(reinterpret_cast<const char*>(x.data() + at));
  };
  EXPECT_EQ(field(0, 512), "ValueError");
  EXPECT_EQ(field(512, 512), "broken at import");
  std::string traceback = field(1024, 2048);
  EXPECT_NE(traceback.find("Broken.py"), std::string::npos) << traceback;
  // Everything after each field's text is zero.
  for (std::size_t at : {std::size_t(0), std::size_t(512), std::size_t(1024)}) {
    // Gives the ends 512, 1024 and 3072 for the three starts.
    std::size_t end = at == 1024 ? 3072 : at + 512;
    std::size_t text = std::strlen(reinterpret_cast<const char*>(x.data() + at));
    for (std::size_t k = at + text; k < end; ++k) ASSERT_EQ(x[k], 0) << k;
  }
}

TEST_F(EngineFromTheHost, ARemovedSequencesEntryGoesToTheNextOneAndItsOldHandleIsRefused) {
  ASSERT_EQ(init(), 0);
  Created a = create(file(ZPR_FOREVER_BCG), "Forever.bcg");
  ASSERT_EQ(a.code, 0);
  Sequence old = sequence(a.handle);
  (void)old.out->next();  // its output line
  // The handle is passed without its bit here and with it further down; the first form must be
  // accepted as well.
  EXPECT_EQ(remove(a.handle & ~kHandleBit), 0);
  // Removal unlinks the entry but leaves it in memory, so it can still be read by its address:
  // status 2 and an empty name.
  Entry withdrawn = registry_->read(a.handle);
  EXPECT_EQ(withdrawn.status, 2u);
  EXPECT_EQ(withdrawn.name, "");
  for (const Entry& e : registry_->children(module())) EXPECT_NE(e.address, withdrawn.address);
  // While the entry is withdrawn its handle and its pipes are refused at once.
  EXPECT_EQ(remove(a.handle), -8207);
  EXPECT_EQ(state(*old.control), std::make_pair(-8207, 0u));
  // Something the old host left there.
  old.control->identifier(kState);

  Created b = create(file(ZPR_FOREVER_BCG), "Forever.bcg");
  ASSERT_EQ(b.code, 0);
  EXPECT_EQ(b.handle, a.handle);  // the handle is the reused entry's address
  Entry reused = registry_->read(b.handle);
  EXPECT_EQ(reused.status, 1u);
  // The address is reused but the number is not: names go on counting until a RESET, as the next
  // test shows.
  EXPECT_EQ(reused.name, "ZPRSequence_1");
  EXPECT_EQ(reused.word4, 0u);  // reserved: the generation is kept on the board
  EXPECT_EQ(withdrawn.word4, 0u);
  EXPECT_EQ(registry_->children(module()).back().address, reused.address);
  Sequence s = sequence(b.handle);
  // Nothing of the first sequence reaches the host through the reused pipes.
  EXPECT_EQ(s.out->next(), [] {
    Bytes l(4087, 'x');
    l.push_back('~');
    return l;
  }());
  // The old host's state request was left in the pipe unanswered. Had it survived the reuse, its
  // reply would turn up here and be taken for the reply to the next call.
  EXPECT_FALSE(s.control->reply_within(100ms));
  EXPECT_EQ(state(*s.control), std::make_pair(0, 0u));
  EXPECT_EQ(command(*s.control, kRun), 0);
  EXPECT_EQ(state(*s.control), std::make_pair(0, 4u));
  // An unknown handle is refused at once.
  EXPECT_EQ(remove(0x20123450u), -8207);
}

TEST_F(EngineFromTheHost, ResetStartsAgainAndNumbersFromZero) {
  ASSERT_EQ(init(), 0);
  Created a = create(file(ZPR_FOREVER_BCG), "Forever.bcg");
  Created b = create(file(ZPR_FOREVER_BCG), "Forever.bcg");
  ASSERT_EQ(a.code, 0);
  ASSERT_EQ(b.code, 0);
  EXPECT_EQ(command(*global_, kGlReset), 0);
  EXPECT_EQ(module().status, 1u);
  EXPECT_EQ(registry_->read(a.handle).status, 2u);
  EXPECT_EQ(registry_->read(b.handle).status, 2u);
  // Only the two pipes of the module remain; both sequence entries are unlinked.
  EXPECT_EQ(registry_->children(module()).size(), 2u);
  // The list's head goes first: at equal priority the later sequence, b.
  Created c = create(file(ZPR_FOREVER_BCG), "Forever.bcg");
  EXPECT_EQ(c.code, 0);
  EXPECT_EQ(c.handle, b.handle);
  EXPECT_EQ(registry_->read(c.handle).name, "ZPRSequence_0");
}

TEST_F(EngineFromTheHost, TransfersThatFailOrAreRefusedAreAnswered) {
  ASSERT_EQ(init(), 0);
  // Each case announces size bytes but may send fewer. The expected code is followed by whether a
  // failed sequence is left behind that has to be removed.
  struct Case {
    const char* what;
    std::size_t size;
    std::function<void(const Caller&, const Bytes&)> data;  // null: the whole archive in chunks
    bool no_memory;
    std::int32_t code;
    bool sequence;  // a sequence exists afterwards (in state 2)
  } cases[] = {
      {"100 000 bytes without memory (drained into the dummy buffer)", 100000, nullptr, true, -8200, true},
      {"an empty message", 1000,
       [](const Caller& c, const Bytes& a) {
         c.message({a.data(), 400});
         c.message({});
       },
       false, -1, true},
      {"a hostile length", 0x7FFFFFF0u, [](const Caller&, const Bytes&) {}, false, -8209, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    board_->fail_file_buffers(c.no_memory);
    // The host's buffer is capped at 200000 bytes, as the third case only announces its length of
    // nearly 2 GB. The content need not be a valid archive because none of the transfers succeeds.
    Bytes archive(std::min<std::size_t>(c.size, 200000), 0x33);
    // The call is spelled out instead of using create(), which would announce the true size of the
    // archive.
    global_->identifier(kCreate);
    global_->text("Refused.bcg");
    global_->text("");
    global_->text("");
    global_->i32(0);
    global_->i32(0);
    global_->i32(std::int32_t(c.size));
    if (c.data) c.data(*global_, archive);
    else send_chunks(archive);
    EXPECT_EQ(global_->read_i32(), c.code);
    std::uint32_t handle = std::uint32_t(global_->read_i32());
    // Cleared only after the replies have been read, when the transfer is over, so that the next
    // case can get its buffer.
    board_->fail_file_buffers(false);
    if (c.sequence) {
      Sequence s = sequence(handle);
      EXPECT_EQ(state(*s.control), std::make_pair(0, 2u));
      // A sequence in state 2 can be removed like any other.
      EXPECT_EQ(remove(handle), 0);
    } else {
      EXPECT_EQ(handle, 0xFFFFFFFFu);
    }
    // The global pipe is clean and serves the next command.
    global_->identifier(kDynvars);
    EXPECT_EQ(global_->read_i32(), 0);
    EXPECT_EQ(global_->read_i32(), 0);
    EXPECT_TRUE(global_->idle());
  }
}

}  // namespace

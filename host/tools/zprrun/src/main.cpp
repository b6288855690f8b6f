// zprrun: runs compiled sequences on a board's engine and tells, in plain words, what they do:
// their states as they change, their output as it arrives, the exception of one that fails,
// and at the end the model variables asked for.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "VTZephrunAP/pause_point.hpp"
#include "ZprPickle/kept_memory.hpp"
#include "overrun.hpp"
#include "pickle.hpp"
#include "remote_board.hpp"
#include "session.hpp"
#include "zpr/board_directory.hpp"
#include "zpr/board_frame.hpp"
#include "zpr/board_memory.hpp"
#include "zpr/tool_options.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

enum : int { kExitOk = 0, kExitFailed = 1, kExitUsage = 2, kExitTimedOut = 3, kExitStopped = 4 };
// Boards are looked up by their first 8 characters; boards refuse longer names.
constexpr std::size_t kBoardNameChars = 8;

void printUsage(std::FILE* to) {
  std::fputs(
      "usage: zprrun [options] <board> <archive.bcg>...\n"
      "       zprrun [options] --qlnet <address> <archive.bcg>...\n"
      "  --qlnet ADDRESS           a network board by its address: the engine's calls go over the\n"
      "                            network, the files are copied to the board first (not with\n"
      "                            --stop-board; the model's state is known with --trz)\n"
      "  --trz FILE --stdlib FILE  initialise the engine with the model's TRZ and the library archive\n"
      "  --arg TEXT                pickled as a str and passed to MainGenerator (default: no argument)\n"
      "  --description TEXT        description of the sequences\n"
      "  --channel pre|post        the model-step pass the sequences run in (default pre)\n"
      "  --priority N              list position (default 0)\n"
      "  --remove                  remove each sequence when it has ended\n"
      "  --host-calls              answer the sequences' host calls: (\"add\", a, b) with a + b,\n"
      "                            (\"echo\", ...) with its arguments (without it: 33000, no host script)\n"
      "  --read NAME=ADDRESS       at the end, read the 64-bit float model variable at ADDRESS\n"
      "  --timeout SECONDS         the longest wait for a sequence to end (default 60)\n"
      "  --stop-board              stop the board at the end\n"
      "  --restart-simulation      start the model's simulation again (RUN) when the frame has\n"
      "                            stopped or paused it, before the sequences run\n"
      "  --overrun count|queue:N|stop\n"
      "                            the model's timer task on an overrun (a release while it still runs):\n"
      "                            count it only; queue up to N late releases and run them back to back;\n"
      "                            or stop the model (the frame's own). Set first, before the engine is\n"
      "                            initialised; the task's overrun count is printed at the end. The task's\n"
      "                            pointers are found by name in the TRZ (--trz) unless given here:\n"
      "  --task-pointers OTYPE,OMAX,OCNT\n"
      "                            board addresses of the frame's pointers pMbi_TIMERA_OType,\n"
      "                            pMbi_TIMERA_OMax and pMbi_TIMERA_OCnt\n"
      "exit status: 0 when every sequence ended without an error; 1 when one ended in Error,\n"
      "could not be created or imported, or a call to the board failed; 2 for a wrong command\n"
      "line; 3 when a sequence did not end within --timeout; 4 when a sequence was stopped before\n"
      "it ended on its own (the model stopped, or another program stopped it); 128 + N after signal N\n",
      to);
}

// A wrong command line: what is wrong, and where the options are.
int usage(const std::string& why) {
  std::fprintf(stderr,
               "zprrun: %s\n"
               "usage: zprrun [options] <board> <archive.bcg>... (zprrun --help lists the options)\n",
               why.c_str());
  return kExitUsage;
}

struct Variable {
  std::string name;
  std::uint32_t address;
};

struct Options {
  std::string board, trz, library, description = "", arg, qlnet;
  bool haveArg = false, remove = false, stopBoard = false, restartSimulation = false, hostCalls = false;
  rt_sequence_channel channel = scPreComputation;
  int priority = 0;
  double timeout = 60;
  std::vector<std::string> archives;
  std::vector<Variable> reads;
  std::optional<zprrun::OverrunHandling> overrun;
  std::optional<zprrun::TaskPointers> task;
};

std::optional<std::uint32_t> address(const std::string& text) {
  char* end = nullptr;
  const unsigned long v = std::strtoul(text.c_str(), &end, 0);
  if (text.empty() || *end || v > 0xFFFFFFFFul) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

// The options, or nothing with what is wrong with the command line in why.
std::optional<Options> parse(int argc, char** argv, std::string& why) {
  Options o;
  auto bad = [&](std::string text) -> std::optional<Options> {
    why = std::move(text);
    return std::nullopt;
  };
  std::vector<std::string> rest;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    if (a == "--remove") {
      o.remove = true;
    } else if (a == "--host-calls") {
      o.hostCalls = true;
    } else if (a == "--stop-board") {
      o.stopBoard = true;
    } else if (a == "--restart-simulation") {
      o.restartSimulation = true;
    } else if (a == "--trz" || a == "--stdlib" || a == "--arg" || a == "--description" || a == "--channel" ||
               a == "--priority" || a == "--read" || a == "--timeout" || a == "--overrun" || a == "--task-pointers" ||
               a == "--qlnet") {
      auto v = value();
      if (!v) return bad(a + " needs a value");
      if (a == "--trz") o.trz = *v;
      if (a == "--qlnet") o.qlnet = *v;
      if (a == "--stdlib") o.library = *v;
      if (a == "--arg") o.arg = *v, o.haveArg = true;
      if (a == "--description") o.description = *v;
      if (a == "--channel") {
        if (*v != "pre" && *v != "post") return bad("--channel is pre or post, not " + *v);
        o.channel = *v == "pre" ? scPreComputation : scPostComputation;
      }
      if (a == "--priority") o.priority = std::atoi(v->c_str());
      if (a == "--timeout") o.timeout = std::atof(v->c_str());
      if (a == "--overrun" && !(o.overrun = zprrun::parseOverrun(*v)))
        return bad("--overrun is count, queue:N or stop, not " + *v);
      if (a == "--task-pointers" && !(o.task = zprrun::parseTaskPointers(*v)))
        return bad("--task-pointers is three board addresses, OTYPE,OMAX,OCNT, not " + *v);
      if (a == "--read") {
        const auto eq = v->rfind('=');
        auto at = eq == std::string::npos ? std::nullopt : address(v->substr(eq + 1));
        if (!at) return bad("--read is NAME=ADDRESS (a 32-bit board address), not " + *v);
        o.reads.push_back({v->substr(0, eq), *at});
      }
    } else if (a.rfind("--", 0) == 0) {
      return bad("unknown option " + a);
    } else {
      rest.push_back(a);
    }
  }
  if (o.trz.empty() != o.library.empty()) return bad("--trz and --stdlib go together");
  if (o.overrun && !o.task && o.trz.empty())
    return bad("--overrun needs --trz (or --task-pointers) to find the timer task");
  if (!o.qlnet.empty()) {
    // The board's process is not reached over the network.
    if (o.stopBoard) return bad("--stop-board is not for --qlnet");
    if (o.restartSimulation && o.trz.empty()) return bad("--restart-simulation with --qlnet needs --trz to find the model");
    if (rest.empty() && o.trz.empty()) return bad("no archive to run (and no --trz to initialise the engine with)");
    o.board = o.qlnet;
    o.archives = rest;
    return o;
  }
  if (rest.empty()) return bad("no board named");
  if (rest.size() < 2 && o.trz.empty())
    return bad("no archive to run on board " + rest[0] + " (and no --trz to initialise the engine with)");
  o.board = rest[0];
  if (o.board.size() > kBoardNameChars)
    return bad("board name \"" + o.board + "\" is longer than " + std::to_string(kBoardNameChars) +
               " characters, the most a board's name has");
  o.archives.assign(rest.begin() + 1, rest.end());
  return o;
}

std::string stateName(int state) {
  const char* text = zprrun::stateText(state);
  return text ? text : std::to_string(state);
}

std::uintmax_t sizeOf(const std::string& file) {
  std::error_code ec;
  const auto n = fs::file_size(file, ec);
  return ec ? 0 : n;
}

// What a status of the network road means, in words; null for one without a text here.
const char* statusMeaning(int status) {
  switch (status) {
    case 6: return "no board answered at that address: is zprnetboard running there, beside its portmapper?";
    case 23: return "the address is neither a dotted IPv4 address nor a known host name";
    case 28: return "the device-access service did not answer";
    case 34: return "no device-access service: zprdevaccsvc runs with the same ZPR_RUNTIME_DIR";
    case -8230: return "the call to the board failed or found no answer in time";
    case -8234: return "a FIFO to the board could not be opened";
    case -8242: return "copying a file to the board failed (its FTP server)";
    case -7004:  // a sequence's pipes
    case -8200: return "the board has no memory left for another sequence; remove one to make room";
    default: return nullptr;
  }
}

// " (status N)" or " (status N: its meaning)".
std::string statusText(int status) {
  const char* meaning = statusMeaning(status);
  return " (status " + std::to_string(status) + (meaning ? std::string(": ") + meaning : "") + ")";
}

void fail(const char* what, int status) { std::printf("Could not %s%s.\n", what, statusText(status).c_str()); }

// SIGINT or SIGTERM: the run ends at the next step it can stop at, giving back what it holds
// on the board. A second signal ends it at once.
volatile std::sig_atomic_t caught = 0;
void onSignal(int signal) { caught = signal; }
bool interrupted() { return caught != 0; }
const char* caughtName() { return caught == SIGTERM ? "SIGTERM" : "SIGINT"; }

void catchSignals() {
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sa.sa_flags = SA_RESETHAND;  // no SA_RESTART: waits end early
  sigemptyset(&sa.sa_mask);
  for (int signal : {SIGINT, SIGTERM}) sigaction(signal, &sa, nullptr);
}

enum : int { RUN_INTERRUPTED = -9100, RUN_BOARD_GONE = -9101, RUN_TIMED_OUT = -8003 };

// A call failed: the board's process may have gone, which the board directory knows at once.
bool boardGone(const std::string& board) {
  if (zpr::BoardDirectory().find(board)) return false;
  std::printf("Board %s has gone: its process ended.\n", board.c_str());
  return true;
}

// The board took a call but gave no answer in time (the engine's, the board command's).
bool answeredLate(int status) { return status == RUN_TIMED_OUT || status == 2205; }

// A call that found no answer in time on a board of the stepped clock: its model, and the
// engine with it, moves only when someone steps it.
void hintStepped(const std::string& board) {
  try {
    auto entry = zpr::BoardDirectory().find(board);
    if (!entry) return;
    auto memory = zpr::BoardMemory::open(*entry);
    if (std::atomic_ref<std::uint32_t>(memory.ctl().clock_mode).load() != ZPR_CLOCK_STEPPED) return;
    std::printf("Board %s is on the stepped clock and moves only when stepped: step it (zprboard step %s N) or let "
                "it run (zprboard run %s free).\n",
                board.c_str(), board.c_str(), board.c_str());
  } catch (const zpr::BoardError&) {
  }
}

// A failed call: said in words, and told apart from a board that has gone.
int failed(const Options& o, const char* what, int status) {
  if (o.qlnet.empty() && boardGone(o.board)) return RUN_BOARD_GONE;
  fail(what, status);
  if (o.qlnet.empty() && answeredLate(status)) hintStepped(o.board);
  return status;
}

// The archives before the engine is asked for anything: one that is not there is said at
// once, by its name (the engine would give only a status).
bool archivesReadable(const Options& o) {
  for (const std::string& a : o.archives) {
    std::error_code ec;
    if (!fs::is_regular_file(a, ec)) {
      std::printf("Archive %s: %s.\n", a.c_str(), fs::exists(a, ec) ? "not a regular file" : "no such file");
      return false;
    }
  }
  return true;
}

// After the engine refused an archive: says so when the file is no archive at all (the
// engine tells only the module it could not import).
void tellNotAnArchive(const std::string& archive) {
  char magic[4] = {};
  std::ifstream in(archive, std::ios::binary);
  in.read(magic, sizeof magic);
  if (in.gcount() == sizeof magic && std::memcmp(magic, "PK\3\4", sizeof magic) == 0) return;
  std::printf("%s is not a sequence archive (a ZIP file, which host/tools/archive_builder/zpr_archive_builder.py "
              "makes from a sequence's source).\n",
              archive.c_str());
}

// No board of the name in the board directory: never started, stopped, or its process ended.
void tellNoBoard(const std::string& board) {
  std::printf("No board named %s is running: start it first (zprboard list shows the boards running in %s).\n",
              board.c_str(), zpr::BoardDirectory().path().c_str());
}

// The board as this program sees it beside the engine: its memory, its reports and the
// frame's simulation state (absent when the image has none).
struct BoardView {
  std::string name;
  std::unique_ptr<zpr::BoardMemory> memory;
  std::optional<zpr::SimulationState> sim;
  std::optional<zprrun::RemoteSimulation> remote;  // a network board's, found through the TRZ
  zprrun::EngineSession* session = nullptr;        // a network board's fields are read through it
  std::optional<zprrun::TaskPointers> task;        // the timer task's, to tell an overrun's stop

  static BoardView network(const std::string& name, zprrun::EngineSession& session, const std::string& trz,
                           const std::optional<zprrun::TaskPointers>& task) {
    BoardView v{name, nullptr, std::nullopt, std::nullopt, &session, task};
    std::string why;
    v.remote = zprrun::RemoteSimulation::find(session, trz, why);
    if (!v.remote && !trz.empty()) std::printf("The model's simulation state is not known: %s.\n", why.c_str());
    return v;
  }

  static BoardView open(const std::string& name, const std::optional<zprrun::TaskPointers>& task) {
    BoardView v{name, nullptr, std::nullopt, std::nullopt, nullptr, task};
    try {
      if (auto entry = zpr::BoardDirectory().find(name)) {
        v.memory = std::make_unique<zpr::BoardMemory>(zpr::BoardMemory::open(*entry));
        v.sim = zpr::SimulationState::find(*entry, *v.memory);
      }
    } catch (const zpr::BoardError&) {
      v.memory.reset();  // the engine may still be reached; these are only for telling why
    }
    return v;
  }
  std::uint32_t messageCounter() const { return memory ? zpr::boardMessageCounter(*memory) : 0; }
  // What the board reported, of at least the class, since the counter.
  void tellReport(const char* lead, int minClass, std::uint32_t since) const {
    if (!memory) return;
    if (auto m = zpr::lastBoardMessage(*memory, minClass, since))
      std::printf("%s: %s\n", lead, zpr::describe(*m).c_str());
  }
  bool hasSimulation() const { return sim || remote; }
  int requested() const { return sim ? sim->requested() : remote ? remote->requested() : zpr::SimulationState::kRun; }
  bool requestAndWait(int state, std::chrono::milliseconds timeout) const {
    return sim ? sim->requestAndWait(state, timeout) : remote && remote->requestAndWait(state, timeout);
  }
  // The simulation state, and the board's last error while the model is not running.
  void tellSimulation() const {
    if (!hasSimulation()) return;
    const int state = requested();
    std::printf("Simulation state of board %s: %s.\n", name.c_str(), zpr::simStateName(state).c_str());
    if (state == zpr::SimulationState::kRun) return;
    tellReport("The board's last error", 3, 0);
    if (state == zpr::SimulationState::kStop) tellOverrunStop();
  }
  // A stop that the timer task's overrun handling made, with its count: over the network
  // the board's reports are not reached, and this is the why.
  void tellOverrunStop() const {
    if (!task) return;
    std::optional<zprrun::OverrunFields> f;
    std::string why;
    if (remote) f = zprrun::readOverrunRemote(*session, *task);
    else if (memory) f = zprrun::readOverrun(name, *task, why);
    if (f && f->type == kOverrunStops && f->count > 0)
      std::printf("The model stopped on a timer task overrun (%" PRIu32
                  " counted): the task's overrun handling is to stop the model; --overrun count or queue:N lets "
                  "it go on.\n",
                  f->count);
    // The queue's count holds the overruns it caught up too: only the frame's flag tells.
    else if (f && f->type == kOverrunQueues && f->flagged)
      std::printf("The model stopped on a timer task overrun: more than %" PRIu32 " late releases were queued (%" PRIu32
                  " counted), the most the task's overrun handling queues; --overrun count or a longer queue "
                  "(queue:%" PRIu32 ") lets it go on.\n",
                  f->limit, f->count, std::max<std::uint32_t>(f->limit * 5, 20));
  }
  static constexpr std::uint32_t kOverrunStops = 1, kOverrunQueues = 2;
};

// Sequences on a model that has stopped: how to start it.
void tellHowToStart() {
  std::printf("Sequences do not run while the model does not; --restart-simulation starts it again.\n");
}

// A model that is not running steps no sequence: say so before any is started, or start it
// again when asked.
int checkSimulation(const BoardView& board, const Options& o) {
  if (!board.hasSimulation() || board.requested() == zpr::SimulationState::kRun) return 0;
  board.tellSimulation();
  if (!o.restartSimulation) {
    tellHowToStart();
    return 0;
  }
  if (!board.requestAndWait(zpr::SimulationState::kRun, 10s)) {
    std::printf("Could not restart the simulation (state %s).\n", zpr::simStateName(board.requested()).c_str());
    board.tellReport("The board's last error", 3, 0);
    return 1;
  }
  std::printf("Simulation of board %s restarted (RUN).\n", board.name.c_str());
  return 0;
}

// Prints what the sequence wrote since the last look; texts that are only a line break end
// the line before them and are not shown on their own.
int showOutput(zprrun::EngineSession& s, zprrun::SequenceLink& link, std::size_t* shown = nullptr) {
  std::vector<std::string> texts;
  const int st = s.output(link, texts);
  if (shown) *shown = texts.size();
  for (std::string& t : texts) {
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
    if (!t.empty()) std::printf("%s says: %s\n", link.name.c_str(), t.c_str());
  }
  std::fflush(stdout);
  if (!texts.empty()) vtzpr_pause_point("output");
  return st;
}

// Answers the host calls waiting on the board, each in words.
int serveHostCalls(zprrun::HostCallChannel& channel, const Options& o) {
  if (!channel.isOpen()) return 0;
  for (;;) {
    zprrun::HostCallRequest request;
    const int st = channel.next(request);
    if (st <= 0) return st;
    std::string call;
    try {
      call = zprpickle::repr(zprpickle::loads(request.pickle));
    } catch (const zprpickle::PickleError&) { call = "(unreadable request)"; }
    const zprrun::HostCallReply reply = o.hostCalls ? zprrun::builtinHostCall(request.pickle) : zprrun::noHostScript();
    if (int sent = channel.answer(request, reply); sent != 0) return sent;
    if (reply.status == zprrun::HOSTCALL_OK)
      std::printf("Host call %s answered with %s.\n", call.c_str(),
                  zprpickle::repr(zprpickle::loads(reply.bytes)).c_str());
    else if (reply.status == zprrun::HOSTCALL_NO_SCRIPT)
      std::printf("Host call %s answered 33000 (no host script; --host-calls answers it).\n", call.c_str());
    else
      std::printf("Host call %s refused: %s.\n", call.c_str(),
                  std::string(reply.bytes.begin(), reply.bytes.end()).c_str());
    std::fflush(stdout);
  }
}

void showException(zprrun::EngineSession& s, zprrun::SequenceLink& link) {
  rt_sequence_exception e{};
  if (int st = s.exception(link, e); st != 0) return fail("read the exception", st);
  std::printf("%s raised %s: %s\n", link.name.c_str(), e.type, e.value);
  std::string traceback = e.traceback;
  while (!traceback.empty() && traceback.back() == '\n') traceback.pop_back();
  if (!traceback.empty()) std::printf("Traceback, outermost first:\n%s\n", traceback.c_str());
}

// Stops a sequence that still runs and waits a while for the engine to take it out of its
// step: a sequence that runs may not be removed yet.
void stopSequence(zprrun::EngineSession& s, zprrun::SequenceLink& link) {
  rt_sequence_state state{};
  if (s.state(link, state) != 0 || (state != sesRunning && state != sesPaused)) return;
  if (s.command(link, RT_SEQ_COMMAND_STOP) != 0) return;
  std::printf("%s stopped.\n", link.name.c_str());
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (s.state(link, state) == 0 && (state == sesRunning || state == sesPaused) &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
}

// What a run holds of one sequence, given back on every way out of runOne: with --remove the
// sequence is removed (stopped first when it still runs), and its handles (over the network a
// FIFO client) are closed in any case.
class SequenceRelease {
 public:
  SequenceRelease(zprrun::EngineSession& s, const Options& o, zprrun::SequenceLink& link,
                  std::vector<std::uint32_t>& removed)
      : s_(s), o_(o), link_(link), removed_(removed) {}
  ~SequenceRelease() { release(); }
  SequenceRelease(const SequenceRelease&) = delete;
  SequenceRelease& operator=(const SequenceRelease&) = delete;

  // 0, or the status of a remove that failed.
  int release() {
    if (done_ || link_.id == 0) return 0;
    done_ = true;
    int st = 0;
    if (o_.remove) {
      stopSequence(s_, link_);
      if ((st = s_.remove(link_)) == 0) {
        removed_.push_back(link_.id);
        std::printf("%s removed.\n", link_.name.c_str());
      } else {
        std::printf("Could not remove %s%s.\n", link_.name.c_str(), statusText(st).c_str());
      }
    }
    s_.release(link_);
    std::fflush(stdout);
    return st;
  }

 private:
  zprrun::EngineSession& s_;
  const Options& o_;
  zprrun::SequenceLink& link_;
  std::vector<std::uint32_t>& removed_;
  bool done_ = false;
};

// What an interrupted run gives back: its sequence stopped when it runs (and removed with
// --remove, by its release).
int giveBack(zprrun::EngineSession& s, const Options& o, zprrun::SequenceLink& link, bool started) {
  std::printf("Interrupted by %s: giving back what this run holds on board %s.\n", caughtName(), o.board.c_str());
  if (started) stopSequence(s, link);
  std::fflush(stdout);
  return RUN_INTERRUPTED;
}

// The pause between two looks at a running sequence: short after its start and after each
// change (a new state, new output), then doubling up to 20 ms, so that a short sequence's
// end is seen within a fraction of a millisecond and a long one costs the board few calls.
std::chrono::microseconds lookPause(int quietLooks) {
  return std::chrono::microseconds(std::min(100 << std::min(quietLooks, 8), 20000));
}

// The output of a sequence that has ended: what it wrote in its last step and, over the
// network, what the board's FIFO still carries behind the state while the engine answers a
// few more rounds. Shown before its final state.
void finalOutput(zprrun::EngineSession& s, zprrun::SequenceLink& link) {
  showOutput(s, link);
  for (int quiet = 0, rounds = 0; s.network() && quiet < 5 && rounds < 500; ++rounds) {
    rt_sequence_state again{};
    s.state(link, again);
    std::this_thread::sleep_for(50ms);
    std::size_t shown = 0;
    if (showOutput(s, link, &shown) != 0) break;
    quiet = shown == 0 ? quiet + 1 : 0;
  }
}

// How one sequence went: it ended without an error; it ended in Error or could not be
// imported (the next archives still run); it was stopped before it ended on its own; or the
// run ends here (a failed call, a time-out, a signal), with the status.
struct Outcome {
  enum Kind { Ended, Failed, Stopped, Stop } kind;
  int status = 0;
};

// Runs one sequence to its end.
Outcome runOne(zprrun::EngineSession& s, zprrun::HostCallChannel& calls, const Options& o, const BoardView& board,
               const std::string& archive, std::vector<std::uint32_t>& removed) {
  zprrun::SequenceLink link;
  SequenceRelease release(s, o, link, removed);
  int engine = 0;
  const std::vector<std::uint8_t> argument = o.haveArg ? zprrun::pickleText(o.arg) : zprrun::pickleNone();
  if (int st = s.create(archive, argument, o.description, o.channel, o.priority, link, engine); st != 0) {
    const int status = failed(o, ("create a sequence from " + archive).c_str(), st);
    tellNotAnArchive(archive);
    return {Outcome::Stop, status};
  }
  std::printf("Sequence %s created from %s (id 0x%08" PRIX32 ")%s.\n", link.name.c_str(), archive.c_str(), link.id,
              std::find(removed.begin(), removed.end(), link.id) != removed.end()
                  ? ", in the registry entry of a removed sequence"
                  : "");
  Outcome outcome{Outcome::Ended};
  if (engine != 0) {
    std::printf("%s could not be imported (engine status %d).\n", link.name.c_str(), engine);
    showException(s, link);
    tellNotAnArchive(archive);
    outcome = {Outcome::Failed, engine};
  } else {
    rt_sequence_state state{};
    if (interrupted()) return {Outcome::Stop, giveBack(s, o, link, false)};
    if (int st = s.state(link, state); st != 0) return {Outcome::Stop, failed(o, "read the state", st)};
    std::printf("%s state: %s\n", link.name.c_str(), stateName(state).c_str());
    if (int st = s.run(link, o.haveArg ? zprrun::pickleText(o.arg) : zprrun::pickleText("")); st != 0)
      return {Outcome::Stop, failed(o, "start the sequence", st)};
    std::printf("%s started.\n", link.name.c_str());
    int last = state, quiet = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(o.timeout);
    for (;;) {
      if (interrupted()) return {Outcome::Stop, giveBack(s, o, link, true)};
      if (int st = s.state(link, state); st != 0) return {Outcome::Stop, failed(o, "read the state", st)};
      std::size_t shown = 0;
      if (int st = showOutput(s, link, &shown); st != 0) return {Outcome::Stop, failed(o, "read the output", st)};
      quiet = shown != 0 || state != last ? 0 : quiet + 1;
      if (int st = serveHostCalls(calls, o); st != 0) return {Outcome::Stop, failed(o, "answer a host call", st)};
      const bool ended = state == sesTerminated || state == sesError || state == sesStopped;
      if (ended) finalOutput(s, link);
      if (state != last) {
        std::printf("%s state: %s\n", link.name.c_str(), stateName(state).c_str());
        std::fflush(stdout);
        last = state;
      }
      if (ended) break;
      if (std::chrono::steady_clock::now() > deadline) {
        std::printf("%s did not end within %.0f seconds; stopping it.\n", link.name.c_str(), o.timeout);
        board.tellSimulation();
        hintStepped(o.board);
        stopSequence(s, link);
        return {Outcome::Stop, RUN_TIMED_OUT};
      }
      std::this_thread::sleep_for(lookPause(quiet));
    }
    if (state == sesError) {
      showException(s, link);
      outcome = {Outcome::Failed, sesError};
    }
    if (state == sesStopped) {
      // Not this program's stop: the test did not finish, whatever stopped it.
      std::printf("%s was stopped before it ended on its own.\n", link.name.c_str());
      board.tellSimulation();
      if (board.hasSimulation() && board.requested() != zpr::SimulationState::kRun) tellHowToStart();
      outcome = {Outcome::Stopped, sesStopped};
    }
  }
  if (interrupted()) return {Outcome::Stop, giveBack(s, o, link, false)};
  if (int st = release.release(); st != 0) return {Outcome::Stop, st};
  return outcome;
}

// The board's own figures of its step timer (what zprboard stats shows).
void showStepFigures(const std::string& name) {
  try {
    auto entry = zpr::BoardDirectory().find(name);
    if (!entry) return;
    const auto memory = zpr::BoardMemory::open(*entry);
    if (!memory.ctlReady()) return;
    const zpr::StepFigures f = memory.stepFigures();
    std::printf("Board %s step timer: %" PRIu64 " releases, %" PRIu64
                " late by a period or more, worst lateness %.3f ms.\n",
                name.c_str(), f.releases, f.overruns, static_cast<double>(f.worstLatenessNs) / 1e6);
  } catch (const zpr::BoardError&) {}
}

int stopBoard(const std::string& name) {
  auto entry = zpr::BoardDirectory().find(name);
  if (!entry) return std::printf("Board %s is not running any more.\n", name.c_str()), 0;
  const auto memory = zpr::BoardMemory::open(*entry);
  if (memory.requestStop(5000ms) == zpr::StopResult::TimedOut) {
    std::printf("Board %s did not answer the stop request.\n", name.c_str());
    return 1;
  }
  std::printf("Board %s stopped.\n", name.c_str());
  return 0;
}

int run(const Options& o) {
  const bool network = !o.qlnet.empty();
  if (!network && !zpr::BoardDirectory().find(o.board)) return tellNoBoard(o.board), 1;
  // Before the engine is initialised: the initialisation itself may hold the step up.
  if (o.overrun && !network) {
    std::string why;
    if (!zprrun::applyOverrun(o.board, *o.task, *o.overrun, why)) {
      std::printf("Could not set the timer task's overrun handling: %s.\n", why.c_str());
      return 1;
    }
    std::printf("Timer task overrun handling: %s.\n", o.overrun->text.c_str());
  }
  zprrun::EngineSession session;
  if (int st = network ? session.connectNetwork(o.qlnet) : session.connect(o.board, "zprrun"); st != 0) {
    if (!network && !zpr::BoardDirectory().find(o.board)) return tellNoBoard(o.board), 1;
    std::printf("Could not reach the engine of board %s%s.\n", o.board.c_str(), statusText(st).c_str());
    if (!network && answeredLate(st)) hintStepped(o.board);
    return 1;
  }
  if (network) std::printf("Connected to the engine of network board %s.\n", o.board.c_str());
  else std::printf("Connected to the engine of board %s (board index %d).\n", o.board.c_str(), session.boardIndex());
  if (o.overrun && network) {
    std::string why;
    if (!zprrun::applyOverrunRemote(session, *o.task, *o.overrun, why)) {
      std::printf("Could not set the timer task's overrun handling: %s.\n", why.c_str());
      return 1;
    }
    std::printf("Timer task overrun handling: %s.\n", o.overrun->text.c_str());
  }
  if (!archivesReadable(o)) return 1;
  // The task's pointers without --overrun too, to tell a stop that an overrun made.
  std::string unused;
  const auto task = o.task ? o.task : o.trz.empty() ? std::nullopt : zprrun::taskPointersFromTrz(o.trz, unused);
  const BoardView board =
      network ? BoardView::network(o.board, session, o.trz, task) : BoardView::open(o.board, task);
  bool initialised = false;
  if (interrupted()) return 1;
  if (!o.trz.empty()) {
    if (int st = session.initialised(initialised); st != 0) return fail("read the engine's state", st), 1;
  }
  if (initialised) {
    // The engine refuses a second INIT while its interpreter runs: an earlier run (one that
    // may have been killed since) started it.
    std::printf("The engine of board %s is initialised already; %s and %s are not sent again.\n", o.board.c_str(),
                o.trz.c_str(), o.library.c_str());
  } else if (!o.trz.empty()) {
    const std::uint32_t before = board.messageCounter();
    if (int st = session.init(o.trz, o.library); st != 0) {
      if (!network && boardGone(o.board)) return 1;
      fail("initialise the engine", st);
      board.tellReport("The board reports", 2, before);  // why the engine refused, in its words
      return 1;
    }
    std::printf("Engine initialised with %s (%ju bytes) and %s (%ju bytes).\n", o.trz.c_str(), sizeOf(o.trz),
                o.library.c_str(), sizeOf(o.library));
  }
  int result = kExitOk;
  const bool runnable = o.archives.empty() || checkSimulation(board, o) == 0;
  if (!runnable) result = kExitFailed;
  std::vector<std::uint32_t> removed;
  zprrun::HostCallChannel calls;
  if (!o.archives.empty())
    if (int st = session.openHostCalls(calls); st != 0)
      std::printf("No host calls are answered%s.\n", statusText(st).c_str());
  for (const std::string& archive : o.archives) {
    if (!runnable || interrupted()) break;
    const Outcome r = runOne(session, calls, o, board, archive, removed);
    if (r.kind == Outcome::Failed) result = kExitFailed;
    if (r.kind == Outcome::Stopped && result == kExitOk) result = kExitStopped;
    // A model that has stopped steps none of the next sequences either.
    if (r.kind == Outcome::Stopped && board.hasSimulation() && board.requested() != zpr::SimulationState::kRun) break;
    if (r.kind == Outcome::Stop) {
      result = r.status == RUN_TIMED_OUT ? kExitTimedOut : kExitFailed;
      break;
    }
  }
  for (const Variable& v : o.reads) {
    if (interrupted()) break;
    double value = 0;
    if (int st = session.readDouble(v.address, value); st != 0) {
      fail(("read the model variable " + v.name).c_str(), st);
      if (result == kExitOk) result = kExitFailed;
      continue;
    }
    std::printf("Model variable %s = %.17g\n", v.name.c_str(), value);
  }
  if (o.task) {
    const auto n = network ? zprrun::overrunCountRemote(session, *o.task) : zprrun::overrunCount(o.board, *o.task);
    if (n) std::printf("Timer task overruns: %" PRIu32 ".\n", *n);
    else std::printf("Could not read the timer task's overrun count.\n");
    showStepFigures(o.board);
  }
  if (o.stopBoard && !interrupted() && stopBoard(o.board) != 0 && result == kExitOk) result = kExitFailed;
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  if (int r = zpr::tool::helpOrVersion(argc, argv, "zprrun", [] { printUsage(stdout); }); r >= 0) return r;
  std::string why;
  auto options = parse(argc, argv, why);
  if (!options) return usage(why);
  if (options->overrun && !options->task) {
    std::string why;
    if (!(options->task = zprrun::taskPointersFromTrz(options->trz, why))) {
      std::printf("Could not find the timer task's overrun pointers: %s.\n", why.c_str());
      return 1;
    }
  }
  const Options& o = *options;
  // Host calls and their replies are decoded one after another; each reuses the memory of the last.
  zprpickle::keepFreedBlocks();
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  catchSignals();
  const int ended = run(o);
  if (!interrupted()) return ended;
  // The session is gone by now: its registration and locks are given back.
  std::printf("Disconnected from board %s after %s.\n", o.board.c_str(), caughtName());
  return 128 + caught;
}

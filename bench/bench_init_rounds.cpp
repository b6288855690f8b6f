// What delays the timer task while a host initialises the engine and creates, runs and
// removes a sequence: rounds of a fresh zadirera_3626 board in real time, each driven by
// zprrun (INIT with the TRZ and the library archive, create, run to its end, remove). The
// board counts overruns only (type 0), so one late step does not end the round. Per round
// and over all rounds: the worst lateness of a timer-task release (due time to the board
// taking it) and how much of it the host took to deliver the timer's signal (with the code
// the signal found running), the longest timer-task step, the overruns, and the longest
// interrupt-locked sections, named by function: the simulator's own (any stretch with the
// interrupt flag clear) and the kernel's lock monitor. Anchor, interleaved: the same board
// idle for the same time before its INIT. A model that the frame's own handling stopped in
// its first steps, before the handling could be set, is started again and counted.
//
// With more boards, that many start at once and their zprrun processes run at the same
// time; with "stop" the frame's own handling (type 1) stays, and a model it stopped counts.
// An overrun that came while the board was behind after a host stall (a late release the
// host caused, as the board records it) is the host's; the others are the board's own.
//
// usage: zpr_bench_init_rounds [rounds] [idle milliseconds] [boards] [count|stop]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "board_name.hpp"
#include "zpr/board_directory.hpp"
#include "child_process.hpp"
#include "zpr/board_memory.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

using childproc::slurp;
using childproc::spawn;

// Function symbols of an ELF file by address (nm; -D for a shared library).
std::map<unsigned long long, std::string> functions(const std::string& file, bool dynamic,
                                                    std::map<std::string, unsigned long long>* byName = nullptr) {
  std::map<unsigned long long, std::string> out;
  FILE* p =
      popen(("nm -P --defined-only " + std::string(dynamic ? "-D '" : "'") + file + "' 2>/dev/null").c_str(), "r");
  char n[512], type[8];
  unsigned long long address;
  while (p && fscanf(p, "%511s %7s %llx%*[^\n]", n, type, &address) == 3) {
    if (byName) (*byName)[n] = address;
    if (std::strchr("TtWi", type[0])) out[address] = n;
  }
  if (p) pclose(p);
  return out;
}

std::string nearest(const std::map<unsigned long long, std::string>& code, unsigned long long address) {
  auto it = code.upper_bound(address);
  if (it == code.begin()) return "?";
  --it;
  char off[32];
  std::snprintf(off, sizeof off, "+0x%llx", address - it->first);
  return it->second + off;
}

// Names code addresses of a board process: the image's functions, or those of the shared
// library the address lies in (from the process's mappings, while it runs).
class Symbols {
 public:
  explicit Symbols(const std::string& image) : image_(image) { code_ = functions(image, false, &byName_); }
  std::uint32_t at(const std::string& name) const {
    auto it = byName_.find(name);
    return it == byName_.end() ? 0 : static_cast<std::uint32_t>(it->second);
  }
  std::string name(std::uint64_t address, pid_t pid) {
    if (!address) return "-";
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::string line;
    while (std::getline(maps, line)) {
      unsigned long long from, to, offset;
      char path[512] = "";
      if (std::sscanf(line.c_str(), "%llx-%llx %*s %llx %*s %*s %511s", &from, &to, &offset, path) < 3) continue;
      if (address < from || address >= to) continue;
      const std::string file = path;
      if (file.empty() || file == image_ || file.find(fs::path(image_).filename().string()) != std::string::npos) break;
      auto& lib = libraries_[file];
      if (lib.empty()) lib = functions(file, true);
      return fs::path(file).filename().string() + ":" + nearest(lib, address - from + offset);
    }
    return nearest(code_, address);
  }

 private:
  std::string image_;
  std::map<std::string, unsigned long long> byName_;
  std::map<unsigned long long, std::string> code_;
  std::map<std::string, std::map<unsigned long long, std::string>> libraries_;
};

struct Figures {
  std::uint64_t releaseLateNs = 0, signalLateNs = 0, irqOffNs = 0, lockNs = 0, entryNs = 0;
  std::string signalAt, irqOffAt, lockAt;  // the code, named
  std::uint32_t overruns = 0;
  std::uint64_t hostStalls = 0, hostStallWorstNs = 0, overrunsInStall = 0;
};

// The kernel's lock monitor, cleared or read through board memory.
struct Monitor {
  std::uint32_t maxTime, maxIp;
  void clear(const zpr::BoardMemory& m) const {
    m.write64(maxTime, 0);
    m.write64(maxIp, 0);
  }
};

Figures read(const zpr::BoardMemory& m, const Monitor& k, std::uint32_t overrunCount, Symbols& sym, pid_t board) {
  const zpr::StepFigures f = m.stepFigures();
  Figures out;
  out.releaseLateNs = f.releaseWorstLatenessNs;
  out.signalLateNs = f.worstLatenessNs;
  out.signalAt = sym.name(f.worstLatenessIp, board);
  out.irqOffNs = f.irqOffWorstNs;
  out.irqOffAt = sym.name(f.irqOffWorstIp, board);
  out.entryNs = f.irqEntryWorstNs;
  out.lockNs = m.read64(k.maxTime);  // ticks of the board's 1 GHz counter
  out.lockAt = sym.name(m.read64(k.maxIp), board);
  out.overruns = m.loadAcquire32(overrunCount);
  out.hostStalls = f.hostStalls;
  out.hostStallWorstNs = f.hostStallWorstNs;
  out.overrunsInStall = f.overrunsInStall;
  return out;
}

void keepWorst(Figures& all, const Figures& r) {
  all.releaseLateNs = std::max(all.releaseLateNs, r.releaseLateNs);
  if (r.signalLateNs > all.signalLateNs) all.signalLateNs = r.signalLateNs, all.signalAt = r.signalAt;
  all.entryNs = std::max(all.entryNs, r.entryNs);
  if (r.irqOffNs > all.irqOffNs) all.irqOffNs = r.irqOffNs, all.irqOffAt = r.irqOffAt;
  if (r.lockNs > all.lockNs) all.lockNs = r.lockNs, all.lockAt = r.lockAt;
  all.overruns += r.overruns;
  all.hostStalls += r.hostStalls;
  all.hostStallWorstNs = std::max(all.hostStallWorstNs, r.hostStallWorstNs);
  all.overrunsInStall += r.overrunsInStall;
}

// Overruns of the board's own: those not while it was behind after a host stall.
std::uint64_t own(const Figures& f) { return f.overruns > f.overrunsInStall ? f.overruns - f.overrunsInStall : 0; }

double us(std::uint64_t ns) { return static_cast<double>(ns) / 1e3; }

struct Round {
  Figures idle, work;
  bool ok = true;
  int restarted = 0, stopped = 0, stoppedAfterStall = 0;
  std::uint32_t rtFlags = 0;
};

struct Board {
  std::string name;
  fs::path boardLog, toolLog;
  pid_t pid = -1, tool = -1;
  std::optional<zpr::BoardEntry> entry;
  std::optional<zpr::BoardMemory> memory;
  std::uint32_t count = 0;  // the timer task's overrun count
  std::uint64_t stalls = 0, inStall = 0;  // the board's counts when the figures were cleared
  std::uint32_t overruns = 0;             // the task's count then (type 1 keeps it)
};

// Rounds of `boards` fresh boards at once: boot, the idle anchor, one zprrun each (all at
// once), stop; their memory objects removed. `stop`: the frame's own handling (type 1)
// throughout, else counting (type 0) from the moment the frame is up.
Round runRound(int n, const fs::path& runtime, Symbols& sym, std::chrono::milliseconds idleTime, int boards,
               bool stop) {
  Round out;
  const std::string rt = "ZPR_RUNTIME_DIR=" + runtime.string();
  std::vector<Board> all(static_cast<std::size_t>(boards));
  for (int b = 0; b < boards; ++b) {
    Board& x = all[static_cast<std::size_t>(b)];
    x.name = zpr::test::boardName("q");
    x.boardLog = runtime / (x.name + ".log");
    x.toolLog = runtime / (x.name + ".zprrun.log");
    x.pid = spawn({ZPR_ZADIRERA_IMAGE}, {"ZPR_BOARD=" + x.name, rt}, x.boardLog);
  }
  const Monitor k{sym.at("torlib_int_disable_max_time"), sym.at("torlib_int_disable_max_time_ip")};
  [&] {
    zpr::BoardDirectory dir(runtime / "boards");
    const std::uint32_t state = sym.at("pMbi_TIMERA_TState");
    for (Board& x : all) {
      for (int i = 0; i < 2000 && !x.memory; ++i) {
        if ((x.entry = dir.find(x.name))) x.memory.emplace(zpr::BoardMemory::open(*x.entry));
        else std::this_thread::sleep_for(5ms);
      }
      for (int i = 0; x.memory && i < 2000 && x.memory->read32(state) == 0; ++i) std::this_thread::sleep_for(5ms);
      if (!x.memory || !x.memory->read32(state)) {
        std::fprintf(stderr, "round %d: board %s did not come up\n%s\n", n, x.name.c_str(), slurp(x.boardLog).c_str());
        out.ok = false;
        return;
      }
      // Count overruns only, before anything else can overrun.
      if (!stop) x.memory->storeRelease32(x.memory->read32(sym.at("pMbi_TIMERA_OType")), 0);
      x.count = x.memory->read32(sym.at("pMbi_TIMERA_OCnt"));
    }
    auto clear = [&] {
      for (Board& x : all) {
        x.memory->clearWorstFigures();
        k.clear(*x.memory);
        // Under type 1 a count already there means the model has stopped: it stays.
        if (!stop) x.memory->storeRelease32(x.count, 0);
        const zpr::StepFigures f = x.memory->stepFigures();
        x.stalls = f.hostStalls, x.inStall = f.overrunsInStall;
        x.overruns = x.memory->loadAcquire32(x.count);
      }
    };
    auto figures = [&](const Board& x) {
      Figures f = read(*x.memory, k, x.count, sym, x.pid);
      f.hostStalls -= x.stalls, f.overrunsInStall -= x.inStall, f.overruns -= x.overruns;
      return f;
    };
    clear();
    std::this_thread::sleep_for(idleTime);
    for (Board& x : all) keepWorst(out.idle, figures(x));
    out.rtFlags = all[0].memory->stepFigures().rtFlags;
    clear();
    for (Board& x : all) {
      // Counting: a model the frame's own handling stopped in its first steps, before the
      // type above was set, is started again (counted). Type 1: it stays stopped.
      std::vector<std::string> args = {ZPRRUN_EXE,
                                       "--trz",
                                       ZPR_ZADIRERA_TRZ,
                                       "--stdlib",
                                       ZPR_STDLIB,
                                       "--overrun",
                                       stop ? "stop" : "count",
                                       "--remove",
                                       "--timeout",
                                       stop ? "20" : "60"};
      if (!stop) args.push_back("--restart-simulation");
      args.push_back(x.name);
      args.push_back(ZPR_BENCH_SEQUENCE);
      x.tool = spawn(args, {rt, std::string("ZPR_HLIB_PATH=") + ZPR_HLIB_DIR, "ZPR_RPC_MUTEX=" + x.name}, x.toolLog);
    }
    for (Board& x : all) {
      int status = -1;
      if (x.tool > 0) waitpid(x.tool, &status, 0);
      const Figures f = figures(x);
      keepWorst(out.work, f);
      const std::string log = slurp(x.toolLog);
      out.restarted += log.find("restarted (RUN)") != std::string::npos;
      const bool ran = WIFEXITED(status) && WEXITSTATUS(status) == 0 && log.find("removed.") != std::string::npos &&
                       log.find("round: done") != std::string::npos;
      // Under type 1 any overrun has stopped the model (and the sequence with it).
      if (stop && (f.overruns + x.overruns > 0 || log.find("Task Overrun") != std::string::npos)) {
        ++out.stopped;
        out.stoppedAfterStall += slurp(x.boardLog).find("the overrun followed a host stall") != std::string::npos;
      } else if (!ran) {
        out.ok = false;
        std::fprintf(stderr, "round %d: zprrun did not run the round on %s\n%s\n", n, x.name.c_str(), log.c_str());
      }
    }
    for (Board& x : all) x.memory->requestStop(20s);
  }();
  for (Board& x : all) {
    if (x.pid > 0) {
      for (int i = 0; i < 400 && waitpid(x.pid, nullptr, WNOHANG) == 0; ++i) std::this_thread::sleep_for(5ms);
      if (kill(x.pid, SIGKILL) == 0) waitpid(x.pid, nullptr, 0);
    }
    if (x.tool > 0 && kill(x.tool, SIGKILL) == 0) waitpid(x.tool, nullptr, 0);
    if (x.entry) shm_unlink(x.entry->shm.c_str());
    fs::remove(runtime / "boards" / x.name);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 100;
  const auto idleTime = std::chrono::milliseconds(argc > 2 ? std::atoi(argv[2]) : 500);
  const int boards = std::max(1, argc > 3 ? std::atoi(argv[3]) : 1);
  const bool stop = argc > 4 && std::string(argv[4]) == "stop";
  const fs::path runtime = fs::temp_directory_path() / ("zpr-bench-rounds-" + std::to_string(getpid()));
  fs::create_directories(runtime);
  Symbols sym(ZPR_ZADIRERA_IMAGE);
  std::printf(
      "zadirera_3626, real time, %d rounds of %d fresh board(s) at once, overruns %s: idle %lld ms (anchor), then "
      "one zprrun per board at once: INIT, create, run (200 steps), remove\n",
      rounds, boards, stop ? "stop the model (type 1)" : "counted (type 0)", static_cast<long long>(idleTime.count()));
  std::printf(
      "round: release lateness idle/work us (of it the host's signal delivery), longest timer-task step us, overruns idle/work, longest "
      "interrupts-off us (where), code the latest timer signal found running, host stalls (overruns in them)\n");
  Figures idleAll, workAll;
  int failed = 0, worstRound = 0, restarted = 0, stopped = 0, stoppedRounds = 0, stoppedAfterStall = 0;
  for (int r = 1; r <= rounds; ++r) {
    const Round round = runRound(r, runtime, sym, idleTime, boards, stop);
    if (!round.ok) {
      ++failed;
      continue;
    }
    restarted += round.restarted;
    stopped += round.stopped;
    stoppedAfterStall += round.stoppedAfterStall;
    stoppedRounds += round.stopped > 0;
    if (r == 1)
      std::printf("board CPU thread: %s, memory %s\n",
                  (round.rtFlags & ZPR_RT_FIFO) ? "SCHED_FIFO" : "normal scheduling",
                  (round.rtFlags & ZPR_RT_LOCKED) ? "locked" : "not locked");
    if (round.work.releaseLateNs > workAll.releaseLateNs) worstRound = r;
    keepWorst(idleAll, round.idle);
    keepWorst(workAll, round.work);
    std::printf("%3d: %7.1f / %7.1f (%7.1f)  %7.1f  %u / %u  %7.1f (%s)  %s  %" PRIu64 " (%" PRIu64 ")\n", r,
                us(round.idle.releaseLateNs), us(round.work.releaseLateNs), us(round.work.signalLateNs),
                us(round.work.entryNs), round.idle.overruns, round.work.overruns, us(round.work.irqOffNs),
                round.work.irqOffAt.c_str(), round.work.signalAt.c_str(), round.work.hostStalls,
                round.work.overrunsInStall);
    std::fflush(stdout);
  }
  fs::remove_all(runtime);
  std::printf(
      "rounds run: %d of %d; models stopped in their first steps (before the host set the handling) "
      "and started again: %d\n",
      rounds - failed, rounds, restarted);
  if (stop)
    std::printf("models stopped by an overrun (type 1): %d, in %d rounds; after a host stall: %d\n", stopped,
                stoppedRounds, stoppedAfterStall);
  std::printf("worst release lateness: %.1f us in the rounds (round %d), %.1f us idle; ratio %.2f\n",
              us(workAll.releaseLateNs), worstRound, us(idleAll.releaseLateNs),
              idleAll.releaseLateNs ? static_cast<double>(workAll.releaseLateNs) / idleAll.releaseLateNs : 0.0);
  std::printf("worst delivery of the timer's signal by the host: %.1f us in the rounds, %.1f us idle\n",
              us(workAll.signalLateNs), us(idleAll.signalLateNs));
  std::printf("the latest timer signal found the CPU thread in %s\n", workAll.signalAt.c_str());
  std::printf("longest timer-task step (outermost interrupt): %.1f us in the rounds, %.1f us idle\n",
              us(workAll.entryNs), us(idleAll.entryNs));
  std::printf("timer-task overruns: %u in the rounds, %u idle; of the board's own: %" PRIu64 " in the rounds, %" PRIu64
              " idle\n",
              workAll.overruns, idleAll.overruns, own(workAll), own(idleAll));
  std::printf("host stalls: %" PRIu64 " in the rounds, %" PRIu64 " idle, worst %.1f us\n", workAll.hostStalls,
              idleAll.hostStalls, us(std::max(workAll.hostStallWorstNs, idleAll.hostStallWorstNs)));
  std::printf("longest stretch with interrupts off: %.1f us, ended in %s\n", us(workAll.irqOffNs),
              workAll.irqOffAt.c_str());
  std::printf("longest lock of the kernel's monitor: %.1f us, ended in %s\n", us(workAll.lockNs),
              workAll.lockAt.c_str());
  const bool met =
      failed == 0 && restarted == 0 && stopped == 0 && workAll.releaseLateNs < 500000 && workAll.overruns == 0;
  std::printf("goal (under 500 us, no overrun): %s\n", met ? "met" : "NOT met");
  const bool honest = failed == 0 && own(workAll) == 0 && own(idleAll) == 0 && stopped == stoppedAfterStall;
  std::printf("no overrun of the board's own (every one after a host stall): %s\n", honest ? "met" : "NOT met");
  return failed ? 1 : 0;
}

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
// usage: zpr_bench_init_rounds [rounds] [idle milliseconds]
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

#include "zpr/board_directory.hpp"
#include "zpr/board_memory.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, const fs::path& log) {
  std::vector<std::string> all = env;
  for (char** e = environ; *e; ++e) all.emplace_back(*e);
  std::vector<char*> envp, argv;
  for (auto& s : all) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> a = args;
  for (auto& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

std::string slurp(const fs::path& f) {
  std::ifstream in(f);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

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
  return out;
}

void keepWorst(Figures& all, const Figures& r) {
  all.releaseLateNs = std::max(all.releaseLateNs, r.releaseLateNs);
  if (r.signalLateNs > all.signalLateNs) all.signalLateNs = r.signalLateNs, all.signalAt = r.signalAt;
  all.entryNs = std::max(all.entryNs, r.entryNs);
  if (r.irqOffNs > all.irqOffNs) all.irqOffNs = r.irqOffNs, all.irqOffAt = r.irqOffAt;
  if (r.lockNs > all.lockNs) all.lockNs = r.lockNs, all.lockAt = r.lockAt;
  all.overruns += r.overruns;
}

double us(std::uint64_t ns) { return static_cast<double>(ns) / 1e3; }

struct Round {
  Figures idle, work;
  bool ok = false, restarted = false;
  std::uint32_t rtFlags = 0;
};

// One board's life: boot, the idle anchor, one zprrun, stop; its memory object removed.
Round runRound(int n, const fs::path& runtime, Symbols& sym, std::chrono::milliseconds idleTime) {
  Round out;
  const std::string name = "bench-rounds-" + std::to_string(getpid()) + "-" + std::to_string(n);
  const std::string rt = "ZPR_RUNTIME_DIR=" + runtime.string();
  const fs::path boardLog = runtime / "board.log", toolLog = runtime / "zprrun.log";
  pid_t board = spawn({ZPR_ZADIRERA_IMAGE}, {"ZPR_BOARD=" + name, rt}, boardLog);
  std::optional<zpr::BoardEntry> entry;
  [&] {
    std::optional<zpr::BoardMemory> m;
    zpr::BoardDirectory dir(runtime / "boards");
    for (int i = 0; i < 2000 && !m; ++i) {
      if ((entry = dir.find(name))) m.emplace(zpr::BoardMemory::open(*entry));
      else std::this_thread::sleep_for(5ms);
    }
    const std::uint32_t state = sym.at("pMbi_TIMERA_TState");
    for (int i = 0; m && i < 2000 && m->read32(state) == 0; ++i) std::this_thread::sleep_for(5ms);
    if (!m || !m->read32(state)) {
      std::fprintf(stderr, "round %d: the board did not come up\n%s\n", n, slurp(boardLog).c_str());
      return;
    }
    // Count overruns only, before anything else can overrun.
    const std::uint32_t type = m->read32(sym.at("pMbi_TIMERA_OType"));
    const std::uint32_t count = m->read32(sym.at("pMbi_TIMERA_OCnt"));
    m->storeRelease32(type, 0);
    const Monitor k{sym.at("torlib_int_disable_max_time"), sym.at("torlib_int_disable_max_time_ip")};

    m->clearWorstFigures();
    k.clear(*m);
    m->storeRelease32(count, 0);
    std::this_thread::sleep_for(idleTime);
    out.idle = read(*m, k, count, sym, board);
    out.rtFlags = m->stepFigures().rtFlags;

    m->clearWorstFigures();
    k.clear(*m);
    m->storeRelease32(count, 0);
    // A model the frame's own handling stopped in its first steps, before the type above
    // was set, is started again (counted).
    char pointers[64];
    std::snprintf(pointers, sizeof pointers, "0x%x,0x%x,0x%x", sym.at("pMbi_TIMERA_OType"), sym.at("pMbi_TIMERA_OMax"),
                  sym.at("pMbi_TIMERA_OCnt"));
    pid_t tool =
        spawn({ZPRRUN_EXE, "--trz", ZPR_ZADIRERA_TRZ, "--stdlib", ZPR_STDLIB, "--overrun", "count", "--task-pointers",
               pointers, "--restart-simulation", "--remove", "--timeout", "60", name, ZPR_BENCH_SEQUENCE},
              {rt, std::string("ZPR_HLIB_PATH=") + ZPR_HLIB_DIR, "ZPR_RPC_MUTEX=" + name}, toolLog);
    int status = -1;
    if (tool > 0) waitpid(tool, &status, 0);
    out.work = read(*m, k, count, sym, board);
    const std::string log = slurp(toolLog);
    out.restarted = log.find("restarted (RUN)") != std::string::npos;
    out.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && log.find("removed.") != std::string::npos &&
             log.find("round: done") != std::string::npos;
    if (!out.ok) std::fprintf(stderr, "round %d: zprrun did not run the round\n%s\n", n, log.c_str());
    m->requestStop(20s);
  }();
  if (board > 0) {
    for (int i = 0; i < 400 && waitpid(board, nullptr, WNOHANG) == 0; ++i) std::this_thread::sleep_for(5ms);
    if (kill(board, SIGKILL) == 0) waitpid(board, nullptr, 0);
  }
  if (entry) shm_unlink(entry->shm.c_str());
  fs::remove(runtime / "boards" / name);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 100;
  const auto idleTime = std::chrono::milliseconds(argc > 2 ? std::atoi(argv[2]) : 500);
  const fs::path runtime = fs::temp_directory_path() / ("zpr-bench-rounds-" + std::to_string(getpid()));
  fs::create_directories(runtime);
  Symbols sym(ZPR_ZADIRERA_IMAGE);
  std::printf(
      "zadirera_3626, real time, %d rounds of a fresh board: idle %lld ms (anchor), then zprrun INIT, create, "
      "run (200 steps), remove\n",
      rounds, static_cast<long long>(idleTime.count()));
  std::printf(
      "round: release lateness idle/work us (of it the host's signal delivery), longest timer-task step us, overruns idle/work, longest "
      "interrupts-off us (where), code the latest timer signal found running\n");
  Figures idleAll, workAll;
  int failed = 0, worstRound = 0, restarted = 0;
  for (int r = 1; r <= rounds; ++r) {
    const Round round = runRound(r, runtime, sym, idleTime);
    if (!round.ok) {
      ++failed;
      continue;
    }
    restarted += round.restarted;
    if (r == 1)
      std::printf("board CPU thread: %s, memory %s\n",
                  (round.rtFlags & ZPR_RT_FIFO) ? "SCHED_FIFO" : "normal scheduling",
                  (round.rtFlags & ZPR_RT_LOCKED) ? "locked" : "not locked");
    if (round.work.releaseLateNs > workAll.releaseLateNs) worstRound = r;
    keepWorst(idleAll, round.idle);
    keepWorst(workAll, round.work);
    std::printf("%3d: %7.1f / %7.1f (%7.1f)  %7.1f  %u / %u  %7.1f (%s)  %s\n", r, us(round.idle.releaseLateNs),
                us(round.work.releaseLateNs), us(round.work.signalLateNs), us(round.work.entryNs), round.idle.overruns,
                round.work.overruns, us(round.work.irqOffNs), round.work.irqOffAt.c_str(), round.work.signalAt.c_str());
    std::fflush(stdout);
  }
  fs::remove_all(runtime);
  std::printf(
      "rounds run: %d of %d; models stopped in their first steps (before the host set the handling) "
      "and started again: %d\n",
      rounds - failed, rounds, restarted);
  std::printf("worst release lateness: %.1f us in the rounds (round %d), %.1f us idle; ratio %.2f\n",
              us(workAll.releaseLateNs), worstRound, us(idleAll.releaseLateNs),
              idleAll.releaseLateNs ? static_cast<double>(workAll.releaseLateNs) / idleAll.releaseLateNs : 0.0);
  std::printf("worst delivery of the timer's signal by the host: %.1f us in the rounds, %.1f us idle\n",
              us(workAll.signalLateNs), us(idleAll.signalLateNs));
  std::printf("the latest timer signal found the CPU thread in %s\n", workAll.signalAt.c_str());
  std::printf("longest timer-task step (outermost interrupt): %.1f us in the rounds, %.1f us idle\n",
              us(workAll.entryNs), us(idleAll.entryNs));
  std::printf("timer-task overruns: %u in the rounds, %u idle\n", workAll.overruns, idleAll.overruns);
  std::printf("longest stretch with interrupts off: %.1f us, ended in %s\n", us(workAll.irqOffNs),
              workAll.irqOffAt.c_str());
  std::printf("longest lock of the kernel's monitor: %.1f us, ended in %s\n", us(workAll.lockNs),
              workAll.lockAt.c_str());
  const bool met = failed == 0 && restarted == 0 && workAll.releaseLateNs < 500000 && workAll.overruns == 0;
  std::printf("goal (under 500 us, no overrun): %s\n", met ? "met" : "NOT met");
  return failed ? 1 : 0;
}

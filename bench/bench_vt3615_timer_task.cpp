// The timer-task step with one running sequence: zadirera_3615 (under the VT3615's boot
// firmware, the task on the decrementer) against zadirera_3626 (timer A), both on the
// stepped clock in this run, rounds interleaved. Each board gets its sequence from zprrun
// (a process of its own) during a free run; then rounds of `steps` steps by the board's own
// run command, timed as wall time per step and as the part spent in the steps' interrupts.
// Prints both and the ratio VT3615 / VT3626.
//
// usage: zpr_bench_vt3615_timer_task [steps per round] [rounds]
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "board_name.hpp"
#include "child_process.hpp"
#include "zpr/board_directory.hpp"
#include "zpr/board_memory.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using childproc::slurp;
using childproc::spawn;

std::uint32_t symbol(const std::string& image, const std::string& name) {
  std::string command = "nm -P --defined-only '" + image + "'";
  FILE* p = popen(command.c_str(), "r");
  std::uint32_t out = 0;
  char n[512], type[8];
  unsigned long long address;
  while (p && fscanf(p, "%511s %7s %llx%*[^\n]", n, type, &address) == 3)
    if (name == n) out = static_cast<std::uint32_t>(address);
  if (p) pclose(p);
  return out;
}

struct Board {
  Board(const char* w, std::string i, std::string t, std::string n, bool v, fs::path r)
      : what(w), image(std::move(i)), trz(std::move(t)), name(std::move(n)), vt3615(v), runtime(std::move(r)) {}
  const char* what;
  std::string image, trz, name;
  bool vt3615;
  fs::path runtime;
  pid_t pid = -1, tool = -1;
  std::optional<zpr::BoardMemory> memory;
  double best_total = 1e30, best_work = 1e30;

  bool start() {
    fs::create_directories(runtime);
    const std::string rt = "ZPR_RUNTIME_DIR=" + runtime.string();
    if (vt3615)
      pid = spawn({ZPR_BOARD_LAUNCHER, "-b", name, "-p", "restarts = 0", "-p", "firmware_version = 0x0205000F", "--",
                   image},
                  {rt, "ZPR_CLOCK=stepped"}, runtime / "board.log");
    else
      pid = spawn({image}, {"ZPR_BOARD=" + name, rt, "ZPR_CLOCK=stepped"}, runtime / "board.log");
    zpr::BoardDirectory dir(runtime / "boards");
    for (int i = 0; i < 2000 && !memory; ++i) {
      if (auto e = dir.find(name)) memory.emplace(zpr::BoardMemory::open(*e));
      else std::this_thread::sleep_for(5ms);
    }
    const std::uint32_t state = symbol(image, "pMbi_TIMERA_TState");
    for (int i = 0; memory && i < 2000 && memory->read32(state) == 0; ++i) std::this_thread::sleep_for(5ms);
    if (!memory || !memory->read32(state)) return false;
    // The engine's initialisation and the sequence's import need steps: a free run meanwhile.
    const std::uint32_t free = memory->startRun(ZPR_RUN_FREE);
    tool = spawn({ZPRRUN_EXE, "--trz", trz, "--stdlib", ZPR_STDLIB, "--timeout", "100000", name, ZPR_BENCH_SEQUENCE},
                 {rt, std::string("ZPR_HLIB_PATH=") + ZPR_HLIB_DIR}, runtime / "zprrun.log");
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (slurp(runtime / "zprrun.log").find("state: Running") == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    memory->cancelRun();
    return memory->waitRun(free, 20s).has_value();
  }

  bool round(std::uint32_t steps) {
    const std::uint64_t work0 = std::atomic_ref<std::uint64_t>(memory->ctl().run_work_ns).load();
    const auto t0 = std::chrono::steady_clock::now();
    auto done = memory->waitRun(memory->startRun(ZPR_RUN_STEPS, steps), 600s);
    const auto t1 = std::chrono::steady_clock::now();
    if (!done || done->steps != steps) return false;
    const double total = std::chrono::duration<double, std::micro>(t1 - t0).count() / steps;
    const double work =
        static_cast<double>(std::atomic_ref<std::uint64_t>(memory->ctl().run_work_ns).load() - work0) / 1e3 / steps;
    best_total = std::min(best_total, total);
    best_work = std::min(best_work, work);
    std::printf("%s: %.2f us per step, of it %.2f us in the step's interrupt\n", what, total, work);
    return true;
  }

  // The tool first; the board is given the time to remove its memory objects after its
  // stop answer before it is killed (and they are removed for it).
  void end() {
    if (tool > 0) {
      kill(tool, SIGKILL);
      waitpid(tool, nullptr, 0);
    }
    if (memory) memory->requestStop(20s);
    memory.reset();
    if (pid > 0) {
      const auto until = std::chrono::steady_clock::now() + 10s;
      while (waitpid(pid, nullptr, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > until) {
          kill(pid, SIGKILL);
          waitpid(pid, nullptr, 0);
          break;
        }
        std::this_thread::sleep_for(5ms);
      }
    }
    for (const char* prefix : {"/zpr.", "/zpr-base."}) shm_unlink((prefix + name).c_str());
    fs::remove_all(runtime);
  }
};

}  // namespace

int main(int argc, char** argv) {
  const std::uint32_t steps = argc > 1 ? static_cast<std::uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 10000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const std::string id = std::to_string(getpid());
  const fs::path tmp = fs::temp_directory_path();
  Board anchor{"zadirera_3626", ZPR_ZADIRERA_3626,      ZPR_ZADIRERA_3626_TRZ, zpr::test::boardName("b6"),
               false,           tmp / ("zpr-b26-" + id)};
  Board board{"zadirera_3615",        ZPR_ZADIRERA_3615, ZPR_ZADIRERA_3615_TRZ, zpr::test::boardName("b5"), true,
              tmp / ("zpr-b15-" + id)};
  int result = 0;
  for (Board* b : {&anchor, &board})
    if (!result && !b->start()) {
      std::fprintf(stderr, "bench: %s did not come up with its sequence\n%s\n%s\n", b->what,
                   slurp(b->runtime / "board.log").c_str(), slurp(b->runtime / "zprrun.log").c_str());
      result = 1;
    }
  std::printf("one running sequence, stepped clock, %u steps of 1 ms per round\n", steps);
  for (int r = 0; r < rounds && !result; ++r)
    for (Board* b : {&anchor, &board})
      if (!b->round(steps)) result = 1;
  if (!result)
    std::printf(
        "best: zadirera_3626 %.2f us per step (interrupt %.2f us), zadirera_3615 %.2f us (interrupt %.2f us); "
        "ratio VT3615/VT3626 %.2f per step, %.2f in the interrupt\n",
        anchor.best_total, anchor.best_work, board.best_total, board.best_work, board.best_total / anchor.best_total,
        board.best_work / anchor.best_work);
  anchor.end();
  board.end();
  return result;
}

// zprboard: the shell's view of running simulated boards. Output is one record per line
// with fixed formats, for scripts and tests.
#include <atomic>
#include <charconv>
#include <chrono>
#include <cinttypes>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "zpr/parse_number.hpp"
#include "zpr/board_directory.hpp"
#include "zpr/board_frame.hpp"
#include "zpr/board_memory.hpp"
#include "overrun.hpp"
#include "zpr_vt3741_abi.h"
#include "zpr/tool_options.hpp"

namespace {

using namespace std::chrono_literals;

// Bound for the commands that wait on the board (step, run, stop, irq, sim) when no -t is given;
// the others parse -t but do not use it.
constexpr auto kDefaultTimeout = 5000ms;

// usage() copies whole lines out of this text, so the syntax of a command has to stay on a single
// line that names it, and the text has to end with a newline.
constexpr const char* kUsage =
      "usage: zprboard list\n"
      "       zprboard peek [-w 8|16|32|64] <board> <addr> [count]\n"
      "       zprboard poke [-w 8|16|32|64] <board> <addr> <value>\n"
      "       zprboard anchor <board>\n"
      "       zprboard step [-t ms] <board> <n>\n"
      "       zprboard run [-t ms] <board> steps <n> | until <seconds> | free | cancel\n"
      "       zprboard stats <board>\n"
      "       zprboard stop [-t ms] <board>\n"
      "       zprboard irq [-t ms] <board>\n"
      "       zprboard sim [-t ms] <board> [stop|pause|run]\n"
      "       zprboard overrun <board> --trz <file> | --task-pointers <otype,omax,ocnt> [count|queue:N|stop]\n"
      "       zprboard watch [-w 8|16|32|64] <board> <addr> <samples> <interval_ms>\n";

// The command of this run's command line, for what usage() tells; empty without one.
std::string_view g_command;

// A wrong command line: what is wrong, and the usage of the command given (all of it for
// none, or an unknown one).
int usage() {
  const std::string_view all = kUsage;
  std::string own;
  // The blank after the name makes it match as a whole word: "st" must not pick up the lines of
  // step, stats and stop.
  const std::string lead = "zprboard " + std::string(g_command) + " ";
  for (std::size_t at = 0; !g_command.empty() && at < all.size();) {
    // A newline is found each time because the text ends with one. Without it `end` would be npos,
    // `at` would wrap to 0 and the loop would start over for good.
    const std::size_t end = all.find('\n', at);
    const std::string_view line = all.substr(at, end - at + 1);
    if (line.find(lead) != std::string_view::npos) own += std::string(line);
    at = end + 1;
  }
  if (g_command.empty()) std::fputs("zprboard: no command given\n", stderr);
  else if (own.empty()) std::fprintf(stderr, "zprboard: unknown command '%s'\n", std::string(g_command).c_str());
  else std::fprintf(stderr, "zprboard: wrong arguments for '%s'\n", std::string(g_command).c_str());
  // Cutting at the first "zprboard" drops either the "usage: " or the indentation that the line
  // had in the full text, so one prefix fits whichever command it is. The temporary string lives
  // until fputs returns.
  std::fputs(own.empty() ? kUsage : ("usage: " + own.substr(own.find("zprboard"))).c_str(), stderr);
  // Exit code 2 is a wrong command line; a command that fails on the board exits 1.
  return 2;
}


// `width` is in bits. `args` holds views into argv, which lasts as long as the process, and
// `args[0]` is the board name for each command that takes one.
struct Options {
  unsigned width = 32;
  std::chrono::milliseconds timeout = kDefaultTimeout;
  std::vector<std::string_view> args;
};

// Starts behind the command word. -w and -t may stand anywhere among the arguments, and the last
// one given counts. Any other word, even one with a dash, stays positional, which is how --trz and
// --task-pointers reach cmdOverrun; a -w or -t with nothing behind it also stays positional and is
// left to the command's own argument check.
std::optional<Options> parseOptions(int argc, char** argv) {
  Options o;
  for (int i = 2; i < argc; ++i) {
    std::string_view a = argv[i];
    if ((a == "-w" || a == "-t") && i + 1 < argc) {
      auto v = zpr::parseNumber<unsigned>(argv[++i]);
      if (!v) return std::nullopt;
      if (a == "-w") {
        // With the width held to these four values, the default branches of readWidth and cmdPoke
        // can only mean 32.
        if (*v != 8 && *v != 16 && *v != 32 && *v != 64) return std::nullopt;
        o.width = *v;
      } else {
        o.timeout = std::chrono::milliseconds(*v);
      }
    } else {
      o.args.push_back(a);
    }
  }
  return o;
}

// The entry is kept beside the memory because some commands need both: cmdSim finds the simulation
// state through the two, and cmdIrq looks at the entry's type.
struct Board {
  zpr::BoardEntry entry;
  zpr::BoardMemory memory;
};

// Nothing returned means that the name was not found and the message is already out, so callers
// just return 1.
std::optional<Board> openBoard(std::string_view name) {
  auto entry = zpr::BoardDirectory().find(name);
  if (!entry) {
    std::fprintf(stderr, "zprboard: no running board named \"%.*s\"\n", static_cast<int>(name.size()), name.data());
    return std::nullopt;
  }
  // Opened before the entry is moved into the result, since this still reads it.
  auto memory = zpr::BoardMemory::open(*entry);
  return Board{std::move(*entry), std::move(memory)};
}

std::uint64_t readWidth(const zpr::BoardMemory& m, std::uint32_t addr, unsigned width) {
  switch (width) {
    case 8: return m.read8(addr);
    case 16: return m.read16(addr);
    case 64: return m.read64(addr);
    default: return m.read32(addr);
  }
}

// Pads with zeros to the full width, one hex digit for every four bits: 5 prints as 0x05 at width
// 8 and as 0x00000005 at width 32.
void printValue(std::uint64_t value, unsigned width) {
  std::printf("0x%0*" PRIx64, static_cast<int>(width / 4), value);
}

// What a host script reaches a board by, from its entry: the socketcand port of its CAN
// boards ("socketcand PORT") and its serial ports' pseudo-terminals ("uart PATH",
// "uart SLOT.CHANNEL PATH"), one indented line each.
void listPorts(const zpr::BoardEntry& b) {
  // Reads the entry's file again, line by line as key=value. If it cannot be opened, the loop ends
  // at once and the board is listed without ports.
  std::ifstream entry(b.file);
  for (std::string line; std::getline(entry, line);) {
    // Splits at the first '=' only, so a value that itself contains one is printed whole.
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    // rfind from position 0 is a test for a prefix; with its blank it takes "uart 1.2" but no
    // other key that merely begins with "uart".
    if (key == "socketcand" || key == "uart" || key.rfind("uart ", 0) == 0)
      std::printf("  %s %s\n", key.c_str(), line.c_str() + eq + 1);
  }
}

// With no board running this prints nothing and still exits 0, so a script tells the two cases
// apart by the output.
int cmdList() {
  for (const auto& b : zpr::BoardDirectory().list()) {
    std::printf("%s %s %d %s 0x%08" PRIx64 "\n", b.name.c_str(), b.type.c_str(), static_cast<int>(b.pid), b.shm.c_str(),
                b.size);
    listPorts(b);
  }
  return 0;
}

int cmdPeek(const Options& o) {
  if (o.args.size() < 2 || o.args.size() > 3) return usage();
  auto addr = zpr::parseNumber<std::uint32_t>(o.args[1]);
  // Without a count one value is read. A count that does not parse stays empty and is refused
  // below, not taken as 1.
  auto count = o.args.size() == 3 ? zpr::parseNumber<std::uint32_t>(o.args[2]) : std::optional<std::uint32_t>(1);
  if (!addr || !count) return usage();
  auto board = openBoard(o.args[0]);
  if (!board) return 1;
  const std::uint32_t step = o.width / 8;
  // The product is formed in 64 bits: 0x20000000 values of 8 bytes are 0x100000000 bytes, which 32
  // bits would cut to 0 and let through. The whole range is checked before the first line is
  // printed, so a bad range gives no partial output.
  if (!board->memory.contains(*addr, std::uint64_t{*count} * step))
    throw zpr::BoardError("peek range is outside board memory");
  for (std::uint32_t i = 0; i < *count; ++i) {
    std::uint32_t a = *addr + i * step;
    std::printf("0x%08" PRIx32 " ", a);
    printValue(readWidth(board->memory, a, o.width), o.width);
    std::putchar('\n');
  }
  return 0;
}

int cmdPoke(const Options& o) {
  if (o.args.size() != 3) return usage();
  auto addr = zpr::parseNumber<std::uint32_t>(o.args[1]);
  auto value = zpr::parseNumber<std::uint64_t>(o.args[2]);
  // A value that does not fit is refused, not cut: at width 8, 0xff passes, while 0x100 >> 8
  // leaves 1 and fails. The width is tested first because shifting a 64-bit value by 64 is
  // undefined.
  if (!addr || !value || (o.width < 64 && *value >> o.width)) return usage();
  auto board = openBoard(o.args[0]);
  if (!board) return 1;
  const auto& m = board->memory;
  switch (o.width) {
    case 8: m.write8(*addr, static_cast<std::uint8_t>(*value)); break;
    case 16: m.write16(*addr, static_cast<std::uint16_t>(*value)); break;
    case 64: m.write64(*addr, *value); break;
    default: m.write32(*addr, static_cast<std::uint32_t>(*value)); break;
  }
  return 0;
}

// The board address of the record the image publishes in the control block.
int cmdAnchor(const Options& o) {
  if (o.args.size() != 1) return usage();
  auto board = openBoard(o.args[0]);
  if (!board) return 1;
  if (!board->memory.ctlReady()) throw zpr::BoardError("the board's control block is not up");
  std::uint32_t anchor =
      std::atomic_ref<std::uint32_t>(board->memory.ctl().image_anchor).load(std::memory_order_acquire);
  // Zero stands for "no record", so it is reported as an error and never printed as an address.
  if (anchor == 0) throw zpr::BoardError("the image publishes no record");
  std::printf("0x%08" PRIx32 "\n", anchor);
  return 0;
}

// The clock is looked at before anything is requested, so a board in real time is left without a
// pending step request.
int cmdStep(const Options& o) {
  if (o.args.size() != 2) return usage();
  auto n = zpr::parseNumber<std::uint32_t>(o.args[1]);
  if (!n) return usage();
  auto board = openBoard(o.args[0]);
  if (!board) return 1;
  // A board in real time takes its steps from the host's clock: a step request is not its.
  if (std::atomic_ref<std::uint32_t>(board->memory.ctl().clock_mode).load() != ZPR_CLOCK_STEPPED) {
    std::fprintf(stderr,
                 "zprboard: board %s runs in real time (its clock follows the host's) and takes no steps; step a "
                 "board started on the stepped clock (ZPR_CLOCK=stepped)\n",
                 std::string(o.args[0]).c_str());
    return 1;
  }
  // The wait is for the step count returned here, not for n, and it is this count that is printed
  // as step_done.
  std::uint32_t target = board->memory.requestSteps(*n);
  if (!board->memory.waitSteps(target, o.timeout)) {
    std::fprintf(stderr, "zprboard: board did not run %u steps within %lld ms (is its model running? zprboard sim)\n",
                 *n, static_cast<long long>(o.timeout.count()));
    return 1;
  }
  std::printf("step_done=%" PRIu32 "\n", target);
  return 0;
}

// Run commands of the stepped clock: the board runs them by itself, this waits once for
// the end (a free run is only started; "cancel" ends it).
int cmdRun(const Options& o) {
  // The form of the command is settled before the board is opened: at most one of `steps` and
  // `until` gets a value, and "free" and "cancel" leave both empty.
  if (o.args.size() < 2) return usage();
  const std::string_view what = o.args[1];
  std::optional<std::uint32_t> steps;
  std::optional<double> until;
  if (what == "steps" && o.args.size() == 3) {
    if (!(steps = zpr::parseNumber<std::uint32_t>(o.args[2]))) return usage();
  } else if (what == "until" && o.args.size() == 3) {
    // strtod needs a terminated string, which a view does not promise, hence the copy.
    const std::string text(o.args[2]);
    char* end = nullptr;
    const double t = std::strtod(text.c_str(), &end);
    // `*end` refuses trailing text such as "1.5s". Written as !(t >= 0), the test refuses NaN as
    // well as negative times; t < 0 would let NaN through.
    if (text.empty() || *end || !(t >= 0)) return usage();
    until = t;
  } else if ((what != "free" && what != "cancel") || o.args.size() != 2) {
    return usage();
  }
  auto board = openBoard(o.args[0]);
  if (!board) return 1;
  if (!board->memory.ctlReady()) throw zpr::BoardError("the board's control block is not up");
  if (what == "cancel") {
    board->memory.cancelRun();
    std::puts("cancelled");
    return 0;
  }
  // The id ties the wait below to the run started here.
  const std::uint32_t id = steps   ? board->memory.startRun(ZPR_RUN_STEPS, *steps)
                           : until ? board->memory.startRun(ZPR_RUN_UNTIL, 0, *until)
                                   : board->memory.startRun(ZPR_RUN_FREE);
  // Returns without a wait, so -t has no effect on a free run; it goes on after this process has
  // ended.
  if (what == "free") {
    std::puts("running");
    return 0;
  }
  auto result = board->memory.waitRun(id, o.timeout);
  if (!result) {
    // The run would otherwise go on at the board after this command has reported failure.
    board->memory.cancelRun();
    std::fputs("zprboard: the run did not end in time; cancelled\n", stderr);
    return 1;
  }
  if (result->status == ZPR_RUN_REFUSED) {
    std::fputs("zprboard: the board refused the run (not on the stepped clock, or no model time)\n", stderr);
    return 1;
  }
  // The steps are printed for a run that was cut short too, but only one that reached its end
  // exits 0.
  std::printf("%s steps=%" PRIu32 "\n", result->status == ZPR_RUN_ENDED ? "ended" : "cancelled", result->steps);
  return result->status == ZPR_RUN_ENDED ? 0 : 1;
}

// The board's figures of its step timer and how its CPU thread is scheduled.
int cmdStats(const Options& o) {
  if (o.args.size() != 1) return usage();
  auto board = openBoard(o.args[0]);
  if (!board) return 1;
  if (!board->memory.ctlReady()) throw zpr::BoardError("the board's control block is not up");
  // Taken once into a local copy that all the lines below print from. Times are held in
  // nanoseconds and printed in microseconds with one decimal: 1234 ns gives 1.2.
  const zpr::StepFigures f = board->memory.stepFigures();
  const bool stepped = std::atomic_ref<std::uint32_t>(board->memory.ctl().clock_mode).load() == ZPR_CLOCK_STEPPED;
  std::printf("clock=%s releases=%" PRIu64 " overruns=%" PRIu64 " worst_lateness_us=%.1f last_lateness_us=%.1f\n",
              stepped ? "stepped" : "realtime", f.releases, f.overruns, static_cast<double>(f.worstLatenessNs) / 1e3,
              static_cast<double>(f.lastLatenessNs) / 1e3);
  std::printf("scheduling=%s memory=%s cpu=", (f.rtFlags & ZPR_RT_FIFO) ? "fifo" : "normal",
              (f.rtFlags & ZPR_RT_LOCKED) ? "locked" : "paged");
  // Finishes the line begun above. The CPU number is printed only if the thread is pinned;
  // otherwise "any" stands in its place.
  if (f.rtFlags & ZPR_RT_PINNED) std::printf("%" PRIu32 "\n", f.rtCpu);
  else std::puts("any");
  std::printf("release_worst_lateness_us=%.1f irq_off_worst_us=%.1f irq_off_worst_at=0x%" PRIx64
              " irq_worst_us=%.1f worst_lateness_at=0x%" PRIx64 "\n",
              static_cast<double>(f.releaseWorstLatenessNs) / 1e3, static_cast<double>(f.irqOffWorstNs) / 1e3,
              f.irqOffWorstIp, static_cast<double>(f.irqEntryWorstNs) / 1e3, f.worstLatenessIp);
  std::printf("host_stalls=%" PRIu64 " host_stall_worst_us=%.1f host_stall_total_us=%.1f overruns_in_host_stall=%" PRIu64
              "\n",
              f.hostStalls, static_cast<double>(f.hostStallWorstNs) / 1e3, static_cast<double>(f.hostStallTotalNs) / 1e3,
              f.overrunsInStall);
  return 0;
}

int cmdStop(const Options& o) {
  if (o.args.size() != 1) return usage();
  auto board = openBoard(o.args[0]);
  if (!board) return 1;
  // An acknowledgement and an exit both count as stopped and exit 0; only the timeout leaves the
  // switch and reports failure.
  switch (board->memory.requestStop(o.timeout)) {
    case zpr::StopResult::Acknowledged: std::puts("acknowledged"); return 0;
    case zpr::StopResult::Exited: std::puts("exited"); return 0;
    case zpr::StopResult::TimedOut: break;
  }
  std::fputs("zprboard: board did not answer the stop request\n", stderr);
  return 1;
}

// What a compact unit's description makes of line 3: host_subint 1 is the host's reset
// request; otherwise the image's own handler of line 3 takes it, and the default one ends
// the application.
void sayUnitLineThree(const Board& b) {
  // Other board types get no such line, and the interrupt is raised for them all the same.
  if (b.entry.type != "VT3741") return;
  const std::uint32_t subint = b.memory.read32(ZPR_VT3741_CFG + offsetof(zpr_vt3741_cfg, host_subint));
  if (subint == 1)
    std::puts("line 3: host_subint=1, the host's reset request");
  else
    std::printf("line 3: host_subint=%" PRIu32
                ", not the host's reset: the image's handler of line 3 takes it (the default one ends the "
                "application)\n",
                subint);
}

// One host interrupt (the board's line 3), waited for until the board has raised it.
int cmdIrq(const Options& o) {
  if (o.args.size() != 1) return usage();
  auto board = openBoard(o.args[0]);
  if (!board) return 1;
  if (!board->memory.ctlReady()) throw zpr::BoardError("the board's control block is not up");
  // Told before the interrupt is raised, while host_subint can still be read as the board will
  // find it; afterwards the application may have ended.
  sayUnitLineThree(*board);
  // The value that host_irq_done has to reach for this request to count as raised.
  const std::uint32_t want = board->memory.raiseHostIrq();
  std::atomic_ref<std::uint32_t> done(board->memory.ctl().host_irq_done);
  const auto deadline = std::chrono::steady_clock::now() + o.timeout;
  // The signed difference keeps the order right when the counter wraps: with want 1 and done
  // 0xffffffff it is -2, so the wait goes on, where a plain done < want would end it at once. It
  // also ends if later requests have carried the counter past `want`.
  while (static_cast<std::int32_t>(done.load(std::memory_order_acquire) - want) < 0) {
    // Looked at only after the counter, so even -t 0 checks the board once.
    if (std::chrono::steady_clock::now() >= deadline) {
      std::fputs("zprboard: the board did not raise the host interrupt in time\n", stderr);
      return 1;
    }
    std::this_thread::sleep_for(1ms);
  }
  std::printf("host_irq_done=%" PRIu32 "\n", want);
  return 0;
}

// The frame's simulation state, and the board's last error while it is not running; with
// a state, asks for it and waits until the frame has acted on it.
int cmdSim(const Options& o) {
  if (o.args.empty() || o.args.size() > 2) return usage();
  std::optional<int> want;
  if (o.args.size() == 2) {
    const std::string_view s = o.args[1];
    // A word that is none of the three becomes -1 and is refused as a wrong argument before the
    // board is opened.
    want = s == "stop"    ? zpr::SimulationState::kStop
           : s == "pause" ? zpr::SimulationState::kPause
           : s == "run"   ? zpr::SimulationState::kRun
                          : -1;
    if (*want < 0) return usage();
  }
  auto board = openBoard(o.args[0]);
  if (!board) return 1;
  const auto sim = zpr::SimulationState::find(board->entry, board->memory);
  if (!sim) throw zpr::BoardError("the board's image has no simulation state (simState) in board memory");
  // Stays true when no state is asked for, so a mere query cannot end as a failure.
  bool acted = true;
  if (want) acted = sim->requestAndWait(*want, o.timeout);
  // Printed even if the wait ran out: a requested state that differs from the acted one shows what
  // the frame has yet to take.
  std::printf("simState=%s lastSimState=%s\n", zpr::simStateName(sim->requested()).c_str(),
              zpr::simStateName(sim->acted()).c_str());
  if (sim->requested() != zpr::SimulationState::kRun)
    if (auto e = zpr::lastBoardMessage(board->memory, 3)) std::printf("last_error=%s\n", zpr::describe(*e).c_str());
  if (!acted) {
    std::fprintf(stderr, "zprboard: the frame did not take the state %s\n", zpr::simStateName(*want).c_str());
    return 1;
  }
  return 0;
}

// The model's timer task on an overrun, through the pointers its frame publishes, found by
// name in the model's TRZ (--task-pointers gives their addresses instead): count only,
// queue up to N late releases, or stop the model. Sets a handling when one is given, then
// prints what the task holds.
int cmdOverrun(const Options& o) {
  // The two options are sorted out here because parseOptions knows only -w and -t. What remains
  // must be the board and at most one handling.
  std::vector<std::string_view> rest;
  std::string trz;
  std::optional<zprrun::TaskPointers> at;
  for (std::size_t i = 0; i < o.args.size(); ++i) {
    const std::string_view a = o.args[i];
    if ((a == "--trz" || a == "--task-pointers") && i + 1 < o.args.size()) {
      const std::string v(o.args[++i]);
      if (a == "--trz") trz = v;
      else if (!(at = zprrun::parseTaskPointers(v))) return usage();
    } else {
      rest.push_back(a);
    }
  }
  std::optional<zprrun::OverrunHandling> handling;
  if (rest.empty() || rest.size() > 2 || (trz.empty() && !at)) return usage();
  if (rest.size() == 2 && !(handling = zprrun::parseOverrun(std::string(rest[1])))) return usage();
  std::string why;
  // Addresses given on the command line win; the TRZ is then not read, even if --trz was given as
  // well.
  if (!at && !(at = zprrun::taskPointersFromTrz(trz, why))) {
    std::fprintf(stderr, "zprboard: the timer task's overrun pointers: %s\n", why.c_str());
    return 1;
  }
  const std::string board(rest[0]);
  // Opened only to report an unknown name like the other commands do; the calls below take the
  // board by name.
  if (!openBoard(board)) return 1;
  if (handling && !zprrun::applyOverrun(board, *at, *handling, why)) {
    std::fprintf(stderr, "zprboard: could not set the overrun handling: %s\n", why.c_str());
    return 1;
  }
  // Read back after the setting, so the line printed shows what the task holds and not what was
  // asked for.
  const auto f = zprrun::readOverrun(board, *at, why);
  if (!f) {
    std::fprintf(stderr, "zprboard: could not read the overrun handling: %s\n", why.c_str());
    return 1;
  }
  // Uses the spelling that the command line accepts, so type 2 with limit 5 prints as queue:5. The
  // raw type follows in the output, which still identifies an unknown one.
  const std::string name = f->type == 0   ? "count"
                           : f->type == 1 ? "stop"
                           : f->type == 2 ? "queue:" + std::to_string(f->limit)
                                          : "unknown";
  std::printf("handling=%s type=%" PRIu32 " limit=%" PRIu32 " count=%" PRIu32 "\n", name.c_str(), f->type, f->limit,
              f->count);
  return 0;
}

int cmdWatch(const Options& o) {
  if (o.args.size() != 4) return usage();
  auto addr = zpr::parseNumber<std::uint32_t>(o.args[1]);
  auto samples = zpr::parseNumber<std::uint32_t>(o.args[2]);
  auto interval = zpr::parseNumber<std::uint32_t>(o.args[3]);
  if (!addr || !samples || !interval) return usage();
  auto board = openBoard(o.args[0]);
  if (!board) return 1;
  // Each due time is counted from the one before, not from the end of the last print, so the cost
  // of reading and printing does not add up: at 100 ms the samples are due at 0, 100, 200 and so
  // on. A late sample is taken at once, and the schedule stays as it was.
  auto next = std::chrono::steady_clock::now();
  for (std::uint32_t i = 0; i < *samples; ++i) {
    // The first sample is taken without a wait, so 4 samples at 100 ms span 300 ms.
    if (i) {
      next += std::chrono::milliseconds(*interval);
      std::this_thread::sleep_until(next);
    }
    std::printf("%" PRIu32 " ", i);
    printValue(readWidth(board->memory, *addr, o.width), o.width);
    std::putchar('\n');
    // Through a pipe stdout is buffered in blocks; the flush lets a reader see each sample when it
    // is taken.
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A result of 0 or more is the exit code of a help or version request; a negative one means
  // there was none and the run goes on.
  if (int r = zpr::tool::helpOrVersion(argc, argv, "zprboard", [] { std::fputs(kUsage, stdout); }); r >= 0) return r;
  if (argc < 2) return usage();
  std::string_view cmd = argv[1];
  // Set before the options are parsed, so that usage() can name the command for any mistake found
  // from here on.
  g_command = cmd;
  auto options = parseOptions(argc, argv);
  if (!options) return usage();
  // The commands throw BoardError for what they cannot do on a board; it ends here as one line on
  // stderr and exit code 1.
  try {
    if (cmd == "list") return options->args.empty() ? cmdList() : usage();
    if (cmd == "peek") return cmdPeek(*options);
    if (cmd == "poke") return cmdPoke(*options);
    if (cmd == "anchor") return cmdAnchor(*options);
    if (cmd == "step") return cmdStep(*options);
    if (cmd == "run") return cmdRun(*options);
    if (cmd == "stats") return cmdStats(*options);
    if (cmd == "stop") return cmdStop(*options);
    if (cmd == "irq") return cmdIrq(*options);
    if (cmd == "watch") return cmdWatch(*options);
    if (cmd == "sim") return cmdSim(*options);
    if (cmd == "overrun") return cmdOverrun(*options);
  } catch (const zpr::BoardError& e) {
    std::fprintf(stderr, "zprboard: %s\n", e.what());
    return 1;
  }
  // Reached only when no command matched; usage() then finds no line for the word and prints the
  // whole text.
  return usage();
}

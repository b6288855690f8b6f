// zprdaq: records model signals of a running board through its data acquisition into a CSV
// or MAT-file. It sets up a server and a list over the board's DAQ call pipe, activates the
// list, reads its records from the list's data queue until the end condition, deactivates
// it, removes what it made and writes the file.
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "daq_client.hpp"
#include "daq_stream.hpp"
#include "output.hpp"
#include "signals.hpp"
#include "trz.hpp"
#include "zpr/tool_options.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Parameter identifiers of the board's objects. The leading byte goes with the setter used below:
// 0x06 with set32(), 0x12 with set64() and 0xA1 with setEquation(). A new parameter has to be sent
// through the setter of its group.
enum : std::uint32_t {
  P_BUDGET = 0x06002002,
  P_IN_SAMPLES = 0x06003001,
  P_AT_ACTIVATION = 0x06003002,
  P_DOWNSAMPLING = 0x06003003,
  P_SERVICE = 0x06003009,
  P_SINGLE_SHOT = 0x06003013,
  P_DURATION = 0x12003101,
  P_START_DELAY = 0x12003102,
  P_STOP_DELAY = 0x12003103,
  P_PERIOD = 0x12003104,
  P_START_EQUATION = 0xA1003201,
  P_STOP_EQUATION = 0xA1003202,
};

void printUsage(std::FILE* to) {
  std::fputs(
      "usage: zprdaq [options] <board> <file.csv|file.mat>\n"
      "  --signal [NAME=]PATH      a variable of the model to record by its path in the TRZ image,\n"
      "                            e.g. \"Model Root/Plant/Out1\" (repeatable, in column order)\n"
      "  --signal NAME=ADDRESS[:TYPE]  a variable by address; each '*' in front of the address is one\n"
      "                            pointer level; TYPE u8 i8 u16 i16 u32 i32 u64 i64 f32 f64 (default f64)\n"
      "  --trz FILE                the model's TRZ image, for signals by path\n"
      "  --start RPN / --stop RPN  start and stop conditions, e.g. \"s0 0.5 rise\" (s0, s1 ...: the\n"
      "                            signals; '|' between stages); without --start recording begins at\n"
      "                            the activation\n"
      "  --start-delay X           negative: X before the start is recorded too; positive: later\n"
      "  --stop-delay X --duration X\n"
      "  --samples                 delays and duration count samples (default: seconds)\n"
      "  --period S                the model's step (default 0.001)\n"
      "  --downsample N            every N-th sample\n"
      "  --single-shot             one recording, then the list stops by itself\n"
      "  --records N               deactivate once N records have arrived\n"
      "  --seconds S               deactivate after S seconds (default: 10 without --records; with\n"
      "                            --duration or --stop and neither of these, the end of the capture)\n"
      "  --budget BYTES            the board's overflow memory for this capture\n"
      "exit status: 0 when the capture is in the file; 1 when a call to the board or writing the\n"
      "file failed; 2 for a wrong command line; 3 when records were lost on the board; 4 when\n"
      "nothing was recorded (the start condition never held, or the model did not run)\n",
      to);
}

// A wrong command line: what is wrong, and where the options are.
int usage(const std::string& why) {
  std::fprintf(stderr,
               "zprdaq: %s\n"
               "usage: zprdaq [options] <board> <file.csv|file.mat> (zprdaq --help lists the options)\n",
               why.c_str());
  return 2;
}

// Whether the output file can be written, before anything is recorded: "" or why not.
std::string unwritable(const std::string& file) {
  namespace fs = std::filesystem;
  // Passing an error code keeps the filesystem queries from throwing; a query that fails counts as
  // "no" here.
  std::error_code ec;
  const fs::path path(file);
  // Directories are ruled out first, because a writable directory would pass the access() test on
  // the next line.
  if (fs::is_directory(path, ec)) return file + " is a directory";
  if (fs::exists(path, ec)) return ::access(file.c_str(), W_OK) == 0 ? "" : file + ": " + std::strerror(errno);
  // A bare name such as "run.csv" has no parent path, so the current directory is tested.
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  if (!fs::is_directory(dir, ec)) return "the directory " + dir.string() + " of " + file + " does not exist";
  // Only permissions are looked at and nothing is created, so a run that fails later leaves no
  // empty file behind.
  return ::access(dir.c_str(), W_OK) == 0 ? "" : file + " cannot be made in " + dir.string() + ": " + std::strerror(errno);
}

// The handler does nothing but set this flag. The recording loop treats it as one more end
// condition, so an interrupted run still deactivates the list, removes its objects and writes the
// file.
volatile std::sig_atomic_t interrupted = 0;
void on_signal(int) { interrupted = 1; }

// The has_ flags tell a value given as 0 from one not given, since a delay or duration is sent to
// the board only when it was on the command line. For records and budget, 0 itself means not
// given.
struct Options {
  std::string board, file;
  std::vector<zprdaq::Signal> signals;
  std::string start, stop;
  double start_delay = 0, stop_delay = 0, duration = 0, period = 0.001;
  bool has_start_delay = false, has_stop_delay = false, has_duration = false;
  bool samples = false, single_shot = false;
  std::uint32_t downsample = 1, budget = 0;
  std::uint64_t records = 0;
  double seconds = 0;
  bool has_seconds = false;
};

int fail(const char* what, int st) {
  std::fprintf(stderr, "zprdaq: %s: %d\n", what, st);
  return 1;
}

}  // namespace

// Whatever can be judged without the board comes first: options, image, signals, output path and
// conditions. Once the list exists, every way out goes through cleanup(), because the server and
// list live on the board and would not vanish with this process.
int main(int argc, char** argv) {
  // A negative result means that neither help nor version was asked for and the run goes on.
  if (int r = zpr::tool::helpOrVersion(argc, argv, "zprdaq", [] { printUsage(stdout); }); r >= 0) return r;
  Options o;
  std::vector<std::string> rest, signal_texts;
  std::string trz_path;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Takes the next argument and moves the loop index past it, so it must run at most once per
    // option. The text is taken as it is, which lets "--start-delay -0.5" work.
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    // The order of this chain matters. Flags without a value come first, because the third test
    // fetches a value for anything that starts with "--"; the branches after it rely on v being
    // set. Unknown options are recognised last, so one at the very end of the line is reported as
    // needing a value.
    if (a == "--samples") o.samples = true;
    else if (a == "--single-shot") o.single_shot = true;
    else if (a.rfind("--", 0) == 0 && !(v = value())) return usage(a + " needs a value");
    else if (a == "--signal") signal_texts.push_back(v);
    else if (a == "--trz") trz_path = v;
    else if (a == "--start") o.start = v;
    else if (a == "--stop") o.stop = v;
    else if (a == "--start-delay") o.start_delay = std::atof(v), o.has_start_delay = true;
    else if (a == "--stop-delay") o.stop_delay = std::atof(v), o.has_stop_delay = true;
    else if (a == "--duration") o.duration = std::atof(v), o.has_duration = true;
    else if (a == "--period") o.period = std::atof(v);
    else if (a == "--downsample") o.downsample = static_cast<std::uint32_t>(std::strtoul(v, nullptr, 0));
    else if (a == "--records") o.records = std::strtoull(v, nullptr, 0);
    else if (a == "--seconds") o.seconds = std::atof(v), o.has_seconds = true;
    else if (a == "--budget") o.budget = static_cast<std::uint32_t>(std::strtoul(v, nullptr, 0));
    else if (a.rfind("--", 0) == 0) return usage("unknown option " + a);
    else rest.push_back(a);
  }
  // Loaded after all options are read, so --trz may stand before or after the signals that need
  // it.
  zprdaq::Trz trz;
  if (!trz_path.empty())
    if (std::string e = trz.load(trz_path); !e.empty()) {
      std::fprintf(stderr, "zprdaq: %s\n", e.c_str());
      return 2;
    }
  for (const std::string& text : signal_texts) {
    zprdaq::Signal s;
    const auto eq = text.find('=');
    // What follows the first '=' decides the form. "s=*0x00400100:u32" has a '*' there and is an
    // address; "out=Model Root/Plant/Out1" has a letter and is a path; text without '=' is a path
    // too.
    const bool by_address = eq != std::string::npos && eq + 1 < text.size() &&
                            (text[eq + 1] == '*' || std::isdigit(static_cast<unsigned char>(text[eq + 1])));
    std::string e;
    if (by_address) {
      e = zprdaq::parse_signal(text, s);
    } else if (trz_path.empty()) {
      e = "a signal by path needs --trz: " + text;
    } else {
      const std::string path = eq == std::string::npos ? text : text.substr(eq + 1);
      // Without a NAME= part the whole path serves as the signal's name.
      s.name = eq == std::string::npos ? text : text.substr(0, eq);
      e = trz.find(path, s);
    }
    if (!e.empty()) {
      std::fprintf(stderr, "zprdaq: %s\n", e.c_str());
      return 2;
    }
    o.signals.push_back(s);
  }
  if (rest.size() != 2) return usage("expected a board and an output file (.csv or .mat) after the options");
  if (o.signals.empty()) return usage("no --signal to record");
  o.board = rest[0];
  o.file = rest[1];
  if (std::string e = unwritable(o.file); !e.empty()) {
    std::fprintf(stderr, "zprdaq: cannot write the output file: %s (nothing was recorded)\n", e.c_str());
    return 1;
  }
  // The test is case-sensitive and wants something before the suffix: "run.mat" gives a MAT-file,
  // while "run.MAT" and a bare ".mat" give CSV.
  const bool mat = o.file.size() > 4 && o.file.compare(o.file.size() - 4, 4, ".mat") == 0;
  if (!o.records && o.seconds <= 0) o.seconds = 10;
  // Compiled before connecting, so a mistake in a condition ends with status 2 and leaves the
  // board untouched. The signals have to be complete by now, since conditions refer to them by
  // position. An empty word list later means that there is no condition to send.
  std::vector<std::uint32_t> start_words, stop_words;
  for (auto [text, words] : {std::pair{&o.start, &start_words}, std::pair{&o.stop, &stop_words}})
    if (!text->empty())
      if (std::string e = zprdaq::compile_rpn(*text, o.signals, *words); !e.empty()) {
        std::fprintf(stderr, "zprdaq: condition \"%s\": %s\n", text->c_str(), e.c_str());
        return 2;
      }

  zprdaq::Client c;
  if (int st = c.connect(o.board); st != 0) return fail(("no DAQ on board " + o.board).c_str(), st);
  zprdaq::Handle server, list;
  // The server has no parent, so an all-zero handle is passed; the list below gets the server as
  // its parent.
  if (int st = c.create(zprdaq::kServer, {}, server); st != 0) return fail("creating the server", st);
  std::uint32_t out[3] = {};
  // Each step runs only if the one before it succeeded, and st keeps the first failure. The budget
  // goes in before the server is applied.
  int st = o.budget ? c.set32(server, P_BUDGET, o.budget) : 0;
  if (st == 0) st = c.apply(server, out);
  if (st == 0) st = c.create(zprdaq::kList, server, list);
  if (st != 0) {
    // The result of this deletion is ignored so that the status reported is the one that caused
    // the failure.
    c.simple(2, server);
    return fail("setting up the server", st);
  }
  // Deletes the list before the server it was created under. Results are ignored, since this also
  // runs after failures.
  auto cleanup = [&] {
    c.simple(2, list);
    c.simple(2, server);
  };
  struct Step {
    const char* what;
    int st;
  };
  // The calls happen while this array is being built, in the order written. All of them are made
  // even if an early one fails; the loop below then reports the first failure by name. A setting
  // that was not asked for contributes 0 and counts as success.
  const Step steps[] = {
      {"adding the signals", c.addVariables(list, zprdaq::descriptors(o.signals))},
      {"the period", c.set64(list, P_PERIOD, o.period)},
      {"counting in samples", c.set32(list, P_IN_SAMPLES, o.samples ? 1 : 0)},
      {"the downsampling", c.set32(list, P_DOWNSAMPLING, o.downsample)},
      {"the service", c.set32(list, P_SERVICE, 1)},
      {"start at activation", o.start.empty() ? c.set32(list, P_AT_ACTIVATION, 1) : 0},
      {"the start condition",
       start_words.empty() ? 0 : c.setEquation(list, P_START_EQUATION, zprdaq::kRpnDouble, start_words)},
      {"the stop condition",
       stop_words.empty() ? 0 : c.setEquation(list, P_STOP_EQUATION, zprdaq::kRpnDouble, stop_words)},
      {"the start delay", o.has_start_delay ? c.set64(list, P_START_DELAY, o.start_delay) : 0},
      {"the stop delay", o.has_stop_delay ? c.set64(list, P_STOP_DELAY, o.stop_delay) : 0},
      {"the duration", o.has_duration ? c.set64(list, P_DURATION, o.duration) : 0},
      {"single shot", o.single_shot ? c.set32(list, P_SINGLE_SHOT, 1) : 0},
  };
  for (const Step& s : steps)
    if (s.st != 0) {
      cleanup();
      return fail(s.what, s.st);
    }
  // Apply follows the settings and overwrites the server's values in out. For a list, the first
  // word is the status block's address and the second the queue's, which the stream needs next.
  if (int st2 = c.apply(list, out); st2 != 0) {
    cleanup();
    return fail("applying the list", st2);
  }
  zprdaq::Stream stream;
  // Attached before the activation, so a reader is already in place when the first records arrive.
  if (int st2 = stream.open(c.board(), out[0], out[1]); st2 != 0) {
    cleanup();
    return fail("opening the list's queue", st2);
  }
  // Installed before the activation, so that an interrupt during recording ends in the orderly
  // shutdown below and not in the default termination.
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  if (int st2 = c.simple(3, list); st2 != 0) {
    cleanup();
    return fail("activating the list", st2);
  }
  std::fputs("zprdaq: recording\n", stderr);

  zprdaq::Recording rec;
  rec.signals = o.signals;
  const auto began = Clock::now();
  // deactivated means that this program has asked the list to stop; captured means that the
  // capture's own end record has arrived. The second leads to the first on the next pass that
  // finds the queue empty.
  bool deactivated = false, captured = false;
  // Without --records or --seconds, a capture that ends by itself ends the run.
  const bool whole_capture = !o.records && !o.has_seconds && (o.has_duration || !o.stop.empty());
  auto last_news = Clock::now();
  for (;;) {
    zprdaq::Record r;
    const int n = stream.next(r);
    if (n < 0) {
      std::fprintf(stderr, "zprdaq: reading the queue: %d\n", n);
      // Leaves the loop but not the program: the records taken so far are still written.
      break;
    }
    if (n == 1) {
      // After the capture, only the list's end: what it records until the deactivation takes
      // hold belongs to no capture of this run.
      if (!captured || r.kind == 11) rec.add(r);
      last_news = Clock::now();
      // A deactivation record ends the run only when it is expected, either because it was
      // requested here or because a single-shot list stops by itself.
      if (r.kind == 11 && (deactivated || o.single_shot)) break;  // the list has stopped
      // A capture with its own end (--duration, --stop) is complete at its end record.
      if (r.kind == 12 && whole_capture) captured = true;
      // Goes straight back for the next record, so the queue is drained before the status is read
      // or an end condition tested. With --records 100 and 130 records waiting, all 130 are kept.
      continue;
    }
    // Status bits are gathered over the whole run, so a loss seen once is still known at the end.
    // The acknowledge that follows reports only the bytes taken and clears no bits.
    rec.status |= stream.status();
    stream.acknowledge();
    const bool done = interrupted || captured || (o.records && rec.rows() >= o.records) ||
                      (o.seconds > 0 && Clock::now() - began >= std::chrono::duration<double>(o.seconds));
    // The request is sent once. The loop then carries on, because records may still be queued
    // ahead of the deactivation record.
    if (done && !deactivated) {
      if (captured) std::fputs("zprdaq: the capture is complete\n", stderr);
      if (int st2 = c.simple(4, list); st2 != 0) std::fprintf(stderr, "zprdaq: deactivating: %d\n", st2);
      // Set even when the call failed, so that the time limit below starts to count and the loop
      // cannot wait forever on a silent board.
      deactivated = true;
      last_news = Clock::now();
    }
    // A board that stopped serving: give up after a while without anything new.
    if (deactivated && Clock::now() - last_news > 10s) {
      std::fputs("zprdaq: no deactivation record came\n", stderr);
      break;
    }
    // Reached only when the queue was empty, so the pause does not slow down the reading of a
    // backlog.
    std::this_thread::sleep_for(1ms);
  }
  // The status is read before the acknowledge that asks for the loss bits to be cleared. Those two
  // bits make the mask 0x03010000, so the order keeps a late loss from being missed.
  rec.status |= stream.status();
  stream.acknowledge(zprdaq::kStOverwritten | zprdaq::kStDropped);
  // The board's objects go before the file is written, so an error in writing leaves nothing
  // behind on the board.
  cleanup();

  // Both writers return an empty string for success and the reason otherwise.
  const std::string e = mat ? zprdaq::write_mat(o.file, rec) : zprdaq::write_csv(o.file, rec);
  if (!e.empty()) {
    std::fprintf(stderr, "zprdaq: %s\n", e.c_str());
    return 1;
  }
  std::fprintf(stderr, "zprdaq: %zu records, %zu events into %s\n", rec.rows(), rec.events.size(), o.file.c_str());
  // Tested after the file is written, so status 3 still comes with a file holding what did arrive.
  // It also takes precedence over status 4 when records were lost and none was kept.
  if (rec.status & (zprdaq::kStOverwritten | zprdaq::kStDropped)) {
    std::fprintf(stderr, "zprdaq: records were lost on the board (%s)\n",
                 rec.status & zprdaq::kStOverwritten ? "overwritten in the ring" : "overflow memory full");
    return 3;
  }
  // Events are counted apart from rows, so a file can list events and still end with this status.
  if (rec.rows() == 0) {
    std::fputs("zprdaq: nothing was recorded: did the start condition hold, did the model run?\n", stderr);
    return 4;
  }
  return 0;
}

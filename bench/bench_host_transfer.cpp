// Host reads and writes of large ranges of board memory through the board-access layer
// (hlib_read_board, hlib_write_board: in pieces through one transfer block, each copied by
// the board's command server) against a plain copy of the same bytes through the host's
// mapping of the board, interleaved one by one in the same run. Prints the medians as MiB/s
// and the ratio, per size.
//
// usage: zpr_bench_host_transfer [transfers]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "VTZephrunAP/hlib.hpp"
#include "child_process.hpp"
#include "demo_board.hpp"
#include "hsvc_stream.h"
#include "zpr/board_memory.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

// Returns 1 so that the caller can store it straight into the exit status; the board's log is
// printed with the message because the board is a separate process with its output sent there.
int fail(const char* what, const fs::path& log) {
  std::fprintf(stderr, "bench: %s\n%s\n", what, childproc::slurp(log).c_str());
  return 1;
}

double seconds(auto&& f) {
  const auto t0 = clock_type::now();
  f();
  return std::chrono::duration<double>(clock_type::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int transfers = argc > 1 ? std::atoi(argv[1]) : 40;
  const fs::path runtime = fs::temp_directory_path() / ("zpr-bench-xfer-" + std::to_string(getpid()));
  fs::create_directories(runtime);
  // The process id keeps names of concurrent runs apart in most cases: id 48213 gives bxfer213, as
  // would 49213.
  const std::string name = "bxfer" + std::to_string(getpid() % 1000);
  setenv("ZPR_RUNTIME_DIR", runtime.c_str(), 1);
  setenv(VTP32_PATH_ENV, ZPR_HLIB_DIR, 1);
  int result = 0;
  const pid_t board = childproc::spawn(
      {ZPR_HSVC_BOARD_IMAGE}, {"ZPR_BOARD=" + name, "ZPR_RUNTIME_DIR=" + runtime.string()}, runtime / "board.log");
  std::optional<zpr::BoardMemory> m;
  // The body is a lambda so that an early return on failure leaves only the lambda, and the
  // demoboard::end call after it still runs.
  [&] {
    m = demoboard::find(runtime, name);
    // Polls for at most 2000 x 5 ms, about 10 s. The order of the tests matters: the anchor is
    // looked at only once the control block is ready, and the magic is read only through a nonzero
    // anchor.
    for (int i = 0;
         m && i < 2000 &&
         !(m->ctlReady() && m->ctl().image_anchor && m->loadAcquire32(m->ctl().image_anchor) == HSVC_IMAGE_MAGIC);
         ++i)
      std::this_thread::sleep_for(5ms);
    if (!m || !m->ctl().image_anchor) return void(result = fail("the board did not come up", runtime / "board.log"));
    const std::uint32_t scratch = m->read32(m->ctl().image_anchor + offsetof(hsvc_image_record, scratch));
    if (load_hlib("zprbench", HLIB_BUS) != 0)
      return void(result = fail("no board-access library", runtime / "board.log"));
    int index = -1;
    if (hlib_board_index(HLIB_BUS, name.c_str(), &index) != 0)
      return void(result = fail("the library does not know the board", runtime / "board.log"));
    std::printf("host transfers to a board process, %d of each size interleaved, %s\n", transfers,
                demoboard::loadAverage().c_str());
    for (std::uint32_t words : {0x8000u, HSVC_SCRATCH_WORDS}) {
      std::vector<std::uint32_t> out(words), in(words), copy(words);
      // The multiplier is odd, so no two indexes give the same word modulo 2^32, and a word copied
      // to the wrong place shows up in the comparison.
      for (std::uint32_t i = 0; i < words; ++i) out[i] = i * 0x9E3779B9u;
      std::vector<double> reads, maps, writes, mapWrites;
      int errors = 0;
      for (int i = 0; i < transfers + 3; ++i) {
        // Both writes come before both reads, so each read has the pattern in place to be compared
        // with out.
        const double w =
            seconds([&] { errors += hlib_write_board(index, HLIB_BUS, scratch, int(words), out.data()) != 0; });
        const double b = seconds([&] { m->write(scratch, std::as_bytes(std::span(out))); });
        const double r =
            seconds([&] { errors += hlib_read_board(index, HLIB_BUS, scratch, int(words), in.data()) != 0; });
        const double a = seconds([&] { m->read(scratch, std::as_writable_bytes(std::span(copy))); });
        // Compared outside the timed calls, and before the warm-up skip, so a mismatch in the
        // first three passes counts too.
        if (in != out || copy != out) ++errors;
        if (i < 3) continue;  // warm-up
        reads.push_back(r), maps.push_back(a), writes.push_back(w), mapWrites.push_back(b);
      }
      if (errors) {
        std::fprintf(stderr, "bench: %d transfers of %u words failed or read other words\n", errors, words);
        return void(result = 1);
      }
      // Four bytes a word: 0x8000 words are 0.125 MiB, so a median of 0.001 s prints as 125 MiB/s.
      // The ratios divide times, not rates, so a value above 1 means the library is slower.
      const double mib = 4.0 * words / (1 << 20);
      const double r = demoboard::median(reads), a = demoboard::median(maps);
      const double w = demoboard::median(writes), b = demoboard::median(mapWrites);
      std::printf("%7.3f MiB read:  hlib_read_board %7.0f MiB/s, plain copy %7.0f MiB/s, ratio %.1fx\n", mib, mib / r,
                  mib / a, r / a);
      std::printf("%7.3f MiB write: hlib_write_board %6.0f MiB/s, plain copy %7.0f MiB/s, ratio %.1fx\n", mib, mib / w,
                  mib / b, w / b);
    }
    unload_hlib(HLIB_BUS);
  }();
  demoboard::end(m, board, runtime);
  return result;
}

// A host read and write of board memory through the board-access layer (hlib_read_board,
// hlib_write_board: a copy command and an acknowledge through the board's command server)
// on the demo image zadirera_3626 in real time, against the same words copied through the
// host's mapping of the board, interleaved one by one in the same run. Prints the medians
// and the ratio.
//
// usage: zpr_bench_host_read [transfers]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "board_name.hpp"
#include "VTZephrunAP/hlib.hpp"
#include "child_process.hpp"
#include "demo_board.hpp"
#include "zpr/board_directory.hpp"
#include "zpr/board_memory.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

constexpr std::uint32_t kCfg = 0x27FF0000u;  // the configuration block as the host addresses it
constexpr std::uint32_t kRegistryHeader = kCfg + 0x458;
constexpr std::uint32_t kCommandQueueAnchor = kCfg + 0x26C;
constexpr int kEntryWords = 22;  // one registry entry

using demoboard::median;

int fail(const char* what, const fs::path& log) {
  std::fprintf(stderr, "bench: %s\n%s\n", what, childproc::slurp(log).c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const int transfers = argc > 1 ? std::atoi(argv[1]) : 2000;
  const fs::path runtime = fs::temp_directory_path() / ("zpr-bench-read-" + std::to_string(getpid()));
  fs::create_directories(runtime);
  const std::string name = zpr::test::boardName("br");
  const std::string rt = "ZPR_RUNTIME_DIR=" + runtime.string();
  setenv("ZPR_RUNTIME_DIR", runtime.c_str(), 1);
  setenv(VTP32_PATH_ENV, ZPR_HLIB_DIR, 1);
  int result = 0;
  const pid_t board =
      childproc::spawn({ZPR_ZADIRERA_IMAGE}, {"ZPR_BOARD=" + name, rt, "ZPR_CLOCK=realtime"}, runtime / "board.log");
  std::optional<zpr::BoardMemory> m;
  [&] {
    m = demoboard::find(runtime, name);
    // Up once its command server has published its queue.
    for (int i = 0; m && i < 2000 && m->read32(kCommandQueueAnchor) == 0; ++i) std::this_thread::sleep_for(5ms);
    if (!m || m->read32(kCommandQueueAnchor) == 0)
      return void(result = fail("the board did not come up", runtime / "board.log"));
    if (load_hlib("zprbench", HLIB_BUS) != 0)
      return void(result = fail("no board-access library", runtime / "board.log"));
    int index = -1;
    if (hlib_board_index(HLIB_BUS, name.c_str(), &index) != 0)
      return void(result = fail("the library does not know the board", runtime / "board.log"));
    const std::uint32_t first = kCfg + m->read32(kRegistryHeader + 20);
    // The writes go to the end of the exception dump area, which the image only writes when
    // it takes a processor exception (uncached alias, as the command server copies).
    const std::uint32_t scratch = 0x20000000u + ZPR_VT3626_EXC_DUMP + 0x7000u;

    std::vector<double> reads, maps, writes, mapWrites;
    std::uint32_t words[kEntryWords], copy[kEntryWords];
    int errors = 0, firstError = 0;
    auto note = [&](int st) {
      if (st != 0 && !firstError) firstError = st;
      return st != 0;
    };
    auto timed = [](auto&& f) {
      const auto t0 = clock_type::now();
      f();
      return std::chrono::duration<double, std::micro>(clock_type::now() - t0).count();
    };
    for (int i = 0; i < transfers + 20; ++i) {
      const double r = timed([&] { errors += note(hlib_read_board(index, HLIB_BUS, first, kEntryWords, words)); });
      const double a = timed([&] { m->read(first, std::as_writable_bytes(std::span(copy))); });
      const double w = timed([&] { errors += note(hlib_write_board(index, HLIB_BUS, scratch, kEntryWords, words)); });
      const double b = timed([&] { m->write(scratch, std::as_bytes(std::span(copy))); });
      if (i < 20) continue;  // warm-up
      reads.push_back(r);
      maps.push_back(a);
      writes.push_back(w);
      mapWrites.push_back(b);
      if (std::memcmp(words, copy, sizeof words) != 0) ++errors;
    }
    unload_hlib(HLIB_BUS);
    if (errors) {
      std::fprintf(stderr, "bench: %d transfers failed or read other words (first status %d)\n", errors, firstError);
      return void(result = 1);
    }
    const double r = median(reads), a = median(maps), w = median(writes), b = median(mapWrites);
    std::printf("zadirera_3626, real time, %d transfers of %d words, interleaved, %s\n", transfers, kEntryWords,
                demoboard::loadAverage().c_str());
    std::printf("read:  hlib_read_board median %.2f us, through the mapping %.3f us, ratio %.0fx\n", r, a, r / a);
    std::printf("write: hlib_write_board median %.2f us, through the mapping %.3f us, ratio %.0fx\n", w, b, w / b);
  }();
  demoboard::end(m, board, runtime);
  return result;
}

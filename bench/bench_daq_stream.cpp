// Records and bytes per second that a host reader process receives from zadirera_3626
// stepping flat out on the stepped clock, a list of eight doubles recorded every step;
// against memcpy of the same bytes, timed in the same loop as they arrive. The ratio says
// how far the delivery is from a plain copy.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "board_name.hpp"
#include "child_process.hpp"
#include "daq_client.hpp"
#include "daq_stream.hpp"
#include "stepped_board.hpp"
#include "vtp32/vtp32.h"

namespace {
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
}  // namespace

// Starts a board process in a runtime directory of its own, connects a client, sets up a server
// and a list of eight doubles, and reads the resulting stream for five seconds. Each data record
// is copied once under its own timer, while the wall clock covers the whole loop. The exit code
// stays 1 unless the setup succeeds and the figures are printed.
int main() {
  const fs::path runtime = fs::temp_directory_path() / ("zpr-bench-daq-" + std::to_string(getpid()));
  fs::create_directories(runtime);
  setenv("ZPR_RUNTIME_DIR", runtime.c_str(), 1);
  setenv(VTP32_PATH_ENV, ZPR_HLIB_DIR, 1);
  int rc = 1;
  {
    // The inner scope destroys the client and then the board before the runtime directory is
    // removed below.
    steppedboard::Board board(ZPR_ZADIRERA_IMAGE, runtime, zpr::test::boardName("bd"));
    const auto sym = childproc::symbols(ZPR_ZADIRERA_IMAGE);
    zprdaq::Client c;
    if (!board.up() || c.connect(board.name()) != 0) {
      std::fprintf(stderr, "no board\n%s", board.log().c_str());
    } else {
      std::vector<std::uint32_t> d;
      // Seven distinct signals, with zadirera_Reference listed twice to reach eight doubles, or 64
      // bytes.
      for (const char* s : {"zadirera_Stimulus", "zadirera_Reference", "zadirera_Error", "zadirera_Integrator",
                            "zadirera_Control", "zadirera_PlantOutput", "zadirera_Setpoint", "zadirera_Reference"})
        d.insert(d.end(), {sym.at(s), 8, 0, 0, 0, 0});
      zprdaq::Handle server, list;
      std::uint32_t out[3];
      c.create(zprdaq::kServer, {}, server);
      c.apply(server, out);
      c.create(zprdaq::kList, server, list);
      c.addVariables(list, d);
      c.set64(list, 0x12003104, 0.001);
      c.set32(list, 0x06003009, 1);
      c.set32(list, 0x06003002, 1);
      zprdaq::Stream stream;
      // The order matters: apply fills out, whose first two words open the stream, and the stream
      // is open before the list gets the last call.
      if (c.apply(list, out) == 0 && stream.open(c.board(), out[0], out[1]) == 0 && c.simple(3, list) == 0) {
        std::vector<std::uint8_t> copy(64);
        std::uint64_t records = 0, bytes = 0;
        double copy_ns = 0;
        const double steps0 = board.steps();
        const auto t0 = Clock::now();
        while (Clock::now() - t0 < 5s) {
          zprdaq::Record r;
          const int n = stream.next(r);
          if (n < 0) break;
          // With nothing to read, acknowledge and sleep briefly instead of spinning.
          if (n == 0) {
            stream.acknowledge();
            std::this_thread::sleep_for(100us);
            continue;
          }
          if (r.kind != 1) continue;
          ++records;
          // Each record counts as its payload plus 12 bytes, so a 64-byte payload adds 76.
          bytes += r.data.size() + 12;
          const auto m0 = Clock::now();
          // The length is capped at the size of copy, so a longer payload cannot overrun it.
          std::memcpy(copy.data(), r.data.data(), r.data.size() < 64 ? r.data.size() : 64);
          asm volatile("" ::: "memory");
          copy_ns += std::chrono::duration<double, std::nano>(Clock::now() - m0).count();
        }
        // Taken before the next client call, so that call's time stays out of the rates.
        const double s = std::chrono::duration<double>(Clock::now() - t0).count();
        c.simple(4, list);
        std::printf("steps %.0f, records %llu in %.2f s: %.0f records/s, %.2f MB/s delivered\n", board.steps() - steps0,
                    static_cast<unsigned long long>(records), s, records / s, bytes / s / 1e6);
        // With no records copy_ns is 0, and the guards print 0 instead of dividing by it. As an
        // example, 5 s of delivery against 2 ms of copying gives 2500.
        std::printf("memcpy of the same bytes: %.2f MB/s\nratio (delivery time / memcpy time) %.0f\n",
                    copy_ns > 0 ? bytes / (copy_ns * 1e-9) / 1e6 : 0.0, copy_ns > 0 ? (s * 1e9) / copy_ns : 0.0);
        std::printf("status 0x%08x\n", stream.status());
        rc = 0;
      }
      // Also reached when the setup chain failed; the list goes before the server it was created
      // under.
      c.simple(2, list);
      c.simple(2, server);
    }
  }
  fs::remove_all(runtime);
  return rc;
}

// The socket FIFO multi-handle's two timings, each against the bare kernel mechanism in the
// same run, interleaved round by round:
// - wake-up: a thread blocked in VtSocketFifoSelect without limit, a member added (or
//   removed) by another thread, until the select returns; anchor: a thread blocked in ppoll
//   on an eventfd, written by another thread.
// - limit: VtSocketFifoSelect with 1000 us and nothing to read, until it gives -21; anchor:
//   ppoll of 1000 us on an idle socket.
// Prints median and 99th percentile in microseconds and the ratio of the medians.
//
// usage: zpr_bench_fifo_multi [rounds]
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "FifoEnds.h"
#include "ThreadInPoll.h"
#include "VtOncRpc/VtSocketFifoMulti.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace vtnet::test;

struct Figures {
  double median, p99;
};

Figures figures(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)]};
}

double usSince(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// Runs wait on a thread, makes the change once that thread is blocked in ppoll (a change made
// before it got there would be taken up by the select's rebuild and never wake it), and gives
// the time from the change to the wait's end (negative: the thread never blocked).
template <class Wait, class Change>
double wakeUp(Wait wait, Change change) {
  std::atomic<pid_t> tid{0};
  std::atomic<bool> done{false};
  Clock::time_point ended;
  std::thread waiter([&] {
    tid = static_cast<pid_t>(::syscall(SYS_gettid));
    wait();
    ended = Clock::now();
    done = true;
  });
  const auto stop = Clock::now() + std::chrono::seconds(10);
  while ((tid == 0 || !inPoll(tid)) && Clock::now() < stop) std::this_thread::yield();
  const bool blocked = inPoll(tid);
  const auto changed = Clock::now();
  change();
  waiter.join();
  return blocked ? std::chrono::duration<double, std::micro>(ended - changed).count() : -1;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(10, std::atoi(argv[1])) : 500;
  VtCErrorListPool pool{1, 20, 4, 300, 0};
  VtSSocketFIFOMulti* multi = nullptr;
  if (VtSocketFifoCreateMultiHandle(pool, &multi) != 0) return std::fprintf(stderr, "bench: no multi-handle\n"), 1;
  FifoEnd aServer = server(pool), bServer = server(pool);
  FifoEnd a = client(pool, aServer.port()), b = client(pool, bServer.port());
  if (!aServer.waitConnected() || !bServer.waitConnected())
    return std::fprintf(stderr, "bench: the loopback FIFOs did not connect\n"), 1;
  VtSocketFifoMultiAddHandle(pool, multi, a.get());
  const int event = ::eventfd(0, EFD_CLOEXEC);
  const int idle = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);

  std::vector<double> selectWake, pollWake, selectLimit, pollLimit;
  int unblocked = 0;
  bool bIn = false;
  for (int round = 0; round < rounds; ++round) {
    const double s = wakeUp([&] { VtSocketFifoSelect(pool, multi, 0, VtNSocketFifo::WaitReadable); },
                            [&] {
                              if (bIn) VtSocketFifoMultiRemoveHandle(pool, multi, b.get());
                              else VtSocketFifoMultiAddHandle(pool, multi, b.get());
                              bIn = !bIn;
                            });
    const double p = wakeUp(
        [&] {
          pollfd f{event, POLLIN, 0};
          ::ppoll(&f, 1, nullptr, nullptr);
          std::uint64_t v = 0;
          [[maybe_unused]] const auto n = ::read(event, &v, sizeof v);
        },
        [&] {
          const std::uint64_t one = 1;
          [[maybe_unused]] const auto n = ::write(event, &one, sizeof one);
        });
    if (s < 0 || p < 0) {
      ++unblocked;
    } else {
      selectWake.push_back(s);
      pollWake.push_back(p);
    }
    auto start = Clock::now();
    VtSocketFifoSelect(pool, multi, 1000, VtNSocketFifo::WaitReadable);
    selectLimit.push_back(usSince(start));
    pollfd f{idle, POLLIN, 0};
    const timespec limit{0, 1000000};
    start = Clock::now();
    ::ppoll(&f, 1, &limit, nullptr);
    pollLimit.push_back(usSince(start));
  }
  if (bIn) VtSocketFifoMultiRemoveHandle(pool, multi, b.get());
  VtSocketFifoDeleteMultiHandle(pool, &multi);
  ::close(event);
  ::close(idle);
  if (selectWake.empty()) return std::fprintf(stderr, "bench: no waiter ever blocked\n"), 1;

  std::printf("%d rounds, interleaved; %d wake-up rounds left out (a waiter not seen blocked)\n", rounds, unblocked);
  std::printf("%-34s %12s %12s %12s %12s %8s\n", "(us)", "multi median", "multi p99", "anchor med", "anchor p99",
              "ratio");
  const struct {
    const char* what;
    Figures multi, anchor;
  } rows[] = {
      {"wake-up on a member change", figures(selectWake), figures(pollWake)},
      {"1000 us limit to -21", figures(selectLimit), figures(pollLimit)},
  };
  for (const auto& r : rows)
    std::printf("%-34s %12.1f %12.1f %12.1f %12.1f %8.2f\n", r.what, r.multi.median, r.multi.p99, r.anchor.median,
                r.anchor.p99, r.multi.median / r.anchor.median);
  return 0;
}

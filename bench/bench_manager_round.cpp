// Create + run + remove of a one-step sequence through the test manager server on a private
// bus: the demo image zadirera_3626 in real time, the server started by the bus for a Python
// client (manager_round_client.py), which initialises the engine on its first Create. The
// client times each round where its time goes (Create, Start, the end seen by the state
// event, Remove) and, after it, its anchor: one call of the server (Sequences.Count). The
// end is seen at the server's next polling pass: rounds started at phases spread over it are
// what one round costs a user; rounds back to back lock onto it (about one pass each).
// Prints medians and the ratios of both.
//
// usage: zpr_bench_manager_round [rounds]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "board_name.hpp"
#include "child_process.hpp"
#include "private_bus.hpp"
#include "zpr/board_directory.hpp"
#include "zpr/board_memory.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

int fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "bench: %s\n%s\n", what, detail.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 40;
  char tmpl[] = "/tmp/zpr-bench-manager-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const fs::path dir = tmpl;
  const std::string name = zpr::test::boardName("bm");
  // The board, the server (started by the bus) and the client share these.
  setenv("ZPR_RUNTIME_DIR", dir.c_str(), 1);
  setenv("ZPR_HLIB_PATH", ZPR_HLIB_DIR, 1);
  setenv("ZPR_OBJECT_NAMESPACE", ("bench_mgr." + std::to_string(getpid())).c_str(), 1);
  setenv("ZPR_MSGSVC_LOG", (dir / "msgsvc.log").c_str(), 1);
  setenv("ZPR_DEBUG_OUTPUT", (dir / "debug.txt").c_str(), 1);
  setenv("ZPR_RPC_MUTEX", ("zpr-bench-mgr-" + std::to_string(getpid())).c_str(), 1);
  int result = 0;
  pid_t board = -1;
  std::optional<zpr::com::testing::PrivateBus> bus;
  [&] {
    bus.emplace();
    if (childproc::runToEnd({ZPR_MANAGER_SERVER, "/RegServer"}, dir / "reg.log", 60s) != 0)
      return void(result = fail("the server did not register", childproc::slurp(dir / "reg.log")));
    // The image from a copy with its variable description beside it, which the server
    // converts when it initialises the engine.
    const fs::path image = dir / "zadirera_3626";
    fs::copy_file(ZPR_ZADIRERA_IMAGE, image);
    fs::copy_file(ZPR_ZADIRERA_TRC, dir / "zadirera_3626.trc");
    fs::create_symlink(image, dir / "zadirera_3626.map");
    board = childproc::spawn({image.string()}, {"ZPR_BOARD=" + name, "ZPR_CLOCK=realtime"}, dir / "board.log");
    std::optional<zpr::BoardMemory> m;
    zpr::BoardDirectory boards(dir / "boards");
    for (int i = 0; i < 4000 && !m; ++i) {
      if (auto e = boards.find(name)) m.emplace(zpr::BoardMemory::open(*e));
      else std::this_thread::sleep_for(5ms);
    }
    const auto sym = childproc::symbols(ZPR_ZADIRERA_IMAGE);
    const std::uint32_t task = sym.count("pMbi_TIMERA_TState") ? sym.at("pMbi_TIMERA_TState") : 0;
    for (int i = 0; m && task && i < 4000 && m->read32(task) == 0; ++i) std::this_thread::sleep_for(5ms);
    if (!m || !task || !m->read32(task))
      return void(result = fail("the board did not come up", childproc::slurp(dir / "board.log")));
    // Count overruns only: a host stall on a busy machine would otherwise stop the model and
    // leave a round without its end; the round's cost is what is measured here.
    if (sym.count("pMbi_TIMERA_OType")) m->storeRelease32(m->read32(sym.at("pMbi_TIMERA_OType")), 0);

    const fs::path log = dir / "client.log";
    const int status = childproc::runToEnd({"/usr/bin/python3.11", ZPR_MANAGER_ROUND_CLIENT, ZPR_COM_PYTHON_DIR, name,
                                            ZPR_BENCH_SIGNED_SEQUENCE, std::to_string(rounds)},
                                           log, 600s);
    const std::string out = childproc::slurp(log);
    if (status != 0 || out.find("\nok\n") == std::string::npos)
      return void(result = fail("the client failed", out + "\n" + childproc::slurp(dir / "msgsvc.log") +
                                                         "\nboard:\n" + childproc::slurp(dir / "board.log")));
    struct Rounds {
      std::vector<double> create, start, ended, remove, total, call;
    } back, phased;
    std::istringstream lines(out);
    bool warm = false;
    for (std::string line; std::getline(lines, line);) {
      const bool isBack = line.rfind("round ", 0) == 0, isPhased = line.rfind("phased ", 0) == 0;
      if (!isBack && !isPhased) continue;
      if (!warm) {  // the first round initialises the engine
        warm = true;
        continue;
      }
      double c, s, e, r, t, a;
      if (std::sscanf(line.c_str() + (isBack ? 6 : 7), "%lf %lf %lf %lf %lf %lf", &c, &s, &e, &r, &t, &a) != 6)
        continue;
      Rounds& k = isBack ? back : phased;
      k.create.push_back(c), k.start.push_back(s), k.ended.push_back(e), k.remove.push_back(r), k.total.push_back(t);
      k.call.push_back(a);
    }
    std::printf("zadirera_3626, real time, engine initialised, through the test manager server on a private bus "
                "(Python client, medians of %zu rounds each)\n",
                back.total.size());
    const std::pair<const Rounds*, const char*> kinds[] = {
        {&phased, "one round, started at phases spread evenly over the server's 100 ms polling pass"},
        {&back, "rounds back to back (each locks onto the pass that ended the last)"}};
    for (const auto& [k, what] : kinds) {
      std::printf("%s:\n  create %.3f ms, start %.3f ms, end seen (state event, at the next pass) %.3f ms, "
                  "remove %.3f ms\n  round %.3f ms; one server call %.3f ms; ratio %.1fx\n",
                  what, median(k->create), median(k->start), median(k->ended), median(k->remove),
                  median(k->total), median(k->call), median(k->total) / median(k->call));
    }
    m->requestStop(20s);
  }();
  if (board > 0) {
    for (int i = 0; i < 1000 && waitpid(board, nullptr, WNOHANG) == 0; ++i) std::this_thread::sleep_for(10ms);
    if (waitpid(board, nullptr, WNOHANG) == 0) {
      kill(board, SIGKILL);
      waitpid(board, nullptr, 0);
    }
  }
  (void)zpr::BoardDirectory(dir / "boards").list();
  // The server ends by itself once its board is gone; it writes its log until then.
  for (int i = 0; bus && i < 400 && childproc::slurp(dir / "msgsvc.log").find("service end") == std::string::npos; ++i)
    std::this_thread::sleep_for(50ms);
  bus.reset();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return result;
}

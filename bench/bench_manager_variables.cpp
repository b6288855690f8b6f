// What a created-and-removed sequence costs the test manager server in resident memory:
// cycles of Create + run + Remove through the server on a private bus (the demo image
// zadirera_3626 in real time, a Python client, manager_variables_client.py), alternating a
// sequence that publishes a variable, which stays in the board's collection, with the anchor,
// a one-step sequence that publishes none. Prints the server's RSS growth per cycle of each
// kind and their difference: what one kept variable costs.
//
// usage: zpr_bench_manager_variables [cycles] [wrapper...]
// A wrapper (heaptrack -o FILE, valgrind --tool=massif ...) is put in front of the server
// where the bus starts it, to see where the memory goes.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "child_process.hpp"
#include "private_bus.hpp"
#include "zpr/board_directory.hpp"
#include "zpr/board_memory.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

int fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "bench: %s\n%s\n", what, detail.c_str());
  return 1;
}

// The bus's service file of the server, with the wrapper in front of its program.
bool wrapServer(const std::string& wrapper) {
  const char* services = std::getenv("ZPR_DBUS_SERVICE_DIR");
  if (!services) return false;
  for (const auto& e : fs::directory_iterator(services)) {
    if (e.path().extension() != ".service") continue;
    std::string text = childproc::slurp(e.path());
    const auto exec = text.find("Exec=");
    if (exec == std::string::npos || text.find("ZephrunManagerServer", exec) == std::string::npos) continue;
    text.insert(exec + 5, wrapper + " ");
    std::ofstream(e.path(), std::ios::trunc) << text;
    return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const int cycles = argc > 1 ? std::atoi(argv[1]) : 100;
  std::string wrapper;
  for (int i = 2; i < argc; ++i) wrapper += (wrapper.empty() ? "" : " ") + std::string(argv[i]);
  char tmpl[] = "/tmp/zpr-bench-mvars-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const fs::path dir = tmpl;
  const std::string name = "bvar" + std::to_string(getpid() % 10000);
  setenv("ZPR_RUNTIME_DIR", dir.c_str(), 1);
  setenv("ZPR_HLIB_PATH", ZPR_HLIB_DIR, 1);
  setenv("ZPR_OBJECT_NAMESPACE", ("bench_mvars." + std::to_string(getpid())).c_str(), 1);
  setenv("ZPR_MSGSVC_LOG", (dir / "msgsvc.log").c_str(), 1);
  setenv("ZPR_DEBUG_OUTPUT", (dir / "debug.txt").c_str(), 1);
  setenv("ZPR_RPC_MUTEX", ("zpr-bench-mvars-" + std::to_string(getpid())).c_str(), 1);
  int result = 0;
  pid_t board = -1;
  std::optional<zpr::com::testing::PrivateBus> bus;
  [&] {
    bus.emplace();
    if (childproc::runToEnd({ZPR_MANAGER_SERVER, "/RegServer"}, dir / "reg.log", 60s) != 0)
      return void(result = fail("the server did not register", childproc::slurp(dir / "reg.log")));
    if (!wrapper.empty() && !wrapServer(wrapper)) return void(result = fail("no service file to wrap", ""));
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
    // Count overruns only: a host stall on a busy machine must not stop the model.
    if (sym.count("pMbi_TIMERA_OType")) m->storeRelease32(m->read32(sym.at("pMbi_TIMERA_OType")), 0);

    const fs::path log = dir / "client.log";
    const int status = childproc::runToEnd({"/usr/bin/python3.11", ZPR_MANAGER_VARIABLES_CLIENT, ZPR_COM_PYTHON_DIR,
                                            name, ZPR_BENCH_PLAIN_SEQUENCE, ZPR_BENCH_PUBLISH_SEQUENCE,
                                            std::to_string(cycles)},
                                           log, 1800s);
    const std::string out = childproc::slurp(log);
    if (status != 0 || out.find("\nok\n") == std::string::npos)
      return void(result = fail("the client failed", out + "\n" + childproc::slurp(dir / "msgsvc.log")));
    double plain = 0, published = 0;
    int nPlain = 0, nPublished = 0, variables = 0;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      long long grown = 0;
      if (std::sscanf(line.c_str(), "plain %lld", &grown) == 1) plain += double(grown), ++nPlain;
      else if (std::sscanf(line.c_str(), "published %lld", &grown) == 1) published += double(grown), ++nPublished;
      else std::sscanf(line.c_str(), "variables %d", &variables);
    }
    if (!nPlain || !nPublished) return void(result = fail("no cycles", out));
    plain /= nPlain, published /= nPublished;
    std::printf("zadirera_3626, real time, through the test manager server on a private bus: the server's RSS "
                "growth, mean of %d cycles of each kind, alternating (%d variables kept at the end)\n",
                nPlain, variables);
    std::printf("  anchor, a sequence without a variable: %.1f KiB per cycle\n", plain / 1024);
    std::printf("  a sequence that publishes a variable: %.1f KiB per cycle\n", published / 1024);
    std::printf("  one kept variable: %.1f KiB; ratio to the anchor %.1fx\n", (published - plain) / 1024,
                plain > 0 ? published / plain : 0.0);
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
  // The server ends by itself once its board is gone (a wrapper writes its file after it).
  for (int i = 0; bus && i < 1200 && childproc::slurp(dir / "msgsvc.log").find("service end") == std::string::npos;
       ++i)
    std::this_thread::sleep_for(50ms);
  bus.reset();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return result;
}

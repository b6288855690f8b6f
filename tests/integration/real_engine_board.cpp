// The client's tests against a board process that runs the engine's own command server:
// engine_server_board started under the test's board name, its pipes found through the
// engine's registry entries as a host program finds them. Linked instead of the fake
// engine's makeEngineBoard.
#include <sys/wait.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <thread>

#include "VTZephrunAP/hlib.hpp"
#include "board_process.hpp"
#include "engine_board.hpp"
#include "engine_server_probe.h"
#include "registry.hpp"
#include "zpr/board_directory.hpp"
#include "zpr/board_memory.hpp"

namespace zpr::test {
namespace {

using namespace std::chrono_literals;

class ServerBoard : public EngineBoard {
 public:
  explicit ServerBoard(const std::string& name) {
    const auto runtime = hostRuntimeDir();  // sets the runtime directory the board inherits
    process_.emplace(ZPR_ENGINE_SERVER_BOARD,
                     std::vector<std::string>{"ZPR_BOARD=" + name, "ZPR_RUNTIME_DIR=" + runtime.string()});
    if (process_->pid() <= 0) throw std::runtime_error("cannot start " ZPR_ENGINE_SERVER_BOARD);
    const BoardDirectory directory(runtime / "boards");
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!ready() && std::chrono::steady_clock::now() < until && waitpid(process_->pid(), nullptr, WNOHANG) == 0) {
      if (!memory_) {
        if (auto e = directory.find(name)) memory_.emplace(BoardMemory::open(*e));
      }
      std::this_thread::sleep_for(10ms);
    }
    if (!ready()) throw std::runtime_error("board " + name + " did not come up");
    if (library_.emplace().status != 0) throw std::runtime_error("cannot load the board-access library");
    if (hlib_board_index(testConnection(), name.c_str(), &index_) != 0)
      throw std::runtime_error("board not in the table");
    if (zprrun::EngineRegistry(index_, testConnection()).globalControl(global_) != 0)
      throw std::runtime_error("no engine entries in the registry");
  }

  ~ServerBoard() override {
    // A board that does not answer the stop request is killed with the process.
    if (memory_ && process_ && memory_->requestStop(20s) == StopResult::Acknowledged) process_->wait();
  }

  int index() const override { return index_; }
  bool bigEndian() const override { return false; }
  std::uint32_t globalControl() const override { return global_; }
  std::optional<std::uint32_t> scriptControl(std::uint32_t sequence) const override {
    const auto e = entry(sequence);
    return e ? std::optional(e->control) : std::nullopt;
  }
  std::optional<std::uint32_t> standardOut(std::uint32_t sequence) const override {
    const auto e = entry(sequence);
    return e ? std::optional(e->output) : std::nullopt;
  }

 private:
  bool ready() const {
    if (!memory_ || !memory_->ctlReady()) return false;
    const std::uint32_t anchor = memory_->ctl().image_anchor;
    return anchor && memory_->loadAcquire32(anchor) == ESPROBE_MAGIC &&
           memory_->loadAcquire32(anchor + offsetof(engine_server_probe, state)) == ESPROBE_READY;
  }

  std::optional<zprrun::SequenceEntry> entry(std::uint32_t sequence) const {
    zprrun::SequenceEntry e;
    if (zprrun::EngineRegistry(index_, testConnection()).sequence(sequence, e) != 0) return std::nullopt;
    return e;
  }

  // The library reference is taken once the board is up and dropped even when the
  // constructor gives up later.
  struct Library {
    Library() : status(load_hlib("zprgolden", testConnection())) {}
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;
    ~Library() {
      if (status == 0) unload_hlib(testConnection());
    }
    int status;
  };

  std::optional<BoardProcess> process_;
  std::optional<BoardMemory> memory_;
  std::optional<Library> library_;
  int index_ = -1;
  std::uint32_t global_ = 0;
};

}  // namespace

// The simulated boards run little-endian code only: a big-endian board is the fake's.
std::unique_ptr<EngineBoard> makeEngineBoard(const std::string& name, bool bigEndian) {
  if (bigEndian) throw std::invalid_argument("board processes are little-endian");
  return std::make_unique<ServerBoard>(name);
}

}  // namespace zpr::test

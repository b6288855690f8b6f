// A simulated board with its network side: zadirera_3626 on the stepped clock in a process
// of its own, zprnetboard reaching its engine through the bus path in the board's namespace
// (beside its portmapper and, when asked, the board's file server), zprdevaccsvc in the
// host namespace, which the calling thread enters. Everything goes when the object goes.
// Needs root (see him_net.hpp); ok() tells whether it all came up, why() what did not.
#pragma once

#include <signal.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "VTZephrunAP/VtZPRRPCClient.hpp"
#include "VtErrorHandling/VtCErrorManager.h"
#include "VtOncRpc/VtHIMNLFileTransfer.h"
#include "child_process.hpp"
#include "him_net.hpp"
#include "stepped_board.hpp"
#include "vtp32/vtp32.h"
#include "board_name.hpp"

namespace qlnetboard {

namespace fs = std::filesystem;

class Road {
 public:
  // image: the board image; tag names its files; withFiles starts the file server;
  // ownBoard: zprnetboard runs the board (on the real-time clock) and restarts it on a reset,
  // else this object runs it on the stepped clock.
  Road(const std::string& image, const std::string& tag, const char* netboard, const char* devaccsvc, bool withFiles,
       std::uint16_t eventPort, bool ownBoard = false)
      : dir_(fs::temp_directory_path() / (tag + "-" + std::to_string(::getpid()))),
        name_(zpr::test::boardName(tag)) {
    ::signal(SIGPIPE, SIG_IGN);
    fs::create_directories(dir_ / "ftp" / "apps");
    ::setenv("ZPR_RUNTIME_DIR", dir_.c_str(), 1);
    ::setenv(VTP32_PATH_ENV, ZPR_HLIB_DIR, 1);
    // An engine-call mutex of this run's own: parallel runs never wait on each other.
    ::setenv("ZPR_RPC_MUTEX", ("VTZephrunManagerServerRPC." + name_).c_str(), 1);
    ::setenv("ZPR_REGISTRY_DIR", (dir_ / "registry").c_str(), 1);
    ::setenv("ZPR_ETS_INSTANCE", ("." + std::to_string(::getpid())).c_str(), 1);
    VtCErrorManager::getInstance();
    ok_ = start(image, netboard, devaccsvc, withFiles, eventPort, ownBoard);
  }
  ~Road() {
    service_.stop();
    netboard_.stop();  // ends a board of its own with it
    files_.stop();
    net_.reset();
    board_.reset();
    (void)zpr::BoardDirectory(dir_ / "boards").list();  // drops a killed board's memory
    // The engine-call mutex of this run, when a user killed with its board left it behind.
    std::error_code ignored;
    fs::remove("/dev/shm/zpr." + std::to_string(::getuid()) + ".mutex.VTZephrunManagerServerRPC." + name_, ignored);
    fs::remove_all(dir_);
  }
  Road(const Road&) = delete;
  Road& operator=(const Road&) = delete;

  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }
  const fs::path& dir() const { return dir_; }
  const std::string& name() const { return name_; }
  fs::path log() const { return dir_ / "netboard.log"; }
  std::string address() const { return net_->boardAddress(0); }
  steppedboard::Board& board() { return *board_; }
  himnet::Child& netboard() { return netboard_; }

  // A client connected to the board over the network (0: connected).
  int connect(VtZPRRPCClient& client) const {
    std::string host = address();
    int st = -1;
    // Discovery is asked again on a busy machine, where an answer may come late.
    for (int attempt = 0; attempt < 3 && st != 0; ++attempt) st = client.connect(host.data(), nullptr, QLNET);
    return st;
  }

 private:
  bool fail(const std::string& why) {
    why_ = why;
    return false;
  }
  bool start(const std::string& image, const char* netboard, const char* devaccsvc, bool withFiles,
             std::uint16_t eventPort, bool ownBoard) {
    if (!ownBoard) {
      board_ = std::make_unique<steppedboard::Board>(image, dir_, name_);
      if (!board_->up()) return fail("the board did not come up: " + board_->log());
    }
    net_ = std::make_unique<himnet::HimNet>(1);
    if (!net_->ok() || !net_->enterHost()) return fail("the test network could not be made");
    if (withFiles) {
      const auto login = VtHIMNL_getFileTransferSettings();
      files_ = himnet::Child({"ip", "netns", "exec", net_->boardNamespace(0), ZPR_PYTHON, ZPR_FTP_SERVER, "--root",
                              (dir_ / "ftp").string(), "--log", (dir_ / "ftp.log").string(), "--user", login.userName,
                              "--password", login.password, "--host", "0.0.0.0", "--port", std::to_string(login.port),
                              "--ready"});
      if (!files_.ready()) return fail("the board's file server did not start (is python3-pyftpdlib installed?)");
    }
    netboard_ = net_->startBoard(0, netboard,
                                 "--type 3626 --type-name VT3626 --id 226 --log " + log().string() + " --events " +
                                     net_->hostAddress() + ":" + std::to_string(eventPort) + " --engine-board " +
                                     name_ + " --files " + (dir_ / "ftp").string() +
                                     (ownBoard ? " --engine-image " + image : std::string()));
    if (!netboard_.ready()) return fail("zprnetboard did not start: " + childproc::slurp(log()));
    service_ = net_->startInHost({devaccsvc, "--stdin", "--event-port", std::to_string(eventPort)});
    if (!service_.ready()) return fail("zprdevaccsvc did not start");
    return true;
  }

  fs::path dir_;
  std::string name_;
  bool ok_ = false;
  std::string why_;
  std::unique_ptr<steppedboard::Board> board_;
  std::unique_ptr<himnet::HimNet> net_;
  himnet::Child files_, netboard_, service_;
};

// The registry entry with the id among the children of the entry at parent, over QLNET.
inline unsigned long child(VtZPRRPCClient& c, unsigned long parent, std::int32_t id) {
  int st = -1;
  vcm_module_descriptor_struct e{};
  c.vtzpr_rpc_read_vcm_module(parent, &st, &e);
  if (st != 0) return 0;
  for (auto next = static_cast<std::uint32_t>(e.first_child), n = 0u; next && n < 16; ++n) {
    const unsigned long address = 0x80000000u + next;  // network-board pointers
    c.vtzpr_rpc_read_vcm_module(address, &st, &e);
    if (st != 0) return 0;
    if (e.module_id == id) return address;
    next = static_cast<std::uint32_t>(e.next_sibling);
  }
  return 0;
}

}  // namespace qlnetboard

// ZephrunManagerServer under hostile calls of a Python client on a private bus, while a
// second connection of the client checks that the server keeps answering.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "answer_times.hpp"
#include "child_process.hpp"
#include "private_bus.hpp"
#include "server_registration.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

class ManagerLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zpr-mlimits-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    dir_ = tmpl;
    setenv("ZPR_OBJECT_NAMESPACE", ("it_mlimits." + std::to_string(getpid())).c_str(), 1);
    setenv("ZPR_DEBUG_OUTPUT", (dir_ / "debug.txt").c_str(), 1);
    setenv("ZPR_MSGSVC_LOG", (dir_ / "msgsvc.log").c_str(), 1);
    bus_ = std::make_unique<zpr::com::testing::PrivateBus>();
    zpr::test::registerServer(ZPR_MANAGER_SERVER, dir_ / "reg.log");
  }
  void TearDown() override {
    // A server stuck opening the fifo gets its writer and goes on.
    for (const auto& f : fifos_) {
      const int fd = ::open(f.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    }
    bus_.reset();
    for (const char* v : {"ZPR_OBJECT_NAMESPACE", "ZPR_DEBUG_OUTPUT", "ZPR_MSGSVC_LOG", "ZPR_WATCH_FIGURES"})
      unsetenv(v);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // The client run to its end within the bound: its exit status, -1 when it had to be killed.
  // Its watcher's answer times are printed.
  int client(std::vector<std::string> args) {
    std::vector<std::string> argv{"/usr/bin/python3.11", ZPR_MANAGER_LIMITS_CLIENT, ZPR_COM_PYTHON_DIR};
    argv.insert(argv.end(), args.begin(), args.end());
    setenv("ZPR_WATCH_FIGURES", (dir_ / "watch.txt").c_str(), 1);
    const int status = childproc::runToEnd(argv, dir_ / "client.log", 240s);
    answertimes::printSummary(childproc::slurp(dir_ / "watch.txt"));
    return status;
  }
  std::string log() const { return childproc::slurp(dir_ / "client.log"); }

  fs::path dir_;
  std::unique_ptr<zpr::com::testing::PrivateBus> bus_;
  std::vector<fs::path> fifos_;
};

}  // namespace

// A fifo, an archive above the size bound and a missing file, each named as an archive: each
// is refused at once with its reason, and the server stays free for the second connection.
TEST_F(ManagerLimits, ArchivesThatAreNoRegularFilesOrTooBigAreRefusedAtOnce) {
  const fs::path fifo = dir_ / "pipe.bcg", big = dir_ / "big.bcg";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  fifos_.push_back(fifo);
  {
    std::ofstream(big.string()).put('\0');
    fs::resize_file(big, (std::uintmax_t(64) << 20) + 1);  // sparse: no disk, no time
  }
  EXPECT_EQ(client({"files", fifo.string(), big.string(), (dir_ / "missing.bcg").string()}), 0) << log();
  EXPECT_EQ(log(), "ok\n");
}

// Failures of the object layer and of the pickle codec reach the client with words to act on.
TEST_F(ManagerLimits, EveryFailingCallCarriesADescription) {
  EXPECT_EQ(client({"errors"}), 0) << log();
  EXPECT_EQ(log(), "ok\n");
}

// A board name of 20 MiB, an archive path and a key of 4 MiB for SignBCGFile: each refused at
// once with its limit, without repeating it, and the server stays free. A 9-character name
// no board answers to is told the board names' limit.
TEST_F(ManagerLimits, AnOverlongBoardNameIsRefusedAtOnce) {
  EXPECT_EQ(client({"names"}), 0) << log();
  EXPECT_EQ(log(), "ok\n");
}

// Texts of 4, 16 and 31 MiB go through the server's pickle conversions and come back; the
// pickles built to exhaust its memory are refused, and the server stays free meanwhile.
TEST_F(ManagerLimits, WhatTheServerEncodesItDecodesAndHostilePicklesStayRefused) {
  EXPECT_EQ(client({"pickles"}), 0) << log();
  EXPECT_EQ(log(), "ok\n");
}


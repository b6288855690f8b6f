// A bus of the test's own: a dbus-daemon with a private configuration (socket and service
// files in a fresh directory), never the user's session bus. The test process and
// everything it or the bus starts get its address, a registry directory and the service
// directory through the environment.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

namespace zpr::com::testing {

class PrivateBus {
 public:
  PrivateBus() {
    char tmpl[] = "/tmp/zpr-bus-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    dir_ = tmpl;
    std::filesystem::create_directories(dir_ / "services");
    std::filesystem::create_directories(dir_ / "registry");
    {
      std::ofstream c(dir_ / "bus.conf");
      c << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        << "<busconfig><type>session</type><listen>unix:dir=" << dir_.string() << "</listen>"
        << "<servicedir>" << (dir_ / "services").string() << "</servicedir>"
        << "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    }
    // What the daemon and the servers it starts inherit.
    setenv("ZPR_REGISTRY_DIR", (dir_ / "registry").c_str(), 1);
    setenv("ZPR_DBUS_SERVICE_DIR", (dir_ / "services").c_str(), 1);
    setenv("ZPR_TEST_BUS_DIR", dir_.c_str(), 1);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], 3);
      const std::string conf = "--config-file=" + (dir_ / "bus.conf").string();
      execlp("dbus-daemon", "dbus-daemon", conf.c_str(), "--nofork", "--nopidfile", "--print-address=3",
             static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    std::string address;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') address += c;
    close(fds[0]);
    if (address.empty()) throw std::runtime_error("dbus-daemon gave no address");
    address_ = address;
    setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  }
  ~PrivateBus() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::string& address() const { return address_; }
  const std::filesystem::path& dir() const { return dir_; }
  // Lines the test servers append (start/stopping/stop with their process id).
  std::string serverLog() const {
    std::ifstream in(dir_ / "server.log");
    return {std::istreambuf_iterator<char>(in), {}};
  }

 private:
  std::filesystem::path dir_;
  std::string address_;
  pid_t pid_ = -1;
};

}  // namespace zpr::com::testing

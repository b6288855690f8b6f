// Network of the host-interface tests: a host namespace with a bridge and one namespace per
// board joined to it by a veth pair, nothing reaching the machine's own network. Each board
// namespace runs its own portmapper (rpcbind -f -r, in a mount namespace with a tmpfs /run,
// since rpcbind's socket and lock are fixed paths there) and a zprnetboard. Children are
// ended and the namespaces removed when the objects go. Needs root: ok() is false without.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace himnet {

inline bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

inline bool canMakeNamespaces() { return ::geteuid() == 0 && run("ip netns list"); }

// A child with a pipe on its standard input (closed to end it) and its standard output
// read for the line "ready".
class Child {
 public:
  Child() = default;
  Child(const std::vector<std::string>& args, int readyWaitMs = 60000) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    // What the child leaves behind (a board's portmapper) becomes ours, so that stop() can
    // wait for it to be gone.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::setpgid(0, 0);
      std::vector<char*> argv;
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
    ::setpgid(pid_, pid_);
    group_ = pid_;
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    // Up once it says so; a busy machine may take its time to run it.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(readyWaitMs);
    std::string line;
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{stdout_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char c;
      if (::read(stdout_, &c, 1) != 1) break;
      if (c != '\n') {
        line += c;
        continue;
      }
      if (line.rfind("ready", 0) == 0) {
        readyLine_ = line;
        ready_ = true;
        break;
      }
      line.clear();
    }
  }
  ~Child() { stop(); }
  Child(Child&& o) noexcept { *this = std::move(o); }
  Child& operator=(Child&& o) noexcept {
    std::swap(pid_, o.pid_);
    std::swap(group_, o.group_);
    std::swap(stdin_, o.stdin_);
    std::swap(stdout_, o.stdout_);
    std::swap(ready_, o.ready_);
    std::swap(readyLine_, o.readyLine_);
    return *this;
  }
  bool ready() const { return ready_; }
  // Writes one line to the child's standard input.
  bool send(const std::string& line) {
    const std::string text = line + "\n";
    return stdin_ >= 0 && ::write(stdin_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }
  const std::string& readyLine() const { return readyLine_; }
  pid_t pid() const { return pid_; }
  // Kills the child (and what it started in its process group) at once.
  void kill() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
    }
    stop();
  }
  void stop() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
    if (pid_ > 0) {
      // Closing its input ends it; one that does not go is killed after a while.
      for (int i = 0; i < 500; ++i) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
          pid_ = -1;
          break;
        }
        ::usleep(10000);
      }
      if (pid_ > 0) {
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
      }
    }
    // What it started in its group goes with it (a board's portmapper holds port 111), and is
    // gone before the next one starts: a portmapper still dying would keep the port from it.
    if (group_ > 0) {
      ::kill(-group_, SIGKILL);
      while (::waitpid(-group_, nullptr, 0) > 0 || errno == EINTR) {}
    }
    group_ = -1;
    pid_ = -1;
    if (stdout_ >= 0) ::close(stdout_);
    stdout_ = -1;
  }

 private:
  pid_t pid_ = -1, group_ = -1;
  int stdin_ = -1, stdout_ = -1;
  bool ready_ = false;
  std::string readyLine_;
};

class HimNet {
 public:
  // Names and subnet are this process's own, so that tests run side by side (the user's
  // alive counters are shared by every process and kept per board address).
  explicit HimNet(int boards) : tag_(std::to_string(::getpid())) {
    const unsigned id = static_cast<unsigned>(::getpid());
    subnet_ = "10." + std::to_string(id >> 8 & 255) + "." + std::to_string(id & 255) + ".";
    host_ = "zh" + tag_;
    const std::string bridge = "zbr" + tag_;
    ok_ = run("ip netns add " + host_) && run(inHost("ip link set lo up")) &&
          run(inHost("ip link add " + bridge + " type bridge")) &&
          run(inHost("ip addr add " + subnet_ + "1/24 broadcast + dev " + bridge)) &&
          run(inHost("ip link set " + bridge + " up")) && run(inHost("ip route add default dev " + bridge));
    for (int i = 0; ok_ && i < boards; ++i) {
      const std::string ns = "zb" + tag_ + "_" + std::to_string(i);
      const std::string h = "zh" + tag_ + "v" + std::to_string(i), b = "zb" + tag_ + "v" + std::to_string(i);
      boards_.push_back(ns);
      ok_ = run("ip netns add " + ns) &&
            run("ip link add " + h + " netns " + host_ + " type veth peer name " + b + " netns " + ns) &&
            run(inHost("ip link set " + h + " master " + bridge + " up")) && run("ip -n " + ns + " link set lo up") &&
            run("ip -n " + ns + " link set " + b + " up") &&
            run("ip -n " + ns + " addr add " + boardAddress(i) + "/24 broadcast + dev " + b) &&
            run("ip -n " + ns + " route add default dev " + b);
    }
  }
  ~HimNet() {
    leaveHost();
    for (const std::string& ns : boards_) removeNamespace(ns);
    removeNamespace(host_);
  }
  HimNet(const HimNet&) = delete;
  HimNet& operator=(const HimNet&) = delete;

  bool ok() const { return ok_; }
  const std::string& host() const { return host_; }
  std::string hostAddress() const { return subnet_ + "1"; }
  std::string boardAddress(int i) const { return subnet_ + std::to_string(11 + i); }
  const std::string& boardNamespace(int i) const { return boards_.at(static_cast<std::size_t>(i)); }
  // Takes board i's link down or up (its end of the pair on the bridge).
  bool setBoardLink(int i, bool up) const {
    return run(inHost("ip link set zh" + tag_ + "v" + std::to_string(i) + (up ? " up" : " down")));
  }

  // A board in namespace i: its own portmapper, then zprnetboard with the arguments.
  Child startBoard(int i, const std::string& netboard, const std::string& arguments) const {
    const std::string script =
        "mount -t tmpfs tmpfs /run && { rpcbind -f -r & } && n=0; "
        "while [ ! -S /run/rpcbind.sock ] && [ $n -lt 3000 ]; do sleep 0.01; n=$((n+1)); done; exec " +
        netboard + " " + arguments;
    return Child({"ip", "netns", "exec", boardNamespace(i), "unshare", "--mount", "--propagation", "private", "sh",
                  "-c", script});
  }
  // A program in the host namespace.
  Child startInHost(std::vector<std::string> args) const {
    args.insert(args.begin(), {"ip", "netns", "exec", host_});
    return Child(args);
  }

  // Moves the calling thread (and the threads it starts later) into the host namespace.
  bool enterHost() {
    if (original_ < 0) original_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    const int fd = ::open(("/run/netns/" + host_).c_str(), O_RDONLY | O_CLOEXEC);
    const bool entered = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) ::close(fd);
    return entered;
  }
  void leaveHost() {
    if (original_ < 0) return;
    ::setns(original_, CLONE_NEWNET);
    ::close(original_);
    original_ = -1;
  }

 private:
  std::string inHost(const std::string& command) const { return "ip netns exec " + host_ + " " + command; }
  static void removeNamespace(const std::string& ns) {
    run("ip netns pids " + ns + " | xargs -r kill -9");
    run("ip netns del " + ns);
  }

  std::string tag_, subnet_, host_;
  std::vector<std::string> boards_;
  bool ok_ = false;
  int original_ = -1;
};

}  // namespace himnet

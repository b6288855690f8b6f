// Two boards joined by one fibre, for tests: each is started through the board launcher
// with a name of its own (carrying the test's pid) and a link line naming the other, and
// runs one disabled case of this executable. The pair waits for both, can kill one, and
// removes what the boards leave in /dev/shm (board memory, base module, the fibre), also
// when a board was killed or the test failed.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "zpr_basemod_abi.h"
#include "zpr_link_abi.h"

extern char** environ;

namespace linkpair {

inline std::string self_path() {
  char path[4096];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  path[n > 0 ? n : 0] = 0;
  return path;
}

inline std::string runtime_dir() {
  const char* d = std::getenv("ZPR_RUNTIME_DIR");
  return d && *d ? d : "/tmp/zephrun";
}

// The fibre's object name as the simulator builds it from the two endpoints.
inline std::string fibre_name(const std::string& a, const std::string& b) {
  std::string lo = a < b ? a : b, hi = a < b ? b : a;
  std::string n = std::string(ZPR_FIBRE_PREFIX) + lo + "-" + hi;
  for (size_t i = 1; i < n.size(); ++i)
    if (n[i] == ':') n[i] = '.';
  return n;
}

// The fibre is there and sized by its creator.
inline bool fibre_ready(const std::string& name) {
  int fd = shm_open(name.c_str(), O_RDONLY, 0);
  if (fd < 0) return false;
  struct stat st;
  const bool sized = fstat(fd, &st) == 0 && st.st_size >= static_cast<off_t>(sizeof(zpr_fibre));
  close(fd);
  return sized;
}

inline bool shm_exists(const std::string& name) {
  int fd = shm_open(name.c_str(), O_RDONLY, 0);
  if (fd < 0) return false;
  close(fd);
  return true;
}

struct Board {
  std::string name, partner;  // "board", "board:port"
  unsigned port = 0;
  pid_t launcher = -1;
  std::string log;
  int exit_code = -2;
  std::string out;
};

class Pair {
 public:
  // Board a's port pa is joined to board b's port pb.
  Pair(unsigned pa, unsigned pb) {
    std::string tag;  // this process's id in base 36: the names stay within 8 characters
    for (unsigned long v = static_cast<unsigned long>(getpid()); v || tag.empty(); v /= 36)
      tag.insert(tag.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[v % 36]);
    a_.name = "lkA" + tag;
    b_.name = "lkB" + tag;
    a_.port = pa;
    b_.port = pb;
    a_.partner = b_.name + ":" + std::to_string(pb);
    b_.partner = a_.name + ":" + std::to_string(pa);
  }
  Pair(const Pair&) = delete;
  Pair& operator=(const Pair&) = delete;
  ~Pair() {
    for (Board* x : {&a_, &b_})
      if (x->launcher > 0) {
        kill(x->launcher, SIGKILL);
        waitpid(x->launcher, nullptr, 0);
      }
    for (Board* x : {&a_, &b_}) {
      pid_t image = image_pid(*x);
      if (image > 0) kill(image, SIGKILL);
      shm_unlink(("/zpr." + x->name).c_str());
      shm_unlink((ZPR_BASEMOD_SHM_PREFIX + x->name).c_str());
      std::remove((runtime_dir() + "/boards/" + x->name).c_str());
      std::remove(x->log.c_str());
    }
    shm_unlink(fibre().c_str());
  }

  // Put before the link line of each board (a board description: "-p", "key = value").
  std::vector<std::string> launcher_args_a, launcher_args_b;

  Board& a() { return a_; }
  Board& b() { return b_; }
  std::string fibre() const {
    return fibre_name(a_.name + ":" + std::to_string(a_.port), b_.name + ":" + std::to_string(b_.port));
  }

  // Starts both boards, each running Launched.<case> with the extra environment; board b
  // runs exe_b when given (a partner of another board type), else this executable.
  bool start(const std::string& case_a, const std::string& case_b, const std::vector<std::string>& env = {},
             const std::string& exe_b = "") {
    return spawn(a_, case_a, env, self_path()) && spawn(b_, case_b, env, exe_b.empty() ? self_path() : exe_b);
  }

  // Waits for a board's launcher and collects its output.
  void wait(Board& x) {
    if (x.launcher <= 0) return;
    int status = 0;
    waitpid(x.launcher, &status, 0);
    x.launcher = -1;
    x.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::ifstream in(x.log);
    std::stringstream s;
    s << in.rdbuf();
    x.out = s.str();
  }
  void wait_both() {
    wait(a_);
    wait(b_);
  }

  // What both boards have written so far (for failure messages).
  std::string logs() const {
    std::string all;
    for (const Board* x : {&a_, &b_}) {
      std::ifstream in(x->log);
      std::stringstream s;
      s << in.rdbuf();
      all += "---- " + x->name + "\n" + s.str();
    }
    return all;
  }

  // The image process of a board, from its directory entry (0 when there is none).
  static pid_t image_pid(const Board& x) {
    std::ifstream in(runtime_dir() + "/boards/" + x.name);
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("pid=", 0) == 0) return static_cast<pid_t>(std::stol(line.substr(4)));
    return 0;
  }

  // Waits (bounded, real time) until the board's directory entry names its process.
  static pid_t wait_image(const Board& x) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      if (pid_t p = image_pid(x)) return p;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return 0;
  }

 private:
  bool spawn(Board& x, const std::string& which, const std::vector<std::string>& env, std::string exe) {
    x.log = "/tmp/zpr_linkpair_" + x.name + ".log";
    std::vector<std::string> args = {ZPR_BOARD_LAUNCHER, "-b", x.name};
    const std::vector<std::string>& extra = &x == &a_ ? launcher_args_a : launcher_args_b;
    args.insert(args.end(), extra.begin(), extra.end());
    for (std::string item : {std::string("-s"), "link " + std::to_string(x.port) + " = " + x.partner, std::string("--"),
                             exe, std::string("--gtest_also_run_disabled_tests"), "--gtest_filter=Launched." + which})
      args.push_back(item);
    std::vector<char*> argv;
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) envs.emplace_back(*e);
    for (const auto& e : env) envs.push_back(e);
    std::vector<char*> envp;
    for (auto& s : envs) envp.push_back(s.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, x.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    int rc = posix_spawn(&x.launcher, ZPR_BOARD_LAUNCHER, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) x.launcher = -1;
    return rc == 0;
  }

  Board a_, b_;
};

// The fibre as a third process sees it (plugging, inspection); null when it is not there.
class FibreView {
 public:
  explicit FibreView(const std::string& name) {
    int fd = shm_open(name.c_str(), O_RDWR, 0);
    if (fd < 0) return;
    // Its creator makes it empty and sizes it afterwards: a view of a page not yet there
    // would fault with SIGBUS.
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(sizeof(zpr_fibre))) {
      close(fd);
      return;
    }
    void* p = mmap(nullptr, sizeof(zpr_fibre), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (p != MAP_FAILED) f_ = static_cast<zpr_fibre*>(p);
  }
  ~FibreView() {
    if (f_) munmap(f_, sizeof(zpr_fibre));
  }
  FibreView(const FibreView&) = delete;
  FibreView& operator=(const FibreView&) = delete;
  zpr_fibre* get() const { return f_; }

 private:
  zpr_fibre* f_ = nullptr;
};

}  // namespace linkpair

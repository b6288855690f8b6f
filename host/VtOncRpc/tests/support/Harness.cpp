/*
 * Runs the surroundings that the tests need: a peer program in a child process, a pair of network
 * namespaces and a capture of event-log records. A peer announces itself through its standard
 * output and is told to end by the closing of its standard input, so its life follows that of the
 * owning object. The namespace names that TestNet makes go either to PeerProcess, which starts a
 * peer inside one, or to runIn, which runs a function there. Setup failures are kept as flags, so
 * a test has to look at ready() and ok() before it relies on either.
 */
#include "Harness.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace vtrpc::test {

std::string pipeSocketPath(const std::string& name) {
  const char* dir = std::getenv("ZPR_RUNTIME_DIR");
  return std::string(dir ? dir : "") + "/pipe." + std::to_string(::geteuid()) + "/" + name;
}

// Looks the path up in the kernel's table of Unix sockets instead of connecting, because a trial
// connection would be taken by the server as a client.
bool pipeListening(const std::string& path) {
  std::ifstream in("/proc/net/unix");
  std::string line;
  // The first line holds the column titles.
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string num, refs, proto, flags, type, state, inode, found;
    fields >> num >> refs >> proto >> flags >> type >> state >> inode >> found;
    // 0x10000 is the kernel's mark for a socket on which listen() was called. A socket that is
    // merely bound, or an accepted connection showing the same path, lacks it. Unnamed sockets
    // leave found empty and do not match.
    if (found == path && (std::stoul(flags, nullptr, 16) & 0x10000)) return true;
  }
  return false;
}

ReportCapture::ReportCapture() {
  zpr::eventlog::setSink([this](const zpr::eventlog::Record& r) {
    std::lock_guard lock(mutex_);
    records_.push_back(r);
  });
}

// The sink holds a pointer to this object, so it has to go before the mutex and the records do.
ReportCapture::~ReportCapture() { zpr::eventlog::setSink({}); }

std::vector<zpr::eventlog::Record> ReportCapture::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

std::vector<std::string> ReportCapture::messages() const {
  std::vector<std::string> texts;
  // records() hands back a copy, so the lock is not held while the texts are picked out.
  for (const auto& r : records())
    if (r.source == "rpc.dll" && r.strings.size() == 2) texts.push_back(r.strings[1]);
  return texts;
}

PeerProcess::PeerProcess(const std::vector<std::string>& args, const std::string& ns) {
  std::vector<std::string> argv;
  if (!ns.empty()) argv = {"/usr/sbin/ip", "netns", "exec", ns};
  argv.push_back(VTRPC_PEER_PATH);
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  // These pointers lead into the strings of argv, which must not change from here until the spawn.
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  int in[2], out[2];
  // Close-on-exec keeps the parent's ends out of the child; a child holding the write end of its
  // own input would never see it close. The copies made by dup2 onto 0 and 1 do not carry the
  // flag.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  if (posix_spawn(&pid_, cargv[0], &actions, nullptr, cargv.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  stdin_ = in[1];
  // Wait for "ready", at most 5 s.
  std::string seen;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (pid_ > 0 && seen.find("ready\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    // Polling in steps of 100 ms lets the loop notice the deadline although the peer stays silent.
    // The text is gathered in seen, since "ready" may arrive in pieces.
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) {
      char buffer[64];
      ssize_t n = ::read(out[0], buffer, sizeof buffer);
      if (n <= 0) break;
      seen.append(buffer, static_cast<size_t>(n));
    }
  }
  ::close(out[0]);
  ready_ = seen.find("ready\n") != std::string::npos;
}

PeerProcess::~PeerProcess() {
  if (stdin_ >= 0) ::close(stdin_);
  if (pid_ <= 0) return;
  // The peer has 200 times 10 ms, about 2 s, to end by itself before it is killed; both ways reap
  // it, so no zombie stays behind.
  for (int i = 0; i < 200; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

namespace {

bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

}  // namespace

bool canMakeNamespaces() { return ::geteuid() == 0 && ::access("/usr/sbin/ip", X_OK) == 0; }

TestNet::TestNet(const std::vector<std::string>& boardAddresses) {
  std::string id = std::to_string(::getpid());
  host_ = "zrpc" + id + "h";
  boards_ = "zrpc" + id + "b";
  // Clears namespaces of the same name left by an earlier process with this id; failure is the
  // normal case and is ignored.
  run("ip netns del " + host_);
  run("ip netns del " + boards_);
  std::string h = "zr" + id + "h", b = "zr" + id + "b";
  // The chain stops at the first command that fails. The route comes last because a route needs
  // its interface up, and it gives limited broadcasts a way out where no default route exists.
  ok_ = run("ip netns add " + host_) && run("ip netns add " + boards_) &&
        run("ip link add " + h + " netns " + host_ + " type veth peer name " + b + " netns " + boards_) &&
        run("ip -n " + host_ + " addr add 198.18.7.1/24 dev " + h) &&
        run("ip -n " + boards_ + " addr add 198.18.7.2/24 dev " + b) && run("ip -n " + host_ + " link set lo up") &&
        run("ip -n " + boards_ + " link set lo up") && run("ip -n " + host_ + " link set " + h + " up") &&
        run("ip -n " + boards_ + " link set " + b + " up") &&
        run("ip -n " + host_ + " route add 255.255.255.255/32 dev " + h);
  for (const auto& a : boardAddresses) ok_ = ok_ && run("ip -n " + boards_ + " addr add " + a + "/24 dev " + b);
}

TestNet::~TestNet() {
  run("ip netns del " + host_);
  run("ip netns del " + boards_);
}

void TestNet::runIn(const std::string& ns, const std::function<void()>& fn) {
  // setns moves just the calling thread, so the caller stays in its own namespace. The join keeps
  // the captured references valid while fn runs.
  std::thread worker([&] {
    int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    // Going on here would run fn in the machine's own network, hence the abort.
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) std::abort();
    ::close(fd);
    fn();
  });
  worker.join();
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace vtrpc::test

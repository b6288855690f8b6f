// ZephrunManagerServer as clients meet it, on a private bus: registration switches, bus
// activation by Python clients sharing the one server object, the single-instance guard,
// idle shutdown, "Force Shutdown" and SIGTERM under a client, and what reaches the debugger
// output.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "private_bus.hpp"
#include "zpr/win32/registry.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using namespace zpr::win32;

namespace {

// A spawned process with pipes on its standard streams. output gathers whatever readUntil takes
// in, stdout and stderr together. pid goes back to -1 once the process is reaped, and in goes to
// -1 once closed, so that nothing later signals or closes a number the system may have given to
// something else.
struct Child {
  pid_t pid = -1;
  int in = -1, out = -1;
  std::string output;

  // Reads until the text appears or the child closes its output.
  bool readUntil(const std::string& text) {
    char buf[512];
    // The search covers all that was gathered so far, so text that came with an earlier read is
    // found without reading again, and text split over two reads is still matched.
    while (output.find(text) == std::string::npos) {
      const ssize_t n = ::read(out, buf, sizeof buf);
      // 0 means that the last writer has closed its end, a negative result is a failed read. Both
      // give up, with what came before kept in output.
      if (n <= 0) return false;
      output.append(buf, std::size_t(n));
    }
    return true;
  }
  void closeInput() {
    if (in >= 0) ::close(in);
    in = -1;
  }
  int wait() {
    closeInput();
    // The text is one no child prints, so this reads to the end of the output. A child with much
    // to say is thus not blocked on a full pipe when waitpid is called, and output is complete for
    // the checks that follow.
    readUntil("\x01never");
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(out);
    pid = -1;
    // A normal exit gives its own code, a death by signal 128 plus the signal, as a shell reports
    // it: SIGKILL (9) becomes 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  // Waits for the end with a bound (no margin is timed: the bound only keeps a hang finite).
  std::optional<int> waitBounded(std::chrono::seconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    int status = 0;
    while (std::chrono::steady_clock::now() < until) {
      // With WNOHANG the call returns 0 while the child still runs, and its pid once, when it is
      // reaped.
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(20ms);
    }
    // pid is kept here, so the destructor still kills a child that overran its bound.
    return std::nullopt;
  }
  ~Child() {
    // Reached with a live child when an assertion leaves a test early. The check matters: kill
    // with -1 would signal every process the user may signal.
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (in >= 0) ::close(in);
  }
};

std::unique_ptr<Child> spawn(std::vector<std::string> argv, std::vector<std::pair<std::string, std::string>> env = {}) {
  int in[2], out[2];
  // Close-on-exec keeps these ends out of children spawned later. Otherwise a sibling could hold
  // the write end of this child's input, and closeInput would not bring it an end of file. The
  // copies dup2 makes below do not carry the flag and survive execv.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC)) return nullptr;
  auto c = std::make_unique<Child>();
  c->pid = fork();
  if (c->pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(out[1], 2);
    // Set after the fork, so the extra variables reach this child only and the test's own
    // environment stays as it was.
    for (auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    execv(args[0], args.data());
    // Only reached when execv failed. _exit skips the exit handlers and stream buffers copied from
    // the test process; the test sees exit code 127.
    _exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  c->in = in[1];
  c->out = out[0];
  return c;
}

// A file that does not exist yet reads as empty, which lets the waiting loops start before a
// server has written anything.
std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  // The search goes on one character after each match, so overlapping matches count too: "aa"
  // occurs twice in "aaa".
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

const std::string kClsidKey = "CLSID\\{3D5ACF20-D059-406C-8A0A-C7EB0DCBA494}";
const std::string kProgId = "ZephrunManagerServer.ZephrunManagerServer.1.8";
const std::string kSettings = "SOFTWARE\\Vantor\\Zephrun\\Installations\\1.8\\Settings";

// Each test has its own directory, private bus and registration. The environment is set before the
// bus is made, since servers started by the bus take it from there.
class ManagerServer : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zpr-manager-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    dir_ = tmpl;
    // Servers of this run (also those the bus starts) use their own instance mutex,
    // debugger output and product log.
    setenv("ZPR_OBJECT_NAMESPACE", ("it_manager." + std::to_string(getpid())).c_str(), 1);
    setenv("ZPR_DEBUG_OUTPUT", debugFile().c_str(), 1);
    setenv("ZPR_MSGSVC_LOG", (dir_ / "msgsvc.log").c_str(), 1);
    bus_ = std::make_unique<zpr::com::testing::PrivateBus>();
    // The registration test must start with nothing registered, as it checks that the service
    // directory is empty after each removal. The other tests need the server registered before a
    // client can activate it.
    const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    if (!test.starts_with("Registration")) { ASSERT_EQ(reg("/RegServer"), 0); }
  }
  void TearDown() override {
    bus_.reset();
    unsetenv("ZPR_DEBUG_OUTPUT");
    unsetenv("ZPR_MSGSVC_LOG");
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path debugFile() const { return dir_ / "debug.txt"; }
  std::string debug() const { return readFile(debugFile()); }
  std::unique_ptr<Child> server(std::vector<std::pair<std::string, std::string>> env = {}) {
    return spawn({ZPR_MANAGER_SERVER}, std::move(env));
  }
  int reg(const std::string& flag) { return spawn({ZPR_MANAGER_SERVER, flag})->wait(); }
  std::unique_ptr<Child> python(const std::string& mode) {
    return spawn({"/usr/bin/python3.11", ZPR_MANAGER_PYTHON_CLIENT, ZPR_COM_PYTHON_DIR, mode, toolsPath()});
  }
  static std::string toolsPath() {
    // Two levels above the server binary: /x/bin/server gives /x/Python/Tools.
    return (fs::path(ZPR_MANAGER_SERVER).parent_path().parent_path() / "Python" / "Tools").string();
  }
  bool waitForDebug(const std::string& text, std::size_t times = 1) {
    // 3000 rounds of 20 ms, so about a minute at the least before giving up. times is counted over
    // the whole file, including lines of earlier servers in the same test.
    for (int i = 0; i < 3000; ++i) {
      if (count(debug(), text) >= times) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  bool waitForFile(const fs::path& file, const std::string& text) {
    for (int i = 0; i < 3000; ++i) {
      if (readFile(file).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  fs::path dir_;
  std::unique_ptr<zpr::com::testing::PrivateBus> bus_;
};

}  // namespace

TEST_F(ManagerServer, RegistrationSwitchesWriteAndRemoveWithoutRunning) {
  const fs::path service = bus_->dir() / "services";
  struct Row {
    std::string reg, unreg;
    bool perUser;
  } rows[] = {{"/RegServer", "/UnregServer", false},
              {"-regserver", "-UNREGSERVER", false},
              {"/RegServerPerUser", "/UnregServerPerUser", true}};
  for (const auto& r : rows) {
    ASSERT_EQ(reg(r.reg), 0) << r.reg;
    // The per-user switches must write below the user's root, the others below the machine's; the
    // lookups through HKEY_CLASSES_ROOT are the same for both.
    const HKEY root = r.perUser ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
    std::string value;
    EXPECT_TRUE(regReadString(root, "Software\\Classes\\" + kClsidKey + "\\LocalServer32", "", value)) << r.reg;
    EXPECT_NE(value.find("ZephrunManagerServer"), std::string::npos);
    EXPECT_TRUE(regReadString(HKEY_CLASSES_ROOT, kProgId + "\\CLSID", "", value));
    EXPECT_TRUE(regReadString(HKEY_CLASSES_ROOT, "AppID\\ZephrunManagerServer.EXE", "AppID", value));
    EXPECT_EQ(value, "{2C327EF0-BB23-4C5F-B75F-B8808CA7892C}");
    EXPECT_FALSE(fs::is_empty(service)) << r.reg;
    ASSERT_EQ(reg(r.unreg), 0) << r.unreg;
    EXPECT_FALSE(regReadString(root, "Software\\Classes\\" + kClsidKey + "\\LocalServer32", "", value)) << r.unreg;
    EXPECT_FALSE(regReadString(HKEY_CLASSES_ROOT, "AppID\\ZephrunManagerServer.EXE", "AppID", value));
    EXPECT_TRUE(fs::is_empty(service)) << r.unreg;
  }
  // No loop ran: nothing took the instance mutex or exited from the loop.
  EXPECT_EQ(count(debug(), "has exited"), 0u) << debug();
  // This is the line the other tests wait for as the sign that a server is up.
  EXPECT_EQ(count(debug(), "plain mutex"), 0u) << debug();
}

TEST_F(ManagerServer, PythonClientsShareTheActivatedServer) {
  auto holder = python("hold");
  ASSERT_TRUE(holder->readUntil("ready")) << holder->output;
  auto basic = python("basic");
  EXPECT_EQ(basic->wait(), 0) << basic->output;
  EXPECT_NE(basic->output.find("ok"), std::string::npos) << basic->output;
  // The second client has released everything; the first still reaches the same server.
  EXPECT_EQ(holder->wait(), 0) << holder->output;
  EXPECT_NE(holder->output.find("after: ok"), std::string::npos) << holder->output;
  // One such line for two clients shows that a single server was started for both.
  EXPECT_EQ(count(debug(), "plain mutex"), 1u) << debug();
  // With no client left, the server ends by itself.
  EXPECT_TRUE(waitForDebug("has exited")) << debug();
  const std::string log = readFile(dir_ / "msgsvc.log");
  // These are the codes a failing interpreter leaves in the log, as
  // WithoutItsInterpreterTheServerRunsOn provokes them; here it must have come up.
  EXPECT_EQ(log.find("72.132 "), std::string::npos) << log;
  EXPECT_EQ(log.find("72.133 "), std::string::npos) << log;
}

TEST_F(ManagerServer, SingleInstanceAndAKilledHolder) {
  auto first = server();
  ASSERT_TRUE(waitForDebug("plain mutex"));
  auto holder = python("hold");  // keeps the first server from its idle end
  ASSERT_TRUE(holder->readUntil("ready")) << holder->output;
  const auto t0 = std::chrono::steady_clock::now();
  auto second = server();
  const auto rc = second->waitBounded(120s);
  ASSERT_TRUE(rc.has_value());
  // An exit status carries only the low eight bits, so 0x80004005 arrives as 5.
  EXPECT_EQ(*rc, 0x80004005 & 0xFF);  // E_FAIL as the exit code
  // The second server does not give up at once but waits for the mutex until its time-out; only a
  // lower bound is checked, as a busy machine may take longer.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 9s);
  EXPECT_NE(debug().find("Cannot get mutex ownership due to time-out."), std::string::npos) << debug();
  EXPECT_EQ(::kill(first->pid, 0), 0) << "the first server went away";

  ::kill(first->pid, SIGKILL);
  ::waitpid(first->pid, nullptr, 0);
  // Reaped by hand above, so the destructor must not signal this pid again.
  first->pid = -1;
  EXPECT_EQ(holder->wait(), 0) << holder->output;
  // The HRESULT for an unavailable RPC server: the client gets an error from its call, and is not
  // left hanging.
  EXPECT_NE(holder->output.find("after: 0x800706BA"), std::string::npos) << holder->output;

  // The next one takes over the abandoned mutex and, without clients, ends on its own.
  const auto exitedBefore = count(debug(), "has exited");
  const auto t1 = std::chrono::steady_clock::now();
  auto third = server();
  const auto rc3 = third->waitBounded(120s);
  ASSERT_TRUE(rc3.has_value());
  EXPECT_EQ(*rc3, 0) << debug();
  EXPECT_GE(std::chrono::steady_clock::now() - t1, 5s);
  // Compared with the earlier count because all servers of this test share one debug file.
  EXPECT_EQ(count(debug(), "has exited"), exitedBefore + 1) << debug();
}

TEST_F(ManagerServer, ForceShutdownEndsTheServerUnderAClient) {
  auto s = server({{"ZPR_TRAY_COMMAND", "32772"}});
  ASSERT_TRUE(waitForDebug("plain mutex"));
  auto holder = python("hold");
  ASSERT_TRUE(holder->readUntil("ready")) << holder->output;
  ::kill(s->pid, SIGUSR1);  // the tray's right click; the menu answers "Force Shutdown"
  // The holder's input is still open here, so the server ends with a client connected and not
  // through its idle end.
  const auto rc = s->waitBounded(120s);
  ASSERT_TRUE(rc.has_value());
  EXPECT_EQ(*rc, 0);
  EXPECT_EQ(holder->wait(), 0) << holder->output;
  EXPECT_NE(holder->output.find("after: 0x800706BA"), std::string::npos) << holder->output;
  EXPECT_NE(readFile(dir_ / "msgsvc.log").find("warning 72.101 "), std::string::npos);
}

// A stop by SIGTERM (a script's clean-up, a user's kill) under a client ends the server as
// its quit does: in order, with nothing of its named objects left in /dev/shm.
TEST_F(ManagerServer, SigtermEndsTheServerInOrderUnderAClient) {
  auto s = server();
  ASSERT_TRUE(waitForDebug("plain mutex"));
  auto holder = python("hold");
  ASSERT_TRUE(holder->readUntil("ready")) << holder->output;
  ::kill(s->pid, SIGTERM);
  const auto rc = s->waitBounded(120s);
  ASSERT_TRUE(rc.has_value());
  // 0 and not 143 (128 + 15), which waitBounded would give had the signal itself killed the
  // process.
  EXPECT_EQ(*rc, 0) << debug();
  EXPECT_EQ(holder->wait(), 0) << holder->output;
  // The dots on both sides keep a namespace ending in 123 from matching objects of one ending in
  // 1234.
  const std::string ours = "." + std::string(std::getenv("ZPR_OBJECT_NAMESPACE")) + ".";
  for (const auto& e : fs::directory_iterator("/dev/shm"))
    EXPECT_EQ(e.path().filename().string().find(ours), std::string::npos) << e.path() << " was left";
}

TEST_F(ManagerServer, WithoutItsInterpreterTheServerRunsOn) {
  struct Row {
    const char* fault;
    const char* message;
  } rows[] = {{"create", "error 72.132 "}, {"initialize", "error 72.133 "}};
  for (const auto& r : rows) {
    // Otherwise the second row would find the first server's "info 72.68" line and go on before
    // its own server is ready.
    fs::remove(dir_ / "msgsvc.log");
    auto s = server({{"ZPR_MANAGER_PYTHON_FAULT", r.fault}});
    // Its loop runs once it owns the bus name, so the client cannot start another server.
    ASSERT_TRUE(waitForFile(dir_ / "msgsvc.log", "info 72.68 ")) << r.fault;
    auto client = python("nopython");
    EXPECT_EQ(client->wait(), 0) << r.fault << ": " << client->output;
    const auto rc = s->waitBounded(120s);
    ASSERT_TRUE(rc.has_value());
    EXPECT_EQ(*rc, 0);
    const std::string log = readFile(dir_ / "msgsvc.log");
    EXPECT_NE(log.find(r.message), std::string::npos) << r.fault << ": " << log;
  }
}

TEST_F(ManagerServer, TraceLinesFollowTheLoggingSetting) {
  // Off comes first, because the pass with logging on writes the setting and leaves it there.
  for (const bool on : {false, true}) {
    fs::remove(debugFile());
    if (on) regWriteString(HKEY_LOCAL_MACHINE, kSettings, "ZPRServerLogging", "1");
    auto s = server();
    // No client ever connects, so the server ends by itself and its debug output is complete when
    // read.
    const auto rc = s->waitBounded(120s);
    ASSERT_TRUE(rc.has_value());
    EXPECT_EQ(*rc, 0);
    const std::string d = debug();
    EXPECT_NE(d.find("ZPR: create a plain mutex for ZPRM Server."), std::string::npos) << d;
    EXPECT_NE(d.find("ZPR: <-- Zephrun Manager v1.8 has exited.\n"), std::string::npos) << d;
    if (!on) {
      EXPECT_EQ(d.find("tick["), std::string::npos) << d;
    } else {
      EXPECT_NE(d.find("ZPR:  tick["), std::string::npos) << d;
      EXPECT_NE(d.find("Logging is enabled."), std::string::npos) << d;
      EXPECT_NE(d.find("ZPR: --> Zephrun Manager v1.8 will be start.\nZPR: \n"), std::string::npos) << d;
    }
  }
}

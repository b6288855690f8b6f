// File transfer to boards against a real FTP server on loopback (pyftpdlib), started for
// each test on a port the system picks; scripted peers for hung boards.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <sstream>
#include <thread>

#include "AliveCounterTable.h"
#include "BoardFtpClient.h"
#include "ChildProcess.h"
#include "ScriptedFtpServer.h"
#include "TempDir.h"
#include "VtErrorHandling/VtCErrorListPool.h"
#include "VtOncRpc/VtHIMNLAliveCounter.h"
#include "VtOncRpc/VtHIMNLFileTransfer.h"

using namespace vtnet::test;
using namespace VtNHIMNLFileTransfer;

namespace {

constexpr const char* kUser = "tester";
constexpr const char* kPassword = "pw-for-tests";

// Splits at newlines and drops them. A final newline adds no empty entry: "a\nb\n" gives two
// lines, and so does "a\nb".
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Sets a file's (or link's) modification time to a day at noon UTC.
void setDate(const std::string& path, int year, int month, int day) {
  // The tm fields count years from 1900 and months from 0, so 2013-01-25 is stored as 113, 0, 25.
  // timegm reads them as UTC whatever the local time zone is.
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = 12;
  const timespec when{timegm(&t), 0};
  const timespec times[2] = {when, when};
  // Without AT_SYMLINK_NOFOLLOW, dating a link would change the date of its target, and the
  // listing test would find the link's date on DATA.
  utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// Gives each test its own FTP server process, its own pair of directories (root is the board's
// side, local the host's) and one handle to that server. The transfer settings are global to the
// process, so they are saved in SetUp and put back in TearDown.
class FileTransfer : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps test processes that run at the same time from refreshing
    // each other's alive counters.
    const std::string table = "vtnet.ft." + std::to_string(::getpid());
    ASSERT_TRUE(vtnet::alive::useTable(pool, table.c_str()));
    original_ = VtHIMNL_getFileTransferSettings();
    // The log lies in local, so a test that counts the entries of that directory must count it
    // too.
    log_ = local / "commands.log";
    server_ = std::make_unique<ChildProcess>(std::vector<std::string>{VTNET_PYTHON, VTNET_FTP_SERVER, "--root",
                                                                      root.path(), "--log", log_, "--user", kUser,
                                                                      "--password", kPassword});
    // The first line the server prints is its port. An empty line has to stop the setup here,
    // since std::stoi throws on empty text.
    const std::string port = server_->readLine(20000);
    ASSERT_FALSE(port.empty()) << "the FTP server did not start (is python3-pyftpdlib installed?)";
    Settings s = original_;
    s.userName = kUser;
    s.password = kPassword;
    s.port = static_cast<std::uint16_t>(std::stoi(port));
    // This must come before the handle is created: a handle keeps the port and login that were set
    // at its creation, and later changes affect new handles.
    VtHIMNL_setFileTransferSettings(s);
    ASSERT_EQ(VtHIMNL_createFTClientHandle(pool, "127.0.0.1", &handle), 0);
  }
  void TearDown() override {
    // TearDown also runs after a failed SetUp, when handle may still be null.
    if (handle) VtHIMNL_deleteFTClientHandle(pool, handle);
    VtHIMNL_setFileTransferSettings(original_);
  }

  // The commands the server received since the last call.
  std::vector<std::string> commands() {
    // Reading empties the log, so each call covers just the operations since the one before. A
    // test can also call this and drop the result to skip commands it does not want to compare.
    const auto out = lines(readFile(log_));
    ::truncate(log_.c_str(), 0);
    return out;
  }
  // Wraps the expected commands in the login and the quit, because every exported operation runs a
  // session of its own. For example, session({"CWD /", "mkd DATA"}, false) expects USER, PASS, CWD
  // /, mkd DATA, quit. File transfers also switch to binary with TYPE I; directory commands,
  // deletes and listings do not.
  std::vector<std::string> session(std::vector<std::string> middle, bool binary = true) {
    std::vector<std::string> out = {std::string("USER ") + kUser, "PASS ******"};
    if (binary) out.push_back("TYPE I");
    out.insert(out.end(), middle.begin(), middle.end());
    out.push_back("quit");
    return out;
  }
  // The last recorded error: code, its text parameter and its integer parameter. The pool is
  // emptied, since a list keeps one of consecutive errors with the same code.
  std::tuple<std::uint32_t, std::string, long> lastError() {
    const VtCError* e = pool.getLastError();
    if (!e) return {0, "", 0};
    const char* text = "";
    long value = 0;
    // The type of the second argument selects the parameter, so index 1 names both the first text
    // and the first integer.
    e->getAdditionalParameter(1, text);
    e->getAdditionalParameter(1, value);
    // The text is copied into a std::string before the reset, as the pointer belongs to the error
    // entry in the pool.
    std::tuple<std::uint32_t, std::string, long> result{e->getErrorCode(), text ? text : "", value};
    pool.reset();
    return result;
  }

  VtCErrorListPool pool{1, 20, 4, 300, 0};
  TempDir root, local;
  void* handle = nullptr;

 private:
  Settings original_;
  std::string log_;
  // Declared last and so destroyed first, while the directories the server works in still exist.
  std::unique_ptr<ChildProcess> server_;
};

TEST_F(FileTransfer, PutGetDirectoriesAndDelete) {
  std::string content(5000, '\0');
  // 31 is odd, so the pattern runs through all 256 byte values before it repeats (7, 38, 69 and so
  // on). Zero bytes and line ends are among them, and a transfer that converted text would change
  // the content.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 + 7);
  writeFile(local / "image.bin", content);
  // Being static, the vector can be used by a lambda without captures, which converts to the plain
  // function pointer putFile takes. It is cleared because it outlives a run of the test.
  static std::vector<int> progress;
  progress.clear();
  // Packs both arguments into one number: 5000 bytes with user value 7 are noted as 500007.
  const auto note = [](int bytes, int user) { progress.push_back(bytes * 100 + user); };

  ASSERT_EQ(VtHIMNL_putFile(pool, 0, handle, local.path().c_str(), "image.bin", "/", "board.bin", note, 7), 5000);
  EXPECT_EQ(readFile(root / "board.bin"), content);
  EXPECT_EQ(commands(), session({"CWD /", "PASV", "STOR board.bin"}));
  // 5000 bytes are four full chunks (4096) and a rest of 904, hence five calls. The byte count
  // passed is a running total, as the last one is 5000.
  ASSERT_EQ(progress.size(), 5u);  // chunks of 1024 bytes
  EXPECT_EQ(progress.back(), 5000 * 100 + 7);

  ASSERT_EQ(VtHIMNL_getFile(pool, 0, handle, "/", "board.bin", local.path().c_str(), "copy.bin", nullptr, 0), 5000);
  EXPECT_EQ(readFile(local / "copy.bin"), content);
  EXPECT_EQ(commands(), session({"CWD /", "PASV", "RETR board.bin"}));

  ASSERT_EQ(VtHIMNL_makeDir(pool, 0, handle, "/", "DATA"), 0);
  EXPECT_TRUE(std::filesystem::is_directory(root / "DATA"));
  EXPECT_EQ(commands(), session({"CWD /", "mkd DATA"}, false));

  // A null target name means the file keeps its source name, here image.bin inside /DATA. The get
  // below does the same in the other direction.
  ASSERT_EQ(VtHIMNL_putFile(pool, 0, handle, local.path().c_str(), "image.bin", "/DATA", nullptr, nullptr, 0), 5000);
  EXPECT_EQ(readFile(root / "DATA/image.bin"), content);
  commands();
  ASSERT_EQ(VtHIMNL_getFile(pool, 0, handle, "/DATA", "image.bin", local.path().c_str(), nullptr, nullptr, 0), 5000);
  EXPECT_EQ(readFile(local / "image.bin"), content);
  EXPECT_EQ(commands(), session({"CWD /DATA", "PASV", "RETR image.bin"}));

  ASSERT_EQ(VtHIMNL_deleteFile(pool, 0, handle, "/DATA", "image.bin"), 0);
  EXPECT_FALSE(std::filesystem::exists(root / "DATA/image.bin"));
  EXPECT_EQ(commands(), session({"CWD /DATA", "dele image.bin"}, false));

  // The directory can be removed now because the delete above has emptied it; rmd refuses a
  // directory with entries.
  ASSERT_EQ(VtHIMNL_removeDir(pool, 0, handle, "/", "DATA"), 0);
  EXPECT_FALSE(std::filesystem::exists(root / "DATA"));
  EXPECT_EQ(commands(), session({"CWD /", "rmd DATA"}, false));
  EXPECT_EQ(pool.getErrorCount(), 0u);

  // Every success refreshed the board's counter: alive once.
  EXPECT_EQ(VtHIMNL_isAlive(pool, inet_addr("127.0.0.1")), 1u);
  // Asking uses the refresh up: a second call without a transfer in between answers 0.
  EXPECT_EQ(VtHIMNL_isAlive(pool, inet_addr("127.0.0.1")), 0u);
}

TEST_F(FileTransfer, ListingInTheHostForm) {
  std::filesystem::create_directory(root / "DATA");
  writeFile(root / "my file.txt", std::string(1234, 'x'));
  // The target is the relative text "DATA". A link's size is the length of that text, which is why
  // the expected line for it shows 4.
  std::filesystem::create_symlink("DATA", root / "link");
  // Dates are set once everything has been created, since writing a file sets its time to now.
  setDate(root / "DATA", 2013, 1, 25);
  setDate(root / "my file.txt", 2012, 12, 3);
  setDate(root / "link", 2011, 7, 9);
  struct stat dir {};
  ASSERT_EQ(::stat((root / "DATA").c_str(), &dir), 0);
  char dataLine[64];
  // The size of a directory depends on the file system, so it is measured and not written down.
  // %10llu pads it on the left to ten places, like "      1234" in the file's line.
  std::snprintf(dataLine, sizeof dataLine, "4|%10llu|0|2013-01-25|DATA", static_cast<unsigned long long>(dir.st_size));
  // Already in sorted order, as '4' < '8' < 'A' in ASCII; the received lines are sorted before the
  // comparison.
  const std::vector<std::string> expected = {dataLine, "8|      1234|0|2012-12-03|my file.txt",
                                             "A|         4|0|2011-07-09|link"};
  char out[4096];
  std::uint32_t size = sizeof out;
  ASSERT_EQ(VtHIMNL_listDir(pool, 0, handle, "/", out, &size), 0);
  auto got = lines(out);
  std::sort(got.begin(), got.end());  // the server lists in directory order
  EXPECT_EQ(got, expected);
  // lines() hides a final newline, so the end of the last entry is checked apart.
  EXPECT_EQ(std::string(out).back(), '\n');
  EXPECT_GT(size, std::string(out).size());  // the board's raw listing length is left in size
  EXPECT_EQ(commands(), session({"PASV", "LIST /"}, false));

  for (std::uint32_t small : {40u, 0u}) {  // too small for the board's listing
    // size is both capacity and result, so it must be set again before each call.
    size = small;
    EXPECT_EQ(VtHIMNL_listDir(pool, 0, handle, "/", out, &size), -11) << small;
    EXPECT_EQ(lastError(), std::make_tuple(StepFailed, std::string("DoList"), -11L)) << small;
  }
}

TEST_F(FileTransfer, RefusedStoresAndNoServer) {
  writeFile(local / "full.bin", "data");
  writeFile(local / "denied.bin", "data");
  // Both files hold the same data and go to the same directory, so the name alone decides how the
  // server refuses. A refusal by the server comes back as its negated reply code: reply 552 gives
  // -552. It is recorded as DiskFull, while 553 becomes StepFailed with the step's name.
  EXPECT_EQ(VtHIMNL_putFile(pool, 0, handle, local.path().c_str(), "full.bin", "/", nullptr, nullptr, 0), -552);
  EXPECT_EQ(std::get<0>(lastError()), DiskFull);
  EXPECT_EQ(commands(), session({"CWD /", "PASV", "STOR full.bin"}));
  EXPECT_EQ(VtHIMNL_putFile(pool, 0, handle, local.path().c_str(), "denied.bin", "/", nullptr, nullptr, 0), -553);
  EXPECT_EQ(lastError(), std::make_tuple(StepFailed, std::string("DoPut"), -553L));
  // Failures on the host's side have small numbers instead of reply codes: -9 for a local file
  // that is absent, -7 for a local directory that is absent. The step name tells where it stopped.
  EXPECT_EQ(VtHIMNL_putFile(pool, 0, handle, local.path().c_str(), "absent.bin", "/", nullptr, nullptr, 0), -9);
  EXPECT_EQ(lastError(), std::make_tuple(StepFailed, std::string("DoPut"), -9L));
  EXPECT_EQ(VtHIMNL_putFile(pool, 0, handle, "/no/such/dir", "full.bin", "/", nullptr, nullptr, 0), -7);
  EXPECT_EQ(lastError(), std::make_tuple(StepFailed, std::string("DoLCD"), -7L));
  EXPECT_EQ(VtHIMNL_isAlive(pool, inet_addr("127.0.0.1")), 0u);  // no success, no refresh

  Settings s = VtHIMNL_getFileTransferSettings();
  s.port = unusedPort();
  VtHIMNL_setFileTransferSettings(s);
  void* nowhere = nullptr;
  // The fixture's handle still points to the running server, so the new port needs a new handle.
  ASSERT_EQ(VtHIMNL_createFTClientHandle(pool, "127.0.0.1", &nowhere), 0);
  EXPECT_EQ(VtHIMNL_makeDir(pool, 0, nowhere, "/", "x"), -1);
  EXPECT_EQ(lastError(), std::make_tuple(StepFailed, std::string("DoOpen"), -1L));
  EXPECT_EQ(VtHIMNL_deleteFTClientHandle(pool, nowhere), 0);
}

// A board that ends the data connection of a store halfway says why in its final reply; that
// reply is what the caller learns, a full disk in particular.
TEST_F(FileTransfer, AStoreCutOffByTheBoardReportsItsReply) {
  writeFile(local / "large.bin", std::string(16u << 20, 'L'));  // more than the connection buffers hold
  struct Case {
    const char* reply;
    std::int32_t result;
    std::uint32_t code;
  } cases[] = {{"552 storage allocation exceeded\r\n", -552, DiskFull},
               {"451 local error in processing\r\n", -451, StepFailed}};
  for (const Case& c : cases) {
    ScriptedFtpServer board([&](ScriptedFtpServer& s) {
      s.reply("220 board ready\r\n");
      // The script follows the order in which the client sends its commands. A wrong or missing
      // command ends it, and the put then fails the comparison of results below.
      if (!s.answer("USER", "331 password please\r\n") || !s.answer("PASS", "230 in\r\n") ||
          !s.answer("TYPE", "200 binary\r\n") || !s.answer("CWD", "250 ok\r\n") || s.command() != "PASV")
        return;
      Fd listener = s.passive();
      if (!s.answer("STOR", "150 send it\r\n")) return;
      Fd data = acceptWithin(listener.get(), 5000);
      // Takes at most 2048 of the 16 MiB, so the client is still sending when the connection goes
      // away.
      char chunk[2048];
      ::recv(data.get(), chunk, sizeof chunk, 0);
      // Linger switched on with a time of 0 makes the close send a reset instead of an orderly
      // end, so the client's send fails.
      const linger reset{1, 0};
      setsockopt(data.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      data.reset();
      // The reply follows the reset, so the client has to read the control connection even after
      // its send has failed.
      s.reply(c.reply);
      s.answer("quit", "221 bye\r\n");
    });
    Settings settings = VtHIMNL_getFileTransferSettings();
    settings.port = board.port();
    settings.replyMs = 2000;
    VtHIMNL_setFileTransferSettings(settings);
    void* boardHandle = nullptr;
    ASSERT_EQ(VtHIMNL_createFTClientHandle(pool, "127.0.0.1", &boardHandle), 0);
    EXPECT_EQ(VtHIMNL_putFile(pool, 0, boardHandle, local.path().c_str(), "large.bin", "/", nullptr, nullptr, 0),
              c.result);
    const auto [code, step, value] = lastError();
    EXPECT_EQ(code, c.code);
    // Step name and value are compared for StepFailed; a full disk is told by its code alone.
    if (c.code == StepFailed) {
      EXPECT_EQ(step, "DoPut");
      EXPECT_EQ(value, c.result);
    }
    EXPECT_EQ(VtHIMNL_deleteFTClientHandle(pool, boardHandle), 0);
  }
}

TEST_F(FileTransfer, RefusedGetLeavesTheLocalFileIntact) {
  writeFile(local / "config.txt", "the old configuration");
  EXPECT_EQ(VtHIMNL_getFile(pool, 0, handle, "/", "missing.txt", local.path().c_str(), "config.txt", nullptr, 0), -550);
  EXPECT_EQ(lastError(), std::make_tuple(StepFailed, std::string("DoGet"), -550L));
  EXPECT_EQ(readFile(local / "config.txt"), "the old configuration");
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(local.path())) ++entries;
  EXPECT_EQ(entries, 2u);  // the file and the command log, no partial file
  // A complete copy does replace it, and keeps its permissions.
  ::chmod((local / "config.txt").c_str(), 0640);
  writeFile(root / "config.txt", "the new configuration");
  // 21 is the length of "the new configuration". The null name makes the copy land on config.txt,
  // the file whose permissions were just set to 0640.
  EXPECT_EQ(VtHIMNL_getFile(pool, 0, handle, "/", "config.txt", local.path().c_str(), nullptr, nullptr, 0), 21);
  EXPECT_EQ(readFile(local / "config.txt"), "the new configuration");
  struct stat st {};
  ::stat((local / "config.txt").c_str(), &st);
  // The mask removes the file type bits that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// A listing cut off by the client ends with the server's final reply read: the get that
// follows on the same control connection gets its own replies.
TEST_F(FileTransfer, ACutOffListingKeepsTheControlConnectionInStep) {
  // 200 entries make a listing far longer than the 64 bytes offered below.
  for (int i = 0; i < 200; ++i) writeFile(root / ("file-" + std::to_string(i) + ".txt"), "x");
  writeFile(root / "board.bin", "the board's file");
  // Uses the client class directly, because the exported calls log in anew for each operation and
  // would never reuse a control connection after a listing.
  vtnet::ftp::BoardFtpClient c(VtHIMNL_getFileTransferSettings().port);
  ASSERT_EQ(c.DoOpen("127.0.0.1"), 0);
  ASSERT_EQ(c.DoLogin((std::string("user ") + kUser + ":" + kPassword).c_str()), 0);
  ASSERT_EQ(c.DoBinary(), 0);
  char small[64];
  std::uint32_t size = sizeof small;
  EXPECT_EQ(c.DoList("ls", small, &size), vtnet::ftp::BoardFtpClient::ListingTooLarge);
  ASSERT_EQ(c.DoLCD(local.path().c_str()), 0);
  // If the listing's final reply were still unread, this get would take it for the answer to its
  // own first command, and the replies would stay one behind. 16 is the length of "the board's
  // file".
  EXPECT_EQ(c.DoGet("board.bin", "copy.bin", nullptr, 0), 16);
  EXPECT_EQ(readFile(local / "copy.bin"), "the board's file");
  EXPECT_EQ(c.DoClose(), 0);
}

TEST_F(FileTransfer, WrongLoginIsReportedWithoutTheLogin) {
  Settings s = VtHIMNL_getFileTransferSettings();
  s.password = "wrong-secret";
  VtHIMNL_setFileTransferSettings(s);
  void* wrong = nullptr;
  // The fixture's handle keeps the right password, so the wrong one needs a handle made after the
  // change.
  ASSERT_EQ(VtHIMNL_createFTClientHandle(pool, "127.0.0.1", &wrong), 0);
  EXPECT_EQ(VtHIMNL_makeDir(pool, 0, wrong, "/", "x"), -530);
  const VtCError* e = pool.getLastError();
  ASSERT_NE(e, nullptr);
  // These texts must be read before lastError(), which resets the pool that e points into.
  for (const char* text : {e->getErrorString(), e->getHostErrorString(), e->getFunctionName()})
    EXPECT_EQ(std::string(text ? text : "").find("wrong-secret"), std::string::npos);
  EXPECT_EQ(lastError(), std::make_tuple(StepFailed, std::string("DoLogin"), -530L));
  EXPECT_EQ(VtHIMNL_deleteFTClientHandle(pool, wrong), 0);
  EXPECT_EQ(Settings{}.password, "qvz");  // the built-in default stays the default
}

TEST_F(FileTransfer, InvalidHandles) {
  // A null handle is refused with -1 and an InvalidHandle entry. lastError() empties the pool in
  // between, so the second check cannot see the first entry.
  EXPECT_EQ(VtHIMNL_makeDir(pool, 0, nullptr, "/", "x"), -1);
  EXPECT_EQ(std::get<0>(lastError()), InvalidHandle);
  EXPECT_EQ(VtHIMNL_deleteFTClientHandle(pool, nullptr), -1);
  EXPECT_EQ(std::get<0>(lastError()), InvalidHandle);
  void* h = nullptr;
  EXPECT_EQ(VtHIMNL_createFTClientHandle(pool, nullptr, &h), -1);
}

// A board that never answers holds the lock only as long as its waits are bounded; others
// waiting meanwhile give up after their own limit.
TEST_F(FileTransfer, AHungBoardDelaysOthersOnlyWithinBounds) {
  ScriptedFtpServer hung([](ScriptedFtpServer& s) { s.command(5000); });  // never greets
  Settings s = VtHIMNL_getFileTransferSettings();
  const Settings working = s;
  s.port = hung.port();
  // This wait must be longer than the lock wait of 100 set below. The hung operation then holds
  // the lock for about 800 ms while the other gives up after 100; with the values the other way
  // round, the second call could get the lock.
  s.replyMs = 800;
  VtHIMNL_setFileTransferSettings(s);
  void* hungHandle = nullptr;
  ASSERT_EQ(VtHIMNL_createFTClientHandle(pool, "127.0.0.1", &hungHandle), 0);
  s = working;
  s.lockWaitMs = 100;
  VtHIMNL_setFileTransferSettings(s);
  void* impatient = nullptr;
  ASSERT_EQ(VtHIMNL_createFTClientHandle(pool, "127.0.0.1", &impatient), 0);

  // The thread records into its own pool, so its error does not mix with the one lastError() reads
  // and clears on the main thread.
  VtCErrorListPool hungPool(1, 20, 4, 300, 0);
  std::int32_t hungResult = 0;
  std::thread slow([&] { hungResult = VtHIMNL_makeDir(hungPool, 0, hungHandle, "/", "x"); });
  while (!hung.connected()) std::this_thread::yield();  // the slow operation holds the lock now
  EXPECT_EQ(VtHIMNL_makeDir(pool, 0, impatient, "/", "NEW"), -1);
  EXPECT_EQ(std::get<0>(lastError()), CommandTimeout);
  // hungResult and hungPool are written by the thread, so they may be read once it has ended.
  slow.join();
  EXPECT_EQ(hungResult, -13);
  const VtCError* e = hungPool.getLastError();
  ASSERT_NE(e, nullptr);
  const char* step = "";
  e->getAdditionalParameter(1, step);
  EXPECT_STREQ(step, "DoOpen");
  // The lock is free again.
  EXPECT_EQ(VtHIMNL_makeDir(pool, 0, impatient, "/", "NEW"), 0);
  EXPECT_TRUE(std::filesystem::is_directory(root / "NEW"));
  EXPECT_EQ(VtHIMNL_deleteFTClientHandle(pool, hungHandle), 0);
  EXPECT_EQ(VtHIMNL_deleteFTClientHandle(pool, impatient), 0);
}

}  // namespace

/*
 * Checks how board entry files are parsed, listed and cleaned up, and how a board's process is
 * judged alive. The listing tests write entries into a temporary directory, let list() run over
 * it, and then look at both the returned boards and what is left on disk. Liveness rests on a pid
 * together with a process start time, so the tests use their own process, a pid from deadPid() and
 * forked children to produce live, dead, reused and zombie cases. The helper classes undo their
 * changes to the file system, shared memory and environment in their destructors, even when an
 * ASSERT leaves a test early.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "fake_board.hpp"
#include "zpr/board_directory.hpp"

namespace fs = std::filesystem;
using zpr::BoardDirectory;
using zpr::test::writeFile;

namespace {

class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X's in place, which is why the pattern is a mutable string and not a
    // temporary path.
    std::string pattern = (fs::temp_directory_path() / "zprdir.XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Builds a complete entry, so that a test varying pid or start knows that a rejected entry fell to
// those values and not to a missing key.
std::string entryText(const std::string& name, int pid, std::uint64_t start) {
  return "name=" + name + "\ntype=VT3626\nshm=/zpr." + name + "\nsize=0x08000000\npid=" + std::to_string(pid) +
         "\nstart=" + std::to_string(start) + "\n";
}

TEST(BoardDirectory, ListsLiveBoardsAndRemovesStaleEntries) {
  TempDir dir;
  const auto start = zpr::test::ownStartTime();
  writeFile(dir.path() / "live", entryText("live", ::getpid(), start));
  writeFile(dir.path() / "alpha", entryText("alpha", ::getpid(), start));
  writeFile(dir.path() / "dead", entryText("dead", zpr::test::deadPid(), start));
  writeFile(dir.path() / "reused", entryText("reused", ::getpid(), start + 1));  // pid now someone else
  writeFile(dir.path() / "broken", "name=broken\ntype=VT3626\nshm=/zpr.broken\n");
  // This entry is well formed and its process lives; its file name alone must keep it out of the
  // list. The differing name inside lets find("hidden") below show that it was not picked up.
  writeFile(dir.path() / ".live.tmp", entryText("hidden", ::getpid(), start));
  writeFile(dir.path() / "live.123.tmp", entryText("live", ::getpid(), start));         // being renamed
  writeFile(dir.path() / "old.77.tmp", entryText("old", zpr::test::deadPid(), start));  // writer died

  auto boards = BoardDirectory(dir.path()).list();
  // Fatal on mismatch, because the lines below index the vector.
  ASSERT_EQ(boards.size(), 2u);
  // "live" was written first, yet "alpha" must come first: the result is ordered by name, not by
  // creation.
  EXPECT_EQ(boards[0].name, "alpha");
  EXPECT_EQ(boards[1].name, "live");
  EXPECT_EQ(boards[1].shm, "/zpr.live");
  EXPECT_EQ(boards[1].size, 0x08000000u);
  EXPECT_EQ(boards[1].pid, ::getpid());
  EXPECT_EQ(boards[1].file, dir.path() / "live");

  // list() does the removal itself, so these checks have to follow the call above.
  EXPECT_FALSE(fs::exists(dir.path() / "dead"));
  EXPECT_FALSE(fs::exists(dir.path() / "reused"));
  // A malformed file may be an entry being written: it is skipped, not deleted.
  EXPECT_TRUE(fs::exists(dir.path() / "broken"));
  EXPECT_TRUE(fs::exists(dir.path() / ".live.tmp"));
  EXPECT_TRUE(fs::exists(dir.path() / "live.123.tmp"));
  EXPECT_FALSE(fs::exists(dir.path() / "old.77.tmp"));

  EXPECT_TRUE(BoardDirectory(dir.path()).find("live").has_value());
  EXPECT_FALSE(BoardDirectory(dir.path()).find("dead").has_value());
  EXPECT_FALSE(BoardDirectory(dir.path()).find("hidden").has_value());
}

// A memory object of its own, standing for what a board left in /dev/shm.
struct ShmObject {
  explicit ShmObject(std::string n) : name(std::move(n)) {
    ::shm_unlink(name.c_str());
    // O_EXCL makes sure the inode belongs to an object created here; the unlink before it clears a
    // leftover of the same name, which would make the open fail. Closing the descriptor later
    // leaves the object in place until it is unlinked.
    int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    struct stat st {};
    if (fd >= 0 && ::fstat(fd, &st) == 0) inode = st.st_ino;
    if (fd >= 0) ::close(fd);
  }
  ~ShmObject() { ::shm_unlink(name.c_str()); }
  // The name starts with a slash, so plain concatenation yields the path. Linux shows POSIX shared
  // memory objects as files there.
  bool exists() const { return fs::exists("/dev/shm" + name); }
  std::string name;
  std::uint64_t inode = 0;
};

TEST(BoardDirectory, AStaleEntryTakesItsOwnMemoryObjectWithIt) {
  TempDir dir;
  const auto start = zpr::test::ownStartTime();
  const std::string tag = std::to_string(::getpid());  // object names are machine-wide
  ShmObject dead("/zpr.deadobj-" + tag), replaced("/zpr.replaced-" + tag), unnamed("/zpr.unnamed-" + tag),
      live("/zpr.liveobj-" + tag);
  auto entry = [&](const ShmObject& o, int pid, std::uint64_t shmId) {
    // Drops the five characters of "/zpr.", so "/zpr.liveobj-42" becomes "liveobj-42", which
    // serves as both entry name and file name.
    const std::string name = o.name.substr(5);
    return "name=" + name + "\ntype=VT3626\nshm=" + o.name + "\nshmid=" + std::to_string(shmId) +
           "\nsize=0x08000000\npid=" + std::to_string(pid) + "\nstart=" + std::to_string(start) + "\n";
  };
  // Each row pairs an object with the pid and inode its entry claims. Removal needs both a dead
  // process and a matching inode: one more than the real inode, or 0, must leave the object alone.
  const struct {
    const ShmObject& object;
    int pid;
    std::uint64_t shmId;
    bool kept;
  } cases[] = {
      {dead, zpr::test::deadPid(), dead.inode, false},
      {replaced, zpr::test::deadPid(), replaced.inode + 1, true},  // a new board's object by now
      {unnamed, zpr::test::deadPid(), 0, true},                    // the entry does not say
      {live, ::getpid(), live.inode, true},
  };
  for (const auto& c : cases) writeFile(dir.path() / c.object.name.substr(5), entry(c.object, c.pid, c.shmId));
  auto boards = BoardDirectory(dir.path()).list();
  // The three entries with a dead pid are not listed, even where their memory object is kept.
  ASSERT_EQ(boards.size(), 1u);
  EXPECT_EQ(boards[0].shmId, live.inode);
  for (const auto& c : cases) EXPECT_EQ(c.object.exists(), c.kept) << c.object.name;
}

TEST(BoardDirectory, LivenessOfABoardProcess) {
  pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  // Taken while the child is still running, since a zombie yields no start time; the value is
  // reused for the checks after its death.
  auto start = BoardDirectory::processStartTime(child);
  ASSERT_TRUE(start);
  zpr::BoardLiveness watch(child, *start), wrongStart(child, *start + 1);
  EXPECT_TRUE(watch.alive());
  EXPECT_FALSE(wrongStart.alive());  // the pid, but not the process that wrote the entry
  ::kill(child, SIGKILL);
  // Not reaped yet: a zombie is no board. The handle turns readable at the exit.
  for (int i = 0; i < 100000 && watch.alive(); ++i) ::usleep(100);
  // The polling above gives up after 100000 sleeps of at least 100 microseconds, some ten seconds,
  // so an exit that goes unnoticed fails here and does not hang the test.
  EXPECT_FALSE(watch.alive());
  ::waitpid(child, nullptr, 0);
  // Must still hold once waitpid has reaped the child and its pid no longer names a process.
  EXPECT_FALSE(watch.alive());
  EXPECT_FALSE(zpr::BoardLiveness(zpr::test::deadPid(), *start).alive());
}

TEST(BoardDirectory, MissingDirectoryIsEmpty) {
  TempDir dir;
  EXPECT_TRUE(BoardDirectory(dir.path() / "nothing").list().empty());
}

TEST(BoardDirectory, ParsesEntries) {
  // Covers CRLF line ends, a decimal size (134217728 is 0x08000000), an unknown key and a blank
  // last line, all of which must be accepted.
  auto e = BoardDirectory::parse(
      "name=b1\r\ntype=VT3626\r\nshm=/zpr.b1\r\nsize=134217728\r\n"
      "pid=42\r\nstart=7\r\nfuture=1\r\n\r\n");
  ASSERT_TRUE(e);
  // No byteorder line was given, so this is the default.
  EXPECT_EQ(e->byteOrder, "little");
  EXPECT_EQ(e->name, "b1");
  EXPECT_EQ(e->type, "VT3626");
  EXPECT_EQ(e->shm, "/zpr.b1");
  EXPECT_EQ(e->size, 0x08000000u);
  EXPECT_EQ(e->pid, 42);
  EXPECT_EQ(e->start, 7u);
}

TEST(BoardDirectory, RejectsMalformedEntries) {
  const std::string good = "name=b\ntype=VT3626\nshm=/zpr.b\nsize=4096\npid=42\nstart=7\n";
  // Proves the base text valid first; otherwise the rejections below could have some other cause.
  ASSERT_TRUE(BoardDirectory::parse(good));
  // Leaves out the line of the given key and appends the new one, so a key never appears twice.
  // with("pid", "0") keeps the other five lines and ends in "pid=0"; "byteorder" has no line to
  // drop and is just added.
  auto with = [&](const std::string& key, const std::string& value) {
    std::string text;
    for (std::string line : {"name=b", "type=VT3626", "shm=/zpr.b", "size=4096", "pid=42", "start=7"})
      if (line.rfind(key + "=", 0) != 0) text += line + "\n";
    return text + key + "=" + value + "\n";
  };
  struct Case {
    const char* key;
    const char* value;
  };
  const Case cases[] = {
      {"name", ""},           {"name", "a/b"},   {"name", ".."},  {"type", ""},
      {"shm", "zpr.b"},       {"shm", "/zpr/b"}, {"shm", "/"},    {"size", "0"},
      {"size", "12k"},        {"size", "0x"},    {"pid", "0"},    {"pid", "-5"},
      {"pid", "99999999999"}, {"start", "-1"},   {"start", "7 "}, {"byteorder", "middle"},
  };
  for (const auto& c : cases) EXPECT_FALSE(BoardDirectory::parse(with(c.key, c.value))) << c.key << "=" << c.value;
  // Drops one required key at a time; each text is otherwise the valid one.
  for (const char* key : {"name", "type", "shm", "size", "pid", "start"}) {
    std::string text;
    for (std::string line : {"name=b", "type=VT3626", "shm=/zpr.b", "size=4096", "pid=42", "start=7"})
      if (line.rfind(std::string(key) + "=", 0) != 0) text += line + "\n";
    EXPECT_FALSE(BoardDirectory::parse(text)) << "without " << key;
  }
  EXPECT_FALSE(BoardDirectory::parse(good + "garbage line\n"));
  EXPECT_EQ(BoardDirectory::parse(good + "byteorder=big\n")->byteOrder, "big");
  // The comma form carries base, size and block without a file, hence the empty flashFile below.
  auto flash = BoardDirectory::parse(good + "flash=0x30000000,0x40000,0x10000\n");
  ASSERT_TRUE(flash);
  EXPECT_EQ(flash->flashBase, 0x30000000u);
  EXPECT_EQ(flash->flashSize, 0x40000u);
  EXPECT_EQ(flash->flashBlock, 0x10000u);
  EXPECT_EQ(BoardDirectory::parse(good)->flashSize, 0u);
  EXPECT_TRUE(flash->flashFile.empty());
  // The space form puts a path first. The path here contains a space itself, so the three numbers
  // must be told apart from the end of the line.
  auto file = BoardDirectory::parse(good + "flash=/run/a b.img 0x18000000 0x01000000 0x00040000\n");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->flashFile, "/run/a b.img");
  EXPECT_EQ(file->flashBase, 0x18000000u);
  EXPECT_EQ(file->flashSize, 0x01000000u);
  EXPECT_EQ(file->flashBlock, 0x00040000u);
  // Among these, 0x3000 is no multiple of the block 0x2000, and 0xFFFF0000 + 0x20000 runs past 4
  // GiB. Others lack a number or the path, or have a field that is not a number.
  for (const char* bad : {"1,2", "0x1000,0x3000,0x2000", "0,0,0", "0xFFFF0000,0x20000,0x10000", "1,2,x",
                          "0x18000000 0x1000000 0x40000", "/f 0x18000000 0x1000000", "/f 1 2 x"})
    EXPECT_FALSE(BoardDirectory::parse(good + "flash=" + bad + "\n")) << bad;
}

TEST(BoardDirectory, StartTimeOfLiveDeadAndZombieProcesses) {
  auto own = BoardDirectory::processStartTime(::getpid());
  ASSERT_TRUE(own);
  EXPECT_GT(*own, 0u);
  EXPECT_FALSE(BoardDirectory::processStartTime(zpr::test::deadPid()));
  EXPECT_FALSE(BoardDirectory::processStartTime(0));

  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  siginfo_t info{};
  // WNOWAIT waits for the exit but leaves the child unreaped, so it is certainly a zombie when its
  // start time is asked for.
  ASSERT_EQ(::waitid(P_PID, child, &info, WEXITED | WNOWAIT), 0);  // exited, not reaped
  EXPECT_FALSE(BoardDirectory::processStartTime(child));
  ::waitpid(child, nullptr, 0);
}

class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    // Copies the value, as later setenv calls may invalidate the pointer from getenv. An unset
    // variable leaves old_ empty, so the destructor can tell it from one set to an empty string.
    if (const char* v = std::getenv(name)) old_ = v;
  }
  ~EnvGuard() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(BoardDirectory, RuntimeDirectoryFromEnvironment) {
  // Both guards come before the first setenv, so they save the caller's values.
  EnvGuard zpr("ZPR_RUNTIME_DIR"), xdg("XDG_RUNTIME_DIR");
  ::setenv("ZPR_RUNTIME_DIR", "/run/zz", 1);
  ::setenv("XDG_RUNTIME_DIR", "/run/user/5", 1);
  EXPECT_EQ(BoardDirectory::runtimeDir(), fs::path("/run/zz"));
  EXPECT_EQ(BoardDirectory().path(), fs::path("/run/zz/boards"));
  ::unsetenv("ZPR_RUNTIME_DIR");
  EXPECT_EQ(BoardDirectory::runtimeDir(), fs::path("/run/user/5/zephrun"));
  ::setenv("ZPR_RUNTIME_DIR", "", 1);
  // An empty ZPR_RUNTIME_DIR counts as unset and falls through to XDG_RUNTIME_DIR, under which a
  // subdirectory is used; the ZPR value is taken as it stands.
  EXPECT_EQ(BoardDirectory::runtimeDir(), fs::path("/run/user/5/zephrun"));
  ::unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(BoardDirectory::runtimeDir(), fs::path("/tmp/zephrun"));
}

}  // namespace

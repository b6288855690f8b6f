// The board directory: one small file per running simulated board, written by the board
// process. Entries of processes that are gone are stale and get removed on sight, with
// the memory object they name.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zpr {

struct BoardEntry {
  std::string name;
  std::string type;         // "VT3626", ...
  std::string shm;          // memory object name, "/zpr.<name>"
  std::uint64_t shmId = 0;  // optional key "shmid": the object's inode, 0 when not given
  std::uint64_t size = 0;
  pid_t pid = 0;
  std::uint64_t start = 0;           // process start time in clock ticks (/proc/<pid>/stat field 22)
  std::string byteOrder = "little";  // optional key "byteorder": test fixtures of big-endian memory
  // Optional key "flash=<base>,<size>,<block>": the board address range of its flash and
  // the erase block size; size 0 when the board declares none. "flash=<file> <base> <size>
  // <block>": the same for a flash kept in that file rather than in board memory.
  std::uint32_t flashBase = 0, flashSize = 0, flashBlock = 0;
  std::filesystem::path flashFile;
  std::filesystem::path file;
};

// The stamp of an application file as boards report their running image: its modification
// time in local time, "YYYYMMDDhhmm.ss"; empty when the file cannot be examined.
std::string applicationStamp(const std::filesystem::path& file);

class BoardDirectory {
 public:
  // "$ZPR_RUNTIME_DIR", else "${XDG_RUNTIME_DIR:-/tmp}/zephrun".
  static std::filesystem::path runtimeDir();
  BoardDirectory();  // runtimeDir()/boards
  explicit BoardDirectory(std::filesystem::path boardsDir);

  const std::filesystem::path& path() const { return dir_; }

  // Live boards sorted by name. Stale entries are deleted (left-over temporary files of
  // dead writers too), and the memory object of a stale entry when it is still the one the
  // entry names; malformed files and files not named after their board are skipped and
  // left alone (a board may be writing its entry right now).
  std::vector<BoardEntry> list() const;
  std::optional<BoardEntry> find(std::string_view name) const;

  // Parses one entry's text; nullopt when a key is missing or a value is malformed.
  static std::optional<BoardEntry> parse(std::string_view text);
  // The start time of a process, nullopt when it does not exist or is a zombie.
  static std::optional<std::uint64_t> processStartTime(pid_t pid);
  // The entry's process still runs and is the same process that wrote the entry.
  static bool isAlive(const BoardEntry& entry);

 private:
  std::filesystem::path dir_;
};

// Whether one board's process still runs, cheap enough to ask before every access: a
// process handle taken while the process was checked to be the entry's writer, so that
// neither a reused pid nor a zombie counts as the board.
class BoardLiveness {
 public:
  BoardLiveness(pid_t pid, std::uint64_t start);
  explicit BoardLiveness(const BoardEntry& entry) : BoardLiveness(entry.pid, entry.start) {}
  ~BoardLiveness();
  BoardLiveness(BoardLiveness&& other) noexcept;
  BoardLiveness& operator=(BoardLiveness&& other) noexcept;
  BoardLiveness(const BoardLiveness&) = delete;
  BoardLiveness& operator=(const BoardLiveness&) = delete;

  bool alive() const;

 private:
  int fd_ = -1;  // process handle; -1 when the process was gone at once or has no handle
  pid_t pid_ = 0;
  std::uint64_t start_ = 0;
  bool gone_ = false;
};

}  // namespace zpr

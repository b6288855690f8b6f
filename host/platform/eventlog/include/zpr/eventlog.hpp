// The system event log as host programs see it: a program registers an event source by
// name, writes entries (type, category, event id, texts) through it and deregisters it.
// Entries are appended to one log file shared by all processes of a user, and handed to
// an in-process sink when one is installed (tests, tools that show the log live).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zpr::eventlog {

// Values of the entry types as the original platform numbers them.
enum class Type : std::uint16_t { Error = 1, Warning = 2, Information = 4 };

struct Record {
  std::string source;
  Type type = Type::Information;
  std::uint16_t category = 0;
  std::uint32_t eventId = 0;
  std::vector<std::string> strings;
  long pid = 0;
  std::int64_t timeUnixMs = 0;
};

// "$ZPR_EVENTLOG_FILE" when set, else "<runtime dir>/eventlog/Application.log", where the
// runtime dir is "$ZPR_RUNTIME_DIR", else "${XDG_RUNTIME_DIR:-/tmp}/zephrun".
std::filesystem::path logPath();

// A registered event source. Closing (destruction) deregisters it.
class Source {
 public:
  // Null when the source cannot be registered: an empty name, or neither the log file
  // can be opened nor a sink is installed. Leaves errno alone on success.
  static std::unique_ptr<Source> open(std::string_view name);
  ~Source();
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  // One entry; false when it reached neither the file nor a sink.
  bool report(Type type, std::uint16_t category, std::uint32_t eventId, std::span<const std::string_view> strings);

 private:
  Source(std::string name, int fd);
  std::string name_;
  int fd_;
};

// Every entry written in this process is also passed to the sink, on the writing thread.
// An empty function removes it. Returns the sink it replaces.
using Sink = std::function<void(const Record&)>;
Sink setSink(Sink sink);

// The entries of a log file in the order written; unreadable lines are skipped.
std::vector<Record> readLog(const std::filesystem::path& path);

// One log line without its newline, and back (exposed for the reader's tests).
std::string formatLine(const Record& record);
bool parseLine(std::string_view line, Record& record);

}  // namespace zpr::eventlog

/*
 * Turns each reported entry into one tab-separated line appended to the log file, and turns such
 * lines back into records. Opening a source obtains the descriptor that its reports write to; with
 * a sink installed, a source also works without one. The sink is shared by the whole process and
 * looked up anew for each report, so a change reaches sources that are already open. Writer and
 * reader must agree on field order and escaping, so formatLine and parseLine have to change
 * together.
 */
#include "zpr/eventlog.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <utility>

namespace zpr::eventlog {
namespace fs = std::filesystem;

namespace {

std::mutex sinkMutex;
Sink currentSink;

// Hands out a copy so that the sink runs without the lock held: a sink may itself call report or
// setSink without deadlock. A copy taken just before a replacement can still be called after it.
Sink sinkCopy() {
  std::lock_guard lock(sinkMutex);
  return currentSink;
}

// After escaping, a raw tab can only be a field separator and a raw newline only the end of an
// entry. The backslash is escaped too, which keeps a literal backslash followed by t distinct from
// a tab.
void escapeInto(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
}

bool unescape(std::string_view field, std::string& out) {
  out.clear();
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] != '\\') {
      out += field[i];
      continue;
    }
    // Steps onto the character after the backslash; a field that ends in a lone backslash is
    // damaged. On failure, out keeps the part decoded so far.
    if (++i == field.size()) return false;
    switch (field[i]) {
      case '\\': out += '\\'; break;
      case 't': out += '\t'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      default: return false;
    }
  }
  return true;
}

template <typename T>
bool number(std::string_view field, T& value) {
  // The whole field must be consumed and fit T: "12x", an empty field, and 70000 for a 16-bit
  // category all fail.
  auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
  return ec == std::errc() && end == field.data() + field.size();
}

int openLog() {
  fs::path path = logPath();
  if (!std::getenv("ZPR_EVENTLOG_FILE")) {
    std::error_code ec;
    // An error here is not reported on its own: without the directory the open below fails and
    // returns -1.
    fs::create_directories(path.parent_path(), ec);
    ::chmod(path.parent_path().c_str(), 0700);
  }
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
}

}  // namespace

fs::path logPath() {
  // A variable set to an empty text counts as unset. ZPR_RUNTIME_DIR=/run/x gives
  // /run/x/eventlog/Application.log; the zephrun level is added only below XDG_RUNTIME_DIR or
  // /tmp.
  if (const char* file = std::getenv("ZPR_EVENTLOG_FILE"); file && *file) return file;
  fs::path base;
  if (const char* dir = std::getenv("ZPR_RUNTIME_DIR"); dir && *dir) {
    base = dir;
  } else {
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    base = fs::path(xdg && *xdg ? xdg : "/tmp") / "zephrun";
  }
  return base / "eventlog" / "Application.log";
}

std::unique_ptr<Source> Source::open(std::string_view name) {
  if (name.empty()) return nullptr;
  // Preparing the directory can change errno even when the open succeeds, hence the restore on the
  // success path.
  int saved = errno;
  int fd = openLog();
  if (fd < 0 && !sinkCopy()) return nullptr;
  errno = saved;
  return std::unique_ptr<Source>(new Source(std::string(name), fd));
}

Source::Source(std::string name, int fd) : name_(std::move(name)), fd_(fd) {}

Source::~Source() {
  if (fd_ >= 0) ::close(fd_);
}

bool Source::report(Type type, std::uint16_t category, std::uint32_t eventId,
                    std::span<const std::string_view> strings) {
  Record record;
  record.source = name_;
  record.type = type;
  record.category = category;
  record.eventId = eventId;
  for (auto text : strings) record.strings.emplace_back(text);
  record.pid = ::getpid();
  record.timeUnixMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  bool delivered = false;
  if (fd_ >= 0) {
    // One write per entry, so that entries of several processes never interleave.
    std::string line = formatLine(record) + '\n';
    // A short write counts as not delivered, although part of the line may already be in the file.
    delivered = ::write(fd_, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  }
  if (Sink sink = sinkCopy()) {
    sink(record);
    delivered = true;
  }
  return delivered;
}

Sink setSink(Sink sink) {
  std::lock_guard lock(sinkMutex);
  // The old sink moves out to the caller instead of being destroyed while the lock is held.
  return std::exchange(currentSink, std::move(sink));
}

std::string formatLine(const Record& r) {
  std::string line = std::to_string(r.timeUnixMs) + '\t' + std::to_string(r.pid) + '\t';
  escapeInto(line, r.source);
  line += '\t' + std::to_string(static_cast<unsigned>(r.type)) + '\t' + std::to_string(r.category) + '\t' +
          std::to_string(r.eventId);
  for (const auto& text : r.strings) {
    line += '\t';
    escapeInto(line, text);
  }
  return line;
}

bool parseLine(std::string_view line, Record& r) {
  std::vector<std::string_view> fields;
  for (size_t start = 0;;) {
    size_t tab = line.find('\t', start);
    // Adjacent tabs yield an empty field, so empty texts survive the round trip.
    fields.push_back(line.substr(start, tab == std::string_view::npos ? tab : tab - start));
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  // Six fixed fields come first: time, pid, source, type, category, event id. Exactly six means no
  // texts, while a tab after the sixth means one empty text.
  if (fields.size() < 6) return false;
  unsigned type = 0;
  Record out;
  if (!number(fields[0], out.timeUnixMs) || !number(fields[1], out.pid) || !unescape(fields[2], out.source) ||
      !number(fields[3], type) || !number(fields[4], out.category) || !number(fields[5], out.eventId))
    return false;
  if (type != 1 && type != 2 && type != 4) return false;
  out.type = static_cast<Type>(type);
  for (size_t i = 6; i < fields.size(); ++i) {
    std::string text;
    if (!unescape(fields[i], text)) return false;
    out.strings.push_back(std::move(text));
  }
  // The caller's record changes only once the whole line has proved valid.
  r = std::move(out);
  return true;
}

std::vector<Record> readLog(const fs::path& path) {
  std::vector<Record> records;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    Record record;
    if (parseLine(line, record)) records.push_back(std::move(record));
  }
  return records;
}

}  // namespace zpr::eventlog

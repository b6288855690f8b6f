// Reads a text file into one process-wide list of lines and hands the lines out by index.
// Not locked: callers use the library from one thread at a time.
#include <sys/stat.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "ListFileFunctions.h"

namespace {

// The library's list: made when the library loads, emptied at load and again at unload.
struct LineList {
  std::vector<std::string> lines;
  LineList() { lines.clear(); }
  ~LineList() { lines.clear(); }
};
LineList list;

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// One line without its end: LF ends it, a CR just before the LF goes with the end. false at
// the end of the file with nothing read.
bool readLine(std::FILE* f, std::string& line) {
  line.clear();
  int c;
  bool any = false;
  while ((c = std::getc(f)) != EOF) {
    any = true;
    if (c == '\n') break;
    line.push_back(static_cast<char>(c));
  }
  if (c == '\n' && !line.empty() && line.back() == '\r') line.pop_back();
  return any;
}

}  // namespace

extern "C" {

const char* MyListGetElement(int index) {
  if (index < 0 || static_cast<std::size_t>(index) >= list.lines.size()) return nullptr;
  return list.lines[static_cast<std::size_t>(index)].c_str();
}

int MyListGetSize() { return static_cast<int>(list.lines.size()); }

int MyListReadFromFile(const char* path) {
  list.lines.clear();
  if (!path) return -1;
  const File f(std::fopen(path, "r"));
  if (!f) return -1;
  // A directory opens as a stream that reads nothing.
  struct stat st {};
  if (::fstat(::fileno(f.get()), &st) != 0 || S_ISDIR(st.st_mode)) return -1;
  // The callers are C programs: a file too large for memory is one that cannot be read, and
  // what was read of it is given back.
  try {
    for (std::string line; readLine(f.get(), line);) list.lines.push_back(line);
  } catch (const std::exception&) {
    std::vector<std::string>().swap(list.lines);
    return -1;
  }
  if (std::ferror(f.get())) {
    std::vector<std::string>().swap(list.lines);
    return -1;
  }
  return 0;
}

}  // extern "C"

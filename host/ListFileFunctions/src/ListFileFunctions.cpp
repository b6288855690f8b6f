// Reads a text file into one process-wide list of lines and hands the lines out by index.
// Not locked: callers use the library from one thread at a time.
#include <cstdio>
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
  std::FILE* f = std::fopen(path, "r");
  if (!f) return -1;
  for (std::string line; readLine(f, line);) list.lines.push_back(line);
  std::fclose(f);
  return 0;
}

}  // extern "C"

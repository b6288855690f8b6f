// Process ids and names from /proc.
#include <dirent.h>
#include <signal.h>
#include <strings.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>

#include "VtErrorHandling/VtNRtosAbstraction.h"

namespace {

constexpr unsigned kMaxProcesses = 1024;

// Name of a process as getProcessName reports it, before cutting: the base name of its
// executable, "<unknown>" when that cannot be read; false when there is no such process.
bool rawProcessName(unsigned long pid, std::string& out) {
  const std::string dir = "/proc/" + std::to_string(pid);
  // Tested separately from the link below, so an existing process whose executable cannot be read
  // still counts as found and is named "<unknown>".
  if (access(dir.c_str(), F_OK) != 0) return false;
  out = "<unknown>";
  char target[PATH_MAX];
  // readlink writes no terminator; one byte is kept back for it.
  const ssize_t n = readlink((dir + "/exe").c_str(), target, sizeof target - 1);
  if (n > 0) {
    target[n] = '\0';
    std::string path(target);
    // Linux appends this to the link target once the executable file has been removed:
    // "/usr/bin/app (deleted)" still gives "app".
    const std::string deleted = " (deleted)";
    if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
      path.resize(path.size() - deleted.size());
    const std::size_t slash = path.rfind('/');
    out = path.substr(slash == std::string::npos ? 0 : slash + 1, 260);
  }
  return true;
}

std::string cutAtDot(std::string s) {
  const std::size_t dot = s.find('.');
  if (dot != std::string::npos) s.resize(dot);
  return s;
}

}  // namespace

namespace VtNRtosAbstraction {

unsigned long getPID() { return static_cast<unsigned long>(getpid()); }

// The buffer is emptied first, so it holds "" after a failure. Without a buffer the call only
// tells whether the process exists. For "my.tool" and size 4, "my." is kept and then cut to "my".
bool getProcessName(unsigned long pid, char* name, unsigned long size) {
  if (name && size) name[0] = '\0';
  std::string raw;
  if (!rawProcessName(pid, raw)) return false;
  if (!name || size == 0) return true;
  // At most size - 1 characters, then cut at the first '.'.
  std::string text = cutAtDot(raw.substr(0, size - 1));
  std::memcpy(name, text.c_str(), text.size() + 1);
  return true;
}

// Returns the first match in directory order, or 0 for none. Case is ignored, and a name
// containing '.' cannot match because the candidates are cut there.
unsigned long getProcessID(const char* name) {
  if (!name) return 0;
  DIR* proc = opendir("/proc");
  if (!proc) return 0;
  unsigned long found = 0;
  unsigned examined = 0;
  while (dirent* entry = readdir(proc)) {
    char* end = nullptr;
    const unsigned long pid = std::strtoul(entry->d_name, &end, 10);
    // Skips entries that are not process ids, such as "self".
    if (!end || *end != '\0' || pid == 0) continue;
    // The search gives up at the 1025th process, so a later match is not found.
    if (++examined > kMaxProcesses) break;
    std::string raw;
    // The process may have ended since its entry was read.
    if (!rawProcessName(pid, raw)) continue;
    if (strcasecmp(cutAtDot(raw).c_str(), name) == 0) {
      found = pid;
      break;
    }
  }
  closedir(proc);
  return found;
}

bool killProcess(unsigned long pid) {
  // To kill(), 0 means the caller's own process group, and a number above INT_MAX could turn
  // negative and address a group as well.
  if (pid == 0 || pid > static_cast<unsigned long>(INT_MAX)) return false;
  return kill(static_cast<pid_t>(pid), SIGKILL) == 0;
}

bool signalProcess(unsigned long, int) { return true; }

bool isSingletonProcess(unsigned char) { return true; }

}  // namespace VtNRtosAbstraction

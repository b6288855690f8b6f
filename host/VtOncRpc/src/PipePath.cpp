/*
 * Maps a pipe name to a Unix socket address in a per-user directory. pipeAddress checks the
 * length, lowers the name, has the directory created and checked, then uses the lowered name as
 * file name if it is plain and fits, else its hash. Lowering comes first, so both forms ignore
 * case.
 */
#include "PipePath.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace vtrpc {
namespace {

constexpr size_t kPathMax = 255;
constexpr std::string_view kPrefix = "\\\\.\\pipe\\";

// Refusing a leading dot rules out "." and "..", and refusing "/" keeps the name inside the pipe
// directory.
bool plainName(const std::string& name) {
  if (name.empty() || name[0] == '.') return false;
  for (char c : name)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-')) return false;
  return true;
}

std::string hashedName(const std::string& name) {
  std::uint64_t h = 14695981039346656037ull;  // FNV-1a
  for (unsigned char c : name) h = (h ^ c) * 1099511628211ull;
  // plainName refuses "~", so a hashed name never equals a plain one.
  char text[24];
  std::snprintf(text, sizeof text, "~%016llx", static_cast<unsigned long long>(h));
  return text;
}

// Makes dir if needed; usable only when it is a real directory of ours, closed to others.
bool safeDirectory(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(dir).parent_path(), ec);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  // lstat does not follow a symbolic link, so a link here is refused even when it leads to a
  // directory of ours.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return false;
  return true;
}

}  // namespace

std::string pipeDirectory() {
  std::string uid = std::to_string(::geteuid());
  if (const char* dir = std::getenv("ZPR_RUNTIME_DIR"); dir && *dir) return std::string(dir) + "/pipe." + uid;
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && *xdg) return std::string(xdg) + "/zephrun-pipe";
  return "/tmp/zephrun-pipe." + uid;
}

std::optional<sockaddr_un> pipeAddress(const char* name) {
  // The prefix takes 9 of the 255 characters, which leaves 246 for the name.
  if (!name || kPrefix.size() + std::strlen(name) > kPathMax) return std::nullopt;
  std::string lower(name);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string dir = pipeDirectory();
  if (!safeDirectory(dir)) return std::nullopt;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string path = dir + "/" + lower;
  if (!plainName(lower) || path.size() >= sizeof address.sun_path) path = dir + "/" + hashedName(lower);
  // A long directory can leave no room even for the hash; sun_path must also hold the terminator.
  if (path.size() >= sizeof address.sun_path) return std::nullopt;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

}  // namespace vtrpc

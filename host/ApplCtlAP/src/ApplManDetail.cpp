/*
 * Formats a time as a stamp, splits a path and screens text by length, characters and path
 * components, with no state shared between the functions.
 */
#include "ApplManDetail.h"

#include <cstdio>

namespace VtNApplMan {

std::string applicationStamp(const std::tm& t) {
  char text[64];
  std::snprintf(text, sizeof text, "%u%02u%02u%02u%02u.%02u", unsigned(t.tm_year + 1900), unsigned(t.tm_mon + 1),
                unsigned(t.tm_mday), unsigned(t.tm_hour), unsigned(t.tm_min), unsigned(t.tm_sec));
  return text;
}

bool splitPath(const std::string& path, std::string* directory, std::string* name) {
  const std::size_t cut = path.find_last_of("\\/");
  if (cut == std::string::npos || cut + 1 >= path.size()) return false;
  *name = path.substr(cut + 1);
  // For "C:\app.bin" cut is 2 and the directory stays "C:\", since "C:" alone means the current
  // directory on that drive.
  const bool driveRoot = cut == 2 && path[1] == ':';
  *directory = path.substr(0, cut == 0 || driveRoot ? cut + 1 : cut);
  return true;
}

bool remoteTextAcceptable(const std::string& text, bool isName) {
  constexpr std::size_t kMax = 1024;
  if (text.size() > kMax) return false;
  // The explicit length 3 keeps the NUL in the search set.
  if (text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) return false;
  if (isName && (text.empty() || text.find_first_of("\\/") != std::string::npos)) return false;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = text.find_first_of("\\/", start);
    const std::string part = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // Whole components are compared, so "a/../b" is refused but "a..b" passes.
    if (part == "..") return false;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return true;
}

}  // namespace VtNApplMan

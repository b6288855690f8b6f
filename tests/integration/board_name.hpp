// Board names for tests and benchmarks: unique on this host while the process runs (memory
// objects are named after their board, machine-wide) and within the 8 characters a board
// name has.
#pragma once

#include <unistd.h>

#include <atomic>
#include <string>
#include <string_view>

namespace zpr::test {

inline std::string base36(unsigned long v, std::size_t width) {
  std::string s(width, '0');
  for (std::size_t i = width; i-- > 0; v /= 36) s[i] = "0123456789abcdefghijklmnopqrstuvwxyz"[v % 36];
  return s;
}

// Up to two characters of `tag`, then this process's id and a count of the names it took,
// in base 36 and of fixed widths, so that no two processes or calls give the same name. A
// board of several cores keeps room for the ".N" of its further cores (and drops the tag).
inline std::string boardName(std::string_view tag, unsigned cores = 1) {
  static std::atomic<unsigned> taken{0};
  const std::size_t room = 8 - (cores > 1 ? 1 + std::to_string(cores).size() : 0);
  const std::string id = base36(static_cast<unsigned long>(getpid()) % (36ul * 36 * 36 * 36), 4) + base36(taken++ % (36u * 36), 2);
  return std::string(tag.substr(0, room > id.size() ? room - id.size() : 0)) + id;
}

}  // namespace zpr::test

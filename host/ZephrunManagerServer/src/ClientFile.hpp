// Files that clients name, opened on the main thread: never blocking (a fifo or a device is
// refused at once, not waited on), regular files only, and no bigger than a bound.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zpr::manager {

// Compiled archives above this size are refused.
inline constexpr std::uint64_t kMaxArchiveBytes = std::uint64_t(64) << 20;

// A descriptor open for reading, or -1 with `why` (the system's text, or what is wrong with
// the file).
int openClientFile(const std::string& path, std::uint64_t maxBytes, std::string& why);
// The whole file; false with `why`.
bool readClientFile(const std::string& path, std::uint64_t maxBytes, std::vector<std::uint8_t>& out,
                    std::string& why);

}  // namespace zpr::manager

// Pieces the flight-recorder operations share: library statuses, the board lock held for
// one operation, and the geometry checks.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "ProcessorBoardAccessHelper/VTFlightRecorderFlash.hpp"

namespace pbah::flrec {

inline std::int32_t library(std::int32_t status) { return status == 0 ? 0 : status + vtflrec::kLibraryOffset; }

class BoardLock {
 public:
  BoardLock(VTCHlibWrapper& hlib, std::uint32_t board) : hlib_(hlib), board_(board) {
    status_ = library(hlib_.LockBoard(board_));
  }
  ~BoardLock() {
    if (status_ == 0) hlib_.UnlockBoard(board_);
  }
  BoardLock(const BoardLock&) = delete;
  BoardLock& operator=(const BoardLock&) = delete;
  std::int32_t status() const { return status_; }

 private:
  VTCHlibWrapper& hlib_;
  std::uint32_t board_;
  std::int32_t status_;
};

// A geometry whose blocks the index can hold and whose units fit a block.
inline bool fits(const VTFlRecFlashType& g) {
  return g.blockSize != 0 && g.blockSize % 4 == 0 && g.blockSize > g.dataOffset && g.unitSize != 0 &&
         g.unitSize % 8 == 0 && (g.blockSize - g.dataOffset) % g.unitSize == 0 &&
         g.size / g.blockSize <= vtflash_handle_type::kMaxBlocks && std::uint64_t{g.base} + g.size <= 0x100000000ull;
}

inline std::uint32_t addressOf(const VTFlRecFlashType& g, std::uint32_t block) { return g.base + block * g.blockSize; }

// A directory opens for reading but holds no file: it is a name that cannot be opened.
inline bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
inline std::FILE* openForReading(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  struct stat st {};
  if (f && (::fstat(::fileno(f), &st) != 0 || S_ISDIR(st.st_mode))) {
    std::fclose(f);
    return nullptr;
  }
  return f;
}

// Header words of a block.
inline constexpr std::uint32_t kTag = 0, kNumber = 1, kPosition = 3, kLength = 4, kPrevious = 5, kNext = 6,
                               kHeaderSize = 7, kState = 9;

}  // namespace pbah::flrec

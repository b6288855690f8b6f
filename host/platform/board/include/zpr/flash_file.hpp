// A board's flash kept in a file (the VT3615's): mapped shared, so that what the board's
// flash model and a host tool do to it meet. Words are 32-bit values stored most
// significant byte first; programming only clears bits, as on the chip.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>

namespace zpr {

class FlashFile {
 public:
  // The file must exist and hold exactly `size` bytes; throws std::system_error or
  // std::runtime_error otherwise.
  FlashFile(const std::filesystem::path& file, std::uint32_t base, std::uint32_t size, std::uint32_t block);
  ~FlashFile();
  FlashFile(FlashFile&& other) noexcept;
  FlashFile& operator=(FlashFile&& other) noexcept;
  FlashFile(const FlashFile&) = delete;
  FlashFile& operator=(const FlashFile&) = delete;

  std::uint32_t base() const { return base_; }
  std::uint32_t size() const { return size_; }
  std::uint32_t block() const { return block_; }
  // The range lies in the flash (board addresses).
  bool contains(std::uint32_t address, std::uint64_t bytes) const;

  // Whole words at a word-aligned address; false outside the flash.
  bool read(std::uint32_t address, std::span<std::uint32_t> out) const;
  // Programs: each word ANDed into what is there.
  bool program(std::uint32_t address, std::span<const std::uint32_t> in);
  // Every block the range touches back to all ones.
  bool erase(std::uint32_t address, std::uint64_t bytes);
  // Every block free: all ones, word 9 "vali".
  void format();

 private:
  std::byte* at(std::uint32_t address) const { return mem_ + (address - base_); }
  std::byte* mem_ = nullptr;
  std::uint32_t base_ = 0, size_ = 0, block_ = 0;
};

}  // namespace zpr

// A flash file mapped shared; the words are decoded and stored with atomic byte-sized
// accesses, as the board process works on the same pages.
#include "zpr/flash_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace zpr {

namespace {

// Written by format() into every block. store() puts the highest byte first, so the bytes lie in
// the file as 76 61 6C 69.
constexpr std::uint32_t kFreeMark = 0x76616C69u;  // "vali"

// Assembles the word with the byte at the lowest address on top, whatever the host's byte order.
// Each byte is atomic but the word is not, so a concurrent writer can leave a mix of old and new
// bytes. The const_cast is there because atomic_ref wants a mutable object; nothing is written.
std::uint32_t load(const std::byte* p) {
  std::uint32_t w = 0;
  for (int i = 0; i < 4; ++i)
    w = w << 8 | std::to_integer<std::uint32_t>(std::atomic_ref<std::byte>(const_cast<std::byte&>(p[i])).load());
  return w;
}

void store(std::byte* p, std::uint32_t w) {
  for (int i = 0; i < 4; ++i) std::atomic_ref<std::byte>(p[i]).store(std::byte(w >> (24 - 8 * i)));
}

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

FlashFile::FlashFile(const std::filesystem::path& file, std::uint32_t base, std::uint32_t size, std::uint32_t block)
    : base_(base), size_(size), block_(block) {
  // The sum is taken in 64 bits so that a flash ending exactly at 4 GiB passes: 0xFFFF0000 +
  // 0x10000 gives 0x100000000, which 32 bits would wrap to 0.
  if (size == 0 || block == 0 || size % block != 0 || std::uint64_t{base} + size > 0x100000000ull)
    throw std::runtime_error("flash geometry not usable: " + file.string());
  Fd f{::open(file.c_str(), O_RDWR | O_CLOEXEC)};
  if (f.fd < 0) throw std::system_error(errno, std::generic_category(), file.string());
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) throw std::system_error(errno, std::generic_category(), file.string());
  // Pages mapped beyond the end of a file raise SIGBUS when touched, so a shorter file has to be
  // refused before mmap.
  if (st.st_size != static_cast<off_t>(size)) throw std::runtime_error("flash file of another size: " + file.string());
  void* m = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, f.fd, 0);
  if (m == MAP_FAILED) throw std::system_error(errno, std::generic_category(), file.string());
  // The mapping outlives the descriptor, which Fd closes on return and on each throw.
  mem_ = static_cast<std::byte*>(m);
}

FlashFile::~FlashFile() {
  if (mem_) ::munmap(mem_, size_);
}

// The source is left with a null mem_, so its destructor unmaps nothing and its contains() answers
// false.
FlashFile::FlashFile(FlashFile&& other) noexcept
    : mem_(std::exchange(other.mem_, nullptr)), base_(other.base_), size_(other.size_), block_(other.block_) {}

FlashFile& FlashFile::operator=(FlashFile&& other) noexcept {
  if (this != &other) {
    if (mem_) ::munmap(mem_, size_);
    mem_ = std::exchange(other.mem_, nullptr);
    base_ = other.base_, size_ = other.size_, block_ = other.block_;
  }
  return *this;
}

bool FlashFile::contains(std::uint32_t address, std::uint64_t bytes) const {
  return mem_ && address >= base_ && std::uint64_t{address} + bytes <= std::uint64_t{base_} + size_;
}

bool FlashFile::read(std::uint32_t address, std::span<std::uint32_t> out) const {
  if (address % 4 != 0 || !contains(address, out.size_bytes())) return false;
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = load(at(address) + 4 * i);
  return true;
}

bool FlashFile::program(std::uint32_t address, std::span<const std::uint32_t> in) {
  if (address % 4 != 0 || !contains(address, in.size_bytes())) return false;
  for (std::size_t i = 0; i < in.size(); ++i) {
    std::byte* p = at(address) + 4 * i;
    // Programming can clear bits but not set them: 0xFFFF0000 programmed with 0x12345678 becomes
    // 0x12340000. Getting ones back takes an erase().
    store(p, load(p) & in[i]);
  }
  return true;
}

bool FlashFile::erase(std::uint32_t address, std::uint64_t bytes) {
  if (!contains(address, bytes)) return false;
  // Without this return, an empty range starting inside a block would round up to that whole block
  // and wipe it.
  if (bytes == 0) return true;
  // The range grows outwards to whole blocks. With 0x10000 blocks, 8 bytes at offset 0xFFFC give
  // first = 0 and last = 0x20000, so both blocks touched are erased.
  const std::uint64_t first = (address - base_) / block_ * block_;
  const std::uint64_t last = (address - base_ + bytes + block_ - 1) / block_ * block_;
  for (std::uint64_t off = first; off < last; off += 4) store(mem_ + off, 0xFFFFFFFFu);
  return true;
}

void FlashFile::format() {
  erase(base_, size_);
  // The mark goes in after the erase, which would otherwise turn it back into ones.
  for (std::uint64_t off = 0; off < size_; off += block_) store(mem_ + off + 36, kFreeMark);
}

}  // namespace zpr

// The host's readers of engine replies on hostile board memory: a queue whose header and
// messages come from the input, read through the mapping or word transfers, in either byte
// order, as the engine's reply formats say. The board layer is a buffer of this process.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "VTZephrunAP/hlib.hpp"
#include "VTZephrunAP/mqueue.hpp"
#include "VTZephrunAP/pause_point.hpp"
#include "hlib_internal.hpp"
#include "vtrpc_internal.hpp"

namespace {

constexpr std::uint32_t kQueueAt = 0x1000;
constexpr std::uint32_t kCapacity = 1024;
std::vector<std::uint8_t> memory;  // board memory from 0
bool plainAccess = false;
bool bigBoard = false;

bool inside(std::uint64_t address, std::uint64_t bytes) { return address + bytes <= memory.size(); }

}  // namespace

// ---- the board layer, over `memory` ----

hlib_access::hlib_access(int board, int type, std::uint32_t address, std::uint32_t bytes, bool)
    : board_(board), type_(type), address_(address), bytes_(bytes) {
  if (!inside(address, bytes)) {
    status_ = HLIB_INVALID_PARAMETER;
    return;
  }
  pointer_ = memory.data() + address;
  plain_ = plainAccess && !bigBoard;
}
hlib_access::~hlib_access() = default;
int hlib_access::read(std::uint32_t offset, void* out, std::uint32_t bytes) {
  if (status_) return status_;
  if (offset % 4 || std::uint64_t{offset} + bytes > bytes_) return HLIB_INVALID_PARAMETER;
  if (bytes) std::memcpy(out, pointer_ + offset, bytes);
  return 0;
}
int hlib_access::write(std::uint32_t offset, const void* in, std::uint32_t bytes) {
  if (status_) return status_;
  if (offset % 4 || std::uint64_t{offset} + bytes > bytes_) return HLIB_INVALID_PARAMETER;
  if (bytes) std::memcpy(pointer_ + offset, in, bytes);
  return 0;
}
int hlib_access::big_endian() const { return bigBoard ? 1 : 0; }
int hlib_board_byte_order(int, int, int* big) {
  *big = bigBoard ? 1 : 0;
  return 0;
}
int hlib_board_type(int, int, std::uint16_t* type) {
  *type = bigBoard ? 8 : 1;
  return 0;
}
void hlib_forget_range(int, int, std::uint32_t) {}
// A board that cannot tell what it has taken: the pipes fall back to their plain retry.
int hlib_wait_served(int, int, std::uint32_t*, std::uint32_t) { return HLIB_ORDINAL_UNBOUND; }
void vtzpr_pause_point(const char*) {}
// No host program waits here.
bool hlib_wait_turn(int, int, std::chrono::steady_clock::time_point) { return false; }

// ---- the target ----

namespace {

void put(std::uint32_t at, std::uint32_t v) {
  if (bigBoard) v = __builtin_bswap32(v);
  std::memcpy(memory.data() + at, &v, 4);
}

// Byte 0 picks the reply format, byte 1 how the queue is reached and built: with bit 0 the
// rest of the input is the queue's memory as it stands (header words included), else it
// is a list of messages (a length byte, then that many bytes) sent into a sound queue.
int run(const std::uint8_t* data, std::size_t size) {
  static const char* const kFormats[] = {"d", "ud", "df", "dp", "dr", "rrrddd", "duupr", "ffpp", "r", "p"};
  if (size < 2) return 0;
  const std::string letters = kFormats[data[0] % (sizeof kFormats / sizeof kFormats[0])];
  const bool raw = data[1] & 1;
  plainAccess = data[1] & 2;
  bigBoard = data[1] & 4;
  data += 2;
  size -= 2;
  memory.assign(kQueueAt + 16 + kCapacity, 0);
  put(kQueueAt + 8, 16 + kCapacity);  // end, start
  put(kQueueAt + 12, 16);
  auto queue = [] { return mqueue_ptr(new mqueue_host_struct{0, kQueueAt, 0, 16 + kCapacity}); };
  mpipe_struct pipe{queue(), queue(), 0};
  if (raw) {
    std::memcpy(memory.data() + kQueueAt, data, std::min<std::size_t>(size, 16 + kCapacity));
  } else {
    for (std::size_t i = 0; i < size;) {
      const std::size_t n = std::min<std::size_t>(data[i], size - i - 1);
      if (mqueue_send(*pipe.in_queue, data + i + 1, static_cast<int>(n)) < 0) break;
      i += 1 + n;
    }
  }
  std::uint32_t words[8] = {};
  double doubles[8] = {};
  vtrpc_word_array_t arrays[8] = {};
  byte_array_t blocks[8] = {};
  std::vector<void*> into;
  for (std::size_t i = 0; i < letters.size(); ++i) {
    switch (letters[i]) {
      case 'f': into.push_back(&doubles[i]); break;
      case 'p': into.push_back(&arrays[i]); break;
      case 'r': into.push_back(&blocks[i]); break;
      default: into.push_back(&words[i]);
    }
  }
  int taken = 0;
  const int st = vtrpc::receive_args(pipe, letters, into.data(), taken);
  for (std::size_t i = 0; i < letters.size(); ++i) {
    // Every block handed out holds what its count says, and %r room for a terminator.
    if (arrays[i].count) std::memset(arrays[i].words, 0, std::size_t{arrays[i].count} * 4);
    if (blocks[i].bytes) std::memset(blocks[i].bytes, 0, std::size_t{blocks[i].length} + 5);
    std::free(arrays[i].words);
    std::free(blocks[i].bytes);
  }
  return st;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A queue that runs dry ends each wait after its polls, not after ten real seconds.
  static std::int64_t seconds = 0;
  vtrpc_set_clock({[] { return seconds += 1; }, [] {}});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  run(data, size);
  return 0;
}

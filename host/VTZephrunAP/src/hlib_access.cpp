// One queue operation's way into board memory: set up once (library mutex, anchors, board
// lock and mapping), then every transfer of the operation a copy through the mapping. A
// library without the mapping, or a board it cannot map, takes the word transfers.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "hlib_internal.hpp"

namespace {

constexpr int kBoards = 80;
constexpr std::size_t kMostHeld = 64;  // lasting ranges per connection type

bool validType(int type) { return type == HLIB_BUS || type == HLIB_NET; }

// No part of the range is protected from writes.
bool writable(int boardType, std::uint32_t address, std::uint32_t bytes) {
  return hlib_check_address(true, boardType, address, static_cast<int>(bytes / 4), 4) == 0;
}

std::uint32_t boardWord(std::uint32_t v, bool swap) { return swap ? __builtin_bswap32(v) : v; }

}  // namespace

hlib_access::hlib_access(int board, int type, std::uint32_t address, std::uint32_t bytes, bool lasting)
    : board_(board), type_(type), address_(address), bytes_((bytes + 3) & ~3u) {
  if (!validType(type)) {
    status_ = HLIB_NO_CONNECTION;
    return;
  }
  if (int st = hlib_lock_library(library_lock_); st != 0) {
    status_ = st;
    return;
  }
  locked_ = true;
  const hlib_binding* b = hlib_bound(type);
  if (!b) {
    status_ = HLIB_NO_CONNECTION;
    return;
  }
  if (board < 0 || board >= kBoards) {
    status_ = HLIB_INVALID_BOARD_INDEX;
    return;
  }
  if (lasting && bytes_ != 0 && address % 4 == 0 && takeHeld(*b)) return;
  if (b->map_memory && b->unmap_memory && bytes_ != 0 && address % 4 == 0) {
    // The mapping looks the board up once (a board started again under the index is seen
    // there); no command goes to the board, so its command queue's anchors are not needed.
    Vtp32Mapping m{};
    const int st = b->map_memory(b->host_app_index, static_cast<std::uint32_t>(board), address, bytes_, &m);
    if (st == VTP32_ADDRESS_ERROR) {
      // Not the board's memory: refused as the board's command server refuses such a copy.
      status_ = HLIB_CMD_REFUSED_BAD_ADDRESS;
      return;
    }
    if (st == 0) {
      mapping_ = m;
      settleMapping(m.reset != 0, writable(m.type, address, bytes_));
      return;
    }
    // Any other refusal (a lock another application holds) is left to the word transfers,
    // which wait, report and fail as they always have.
  }
  // The word transfers: the anchors looked up once for all of them.
  status_ = hlib_get_anchors(board, type);
}

// The range's lasting hold, made on first use: true when this operation goes through it
// (status_ then tells how). A stale hold (the board gone or started again) is let go and the
// operation looks the board up afresh, as without one.
bool hlib_access::takeHeld(const hlib_binding& b) {
  if (!b.hold_memory || !b.release_hold || !b.take_hold || !b.give_hold) return false;
  auto& ranges = hlib_held_ranges(type_);
  auto r = std::find_if(ranges.begin(), ranges.end(), [&](const hlib_held_range& h) {
    return h.board == board_ && h.address == address_ && h.bytes == bytes_;
  });
  if (r == ranges.end()) {
    Vtp32Mapping m{};
    Vtp32Hold* h = nullptr;
    const int st = b.hold_memory(b.host_app_index, static_cast<std::uint32_t>(board_), address_, bytes_, &m, &h);
    if (st != 0 || !h) return false;   // the ordinary look-up tells why
    if (ranges.size() >= kMostHeld) {  // queues not destroyed through this layer: the oldest goes
      b.release_hold(ranges.front().hold);
      ranges.erase(ranges.begin());
    }
    ranges.push_back({board_, address_, bytes_, h, m, writable(m.type, address_, bytes_)});
    r = ranges.end() - 1;
  }
  std::int32_t reset = 0;
  const int st = b.take_hold(r->hold, &reset);
  if (st != 0) {
    // Stale: every range of the board goes with it, so that none keeps a gone board mapped.
    if (st != VTP32_BOARD_IS_LOCKED)
      std::erase_if(ranges, [&](const hlib_held_range& h) {
        if (h.board != board_) return false;
        b.release_hold(h.hold);
        return true;
      });
    return false;
  }
  hold_ = r->hold;
  hold_give_ = b.give_hold;
  mapping_ = r->mapping;
  settleMapping(reset != 0, r->writable);
  return true;
}

void hlib_access::settleMapping(bool reset, bool writable) {
  pointer_ = static_cast<std::uint8_t*>(mapping_.pointer);
  if (mapping_.type != 9 && mapping_.type != 10 && mapping_.type != 12) status_ = HLIB_INVALID_BOARD_TYPE;
  else if (reset) status_ = HLIB_APPLICATION_NOT_STARTED;
  plain_ = status_ == 0 && !mapping_.big_endian && writable;
}

hlib_access::~hlib_access() {
  if (hold_) {
    hold_give_(hold_, wake_ ? 1 : 0);  // the binding cannot change while this holds the mutex
  } else if (pointer_) {
    const hlib_binding* b = hlib_bound(type_);
    if (b && b->unmap_memory)
      b->unmap_memory(b->host_app_index, static_cast<std::uint32_t>(board_), pointer_, wake_ ? 1 : 0);
  }
  if (locked_) hlib_unlock_library(library_lock_);
}

int hlib_access::big_endian() const {
  if (pointer_) return mapping_.big_endian ? 1 : 0;
  int big = 0;
  return hlib_board_byte_order(board_, type_, &big) == 0 ? big : -1;
}

int hlib_access::read(std::uint32_t offset, void* out, std::uint32_t bytes) {
  if (bytes == 0) return 0;
  if (status_ != 0) return status_;
  const std::uint32_t n = (bytes + 3) / 4;
  auto* dst = static_cast<std::uint8_t*>(out);
  if (!pointer_) {
    std::vector<std::uint32_t> words(n, 0x7F7F7F7Fu);
    if (int st = hlib_read_board(board_, type_, address_ + offset, static_cast<int>(n), words.data()); st != 0)
      return st;
    std::memcpy(dst, words.data(), bytes);
    return 0;
  }
  if (offset > bytes_ || 4 * std::uint64_t{n} > bytes_ - offset) return HLIB_INVALID_PARAMETER;
  if (int st = hlib_check_address(false, mapping_.type, address_ + offset, static_cast<int>(n), 4); st != 0) return st;
  const std::uint8_t* src = pointer_ + offset;
  const bool swap = mapping_.big_endian != 0;
  if (n > 4 && !swap) {
    std::memcpy(dst, src, bytes);
    return 0;
  }
  for (std::uint32_t i = 0; i < n; ++i) {
    std::uint32_t v;
    if (n <= 4)
      v = std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(const_cast<std::uint8_t*>(src) + 4 * i))
              .load(std::memory_order_acquire);
    else std::memcpy(&v, src + 4 * i, 4);
    v = boardWord(v, swap);
    // A whole word in one store: a byte loop here would stall the word loads that follow.
    if (bytes - 4 * i >= 4) std::memcpy(dst + 4 * i, &v, 4);
    else std::memcpy(dst + 4 * i, &v, bytes - 4 * i);
  }
  return 0;
}

int hlib_access::write(std::uint32_t offset, const void* in, std::uint32_t bytes) {
  if (bytes == 0) return 0;
  if (status_ != 0) return status_;
  const std::uint32_t n = (bytes + 3) / 4;
  const auto* src = static_cast<const std::uint8_t*>(in);
  if (!pointer_) {
    std::vector<std::uint32_t> words(n, 0);
    std::memcpy(words.data(), src, bytes);
    return hlib_write_board(board_, type_, address_ + offset, static_cast<int>(n), words.data());
  }
  if (offset > bytes_ || 4 * std::uint64_t{n} > bytes_ - offset) return HLIB_INVALID_PARAMETER;
  if (int st = hlib_check_address(true, mapping_.type, address_ + offset, static_cast<int>(n), 4); st != 0) return st;
  std::uint8_t* dst = pointer_ + offset;
  const bool swap = mapping_.big_endian != 0;
  const std::uint32_t whole = bytes / 4;
  if (n > 4 && !swap) {
    std::memcpy(dst, src, 4 * whole);
    if (whole < n) {
      std::uint32_t last = 0;
      std::memcpy(&last, src + 4 * whole, bytes - 4 * whole);
      std::memcpy(dst + 4 * whole, &last, 4);
    }
    return 0;
  }
  for (std::uint32_t i = 0; i < n; ++i) {
    std::uint32_t v = 0;
    if (bytes - 4 * i >= 4) std::memcpy(&v, src + 4 * i, 4);
    else std::memcpy(&v, src + 4 * i, bytes - 4 * i);
    v = boardWord(v, swap);
    if (n <= 4)
      std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(dst + 4 * i))
          .store(v, std::memory_order_release);
    else std::memcpy(dst + 4 * i, &v, 4);
  }
  return 0;
}

void hlib_forget_range(int board, int type, std::uint32_t address) {
  if (!validType(type) || !hlib_library_open()) return;
  void* token = nullptr;
  if (hlib_lock_library(token) != 0) return;
  const hlib_binding* b = hlib_bound(type);
  if (b && b->release_hold)
    std::erase_if(hlib_held_ranges(type), [&](const hlib_held_range& h) {
      if (h.board != board || h.address != address) return false;
      b->release_hold(h.hold);
      return true;
    });
  hlib_unlock_library(token);
}

#include "boards.hpp"

#include <time.h>

#include <atomic>
#include <cstring>

namespace vtp32 {
namespace {

// The compact unit's global RAM, with its configuration section at 0x03000000 and the
// master command queue it names, lies in the memory object at its own addresses; the
// uncached alias is the VT3626's.
constexpr zpr::AddressWindow kVt3741Windows[] = {
    {ZPR_VT3626_CACHED_BASE, ZPR_VT3626_CACHED_SIZE, ZPR_VT3626_CACHED_BASE},
    {ZPR_VT3626_UNCACHED_BASE, ZPR_VT3626_PHYS_SIZE, 0},
};

std::uint32_t swap32(std::uint32_t v) { return __builtin_bswap32(v); }

}  // namespace

std::uint16_t boardTypeOf(const std::string& name) {
  static const struct {
    const char* name;
    std::uint16_t type;
  } table[] = {
      {"VT3112", 1}, {"VT3113", 2}, {"VT3114", 3}, {"VT3121", 4},  {"VT3131", 5},  {"VT6241", 6},
      {"VT6242", 7}, {"VT3653", 8}, {"VT3741", 9}, {"VT3615", 10}, {"VT3664", 11}, {"VT3626", 12},
  };
  for (const auto& t : table)
    if (name == t.name) return t.type;
  return 0;
}

MappedBoard::MappedBoard(const BoardInfo& info, zpr::BoardMemory memory)
    : info_(info), type_(boardTypeOf(info.type)), memory_(std::move(memory)), liveness_(info.pid, info.start) {}

bool MappedBoard::running() const {
  if (!memory_.ctlReady()) return false;
  return std::atomic_ref<std::uint32_t>(memory_.ctl().state).load(std::memory_order_acquire) == ZPR_SIM_RUNNING;
}

bool MappedBoard::readWords(std::uint32_t address, std::uint32_t* out, std::uint32_t count) const {
  if (flash_ && flash_->contains(address, std::uint64_t{count} * 4)) return flash_->read(address, {out, count});
  if (!memory_.contains(address, std::uint64_t{count} * 4)) return false;
  const std::byte* p = memory_.pointer(address, std::uint64_t{count} * 4);
  // Aligned words are read whole and in order, each an acquire: an index word orders what
  // is read after it. (A fence beside a plain copy orders nothing the other side sees.)
  if (reinterpret_cast<std::uintptr_t>(p) % 4 == 0) {
    auto* words = reinterpret_cast<std::uint32_t*>(const_cast<std::byte*>(p));
    for (std::uint32_t i = 0; i < count; ++i)
      out[i] = std::atomic_ref<std::uint32_t>(words[i]).load(std::memory_order_acquire);
  } else {
    std::memcpy(out, p, std::size_t{count} * 4);
  }
  if (info_.bigEndian)
    for (std::uint32_t i = 0; i < count; ++i) out[i] = swap32(out[i]);
  return true;
}

bool MappedBoard::writeWords(std::uint32_t address, const std::uint32_t* in, std::uint32_t count) const {
  if (flash_ && flash_->contains(address, std::uint64_t{count} * 4)) return flash_->program(address, {in, count});
  if (!memory_.contains(address, std::uint64_t{count} * 4)) return false;
  std::byte* p = memory_.pointer(address, std::uint64_t{count} * 4);
  // Aligned words are written whole and in order, each a release: an index word written
  // last publishes the words before it.
  if (reinterpret_cast<std::uintptr_t>(p) % 4 == 0) {
    auto* words = reinterpret_cast<std::uint32_t*>(p);
    for (std::uint32_t i = 0; i < count; ++i)
      std::atomic_ref<std::uint32_t>(words[i]).store(info_.bigEndian ? swap32(in[i]) : in[i],
                                                     std::memory_order_release);
  } else {
    for (std::uint32_t i = 0; i < count; ++i) {
      std::uint32_t v = info_.bigEndian ? swap32(in[i]) : in[i];
      std::memcpy(p + 4 * i, &v, 4);
    }
  }
  // An idle board sleeps on its doorbell; a write may be a command for it.
  if (memory_.ctlReady()) memory_.ringDoorbell();
  return true;
}

std::optional<std::uint32_t> MappedBoard::allocate(std::int32_t app, std::uint32_t bytes) {
  if (app < 1 || app > VTP32_MAX_APPS || bytes == 0 || bytes > VTP32_XFER_SLAB) return std::nullopt;
  if (memory_.size() < VTP32_XFER_END) return std::nullopt;
  const std::uint32_t size = (bytes + 15) & ~15u;
  auto& list = blocks_[app];
  std::uint32_t offset = 0;
  auto it = list.begin();
  for (; it != list.end(); ++it) {
    if (it->offset - offset >= size) break;
    offset = it->offset + it->size;
  }
  if (VTP32_XFER_SLAB - offset < size) return std::nullopt;
  list.insert(it, Block{offset, size});
  return ZPR_VT3626_UNCACHED_BASE + VTP32_XFER_PHYS + static_cast<std::uint32_t>(app - 1) * VTP32_XFER_SLAB + offset;
}

bool MappedBoard::release(std::int32_t app, std::uint32_t address) {
  auto found = blocks_.find(app);
  if (found == blocks_.end()) return false;
  const std::uint32_t slab =
      ZPR_VT3626_UNCACHED_BASE + VTP32_XFER_PHYS + static_cast<std::uint32_t>(app - 1) * VTP32_XFER_SLAB;
  for (auto it = found->second.begin(); it != found->second.end(); ++it)
    if (slab + it->offset == address) {
      found->second.erase(it);
      return true;
    }
  return false;
}

namespace {

// The coarse clock: no time-stamp counter read, which costs a queue operation more than
// the rest of its look-up; its steps (a kernel tick, at most a few ms) add to `fresh`.
std::chrono::nanoseconds coarseNow() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace

bool MappedBoard::aliveWithin(std::chrono::nanoseconds fresh) {
  const auto now = coarseNow();
  if (fresh.count() > 0 && seenAlive_.count() != 0 && now - seenAlive_ < fresh) return true;
  if (!alive()) return false;
  seenAlive_ = now;
  return true;
}

bool MappedBoard::holds(const void* pointer) const {
  const auto* p = static_cast<const std::byte*>(pointer);
  return p >= memory_.base() && p < memory_.base() + memory_.size();
}

void MappedBoard::releaseAll(std::int32_t app) { blocks_.erase(app); }

std::int32_t MappedBoard::blocksHeld(std::int32_t app) const {
  auto found = blocks_.find(app);
  return found == blocks_.end() ? 0 : static_cast<std::int32_t>(found->second.size());
}

MappedBoard* Boards::get(std::uint32_t index, std::chrono::nanoseconds fresh) {
  if (index >= VTP32_MAX_BOARDS) return nullptr;
  auto cached = mapped_.find(index);
  if (cached != mapped_.end() && registry_.holds(index, cached->second->info())) {
    // A board ended by a reset keeps its memory until an image starts under its name.
    if (cached->second->aliveWithin(fresh) || registry_.isReset(index)) return cached->second.get();
    retire(cached);
    cached = mapped_.end();
    registry_.refreshBoards();  // the slot goes; a new board of the name may take it
  }
  auto info = registry_.board(index);
  if (!info) {
    registry_.refreshBoards();
    info = registry_.board(index);
  }
  if (!info) {
    if (cached != mapped_.end()) retire(cached);
    return nullptr;
  }
  if (cached != mapped_.end()) retire(cached);  // another board took the index
  try {
    std::span<const zpr::AddressWindow> windows = zpr::vt3626Windows();
    if (boardTypeOf(info->type) == 9) windows = kVt3741Windows;
    auto board = std::make_unique<MappedBoard>(*info, zpr::BoardMemory::open(info->shm, windows));
    // The object of this name may already be a later board's: the slot's board must
    // still run once its object is open.
    if (!board->alive() && !registry_.isReset(index)) {
      registry_.refreshBoards();
      return nullptr;
    }
    if (info->flashSize) attachFlashFile(*board);
    return mapped_.emplace(index, std::move(board)).first->second.get();
  } catch (const zpr::BoardError&) { return nullptr; }
}

// A flash the board keeps in a file, named by its directory entry.
void Boards::attachFlashFile(MappedBoard& board) {
  try {
    auto entry = zpr::BoardDirectory().find(board.info().name);
    if (!entry || entry->flashFile.empty()) return;
    board.attachFlash(
        std::make_unique<zpr::FlashFile>(entry->flashFile, entry->flashBase, entry->flashSize, entry->flashBlock));
  } catch (const std::exception&) {}  // the window then reads as board memory, where nothing is
}

void Boards::forgetApp(std::int32_t app) {
  for (auto& [index, board] : mapped_) board->releaseAll(app);
}

void Boards::retire(Mapped::iterator it) {
  if (it->second->pinned()) retired_.push_back(std::move(it->second));
  mapped_.erase(it);
}

MappedBoard* Boards::byPointer(const void* pointer) {
  for (auto& [index, board] : mapped_)
    if (board->holds(pointer)) return board.get();
  for (auto& board : retired_)
    if (board->holds(pointer)) return board.get();
  return nullptr;
}

void Boards::dropUnpinned() {
  std::erase_if(retired_, [](const auto& board) { return !board->pinned(); });
}

}  // namespace vtp32

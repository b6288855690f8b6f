// This process's view of the boards of the index table: their mapped memory, the
// address views of their type, their byte order, and the transfer blocks handed out.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "registry.hpp"
#include "zpr/board_memory.hpp"
#include "zpr/flash_file.hpp"

namespace vtp32 {

// Library board types (table of the board-access wrapper); 0 for an unknown name.
std::uint16_t boardTypeOf(const std::string& typeName);

class MappedBoard {
 public:
  MappedBoard(const BoardInfo& info, zpr::BoardMemory memory);

  const BoardInfo& info() const { return info_; }
  std::uint16_t type() const { return type_; }  // boardTypeOf the info's type name
  const zpr::BoardMemory& memory() const { return memory_; }
  bool running() const;  // the simulator reports the image as running
  // The board's process still runs: asked before every access, so that nothing is read
  // from or written into the memory object of a board that has gone.
  bool alive() const { return liveness_.alive(); }
  // The same, taking a look younger than `fresh` for an answer.
  bool aliveWithin(std::chrono::nanoseconds fresh);

  // Word access in the board's byte order; false outside the board's views. A flash kept
  // in a file answers its window: reads of its words, writes that program them.
  bool readWords(std::uint32_t address, std::uint32_t* out, std::uint32_t count) const;
  bool writeWords(std::uint32_t address, const std::uint32_t* in, std::uint32_t count) const;
  void attachFlash(std::unique_ptr<zpr::FlashFile> flash) { flash_ = std::move(flash); }
  zpr::FlashFile* flash() const { return flash_.get(); }

  // Transfer blocks of one host application, from its own slab.
  std::optional<std::uint32_t> allocate(std::int32_t app, std::uint32_t bytes);
  bool release(std::int32_t app, std::uint32_t address);
  void releaseAll(std::int32_t app);
  std::int32_t blocksHeld(std::int32_t app) const;

  // Ranges handed out for direct access keep the mapping until they are let go.
  void pin() { ++pins_; }
  void unpin() { --pins_; }
  bool pinned() const { return pins_ > 0; }
  bool holds(const void* pointer) const;

 private:
  struct Block {
    std::uint32_t offset, size;
  };
  BoardInfo info_;
  std::uint16_t type_;
  zpr::BoardMemory memory_;
  std::map<std::int32_t, std::vector<Block>> blocks_;  // per host application, by offset
  zpr::BoardLiveness liveness_;
  std::unique_ptr<zpr::FlashFile> flash_;
  int pins_ = 0;
  std::chrono::nanoseconds seenAlive_{};  // coarse monotonic clock, 0: never
};

class Boards {
 public:
  explicit Boards(Registry& registry) : registry_(registry) {}
  // The board of an index, mapped; null when the index names no running board. A board
  // whose process has gone is dropped and the index looked up afresh.
  MappedBoard* get(std::uint32_t index, std::chrono::nanoseconds fresh = {});
  void forgetApp(std::int32_t app);
  // The board, current or gone, whose mapping holds a pointer handed out.
  MappedBoard* byPointer(const void* pointer);
  // A gone board whose last range was let go is unmapped.
  void dropUnpinned();

 private:
  using Mapped = std::map<std::uint32_t, std::unique_ptr<MappedBoard>>;
  // A board dropped from the table while a range of it is in use stays mapped until then.
  void retire(Mapped::iterator it);
  void attachFlashFile(MappedBoard& board);

  Registry& registry_;
  Mapped mapped_;
  std::vector<std::unique_ptr<MappedBoard>> retired_;
};

}  // namespace vtp32

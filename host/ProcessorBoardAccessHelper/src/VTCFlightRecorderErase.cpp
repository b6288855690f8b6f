// Erasing a flight recorder's blocks and the non-volatile data's, block by block: the
// header marked as being erased, the block erased, an empty valid header written.
#include <memory>
#include <vector>

#include "ProcessorBoardAccessHelper/VTCFlightRecorderAccess.hpp"
#include "flight_recorder_common.hpp"

using namespace vtflrec;
using namespace pbah::flrec;

namespace {

// A recorder whose configuration header and variable table go back into the HEAD block.
struct Kept {
  // Also gives the place in the HEAD block: the header returns to head + recorder * kConfigStride.
  std::uint32_t recorder;
  std::uint32_t header[32];
  // Stays empty if the table has no entries or lies outside the HEAD block, where the erase does
  // not reach it.
  std::vector<std::uint32_t> table;
};

}  // namespace

// With emptyHeader false the block is left without a header and the caller has to write one, as is
// done for a HEAD block that stays in use.
std::int32_t VTCFlightRecorderAccess::EraseBlock(const VTFlRecFlashType& g, vtflash_handle_type& index,
                                                 std::uint32_t block, std::uint32_t board, bool emptyHeader) {
  // A copy: the index keeps the header as it was read, which EraseChain and the rewriting of the
  // HEAD block rely on.
  auto h = index.header[block];
  const std::uint32_t address = addressOf(g, block);
  // Written before the erase, so a block whose erase was cut short can be told from a valid one.
  h[kState] = kStateErasing;
  if (std::int32_t s = m_hlibWrapper.WriteBlock(board, address, 24, h.data()); s != 0) return library(s);
  if (std::int32_t s = m_hlibWrapper.ClearFlash(board, address, g.blockSize); s != 0) return library(s);
  if (!emptyHeader) return 0;
  // Every word but the state is set to kEnd, so the block has no owner and no next block.
  h.fill(kEnd);
  h[kState] = kStateValid;
  if (std::int32_t s = m_hlibWrapper.WriteBlock(board, address, 24, h.data()); s != 0) return library(s);
  // Counts only blocks that end up empty with a valid header.
  ++index.erased;
  return 0;
}

std::int32_t VTCFlightRecorderAccess::EraseChain(const VTFlRecFlashType& g, vtflash_handle_type& index,
                                                 std::uint32_t first, std::uint32_t tag, std::uint32_t number,
                                                 std::uint32_t board) {
  // Only blocks of the chain's owner are erased: a next-block word that names no block, or
  // a block of another kind or owner, ends the chain; a chain in a circle ends after the
  // number of blocks.
  auto owned = [&](std::int32_t b) {
    if (b < 0) return false;
    const auto& h = index.header[static_cast<std::uint32_t>(b)];
    // The number matters only for data blocks, where it separates one recorder's chain from
    // another's; non-volatile blocks match on the tag alone.
    return h[kTag] == tag && (tag != kTagData || h[kNumber] == number);
  };
  std::int32_t b = VTCFlightRecorderFlash::BlockOf(g, index, first);
  for (std::uint32_t steps = 0; owned(b); ++steps) {
    // The index still shows erased blocks as owned, so a circle would not end by itself. With 64
    // blocks, 64 erases are allowed and a 65th step returns kNoData.
    if (steps >= index.blocks) return kNoData;
    const std::uint32_t next = index.header[static_cast<std::uint32_t>(b)][kNext];
    if (std::int32_t s = EraseBlock(g, index, static_cast<std::uint32_t>(b), board, true); s != 0) return s;
    b = next == kEnd ? -1 : VTCFlightRecorderFlash::BlockOf(g, index, next);
  }
  return 0;
}

// Erasing works on whole blocks, but the HEAD block is shared by the recorders. If others hold
// data, their headers and tables are saved, the block is erased and they are written back; if not,
// it becomes an empty block as well.
std::int32_t VTCFlightRecorderAccess::ClearFlightRecorder(std::uint32_t board, std::uint32_t boardNumber,
                                                          std::uint32_t r) {
  if (r < 1 || r > 5) return kEInvalidArg;
  VTFlRecFlashType g;
  bool older = false;
  if (std::int32_t s = Geometry(board, boardNumber, r, g, &older); s != 0) return s;
  if (older) {
    std::uint32_t header[32];
    if (std::int32_t s = GetConfigHeader(header, kOldArea, board); s != 0) return s;
    BoardLock lock(m_hlibWrapper, board);
    if (lock.status() != 0) return lock.status();
    std::uint32_t length = kOldAreaEnd - kOldArea;
    // Only with header[7] at 0 is the used length searched for; otherwise the whole area is
    // erased.
    if (header[7] == 0) {
      length = 0;
      for (std::uint32_t a = kOldArea; a < kOldAreaEnd; a += kOldBlock) {
        std::uint32_t first[2];
        if (std::int32_t s = m_hlibWrapper.ReadBlock(board, a, 2, first); s != 0) return library(s);
        // Added before the test, so the block that ends the search is erased too: if the third
        // block is the first with an end word, the length is three blocks.
        length += kOldBlock;
        if (first[0] == kEnd || first[1] == kEnd) break;
      }
    }
    return library(m_hlibWrapper.ClearFlash(board, kOldArea, length));
  }

  auto index = std::make_unique<vtflash_handle_type>();
  if (std::int32_t s = GetFlashHandle(g, *index, board); s != 0) return s;
  // Nothing recorded counts as cleared, so clearing twice succeeds.
  if (index->head == vtflash_handle_type::kNone || index->data[r - 1] == vtflash_handle_type::kNone) return 0;
  const std::int32_t headBlock = VTCFlightRecorderFlash::BlockOf(g, *index, index->head);
  // Taken before the count is lowered, so a value above 1 means at least one recorder besides this
  // one.
  const bool others = index->dataChains > 1;

  // What goes back into the HEAD block is read before anything is erased: a failed read
  // must not leave the HEAD block rewritten with garbage.
  std::vector<Kept> kept;
  if (others) {
    const std::uint64_t headEnd = std::uint64_t{index->head} + g.blockSize;
    for (std::uint32_t j = 1; j <= 5; ++j) {
      if (j == r) continue;
      Kept k{j, {}, {}};
      if (std::int32_t s = GetConfigHeader(k.header, index->head + j * kConfigStride, board); s != 0) return s;
      // Without the marker the slot holds no configuration, and there is nothing to restore.
      if (k.header[0] != kMarker) continue;
      // Only a table lying wholly inside the HEAD block is lost with it; for one elsewhere the
      // header alone is kept.
      if (k.header[1] >= index->head && std::uint64_t{k.header[1]} + kTableEntries * 128 <= headEnd) {
        std::vector<vtflrec_init_table> table(kTableEntries);
        std::uint32_t n = 0;
        if (std::int32_t s = GetInitTableNew(table.data(), k.header[1], &n, SwapFlag(board), board); s != 0)
          return s;
        // An entry is 32 words, the same 128 bytes as in the range check: 3 entries take 96 words.
        // The raw words are kept rather than the decoded entries, so they go back unchanged.
        k.table.resize(std::size_t{n} * 32);
        if (n != 0) {
          BoardLock lock(m_hlibWrapper, board);
          if (lock.status() != 0) return lock.status();
          if (std::int32_t s = m_hlibWrapper.ReadBlock(board, k.header[1], n * 32, k.table.data()); s != 0)
            return library(s);
        }
      }
      kept.push_back(std::move(k));
    }
  }

  BoardLock lock(m_hlibWrapper, board);
  if (lock.status() != 0) return lock.status();
  // The data chain goes first: if it fails, the HEAD block with the other recorders' configuration
  // has not been touched. Data blocks carry the recorder number counted from 0, hence r - 1.
  if (std::int32_t s = EraseChain(g, *index, index->data[r - 1], kTagData, r - 1, board); s != 0) return s;
  index->data[r - 1] = vtflash_handle_type::kNone;
  --index->dataChains;
  if (!others) return EraseBlock(g, *index, static_cast<std::uint32_t>(headBlock), board, true);

  if (std::int32_t s = EraseBlock(g, *index, static_cast<std::uint32_t>(headBlock), board, false); s != 0) return s;
  // The header as first read, so the block gets its old tag back and only the state is set anew.
  auto h = index->header[static_cast<std::uint32_t>(headBlock)];
  h[kState] = kStateValid;
  if (std::int32_t s = m_hlibWrapper.WriteBlock(board, index->head, 24, h.data()); s != 0) return library(s);
  for (const Kept& k : kept) {
    // The cleared recorder is not in kept, so its slot stays erased.
    if (std::int32_t s = m_hlibWrapper.WriteBlock(board, index->head + k.recorder * kConfigStride, 32, k.header);
        s != 0)
      return library(s);
    if (!k.table.empty())
      if (std::int32_t s =
              m_hlibWrapper.WriteBlock(board, k.header[1], static_cast<std::uint32_t>(k.table.size()), k.table.data());
          s != 0)
        return library(s);
  }
  return 0;
}

// The recorder passed to Geometry only fills a field of the layout; the non-volatile data belongs
// to no recorder.
std::int32_t VTCFlightRecorderAccess::ClearNVData(std::uint32_t board, std::uint32_t boardNumber) {
  VTFlRecFlashType g;
  bool older = false;
  // The older layout has no block headers: its index finds no NVDA block.
  if (std::int32_t s = Geometry(board, boardNumber, 1, g, &older); s != 0) return s;
  auto index = std::make_unique<vtflash_handle_type>();
  if (std::int32_t s = GetFlashHandle(g, *index, board); s != 0) return s;
  if (index->nvda == vtflash_handle_type::kNone) return 0;
  BoardLock lock(m_hlibWrapper, board);
  if (lock.status() != 0) return lock.status();
  // The number 0 is not looked at for this tag.
  if (std::int32_t s = EraseChain(g, *index, index->nvda, kTagNvda, 0, board); s != 0) return s;
  index->nvda = vtflash_handle_type::kNone;
  return 0;
}

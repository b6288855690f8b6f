/*
 * Reads a board's flash and works out which blocks hold which recorder's data. GetFlashHandle
 * comes first: it reads the block headers into an index and repairs or cuts the chains of DATA
 * blocks. DataStartSearchNew, GetDataNumberNew, BlockOf and NextOf then rely on the links in that
 * index. GetInitTable, DataStartSearch and GetDataNumber serve an older layout at fixed addresses
 * and need no index. The methods that callers use to read the board take the board lock
 * themselves, while the ReadEntry helpers expect it to be held.
 */
#include "ProcessorBoardAccessHelper/VTFlightRecorderFlash.hpp"

#include <cstring>
#include <new>
#include <vector>

#include "flight_recorder_common.hpp"

using namespace vtflrec;

using namespace pbah::flrec;

namespace {

// The tags a used block may bear. GetFlashHandle leaves a block with another tag out of the index
// and does not touch its state word.
bool tagged(std::uint32_t tag) {
  return tag == kTagAppl || tag == kTagPara || tag == kTagHead || tag == kTagData || tag == kTagNvda || tag == kTagCust;
}


// A block recorder r's chain may take in: one of its DATA blocks, or an erased block (the
// recorder's own, caught between the erase and the new header of a ring's recycling).
bool ownable(const std::array<std::uint32_t, 24>& h, std::uint32_t r) {
  // Recorders count from 1 but headers store the number from 0, so recorder 2 owns the blocks
  // whose number word is 1.
  return h[kTag] == kEnd || (h[kTag] == kTagData && h[kNumber] == r - 1);
}

}  // namespace

// The count is the entry's first four bytes in host order; memcpy reads it without asking for any
// alignment of the byte array.
std::uint32_t vtflrec_init_table::count() const {
  std::uint32_t n;
  std::memcpy(&n, bytes, 4);
  return n;
}
void vtflrec_init_table::setCount(std::uint32_t n) { std::memcpy(bytes, &n, 4); }

// Gives -1 unless the address is exactly the start of an indexed block. With base 0x1000000 and a
// block size of 0x20000, 0x1040000 is block 2, while 0x1040004 gives -1. The test against base
// comes first because the unsigned subtraction would wrap.
std::int32_t VTCFlightRecorderFlash::BlockOf(const VTFlRecFlashType& g, const vtflash_handle_type& index,
                                             std::uint32_t address) {
  if (g.blockSize == 0 || address < g.base) return -1;
  const std::uint32_t offset = address - g.base;
  if (offset % g.blockSize != 0 || offset / g.blockSize >= index.blocks) return -1;
  return static_cast<std::int32_t>(offset / g.blockSize);
}

// Closes the chain into a ring: after the last block comes the recorder's first. Callers must
// therefore bound their steps by the chain length. In a chain 3, 4, 5 entered at 4, three steps
// visit 4, 5 and 3.
std::int32_t VTCFlightRecorderFlash::NextOf(const VTFlRecFlashType& g, const vtflash_handle_type& index,
                                            std::uint32_t block) {
  const std::uint32_t next = index.header[block][kNext];
  return BlockOf(g, index, next == kEnd ? index.data[g.recorder - 1] : next);
}

// Works in two passes. The first reads each block header and notes the blocks at position 0, where
// chains begin. The second goes through the recorders, takes the first block from the
// configuration if the headers showed none, and follows the links, rebuilding headers of erased
// blocks in the index only. Nothing is written to the flash.
std::int32_t VTCFlightRecorderFlash::GetFlashHandle(const VTFlRecFlashType& g, vtflash_handle_type& index,
                                                    std::uint32_t board) {
  // Entries left from an earlier call would pass for chains, since the code below decides by
  // comparing with kNone.
  index = vtflash_handle_type{};
  // The geometry is tested before blockSize is used as a divisor.
  if (!fits(g)) return kNotSupported;
  index.blocks = g.size / g.blockSize;
  index.payload = g.payload;
  BoardLock lock(hlib_, board);
  if (lock.status() != 0) return lock.status();
  if (std::int32_t s = hlib_.ResetDSP(board); s != 0) return library(s);

  for (std::uint32_t b = 0; b < index.blocks; ++b) {
    auto& h = index.header[b];
    if (std::int32_t s = hlib_.ReadBlock(board, addressOf(g, b), 24, h.data()); s != 0) return library(s);
    // A tagged block whose state word was never written counts as valid. Without this,
    // DataStartSearchNew would take it for empty.
    if (tagged(h[kTag]) && h[kState] == kEnd) h[kState] = kStateValid;
    if (h[kTag] == kEnd) {
      ++index.erased;
      continue;
    }
    // Only a block at position 0 starts a chain; the others are reached through their links.
    if (!tagged(h[kTag]) || h[kPosition] != 0) continue;
    const std::uint32_t address = addressOf(g, b), number = h[kNumber];
    // Numbers that would index outside the table leave the block out.
    switch (h[kTag]) {
      case kTagAppl:
        if (number >= index.application.size()) break;
        index.application[number].appl = address;
        ++index.applChains;
        break;
      case kTagPara:
        // An application has room for four para addresses; further ones are left out.
        if (number >= index.application.size() || index.application[number].paraCount >= 4) break;
        index.application[number].para[index.application[number].paraCount++] = address;
        break;
      case kTagHead: index.head = address; break;
      case kTagData:
        if (number >= index.data.size()) break;
        index.data[number] = address;
        ++index.dataChains;
        break;
      case kTagNvda: index.nvda = address; break;
      case kTagCust: index.cust = address; break;
      default: break;
    }
  }
  // Without a head block there are no configuration headers to read. The status is still 0, so
  // callers have to test index.head themselves.
  if (index.head == vtflash_handle_type::kNone) return 0;

  for (std::uint32_t r = 1; r <= index.data.size(); ++r) {
    std::uint32_t config[32];
    // Recorder r's configuration header lies r strides after the head block's start; its word 2
    // names the recorder's first data block.
    if (std::int32_t s = hlib_.ReadBlock(board, index.head + r * kConfigStride, 32, config); s != 0) return library(s);
    std::uint32_t& first = index.data[r - 1];
    // The configured address is only a fallback for a first block that the header scan did not
    // find, as when that block is erased and its header no longer shows a position. It must name
    // an indexed block that is erased or belongs to this recorder.
    if (config[2] != kEnd && first == vtflash_handle_type::kNone && BlockOf(g, index, config[2]) >= 0 &&
        ownable(index.header[static_cast<std::uint32_t>(BlockOf(g, index, config[2]))], r)) {
      first = config[2];
      ++index.dataChains;
    }
    if (first == vtflash_handle_type::kNone) continue;
    // Cannot be -1: first was either built from a block number in the scan or has just passed
    // BlockOf.
    const auto fb = static_cast<std::uint32_t>(BlockOf(g, index, first));
    auto& fh = index.header[fb];
    if (fh[kTag] != kTagData) {
      // The recorder owns the block but it is erased: a one-block chain, linked to another
      // block of this recorder.
      fh.fill(kEnd);
      fh[kTag] = kTagData;
      fh[kNumber] = r - 1;
      fh[kPosition] = 0;
      // Stands only if the recorder has no other block; otherwise the loop below puts in the
      // length that block carries.
      fh[kLength] = 1;
      fh[kHeaderSize] = 96;
      fh[kState] = kStateErasing;
      // The scan counted this block as erased, but it now belongs to a chain.
      if (index.erased) --index.erased;
      for (std::uint32_t b = 0; b < index.blocks; ++b) {
        // Takes the recorder's first other DATA block in flash order. Its length word makes
        // callers that step by kLength cover the whole chain and not just one block.
        if (b == fb || index.header[b][kTag] != kTagData || index.header[b][kNumber] != r - 1) continue;
        fh[kLength] = index.header[b][kLength];
        fh[kNext] = addressOf(g, b);
        break;
      }
      continue;
    }
    std::uint32_t cur = fb;
    for (std::uint32_t steps = 0;; ++steps) {
      // With 8 blocks the longest chain has 7 links and meets its end in the eighth pass, so a
      // ninth pass proves that some block came up twice.
      if (steps >= index.blocks) return kNoData;  // the chain runs in a circle
      const std::int32_t nb = BlockOf(g, index, index.header[cur][kNext]);
      if (nb < 0) {
        index.header[cur][kNext] = kEnd;  // a word that names no block ends the chain too
        break;
      }
      auto& nh = index.header[static_cast<std::uint32_t>(nb)];
      if (!ownable(nh, r)) {
        // A block of another kind or of another recorder: the chain ends here, so that
        // neither an upload nor an erase reaches into it.
        index.header[cur][kNext] = kEnd;
        break;
      }
      // An erased block inside the chain gets a header made from its predecessor: same recorder
      // and length, the next position, and a state that makes the start search treat it as empty.
      if (nh[kTag] != kTagData) {
        const auto& ph = index.header[cur];
        nh = ph;
        nh[kNext] = kEnd;
        nh[kPrevious] = addressOf(g, cur);
        nh[kPosition] = ph[kPosition] + 1;
        nh[kState] = kStateErasing;
        if (index.erased) --index.erased;
        // The erased header has lost its link, so the successor is looked up by position. After a
        // predecessor at position 2 of 6 this block is 3, and the block at 4 is sought. After
        // position 4 of 6 it is 5, the last one, and keeps kEnd. If no successor turns up, the
        // chain ends here as well.
        if (nh[kLength] != nh[kPosition] + 1) {
          for (std::uint32_t b = 0; b < index.blocks; ++b) {
            const auto& bh = index.header[b];
            if (bh[kTag] == kTagData && bh[kNumber] == r - 1 && bh[kPosition] == nh[kPosition] + 1)
              nh[kNext] = addressOf(g, b);
          }
        }
      }
      cur = static_cast<std::uint32_t>(nb);
    }
  }
  return 0;
}

std::int32_t VTCFlightRecorderFlash::GetConfigHeader(std::uint32_t header[32], std::uint32_t address,
                                                     std::uint32_t board) {
  BoardLock lock(hlib_, board);
  if (lock.status() != 0) return lock.status();
  return library(hlib_.ReadBlock(board, address, 32, header));
}

// One entry as 16-bit board fields, each kept in host order; then, for a board of the other
// order, every field's two bytes swapped so that the bytes stand as on the board.
std::int32_t VTCFlightRecorderFlash::ReadEntry(std::uint8_t* e, std::uint32_t bytes, std::uint32_t address,
                                               std::int32_t swap, std::uint32_t board) {
  // Sized for the larger, older entry so that both layouts fit; bytes must not exceed
  // kOldEntryBytes. The caller holds the board lock.
  std::uint32_t words[kOldEntryBytes / 4];
  const std::uint32_t n = bytes / 4;
  if (std::int32_t s = hlib_.ReadBlock(board, address, n, words); s != 0) return library(s);
  for (std::uint32_t w = 0; w < n; ++w) {
    // With swap set, the word 0x12345678 yields the fields 0x1234 and 0x5678 in that order;
    // without it, 0x5678 comes first.
    const std::uint16_t lo = static_cast<std::uint16_t>(words[w]), hi = static_cast<std::uint16_t>(words[w] >> 16);
    const std::uint16_t first = swap ? hi : lo, second = swap ? lo : hi;
    std::memcpy(e + 4 * w, &first, 2);
    std::memcpy(e + 4 * w + 2, &second, 2);
  }
  // Starts at byte 4 because the first four bytes are the count, which stays as read. On a
  // little-endian host the fields 0x1234 and 0x5678 stand as 34 12 78 56 and become 12 34 56 78.
  if (swap)
    for (std::uint32_t b = 4; b + 1 < bytes; b += 2) std::swap(e[b], e[b + 1]);
  return 0;
}

std::int32_t VTCFlightRecorderFlash::ReadEntry(vtflrec_init_table& entry, std::uint32_t address, std::int32_t swap,
                                               std::uint32_t board) {
  return ReadEntry(entry.bytes, sizeof entry.bytes, address, swap, board);
}

// Reads entries until the end entry and returns its index as the number of variables. The end
// entry itself is already in the table by then; entries after it are not filled. A table without
// an end entry counts as full.
std::int32_t VTCFlightRecorderFlash::GetInitTableNew(vtflrec_init_table table[kTableEntries], std::uint32_t address,
                                                     std::uint32_t* variables, std::int32_t swap, std::uint32_t board) {
  *variables = 0;
  BoardLock lock(hlib_, board);
  if (lock.status() != 0) return lock.status();
  for (std::uint32_t i = 0; i < kTableEntries; ++i) {
    if (std::int32_t s = ReadEntry(table[i], address + 128 * i, swap, board); s != 0) return s;
    std::uint16_t field;
    std::memcpy(&field, table[i].bytes + 4, 2);
    // On a little-endian host this asks whether byte 5 is 0xFF, whatever byte 4 holds: bytes 02 FF
    // read as 0xFF02 and end the table.
    if (field >= 0xFF00) {
      *variables = i;
      return 0;
    }
  }
  *variables = kTableEntries;
  return 0;
}

// Unlike GetInitTableNew it does not stop at the end entry, because MakeBinFileNew writes the
// table out whole.
std::int32_t VTCFlightRecorderFlash::ReadInitTableRaw(vtflrec_init_table table[kTableEntries], std::uint32_t address,
                                                      std::int32_t swap, std::uint32_t board) {
  BoardLock lock(hlib_, board);
  if (lock.status() != 0) return lock.status();
  for (std::uint32_t i = 0; i < kTableEntries; ++i)
    if (std::int32_t s = ReadEntry(table[i], address + 128 * i, swap, board); s != 0) return s;
  return 0;
}

// Finds the oldest data of a ring: the first written block whose predecessor is empty. In a ring
// A, B, C, D where only C is empty, D is the start. If no such place exists, because the blocks
// are all written or all empty, *start keeps its value, so the caller must set it to the first
// block beforehand.
std::int32_t VTCFlightRecorderFlash::DataStartSearchNew(const VTFlRecFlashType& g, const vtflash_handle_type& index,
                                                        std::uint32_t* start, std::uint32_t board) {
  if (!fits(g) || g.recorder < 1 || g.recorder > index.data.size()) return kNotSupported;
  const std::int32_t first = BlockOf(g, index, index.data[g.recorder - 1]);
  if (first < 0) return kNoData;
  std::vector<std::uint32_t> units[2];
  try {
    units[0].resize(g.unitSize / 4);
    units[1].resize(g.unitSize / 4);
  } catch (const std::bad_alloc&) { return kOutOfMemory; }
  // The length is counted along the links and not taken from the header word, so the search below
  // visits each block from first to last once.
  std::uint32_t last = static_cast<std::uint32_t>(first), length = 1;
  for (std::uint32_t steps = 0;; ++steps) {
    if (steps >= index.blocks) return kNoData;
    const auto& h = index.header[last];
    // The last block shows itself by its position, or by a link that names no block.
    if (h[kPosition] + 1 == h[kLength]) break;
    const std::int32_t nb = BlockOf(g, index, h[kNext]);
    if (nb < 0) break;
    last = static_cast<std::uint32_t>(nb);
    ++length;
  }
  BoardLock lock(hlib_, board);
  if (lock.status() != 0) return lock.status();
  auto empty = [&](std::uint32_t b, const std::vector<std::uint32_t>& u) {
    // Only the first unit of a block is looked at. A block that is not in the valid state counts
    // as empty even if that unit still reads as data.
    return index.header[b][kState] != kStateValid || u[1] == kEnd;
  };
  if (std::int32_t s = hlib_.ReadBlock(board, addressOf(g, last) + g.dataOffset, g.unitSize / 4, units[0].data());
      s != 0)
    return library(s);
  // In the ring the last block comes before the first, so its state is the one the first block is
  // compared with.
  bool previousEmpty = empty(last, units[0]);
  std::uint32_t cur = static_cast<std::uint32_t>(first);
  for (std::uint32_t n = 0, which = 1; n < length; ++n, which ^= 1) {
    auto& u = units[which];
    if (std::int32_t s = hlib_.ReadBlock(board, addressOf(g, cur) + g.dataOffset, g.unitSize / 4, u.data()); s != 0)
      return library(s);
    const bool thisEmpty = empty(cur, u);
    if (!thisEmpty && previousEmpty) {
      *start = addressOf(g, cur);
      return 0;
    }
    previousEmpty = thisEmpty;
    const std::int32_t nb = BlockOf(g, index, index.header[cur][kNext]);
    if (nb < 0) break;
    cur = static_cast<std::uint32_t>(nb);
  }
  return 0;
}

// Counts records per kind from start on, in one of three ways. With kCountFirst it counts up to
// the first boundary marker, then walks on just to number the recordings in *recording. With
// kCountAfterSkip, *recording is an input that says how many markers to pass. In other modes it
// counts the whole chain and sets *recording to 1.
std::int32_t VTCFlightRecorderFlash::GetDataNumberNew(const VTFlRecFlashType& g, const vtflash_handle_type& index,
                                                      std::uint32_t variables, std::uint32_t start,
                                                      std::uint32_t* counts, std::uint32_t* recording,
                                                      std::int32_t mode, std::uint32_t board) {
  for (std::uint32_t i = 0; i < variables; ++i) counts[i] = 0;
  if (!fits(g) || g.recorder < 1 || g.recorder > index.data.size()) return kNotSupported;
  std::int32_t cur = BlockOf(g, index, start);
  if (cur < 0) return kNoData;
  BoardLock lock(hlib_, board);
  if (lock.status() != 0) return lock.status();
  std::vector<std::uint32_t> payload;
  try {
    payload.resize((g.blockSize - g.dataOffset) / 4);
  } catch (const std::bad_alloc&) { return kOutOfMemory; }
  const std::uint32_t length = index.header[static_cast<std::uint32_t>(cur)][kLength];
  if (length > index.blocks) return kNoData;
  // With a skip of 2, counting is off at first, the second marker turns it on and the third ends
  // the call. With a skip of 0 it is on from the start and the first marker ends it.
  const std::uint32_t skip = mode == kCountAfterSkip ? *recording : 0;
  if (mode != kCountAfterSkip) *recording = 1;
  bool counting = skip == 0, firstUnit = true;
  std::uint32_t markers = 0;
  const std::uint32_t unitWords = g.unitSize / 4;
  for (std::uint32_t n = 0; n < length; ++n) {
    const std::uint32_t address = addressOf(g, static_cast<std::uint32_t>(cur));
    if (std::int32_t s =
            hlib_.ReadBlock(board, address + g.dataOffset, static_cast<std::uint32_t>(payload.size()), payload.data());
        s != 0)
      return library(s);
    for (std::uint32_t u = 0; u + unitWords <= payload.size(); u += unitWords) {
      const std::uint32_t* unit = &payload[u];
      if (unit[1] == kEnd) return 0;
      // A marker is looked for only at the start of a unit. One in the very first unit opens the
      // first recording and so is no boundary.
      if (unit[1] >> 24 == 0xFB && !firstUnit) {
        if (mode == kCountFirst) {
          ++*recording;
          counting = false;
        } else if (mode == kCountAfterSkip) {
          ++markers;
          if (markers == skip) counting = true;
          else if (markers > skip) return 0;
        }
      }
      firstUnit = false;
      if (!counting) continue;
      for (std::uint32_t r = 0; r < unitWords; r += 2) {
        const std::uint32_t kind = unit[r + 1] >> 24;
        if (kind >= 1 && kind <= variables) ++counts[kind - 1];
      }
    }
    // The length test must come before NextOf, which wraps round and would bring blocks up twice.
    if (n + 1 == length) break;
    cur = NextOf(g, index, static_cast<std::uint32_t>(cur));
    if (cur < 0) break;
  }
  return 0;
}

// The older layout's counterpart of GetInitTableNew: longer entries, always read with swap set,
// and the same end entry test.
std::int32_t VTCFlightRecorderFlash::GetInitTable(vtflrec_init_table_old table[kTableEntries], std::uint32_t address,
                                                  std::uint32_t* variables, std::uint32_t board) {
  *variables = 0;
  BoardLock lock(hlib_, board);
  if (lock.status() != 0) return lock.status();
  for (std::uint32_t i = 0; i < kTableEntries; ++i) {
    if (std::int32_t s = ReadEntry(table[i].bytes, kOldEntryBytes, address + kOldEntryBytes * i, 1, board); s != 0)
      return s;
    std::uint16_t field;
    std::memcpy(&field, table[i].bytes + 4, 2);
    if (field >= 0xFF00) {
      *variables = i;
      return 0;
    }
  }
  *variables = kTableEntries;
  return 0;
}

// Looks in the fixed area for the first written block after an empty one, starting at *address. If
// none is found before the area's end, *address and *position stay as they were.
std::int32_t VTCFlightRecorderFlash::DataStartSearch(std::uint32_t* address, std::uint32_t* position,
                                                     std::uint32_t board) {
  BoardLock lock(hlib_, board);
  if (lock.status() != 0) return lock.status();
  std::uint32_t unit[kOldUnitBytes / 4];
  // The area's last block stands before the first one in the ring. Two words are enough, since the
  // second decides whether a block is written.
  if (std::int32_t s = hlib_.ReadBlock(board, kOldAreaEnd - kOldBlock, 2, unit); s != 0) return library(s);
  bool previousEmpty = unit[1] == kEnd;
  for (std::uint32_t a = *address; a >= kOldArea && a < kOldAreaEnd; a += kOldBlock) {
    if (std::int32_t s = hlib_.ReadBlock(board, a, 2, unit); s != 0) return library(s);
    const bool empty = unit[1] == kEnd;
    if (!empty && previousEmpty) {
      // A start at *address itself changes nothing. If the start lies three blocks further on,
      // *position grows by two blocks and *address moves by three.
      if (a != *address) {
        *position += a - *address - kOldBlock;
        *address = a;
      }
      return 0;
    }
    previousEmpty = empty;
  }
  return 0;
}

// Takes start and end as a straight range that may run past the area's end; the part beyond it
// continues at wrapBase. An address kOldAreaEnd + 0x100 is thus read at wrapBase + 0x100. An
// unwritten unit ends the count early.
std::int32_t VTCFlightRecorderFlash::GetDataNumber(std::uint32_t variables, std::uint32_t wrapBase,
                                                   std::uint32_t start, std::uint32_t end, std::uint32_t* counts,
                                                   std::uint32_t board) {
  for (std::uint32_t i = 0; i < variables; ++i) counts[i] = 0;
  BoardLock lock(hlib_, board);
  if (lock.status() != 0) return lock.status();
  std::uint32_t unit[kOldUnitBytes / 4];
  // A range that wraps more than once round the area is no range of a recorder.
  if (end < start || end - start > kOldAreaEnd - kOldArea) return kNoData;
  // Held in 64 bits so that neither the step nor the wrapped address can overflow near the top of
  // the 32-bit range.
  for (std::uint64_t a = start; a < end; a += kOldUnitBytes) {
    const std::uint64_t at = a >= kOldAreaEnd ? std::uint64_t{wrapBase} + (a - kOldAreaEnd) : a;
    if (at + kOldUnitBytes > 0x100000000ull) return kNoData;
    if (std::int32_t s = hlib_.ReadBlock(board, static_cast<std::uint32_t>(at), kOldUnitBytes / 4, unit); s != 0)
      return library(s);
    if (unit[1] == kEnd) return 0;
    for (std::uint32_t r = 0; r < kOldUnitBytes / 4; r += 2) {
      const std::uint32_t kind = unit[r + 1] >> 24;
      if (kind >= 1 && kind <= variables) ++counts[kind - 1];
    }
  }
  return 0;
}

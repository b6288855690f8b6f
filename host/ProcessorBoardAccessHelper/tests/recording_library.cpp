/*
 * Answers board operations from settings a test has made, without hardware. A caller gets each
 * operation by ordinal through Vtp32GetProcAddress; the operation first goes through record, which
 * logs the call and picks its status, and then fills its out values from the shared State. The
 * PbahRec functions are the test's side: they set those answers, plan failures and read the log
 * back. Both sides work on one State per loaded module, so a test resets it before it sets up
 * answers, since a reset drops them along with the call counts.
 */
#include "recording_library.hpp"

#include <cstring>
#include <algorithm>
#include <map>
#include <string>
#include <mutex>
#include <utility>
#include <vector>

#include "vtp32/vtp32.h"

// C linkage keeps the names unmangled and default visibility keeps them in the dynamic symbol
// table, so a lookup by plain name finds them.
#define REC_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Everything a test can set and everything the operations log. The mutex is not recursive: record
// takes and releases it itself, so an operation locks it only after record has returned.
struct State {
  std::mutex mutex;
  std::vector<PbahRecordedCall> calls;
  // Calls so far per ordinal since the last reset; the running number is matched against the nth
  // in fail.
  std::map<std::int32_t, std::int32_t> seen;
  std::map<std::pair<std::int32_t, std::int32_t>, std::int32_t> fail;  // (ordinal, nth) -> status
  std::uint16_t boardType = 12;
  std::int32_t registerIndex = 7, registerWord = 0;
  std::int32_t netFirst = 0, netSecond = 0;
  std::uint32_t memoryBase = 0;
  // One word per address unit, unlike the regions below: with memoryBase 0x100, address 0x102 is
  // memory[2].
  std::vector<std::uint32_t> memory;
  // Byte-addressed regions by base; a region with a block size is flash: writes program
  // (AND) and 108 erases whole blocks.
  struct Region {
    std::vector<std::uint32_t> words;
    std::uint32_t block = 0;
  };
  std::map<std::uint32_t, Region> regions;
  std::int32_t bigEndian = 0;                     // 200
  std::string clientName;                         // 68; empty: not connected (3003)
  std::map<std::uint32_t, std::string> appNames;  // 80
};

// The region word at a byte address for `count` words, or null.
std::uint32_t* regionWords(State& s, std::uint32_t address, std::uint32_t count, State::Region** region = nullptr) {
  // upper_bound gives the first region that starts beyond the address, so the one before it has
  // the highest base not above the address. With a region at 0x18000000, address 0x18040080 has
  // offset 0x40080 and word index 0x10020.
  auto it = s.regions.upper_bound(address);
  if (it == s.regions.begin()) return nullptr;
  --it;
  const std::uint64_t offset = address - it->first;
  // The whole run must lie in this one region; a run that goes on into a neighbouring region is
  // refused. The caller holds the mutex for as long as it uses the returned pointer, because
  // replacing a region frees its words.
  if (offset % 4 != 0 || offset / 4 + count > it->second.words.size()) return nullptr;
  if (region) *region = &it->second;
  return &it->second.words[offset / 4];
}

// Built on first use. Copies of the library loaded from different files each have their own State,
// so calls made through one do not show up in the other.
State& st() {
  static State s;
  return s;
}

// Logs the call even when it is going to fail, and returns the planned status or 0. Operations
// without a board or address leave those fields 0.
std::int32_t record(std::int32_t ordinal, std::uint32_t app, std::uint32_t board = 0, std::uint32_t address = 0,
                    std::uint32_t count = 0, const char* text = nullptr) {
  State& s = st();
  std::lock_guard guard(s.mutex);
  PbahRecordedCall c{ordinal, app, board, address, count, {}};
  // Copies one byte less than the field holds; the zeroed field then ends in a NUL even when the
  // text is cut.
  if (text) std::strncpy(c.text, text, sizeof c.text - 1);
  s.calls.push_back(c);
  const std::int32_t nth = ++s.seen[ordinal];
  // The exact call number is tried before the entry for all calls. With (44, 0) set to 4001 and
  // (44, 2) set to 0, the second call succeeds and the others fail.
  for (auto key : {std::make_pair(ordinal, nth), std::make_pair(ordinal, 0)}) {
    auto f = s.fail.find(key);
    if (f != s.fail.end()) return f->second;
  }
  return 0;
}

std::int32_t opRegister(std::int32_t* app, const char* name, std::int32_t* word) {
  // There is no application index yet, so the call is logged with 0. The out values are written on
  // a failing status too, and word may be null.
  std::int32_t status = record(1, 0, 0, 0, 0, name);
  *app = st().registerIndex;
  if (word) *word = st().registerWord;
  return status;
}
std::int32_t opUnregister(std::int32_t* app) {
  // The index is logged before it is cleared; the other order would log 0.
  std::int32_t status = record(2, static_cast<std::uint32_t>(*app));
  *app = 0;
  return status;
}
std::int32_t opBoard(std::uint32_t app, std::uint32_t board) { return record(4, app, board); }
std::int32_t opUnboard(std::uint32_t app, std::uint32_t board) { return record(5, app, board); }
std::int32_t opType(std::uint32_t app, std::uint32_t board, std::uint16_t* type) {
  std::int32_t status = record(12, app, board);
  *type = st().boardType;
  return status;
}
// One body for the block transfers, with the ordinal as template argument so that each instance
// logs its own number. Only 44 and 42 move data; the others log the call and return its status,
// leaving the buffer alone.
template <int Ordinal>
std::int32_t opTransfer(std::uint32_t app, std::uint32_t board, std::uint32_t address, std::uint32_t count,
                        void* buffer) {
  std::int32_t status = record(Ordinal, app, board, address, count);
  State& s = st();
  // A planned failure skips this part, so a failed write leaves the region unchanged and a failed
  // read leaves the buffer unchanged.
  if ((Ordinal == 44 || Ordinal == 42) && status == 0 && !s.regions.empty()) {
    std::lock_guard guard(s.mutex);
    State::Region* region = nullptr;
    std::uint32_t* words = regionWords(s, address, count, &region);
    // Memory of a board in the other byte order holds its words as the board does and is
    // served as values, as the real library does; flash words are values on every board.
    const bool turned = s.bigEndian && region && !region->block;
    if (words && Ordinal == 44) {
      auto* out = static_cast<std::uint32_t*>(buffer);
      for (std::uint32_t i = 0; i < count; ++i) out[i] = turned ? __builtin_bswap32(words[i]) : words[i];
      return 0;
    }
    if (words) {
      const auto* in = static_cast<const std::uint32_t*>(buffer);
      // Flash can only clear bits: writing 0x1234FFFF over 0xFFFF0000 leaves 0x12340000. Getting
      // ones back takes an erase through 108.
      for (std::uint32_t i = 0; i < count; ++i)
        words[i] = region->block ? words[i] & in[i] : turned ? __builtin_bswap32(in[i]) : in[i];
      return 0;
    }
    // An address outside the regions is an error only when no word-addressed memory is set;
    // otherwise a read is tried there next.
    if (s.memory.empty()) return 4001;
  }
  // With neither regions nor memory set, a read returns 0 and does not touch the buffer.
  if (Ordinal != 44 || s.memory.empty() || status != 0) return status;
  // The sum is taken in 64 bits, so a large count cannot wrap around and pass the check.
  if (address < s.memoryBase || std::uint64_t{address} - s.memoryBase + count > s.memory.size()) return 4001;
  std::memcpy(buffer, &s.memory[address - s.memoryBase], std::size_t{count} * 4);
  return 0;
}
// Goes through the block read with a count of 1, so the log, the call count and planned failures
// see it as 44.
std::int32_t opRead(std::uint32_t app, std::uint32_t board, std::uint32_t address, std::uint32_t* value) {
  return opTransfer<44>(app, board, address, 1, value);
}
std::int32_t opReset(std::uint32_t app, std::uint32_t board) { return record(14, app, board); }
std::int32_t opErase(std::uint32_t app, std::uint32_t board, std::uint32_t address, std::uint32_t bytes) {
  std::int32_t status = record(108, app, board, address, bytes);
  if (status != 0) return status;
  State& s = st();
  std::lock_guard guard(s.mutex);
  State::Region* region = nullptr;
  // Only a region with a block size can be erased, and the start address must be word-aligned
  // within it.
  if (!regionWords(s, address, 1, &region) || !region->block) return 4001;
  auto it = s.regions.upper_bound(address);
  --it;
  // The start is rounded down and the end up to whole blocks. With blocks of 0x40000, erasing
  // 0x40000 bytes from offset 0x50000 gives first 0x40000 and end 0xC0000, so two blocks are
  // cleared. Zero bytes at a block start clears nothing.
  const std::uint64_t first = (address - it->first) / region->block * region->block;
  const std::uint64_t end =
      (std::uint64_t{address} - it->first + bytes + region->block - 1) / region->block * region->block;
  // Checked before the fill, so a range that runs past the region erases nothing at all.
  if (end / 4 > region->words.size()) return 4001;
  std::fill(region->words.begin() + static_cast<std::ptrdiff_t>(first / 4),
            region->words.begin() + static_cast<std::ptrdiff_t>(end / 4), 0xFFFFFFFFu);
  return 0;
}
std::int32_t opClientName(std::uint32_t app, char* text) {
  std::int32_t status = record(68, app);
  if (status != 0) return status;
  std::lock_guard guard(st().mutex);
  if (st().clientName.empty()) return 3003;
  // Writes exactly 15 bytes, padded with NULs; a name of 15 or more characters arrives without a
  // terminator.
  std::strncpy(text, st().clientName.c_str(), 15);
  return 0;
}
// The index is logged in the board field. An index without a name gives an empty text, not an
// error, and the text is written whatever the status.
std::int32_t opAppName(std::uint32_t app, std::uint32_t index, char* text) {
  std::int32_t status = record(80, app, index);
  std::lock_guard guard(st().mutex);
  auto it = st().appNames.find(index);
  std::strncpy(text, it == st().appNames.end() ? "" : it->second.c_str(), 11);
  return status;
}
std::int32_t opByteOrder(std::uint32_t app, std::uint32_t board, std::int32_t* flag) {
  std::int32_t status = record(200, app, board);
  std::lock_guard guard(st().mutex);
  *flag = st().bigEndian;
  return status;
}
std::int32_t opPlain57(std::uint32_t app) { return record(57, app); }
std::int32_t opPlain67(std::uint32_t app) { return record(67, app); }
std::int32_t opRunning(std::uint32_t app, std::uint32_t board, std::int32_t* flag) {
  std::int32_t status = record(17, app, board);
  *flag = 1;
  return status;
}
std::int32_t opNetError(std::uint32_t app, std::int32_t* a, std::int32_t* b) {
  std::int32_t status = record(69, app);
  *a = st().netFirst;
  *b = st().netSecond;
  return status;
}
// The detail text is written on success too; the caller's buffer needs room for 9 bytes.
std::int32_t opConnect(std::uint32_t app, const char* target, char* detail) {
  std::int32_t status = record(109, app, 0, 0, 0, target);
  std::strcpy(detail, "no route");
  return status;
}
std::int32_t opBoardName(std::uint32_t app, std::uint32_t board, char* text) {
  std::int32_t status = record(8, app, board);
  std::memcpy(text, "B\xC4RD12345678", 12);  // Ä in code page 1252, and no NUL in the buffer
  return status;
}
std::int32_t opByName(std::uint32_t app, const char* name, std::uint32_t* board) {
  std::int32_t status = record(85, app, 0, 0, 0, name);
  *board = 3;
  return status;
}

}  // namespace

// The pointers lose their type here, so the caller must cast each back to the signature of its
// operation. An ordinal not listed gives null.
REC_EXPORT void* Vtp32GetProcAddress(std::int32_t ordinal) {
  switch (ordinal) {
    case 1: return reinterpret_cast<void*>(&opRegister);
    case 2: return reinterpret_cast<void*>(&opUnregister);
    case 4: return reinterpret_cast<void*>(&opBoard);
    case 5: return reinterpret_cast<void*>(&opUnboard);
    case 8: return reinterpret_cast<void*>(&opBoardName);
    case 12: return reinterpret_cast<void*>(&opType);
    case 14: return reinterpret_cast<void*>(&opReset);
    case 57: return reinterpret_cast<void*>(&opPlain57);
    case 67: return reinterpret_cast<void*>(&opPlain67);
    case 68: return reinterpret_cast<void*>(&opClientName);
    case 80: return reinterpret_cast<void*>(&opAppName);
    case 108: return reinterpret_cast<void*>(&opErase);
    case 200: return reinterpret_cast<void*>(&opByteOrder);
    case 42: return reinterpret_cast<void*>(&opTransfer<42>);
    case 44: return reinterpret_cast<void*>(&opTransfer<44>);
    case 43: return reinterpret_cast<void*>(&opRead);
    case 17: return reinterpret_cast<void*>(&opRunning);
    case 69: return reinterpret_cast<void*>(&opNetError);
    case 85: return reinterpret_cast<void*>(&opByName);
    case 101: return reinterpret_cast<void*>(&opTransfer<101>);
    case 103: return reinterpret_cast<void*>(&opTransfer<103>);
    case 105: return reinterpret_cast<void*>(&opTransfer<105>);
    case 107: return reinterpret_cast<void*>(&opTransfer<107>);
    case 109: return reinterpret_cast<void*>(&opConnect);
    default: return nullptr;
  }
}

// memoryBase keeps its old value, which has no effect while memory is empty; setting memory again
// sets both.
REC_EXPORT void PbahRecResetAll() {
  State& s = st();
  std::lock_guard guard(s.mutex);
  s.calls.clear();
  s.seen.clear();
  s.fail.clear();
  s.boardType = 12;
  s.registerIndex = 7;
  s.registerWord = 0;
  s.netFirst = s.netSecond = 0;
  s.memory.clear();
  s.memory.shrink_to_fit();
  s.regions.clear();
  s.clientName.clear();
  s.bigEndian = 0;
  s.appNames.clear();
}
REC_EXPORT std::int32_t PbahRecCallCount() {
  std::lock_guard guard(st().mutex);
  return static_cast<std::int32_t>(st().calls.size());
}
// Returns a copy, so later calls cannot change it. An index outside the log, negative ones
// included, throws std::out_of_range.
REC_EXPORT PbahRecordedCall PbahRecGetCall(std::int32_t i) {
  std::lock_guard guard(st().mutex);
  return st().calls.at(static_cast<std::size_t>(i));
}
// The nth counts from the last reset, not from this call: after three calls of 44, the next one is
// number 4. Setting the same pair again replaces its status.
REC_EXPORT void PbahRecFailCall(std::int32_t ordinal, std::int32_t nth, std::int32_t status) {
  std::lock_guard guard(st().mutex);
  st().fail[{ordinal, nth}] = status;
}
REC_EXPORT void PbahRecSetBoardType(std::uint16_t type) {
  std::lock_guard guard(st().mutex);
  st().boardType = type;
}
REC_EXPORT void PbahRecSetRegister(std::int32_t index, std::int32_t word) {
  std::lock_guard guard(st().mutex);
  st().registerIndex = index;
  st().registerWord = word;
}
REC_EXPORT void PbahRecSetNetError(std::int32_t a, std::int32_t b) {
  std::lock_guard guard(st().mutex);
  st().netFirst = a;
  st().netSecond = b;
}
REC_EXPORT void PbahRecSetMemory(std::uint32_t base, const std::uint32_t* words, std::uint32_t count) {
  std::lock_guard guard(st().mutex);
  st().memoryBase = base;
  st().memory.assign(words, words + count);
}
// A region already at this base is replaced whole, along with anything written to it.
REC_EXPORT void PbahRecSetBytes(std::uint32_t base, const std::uint32_t* words, std::uint32_t count,
                                std::uint32_t block) {
  std::lock_guard guard(st().mutex);
  st().regions[base] = State::Region{std::vector<std::uint32_t>(words, words + count), block};
}
// Gives the words as stored, without the byte turning that reads through 44 apply. At most the
// region's size is copied, and words beyond it stay untouched; a base without a region throws.
REC_EXPORT void PbahRecGetBytes(std::uint32_t base, std::uint32_t* words, std::uint32_t count) {
  std::lock_guard guard(st().mutex);
  const auto& r = st().regions.at(base).words;
  std::memcpy(words, r.data(), std::min<std::size_t>(count, r.size()) * 4);
}
REC_EXPORT void PbahRecSetClient(const char* name) {
  std::lock_guard guard(st().mutex);
  st().clientName = name;
}
REC_EXPORT void PbahRecSetAppName(std::uint32_t index, const char* name) {
  std::lock_guard guard(st().mutex);
  st().appNames[index] = name;
}
// Takes effect on the next transfer and does not rewrite words already stored; any nonzero value
// turns them.
REC_EXPORT void PbahRecSetByteOrder(std::int32_t bigEndian) {
  std::lock_guard guard(st().mutex);
  st().bigEndian = bigEndian;
}

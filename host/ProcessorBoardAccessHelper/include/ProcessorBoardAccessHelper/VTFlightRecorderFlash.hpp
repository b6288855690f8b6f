// The host's view of a PowerPC board's flash for the flight recorder: an index of every
// block built from the block headers, a recorder's configuration header and variable table,
// where the oldest data of a ring starts, and how many records each variable has.
#pragma once

#include <array>
#include <cstdint>

#include "ProcessorBoardAccessHelper/VTCHlibWrapper.hpp"

// Flash geometry.
struct VTFlRecFlashType {
  std::uint32_t board = 0;  // 3615 or 3741
  std::uint32_t base = 0;
  std::uint32_t size = 0;
  std::uint32_t blockSize = 0;
  std::uint32_t payload = 0;  // block size - 96
  std::uint32_t unitSize = 0;
  std::uint32_t two = 2;
  std::uint32_t dataOffset = 128;
  std::uint32_t recorder = 1;  // 1 to 5
};

// The block index. The header copies live in the index itself (not in buffers the index
// points to); the address entries hold board addresses, 0xFFFFFFFF where there is no block.
struct vtflash_handle_type {
  static constexpr std::uint32_t kMaxBlocks = 512;
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;
  std::uint32_t blocks = 0;
  std::uint32_t erased = 0;
  std::uint32_t applChains = 0;
  std::uint32_t dataChains = 0;
  std::uint32_t payload = 0;
  std::array<std::array<std::uint32_t, 24>, kMaxBlocks> header{};
  struct Application {
    std::uint32_t appl = kNone;
    std::uint32_t paraCount = 0;
    std::array<std::uint32_t, 4> para{kNone, kNone, kNone, kNone};
  };
  std::array<Application, 4> application{};
  std::uint32_t head = kNone;
  std::array<std::uint32_t, 5> data{kNone, kNone, kNone, kNone, kNone};
  std::uint32_t nvda = kNone;
  std::uint32_t cust = kNone;
};

// One 264-byte entry of the older layout, laid out as the current one up to its name.
struct vtflrec_init_table_old {
  std::uint8_t bytes[264];
};

// One variable entry as the host keeps it: bytes 0-3 its record count, byte 4 the type,
// byte 5 the variable number, bytes 6-127 the name.
struct vtflrec_init_table {
  std::uint8_t bytes[128];
  std::uint32_t count() const;
  void setCount(std::uint32_t n);
  std::uint8_t type() const { return bytes[4]; }
  std::uint8_t number() const { return bytes[5]; }
};

namespace vtflrec {

inline constexpr std::uint32_t kMarker = 0x486C5263u;
inline constexpr std::uint32_t kTagAppl = 0x4150504Cu, kTagPara = 0x50415241u, kTagHead = 0x48454144u,
                               kTagData = 0x44415441u, kTagNvda = 0x4E564441u, kTagCust = 0x43555354u;
inline constexpr std::uint32_t kStateValid = 0x76616C69u, kStateErasing = 0x32202421u;
inline constexpr std::uint32_t kEnd = 0xFFFFFFFFu;
inline constexpr std::uint32_t kTableEntries = 251;
inline constexpr std::uint32_t kConfigStride = 0x8000;
// The VT3741's older layout: one area of 0x40000-byte blocks, 264-byte entries, 128-byte units.
inline constexpr std::uint32_t kOldArea = 0x02200000u, kOldAreaEnd = 0x02F80000u, kOldBlock = 0x40000u;
inline constexpr std::uint32_t kOldEntryBytes = 264, kOldUnitBytes = 128;

inline constexpr std::int32_t kLibraryOffset = 10000;
inline constexpr std::int32_t kOutOfMemory = static_cast<std::int32_t>(0x8004000Eu);
inline constexpr std::int32_t kNoData = static_cast<std::int32_t>(0x80043160u);
inline constexpr std::int32_t kNotBin = static_cast<std::int32_t>(0x80043161u);
inline constexpr std::int32_t kLostRecords = static_cast<std::int32_t>(0x80043162u);
inline constexpr std::int32_t kBadRecord = static_cast<std::int32_t>(0x80043163u);
inline constexpr std::int32_t kLayoutVersion = static_cast<std::int32_t>(0x80043164u);
inline constexpr std::int32_t kNotReady = static_cast<std::int32_t>(0x80043165u);
inline constexpr std::int32_t kNotSupported = static_cast<std::int32_t>(0x80043166u);
inline constexpr std::int32_t kFileOpen = static_cast<std::int32_t>(0x80043000u);
inline constexpr std::int32_t kFileSeek = static_cast<std::int32_t>(0x8004300Fu);

// Counting modes of GetDataNumberNew.
enum CountMode : std::int32_t { kCountAll = 0, kCountFirst = 1, kCountAfterSkip = 2 };

}  // namespace vtflrec

// The flash operations over one wrapper. Each locks the board for its reads and unlocks it
// before it returns; a library failure comes back as its status + 10000.
class ZPR_PBAH_EXPORT VTCFlightRecorderFlash {
 public:
  explicit VTCFlightRecorderFlash(VTCHlibWrapper& hlib) : hlib_(hlib) {}

  // Block size 0 or more than 512 blocks: 0x80043166 before anything is read. A chain
  // that does not end within the number of blocks: 0x80043160.
  std::int32_t GetFlashHandle(const VTFlRecFlashType& geometry, vtflash_handle_type& index, std::uint32_t board);
  std::int32_t GetConfigHeader(std::uint32_t header[32], std::uint32_t address, std::uint32_t board);
  // swap: the board keeps its 16-bit fields in the other byte order than this host.
  std::int32_t GetInitTableNew(vtflrec_init_table table[vtflrec::kTableEntries], std::uint32_t address,
                               std::uint32_t* variables, std::int32_t swap, std::uint32_t board);
  // All 251 entries, bytes as the board keeps them, no end looked for.
  std::int32_t ReadInitTableRaw(vtflrec_init_table table[vtflrec::kTableEntries], std::uint32_t address,
                                std::int32_t swap, std::uint32_t board);
  std::int32_t DataStartSearchNew(const VTFlRecFlashType& geometry, const vtflash_handle_type& index,
                                  std::uint32_t* start, std::uint32_t board);
  std::int32_t GetDataNumberNew(const VTFlRecFlashType& geometry, const vtflash_handle_type& index,
                                std::uint32_t variables, std::uint32_t start, std::uint32_t* counts,
                                std::uint32_t* recording, std::int32_t mode, std::uint32_t board);

  // The VT3741's older layout: its table (always swapped), where a ring's oldest data
  // start (position moved on with the address), and the records per variable from start
  // to end, an address from the area's end on counted from wrapBase.
  std::int32_t GetInitTable(vtflrec_init_table_old table[vtflrec::kTableEntries], std::uint32_t address,
                            std::uint32_t* variables, std::uint32_t board);
  std::int32_t DataStartSearch(std::uint32_t* address, std::uint32_t* position, std::uint32_t board);
  std::int32_t GetDataNumber(std::uint32_t variables, std::uint32_t wrapBase, std::uint32_t start, std::uint32_t end,
                             std::uint32_t* counts, std::uint32_t board);

  // The index of the block at `address`, or -1 when no block starts there.
  static std::int32_t BlockOf(const VTFlRecFlashType& geometry, const vtflash_handle_type& index,
                              std::uint32_t address);
  // The block after `block` in its recorder's chain, in ring order (the first block after
  // the last); -1 where the next-block word names no block and the chain ends.
  static std::int32_t NextOf(const VTFlRecFlashType& geometry, const vtflash_handle_type& index, std::uint32_t block);

 private:
  std::int32_t ReadEntry(vtflrec_init_table& entry, std::uint32_t address, std::int32_t swap, std::uint32_t board);
  std::int32_t ReadEntry(std::uint8_t* bytes, std::uint32_t size, std::uint32_t address, std::int32_t swap,
                         std::uint32_t board);
  VTCHlibWrapper& hlib_;
};

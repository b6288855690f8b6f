// The access object's own names for the operations of its flash, BIN file and structure
// helpers; the board's byte-order rule for the 16-bit fields is the object's.
#include "ProcessorBoardAccessHelper/VTCFlightRecorderAccess.hpp"

// A zero status does not promise that a recorder has data: callers go on to test head, data or
// nvda against kNone before they follow a chain.
std::int32_t VTCFlightRecorderAccess::GetFlashHandle(const VTFlRecFlashType& g, vtflash_handle_type& index,
                                                     std::uint32_t board) {
  return flash_.GetFlashHandle(g, index, board);
}

std::int32_t VTCFlightRecorderAccess::GetInitTable(vtflrec_init_table_old table[vtflrec::kTableEntries],
                                                   std::uint32_t address, std::uint32_t* variables,
                                                   std::uint32_t board) {
  return flash_.GetInitTable(table, address, variables, board);
}

// The caller supplies swap here, and both Upload and ClearFlightRecorder pass SwapFlag(board).
// They then use *variables as the number of entries to work through, with 0 meaning an empty
// table.
std::int32_t VTCFlightRecorderAccess::GetInitTableNew(vtflrec_init_table table[vtflrec::kTableEntries],
                                                      std::uint32_t address, std::uint32_t* variables,
                                                      std::int32_t swap, std::uint32_t board) {
  return flash_.GetInitTableNew(table, address, variables, swap, board);
}

// Judging the content is left to the caller: Geometry and ClearFlightRecorder compare header[0]
// with kMarker after a zero status.
std::int32_t VTCFlightRecorderAccess::GetConfigHeader(std::uint32_t header[32], std::uint32_t address,
                                                      std::uint32_t board) {
  return flash_.GetConfigHeader(header, address, board);
}

// Needs neither a board nor the bin_ object, since the file name is the whole input.
std::int32_t VTCFlightRecorderAccess::CheckBinFile(const std::wstring& fileName, std::int32_t* notBin,
                                                   std::uint16_t* major, std::uint16_t* minor, std::uint32_t* layout) {
  return VTCFlightRecorderBin::CheckBinFile(fileName, notBin, major, minor, layout);
}

// Takes neither geometry nor block index, unlike DataStartSearchNew, which is given both.
std::int32_t VTCFlightRecorderAccess::DataStartSearch(std::uint32_t* address, std::uint32_t* position,
                                                      std::uint32_t board) {
  return flash_.DataStartSearch(address, position, board);
}

// g and index describe one flash together, so both have to come from the same board as the index
// passed in board.
std::int32_t VTCFlightRecorderAccess::DataStartSearchNew(const VTFlRecFlashType& g, const vtflash_handle_type& index,
                                                         std::uint32_t* start, std::uint32_t board) {
  return flash_.DataStartSearchNew(g, index, start, board);
}

std::int32_t VTCFlightRecorderAccess::MakeBinFile() { return VTCFlightRecorderBin::MakeBinFile(); }

// Adds the swap flag itself, so a caller passes only what it read. Upload gives header[7] as the
// mode and sizes numbers to the entry count: 5 variables come with 5 bytes.
std::int32_t VTCFlightRecorderAccess::MakeBinFileNew(const VTFlRecFlashType& g, const vtflash_handle_type& index,
                                                     std::uint32_t variables, std::uint32_t mode,
                                                     const std::wstring& fileName, const std::uint8_t* numbers,
                                                     std::uint32_t board) {
  return bin_.MakeBinFileNew(g, index, variables, mode, fileName, numbers, SwapFlag(board), board);
}

// Works from the file name alone, so struct_ is not involved.
std::int32_t VTCFlightRecorderAccess::MakeStruct(const std::wstring& fileName, VTTStructFRAMeasurement* m) {
  return VTCFlightRecorderStruct::MakeStruct(fileName, m);
}

// fromBoard also decides the swapping: Upload passes 1 and gets SwapFlag(board), which is 1, while
// 0 gives no swapping and leaves SwapFlag unasked.
std::int32_t VTCFlightRecorderAccess::MakeStructNew(const VTFlRecFlashType* g, vtflash_handle_type* index,
                                                    const std::wstring& name, std::int32_t fromBoard,
                                                    std::uint32_t board, VTTStructFRAMeasurement* m) {
  return struct_.MakeStructNew(g, index, name, fromBoard, fromBoard ? SwapFlag(board) : 0, board, m);
}

// Uses plain start and end addresses in place of the geometry and index that GetDataNumberNew
// works with.
std::int32_t VTCFlightRecorderAccess::GetDataNumber(std::uint32_t variables, std::uint32_t wrapBase,
                                                    std::uint32_t start, std::uint32_t end, std::uint32_t* counts,
                                                    std::uint32_t board) {
  return flash_.GetDataNumber(variables, wrapBase, start, end, counts, board);
}

std::int32_t VTCFlightRecorderAccess::GetDataNumberNew(const VTFlRecFlashType& g, const vtflash_handle_type& index,
                                                       std::uint32_t variables, std::uint32_t start,
                                                       std::uint32_t* counts, std::uint32_t* recording,
                                                       std::int32_t mode, std::uint32_t board) {
  return flash_.GetDataNumberNew(g, index, variables, start, counts, recording, mode, board);
}

// This object keeps no copy of the returned pointer and so cannot release it later; that falls to
// whoever receives it. The outcome is in *status, separate from the pointer.
wchar_t* VTCFlightRecorderAccess::AllocateString(const std::wstring& text, std::int32_t* status) {
  return VTCFlightRecorderStruct::AllocateString(text, status);
}

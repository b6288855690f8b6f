// The flight-recorder BIN file: the recorder's configuration header, its 251 variable
// entries and its raw records in the order the board recorded them, little-endian.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "ProcessorBoardAccessHelper/VTFlightRecorderFlash.hpp"

namespace vtflrec {
inline constexpr std::uint32_t kBinTable = 128, kBinRecords = 0x8000;
}

class ZPR_PBAH_EXPORT VTCFlightRecorderBin {
 public:
  VTCFlightRecorderBin(VTCHlibWrapper& hlib, VTCFlightRecorderFlash& flash) : hlib_(hlib), flash_(flash) {}

  // Writes the recorder of the geometry from the board. The file is written under another
  // name and renamed when complete, so a failure leaves nothing under the name. `numbers`
  // are the variable numbers of the first `variables` entries; swap as for the table.
  std::int32_t MakeBinFileNew(const VTFlRecFlashType& geometry, const vtflash_handle_type& index,
                              std::uint32_t variables, std::uint32_t mode, const std::wstring& fileName,
                              const std::uint8_t* numbers, std::int32_t swap, std::uint32_t board);
  // The older layout cannot be written.
  static std::int32_t MakeBinFile() { return vtflrec::kNotSupported; }
  static std::int32_t CheckBinFile(const std::wstring& fileName, std::int32_t* notBin, std::uint16_t* major,
                                   std::uint16_t* minor, std::uint32_t* layout);
  static std::int32_t GetDataNumbersFromBinFile(std::FILE* file, long offset, std::uint32_t variables,
                                                std::uint32_t* counts);

 private:
  VTCHlibWrapper& hlib_;
  VTCFlightRecorderFlash& flash_;
};

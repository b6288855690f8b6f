// The process's one flight-recorder access: binds the board-access library, registers a
// host application, connects to a network target when given one, and uploads a PowerPC
// board's flight recorder into a BIN file or a measurement, converts BIN files and erases
// a recorder or the non-volatile data.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "ProcessorBoardAccessHelper/VTCHlibWrapper.hpp"
#include "ProcessorBoardAccessHelper/VTFlightRecorderBin.hpp"
#include "ProcessorBoardAccessHelper/VTFlightRecorderFlash.hpp"
#include "ProcessorBoardAccessHelper/VTFlightRecorderStruct.hpp"

class ZPR_PBAH_EXPORT VTCFlightRecorderAccess {
 public:
  static constexpr std::int32_t kEFail = static_cast<std::int32_t>(0x80004005u);
  static constexpr std::int32_t kEInvalidArg = static_cast<std::int32_t>(0x80070057u);
  static constexpr std::int32_t kBadBoardType = static_cast<std::int32_t>(0x800403F2u);
  static constexpr std::int32_t kOtherApplication = 3006;

  // What Instance() raises without an instance.
  struct Failure : std::exception {
    explicit Failure(std::int32_t c) : code(c) {}
    const char* what() const noexcept override { return "no flight-recorder access"; }
    std::int32_t code;
  };

  static std::int32_t Initialize(const std::wstring& applicationName, const std::wstring& networkTarget);
  static VTCFlightRecorderAccess& Instance();
  static void Terminate();

  virtual ~VTCFlightRecorderAccess();
  VTCFlightRecorderAccess(const VTCFlightRecorderAccess&) = delete;
  VTCFlightRecorderAccess& operator=(const VTCFlightRecorderAccess&) = delete;

  virtual VTCHlibWrapper& HLIBWrapper() { return m_hlibWrapper; }
  // The file name must end in "bin" (any letter case).
  virtual std::int32_t UploadToBIN(const std::wstring& boardName, const std::wstring& fileName, std::uint32_t recorder);
  virtual std::int32_t UploadToStruct(const std::wstring& boardName, VTTStructFRAMeasurement* measurement,
                                      std::uint32_t recorder);
  virtual std::int32_t BINToStruct(const std::wstring& fileName, VTTStructFRAMeasurement* measurement);

 protected:
  virtual std::int32_t ClearFlightRecorder(std::uint32_t board, std::uint32_t boardNumber, std::uint32_t recorder);

 public:
  virtual std::int32_t ClearFlightRecorder(const std::wstring& boardName, std::uint32_t recorder);

 protected:
  virtual std::int32_t ClearNVData(std::uint32_t board, std::uint32_t boardNumber);

 public:
  virtual std::int32_t ClearNVData(const std::wstring& boardName);

 protected:
  VTCFlightRecorderAccess();
  virtual std::int32_t InitHLIB(const std::wstring& applicationName, const std::wstring& networkTarget);
  virtual std::int32_t TermHLIB();
  virtual std::int32_t GetBoardInfo(const std::wstring& boardName, std::uint32_t* board, std::uint32_t* boardNumber);
  virtual std::int32_t ConnectToNet(const std::wstring& applicationName, const std::wstring& networkTarget);
  // toFile: the name is a BIN file to write; else the board's name for the measurement.
  virtual std::int32_t Upload(const std::wstring& name, std::uint32_t board, std::uint32_t boardNumber,
                              std::uint32_t recorder, VTTStructFRAMeasurement* measurement, bool toFile);
  virtual std::int32_t ReadBIN(const std::wstring& fileName, VTTStructFRAMeasurement* measurement);
  // The flash, BIN file and structure operations of the embedded helpers, by their names.
  virtual std::int32_t GetFlashHandle(const VTFlRecFlashType& geometry, vtflash_handle_type& index,
                                      std::uint32_t board);
  virtual std::int32_t GetInitTable(vtflrec_init_table_old table[vtflrec::kTableEntries], std::uint32_t address,
                                    std::uint32_t* variables, std::uint32_t board);
  virtual std::int32_t GetInitTableNew(vtflrec_init_table table[vtflrec::kTableEntries], std::uint32_t address,
                                       std::uint32_t* variables, std::int32_t swap, std::uint32_t board);
  virtual std::int32_t GetConfigHeader(std::uint32_t header[32], std::uint32_t address, std::uint32_t board);
  virtual std::int32_t CheckBinFile(const std::wstring& fileName, std::int32_t* notBin, std::uint16_t* major,
                                    std::uint16_t* minor, std::uint32_t* layout);
  virtual std::int32_t DataStartSearch(std::uint32_t* address, std::uint32_t* position, std::uint32_t board);
  virtual std::int32_t DataStartSearchNew(const VTFlRecFlashType& geometry, const vtflash_handle_type& index,
                                          std::uint32_t* start, std::uint32_t board);
  virtual std::int32_t MakeBinFile();
  virtual std::int32_t MakeBinFileNew(const VTFlRecFlashType& geometry, const vtflash_handle_type& index,
                                      std::uint32_t variables, std::uint32_t mode, const std::wstring& fileName,
                                      const std::uint8_t* numbers, std::uint32_t board);
  virtual std::int32_t MakeStruct(const std::wstring& fileName, VTTStructFRAMeasurement* measurement);
  virtual std::int32_t MakeStructNew(const VTFlRecFlashType* geometry, vtflash_handle_type* index,
                                     const std::wstring& name, std::int32_t fromBoard, std::uint32_t board,
                                     VTTStructFRAMeasurement* measurement);
  virtual std::int32_t GetDataNumber(std::uint32_t variables, std::uint32_t wrapBase, std::uint32_t start,
                                     std::uint32_t end, std::uint32_t* counts, std::uint32_t board);
  virtual std::int32_t GetDataNumberNew(const VTFlRecFlashType& geometry, const vtflash_handle_type& index,
                                        std::uint32_t variables, std::uint32_t start, std::uint32_t* counts,
                                        std::uint32_t* recording, std::int32_t mode, std::uint32_t board);
  // A malloc'd copy that the receiver frees (an empty text too).
  virtual wchar_t* AllocateString(const std::wstring& text, std::int32_t* status);

  // The flash geometry of a board (waits for a VT3615 to be idle); *older is set for a
  // VT3741 that keeps the older layout.
  std::int32_t Geometry(std::uint32_t board, std::uint32_t boardNumber, std::uint32_t recorder,
                        VTFlRecFlashType& geometry, bool* older);
  // Whether the 16-bit fields of the board's flash stand in the other byte order.
  std::int32_t SwapFlag(std::uint32_t board) const;
  // Erases one block of the index: marked as being erased, erased, an empty valid header.
  std::int32_t EraseBlock(const VTFlRecFlashType& geometry, vtflash_handle_type& index, std::uint32_t block,
                          std::uint32_t board, bool emptyHeader);
  // Erases the blocks of a chain while their copies carry its tag (and, for DATA, its
  // recorder's number).
  std::int32_t EraseChain(const VTFlRecFlashType& geometry, vtflash_handle_type& index, std::uint32_t first,
                          std::uint32_t tag, std::uint32_t number, std::uint32_t board);

 public:
  // Fields, in this order.
  std::uint32_t m_ulHostAppIndex = 0;
  bool m_bNetConnected = false;
  VTCHlibWrapper m_hlibWrapper;

 private:
  static std::unique_ptr<VTCFlightRecorderAccess> s_pcflireacInstance;
  void* module_ = nullptr;  // stays loaded for the process
  VTCFlightRecorderFlash flash_{m_hlibWrapper};
  VTCFlightRecorderBin bin_{m_hlibWrapper, flash_};
  VTCFlightRecorderStruct struct_{m_hlibWrapper, flash_};
};

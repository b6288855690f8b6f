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

  // The flash geometry of a board (waits for a VT3615 to be idle); *older is set for a
  // VT3741 that keeps the older layout.
  std::int32_t Geometry(std::uint32_t board, std::uint32_t boardNumber, std::uint32_t recorder,
                        VTFlRecFlashType& geometry, bool* older);
  // Whether the 16-bit fields of the board's flash stand in the other byte order.
  std::int32_t SwapFlag(std::uint32_t board) const;
  // Erases one block of the index: marked as being erased, erased, an empty valid header.
  std::int32_t EraseBlock(const VTFlRecFlashType& geometry, vtflash_handle_type& index, std::uint32_t block,
                          std::uint32_t board, bool emptyHeader);
  std::int32_t EraseChain(const VTFlRecFlashType& geometry, vtflash_handle_type& index, std::uint32_t first,
                          std::uint32_t board);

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

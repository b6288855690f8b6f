// Reads a board's version registry (the tree of module entries in board memory) through the
// board-access library and offers it as a flat array with next and sub-module links, in
// depth-first order: a module before its sub-modules, those before the next module.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ProcessorBoardAccessHelper/VTCHlibWrapper.hpp"

// The registry header, as in board memory.
struct _tVCMEntry {
  std::uint32_t ulFormat;
  std::uint32_t ulReserved;
  std::uint32_t ulModuleCount;
  std::uint32_t ulNameLength;
  std::uint32_t ulValid;  // 0xA56BDCE7
  std::uint32_t ulFirstModule;
};

// The first fourteen words of a module descriptor, then the host's links (-1: none).
struct _tVCMModule {
  std::int32_t lId;
  std::uint32_t ulStatus;
  std::uint32_t ulVersion;   // major 31-24, minor 23-16, sub 15-8, kind 7-0
  std::uint32_t ulVersion2;  // kind number 31-16, patch 15-0
  std::uint32_t ulReserved4, ulReserved5;
  std::int32_t lNextOffset;
  std::int32_t lSubOffset;
  std::int32_t lChainOffset;
  std::uint32_t ulUserWord;
  std::int32_t lDataOffset;
  std::uint32_t ulDataSize;  // times the character width
  std::uint32_t ulFlags;
  std::int32_t lReserved13;
  std::int32_t lNextHandle;
  std::int32_t lSubHandle;
};
static_assert(sizeof(_tVCMModule) == 64);

class ZPR_PBAH_EXPORT VTCVCMReader {
 public:
  static constexpr std::int32_t kNotEnabled = 301;
  static constexpr std::int32_t kUnknownBoard = 302;
  static constexpr std::int32_t kCheckWordTooSmall = 303;
  static constexpr std::int32_t kBadMarker = 304;
  static constexpr std::int32_t kNoRegistrySupport = 305;
  static constexpr std::int32_t kNotRunning = 306;
  static constexpr std::int32_t kTooManyModules = 307;
  static constexpr std::uint32_t kValidMarker = 0xA56BDCE7u;
  static constexpr std::uint32_t kMaxModules = 65536;
  static constexpr std::uint32_t kMaxDataWords = 0x4000;

  VTCVCMReader();
  VTCVCMReader(const VTCVCMReader& other);
  VTCVCMReader& operator=(const VTCVCMReader& other);

  // Virtual operations, in this order.
  virtual std::int32_t ReadModules(std::int32_t flag);
  virtual ~VTCVCMReader();

 protected:
  virtual void ReallocArrays();
  virtual void ClearArrays();
  virtual std::int32_t ReadModule(std::int32_t& handle, std::uint32_t offset);
  virtual std::int32_t ReadMainEntry(std::int32_t flag);

 public:
  void Initialize(VTCHlibWrapper* wrapper, std::uint32_t enabled);
  void ClearSettings();
  void SetConfigBase(std::uint32_t address) { m_ulConfigBase = address; }
  void SetBoard(const std::wstring& boardName);
  std::int32_t ReadModules(std::int32_t flag, std::int32_t milliseconds);

  const _tVCMEntry& GetMainEntry() const { return m_MainEntry; }
  std::int32_t GetModuleCount() const { return m_lModuleCount; }
  std::int32_t GetFirstModuleHandle() const { return m_lModuleCount > 0 ? 0 : -1; }
  std::int32_t GetNextModuleHandle(std::int32_t handle) const;
  std::int32_t GetSubModuleHandle(std::int32_t handle) const;
  const _tVCMModule* GetModule(std::int32_t handle) const;
  // The module's data block (its size in the module record), or null.
  const std::uint32_t* GetAdditionalModuleMemory(std::int32_t handle) const;
  void GetModuleName(std::int32_t handle, std::wstring& name) const;
  void GetModuleVersion(std::int32_t handle, std::wstring& version) const;
  void GetModuleVersionAsInt64(std::int32_t handle, std::int64_t* version) const;
  std::uint32_t AddressFromCFGOffset(std::uint32_t offset) const;

  std::int32_t SearchModule(std::int32_t id) const;
  std::int32_t SearchModule(const char* name) const;
  std::int32_t SearchModule(std::int32_t id, std::int32_t seconds);
  std::int32_t SearchModule(const char* name, std::int32_t seconds);

  // Additions of this build: the version text of two version words, as the board prints it.
  static std::wstring VersionText(std::uint32_t version, std::uint32_t version2);

  // Where a board type keeps its registry (defined with the table).
  struct TypeRow;

 private:
  std::int32_t SearchVCM(const TypeRow& row);
  bool Valid(std::int32_t handle) const { return handle >= 0 && handle < m_lModuleCount; }
  template <typename Found>
  std::int32_t SearchRepeatedly(std::int32_t seconds, Found found);

  std::int32_t m_lDivisor = 1;
  std::int32_t m_lModuleCount = 0;
  std::uint32_t m_ulRegistryBase = 0;
  std::uint32_t m_ulConfigBase = 0;
  std::int32_t m_lCharWidth = 1;
  std::int32_t m_lSwapNames = 0;
  VTCHlibWrapper* m_pHlib = nullptr;
  std::uint32_t m_ulEnabled = 0;
  std::wstring m_sBoardName;
  _tVCMEntry m_MainEntry{};
  std::vector<_tVCMModule> m_Modules;
  std::vector<std::uint8_t> m_Names;
  std::vector<std::unique_ptr<std::vector<std::uint32_t>>> m_AdditionalMemory;
  std::uint16_t m_usBoardType = 0;
  std::int32_t m_lBoardIndex = -1;
};

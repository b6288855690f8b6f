// Message codes of the host libraries, the module registry and the text tables that each
// library registers for its module.
//
// Code layout: module (12 bits) << 20 | group (9 bits) << 11 | common-error flag 0x400 |
// number (10 bits). A code is usually written as its group start plus its number.
#pragma once

#include <cstdint>

#include "VtErrorHandlingApi.h"

namespace VtNMessageCode {
inline constexpr std::uint32_t CommonErrorFlag = 0x400;
inline constexpr std::uint32_t ModuleMask = 0xFFF00000;
inline constexpr std::uint32_t NumberMask = 0x3FF;

constexpr std::uint32_t moduleCode(std::uint32_t module) { return module << 20; }
constexpr std::uint32_t groupStart(std::uint32_t module, std::uint32_t group) {
  return moduleCode(module) | (group << 11);
}
constexpr std::uint32_t moduleOf(std::uint32_t code) { return code >> 20; }
constexpr std::uint32_t groupOf(std::uint32_t code) { return (code >> 11) & 0x1FF; }
constexpr std::uint32_t numberOf(std::uint32_t code) { return code & NumberMask; }
constexpr bool isCommon(std::uint32_t code) { return (code & CommonErrorFlag) != 0; }

// Built-in common errors (number part of a code with the common-error flag).
enum Common : std::uint32_t {
  NullPointer = 0,
  MemoryAllocation = 1,
  MutexInit = 2,
  MutexLock = 3,
  MutexUnlock = 4,
  InvalidParameter = 5,
  MemoryRead = 6,
  MemoryWrite = 7,
  ParameterSet = 8,
  ParameterGet = 9,
};
}  // namespace VtNMessageCode

// One group of a text table: its first text index and its number of texts.
struct VtResTextGroup {
  std::uint32_t firstText;
  std::uint32_t textCount;
};

// Text table of one module, registered by the module's library while it is loaded.
struct VtResText {
  const char* const* texts;
  std::uint32_t textCount;
  const VtResTextGroup* groups;
  std::uint32_t groupCount;
  std::uint32_t moduleCode;  // module number << 20
};

// Text registered for a code; never null, "" when there is none.
VTERR_API const char* lookupMessageText(std::uint32_t code);

// Main and sub module number of the code's module; 0 and 0 when the module has no slot.
VTERR_API void lookupModuleNumbers(std::uint32_t code, std::uint32_t& mainModule, std::uint32_t& subModule);

// Registry table operations behind VtCErrorManager::registerMessages/unregisterMessages.
// Safe to call from library constructors running on several threads at once.
VTERR_API bool registerModuleTexts(const VtResText* table);
VTERR_API bool unregisterModuleTexts(const VtResText* table);

// Describes the static module registry: slot count (terminator included) and slot size.
class VTERR_API VtCErrorHandlingResourceImport {
 public:
  static const VtCErrorHandlingResourceImport& instance();
  virtual ~VtCErrorHandlingResourceImport();
  std::uint32_t slotCount() const { return slotCount_; }
  std::uint32_t slotSize() const { return slotSize_; }

 private:
  VtCErrorHandlingResourceImport();
  std::uint32_t slotCount_;
  std::uint32_t slotSize_;
};

// Error handling library's own module (module 1) codes.
namespace VtNErrorLibCodes {
inline constexpr std::uint32_t Manager = 0x100000;        // group 0
inline constexpr std::uint32_t HostMessage = 0x100800;    // group 1
inline constexpr std::uint32_t MessageRecord = 0x101000;  // group 2
inline constexpr std::uint32_t ListRecord = 0x102000;     // group 4
inline constexpr std::uint32_t Exception = 0x105000;      // group 10
inline constexpr std::uint32_t ListSend = 0x105800;       // group 11
}  // namespace VtNErrorLibCodes

// The error handling library's own text table (module 1) and that of its operating-system
// layer (module 8).
VTERR_API const VtResText& errorLibraryTexts();
VTERR_API const VtResText& osLayerTexts();

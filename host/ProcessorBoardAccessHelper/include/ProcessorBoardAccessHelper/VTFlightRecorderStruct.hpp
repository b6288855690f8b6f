// The flight-recorder measurement: one time vector and one signal per recorded variable,
// values as doubles, and descriptive property groups. Every string and array is allocated
// with malloc and belongs to the caller (VTFreeFRAMeasurement releases them all).
#pragma once

#include <cstdint>
#include <string>

#include "ProcessorBoardAccessHelper/VTFlightRecorderFlash.hpp"

struct VTTStructFRATimeVector {
  wchar_t* name;
  std::uint32_t zero;
  std::uint32_t dataClass;  // 4: 64-bit floating point
  std::uint32_t count;
  double* values;  // null when there are none
};

struct VTTStructFRASignal {
  wchar_t* name;
  wchar_t* unit;  // "sec"
  std::uint32_t dataClass;
  std::uint32_t count;
  double* values;
  std::uint32_t timeVector;
};

struct VTTStructFRAField {
  enum Type : std::int32_t { kInt32 = 0, kText = 2, kInt64 = 3 };
  wchar_t* name;
  std::int32_t type;
  union {
    wchar_t* text;
    std::int64_t i64;
    std::int32_t i32;
  } value;
};

struct VTTStructFRAPropertyGroup {
  wchar_t* name;
  std::uint32_t count;
  VTTStructFRAField* fields;
};

// Native pointers, not 32-bit fields.
struct VTTStructFRAMeasurement {
  std::uint32_t timeVectorCount;
  VTTStructFRATimeVector* timeVectors;
  std::uint32_t signalCount;
  VTTStructFRASignal* signals;
  std::uint32_t groupCount;
  VTTStructFRAPropertyGroup* groups;
  wchar_t* title;
};

extern "C" ZPR_PBAH_EXPORT void VTFreeFRAMeasurement(VTTStructFRAMeasurement* m);

class ZPR_PBAH_EXPORT VTCFlightRecorderStruct {
 public:
  VTCFlightRecorderStruct(VTCHlibWrapper& hlib, VTCFlightRecorderFlash& flash) : hlib_(hlib), flash_(flash) {}

  // From a board (fromBoard 1: name is the board name, the geometry and index are used and
  // rebuilt) or from a BIN file of the current layout (fromBoard 0: name is the file).
  std::int32_t MakeStructNew(const VTFlRecFlashType* geometry, vtflash_handle_type* index, const std::wstring& name,
                             std::int32_t fromBoard, std::int32_t swap, std::uint32_t board,
                             VTTStructFRAMeasurement* m);
  // A BIN file of the older VT3741 layout.
  static std::int32_t MakeStruct(const std::wstring& name, VTTStructFRAMeasurement* m);
  // Checks the file and hands it to the reader of its layout.
  std::int32_t ReadBIN(const std::wstring& name, VTTStructFRAMeasurement* m);

  // A malloc'd copy of the text (an empty text too); null with *status 0x8004000E when
  // memory runs out.
  static wchar_t* AllocateString(const std::wstring& text, std::int32_t* status);

 private:
  std::int32_t Gather(const VTFlRecFlashType* geometry, vtflash_handle_type* index, const std::wstring& name,
                      std::int32_t fromBoard, std::int32_t swap, std::uint32_t board, VTTStructFRAMeasurement* m);
  static std::int32_t GatherOlder(const std::wstring& name, VTTStructFRAMeasurement* m);

  VTCHlibWrapper& hlib_;
  VTCFlightRecorderFlash& flash_;
};

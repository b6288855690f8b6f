// Filter parameters as kept, checked and read back; used by the exports and by discovery.
#pragma once

#include "Handles.h"

namespace vthim {

enum FilterParameter : std::uint32_t {
  FpText1 = 1,
  FpNumber2 = 2,
  FpText3 = 3,
  FpNumber4 = 4,
  FpNumber5 = 5,
  FpAddress = 6,
  FpNumber7 = 7,
  FpNumber8 = 8,
  FpNumber9 = 9,
  FpAlias = 10,
  FpSubKind = 11,
  FpDevice = 12,
  FpList13 = 13,
  FpList14 = 14,
  FpList15 = 15,
  FpText16 = 16,
  FpText17 = 17,
};

int getFilterParameter(FilterData& f, std::uint32_t id, std::uint32_t index, std::uint32_t* size, void* value);

}  // namespace vthim

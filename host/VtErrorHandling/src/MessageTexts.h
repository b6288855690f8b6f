// Built-in texts of the error handling library.
#pragma once

#include <cstdint>

namespace vterr::detail {
// Text of common error number n (codes with the common-error flag); "" beyond the ten.
const char* commonText(std::uint32_t number);
}  // namespace vterr::detail

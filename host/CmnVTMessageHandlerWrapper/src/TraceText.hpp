// The text of a verbose trace: a client's format with its one value, or the text unchanged.
#pragma once

#include <cstddef>
#include <string>

#include "zpr/com/variant.hpp"

namespace zpr::msghandlerwrapper {

// The widest field and the longest precision a trace's conversion may ask for, in
// characters; a text asking for more comes back as it is.
inline constexpr std::size_t kTraceTextLimit = 4096;

// Formats only when the text holds exactly one conversion, of the value's type (double,
// string, int or 64-bit int), with neither '*', '$' nor %n: nothing beyond the one value is
// ever read or written. Every other text comes back as it is.
std::u16string traceText(std::u16string_view text, const com::VARIANT& value);

}  // namespace zpr::msghandlerwrapper

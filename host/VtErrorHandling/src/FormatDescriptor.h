// Descriptors of conversion lists: splitting, the strict grammar that decides whether a
// descriptor may be used as a printf format, and taking arguments as printf does.
//
// Conversion lists travel between processes, so a descriptor is formatted only after it was
// parsed against: '%' flags(-+#0, each once) width(1-2 digits) ['.' precision(0-2 digits)]
// length(hh h l ll L j z t) conversion(d i o u x X e E f g G s), with the length and the flags
// fitting the conversion. Length modifiers are dropped for printing: values are stored as
// 32-bit integers and doubles, whatever the caller passed.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "VtErrorHandling/VtErrorHandlingApi.h"
#include "VtErrorHandling/VtMessageFormat.h"

namespace vterr::detail {

struct Descriptor {
  std::string text;  // as split from the list, at most 19 characters
  VtNMessageFormat::Kind kind = VtNMessageFormat::Other;
  std::string printable;  // normalised format; empty when kind is Other
  char conversion = 0;
};

// Parses a descriptor text (starting with '%') against the strict grammar.
VTERR_API Descriptor parseDescriptor(std::string_view text);

// The descriptors of a conversion list in order, at most `limit` of them.
VTERR_API std::vector<Descriptor> splitDescriptors(const char* conversionList, std::size_t limit = SIZE_MAX);

// One value taken from an argument list for a descriptor of a conversion list.
struct TakenArgument {
  VtNMessageFormat::Kind kind = VtNMessageFormat::Other;  // Other: nothing to store
  long integer = 0;
  double floating = 0.0;
  const char* string = nullptr;
};

// Walks the conversion list from '%' to '%' and takes the arguments each descriptor consumes
// under printf's rules ('*' widths, length modifiers), handing each value to `store`. A value
// whose descriptor fails the strict grammar is taken but not handed on, so stored parameters
// and printed placeholders count alike.
VTERR_API void takeArguments(const char* conversionList, va_list arguments,
                             const std::function<void(const TakenArgument&)>& store);

}  // namespace vterr::detail

// Placeholder expansion: a text with %1..%99 filled from a record's typed parameters.
#pragma once

#include <string>
#include <string_view>

#include "FormatDescriptor.h"
#include "VtErrorHandling/VtCMessage.h"
#include "VtErrorHandling/VtErrorHandlingApi.h"

namespace vterr::detail {

// The text with its placeholders expanded by the conversion list; with wrap, a space met
// beyond column 70 becomes a line break and an indent. Bad compositions give a notice.
VTERR_API std::string expandText(const VtCMessage& message, const char* text, const char* conversionList, bool wrap);

// The value of descriptor index i (0-based) of `descriptors`, formatted with it; "" for a
// descriptor of kind Other.
std::string formatParameter(const VtCMessage& message, const std::vector<Descriptor>& descriptors, std::size_t i);

// Position (from 1) among the parameters of its kind of descriptor index i.
unsigned long kindOrdinal(const std::vector<Descriptor>& descriptors, std::size_t i);

// Text safe inside an HTML cell.
VTERR_API std::string escapeHtml(std::string_view text);

}  // namespace vterr::detail

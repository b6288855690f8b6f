// Splitting a printf format into a display template with numbered placeholders (%1..%99) and
// a conversion list (the format's descriptors in order), and the descriptors' kinds.
//
// Template rules: "%%" stands for a literal percent; a placeholder is '%' and its number, two
// digits ("%05") where a digit follows it, so that "%d0" cannot turn into placeholder 10.
#pragma once

#include <cstddef>
#include <string>

#include "VtErrorHandlingApi.h"

namespace VtNMessageFormat {
enum Kind : unsigned long { Other = 0, Integer = 1, Floating = 2, String = 3 };
// Longest descriptor taken into account (characters, without the terminator).
inline constexpr std::size_t MaxDescriptorLength = 19;
inline constexpr unsigned long MaxPlaceholders = 99;
// Extra characters a template buffer needs beyond the format's length (terminator included).
inline constexpr std::size_t TemplateSlack = 100;
}  // namespace VtNMessageFormat

// Splits format into the display template and the conversion list. Both buffers zero-filled
// by the caller: the template for strlen(format) + TemplateSlack characters, the list for
// strlen(format) + 1. False for a null argument, an empty format or a 100th descriptor.
VTERR_API bool convertFormatString(const char* format, char* displayTemplate, char* conversionList);
VTERR_API bool convertFormatString(const char* format, std::string& displayTemplate, std::string& conversionList);

// Number of descriptors of a conversion list.
VTERR_API unsigned long countFormatDescriptors(const char* conversionList);

// Copies the first n descriptors (each at most MaxDescriptorLength characters) and their kinds.
// A descriptor outside the strict grammar (see VtFormatDescriptor.h) gets kind Other.
VTERR_API void splitFormatDescriptors(unsigned long n, const char* conversionList,
                                      char (*descriptors)[VtNMessageFormat::MaxDescriptorLength + 1],
                                      unsigned long* kinds);

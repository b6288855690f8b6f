// printf format -> display template and conversion list; counting and splitting descriptors.
#include <cstring>

#include "FormatDescriptor.h"
#include "VtErrorHandling/VtMessageFormat.h"

namespace {

// Splits a printf format into a display template with numbered placeholders and a conversion list
// that holds only the descriptors. "Axis %d: %5.1f mm" becomes "Axis %1: %2 mm" and "%d%5.1f". The
// numbers count the descriptors from left to right, so the two results belong together. Counting
// and splitting rely on splitDescriptors and so see a list the way the printing code does.
bool isConversionChar(char c) { return c != '\0' && std::strchr("iduoxXfegEGs", c) != nullptr; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool convertFormatString(const char* format, std::string& displayTemplate, std::string& conversionList) {
  displayTemplate.clear();
  conversionList.clear();
  if (!format || !*format) return false;
  unsigned long placeholders = 0;
  for (const char* p = format; *p;) {
    if (*p != '%') {
      displayTemplate += *p++;
      continue;
    }
    if (p[1] == '%') {  // stays escaped, so a digit behind it cannot make a placeholder
      displayTemplate += "%%";
      p += 2;
      continue;
    }
    if (p[1] == ' ' || p[1] == '\0') {
      displayTemplate += *p++;
      continue;
    }
    // On this failure the output strings are left partly filled; the buffer overload below copies
    // nothing in that case.
    if (++placeholders > VtNMessageFormat::MaxPlaceholders) return false;
    conversionList += *p++;
    while (*p && *p != ' ' && *p != '%') {
      const char c = *p++;
      conversionList += c;
      if (isConversionChar(c)) break;
    }
    displayTemplate += '%';
    // A digit right behind the placeholder would be read as part of its number, so "%d5" becomes
    // "%015": placeholder 01 followed by a 5.
    if (placeholders < 10 && isDigit(*p)) displayTemplate += '0';
    displayTemplate += std::to_string(placeholders);
  }
  return true;
}

bool convertFormatString(const char* format, char* displayTemplate, char* conversionList) {
  if (!format || !displayTemplate || !conversionList) return false;
  std::string tmpl, list;
  if (!convertFormatString(format, tmpl, list)) return false;
  std::memcpy(displayTemplate, tmpl.c_str(), tmpl.size() + 1);
  std::memcpy(conversionList, list.c_str(), list.size() + 1);
  return true;
}

unsigned long countFormatDescriptors(const char* conversionList) {
  return static_cast<unsigned long>(vterr::detail::splitDescriptors(conversionList).size());
}

void splitFormatDescriptors(unsigned long n, const char* conversionList,
                            char (*descriptors)[VtNMessageFormat::MaxDescriptorLength + 1], unsigned long* kinds) {
  // At most n entries are written. If the list holds fewer descriptors, the remaining entries stay
  // untouched.
  const auto split = vterr::detail::splitDescriptors(conversionList, n);
  for (std::size_t i = 0; i < split.size(); ++i) {
    if (descriptors) { std::memcpy(descriptors[i], split[i].text.c_str(), split[i].text.size() + 1); }
    if (kinds) kinds[i] = split[i].kind;
  }
}

// Composing a record's text from its template, conversion list and parameters.
#include "Composition.h"

#include <cstdio>
#include <cstring>

namespace vterr::detail {
namespace {

// Turns a record's typed parameters into readable text. expandText walks the template once and
// gets each placeholder's value from formatParameter, which uses kindOrdinal to find the parameter
// belonging to a descriptor; a Writer collects the pieces and tracks the column for wrapping. The
// two VtCMessage methods at the end build on this: one writes a whole expanded text to a stream,
// the other formats a single parameter into the caller's buffer.
constexpr unsigned kWrapColumn = 70;
constexpr unsigned kNumberWidth = 8;  // columns a number counts for when wrapping

bool isDigit(char c) { return c >= '0' && c <= '9'; }

class Writer {
 public:
  explicit Writer(bool wrap) : wrap_(wrap) {}
  void ordinary(char c) {
    // The break replaces the space itself, and only once more than 70 columns are counted, so a
    // word is never split and a long one may run past the limit. The four indent characters are
    // not counted in the new line's column.
    if (wrap_ && c == ' ' && column_ > kWrapColumn) {
      out_ += "\n    ";
      column_ = 0;
      return;
    }
    out_ += c;
    ++column_;
  }
  void number(const std::string& text) {
    out_ += text;
    // Counts a flat 8 columns whatever the real length, so wrap positions do not depend on the
    // values: "5" and "1234567" move the column equally.
    column_ += kNumberWidth;
  }
  void string(const char* s) {
    if (!wrap_) {
      out_ += s;  // the descriptor's width is not applied, the column does not move
      return;
    }
    for (; *s; ++s) ordinary(*s);
  }
  std::string take() { return std::move(out_); }

 private:
  bool wrap_;
  unsigned column_ = 0;
  std::string out_;
};

// Writes a text that has no conversion list: only the escaped percent needs undoing.
std::string unescapePercent(const char* text) {
  std::string out;
  for (const char* p = text; *p; ++p) {
    out += *p;
    // Skips the second percent of a pair, so "50%%" gives "50%"; a lone percent is copied as it
    // is.
    if (p[0] == '%' && p[1] == '%') ++p;
  }
  return out;
}

}  // namespace

// Parameters are fetched by kind and position within that kind, so earlier descriptors of the same
// kind are counted. For the list "%d%s%d", index 2 gives 2 (the second integer) and index 1 gives
// 1 (the first string).
unsigned long kindOrdinal(const std::vector<Descriptor>& descriptors, std::size_t i) {
  unsigned long j = 1;
  for (std::size_t k = 0; k < i; ++k)
    if (descriptors[k].kind == descriptors[i].kind) ++j;
  return j;
}

std::string formatParameter(const VtCMessage& message, const std::vector<Descriptor>& descriptors, std::size_t i) {
  const Descriptor& d = descriptors[i];
  const unsigned long j = kindOrdinal(descriptors, i);
  char out[512];
  out[0] = '\0';
  switch (d.kind) {
    case VtNMessageFormat::Integer: {
      long value = 0;
      message.getAdditionalParameter(j, value);
      // Reduced to 32 bits because the value is passed to snprintf as int or unsigned int. A
      // stored -1 therefore prints as ffffffff with %x.
      const auto v32 = static_cast<std::int32_t>(value);
      if (d.conversion == 'd' || d.conversion == 'i')
        std::snprintf(out, sizeof out, d.printable.c_str(), static_cast<int>(v32));
      else std::snprintf(out, sizeof out, d.printable.c_str(), static_cast<unsigned int>(v32));
      break;
    }
    case VtNMessageFormat::Floating: {
      double value = 0.0;
      message.getAdditionalParameter(j, value);
      std::snprintf(out, sizeof out, d.printable.c_str(), value);
      break;
    }
    case VtNMessageFormat::String: {
      const char* value = "";
      message.getAdditionalParameter(j, value);
      // Returned without applying the descriptor, so a string is not subject to the 512-byte
      // buffer; a caller wanting width or precision must apply it.
      return value;
    }
    default: break;
  }
  return out;
}

std::string expandText(const VtCMessage& message, const char* text, const char* list, bool wrap) {
  if (!text || !list) return {};
  // The order of these checks matters: once both-empty is handled, an empty list means plain text
  // and an empty text means a list without its template.
  if (!*text && !*list) return "< no error description or additional data available >";
  if (!*list) return unescapePercent(text);
  if (!*text) return "< invalid message composition: format string is present, but no error text! >";
  const std::vector<Descriptor> descriptors = splitDescriptors(list, VtNMessageFormat::MaxPlaceholders);
  if (descriptors.empty())
    return "< invalid message composition: format string and error text are present, but the format "
           "string contains no format descriptors! >";

  Writer out(wrap);
  const std::size_t count = descriptors.size();
  for (const char* p = text; *p;) {
    // A percent followed by a space, the end of the text or another character that is neither
    // percent nor digit is literal. Testing p[1] for the end here also makes the later read of
    // p[2] stay within the string.
    if (p[0] != '%' || p[1] == ' ' || p[1] == '\0' || (p[1] != '%' && !isDigit(p[1]))) {
      out.ordinary(*p++);
      continue;
    }
    if (p[1] == '%') {
      out.ordinary('%');
      p += 2;
      continue;
    }
    // One or two digits; two only when they name a descriptor ("%10" with one descriptor is
    // placeholder 1 followed by a zero).
    std::size_t digits = 1;
    std::size_t k = static_cast<std::size_t>(p[1] - '0');
    if (isDigit(p[2])) {
      const std::size_t two = k * 10 + static_cast<std::size_t>(p[2] - '0');
      // With 12 descriptors "%12" selects the twelfth, and "%05" selects the fifth although its
      // first digit alone would be 0.
      if (two >= 1 && two <= count) {
        k = two;
        digits = 2;
      }
    }
    if (k < 1 || k > count) {  // names no descriptor: shown as written
      for (std::size_t i = 0; i <= digits; ++i) out.ordinary(p[i]);
      p += digits + 1;
      continue;
    }
    p += digits + 1;
    const Descriptor& d = descriptors[k - 1];
    switch (d.kind) {
      case VtNMessageFormat::Integer:
      case VtNMessageFormat::Floating: out.number(formatParameter(message, descriptors, k - 1)); break;
      case VtNMessageFormat::String: out.string(formatParameter(message, descriptors, k - 1).c_str()); break;
      default: break;
    }
  }
  return out.take();
}

std::string escapeHtml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c; break;
    }
  }
  return out;
}

}  // namespace vterr::detail

void VtCMessage::printParameter(FILE* stream, const char* text, const char* conversionList, unsigned char wrap) const {
  if (!stream) return;
  const std::string s = vterr::detail::expandText(*this, text, conversionList, wrap != 0);
  std::fwrite(s.data(), 1, s.size(), stream);
}

void VtCMessage::getAdditionalParameterAsString(unsigned long n, char* buffer, unsigned long size) const {
  if (!buffer || size == 0) return;
  // Emptied before the checks, so each early return below leaves a valid empty string.
  buffer[0] = '\0';
  if (stringCount_ + intCount_ + floatCount_ == 0 || n == 0) return;
  const auto descriptors = vterr::detail::splitDescriptors(getErrorString());
  if (n > descriptors.size()) return;
  const std::string value = vterr::detail::formatParameter(*this, descriptors, n - 1);
  if (descriptors[n - 1].kind == VtNMessageFormat::String) {
    // Unlike in expandText, the string's own descriptor is applied here: "%5s" with "ab" gives
    // three spaces and "ab". The result is cut to size - 1 characters.
    std::snprintf(buffer, size, descriptors[n - 1].printable.c_str(), value.c_str());
    return;
  }
  std::snprintf(buffer, size, "%s", value.c_str());
}

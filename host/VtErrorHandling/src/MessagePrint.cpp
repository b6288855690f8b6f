// The three printed forms of a record: verbose block and one-line form on standard output,
// a row of the HTML error log on any other stream.
#include <atomic>
#include <cstdio>
#include <string>

#include "Composition.h"
#include "VtErrorHandling/VtCMessage.h"
#include "VtErrorHandling/VtErrorCodes.h"

namespace {

// Turns a record into readable text, either written to a stream by print or returned as a string
// by getComposedText. Both prefer the text registered for the code and fall back on the host error
// string, then fill in the record's parameters with the error string as conversion list. Host
// messages are treated apart: their submodule, number and text are the parameters 1 to 3. An
// incomplete record prints nothing and composes to an empty string.
constexpr double kSecondsPerTick = 8.5e-9;
// Row colours alternate across the whole process.
std::atomic<bool> gGreyRow{false};

// A stamp of 200000000 ticks gives 1.7 seconds, which the "%4.3f" formats print as 1.700.
double seconds(std::uint64_t stamp) { return static_cast<double>(stamp) * kSecondsPerTick; }

const char* typePrefix(std::uint32_t type) {
  static constexpr const char* kPrefix[] = {"LOG ", "INFO ", "WARNING ", "ERROR ", "EXCEPTION ", "EVENT "};
  // The check keeps an unknown type from indexing past the six prefixes; such a record prints
  // without one.
  return type < 6 ? kPrefix[type] : "";
}

const char* typeCell(std::uint32_t type) {
  switch (type) {
    case 0: return "<td width='75' bgcolor='lightblue'>Log</td>";
    case 1: return "<td width='75' bgcolor='lightgreen'>Info</td>";
    case 2: return "<td width='75' bgcolor='yellow'>Warning</td>";
    case 3: return "<td width='75' bgcolor='red'>Error</td>";
    case 4: return "<td width='75' bgcolor='darkred'>Exception</td>";
    case 5: return "<td width='75' bgcolor='lightblue'>Event</td>";
    default: return "";
  }
}

// Writes the bytes as they are, so a '%' in a message is not taken for a format.
void puts(FILE* s, const std::string& text) { std::fwrite(text.data(), 1, text.size(), s); }

}  // namespace

void VtCMessage::print(FILE* stream) const {
  if (!stream || !isComplete()) return;
  using vterr::detail::escapeHtml;
  using vterr::detail::expandText;
  const bool hostMessage = code_ == VtNErrorLibCodes::HostMessage;
  const char* registered = lookupMessageText(code_);
  // An empty registered text counts as no text, and the one carried by the record is used instead.
  const char* text = *registered ? registered : getHostErrorString();

  if (stream == stdout && VtNErrorManager::UseOldDisplayFormat == 1) {
    std::fprintf(stream,
                 "------- Message -------\nMessage Type: %u\nError Code: 0x%X\nLine number: %u\n"
                 "Function name: %s\nTimeStamp: %llu\nUser error message / Format string: %s\n"
                 "Main module number: %u\nSub module number: %u\nOrigin node ID: %u\n"
                 "Host error message: %s \n",
                 type_, code_, line_, getFunctionName(), static_cast<unsigned long long>(timeStamp_), getErrorString(),
                 mainModule_, subModule_, originNode_, getHostErrorString());
    // The counters are added as size_t, so that the sum of three 32-bit values does not wrap where
    // size_t is wider.
    const std::size_t total = std::size_t{stringCount_} + intCount_ + floatCount_;
    if (total) {
      auto descriptors = vterr::detail::splitDescriptors(getErrorString(), total);
      descriptors.resize(total);  // missing ones are empty, of kind Other
      for (std::size_t i = 0; i < total; ++i) {
        const unsigned long j = vterr::detail::kindOrdinal(descriptors, i);
        const std::string value = vterr::detail::formatParameter(*this, descriptors, i);
        switch (descriptors[i].kind) {
          case VtNMessageFormat::Integer:
            std::fprintf(stream, "Additional int parameter #%lu: %s\n", j, value.c_str());
            break;
          case VtNMessageFormat::Floating:
            std::fprintf(stream, "Additional float parameter #%lu: %s\n", j, value.c_str());
            break;
          case VtNMessageFormat::String: std::fprintf(stream, "Additional string #%lu: %s\n", j, value.c_str()); break;
          // Parameters without a usable descriptor get no line.
          default: break;
        }
      }
    }
  } else if (stream == stdout) {
    std::fputs(typePrefix(type_), stream);
    if (code_ == 0) std::fputs("(user) ", stream);
    else if (hostMessage) std::fputs("(MessageModule wrapper)", stream);
    else std::fprintf(stream, ", 0x%08X", code_);
    if (originNode_) std::fprintf(stream, ", node %u", originNode_);
    if (timeStamp_) std::fprintf(stream, ", time %4.3f sec.", seconds(timeStamp_));
    if (mainModule_ || subModule_) std::fprintf(stream, ", module %u/%u", mainModule_, subModule_);
    if (!hostMessage) {
      if (*getFunctionName()) std::fprintf(stream, ", in %s():%u", getFunctionName(), line_);
      else std::fputs(", fcn/line n/a", stream);
    }
    std::fputs("\n", stream);
    printParameter(stream, text, getErrorString(), 0);
    std::fputs("\n", stream);
  } else {
    bool grey = gGreyRow.load();
    // A failed exchange reloads grey, so after the loop it holds the value this call replaced. Two
    // threads that print at once therefore get opposite colours; a separate load and store could
    // give both the same one.
    while (!gGreyRow.compare_exchange_weak(grey, !grey)) {}
    std::fputs(grey ? "<tr bgcolor='lightgrey'>\n" : "<tr bgcolor='lightblue'>\n", stream);
    std::fputs(typeCell(type_), stream);
    if (originNode_) std::fprintf(stream, "<td>%d</td>\n", static_cast<int>(originNode_));
    else std::fputs("<td>(not available)</td>\n", stream);
    if (hostMessage) std::fputs("<td>(MessageModule wrapper)</td>\n", stream);
    else if (code_ == 0) std::fputs("<td>(User)</td>\n", stream);
    else std::fprintf(stream, "<td>0x%08X</td>\n", code_);
    std::fputs("<td>", stream);
    if (*getFunctionName() && line_ > 0 && !hostMessage)
      std::fprintf(stream, "%s:%u</td>\n", escapeHtml(getFunctionName()).c_str(), line_);
    else std::fputs("(not available)</td>\n", stream);
    if (timeStamp_) std::fprintf(stream, "<td>%4.3f</td>\n", seconds(timeStamp_));
    else std::fputs("<td>(not available)</td>\n", stream);
    if (hostMessage) {
      // A template of just "%1" or "%2" picks out a single parameter, here the submodule and the
      // message number.
      puts(stream, "<td>Torlib SubModule " + escapeHtml(expandText(*this, "%1", getErrorString(), false)) +
                       "<br>Torlib Error No. " + escapeHtml(expandText(*this, "%2", getErrorString(), false)) +
                       "</td>\n");
    } else if (mainModule_ && subModule_) {
      // This cell needs both numbers to be non-zero, whereas the one-line form prints the module
      // as soon as one of them is.
      std::fprintf(stream, "<td>Main %d, Sub %d</td>\n", static_cast<int>(mainModule_), static_cast<int>(subModule_));
    } else {
      std::fputs("<td>(not available)</td>\n", stream);
    }
    // A host message shows only its text here, because submodule and number already have their own
    // cell.
    const std::string message = hostMessage ? expandText(*this, "%3", getErrorString(), true)
                                            : expandText(*this, text, getErrorString(), false);
    // Escaping follows expansion, so that characters such as '<' that come from parameter values
    // are covered too and cannot break the table.
    puts(stream, "<td>" + escapeHtml(message) + "</td>\n");
  }
  // throwException ends the process with _Exit and skips a standard stream that another thread
  // holds, so output left in the buffer could be lost.
  std::fflush(stream);
}

std::string VtCMessage::getComposedText() const {
  if (!isComplete()) return {};
  using vterr::detail::expandText;
  // The longest prefix takes 48 characters, 30 for the module part with two ten-digit numbers and
  // 18 for the error part, so it fits with its terminating null.
  char head[64] = "";
  // Submodule 5, number 12 and text "Full" give "module 5, message 12: Full".
  if (code_ == VtNErrorLibCodes::HostMessage) {
    // A board's message: its module and number travel as the first two parameters.
    return "module " + expandText(*this, "%1", getErrorString(), false) + ", message " +
           expandText(*this, "%2", getErrorString(), false) + ": " + expandText(*this, "%3", getErrorString(), false);
  }
  const char* registered = lookupMessageText(code_);
  const std::string text = expandText(*this, *registered ? registered : getHostErrorString(), getErrorString(), false);
  int used = 0;
  // used is the length of the module part, or 0 without one, and tells the next call where to go
  // on. Module 3/1 with code 0x105000 and the text "Stopped" gives "module 3/1, error 0x00105000:
  // Stopped".
  if (mainModule_ || subModule_) used = std::snprintf(head, sizeof head, "module %u/%u, ", mainModule_, subModule_);
  if (code_) std::snprintf(head + used, sizeof head - static_cast<std::size_t>(used), "error 0x%08X: ", code_);
  return head + text;
}

// The board's message functions on the host.
#include <cstdarg>
#include <cstdio>

#include "VtErrorHandling/VtCErrorManager.h"
#include "VtErrorHandling/VtHostMessages.h"

namespace {

// Implements the board's C message functions on top of the error manager. The printf variants
// format into a local buffer and the set variants take a finished text; both then hand over
// submodule, number and text as three parameters of one fixed template. Calls that go through sent
// become messages, while msg_error_printf and msg_error_set go through listed and become entries
// of the master error list.
constexpr std::uint32_t kHostMessage = 0x100800;
// Placeholders name parameters by position, so the order must match kConversions and the argument
// order in sent and listed. Submodule 5, number 12 and text "Full" read "Full (Torlib SubModule 5
// MessageID 12)".
constexpr const char* kTemplate = "%3 (Torlib SubModule %1 MessageID %2)";
constexpr const char* kConversions = "%i%i%s";
constexpr std::size_t kTextSize = 1024;

// Classes 1 to 3 are used directly as the record type; other values become type 0, which prints as
// a log entry.
std::uint32_t typeOf(int msgClass) {
  return msgClass == 1 || msgClass == 2 || msgClass == 3 ? static_cast<std::uint32_t>(msgClass) : 0;
}

// Dialog 0 gives mode 1 and dialog 2 gives mode 2; other values, 1 included, give mode 0.
std::uint32_t displayModeOf(int dialog) { return dialog == 0 ? 1 : dialog == 2 ? 2 : 0; }

void sent(std::uint32_t type, std::uint32_t displayMode, std::uint32_t line, const char* function, int submodule,
          int number, const char* text) {
  VtCErrorManager::getInstance()->sendMessage(0, 0, 0, kTemplate, displayMode, type, kHostMessage, line, function,
                                              kConversions, submodule, number, text ? text : "");
}

void listed(std::uint32_t line, const char* function, int submodule, int number, const char* text) {
  VtCErrorManager::getInstance()->getMasterErrorList().setError(0, 0, kTemplate, kHostMessage, line, function,
                                                                kConversions, submodule, number, text ? text : "");
}

// Formats into the 1024-character buffer: the length, or -1 when the text was cut.
int format(char (&text)[kTextSize], const char* fmt, va_list args) {
  if (!fmt) {
    text[0] = '\0';
    return 0;
  }
  const int n = std::vsnprintf(text, kTextSize, fmt, args);
  // vsnprintf returns the length the full text would have had. 1023 characters still fit beside
  // the terminating null; from 1024 on the text is cut and the result is -1.
  return n < 0 || static_cast<std::size_t>(n) >= kTextSize ? -1 : n;
}

}  // namespace

extern "C" {

int msg_printf(int msgClass, int dialog, int submodule, int number, const char* fmt, ...) {
  char text[kTextSize];
  va_list args;
  va_start(args, fmt);
  const int result = format(text, fmt, args);
  va_end(args);
  // The message is sent even when the text was cut; the -1 only informs the caller. The recorded
  // line and function are those of this wrapper, not of its caller.
  sent(typeOf(msgClass), displayModeOf(dialog), __LINE__, "msg_printf", submodule, number, text);
  return result;
}

void msg_set(int msgClass, int dialog, int submodule, int number, const char* text) {
  sent(typeOf(msgClass), displayModeOf(dialog), __LINE__, "msg_set", submodule, number, text);
}

int msg_info_printf(int submodule, int number, const char* fmt, ...) {
  char text[kTextSize];
  va_list args;
  va_start(args, fmt);
  const int result = format(text, fmt, args);
  va_end(args);
  sent(VtCMessage::Info, 0, __LINE__, "msg_info_printf", submodule, number, text);
  return result;
}

int msg_warning_printf(int submodule, int number, const char* fmt, ...) {
  char text[kTextSize];
  va_list args;
  va_start(args, fmt);
  const int result = format(text, fmt, args);
  va_end(args);
  sent(VtCMessage::Warning, 0, __LINE__, "msg_warning_printf", submodule, number, text);
  return result;
}

int msg_error_printf(int submodule, int number, const char* fmt, ...) {
  char text[kTextSize];
  va_list args;
  va_start(args, fmt);
  const int result = format(text, fmt, args);
  va_end(args);
  // Unlike msg_printf with class 3, which sends a message of the error type, this adds an entry to
  // the error list.
  listed(__LINE__, "msg_error_printf", submodule, number, text);
  return result;
}

void msg_info_set(int submodule, int number, const char* text) {
  sent(VtCMessage::Info, 0, __LINE__, "msg_info_set", submodule, number, text);
}

void msg_warning_set(int submodule, int number, const char* text) {
  sent(VtCMessage::Warning, 0, __LINE__, "msg_warning_set", submodule, number, text);
}

void msg_error_set(int submodule, int number, const char* text) {
  listed(__LINE__, "msg_error_set", submodule, number, text);
}

}  // extern "C"

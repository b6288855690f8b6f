// Free-standing reports of the error manager: information, warnings, fatal exceptions.
#include <string>

#include "VtErrorHandling/VtCErrorManager.h"
#include "VtErrorHandling/VtCException.h"
#include "VtErrorHandling/VtMessageFormat.h"

namespace {
constexpr std::uint64_t kDefaultStamp = 100001;
constexpr std::uint32_t kUnderflow = 0x100000;

// Conversion list and display template of a report: the code's registered text when it has
// one (the format then is the conversion list as given), else the format split up. Without a
// format (the code-only forms) the registered text and no parameters.
struct Composed {
  // list drives how the variable arguments are read; text is what the reader of the report sees.
  std::string list, text;
  // lookupMessageText must not return null, since its first character is read; an empty string
  // means the code has no registered text.
  Composed(std::uint32_t code, const char* format) {
    const char* registered = lookupMessageText(code);
    if (!format) {
      text = registered;
    } else if (*registered) {
      // The caller's format is taken unsplit, so for a registered code it should hold just the
      // conversions, such as "%s%i", while the wording comes from the registered text.
      list = format;
      text = registered;
    } else {
      convertFormatString(format, text, list);
    }
  }
};
}  // namespace

// Two ways lead through here. With a record passed in, the fields go straight into it; otherwise a
// message is taken from freeMessages_, filled and sent. Null strings and null arguments are
// skipped, so those fields keep what the message already held.
void VtCErrorManager::setMessage(std::uint32_t mode, std::uint32_t displayMode, std::uint32_t type, std::uint32_t code,
                                 std::uint32_t line, const char* function, const char* conversionList,
                                 va_list* arguments, VtCMessage* message, std::uint32_t mainModule,
                                 std::uint32_t subModule, const char* text) {
  if (message) {  // the exception record: never pooled
    message->setDisplayMode(displayMode);
    message->setMessageType(type);
    message->setErrorCode(code);
    message->setLineNumber(line);
    if (function) message->setFunctionName(function);
    if (conversionList) message->setErrorString(conversionList);
    if (text) message->setHostErrorString(text);
    if (arguments) message->addAdditionalParameter(*arguments);
    // The record gets the constant itself, whereas a pooled message gets the result of
    // timeStamp(). The module numbers below are likewise stored as given, without a lookup.
    message->setTimeStamp(kDefaultStamp);
    message->setMainModuleNumber(mainModule);
    message->setSubModuleNumber(subModule);
    send(message, mode);
    return;
  }
  // Without a free queue the report is dropped, and the caller gets no sign of it.
  if (!freeMessages_) return;
  VtCMessage* m = nullptr;
  // The result is the number of free messages before this one was taken: 5 means four remain, 1
  // means the queue is now empty, 0 or less means nothing was obtained.
  const long before = freeMessages_->pop(m);
  if (before <= 0 || !m) return;  // none free, or the lock timed out: the report is lost
  if (before == 1) {
    // The last free message carries the underflow warning instead of the report.
    m->setMessageType(VtCMessage::Warning);
    // The warning replaces the report completely: code, line and function name describe this
    // place, not the caller's. Reports that follow are lost until a message is free again.
    m->setErrorCode(kUnderflow);
    m->setLineNumber(__LINE__);
    m->setFunctionName("VtCErrorManager::setMessage");
    m->setOriginNode(getMyNodeId());
    m->setErrorString("%i");
    m->addAdditionalParameter(static_cast<long>(numberOfMessages_));
    send(m, mode);
    return;
  }
  m->setDisplayMode(displayMode);
  m->setMessageType(type);
  m->setErrorCode(code);
  m->setLineNumber(line);
  if (function) m->setFunctionName(function);
  m->setTimeStamp(timeStamp(kDefaultStamp));
  if (conversionList) m->setErrorString(conversionList);
  if (arguments) m->addAdditionalParameter(*arguments);
  m->setOriginNode(getMyNodeId());
  std::uint32_t mainNumber = mainModule, subNumber = subModule;
  // With a nonzero code both module numbers must be nonzero to count as given; with code 0 one of
  // them is enough. So main 5 and sub 0 are kept for code 0 but looked up for any other code.
  const bool given = code != 0 ? (mainModule && subModule) : (mainModule || subModule);
  // The mask keeps bits 20 to 30 of the code as the lookup key: 0x100401 gives 0x100000, so codes
  // that differ only in their low 20 bits share module numbers.
  if (!given) lookupModuleNumbers(code & 0x7FF00000, mainNumber, subNumber);
  m->setMainModuleNumber(mainNumber);
  m->setSubModuleNumber(subNumber);
  if (text) m->setHostErrorString(text);
  // Sending comes last because the message has to be complete by then; m is not touched
  // afterwards.
  send(m, mode);
}

// Common path of the information and warning forms. It composes the strings, then asks setMessage
// for a pooled message by passing a null record. The unnamed flag at the end has no effect.
void VtCErrorManager::report(std::uint32_t mode, std::uint32_t type, std::uint32_t code, std::uint32_t line,
                             const char* function, const char* format, va_list* arguments, std::uint32_t mainModule,
                             std::uint32_t subModule, bool) {
  const Composed c(code, format);
  // Arguments are passed on only together with a format, since without one there is no conversion
  // list to read them by. The pointers into c are valid only until this method returns.
  setMessage(mode, 0, type, code, line, function, c.list.c_str(), format ? arguments : nullptr, nullptr, mainModule,
             subModule, c.text.c_str());
}

// This is a macro because va_start must stand in the variadic function itself and name its last
// fixed parameter, here format. It expands to several statements and declares args, so it can be
// used once per scope and not as the body of an unbraced if.
#define VTERR_REPORT(type, mode, code, line, function, format, main, sub)   \
  va_list args;                                                             \
  va_start(args, format);                                                   \
  report(mode, type, code, line, function, format, &args, main, sub, true); \
  va_end(args)

void VtCErrorManager::sendInfo(const char* format, ...) { VTERR_REPORT(VtCMessage::Info, 0, 0, 0, "", format, 0, 0); }
void VtCErrorManager::sendInfo(std::uint32_t mode, const char* format, ...) {
  VTERR_REPORT(VtCMessage::Info, mode, 0, 0, "", format, 0, 0);
}
// The null format makes Composed use the registered text alone; a code without registered text
// therefore gives an empty display text.
void VtCErrorManager::sendInfo(std::uint32_t code, std::uint32_t line, const char* function) {
  report(0, VtCMessage::Info, code, line, function, nullptr, nullptr, 0, 0, true);
}
// The overloads are told apart by their leading numbers: one more in front is the mode, and the
// forms without it use mode 0.
void VtCErrorManager::sendInfo(std::uint32_t mode, std::uint32_t code, std::uint32_t line, const char* function) {
  report(mode, VtCMessage::Info, code, line, function, nullptr, nullptr, 0, 0, true);
}
void VtCErrorManager::sendInfo(std::uint32_t code, std::uint32_t line, const char* function, const char* format, ...) {
  VTERR_REPORT(VtCMessage::Info, 0, code, line, function, format, 0, 0);
}
void VtCErrorManager::sendInfo(std::uint32_t mode, std::uint32_t code, std::uint32_t line, const char* function,
                               const char* format, ...) {
  VTERR_REPORT(VtCMessage::Info, mode, code, line, function, format, 0, 0);
}
// The unnamed string is ignored, so the display text still comes from the code or the format. The
// module numbers are replaced by looked-up ones if the code is nonzero and either of them is 0.
void VtCErrorManager::sendInfo(std::uint32_t mode, std::uint32_t mainModule, std::uint32_t subModule, const char*,
                               std::uint32_t code, std::uint32_t line, const char* function, const char* format, ...) {
  VTERR_REPORT(VtCMessage::Info, mode, code, line, function, format, mainModule, subModule);
}

// The warning overloads mirror the information overloads one for one and differ only in the
// message type, so a change to one set usually belongs in the other.
void VtCErrorManager::sendWarning(const char* format, ...) {
  VTERR_REPORT(VtCMessage::Warning, 0, 0, 0, "", format, 0, 0);
}
void VtCErrorManager::sendWarning(std::uint32_t mode, const char* format, ...) {
  VTERR_REPORT(VtCMessage::Warning, mode, 0, 0, "", format, 0, 0);
}
void VtCErrorManager::sendWarning(std::uint32_t code, std::uint32_t line, const char* function) {
  report(0, VtCMessage::Warning, code, line, function, nullptr, nullptr, 0, 0, true);
}
void VtCErrorManager::sendWarning(std::uint32_t mode, std::uint32_t code, std::uint32_t line, const char* function) {
  report(mode, VtCMessage::Warning, code, line, function, nullptr, nullptr, 0, 0, true);
}
void VtCErrorManager::sendWarning(std::uint32_t code, std::uint32_t line, const char* function, const char* format,
                                  ...) {
  VTERR_REPORT(VtCMessage::Warning, 0, code, line, function, format, 0, 0);
}
void VtCErrorManager::sendWarning(std::uint32_t mode, std::uint32_t code, std::uint32_t line, const char* function,
                                  const char* format, ...) {
  VTERR_REPORT(VtCMessage::Warning, mode, code, line, function, format, 0, 0);
}
// As in the matching information form, the unnamed string is not used and incomplete module
// numbers are looked up.
void VtCErrorManager::sendWarning(std::uint32_t mode, std::uint32_t mainModule, std::uint32_t subModule, const char*,
                                  std::uint32_t code, std::uint32_t line, const char* function, const char* format,
                                  ...) {
  VTERR_REPORT(VtCMessage::Warning, mode, code, line, function, format, mainModule, subModule);
}
#undef VTERR_REPORT

// Unlike report(), this form lets the caller choose the display mode and the message type.
void VtCErrorManager::sendMessage(std::uint32_t mode, std::uint32_t displayMode, std::uint32_t type, std::uint32_t code,
                                  std::uint32_t line, const char* function, const char* format, ...) {
  // A null format is turned into an empty one, so Composed does not take its code-only branch. A
  // registered code still shows its text, with an empty conversion list.
  const Composed c(code, format ? format : "");
  va_list args;
  va_start(args, format);
  setMessage(mode, displayMode, type, code, line, function, c.list.c_str(), &args, nullptr, 0, 0, c.text.c_str());
  va_end(args);
}

// Composed is bypassed: text is the display template and format the conversion list, both as
// given. Registered text is not consulted, even for a known code.
void VtCErrorManager::sendMessage(std::uint32_t mode, std::uint32_t mainModule, std::uint32_t subModule,
                                  const char* text, std::uint32_t displayMode, std::uint32_t type, std::uint32_t code,
                                  std::uint32_t line, const char* function, const char* format, ...) {
  va_list args;
  va_start(args, format);
  setMessage(mode, displayMode, type, code, line, function, format, &args, nullptr, mainModule, subModule, text);
  va_end(args);
}

// Takes strings that are already composed, fills the exception record and ends the process through
// it.
void VtCErrorManager::fatal(std::uint32_t mode, std::uint32_t code, std::uint32_t line, const char* function,
                            const char* conversionList, va_list* arguments, std::uint32_t mainModule,
                            std::uint32_t subModule, const char* text) {
  // The mutex stays held until the process ends. When it cannot be had within the bounded
  // wait the process still ends: callers rely on a fatal report not returning.
  const bool held = lock() == 0;
  (void)held;
  // The record is fetched after the lock attempt, so while one thread holds the mutex, a fatal
  // report from another waits above before it touches a record.
  VtCException& exception = getExceptionInstance();
  // Passing the record selects the first branch of setMessage, so a fatal report does not depend
  // on a free pooled message and cannot be replaced by the underflow warning.
  setMessage(mode, 0, VtCMessage::Exception, code, line, function, conversionList, arguments, &exception, mainModule,
             subModule, text);
  exception.throwException();
}

// Differs from VTERR_REPORT in composing the strings here, because fatal() expects them ready. A
// null format passes null arguments, so no parameters are read.
#define VTERR_FATAL(mode, code, line, function, format)                                              \
  const Composed c(code, format);                                                                    \
  va_list args;                                                                                      \
  va_start(args, format);                                                                            \
  fatal(mode, code, line, function, c.list.c_str(), format ? &args : nullptr, 0, 0, c.text.c_str()); \
  va_end(args)

void VtCErrorManager::throwException(const char* format, ...) { VTERR_FATAL(0, 0, 0, "", format); }
void VtCErrorManager::throwException(std::uint32_t mode, const char* format, ...) {
  VTERR_FATAL(mode, 0, 0, "", format);
}
void VtCErrorManager::throwException(std::uint32_t code, std::uint32_t line, const char* function) {
  // The null format leaves c.list empty and puts the registered text into c.text.
  const Composed c(code, nullptr);
  fatal(0, code, line, function, c.list.c_str(), nullptr, 0, 0, c.text.c_str());
}
void VtCErrorManager::throwException(std::uint32_t mode, std::uint32_t code, std::uint32_t line, const char* function) {
  const Composed c(code, nullptr);
  fatal(mode, code, line, function, c.list.c_str(), nullptr, 0, 0, c.text.c_str());
}
void VtCErrorManager::throwException(std::uint32_t code, std::uint32_t line, const char* function, const char* format,
                                     ...) {
  VTERR_FATAL(0, code, line, function, format);
}
void VtCErrorManager::throwException(std::uint32_t mode, std::uint32_t code, std::uint32_t line, const char* function,
                                     const char* format, ...) {
  VTERR_FATAL(mode, code, line, function, format);
}
#undef VTERR_FATAL

// The module numbers reach the record unchanged, 0 included, because the exception branch of
// setMessage does no lookup. A null text or format is skipped there.
void VtCErrorManager::throwException(std::uint32_t mode, std::uint32_t mainModule, std::uint32_t subModule,
                                     const char* text, std::uint32_t code, std::uint32_t line, const char* function,
                                     const char* format, ...) {
  // As given: the text is the display template, the format the conversion list.
  va_list args;
  va_start(args, format);
  fatal(mode, code, line, function, format, &args, mainModule, subModule, text);
}

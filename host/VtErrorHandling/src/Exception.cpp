// The exception record and terminate handling.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <new>

#include "VtErrorHandling/VtCErrorManager.h"
#include "VtErrorHandling/VtCException.h"

namespace {
constexpr std::uint32_t kTerminate = 0x105000;
constexpr std::uint32_t kTooManyHandlers = 0x105003;
constexpr std::uint32_t kHandlerLockFailed = 0x105000 | 0x400 | 3;  // common: mutex lock failed
}  // namespace

VtCException::VtCException(unsigned long maxParameters, unsigned long poolSize, unsigned long* error)
    : VtCMessage(maxParameters, poolSize, error) {
  setMessageType(Exception);
  handlers_.reset(new (std::nothrow) VtPStack<Handler>(MaxHandlers));
}

VtCException::~VtCException() { runHandlers(); }

void VtCException::reset() {
  VtCMessage::reset();
  setMessageType(Exception);
}

void VtCException::registerTerminateHandler(VtCErrorListPool& errors, Handler handler) const {
  const char* function = "VtCException::registerTerminateHandler";
  if (!handlers_ || !handler) {
    errors.setError(kTooManyHandlers, __LINE__, function);
    return;
  }
  const long pushed = handlers_->push(handler);
  if (pushed == 0) errors.setError(kTooManyHandlers, __LINE__, function);
  else if (pushed < 0) errors.setError(kHandlerLockFailed, __LINE__, function);  // would be lost silently
}

void VtCException::runHandlers() const {
  if (!handlers_) return;
  // Each handler leaves the stack before it runs, so none runs twice.
  for (;;) {
    Handler h = nullptr;
    if (handlers_->pop(h) <= 0) return;
    if (h) h();
  }
}

void VtCException::throwException() const {
  runHandlers();
  // Other threads may still run: end at once instead of running static destructors under
  // them. Flush the standard streams only when no other thread is inside them (one may be
  // stuck writing to a full pipe); reports flush their own output as they are printed.
  for (FILE* stream : {stdout, stderr}) {
    if (ftrylockfile(stream) == 0) {
      fflush_unlocked(stream);
      funlockfile(stream);
    }
  }
  std::_Exit(1);
}

void VtCException::callTerminateHandling() {
  VtCErrorManager::getInstance()->throwException(kTerminate, __LINE__, "VtCException::callTerminateHandling");
}

void VtCException::callTerminateHandling(int) {}

void VtCException::performDefaultTerminateHandling() {
  std::printf("Performing default terminate handling for process %i...\n", static_cast<int>(getpid()));
  std::fflush(stdout);
}

void VtCException::generateCoreDump() {}
void VtCException::enableSignalHandling() const {}
void VtCException::initTerminateHandler() const {}

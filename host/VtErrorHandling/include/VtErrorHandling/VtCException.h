// The process-wide exception record and its stack of terminate handlers: the cleanups that
// run, newest first and each at most once, when the process ends through a fatal report or
// when the library is unloaded.
#pragma once

#include <memory>

#include "VtCErrorListPool.h"
#include "VtCMessage.h"
#include "VtErrorHandlingApi.h"
#include "VtPStack.h"

class VTERR_API VtCException : public VtCMessage {
 public:
  using Handler = void (*)();
  static constexpr long MaxHandlers = 32;

  VtCException(unsigned long maxParameters, unsigned long poolSize, unsigned long* error);
  // Runs the handlers still registered.
  ~VtCException() override;
  void reset() override;

  // Reports 0x105003 into errors when the handler is null or the stack is missing or full,
  // and 0x105403 when the stack's lock could not be taken.
  void registerTerminateHandler(VtCErrorListPool& errors, Handler handler) const;
  // Runs the handlers, then ends the process with status 1.
  [[noreturn]] void throwException() const;

  // Fatal report of 0x105000 through the error manager.
  [[noreturn]] static void callTerminateHandling();
  static void callTerminateHandling(int signal);
  static void performDefaultTerminateHandling();
  static void generateCoreDump();
  void enableSignalHandling() const;
  void initTerminateHandler() const;

 private:
  void runHandlers() const;
  std::unique_ptr<VtPStack<Handler>> handlers_;
};

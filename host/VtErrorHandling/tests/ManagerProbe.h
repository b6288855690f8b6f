// Reading back what the error manager queued: messages are drained into a pool and copied
// out field by field.
#pragma once

#include <string>
#include <vector>

#include "VtErrorHandling/VtCErrorManager.h"

struct QueuedMessage {
  std::uint32_t code, type, displayMode, mainModule, subModule, line, originNode;
  std::uint64_t stamp;
  std::string function, conversionList, displayTemplate;
  std::vector<long> ints;
  std::vector<std::string> strings;
};

inline VtCErrorManager& manager() { return *VtCErrorManager::getInstance(); }

inline QueuedMessage snapshot(const VtCError& e) {
  QueuedMessage q{e.getErrorCode(),
                  e.getMessageType(),
                  e.getDisplayMode(),
                  e.getMainModuleNumber(),
                  e.getSubModuleNumber(),
                  e.getLineNumber(),
                  e.getOriginNode(),
                  e.getTimeStamp(),
                  e.getFunctionName(),
                  e.getErrorString(),
                  e.getHostErrorString(),
                  {},
                  {}};
  for (std::uint32_t n = 1; n <= e.getIntegerParameterCount(); ++n) {
    long v = 0;
    e.getAdditionalParameter(n, v);
    q.ints.push_back(v);
  }
  for (std::uint32_t n = 1; n <= e.getStringParameterCount(); ++n) {
    const char* s = "";
    e.getAdditionalParameter(n, s);
    q.strings.push_back(s);
  }
  return q;
}

// Everything queued so far. The queue is a stack drained 19 at a time, newest first; each
// batch is turned round, so up to 19 messages come back in the order they were sent.
inline std::vector<QueuedMessage> drainMessages() {
  std::vector<QueuedMessage> out;
  while (manager().getNumberOfMessages() > 0) {
    VtCErrorListPool target(1, 20, 4, 300, 0);
    manager().getToBeSentMessages(target);
    for (std::uint32_t n = target.getNumberOfUsedEntries(); n >= 1; --n) out.push_back(snapshot(*target.getError(n)));
  }
  return out;
}

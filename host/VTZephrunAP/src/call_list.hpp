// An error list of one engine call over the network: the board's errors merged into it are
// not kept beyond the call.
#pragma once

#include "VtErrorHandling/VtCErrorManager.h"

namespace vtzpr::onc {

class CallList {
 public:
  CallList() {
    if (VtCErrorManager* m = VtCErrorManager::getInstance()) list_ = m->createErrorList(0, 3, 20, 4, 300);
  }
  ~CallList() {
    if (list_)
      if (VtCErrorManager* m = VtCErrorManager::getInstance()) m->deleteErrorList(list_);
  }
  CallList(const CallList&) = delete;
  CallList& operator=(const CallList&) = delete;
  explicit operator bool() const { return list_ != nullptr; }
  VtCErrorListPool& operator*() const { return *list_; }

 private:
  VtCErrorListPool* list_ = nullptr;
};

}  // namespace vtzpr::onc

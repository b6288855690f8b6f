// A failing COM call raised as an exception, as the COM support library raises it: the
// HRESULT and the description the failing object left for the calling thread.
#pragma once

#include <exception>
#include <string>

#include "MessageHandlerAdapter/MsgAdapterApi.h"
#include "zpr/com/base.hpp"

namespace zpr::comsupport {

class MSGADAPTER_API ComError : public std::exception {
 public:
  explicit ComError(com::HRESULT hr, std::u16string description = {});
  com::HRESULT Error() const noexcept { return hr_; }
  const std::u16string& Description() const noexcept { return description_; }
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  com::HRESULT hr_;
  std::u16string description_;
  std::string what_;
};

// Throws ComError with the thread's error description.
[[noreturn]] MSGADAPTER_API void raiseError(com::HRESULT hr);
// Throws for a failing hr; passes a success through.
inline com::HRESULT check(com::HRESULT hr) {
  if (com::FAILED(hr)) raiseError(hr);
  return hr;
}

}  // namespace zpr::comsupport

// Bounds on the texts clients hand the server, checked on their BSTR length before any work,
// so that one call with a huge text cannot hold the server for the others.
#pragma once
#include <cstddef>
#include <cstdio>
#include <string>

#include "zpr/com/errorinfo.hpp"
#include "zpr/com/variant.hpp"

namespace zpr::manager {

inline constexpr std::size_t kMaxPathText = 4096;         // a file's path, as the system takes it
inline constexpr std::size_t kMaxDescriptionText = 511;   // what a sequence's description field holds
inline constexpr std::size_t kMaxKeyText = 4096;
// A sequence's pickled arguments travel in one message set through the board's pipes: the
// creation request through the engine's global pipe (65024 bytes) beside the longest archive
// path and description, the run command through the sequence's command pipe. 64000 bytes fit
// both; more would be refused by the board after the server had copied them.
inline constexpr std::size_t kMaxArgumentBytes = 64000;

// Refused with its length and the limit only: the text itself is not repeated.
inline HRESULT refuseLongText(const char* what, std::size_t length, std::size_t limit) {
  char text[256];
  std::snprintf(text, sizeof text, "The %s is too long: %zu characters, at most %zu.", what, length, limit);
  return com::reportError(com::E_INVALIDARG, std::string_view(text));
}

// Checked on the length their descriptor gives, before their bytes are copied or sent.
inline HRESULT refuseLongArguments(const com::SAFEARRAY* arguments) {
  if (!arguments || arguments->cbElements != 1 || arguments->rgsabound[0].cElements <= kMaxArgumentBytes)
    return com::S_OK;
  char text[256];
  std::snprintf(text, sizeof text, "The sequence's arguments are too long: %u bytes pickled, at most %zu.",
                unsigned(arguments->rgsabound[0].cElements), kMaxArgumentBytes);
  return com::reportError(com::E_INVALIDARG, std::string_view(text));
}

}  // namespace zpr::manager

// Pickles of the values a host passes to sequences: protocol 2, as CPython writes them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zprrun {

// A str (UTF-8 text); the empty str is the RUN argument that means "no argument".
std::vector<std::uint8_t> pickleText(const std::string& text);
std::vector<std::uint8_t> pickleNone();

}  // namespace zprrun

// The values zprrun passes to sequences, pickled by the host's restricted codec.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ZprPickle/pickle.hpp"

namespace zprrun {

// A str (UTF-8 text); the empty str is the RUN argument that means "no argument".
inline std::vector<std::uint8_t> pickleText(const std::string& text) { return zprpickle::dumps(text); }
inline std::vector<std::uint8_t> pickleNone() { return zprpickle::dumps(zprpickle::None{}); }

}  // namespace zprrun

#include "ZprPickle/kept_memory.hpp"

#include <malloc.h>

#include <algorithm>

#include "ZprPickle/pickle.hpp"

namespace zprpickle {

bool keepFreedBlocks() {
  const auto bytes = int(std::min<std::uint64_t>(kKeptBlockBytes, processLimits().memory));
  // A fixed mmap threshold also ends malloc's own raising of it, which stops at 32 MiB.
  return ::mallopt(M_MMAP_THRESHOLD, bytes) == 1 && ::mallopt(M_TRIM_THRESHOLD, bytes) == 1;
}

}  // namespace zprpickle

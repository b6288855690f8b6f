// The host-interface FIFO layer's handle, handed out as void*.
#pragma once

#include <cstdint>
#include <memory>

#include "VtOncRpc/VtHIMNLFifo.h"

namespace vtnet::him {

// Closes an inner end that a layer handle could not keep.
struct InnerEndCloser {
  void operator()(VtSocketFifoSHandle* fifo) const;
};
using InnerEnd = std::unique_ptr<VtSocketFifoSHandle, InnerEndCloser>;

}  // namespace vtnet::him

struct VtHIMNLSFifoHandle {
  std::uint32_t role = 0;
  std::uint32_t kind = 0;
  std::uint32_t aliveIndex = 0;        // 1-based slot of the peer (client ends); 0 for servers
  VtHIMNLFifoAddress fifoAddress = 0;  // the port half until applied
  vtnet::him::InnerEnd fifo;
};

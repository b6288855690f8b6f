// Waiting on several socket FIFO ends from one thread: a one-shot wait over an array of ends
// plus one extra socket, and a multi-handle whose members may change while another thread
// waits on it. Both report readiness only; the messages are read with the FIFO's receives.
//
// Linux build: the waits use poll(); a membership change wakes a waiting thread through an
// eventfd (the wake-up socket), written under the handle's mutex. Time limits are
// microseconds and are kept to the microsecond. A wait set holds at most 64 descriptors (the
// wake-up or extra socket among them); a multi-handle has at most 100 members and refuses
// the next add with MultiFull.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "VtNetApi.h"
#include "VtSocketFifo.h"
#include "zpr/unique_fd.hpp"

class VtCErrorListPool;

namespace VtNSocketFifo {

inline constexpr std::uint32_t kMultiMembers = 100;
inline constexpr std::uint32_t kMultiWatchedSockets = 64;
// While a member waits for its peer, a select without a limit looks again after this long.
inline constexpr std::uint32_t kMultiRepollMicroseconds = 100000;

enum MultiResult : std::int32_t {
  MultiFull = -23,  // an add beyond kMultiMembers (addition of this build)
};

enum MultiMode : std::uint32_t { WaitReadable = 0, WaitWritable = 1 };

}  // namespace VtNSocketFifo

// One element of the array given to VtSocketFifoWaitForMultiMsg, owned by the caller.
struct VtFifoSocketMulti {
  VtSocketFifoSHandle* fifo = nullptr;  // null: skipped
  bool ready = false;                   // set when found readable, never cleared by the wait
  int watchedSocket = -1;               // the descriptor the last wait watched for this element
};

struct VtFifoSocketMultiReturn {
  std::int32_t result = 0;       // 0, -1, -14 or -21
  bool wakeUp = false;           // the extra or wake-up socket was found ready
  std::uint32_t readyCount = 0;  // elements found readable; always 0 from VtSocketFifoSelect
};

// The multi-handle. Everything but readySet is guarded by mutex; readySet belongs to the
// thread in VtSocketFifoSelect and is published under the mutex when its wait ends.
struct VtSSocketFIFOMulti {
  struct Member {
    bool waitingForConnection = false;
    VtSocketFifoSHandle* fifo = nullptr;
  };
  zpr::UniqueFd wakeUpSocket;  // eventfd
  int highestSocket = -1;
  bool changed = true;
  std::uint32_t memberCount = 0;
  Member members[VtNSocketFifo::kMultiMembers];
  std::vector<int> watchSet;  // wake-up socket first
  std::vector<int> readySet;  // descriptors found ready by the last select
  std::mutex mutex;
  std::uint32_t waitingMembers = 0;
};

// Time limit 0 waits without limit; an extra socket of 0 or less is none.
VTNET_API VtFifoSocketMultiReturn VtSocketFifoWaitForMultiMsg(VtCErrorListPool& pool, VtFifoSocketMulti* elements,
                                                              std::uint32_t count, std::int32_t extraSocket,
                                                              std::uint32_t timeLimit);
VTNET_API std::int32_t VtSocketFifoCreateMultiHandle(VtCErrorListPool& pool, VtSSocketFIFOMulti** multi);
VTNET_API std::int32_t VtSocketFifoMultiAddHandle(VtCErrorListPool& pool, VtSSocketFIFOMulti* multi,
                                                  VtSocketFifoSHandle* fifo);
VTNET_API std::int32_t VtSocketFifoMultiRemoveHandle(VtCErrorListPool& pool, VtSSocketFIFOMulti* multi,
                                                     VtSocketFifoSHandle* fifo);
// Time limit 0: none, or kMultiRepollMicroseconds while a member waits for its peer. Mode 0
// waits for readability, any other value for writability.
VTNET_API VtFifoSocketMultiReturn VtSocketFifoSelect(VtCErrorListPool& pool, VtSSocketFIFOMulti* multi,
                                                     std::uint32_t timeLimit, std::uint32_t mode);
// 1 when the end's data socket was found ready by the last select, else 0.
VTNET_API std::int32_t VtSocketFifoCheckHandleState(VtCErrorListPool& pool, VtSSocketFIFOMulti* multi,
                                                    VtSocketFifoSHandle* fifo);
VTNET_API std::int32_t VtSocketFifoDeleteMultiHandle(VtCErrorListPool& pool, VtSSocketFIFOMulti** multi);

// Pieces shared by the socket FIFO's translation units.
#pragma once

#include <cstdint>

#include "VtOncRpc/VtSocketFifo.h"

class VtCErrorListPool;

namespace vtnet::fifo {

inline constexpr std::uint32_t kNullPointerCode = 0x400;
inline constexpr std::uint32_t kMemoryCode = 0x401;

// The data socket as the caller may use it now (under the handle mutex on server ends).
int dataSocketOf(VtSocketFifoSHandle& h);

// After a lost connection: a server end in automatic mode starts accepting again; in manual
// mode the socket stays in place.
void dropConnection(VtSocketFifoSHandle& h);

// Closes the data socket and starts a new accept thread (server ends with a data socket
// only). False when there was nothing to drop or the thread could not be started.
bool restartAccepting(VtSocketFifoSHandle& h);

// Ends a connection whose byte stream can no longer be trusted: a server end in automatic
// mode accepts anew; otherwise the socket stays in place but reads as closed.
void breakStream(VtSocketFifoSHandle& h, int fd);

// Gives up the frames in progress both ways and any loan of the receive buffer.
void forgetFrames(VtSocketFifoSHandle& h);

bool isBlocking(int fd);

// Errors of the socket layer that mean the connection is gone.
bool isConnectionError(int error);

bool setNonBlocking(int fd, bool on);

// Microseconds as a poll time-out in ms, rounded up; 0xFFFFFFFF waits without limit.
int pollTimeoutMs(std::uint32_t microseconds);

// Waits for readability: 1 readable, 0 time-out, -1 failure.
int waitReadable(int fd, std::uint32_t microseconds);

}  // namespace vtnet::fifo

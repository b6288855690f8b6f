// The time-stamp service's PTP slave clocks, one per connected board, sharing one pair of
// UDP sockets (ports 9929 and 9930) and talking unicast to their boards. The service
// thread steps them; adding and removing clocks may come from any thread and takes the
// list's lock, so a clock is never added or freed in the middle of a step.
#pragma once

#include <cstdint>

class VtCErrorListPool;

namespace VtNPtp {

// Opens the sockets; false (recorded) when they cannot be had: the clocks then only wait.
bool openClocks(VtCErrorListPool& pool);
void closeClocks();
void addClock(std::uint32_t address);     // network byte order, as the service keeps it
void removeClock(std::uint32_t address);  // the first clock of that address
// One step: the tick, then at most 100 ms for a datagram, which goes to its board's clock.
void stepClocks(VtCErrorListPool& pool);

}  // namespace VtNPtp

// Message texts of module 0x121, registered while the library is loaded. The socket FIFO of
// the networking library reports the codes of the last group and relies on these texts.
#include "VtErrorHandling/VtCErrorManager.h"

namespace {

// A text is found by its position, so inserting one inside a group shifts the codes of those after
// it. Neighbouring literals without a comma are joined: that is how the long messages are split
// over lines, but a forgotten comma merges two entries. The numbered places need not appear in
// reading order; the first RPC client text uses %2, %3 and %4 before %1.
const char* const kTexts[] = {
    // 0x12100000: access restriction
    "Internal error. Vantor Support information: Cannot create shared memory for access restriction.",
    "Internal error. Vantor Support information: Invalid access restriction key.",
    "Internal error. Vantor Support information: Invalid command level.",
    "Internal error. Vantor Support information: Invalid access level requested.",
    "Internal error. Vantor Support information: Maximum number of applications is exceeded.",
    "Internal error. Vantor Support information: The access level state is invalid.",
    "Internal error. Access is denied. Vantor Support information: Caller does not own appropriate access level.",
    // 0x12100800: RPC client
    "Communication error: Cannot establish connection to remote system. Vantor Support information: RPC client "
    "cannot connect to server %2, interface %3, version %4. Detail: %1.",
    "Communication error: Cannot execute remote operation. Detailed error message is: %1 (timeout: %2).",
    "Configuration error: Cannot set remote procedure call client configuration parameter %1 (Value: %2) if in "
    "connected state.",
    "Configuration error: Unknown remote procedure call client configuration parameter identifier %1.",
    "Configuration error: Unknown remote procedure call client configuration parameter %1 (parameter identifier: "
    "%2).",
    "Communication error: The remote procedure call client is already connected.",
    "Communication error: Cannot connect remote procedure call client to server. Detail: No network protocol is "
    "specified.",
    "Communication error: Cannot resolve IP address from communication handle.",
    // 0x12101000: RPC server
    "Configuration error: Unknown remote procedure call server configuration parameter identifier %1.",
    "Configuration error: Unknown remote procedure call client configuration parameter %1 (parameter identifier: "
    "%2).",
    "Communication error: Cannot register %1 remote procedure server (program %2 version %3).",
    "Communication error: Cannot create port number pool instance.",
    "Communication error: Cannot open port number pool.",
    "Communication error: Cannot acquire port from port number pool.",
    // 0x12101800: socket FIFO
    "Configuration error: Cannot create network socket.",
    "Configuration error: Cannot bind network socket.",
    "Configuration error: Cannot retrieve port number.",
    "Configuration error: Cannot enter network socket listen mode.",
    "Configuration error: Cannot connect to remote peer.",
    "Configuration error: Invalid network socket descriptor.",
    "Configuration error: Cannot perform this operation on the current platform.",
    "Configuration error: Network socket set/get parameter mismatch",
    "Configuration error: Error occurred during calling the select function.",
    "Configuration error: FIFO receive buffer is too small.",
    "Configuration error: Cannot initialize network socket.",
    "Configuration error: Error occurred within call back function.",
    "Configuration error: Cannot retrieve network alias.",
    "Configuration error: Found corrupt IP address.",
};
// Stops the build when an entry is added or a lost comma merges two. It does not notice a text
// moved across a group border.
static_assert(sizeof kTexts / sizeof kTexts[0] == 35);
// Each pair is first index and count, and each group starts where the one before ends: 0+7=7,
// 7+8=15, 15+6=21, 21+14=35. Group codes lie 0x800 apart, so 0x12101002 is entry 2 of the third
// group, kTexts[15+2], "Cannot register %1 remote procedure server".
const VtResTextGroup kGroups[] = {{0, 7}, {7, 8}, {15, 6}, {21, 14}};
// The counts 35 and 4 are written by hand and must follow any change to the two arrays above.
const VtResText kTable = {kTexts, 35, kGroups, 4, 0x12100000};

// Runs as the library is loaded, before its user can call into it, so the texts are in place for
// the first error.
__attribute__((constructor)) void registerTexts() {
  VtCErrorManager::getInstance(nullptr, 32);
  VtCErrorManager::registerMessages(&kTable);
}

// Runs when the library is unloaded or the process ends, and passes the same address that
// registerTexts gave. The table and its strings vanish with the library, so a manager that lives
// longer must not keep the entry.
__attribute__((destructor)) void unregisterTexts() { VtCErrorManager::unregisterMessages(&kTable); }

}  // namespace

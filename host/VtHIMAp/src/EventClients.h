// What the event exports and the two background threads share.
#pragma once

#include <memory>

#include "Handles.h"

namespace vthim {

// Appends the event, dropping the oldest of a full queue; under the API lock.
int queueEvent(EventClientData& client, std::unique_ptr<VtCCnHIMEvent> event);

// One watcher round for a board-list client: discovery with its filter copy, then an
// appeared event per new board and a gone event per missing one. Takes and releases the
// API lock itself (the network round runs without it); NullOrNotFound when the client
// went or was replaced meanwhile.
int watcherRound(HandleNode* node);

// Starts the board-list watcher and then the board-event reader, once per process.
void startEventThreads();

}  // namespace vthim

// Discovery with a filter's search, for the exports and the board-list watcher.
#pragma once

#include <vector>

#include "Handles.h"

namespace vthim {

// One discovery round; runs without the API lock (the filter is the caller's copy). *count
// in: the room, out: the boards that answered (TooManyBoards when more than the room).
int discoverWith(VtCErrorListPool& errors, const FilterData& filter, bool force, std::vector<VtHIMSDeviceInfo>* list,
                 std::uint32_t* count);

}  // namespace vthim

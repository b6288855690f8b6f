// Keeping a command pipe in step after a call failed half-way. A call that timed out may
// still get its reply later, and an upload cut short leaves the engine waiting for the rest
// of the file; the next call on that pipe would take either for its own. So a failed call
// notes what it still owes or is owed, and the next call settles that before it sends.
#pragma once

#include <cstdint>

#include "VTZephrunAP/mqueue.hpp"

namespace vtzpr {

struct PipeDebt {
  std::uint64_t upload_bytes = 0;  // file bytes the engine still waits for
  int reply_messages = 0;          // messages of a reply that has not been read
};

void pipe_owe(const mpipe_struct& pipe, const PipeDebt& debt);
PipeDebt pipe_debt(const mpipe_struct& pipe);

// Before a call: complete an owed upload with zero bytes, take an owed reply (waiting as a
// reply is waited for; one that does not come is given up), then throw away whatever else
// the engine has left in the incoming queue. 0, or the status that keeps the call from going
// out (the upload still cannot be completed).
int pipe_settle(mpipe_struct& pipe);

}  // namespace vtzpr

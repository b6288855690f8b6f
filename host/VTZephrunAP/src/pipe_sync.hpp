// Keeping a command pipe in step after a call failed half-way, in this process or in one
// that died. A call that timed out may still get its reply later, and an upload cut short
// leaves the engine collecting a file; the next call on that pipe, from any process, would
// take either for its own. So a call notes what it leaves on the pipe before it does so, and
// the next call settles that before it sends.
#pragma once

#include <cstdint>

#include "VTZephrunAP/mqueue.hpp"

namespace vtzpr {

struct PipeDebt {
  bool upload_open = false;  // the engine still collects a file of the call
  int reply_messages = 0;    // messages of a reply that has not been read
  // The reply may still come. Not so for requests the engine refuses without a word (the
  // data-stream queries): what has not come by the next call never will.
  bool reply_may_be_late = false;
};

// Before a request goes out: what the call will owe once it has (the outgoing queue's write
// index tells the next caller whether it did).
void pipe_journal_request(const mpipe_struct& pipe, const PipeDebt& debt);
// What the call owes as it stands; nothing owed clears the note.
void pipe_journal(const mpipe_struct& pipe, const PipeDebt& debt);
PipeDebt pipe_debt(const mpipe_struct& pipe);
// The caller gives up on the pipe (its handle is closed): nothing is owed any more.
void pipe_forgive(const mpipe_struct& pipe);

// Before a call: end an open upload, take an owed reply, then throw away whatever else the
// engine has left in the incoming queue. A reply that may be late is waited for as a reply
// is; while it has not come, nothing else may go out (the next reply would be taken for
// it) and the status is the time-out; a reply owed by a caller that died is waited for once.
// 0, or the status that keeps the call from going out.
int pipe_settle(mpipe_struct& pipe);

}  // namespace vtzpr

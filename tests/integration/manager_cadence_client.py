"""Clients of ZephrunManagerServer's sequence events for its cadence test (run by it_manager_board).

argv: zprcom's folder, board name, then "stall" or "watch" with a signed archive. "stall"
connects a sink to the board's sequence events, prints "advised" and waits (the test stops
the process). "watch" connects its own, creates and starts the archive's sequence and takes
its output to the end: every line must come, in order. Prints "ok" or the failures.
"""
import queue
import sys
import time

sys.path.insert(0, sys.argv[1])
import zprcom  # noqa: E402

PROGID = "ZephrunManagerServer.ZephrunManagerServer.1.8"
IID_SEQUENCES_EVENTS = "{D4E063F7-AC5A-4D39-8FE1-E07E36047DB0}"
TERMINATED, ERROR = 1, 2
LINES = 600

board_name, mode = sys.argv[2:4]
server = zprcom.connect(PROGID)
sequences = server.GetBoard(board_name).Sequences
events = queue.Queue()
connection = sequences.advise(IID_SEQUENCES_EVENTS, {
    "OnOutput": lambda s, text: events.put(("output", text)),
    "OnStateChanged": lambda s, state: events.put(("state", state)),
})
if mode == "stall":
    print("advised", flush=True)
    time.sleep(600)
    sys.exit(0)

sequence = sequences.Create(sys.argv[4], b"", 0, 1, 0, "chatter")
sequence.Start(server.EncodeToByteStream(None))
lines, state, deadline = [], None, time.monotonic() + 120
# To the end state, then a second more for output still on its way.
while time.monotonic() < deadline:
    try:
        kind, detail = events.get(timeout=1.0 if state is not None else 0.2)
    except queue.Empty:
        if state is not None:
            break
        continue
    if kind == "output":
        lines.append(detail)
    elif detail in (TERMINATED, ERROR):
        state = detail
failures = []
if state != TERMINATED:
    failures.append("end state %r" % (state,))
want = ["chatter %d" % i for i in range(LINES)]
if lines != want:
    at = next((i for i, (a, b) in enumerate(zip(lines, want)) if a != b), min(len(lines), len(want)))
    failures.append("%d lines; at %d: %r, want %r" % (len(lines), at, lines[at:at + 1], want[at:at + 1]))
connection.unadvise()
print("\n".join(failures) if failures else "ok", flush=True)
sys.exit(1 if failures else 0)

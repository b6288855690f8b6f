"""A client that runs a sequence with data streams once and leaves (run by it_manager_datastream).

argv: zprcom's folder, board name, signed archive, road, runtime folder.
Road "idle": the sequence runs to its end, then the client lets go of everything and exits;
the test then watches the servers end on their own.
Prints "FAIL ..." for a failed check and exits 1 when there was one.
"""
import queue
import sys
import time

sys.path.insert(0, sys.argv[1])
import zprcom  # noqa: E402

IID_SEQUENCES_EVENTS = "{D4E063F7-AC5A-4D39-8FE1-E07E36047DB0}"

board_name, archive, road, runtime = sys.argv[2:6]
events = queue.Queue()
failures = []


def wait_state(state, seconds=120):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            e = events.get(timeout=0.2)
        except queue.Empty:
            continue
        if e == state:
            return True
    failures.append("no state %d" % state)
    return False


server = zprcom.connect("ZephrunManagerServer.ZephrunManagerServer.1.8")
board = server.GetBoard(board_name)
sequences = board.Sequences
kept = []
connection = sequences.advise(IID_SEQUENCES_EVENTS, {
    "OnSequenceAdded": lambda s: kept.append(s),
    "OnStateChanged": lambda s, state: (kept.append(s), events.put(state)),
})
sequence = sequences.Create(archive, b"", 0, 1, 0, "leaves")
if sequence.DataStreams.Count != 2:
    failures.append("streams: %d" % sequence.DataStreams.Count)
sequence.Start(server.EncodeToByteStream(None))
wait_state(1)

connection.unadvise()
del connection, sequence, sequences, board, kept[:]
for f in failures:
    print("FAIL " + f)
sys.exit(1 if failures else 0)

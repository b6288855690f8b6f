"""A client whose host-call callback still runs when its board goes (run by it_manager_board).

argv: zprcom's folder, board name, signed host-call archive. Starts a sequence whose call
the sink holds, lets go of the board's objects and prints "released"; the test then stops
the board, whose object the server's passes drop with its call manager while the callback
runs. All along the server must answer: prints "ok", or the longest wait for an answer.
"""
import gc
import pickle
import sys
import threading
import time

sys.path.insert(0, sys.argv[1])
import zprcom  # noqa: E402

PROGID = "ZephrunManagerServer.ZephrunManagerServer.1.8"
IID_SEQUENCE_EVENTS = "{B8CD8975-05E9-44CE-996F-6175AACB969B}"
WATCH = 3.0  # seconds of answers after the board has gone

board_name, archive = sys.argv[2:4]
called, release = threading.Event(), threading.Event()


def held(request):
    called.set()
    release.wait(120)
    return pickle.dumps(42, 2)


server = zprcom.connect(PROGID)
board = server.GetBoard(board_name)
sequences = board.Sequences
sequence = sequences.Create(archive, b"", 0, 1, 0, "held")
connection = sequence.advise(IID_SEQUENCE_EVENTS, {"OnHostCall": held})
sequence.Start(server.EncodeToByteStream(("held",)))
if not called.wait(120):
    print("the callback was never called", flush=True)
    sys.exit(1)
del connection, sequence, sequences, board
gc.collect()
print("released", flush=True)

longest, gone_at, deadline = 0.0, None, time.monotonic() + 120
while time.monotonic() < deadline and (gone_at is None or time.monotonic() < gone_at + WATCH):
    start = time.monotonic()
    try:
        server.Version
        if gone_at is None:
            server.GetBoard(board_name)
    except zprcom.ComError:
        gone_at = gone_at or time.monotonic()
    longest = max(longest, time.monotonic() - start)
    time.sleep(0.02)
release.set()
if gone_at is None:
    print("the board never went", flush=True)
    sys.exit(1)
print("ok" if longest < 5.0 else "longest wait for an answer: %.1f s" % longest, flush=True)
sys.exit(0 if longest < 5.0 else 1)

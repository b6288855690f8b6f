"""A client that runs a sequence with data streams once and leaves (run by it_manager_datastream).

argv: zprcom's folder, board name, signed archive, road, runtime folder.
Road "idle": the sequence runs to its end, then the client lets go of everything and exits;
the test then watches the servers end on their own.
Road "restart": after the run the client removes the sequence from its board's collection
but keeps it, runs a second one, lets go of everything else and prints "kill"; the test
kills the board; once the server answers with errors the client prints "restart" and waits
for the board of that name to be found again (a new board object, the old one goes), then
exits holding the removed sequence, which the server releases when the client is gone.
Road "crash": once the sequence is made the client prints "created" and waits for the
streaming server to be gone (the test makes it fault), then prints "gone".
Road "leave": the sequence is made (not started) and the client exits, leaving it on the
board for the next server. Road "get": the client connects, prints "connected", waits for the
file "go" in the runtime folder, asks for the board, prints "board <object path>" and holds
the board until the file "leave" is there.
Prints "FAIL ..." for a failed check and exits 1 when there was one.
"""
import gc
import os
import queue
import sys
import time

sys.path.insert(0, sys.argv[1])
import zprcom  # noqa: E402

IID_SEQUENCES_EVENTS = "{D4E063F7-AC5A-4D39-8FE1-E07E36047DB0}"

board_name, archive, road, runtime = sys.argv[2:6]
events = queue.Queue()
failures = []


def wait_for(event, seconds=120):
    """Events up to that state or output text."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            e = events.get(timeout=0.2)
        except queue.Empty:
            continue
        if e == event:
            return True
    failures.append("no event %r" % (event,))
    return False


def until(what, seconds=120):
    """Asks what() until it answers without an error; its answer, or None."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            return what()
        except zprcom.ComError:
            time.sleep(0.1)
    return None



def streaming_processes():
    """The live data streaming servers of this test (they carry its runtime folder)."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                argv0 = f.read().split(b"\0")[0]
            with open("/proc/%s/environ" % pid, "rb") as f:
                env = f.read().split(b"\0")
            with open("/proc/%s/stat" % pid) as f:
                zombie = f.read().rsplit(")", 1)[1].split()[0] == "Z"
        except OSError:
            continue
        if argv0.endswith(b"/ZephrunDataStreaming") and not zombie and \
                ("ZPR_RUNTIME_DIR=" + runtime).encode() in env:
            found.append(int(pid))
    return found


def fails(what):
    try:
        what()
    except zprcom.ComError:
        return True
    return False


server = zprcom.connect("ZephrunManagerServer.ZephrunManagerServer.1.8")
if road == "get":
    print("connected", flush=True)
    deadline = time.monotonic() + 120
    while not os.path.exists(os.path.join(runtime, "go")) and time.monotonic() < deadline:
        time.sleep(0.01)
    board = server.GetBoard(board_name)
    print("board %s" % board._path, flush=True)
    # Held until the file "leave" is there: an object path names one object only while
    # somebody holds it.
    while not os.path.exists(os.path.join(runtime, "leave")) and time.monotonic() < deadline:
        time.sleep(0.01)
    sys.exit(0)
board = server.GetBoard(board_name)
sequences = board.Sequences
kept = []
connection = sequences.advise(IID_SEQUENCES_EVENTS, {
    "OnSequenceAdded": lambda s: kept.append(s),
    "OnStateChanged": lambda s, state: (kept.append(s), events.put(state)),
    "OnOutput": lambda s, text: (kept.append(s), events.put(text)),
})
sequence = sequences.Create(archive, b"", 0, 1, 0, "leaves")
if sequence.DataStreams.Count != 2:
    failures.append("streams: %d" % sequence.DataStreams.Count)
if road == "leave":
    sys.exit(1 if failures else 0)
if road == "crash":
    print("created", flush=True)
    deadline = time.monotonic() + 120
    while streaming_processes() and time.monotonic() < deadline:
        time.sleep(0.05)
    print("gone" if not streaming_processes() else "FAIL the streaming server is still there", flush=True)
    sys.exit(0)
sequence.Start(server.EncodeToByteStream(None))
wait_for(1)

if road == "restart":
    # Removed from its board's collection but still held, as a client may. A second
    # sequence's run takes the server's passes, the first of which drops the removed one.
    sequences.Remove(0)
    while not events.empty():
        events.get()
    second = sequences.Create(archive, b"", 0, 1, 0, "second")
    second.Start(server.EncodeToByteStream(None))
    wait_for(1)
    if sequences.Count != 1:
        failures.append("sequences after the removal: %d" % sequences.Count)
    # Only the sequence is held: the board object goes once the server finds the board anew.
    connection.unadvise()
    del connection, sequences, board, second, kept[:]
    gc.collect()
    print("kill", flush=True)
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline and not fails(lambda: server.GetBoard(board_name)):
        time.sleep(0.1)
    print("restart", flush=True)
    again = until(lambda: server.GetBoard(board_name))
    if again is None:
        failures.append("the restarted board was never found")
    del again
    for f in failures:
        print("FAIL " + f)
    # Gone without a word: the server releases what this process held.
    sys.stdout.flush()
    os._exit(1 if failures else 0)

connection.unadvise()
del connection, sequence, sequences, board, kept[:]
for f in failures:
    print("FAIL " + f)
sys.exit(1 if failures else 0)

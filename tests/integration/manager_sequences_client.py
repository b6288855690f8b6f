"""A script client of ZephrunManagerServer's sequences on a real board (run by it_manager_board).

argv: zprcom's folder, board name, signed road archive, signed failing archive. Walks the
sequence road with callables as the collection's event sinks, prints each failed check as
"FAIL ..." and exits 1 when there was one; the events it saw are printed as "event ...".
With "hold" and a sequence index instead of the archives, it connects to that sequence's
IRTSequenceEvents, prints "held" and waits to be killed.
"""
import queue
import subprocess
import sys
import time

sys.path.insert(0, sys.argv[1])
import zprcom  # noqa: E402

IID_SEQUENCES_EVENTS = "{D4E063F7-AC5A-4D39-8FE1-E07E36047DB0}"
IID_SEQUENCE_EVENTS = "{B8CD8975-05E9-44CE-996F-6175AACB969B}"
CONNECT_E_ADVISELIMIT = 0x80040201

if sys.argv[3] == "hold":
    held = zprcom.connect("ZephrunManagerServer.ZephrunManagerServer.1.8").GetBoard(sys.argv[2])
    held.Sequences.Item(int(sys.argv[4])).advise(IID_SEQUENCE_EVENTS, {})
    print("held", flush=True)
    time.sleep(600)
    sys.exit(0)

board_name, road_archive, failing_archive = sys.argv[2:5]
failures = []
events = queue.Queue()
seen = []


def check(what, got, want):
    if got != want:
        failures.append("%s: got %r, want %r" % (what, got, want))


def name_of(sequence):
    # Kept as the object: its name is asked outside the event (see settle).
    return sequence


def note(*event):
    events.put(event)


sinks = {
    # Count asked from inside the event: the sequence is not counted yet.
    "OnSequenceAdded": lambda s: note("added", name_of(s), sequences.Count),
    "OnSequenceRemoved": lambda name: note("removed", name),
    "OnStateChanged": lambda s, state: note("state", name_of(s), state),
    "OnOutput": lambda s, text: note("output", name_of(s), text),
    "OnException": lambda s: note("exception", name_of(s)),
}


def settle(e):
    """The event with its sequence object replaced by the sequence's name."""
    return tuple(x.Name if isinstance(x, zprcom.Dispatch) else x for x in e)


def wait_for(want, seconds=60):
    """Events up to and including the first that starts with want; None when it never came."""
    got = []
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            e = settle(events.get(timeout=0.2))
        except queue.Empty:
            continue
        seen.append(e)
        got.append(e)
        if e[:len(want)] == want:
            return got
    failures.append("no event %r; saw %r" % (want, got))
    return None


server = zprcom.connect("ZephrunManagerServer.ZephrunManagerServer.1.8")
board = server.GetBoard(board_name)
sequences = board.Sequences
connection = sequences.advise(IID_SEQUENCES_EVENTS, sinks)
before = sequences.Count

# Create: the client hears of the sequence before Create returns (so before Count counts it).
road = sequences.Create(road_archive, server.EncodeToByteStream(None), 0, 1, 0, "the road")
note("create returned")
name = road.Name
check("events of Create", wait_for(("create returned",), 10), [("added", name, before), ("create returned",)])
check("Count after Create", sequences.Count, before + 1)
check("FileName", road.FileName, road_archive)
check("Description", road.Description, "the road")
road_id = road.Id

# One client per sequence: another process holds the slot; once it is killed, the slot is
# this client's.
holder = subprocess.Popen([sys.executable, __file__, sys.argv[1], board_name, "hold", "0"],
                          stdout=subprocess.PIPE, text=True)
check("holder", holder.stdout.readline().strip(), "held")
try:
    road.advise(IID_SEQUENCE_EVENTS, {})
    failures.append("a second client of the sequence was connected")
except zprcom.ComError as e:
    check("second client", e.hresult, CONNECT_E_ADVISELIMIT)
    if "Only one Client can be connected" not in e.description:
        failures.append("second client's error: %r" % e.description)
holder.kill()
holder.wait()
deadline = time.monotonic() + 30
while True:
    try:
        road.advise(IID_SEQUENCE_EVENTS, {})
        break
    except zprcom.ComError as e:
        # Until the bus has told the server that the holder is gone.
        if e.hresult != CONNECT_E_ADVISELIMIT or time.monotonic() > deadline:
            failures.append("no client after the holder was killed: %r" % e.description)
            break
        time.sleep(0.05)

# Start with pickled arguments: Running, the printed text, Terminated, in this order. The
# sequence ends when the test, asked by the line below, writes its setpoint.
road.Start(server.EncodeToByteStream(("speed", 42, 1.5)))
got = wait_for(("output", name)) or []
print("road: release", flush=True)
got += wait_for(("state", name, 1)) or []
order = [e for e in got if e[0] in ("state", "output") and e[1] == name]
check("road events", order, [("state", name, 4), ("output", name, "road: argument ('speed', 42, 1.5)"),
                             ("state", name, 1)])
check("State", road.State, 1)
check("ExecutionError outside the Error state", road.ExecutionError, None)

# The failing sequence: its exception event and the exception object.
failing = sequences.Create(failing_archive, b"", 0, 1, 0, "fails")
failing_name = failing.Name
failing.Start(server.EncodeToByteStream(None))
got = wait_for(("exception", failing_name), 120) or []
check("state before the exception", [e for e in got if e[0] == "state" and e[1] == failing_name][-1:],
      [("state", failing_name, 2)])
error = failing.ExecutionError
if error is None:
    failures.append("no ExecutionError in the Error state")
else:
    check("ExceptionType", error.ExceptionType, "ValueError")
    if "exceeds the limit" not in error.ExceptionText:
        failures.append("ExceptionText %r" % error.ExceptionText)
    if "check_limit" not in error.Traceback or "line" not in error.Traceback:
        failures.append("Traceback %r" % error.Traceback)

# Remove: the event with the name, Count drops at once.
count = sequences.Count
sequences.Remove(0)
wait_for(("removed", name), 10)
check("Count after Remove", sequences.Count, count - 1)

# A new sequence takes the removed one's registry entry; the old object is no longer valid.
again = sequences.Create(road_archive, b"", 0, 1, 0, "again")
check("Id of the new sequence", again.Id, road_id)
try:
    road.Id
    failures.append("the removed sequence still answers Id")
except zprcom.ComError as e:
    if "is no longer valid" not in e.description:
        failures.append("the removed sequence's error: %r" % e.description)

connection.unadvise()
for e in seen:
    print("event %r" % (e,))
for f in failures:
    print("FAIL " + f)
sys.exit(1 if failures else 0)

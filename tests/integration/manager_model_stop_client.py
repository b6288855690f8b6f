"""A client of ZephrunManagerServer whose board's model stops under its running sequence
(run by it_manager_board).

argv: zprcom's folder, board name, signed road archive, the reason the error must give. Starts the road sequence, prints
"running" and waits for the test to stop the model; then the sequence's change to Stopped
must come, and a new Start must fail at once, saying that the model is stopped and how to
start it; a sequence created on the stopped model is refused its Start alike. Prints each failed check as "FAIL ..." and exits 1 when there
was one.
"""
import queue
import sys
import time

sys.path.insert(0, sys.argv[1])
import zprcom  # noqa: E402

IID_SEQUENCES_EVENTS = "{D4E063F7-AC5A-4D39-8FE1-E07E36047DB0}"
board_name, road_archive, reason = sys.argv[2:5]
failures = []
events = queue.Queue()


def wait_state(want, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            state = events.get(timeout=0.2)
        except queue.Empty:
            continue
        if state == want:
            return True
    return False


server = zprcom.connect("ZephrunManagerServer.ZephrunManagerServer.1.8")
sequences = server.GetBoard(board_name).Sequences
connection = sequences.advise(IID_SEQUENCES_EVENTS, {"OnStateChanged": lambda s, state: events.put(state)})
road = sequences.Create(road_archive, server.EncodeToByteStream(None), 0, 1, 0, "road")
road.Start(server.EncodeToByteStream(None))
if not wait_state(4, 60):
    failures.append("the sequence never ran")
print("running", flush=True)
if not wait_state(3, 20):
    failures.append("no change to Stopped after the model stopped; State %r" % road.State)

stopped = "The model of the board '%s' is stopped (%s" % (board_name, reason)
how = "Start it again with 'zprboard sim %s run'." % board_name
for what, call in (("Start", lambda: road.Start(server.EncodeToByteStream(None))),
                   ("Start of a new sequence", lambda: sequences.Create(road_archive, b"", 0, 1, 0, "again").Start(
                       server.EncodeToByteStream(None)))):
    began = time.monotonic()
    try:
        call()
        failures.append("%s on the stopped model succeeded" % what)
    except zprcom.ComError as e:
        took = time.monotonic() - began
        if stopped not in e.description or how not in e.description:
            failures.append("%s's error: %r" % (what, e.description))
        if took > 10:
            failures.append("%s took %.1f s to fail" % (what, took))
if road.State != 3:
    failures.append("State after the refused Start: %r" % road.State)

connection.unadvise()
for f in failures:
    print("FAIL " + f)
sys.exit(1 if failures else 0)

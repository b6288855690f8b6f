"""The demo's host program: drives the board's sequences through the test manager server.

argv: board name, signed archive of demo_setpoint, signed archive of demo_failure. Needs
zprcom on the module path and the server's session bus in DBUS_SESSION_BUS_ADDRESS.
Runs the setpoint sequence (answering its host call), then the failing one (showing its
exception), reads the variable the first published, removes both and lets the server go.
Exits 1 when something did not happen as it should.
"""
import gc
import pickle
import queue
import sys
import time

import zprcom

IID_SEQUENCES_EVENTS = "{D4E063F7-AC5A-4D39-8FE1-E07E36047DB0}"
IID_SEQUENCE_EVENTS = "{B8CD8975-05E9-44CE-996F-6175AACB969B}"
STATES = {0: "New", 1: "Terminated", 2: "Error", 3: "Stopped", 4: "Running", 5: "Paused"}
ENDED = (1, 2, 3)
HOST_FUNCTIONS = {"add": lambda a, b: a + b}

board_name, setpoint_archive, failure_archive = sys.argv[1:4]
events = queue.Queue()


def say(text):
    print(text, flush=True)


def host_call(request):
    # Runs on one of the server's workers while the sequence waits at its yield.
    name, *args = pickle.loads(bytes(request))
    result = HOST_FUNCTIONS[name](*args)
    events.put(("call", "Host call %r answered with %r." % ((name, *args), result)))
    return pickle.dumps(result, 2)


# The sinks only queue what they hear: names are asked of the server outside its events.
sinks = {
    "OnSequenceAdded": lambda s: events.put(("added", s)),
    "OnSequenceRemoved": lambda name: events.put(("removed", name)),
    "OnStateChanged": lambda s, state: events.put(("state", s, state)),
    "OnOutput": lambda s, text: events.put(("output", s, text)),
    "OnException": lambda s: events.put(("exception", s)),
}


def name_of(x):
    return x.Name if isinstance(x, zprcom.Dispatch) else x


def show(event):
    """Prints one event; returns (kind, sequence name, detail)."""
    kind, rest = event[0], [name_of(x) for x in event[1:]]
    if kind == "call":
        say(rest[0])
    elif kind == "added":
        say("%s added." % rest[0])
    elif kind == "removed":
        say("%s removed." % rest[0])
    elif kind == "state":
        say("%s state: %s" % (rest[0], STATES.get(rest[1], rest[1])))
    elif kind == "output":
        for line in rest[1].rstrip("\n").split("\n"):
            say("%s: %s" % (rest[0], line))
    elif kind == "exception":
        say("%s raised an exception." % rest[0])
    return (kind, *rest)


def until(done, seconds):
    """Shows events until done(event) holds; False when the time ran out first."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            if done(show(events.get(timeout=0.2))):
                return True
        except queue.Empty:
            pass
    return False


def drain(quiet=1.0, seconds=10):
    """Shows events until none came for quiet seconds: a sequence's last output and its
    exception event are read in the passes after its end state."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            show(events.get(timeout=quiet))
        except queue.Empty:
            return


def run(sequences, server, archive, description, calls):
    sequence = sequences.Create(archive, b"", 0, 1, 0, description)
    name = sequence.Name
    connection = sequence.advise(IID_SEQUENCE_EVENTS, {"OnHostCall": calls}) if calls else None
    sequence.Start(server.EncodeToByteStream(None))
    ended = until(lambda e: e[0] == "state" and e[1] == name and e[2] in ENDED, 120)
    drain()
    return sequence, name, connection, ended


def main():
    failed = []
    say("== connecting to the test manager server (started by the session bus)")
    server = zprcom.connect("ZephrunManagerServer.ZephrunManagerServer.1.8")
    board = server.GetBoard(board_name)
    say("Board %s found by the server." % board.Name)
    sequences = board.Sequences
    watching = sequences.advise(IID_SEQUENCES_EVENTS, sinks)

    say("== running demo_setpoint, which calls the host")
    setpoint, setpoint_name, calls, ended = run(sequences, server, setpoint_archive, "drives the setpoint", host_call)
    if not ended or setpoint.State != 1:
        failed.append("%s did not terminate" % setpoint_name)

    say("== reading the variable the sequence published")
    variables = board.Variables
    value = variables.Item("plant_output").Value
    say("Variable plant_output (%d published) = %.4f" % (variables.Count, value))

    say("== running demo_failure, which fails on purpose")
    failure, failure_name, _, ended = run(sequences, server, failure_archive, "fails on purpose", None)
    if not ended or failure.State != 2:
        failed.append("%s did not end in the Error state" % failure_name)
    else:
        error = failure.ExecutionError
        say("%s raised %s: %s" % (failure_name, error.ExceptionType, error.ExceptionText))
        for line in error.Traceback.rstrip("\n").split("\n"):
            say("  " + line)
        error = None

    say("== removing the sequences and letting the server go")
    if calls:
        calls.unadvise()
    count = sequences.Count
    for name in (setpoint_name, failure_name):
        sequences.Remove(0)
        if not until(lambda e: e[0] == "removed" and e[1] == name, 30):
            failed.append("%s was not removed" % name)
    if sequences.Count != count - 2:
        failed.append("Count after the removals: %d" % sequences.Count)
    watching.unadvise()
    del setpoint, failure, variables, sequences, board, server, watching, calls
    gc.collect()
    for f in failed:
        say("FAILED: " + f)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

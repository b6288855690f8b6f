"""A client answering host calls of sequences on a real board (run by it_manager_board).

argv: zprcom's folder, board name, signed host-call archive. One sequence per case: its
sink answers by the case's name (a pickle, a str, an int, None, a raise), a sequence has
no client, or the client's process is killed inside its callback; each sequence's end
state, output and exception are checked. Then one callback is held until another sequence
has been answered and has ended. Prints "FAIL ..." for each failed check and exits
1 when there was one. With "hold" and a sequence index instead of the archive, it connects
a sink to that sequence that prints "called" when called and then waits to be killed.
"""
import pickle
import queue
import subprocess
import sys
import threading
import time

sys.path.insert(0, sys.argv[1])
import zprcom  # noqa: E402

PROGID = "ZephrunManagerServer.ZephrunManagerServer.1.8"
IID_SEQUENCES_EVENTS = "{D4E063F7-AC5A-4D39-8FE1-E07E36047DB0}"
IID_SEQUENCE_EVENTS = "{B8CD8975-05E9-44CE-996F-6175AACB969B}"
TERMINATED, ERROR = 1, 2
RAISED = "Grüße ✓ — the client could not"
INVALID = "Invalid result type. Only pickle data allowed."

if sys.argv[3] == "hold":
    def stuck(request):
        print("called", flush=True)
        time.sleep(600)
    held = zprcom.connect(PROGID).GetBoard(sys.argv[2]).Sequences.Item(int(sys.argv[4]))
    held.advise(IID_SEQUENCE_EVENTS, {"OnHostCall": stuck})
    print("held", flush=True)
    time.sleep(600)
    sys.exit(0)

board_name, archive = sys.argv[2:4]
failures = []
events = queue.Queue()
# The long callback: called, then held until the client has seen another sequence end.
long_called, long_release = threading.Event(), threading.Event()


def answer(request):
    case = pickle.loads(bytes(request))[0]
    if case == "pickle":
        return pickle.dumps(42, 2)
    if case == "str":
        return "42"
    if case == "int":
        return 42
    if case == "none":
        return None
    if case == "raise":
        raise zprcom.ComError(0x80004005, RAISED, "the client")
    if case == "long":
        long_called.set()
        if not long_release.wait(120):
            failures.append("long: the other sequence never ended while the callback ran")
        return pickle.dumps(42, 2)
    return pickle.dumps(("unexpected", case), 2)


server = zprcom.connect(PROGID)
sequences = server.GetBoard(board_name).Sequences
# The added sequences are kept: a proxy dropped here would release its object on the server
# while Create's reply is bringing it back, and the created sequence would be gone.
kept = []
connection = sequences.advise(IID_SEQUENCES_EVENTS, {
    "OnSequenceAdded": kept.append,
    "OnOutput": lambda s, text: events.put(("output", s, text)),
    "OnStateChanged": lambda s, state: events.put(("state", s, state)),
})


def wait_end(name, seconds=120):
    """The sequence's output until its end state and a second after; (state, lines)."""
    lines, state, deadline = [], None, time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            kind, s, detail = events.get(timeout=1.0 if state is not None else 0.2)
        except queue.Empty:
            if state is not None:
                break
            continue
        if s.Name != name:
            continue
        if kind == "output":
            lines.append(detail)
        elif detail in (TERMINATED, ERROR, 3):
            state = detail
    return state, lines


def start(case, client):
    """A new sequence making the case's call, started; (sequence, name, holder)."""
    sequence = sequences.Create(archive, b"", 0, 1, 0, case)
    holder = None
    if client == "sink":
        sequence.advise(IID_SEQUENCE_EVENTS, {"OnHostCall": answer})
    elif client == "killed":
        holder = subprocess.Popen([sys.executable, __file__, sys.argv[1], board_name, "hold",
                                   str(sequences.Count - 1)], stdout=subprocess.PIPE, text=True)
        if holder.stdout.readline().strip() != "held":
            failures.append("the holding client did not connect")
    sequence.Start(server.EncodeToByteStream((case,)))
    return sequence, sequence.Name, holder


def check(case, client, want_state, want_lines, want_type, want_text):
    sequence, name, holder = start(case, client)
    if holder:
        # Killed inside its callback: the server answers the sequence and goes on.
        if holder.stdout.readline().strip() != "called":
            failures.append("%s: the holding client was not called" % case)
        holder.kill()
        holder.wait()
    state, lines = wait_end(name)
    if state != want_state or lines != want_lines:
        failures.append("%s: state %r, output %r" % (case, state, lines))
    if want_type is None:
        return
    error = sequence.ExecutionError
    got = (error.ExceptionType, error.ExceptionText) if error else None
    if not got or got[0] != want_type or not want_text(got[1], name):
        failures.append("%s: exception %r" % (case, got))


invalid = lambda text, name: INVALID in text and ("'%s'" % name) in text  # noqa: E731
gone = lambda text, name: ("'%s'" % name) in text and "the client is gone" in text  # noqa: E731
CASES = [
    # case, client, end state, output, exception type, its text
    ("pickle", "sink", TERMINATED, ["pickle: [42]"], None, None),
    ("str", "sink", ERROR, [], "HostException", invalid),
    ("int", "sink", ERROR, [], "HostException", invalid),
    ("none", "sink", ERROR, [], "HostException", invalid),
    ("raise", "sink", ERROR, [], "HostException", lambda text, name: text == RAISED),
    ("alone", None, ERROR, [], "RuntimeError", lambda text, name: "(33000)" in text),
    ("killed", "killed", ERROR, [], "HostException", gone),
    ("pickle", "sink", TERMINATED, ["pickle: [42]"], None, None),
]
for c in CASES:
    check(*c)

# A callback that does not return holds up neither the server's polling nor another
# sequence's call: that sequence runs, is answered and ends while the first one waits.
waiting, waiting_name, _ = start("long", "sink")
if not long_called.wait(120):
    failures.append("long: the callback was never called")
other, other_name, _ = start("pickle", "sink")
state, lines = wait_end(other_name)
if state != TERMINATED or lines != ["pickle: [42]"]:
    failures.append("beside the long callback: state %r, output %r" % (state, lines))
long_release.set()
state, lines = wait_end(waiting_name)
if state != TERMINATED or lines != ["long: [42]"]:
    failures.append("long: state %r, output %r" % (state, lines))

connection.unadvise()
for f in failures:
    print("FAIL " + f)
sys.exit(1 if failures else 0)

"""A client of a sequence with two data streams on a real board (run by it_manager_datastream).

argv: zprcom's folder, board name, signed archive, MAT file, sample count, runtime folder.
The streams come from the data streaming server the manager starts; the client checks the
streams' names and files, runs the sequence to its end twice, stops a second sequence mid-replay,
lets a third end in Error, kills the streaming process before a fourth is made and runs the
first again, then kills it while the fourth replays and runs the first once more. Prints
"FAIL ..." for each failed check and exits 1 when there was one.
"""
import os
import queue
import signal
import sys
import time

sys.path.insert(0, sys.argv[1])
import zprcom  # noqa: E402

IID_SEQUENCES_EVENTS = "{D4E063F7-AC5A-4D39-8FE1-E07E36047DB0}"

board_name, archive, recorded, samples, runtime = sys.argv[2:7]
samples = int(samples)
failures = []
events = queue.Queue()


def check(what, got, want):
    if got != want:
        failures.append("%s: got %r, want %r" % (what, got, want))


def streaming_processes():
    """The data streaming servers of this test (they carry its runtime folder)."""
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


def wait_for(kind, text=None, seconds=120):
    """Events up to the first of that kind (and text); what came before is returned with it."""
    got = []
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            e = events.get(timeout=0.2)
        except queue.Empty:
            continue
        got.append(e)
        print("event %r" % (e,), flush=True)
        if e[0] == kind and (text is None or e[1] == text):
            return got
    failures.append("no event %r %r; saw %r" % (kind, text, got))
    return got


def run(sequence, what, argument=None, end=1):
    """Starts the sequence and waits for the end state and its last text (a pass tells the
    state before the texts it reads); checks the streams' summaries it printed."""
    sequence.Start(server.EncodeToByteStream(argument))
    got = wait_for("state", end, 120)
    if not any(e[0] == "output" and e[1].startswith("stream 1:") for e in got):
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            try:
                e = events.get(timeout=0.2)
            except queue.Empty:
                continue
            got.append(e)
            print("event %r" % (e,), flush=True)
            if e[0] == "output" and e[1].startswith("stream 1:"):
                break
    printed = [e[1] for e in got if e[0] == "output"]
    want = ["replaying"] + ["stream %d: %d of %d samples, 0 off" % (k, samples, samples) for k in (0, 1)]
    check(what, printed, want)
    return got


server = zprcom.connect("ZephrunManagerServer.ZephrunManagerServer.1.8")
board = server.GetBoard(board_name)
sequences = board.Sequences
# The sequence objects the events bring are kept: a proxy's release may otherwise reach the
# server after the reply of a Create that handed out the same object, and take it away.
kept = []
connection = sequences.advise(IID_SEQUENCES_EVENTS, {
    "OnSequenceAdded": lambda s: kept.append(s),
    "OnStateChanged": lambda s, state: (kept.append(s), events.put(("state", state))),
    "OnOutput": lambda s, text: (kept.append(s), events.put(("output", text))),
    "OnException": lambda s: (kept.append(s), events.put(("exception", None))),
})
sequence = sequences.Create(archive, b"", 0, 1, 0, "two streams")
name = sequence.Name
streams = sequence.DataStreams
check("Count", streams.Count, 2)
for k in range(streams.Count):
    s = streams.Item(k)
    check("FileName %d" % k, s.FileName, recorded)
    check("SequenceName %d" % k, s.SequenceName, name)
check("Names", sorted(streams.Item(k).Name for k in range(2)), ["DataStream_0", "DataStream_1"])
first = streams.Item(0).Name
check("Item by name", streams.Item(first).Name, first)
serving = streaming_processes()
check("streaming processes after Create", len(serving), 1)

run(sequence, "first run")
check("streaming processes after the run", streaming_processes(), serving)
check("Count after the run", streams.Count, 2)
# The same object again: fresh transfers from sample 0, whatever the first run left behind.
run(sequence, "second run")
check("Count after the second run", streams.Count, 2)
again = serving

# A second sequence's streams in the same process; stopped while it runs.
stopped = sequences.Create(archive, b"", 0, 1, 0, "stopped")
check("streaming processes with two sequences", streaming_processes(), again)
stopped.Start(server.EncodeToByteStream("hold"))
wait_for("output", "replaying", 60)
stopped.Stop()
wait_for("state", 3, 60)
check("Count after Stop", stopped.DataStreams.Count, 2)

# Ending in Error stops the streams and invalidates them.
failing = sequences.Create(archive, b"", 0, 1, 0, "fails")
got = run(failing, "run that ends in Error", "raise", 2)
if not any(e[0] == "exception" for e in got):
    wait_for("exception")
check("Count after Error", failing.DataStreams.Count, 0)
check("streaming processes at the end", streaming_processes(), again)

# Killed: the next sequence's streams come from a new process.
for pid in serving:
    os.kill(pid, signal.SIGKILL)
deadline = time.monotonic() + 30
while streaming_processes() and time.monotonic() < deadline:
    time.sleep(0.05)
later = sequences.Create(archive, b"", 0, 1, 0, "after the kill")
check("Count after the kill", later.DataStreams.Count, 2)
now = streaming_processes()
check("streaming processes after the kill", len(now), 1)
if now == serving:
    failures.append("the killed streaming server is still the one serving")
# The first sequence's streams lost their process: its next start makes them anew there.
run(sequence, "run after the kill")
check("streaming processes after the run after the kill", streaming_processes(), now)

# Killed while it feeds a running sequence: that sequence ends in Error, and the next run
# plays every sample again.
later.Start(server.EncodeToByteStream("hold"))
wait_for("output", "replaying", 60)
for pid in now:
    os.kill(pid, signal.SIGKILL)
got = wait_for("state", None, 120)
check("state after a kill mid-transfer", [e[1] for e in got if e[0] == "state"][-1:], [2])
deadline = time.monotonic() + 30
while streaming_processes() and time.monotonic() < deadline:
    time.sleep(0.05)
run(sequence, "run after a kill mid-transfer")
check("streaming processes at the very end", len(streaming_processes()), 1)

connection.unadvise()
for f in failures:
    print("FAIL " + f)
sys.exit(1 if failures else 0)

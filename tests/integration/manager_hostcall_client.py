"""A client answering host calls of sequences on a real board (run by it_manager_board).

argv: zprcom's folder, board name, signed host-call archive. A sequence with this client's
sink calls the host; the sink answers with a pickle of 42 and the sequence prints it.
Prints "FAIL ..." for each failed check and exits 1 when there was one.
"""
import pickle
import queue
import sys
import time

sys.path.insert(0, sys.argv[1])
import zprcom  # noqa: E402

IID_SEQUENCES_EVENTS = "{D4E063F7-AC5A-4D39-8FE1-E07E36047DB0}"
IID_SEQUENCE_EVENTS = "{B8CD8975-05E9-44CE-996F-6175AACB969B}"
RAISED = "Grüße ✓ — the client could not"

board_name, archive = sys.argv[2:4]
failures = []
outputs = queue.Queue()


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
    return pickle.dumps(("unexpected", case), 2)


server = zprcom.connect("ZephrunManagerServer.ZephrunManagerServer.1.8")
board = server.GetBoard(board_name)
sequences = board.Sequences
connection = sequences.advise(IID_SEQUENCES_EVENTS, {"OnOutput": lambda s, text: outputs.put((s.Name, text))})
caller = sequences.Create(archive, b"", 0, 1, 0, "calls the host")
caller_name = caller.Name
caller.advise(IID_SEQUENCE_EVENTS, {"OnHostCall": answer})
caller.Start(server.EncodeToByteStream(("pickle",)))

got = {}
deadline = time.monotonic() + 120
while not got and time.monotonic() < deadline:
    try:
        name, text = outputs.get(timeout=0.2)
    except queue.Empty:
        continue
    got.setdefault(name, []).append(text)

lines = got.get(caller_name, [])
if lines != ["pickle: [42]"]:
    failures.append("caller printed %r" % (lines,))

connection.unadvise()
for name, texts in got.items():
    for t in texts:
        print("output %s %r" % (name, t))
for f in failures:
    print("FAIL " + f)
sys.exit(1 if failures else 0)

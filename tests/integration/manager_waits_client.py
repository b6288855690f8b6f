"""Two clients of ZephrunManagerServer while one board does not answer (run by it_manager_board).

argv: zprcom's folder, the held board's name, the healthy board's name, a signed archive, the
file the test writes once the held board's process is stopped. Creates a sequence on each
board, prints "hold" and waits for that file. Then client 1 (this connection) reads the held
sequence's State in a thread of its own, while client 2 (a second connection) asks the
server's Version for 2 s, reads the healthy sequence's State and, in a thread, the held
sequence's State; it prints "release" so that the test lets the board go on. Client 2's
answers must come before client 1's call returns, and both reads of the held board must
answer as they did before the hold (client 2's waits for client 1's to end). Prints "ok" or
the failures.
"""
import os
import sys
import threading
import time

sys.path.insert(0, sys.argv[1])
import zprcom  # noqa: E402

held_name, healthy_name, archive, held_file = sys.argv[2:6]
BOUND = 120.0
failures = []
order = []  # what answered, in the order it answered
lock = threading.Lock()


def note(what):
    with lock:
        order.append(what)


def second_connection():
    c = zprcom._Client()
    clsid = zprcom.registry.clsid_of_progid(zprcom.DEFAULT_PROGID)
    reply = c.run(c.call(zprcom.bus_name_for_progid(zprcom.DEFAULT_PROGID), "/ClassObject",
                         zprcom.CLASS_INTERFACE, "CreateInstance", "s", [clsid]))
    return c.proxy(reply.sender, reply.body[0])


def read_state(what, sequence, into):
    try:
        into[what] = sequence.State
    except zprcom.ComError as e:
        into[what] = e
    note(what)


server = zprcom.connect()
held = server.GetBoard(held_name).Sequences.Create(archive, b"", 0, 1, 0, "held")
healthy = server.GetBoard(healthy_name).Sequences.Create(archive, b"", 0, 1, 0, "healthy")
before = held.State
other = second_connection()
held2 = other.GetBoard(held_name).Sequences.Item(0)
healthy2 = other.GetBoard(healthy_name).Sequences.Item(0)
print("hold", flush=True)
deadline = time.monotonic() + BOUND
while not os.path.exists(held_file) and time.monotonic() < deadline:
    time.sleep(0.01)

states = {}
calling = threading.Event()


def first_call():
    calling.set()
    read_state("client 1's State on the held board", held, states)


first = threading.Thread(target=first_call)
first.start()
calling.wait(BOUND)
versions = 0
window = time.monotonic() + 2.0
while time.monotonic() < window and first.is_alive():
    if other.Version == "1.8":
        versions += 1
note("client 2's %d Version calls" % versions)
read_state("client 2's State on the healthy board", healthy2, states)
second = threading.Thread(target=read_state, args=("client 2's State on the held board", held2, states))
second.start()
print("release", flush=True)
first.join(BOUND)
second.join(BOUND)

# The two reads of the held board answer one right after the other, once it steps again: the
# order in which their threads see them says nothing.
want = ["client 2's %d Version calls" % versions, "client 2's State on the healthy board"]
if versions == 0 or order[:2] != want or sorted(order[2:]) != sorted(
        ["client 1's State on the held board", "client 2's State on the held board"]):
    failures.append("answered in the order %r" % order)
for what, state in states.items():
    if isinstance(state, Exception) or state != (healthy.State if "healthy" in what else before):
        failures.append("%s: %r, before the hold %r" % (what, state, before))
print("\n".join(failures) if failures else "ok", flush=True)
sys.exit(1 if failures else 0)

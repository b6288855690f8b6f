"""Cycles of Create + Start + Remove through ZephrunManagerServer, with the server's resident
memory read after each cycle.

argv: zprcom's folder, board name, plain archive, publishing archive, cycles. The two kinds
alternate, so that whatever else grows meanwhile is shared by both: the plain one-step
sequence is the anchor, the other publishes a variable that stays in the board's collection.
Prints "<kind> <rss growth in bytes>" per cycle after a warm-up of both kinds, then
"variables <count>" and "ok".
"""
import sys
import time

sys.path.insert(0, sys.argv[1])
import zprcom  # noqa: E402

board_name, plain, publishing, cycles = sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
server = zprcom.connect("ZephrunManagerServer.ZephrunManagerServer.1.8")
client = server._client
reply = client.run(client.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "GetConnectionUnixProcessID", "s", [server._peer]))
server_pid = reply.body[0]
board = server.GetBoard(board_name)
sequences = board.Sequences
nothing = server.EncodeToByteStream(None)


def rss():
    with open("/proc/%d/status" % server_pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


def cycle(archive):
    sequence = sequences.Create(archive, nothing, 0, 1, 0, "bench")
    sequence.Start(nothing)
    deadline = time.monotonic() + 30
    while sequence.State not in (1, 2, 3):
        if time.monotonic() > deadline:
            print("FAIL no end of the sequence seen", flush=True)
            sys.exit(1)
        time.sleep(0.005)
    if sequence.State != 1:
        print("FAIL the sequence ended in state %d" % sequence.State, flush=True)
        sys.exit(1)
    del sequence
    sequences.Remove(0)


WARM = 5
for r in range(WARM + cycles):
    for kind, archive in (("plain", plain), ("published", publishing)):
        before = rss()
        cycle(archive)
        if r >= WARM:
            print("%s %d" % (kind, rss() - before), flush=True)
print("variables %d" % board.Variables.Count, flush=True)
print("ok", flush=True)

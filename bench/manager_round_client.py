"""Rounds of Create + Start + Remove of a one-step sequence through ZephrunManagerServer.

argv: zprcom's folder, board name, signed archive, rounds. The end of a sequence is seen
by its state event, as a client that waits on events sees it, so it waits for the server's
next polling pass. Rounds run twice: back to back ("round"), where each round locks onto the
pass that ended the one before, and each after a pause of up to one pass that is not
counted ("phased"), as a user's single round meets the pass anywhere: the pauses are spread
evenly over the pass, in random order, so the median does not hang on a few draws. Each round is
followed by its anchor, one call of the server (Sequences.Count). Prints one line per
round: "<kind> <create> <start> <end seen> <remove> <total> <one call>" in milliseconds, the
first round being a warm-up, then "ok".
"""
import queue
import random
import sys
import time

sys.path.insert(0, sys.argv[1])
import zprcom  # noqa: E402

IID_SEQUENCES_EVENTS = "{D4E063F7-AC5A-4D39-8FE1-E07E36047DB0}"
TERMINATED = 1

board_name, archive, rounds = sys.argv[2], sys.argv[3], int(sys.argv[4])
states = queue.Queue()
server = zprcom.connect("ZephrunManagerServer.ZephrunManagerServer.1.8")
board = server.GetBoard(board_name)
sequences = board.Sequences
connection = sequences.advise(IID_SEQUENCES_EVENTS, {
    "OnStateChanged": lambda s, state: states.put(state),
})
nothing = server.EncodeToByteStream(None)


def ms(t0, t1):
    return (t1 - t0) * 1000.0


pauses = [(k + 0.5) / rounds * 0.1 for k in range(rounds)]
random.shuffle(pauses)
for r in range(2 * rounds + 1):
    phased = r > rounds
    if phased:
        time.sleep(pauses[r - rounds - 1])
    while not states.empty():
        states.get()
    t0 = time.perf_counter()
    sequence = sequences.Create(archive, nothing, 0, 1, 0, "bench")
    t1 = time.perf_counter()
    sequence.Start(nothing)
    t2 = time.perf_counter()
    deadline = time.monotonic() + 30
    while True:
        try:
            state = states.get(timeout=max(0.0, deadline - time.monotonic()))
        except queue.Empty:
            print("FAIL no end of the sequence seen", flush=True)
            sys.exit(1)
        if state == TERMINATED:
            break
        if state in (2, 3):
            print("FAIL the sequence ended in state %d" % state, flush=True)
            sys.exit(1)
    t3 = time.perf_counter()
    sequences.Remove(0)
    t4 = time.perf_counter()
    a0 = time.perf_counter()
    count = sequences.Count
    a1 = time.perf_counter()
    if count != 0:
        print("FAIL %d sequences left after Remove" % count, flush=True)
        sys.exit(1)
    print("%s %.3f %.3f %.3f %.3f %.3f %.3f" % ("phased" if phased else "round", ms(t0, t1), ms(t1, t2), ms(t2, t3),
                                              ms(t3, t4), ms(t0, t4), ms(a0, a1)), flush=True)
print("ok", flush=True)

# Runs for as long as the model does; every 200th step it is busy for 30 ms of wall time,
# which holds the 1 ms timer task past its next releases: on a board in real time each of
# those steps is an overrun of the board's own making, whatever the host does.
import time


def MainGenerator(arg=None):
    print("overrun: running")
    steps = 0
    while True:
        steps += 1
        if steps % 200 == 0:
            until = time.monotonic() + 0.03
            while time.monotonic() < until:
                pass
        yield

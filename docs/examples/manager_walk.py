"""Walks a board's sequences and variables through the test manager server.

    /usr/bin/python3.11 manager_walk.py <board> <signed archive>

Loads the archive as a sequence, runs it to its end, then lists every sequence of the board
with its state and every published variable with its value, and removes its own sequence.
Needs zprcom on the module path (PYTHONPATH=host/platform/com/python) and the server
registered on the session bus (docs/manager-client.md, "Running the example").
"""
import os
import sys
import time

import zprcom

STATES = {0: "New", 1: "Terminated", 2: "Error", 3: "Stopped", 4: "Running", 5: "Paused"}


def main(board_name, archive):
    server = zprcom.connect("ZephrunManagerServer.ZephrunManagerServer.1.8")
    board = server.GetBoard(board_name)
    sequences = board.Sequences
    # The server opens the file in its own directory: the path goes to it absolute.
    sequence = sequences.Create(os.path.abspath(archive), b"", 0, 1, 0, "walked")
    sequence.Start(server.EncodeToByteStream(None))
    deadline = time.monotonic() + 120
    while sequence.State not in (1, 2, 3):
        if time.monotonic() > deadline:
            print("the sequence did not end")
            return 1
        time.sleep(0.1)

    print("board %s: %d sequence(s)" % (board.Name, len(sequences)))
    for s in sequences:
        print("sequence %s: %s" % (s.Name, STATES.get(s.State, s.State)))
        if s.State == 2:
            error = s.ExecutionError
            print("  %s: %s" % (error.ExceptionType, error.ExceptionText))
    variables = board.Variables
    print("%d variable(s)" % len(variables))
    for v in variables:
        print("variable %s = %g" % (v.Name, v.Value))

    try:
        sequences.Item("no such sequence")
    except zprcom.ComError as e:
        print("as expected: 0x%08X %s" % (e.hresult, e.description))
    # Remove takes a position: this sequence's, not the board's first.
    own = [s.Id for s in sequences].index(sequence.Id)
    sequences.Remove(own)
    print("removed %s, %d sequence(s) left" % (sequence.Name, len(sequences)))
    return 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:3]))

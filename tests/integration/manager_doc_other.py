"""Another client's sequence on the board while the documented walk runs: creates and starts
the signed archive argv[2] on board argv[1], prints "ready", and once its standard input
closes prints whether its sequence is still on the board, then removes it."""
import sys

import zprcom


def main(board_name, archive):
    server = zprcom.connect("ZephrunManagerServer.ZephrunManagerServer.1.8")
    sequences = server.GetBoard(board_name).Sequences
    mine = sequences.Create(archive, b"", 0, 1, 0, "another client's")
    mine.Start(server.EncodeToByteStream(None))
    print("ready", flush=True)
    sys.stdin.read()
    ids = []
    for s in sequences:
        try:
            ids.append(s.Id)
        except zprcom.ComError:  # one removed by another client, not yet dropped here
            ids.append(None)
    print("still on the board: %s" % (mine.Id in ids), flush=True)
    if mine.Id in ids:
        mine.Stop()
        sequences.Remove(ids.index(mine.Id))
    return 0 if mine.Id in ids else 1


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:3]))

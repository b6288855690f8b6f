"""A script client of ZephrunManagerServer's boards (run by it_manager_board).

argv: zprcom's folder. Reads commands from stdin, one a line, and answers each with one line:
"get NAME" -> "board <Name> <object>" or "error 0x<HRESULT> <description>" (newlines as "|");
"same" -> whether the last two boards got are one object ("yes"/"no");
"vars" -> "variables <Count>" of the last board's Variables, or the error line.
"""
import sys

sys.path.insert(0, sys.argv[1])
import zprcom  # noqa: E402

server = zprcom.connect("ZephrunManagerServer.ZephrunManagerServer.1.8")
got = []
print("ready", flush=True)
for line in sys.stdin:
    command, _, argument = line.rstrip("\n").partition(" ")
    if command == "get":
        try:
            board = server.GetBoard(argument)
            got.append(board)
            print("board %s %s" % (board.Name, board._path), flush=True)
        except zprcom.ComError as e:
            print("error 0x%08X %s" % (e.hresult, e.description.replace("\n", "|")), flush=True)
    elif command == "same":
        print("yes" if len(got) >= 2 and got[-1] == got[-2] else "no", flush=True)
    elif command == "vars":
        try:
            print("variables %d" % got[-1].Variables.Count, flush=True)
        except zprcom.ComError as e:
            print("error 0x%08X %s" % (e.hresult, e.description.replace("\n", "|")), flush=True)
    else:
        print("unknown command", flush=True)

"""Host end of the board's own serial port: opens the pseudo-terminal at 9600 8N1 before
the board's sequences import, then for each sequence takes the board's line, sends a line
of its own, reads it back and says bye. Arguments: the pty, the number of sequences."""

import sys

import serial


def read_line(port):
    got = b""
    while not got.endswith(b"\n"):
        chunk = port.read(1)
        if not chunk:
            break
        got += chunk
    return got


def main(argv):
    path, runs = argv[1], int(argv[2])
    ok = True
    with serial.Serial(path, 9600, bytesize=8, parity="N", stopbits=1, timeout=120) as port:
        print("ready", flush=True)
        for run in range(runs):
            line = read_line(port)
            print("run %d: the board says %r" % (run, line), flush=True)
            text = ("ping %d from the host \x01\xfe\x80\n" % run).encode("latin-1")
            port.write(text)
            back = read_line(port)
            intact = back == text
            print("run %d: echo %s" % (run, "intact" if intact else "BROKEN %r" % back), flush=True)
            port.write(b"bye\n")
            ok = ok and intact and line == b"hello from the board\n"
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))

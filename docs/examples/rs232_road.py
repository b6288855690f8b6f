# The board's own serial port, opened while the sequence imports: 9600 8N1, a line out,
# then every line that arrives is sent back until the peer says "bye".
import rs232lib

port = rs232lib.OpenEx(rs232lib.ONBOARD, 1, 1)
rs232lib.SetConfig(port, 9600, 8, rs232lib.NO_PARITY, 1.0)
rs232lib.WriteString(port, "hello from the board\n")


def MainGenerator(arg=None):
    pending = b""
    while True:
        if rs232lib.GetNumInBytes(port):
            pending += rs232lib.Read(port, 256)
        while b"\n" in pending:
            line, _, pending = pending.partition(b"\n")
            if line == b"bye":
                print("rs232 road: the peer said bye")
                return
            rs232lib.WriteString(port, line + b"\n")
            print("rs232 road: echoed %d bytes" % (len(line) + 1))
        yield

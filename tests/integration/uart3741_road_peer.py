"""Host end of UART 0 of the VT3741's CAN module: opens its pseudo-terminal at 115200 8N1,
sends blocks and reads each back, every byte plus one. Arguments: the pty. Exit 0 when
every block came back."""

import sys

import serial


def main(argv):
    ok = True
    with serial.Serial(argv[1], 115200, bytesize=8, parity="N", stopbits=1, timeout=60) as port:
        for block in (bytes(range(200)), b"hello from the host", bytes(range(255, 55, -1))):
            port.write(block)
            back = port.read(len(block))
            want = bytes((b + 1) & 0xFF for b in block)
            print("%d bytes, %d back, %s" % (len(block), len(back), "ok" if back == want else "wrong"), flush=True)
            ok = ok and back == want
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))

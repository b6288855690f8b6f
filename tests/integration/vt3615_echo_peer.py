"""Host end of the VT3615's on-board UART: opens the pseudo-terminal at 115200 8N1, sends a
few bursts and reads each back. Arguments: the pty. Exit 0 when every burst came back."""

import sys

import serial


def main(argv):
    ok = True
    with serial.Serial(argv[1], 115200, bytesize=8, parity="N", stopbits=1, timeout=60) as port:
        # Multiples of 8, the largest user trigger the test sets.
        for burst in (b"12345678", b"\x00\xff\x80 echo from the host!!", bytes(range(40))):
            port.write(burst)
            back = port.read(len(burst))
            print("%r -> %r" % (burst, back), flush=True)
            ok = ok and back == burst
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))

"""Talks to a sequence on a board's serial port: takes its line, sends one, reads it back."""
import sys
import serial

# The pseudo-terminal "zprboard list" shows as uart (the board's own port).
with serial.Serial(sys.argv[1], 9600, timeout=60) as port:
    print("board:", port.readline())
    port.write(b"ping\n")
    print("echo:", port.readline())
    port.write(b"bye\n")

"""Sends a frame on a board's CAN channel and prints the first frame that comes back."""
import sys

import can

# The port "zprboard list" shows as socketcand; bus s3c0 is channel 0 of the board in slot 3.
bus = can.Bus(interface="socketcand", host="127.0.0.1", port=int(sys.argv[1]), channel="s3c0")
bus.send(can.Message(arbitration_id=0x100, is_extended_id=False, data=[1, 2, 3]))
print(bus.recv(timeout=30))
bus.shutdown()

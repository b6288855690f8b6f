"""Host end of the CAN road: python-can on the board's socketcand bridge (bus s3c0). It
waits for the board's 0x123, answers with 0x124, and waits for its own data to come back
on 0x123. Arguments: the bridge's port, and "wired" when channel 1 is on channel 0's wire:
then a second client on s3c1 must hear the board's frame too. Exit status 0 when the echo
was intact (and the wire heard)."""

import sys
import time

import can

ANSWER = bytes([0x11, 0x22, 0x33])


def frame(bus, ident, deadline):
    while time.monotonic() < deadline:
        m = bus.recv(timeout=1.0)
        if m is not None and m.arbitration_id == ident and not m.is_error_frame:
            return m
    return None


def main(argv):
    bus = can.Bus(interface="socketcand", channel="s3c0", host="127.0.0.1", port=int(argv[1]))
    wired = len(argv) > 2 and argv[2] == "wired"
    other = can.Bus(interface="socketcand", channel="s3c1", host="127.0.0.1", port=int(argv[1])) if wired else None
    print("ready", flush=True)
    deadline = time.monotonic() + 200
    try:
        m = frame(bus, 0x123, deadline)
        if m is None:
            print("no frame from the board", flush=True)
            return 1
        # python-can 4.1 marks every frame of this interface extended: only the id is told.
        print("board sent 0x%X dlc %d data %s" % (m.arbitration_id, m.dlc, bytes(m.data).hex()), flush=True)
        if other is not None:
            heard = frame(other, 0x123, time.monotonic() + 30)
            print("s3c1 heard %s" % (bytes(heard.data).hex() if heard else "nothing"), flush=True)
            if heard is None:
                return 1
        bus.send(can.Message(arbitration_id=0x124, is_extended_id=False, data=ANSWER))
        while True:
            m = frame(bus, 0x123, deadline)
            if m is None:
                print("no echo from the board", flush=True)
                return 1
            if bytes(m.data) != bytes.fromhex("deadbeef"):  # repeats of the first may still come
                break
        print("board echoed %s" % bytes(m.data).hex(), flush=True)
        return 0 if bytes(m.data) == ANSWER else 1
    finally:
        bus.shutdown()
        if other is not None:
            other.shutdown()


if __name__ == "__main__":
    sys.exit(main(sys.argv))

"""The host side of the VT3741 CAN road: python-can over socketcand sends standard and
extended frames of every length to the unit's module channel s<slot>c0 and checks that each
comes back with the identifier plus one, in order and intact.

    can3741_road_peer.py <port> <slot>

Prints one line per failure; exit status 0 when all held."""
import sys
import time

import can

FRAMES = 200


def main():
    port, slot = int(sys.argv[1]), int(sys.argv[2])
    bus = can.Bus(interface="socketcand", channel="s%dc0" % slot, host="127.0.0.1", port=port)
    failures = 0
    try:
        for k in range(FRAMES):
            ext = k % 2 == 1
            ident = 0x1000100 if ext else 0x100
            data = bytes((k + j) & 0xFF for j in range(k % 9))
            sent = can.Message(arbitration_id=ident, is_extended_id=ext, data=data)
            # The first frame is sent again until the unit's channel is up.
            deadline = time.monotonic() + (30.0 if k == 0 else 10.0)
            answer = None
            while answer is None and time.monotonic() < deadline:
                bus.send(sent)
                until = time.monotonic() + (0.5 if k == 0 else 10.0)
                while time.monotonic() < until:
                    m = bus.recv(timeout=max(0.01, until - time.monotonic()))
                    if m is not None and not m.is_error_frame:
                        answer = m
                        break
                if k != 0:
                    break
            if answer is None:
                print("FAIL no answer to frame %d" % k, flush=True)
                return 1
            if k == 0:
                # Answers to repeated first frames may still come: take them off.
                while bus.recv(timeout=0.3) is not None:
                    pass
            # The frame line tells the format by its identifier's digits; python-can 4.1
            # does not read it, so the identifier's value says it.
            if answer.arbitration_id != ident + 1 or bytes(answer.data) != data:
                print("FAIL frame %d: sent %r got %r" % (k, sent, answer), flush=True)
                failures += 1
    finally:
        bus.shutdown()
    print("frames %d failures %d" % (FRAMES, failures), flush=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

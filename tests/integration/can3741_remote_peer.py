"""The host side of the VT3741 CAN road's remote frames: python-can over socketcand against
the unit's image in its remote mode on channel s<slot>c0.

- A remote frame 0x200 of length 3 is answered by the unit's RM message: 0x200 DE AD BE.
- A frame 0x310 makes the unit's RQTX message ask: a remote frame 0x300, which the bridge's
  frame line shows without data bytes. The answer 0x300 11 22 33 44 reaches the RQRX
  message, whose data the unit sends back as 0x301.

    can3741_remote_peer.py <port> <slot>

Prints one line per failure; exit status 0 when all held."""
import sys
import time

import can


def wait_for(bus, ident, limit):
    until = time.monotonic() + limit
    while time.monotonic() < until:
        m = bus.recv(timeout=max(0.01, until - time.monotonic()))
        if m is not None and not m.is_error_frame and m.arbitration_id == ident:
            return m
    return None


def main():
    port, slot = int(sys.argv[1]), int(sys.argv[2])
    bus = can.Bus(interface="socketcand", channel="s%dc0" % slot, host="127.0.0.1", port=port)
    failures = 0
    try:
        # RM: asked until the unit's channel is up.
        ask_rm = can.Message(arbitration_id=0x200, is_extended_id=False, is_remote_frame=True, dlc=3)
        answer = None
        deadline = time.monotonic() + 30.0
        while answer is None and time.monotonic() < deadline:
            bus.send(ask_rm)
            answer = wait_for(bus, 0x200, 0.5)
        if answer is None or bytes(answer.data) != b"\xde\xad\xbe":
            print("FAIL RM answer %r" % (answer,), flush=True)
            failures += 1
        else:
            print("RM answered", flush=True)
        while bus.recv(timeout=0.3) is not None:  # answers to repeated requests
            pass
        # RQTX and RQRX.
        bus.send(can.Message(arbitration_id=0x310, is_extended_id=False, data=b""))
        request = wait_for(bus, 0x300, 10.0)
        if request is None or len(request.data) != 0:
            print("FAIL RQTX request %r" % (request,), flush=True)
            return 1
        print("RQTX asked", flush=True)
        bus.send(can.Message(arbitration_id=0x300, is_extended_id=False, data=b"\x11\x22\x33\x44"))
        back = wait_for(bus, 0x301, 10.0)
        if back is None or bytes(back.data) != b"\x11\x22\x33\x44":
            print("FAIL RQRX answer %r" % (back,), flush=True)
            failures += 1
        elif not failures:
            print("RQRX took the answer", flush=True)
    finally:
        bus.shutdown()
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

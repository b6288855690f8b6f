"""The host side of the CAN bridge test: python-can over socketcand against a board whose
channel 0 echoes every frame with the identifier plus one, and whose channels 1 and 2 are one
wire (channel 2 passes 0x211 on to channel 0 as 0x212); a remote frame 0x200 is answered,
and 0x0FE makes channel 1 send into a wire at another rate until it is bus-off.

    can_bridge_client.py <port>

Prints one line per check; exit status 0 when all held."""
import logging
import socket
import sys
import threading
import time

import can
from can.interfaces.socketcand import socketcand

CAN_ERR_FLAG = 0x20000000
CAN_ERR_PROT = 0x08
CAN_ERR_BUSOFF = 0x40

HOST = "127.0.0.1"
FRAMES = 200
failures = []


class Warnings(logging.Handler):
    """What python-can's socketcand interface warns about (a "Bad data" per frame, say)."""

    def __init__(self):
        super().__init__(logging.WARNING)
        self.seen = []

    def emit(self, record):
        self.seen.append(record.getMessage())


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        failures.append(what)


def read_until(sock, end, limit=10.0):
    data = b""
    stop = time.monotonic() + limit
    while end not in data and time.monotonic() < stop:
        sock.settimeout(max(0.01, stop - time.monotonic()))
        try:
            chunk = sock.recv(256)
        except socket.timeout:
            break
        if not chunk:
            break
        data += chunk
    return data.decode("ascii", "replace")


def unknown_bus(port):
    try:
        can.Bus(interface="socketcand", channel="s9c0", host=HOST, port=port)
        check(False, "an unknown bus is refused")
    except can.CanError:
        check(True, "an unknown bus is refused")


def malformed_send(port):
    s = socket.create_connection((HOST, port), timeout=10)
    check(read_until(s, b">") == "< hi >", "greeting")
    s.sendall(b"< open s3c0 >")
    check(read_until(s, b">") == "< ok >", "open")
    s.sendall(b"< rawmode >")
    check(read_until(s, b">") == "< ok >", "raw mode")
    s.sendall(b"< send >")
    check(read_until(s, b">").strip() == "< error >", "a malformed send gets an error")
    s.sendall(b"< send 100 1 aa >")
    got = read_until(s, b">").strip()
    check(got.startswith("< frame 101 ") and got.endswith(" AA >"), "the connection stays: " + got)
    s.sendall(b"< send 1ABCDE 1 bb >")
    got = read_until(s, b">").strip()
    check(got.startswith("< frame 001ABCDF ") and got.endswith(" BB >"), "an extended frame in 8 digits: " + got)
    s.close()


def frames(port):
    bus = can.Bus(interface="socketcand", channel="s3c0", host=HOST, port=port)
    sent = []
    for k in range(FRAMES):
        ext = k % 2 == 1
        dlc = k % 9
        data = bytes((k + i) & 0xFF for i in range(dlc))
        msg = can.Message(arbitration_id=0x1ABCDE if ext else 0x100, is_extended_id=ext, data=data, dlc=dlc)
        bus.send(msg)
        sent.append((msg.arbitration_id + 1, data))
    got = []
    stop = time.monotonic() + 60
    while len(got) < FRAMES and time.monotonic() < stop:
        m = bus.recv(timeout=1.0)
        if m is not None:
            got.append((m.arbitration_id, bytes(m.data), m.timestamp))
    bus.shutdown()
    check(len(got) == FRAMES, "%d of %d echoes" % (len(got), FRAMES))
    wrong = [(k, sent[k], got[k][:2]) for k in range(len(got)) if (got[k][0], got[k][1]) != sent[k]]
    if wrong:
        print("sent", [(hex(i), d.hex()) for i, d in sent[:8]])
        print("got ", [(hex(i), d.hex(), t) for i, d, t in got[:8]])
    check(not wrong, "echoes whole and in order" + (": first wrong %r" % (wrong[0],) if wrong else ""))
    stamps = [t for _, _, t in got]
    check(all(a <= b for a, b in zip(stamps, stamps[1:])), "time stamps do not go back")


def bus_of(port, channel):
    return can.Bus(interface="socketcand", channel=channel, host=HOST, port=port)


def first(bus, ident, limit=30.0):
    """The first frame of the identifier, and the identifiers of the frames before it."""
    before = []
    stop = time.monotonic() + limit
    while time.monotonic() < stop:
        m = bus.recv(timeout=1.0)
        if m is None:
            continue
        if m.arbitration_id == ident:
            return m, before
        before.append(m.arbitration_id)
    return None, before


def wire(port):
    """A client's frame on s3c1 reaches the other clients of s3c1, the clients of the wired
    s3c2 and the board's channel 2, but not its sender."""
    sender, same, far, zero = (bus_of(port, c) for c in ("s3c1", "s3c1", "s3c2", "s3c0"))
    try:
        data = bytes([0x21, 0x43, 0x65])
        sender.send(can.Message(arbitration_id=0x211, is_extended_id=False, data=data))
        for name, bus in (("another client of s3c1", same), ("a client of the wired s3c2", far)):
            m, _ = first(bus, 0x211)
            check(m is not None and bytes(m.data) == data, name + " hears a client's frame")
        m, _ = first(zero, 0x212)
        check(m is not None and bytes(m.data) == data, "the wired channel 2 of the board received it")
        # The sender's next frame is the other client's: it never got its own.
        same.send(can.Message(arbitration_id=0x213, is_extended_id=False, data=b"\x01"))
        m, before = first(sender, 0x213)
        check(m is not None and 0x211 not in before, "the sender does not hear itself: %r" % before)
    finally:
        for bus in (sender, same, far, zero):
            bus.shutdown()


def flood(port):
    """2000 frames back to back, faster than the wire takes them: the bridge holds the sender
    back instead of dropping any, and the board counts them all in order."""
    bus = bus_of(port, "s3c0")
    try:
        for k in range(2000):
            bus.send(can.Message(arbitration_id=0x300, is_extended_id=False, data=bytes([k >> 8, k & 0xFF])))
        m, _ = first(bus, 0x301, limit=120.0)
        check(m is not None and bytes(m.data) == b"\x01", "2000 frames sent back to back all arrive, in order")
    finally:
        bus.shutdown()


def remote(port):
    """python-can's remote frame (a length, no data) is taken as one: the board's remote
    message answers it."""
    bus = bus_of(port, "s3c0")
    try:
        bus.send(can.Message(arbitration_id=0x200, is_extended_id=False, is_remote_frame=True, dlc=2))
        m, _ = first(bus, 0x200)
        check(m is not None and bytes(m.data) == b"\xca\xfe", "a remote frame is answered")
    finally:
        bus.shutdown()


def busy_opens(port):
    """A channel that carries traffic opens every time: a client on s3c1 sends 0x215 (which
    the board takes for no message) every few milliseconds onto the wire of s3c2, while
    python-can opens s3c2 again and again (its open takes the raw mode's "< ok >" in one
    read)."""
    sender = bus_of(port, "s3c1")
    stop = threading.Event()

    def send():
        while not stop.wait(0.005):
            sender.send(can.Message(arbitration_id=0x215, is_extended_id=False, data=b"\x5a"))

    thread = threading.Thread(target=send)
    thread.start()
    opened, heard, error = 0, 0, None
    try:
        for _ in range(20):
            try:
                bus = bus_of(port, "s3c2")
            except can.CanError as e:
                error = str(e)
                continue
            opened += 1
            m, _ = first(bus, 0x215, limit=10.0)
            heard += m is not None
            bus.shutdown()
    finally:
        stop.set()
        thread.join()
        sender.shutdown()
    check(opened == 20, "a busy channel opened %d of 20 times%s" % (opened, ": " + error if error else ""))
    check(heard == opened, "each open heard the traffic: %d of %d" % (heard, opened))


def errors(port):
    """Frames destroyed on the wire and the sender's bus-off reach the clients of that wire as
    error frames (SocketCAN's error flag and class in the identifier)."""
    listener, zero = bus_of(port, "s3c2"), bus_of(port, "s3c0")
    try:
        zero.send(can.Message(arbitration_id=0x0FE, is_extended_id=False, data=b"\x00"))
        bus_error, _ = first(listener, CAN_ERR_FLAG | CAN_ERR_PROT)
        check(bus_error is not None and len(bus_error.data) == 8, "a destroyed frame arrives as an error frame")
        bus_off, _ = first(listener, CAN_ERR_FLAG | CAN_ERR_BUSOFF)
        check(bus_off is not None, "bus-off arrives as an error frame")
    finally:
        listener.shutdown()
        zero.shutdown()


def main():
    port = int(sys.argv[1])
    warnings = Warnings()
    logging.getLogger(socketcand.__name__).addHandler(warnings)
    unknown_bus(port)
    malformed_send(port)
    frames(port)
    wire(port)
    flood(port)
    remote(port)
    busy_opens(port)
    errors(port)
    check(not warnings.seen, "python-can warned about nothing: %r" % warnings.seen[:3])
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

"""The simulated boards' serial lines beside their pseudo-terminals.

A pseudo-terminal carries bytes and the peer's speed and stop bits, nothing more. What a
real line has besides (the peer's CTS/DSR/RI/DCD, a break, a transmitter held up, the
frame the peer uses, and the UART's modem-control outputs) goes through the control
socket of each UART. A board's directory entry names both for the on-board UART and per
slot and channel of the bus boards:

    uart=/dev/pts/6
    uart-ctl=@zpr.uart.1234.board
    uart 4.0=/dev/pts/7
    uart-ctl 4.0=@zpr.uart.1234.4.0

    lines = zpruart.ports(entry_text)          # {"board": (...), "4.0": ("/dev/pts/7", "@zpr...")}
    with zpruart.Control(lines["4.0"][1]) as c:
        c.set_line("cts", False)
        c.mcr()                                # the UART's MCR as the board wrote it
"""

import socket

__all__ = ["ports", "Control", "ControlError", "ONBOARD"]

ONBOARD = "board"


class ControlError(RuntimeError):
    """The model refused a command."""


def ports(entry_text):
    """Serial ports of a directory entry: label -> (pty path, control socket name); the
    on-board UART is "board"."""
    ptys, ctls = {}, {}
    for line in entry_text.splitlines():
        key, sep, value = line.partition("=")
        if not sep:
            continue
        words = key.split()
        if len(words) == 1:
            words.append(ONBOARD)
        if len(words) == 2 and words[0] == "uart":
            ptys[words[1]] = value
        elif len(words) == 2 and words[0] == "uart-ctl":
            ctls[words[1]] = value
    return {label: (path, ctls.get(label, "")) for label, path in ptys.items()}


class Control:
    """One UART's control socket (an abstract name starting with "@")."""

    LINES = ("cts", "dsr", "ri", "dcd")

    def __init__(self, name, timeout=10.0):
        if not name.startswith("@"):
            raise ValueError("not a control socket name: %r" % name)
        self._sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self._sock.settimeout(timeout)
        self._sock.connect("\0" + name[1:])
        self._buffer = b""

    def close(self):
        self._sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def _ask(self, command):
        self._sock.sendall(command.encode("ascii") + b"\n")
        while b"\n" not in self._buffer:
            chunk = self._sock.recv(256)
            if not chunk:
                raise ControlError("the board closed the control socket")
            self._buffer += chunk
        answer, _, self._buffer = self._buffer.partition(b"\n")
        answer = answer.decode("ascii")
        if answer == "error":
            raise ControlError("refused: %s" % command)
        return answer

    def set_line(self, name, on):
        """Sets a modem input of the UART (the peer's output): cts, dsr, ri or dcd."""
        if name not in self.LINES:
            raise ValueError("no such line: %r" % name)
        self._ask("%s %d" % (name, 1 if on else 0))

    def send_break(self):
        self._ask("break")

    def stuck(self, on):
        """Holds the UART's transmitter: nothing more leaves until released."""
        self._ask("stuck %d" % (1 if on else 0))

    def frame(self, spec):
        """The peer's frame, e.g. "7E1" (size 5-8, parity N/O/E/M/S, stop bits); None forgets it."""
        self._ask("frame %s" % ("-" if spec is None else spec))

    def mcr(self):
        """The UART's modem control register."""
        answer = self._ask("mcr")
        return int(answer.split()[1])

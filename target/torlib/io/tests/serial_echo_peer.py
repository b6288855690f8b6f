"""Peer of the serial echo board: per port, 4 KiB at 115200 through pyserial, all of it
back intact; then CTS off on the control socket of the first port. Arguments: the
directory entry's text file, or "label=pty,ctl" items. Exit 0 when every port echoed."""

import os
import sys
import threading

import serial

sys.path.insert(0, os.environ["ZPR_UART_PYTHON_DIR"])
import zpruart  # noqa: E402

SIZE = 4096


def echo(label, path, results):
    data = os.urandom(SIZE)
    with serial.Serial(path, 115200, timeout=30) as port:
        port.reset_input_buffer()
        port.write(data)
        got = b""
        while len(got) < SIZE:
            chunk = port.read(SIZE - len(got))
            if not chunk:
                break
            got += chunk
    results[label] = got == data, len(got)


def main(argv):
    lines = {}
    for item in argv[1:]:
        label, _, rest = item.partition("=")
        path, _, ctl = rest.partition(",")
        lines[label] = (path, ctl)
    results = {}
    threads = [threading.Thread(target=echo, args=(label, p[0], results)) for label, p in lines.items()]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    ok = True
    for label in sorted(lines):
        intact, n = results.get(label, (False, 0))
        print("port %s: %s (%d bytes back)" % (label, "intact" if intact else "BROKEN", n), flush=True)
        ok = ok and intact
    first = sorted(lines)[0]
    with zpruart.Control(lines[first][1]) as control:
        control.set_line("cts", False)
        print("cts off on %s, mcr %d" % (first, control.mcr()), flush=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))

"""A script client of ZephrunManagerServer that makes hostile calls (run by it_manager_limits).

argv: zprcom's folder, mode, then the mode's arguments. While each call of a mode runs, a
second thread of the client (a connection of its own) keeps asking the server for its
version: every call must end with the error expected, and the watcher must be answered
during and after it. Prints "ok" or the failures.

Modes: "files" with a fifo, an archive above the size bound and a missing file, each named
*.bcg, given to SignBCGFile; "create" with a board name, a fifo, an archive above the size
bound and an unsigned archive, given to the board's Sequences.Create (whose errors name the
client's file, never the server's private copy of it); "errors": failing calls whose
errors must carry a description.
"""
import sys
import threading
import time

sys.path.insert(0, sys.argv[1])
import zprcom  # noqa: E402

mode = sys.argv[2]
failures = []
BOUND = 60.0  # generous: a server that answers at all answers well within it


class Watcher(threading.Thread):
    """Asks for the version all along on a connection of its own; counts the answers."""

    def __init__(self):
        super().__init__(daemon=True)
        c = zprcom._Client()  # a bus connection apart from the script's own
        clsid = zprcom.registry.clsid_of_progid(zprcom.DEFAULT_PROGID)
        reply = c.run(c.call(zprcom.bus_name_for_progid(zprcom.DEFAULT_PROGID), "/ClassObject",
                             zprcom.CLASS_INTERFACE, "CreateInstance", "s", [clsid]))
        self.server = c.proxy(reply.sender, reply.body[0])
        self.answers = 0
        self.errors = []
        self.done = threading.Event()

    def run(self):
        while not self.done.is_set():
            try:
                if self.server.Version == "1.8":
                    self.answers += 1
            except zprcom.ComError as e:
                self.errors.append(e)

    def answered_since(self, count):
        deadline = time.monotonic() + BOUND
        while self.answers <= count:
            if time.monotonic() > deadline:
                return False
            time.sleep(0.01)
        return True


def expect_error(what, call, text, absent=None):
    before = watcher.answers
    try:
        call()
        failures.append("%s raised nothing" % what)
    except zprcom.ComError as e:
        if text not in e.description:
            failures.append("%s: %r lacks %r" % (what, e.description, text))
        if absent and absent in e.description:
            failures.append("%s: %r names %r" % (what, e.description, absent))
    if not watcher.answered_since(before):
        failures.append("%s: the second client was not answered" % what)


server = zprcom.connect()
watcher = Watcher()
watcher.start()
if mode == "files":
    fifo, big, missing = sys.argv[3:6]
    sign = server.BCGServiceProvider.SignBCGFile
    for what, path, text in (("fifo", fifo, "not a regular file"), ("big", big, "exceed the limit"),
                             ("missing", missing, "No such file")):
        expect_error(what, lambda: sign(path, ""), text)
elif mode == "create":
    board, fifo, big, unsigned = sys.argv[3:7]
    sequences = server.GetBoard(board).Sequences
    for what, path, text in (("fifo", fifo, "not a regular file"), ("big", big, "exceed the limit"),
                             ("unsigned", unsigned, "The signature of the archive '%s' is not valid" % unsigned)):
        expect_error(what, lambda: sequences.Create(path, b"", 0, 1, 0, what), text, "zpr-archive-")
    expect_error("Item(5)", lambda: sequences.Item(5), "no element for the index '5'")
elif mode == "errors":
    unknown_iid = "{00000000-0000-0000-0000-0000000000AB}"
    for what, call, text in (
            ("DecodeFromByteStream of no pickle", lambda: server.DecodeFromByteStream(b"hello"), "DecodeFromByteStream"),
            ("Advise of an unknown interface", lambda: server.advise(unknown_iid, {}), unknown_iid),
            ("Reserved", lambda: server.Reserved(0, 0), "not implemented")):
        expect_error(what, call, text)
watcher.done.set()
watcher.join(BOUND)
if watcher.errors:
    failures.append("second client: %r" % watcher.errors)
print("\n".join(failures) if failures else "ok", flush=True)
sys.exit(1 if failures else 0)

"""A script client of ZephrunManagerServer that makes hostile calls (run by it_manager_limits).

argv: zprcom's folder, mode, then the mode's arguments. While each call of a mode runs, a
second thread of the client (a connection of its own) keeps asking the server for its
version: every call must end with the error expected, and the watcher must be answered
during and after it. Prints "ok" or the failures.

Modes: "names": over-long texts (a board name, SignBCGFile's path and key); "files" with a
fifo, an archive above the size bound and a missing file, each named *.bcg, given to
SignBCGFile; "create" with a board name, a fifo, an archive above the size bound, an unsigned
archive, an over-long path and description, and arguments beyond the board's pipes (and at
their limit), given to the board's Sequences.Create and Start (whose errors name the client's
file, never the server's private copy of it), then a signed archive, after whose Create every
collection of the board is walked with its enumerator; "errors": failing calls whose errors
must carry a description; "pickles": large values through EncodeToByteStream and back through
DecodeFromByteStream, and hostile pickles the latter refuses.

With ZPR_WATCH_FIGURES naming a file, the watcher's longest and median answer time, over the
run and while a call expected to fail was in flight, go there as one line for the test to print.
"""
import os
import statistics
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
        self.times = []  # (seconds, whether such a call overlapped) per call, failed ones too
        self.hostile = 0  # odd while a call expected to fail is in flight
        self.done = threading.Event()

    def run(self):
        while not self.done.is_set():
            start, hostile = time.monotonic(), self.hostile
            try:
                if self.server.Version == "1.8":
                    self.answers += 1
            except zprcom.ComError as e:
                self.errors.append(e)
            self.times.append((time.monotonic() - start, hostile % 2 == 1 or hostile != self.hostile))

    def figures(self, who):
        def line(times):
            if not times:
                return "no answers"
            return "%d answers, longest %.2f ms, median %.2f ms" % (
                len(times), 1000 * max(times), 1000 * statistics.median(times))
        times = list(self.times)
        return "%s: %s; while a refused call was in flight: %s" % (
            who, line([t for t, _ in times]), line([t for t, hostile in times if hostile]))

    def answered_since(self, count):
        deadline = time.monotonic() + BOUND
        while self.answers <= count:
            if time.monotonic() > deadline:
                return False
            time.sleep(0.01)
        return True


def expect_error(what, call, text, absent=None):
    before = watcher.answers
    watcher.hostile += 1
    try:
        call()
        error = None
    except zprcom.ComError as e:
        error = e
    watcher.hostile += 1
    if error is None:
        failures.append("%s raised nothing" % what)
    else:
        if text not in error.description:
            failures.append("%s: %r lacks %r" % (what, error.description, text))
        if absent and absent in error.description:
            failures.append("%s: %r names %r" % (what, error.description, absent))
    if not watcher.answered_since(before):
        failures.append("%s: the second client was not answered" % what)


def walk(what, collection):
    """Next to the end, Reset, Skip and Clone of the collection's enumerator."""
    def items(e):
        out = []
        while True:
            item, fetched = e.Next(1)
            if not fetched:
                return out
            out.append(item)
    e = collection._NewEnum
    seen = items(e)
    want = [collection.Item(i) for i in range(collection.Count)]
    if seen != want:
        failures.append("%s: enumerated %r, want %r" % (what, seen, want))
    e.Reset()
    if items(e) != seen:
        failures.append("%s: after Reset %r" % (what, seen))
    e.Reset()
    rest = seen
    if len(seen) >= 2:  # a Skip that reaches the end fails, as the enumerator's contract says
        e.Skip(1)
        rest = seen[1:]
    clone = e.Clone()
    if items(clone) != rest or items(e) != rest:
        failures.append("%s: Skip and Clone do not go on from the same place" % what)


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
    board, fifo, big, unsigned, signed = sys.argv[3:8]
    board = server.GetBoard(board)
    sequences = board.Sequences
    for what, path, text in (("fifo", fifo, "not a regular file"), ("big", big, "exceed the limit"),
                             ("unsigned", unsigned, "The signature of the archive '%s' is not valid" % unsigned)):
        expect_error(what, lambda: sequences.Create(path, b"", 0, 1, 0, what), text, "zpr-archive-")
    expect_error("Item(5)", lambda: sequences.Item(5), "no element for the index '5'")
    # Texts beyond their bound are refused before any work, without repeating them.
    long_path = "/" + "p" * (4 << 20) + ".bcg"
    for what, path, description, text in (
            ("a 4 MiB archive path", long_path, "long path", "archive path is too long: %d characters, at most 4096" % len(long_path)),
            ("a 4 MiB description", signed, "d" * (4 << 20), "description is too long: %d characters, at most 511" % (4 << 20))):
        expect_error(what, lambda: sequences.Create(path, b"", 0, 1, 0, description), text, "p" * 5000 if path == long_path else "d" * 5000)
    # Arguments beyond what the board's pipes take are refused before they are copied or sent,
    # naming the limit; at the limit, with the longest description, they go through.
    def pickled(size):
        text = server.EncodeToByteStream("a" * size)
        return server.EncodeToByteStream("a" * (2 * size - len(text)))
    at_limit, over = pickled(64000), b"\x80" * 64001
    if len(at_limit) != 64000:
        failures.append("the pickle at the limit has %d bytes" % len(at_limit))
    too_long = "arguments are too long: 64001 bytes pickled, at most 64000"
    expect_error("Create with 64001 bytes of arguments", lambda: sequences.Create(signed, over, 0, 1, 0, "over"), too_long)
    argued = sequences.Create(signed, at_limit, 0, 1, 0, "d" * 511)
    expect_error("Start with 64001 bytes of arguments", lambda: argued.Start(over), too_long)
    argued.Start(at_limit)
    argued.Stop()
    sequences.Remove([sequences.Item(i) for i in range(sequences.Count)].index(argued))
    sequence = sequences.Create(signed, b"", 0, 1, 0, "enumerated")
    for what, collection in (("Sequences", sequences), ("Variables", board.Variables),
                             ("DataStreams", sequence.DataStreams)):
        walk(what, collection)
    # The collection as a Python sequence.
    if list(sequences) != [sequences.Item(0)] or len(sequences) != 1 or sequences[0] != sequences.Item(0):
        failures.append("Sequences: iteration, len() or indexing disagree with Item and Count")
    try:
        sequences[5]
        failures.append("Sequences[5] raised nothing")
    except IndexError:
        pass
elif mode == "names":
    # A name far beyond any board's is refused before any work, and quickly: its error does
    # not repeat it, and the second client is answered all along.
    long_name = "n" * (20 << 20)
    start = time.monotonic()
    expect_error("GetBoard of a 20 MiB name", lambda: server.GetBoard(long_name), "too long", "n" * 1000)
    took = time.monotonic() - start
    # The other texts a client hands the server, each refused at once with its limit.
    sign = server.BCGServiceProvider.SignBCGFile
    long_path = "/" + "p" * (4 << 20) + ".bcg"
    for what, call, text in (
            ("SignBCGFile of a 4 MiB path", lambda: sign(long_path, ""), "at most 4096"),
            ("SignBCGFile of a 4 MiB key", lambda: sign("/nowhere/a.bcg", "k" * (4 << 20)), "at most 4096"),
            # No board answers to a longer name; none of the first 8 is taken for it.
            ("GetBoard of a 9-character name", lambda: server.GetBoard("ninechars"),
             "board names have at most 8 characters (host programs look boards up by their first 8)")):
        expect_error(what, call, text, "p" * 5000)
    longest = max((t for t, hostile in watcher.times if hostile), default=0.0)
    if took > 10.0 or longest > 5.0:
        failures.append("GetBoard of a 20 MiB name took %.1f s, the second client waited up to %.1f s" % (took, longest))
elif mode == "errors":
    unknown_iid = "{00000000-0000-0000-0000-0000000000AB}"
    for what, call, text in (
            ("DecodeFromByteStream of no pickle", lambda: server.DecodeFromByteStream(b"hello"), "DecodeFromByteStream"),
            ("Advise of an unknown interface", lambda: server.advise(unknown_iid, {}), unknown_iid),
            ("Reserved", lambda: server.Reserved(0, 0), "not implemented")):
        expect_error(what, call, text)
elif mode == "pickles":
    # What the server encodes it decodes, beyond any fixed size: up to just below the bus's
    # message limit (32 MiB, the call's and the reply's own), which a 32 MiB text exceeds.
    for mib in (4, 16, 31):
        text = ("z" * 4095 + "\n") * (mib << 8)
        for what, value in (("%d MiB text" % mib, text), ("%d MiB text in a list" % mib, (text, 7))):
            back = server.DecodeFromByteStream(server.EncodeToByteStream(value))
            if back != (list(value) if isinstance(value, tuple) else value):
                failures.append("%s: came back other than it went" % what)
    # Hostile pickles stay refused: references that double 40 times, a text encoded again
    # through the memo into far more bytes than the pickle has, a list that holds itself.
    laughs = b"\x80\x02)" + b"q\x000h\x00h\x00\x86" * 40 + b"."
    encoded = (b"\x80\x02X\x00\x00\x01\x00" + b"a" * 0x10000 + b"q\x00c_codecs\nencode\nq\x01X\x06\x00\x00\x00latin1q\x02"
               + b"h\x01h\x00h\x02\x86R0" * 80 + b"N.")
    for what, pickle, text in (("40 doublings", laughs, "larger than the codec accepts"),
                               ("texts encoded again", encoded, "larger than the pickle"),
                               ("a list that holds itself", b"\x80\x02]q\x00h\x00a.", "contains itself")):
        expect_error(what, lambda: server.DecodeFromByteStream(pickle), text)
watcher.done.set()
watcher.join(BOUND)
if os.environ.get("ZPR_WATCH_FIGURES"):
    with open(os.environ["ZPR_WATCH_FIGURES"], "w") as f:
        f.write(watcher.figures("second client's Version while the %s calls ran" % mode) + "\n")
if watcher.errors:
    failures.append("second client: %r" % watcher.errors)
print("\n".join(failures) if failures else "ok", flush=True)
sys.exit(1 if failures else 0)

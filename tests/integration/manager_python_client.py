"""A script client of ZephrunManagerServer (run by it_manager_server).

argv: zprcom's folder, mode, expected tools path. Modes: "basic" checks the server object;
"nopython" checks a server whose interpreter is missing; "hold" connects, prints "ready",
waits for stdin to close, then calls again and prints the outcome ("ok" or the HRESULT in
hex).
"""
import sys

sys.path.insert(0, sys.argv[1])
import zprcom  # noqa: E402

E_NOTIMPL = 0x80004001
E_POINTER = 0x80004003
mode = sys.argv[2]
server = zprcom.connect("ZephrunManagerServer.ZephrunManagerServer.1.8")
failures = []


def check(what, got, want):
    if got != want:
        failures.append("%s: got %r, want %r" % (what, got, want))


def expect_error(what, call, hresult):
    try:
        call()
        failures.append("%s raised nothing" % what)
    except zprcom.ComError as e:
        check(what, e.hresult, hresult)


if mode == "basic":
    check("Version", server.Version, "1.8")
    check("PythonToolsPath", server.PythonToolsPath, sys.argv[3])
    for args in ((0, 0), ("x", None), (1.5, "two")):
        expect_error("Reserved%r" % (args,), lambda: server.Reserved(*args), E_NOTIMPL)
    try:
        server.GetBoard("Board1")
        failures.append("GetBoard of an unknown board raised nothing")
    except zprcom.ComError as e:
        check("GetBoard", e.description,
              "The board 'Board1' was not found: no board of that name runs on this machine or answers on the "
              "network (no usable connection type). Start the board, or check its name.")
    pickled = server.EncodeToByteStream(42)
    check("EncodeToByteStream(42)", bytes(pickled), b"\x80\x02K*.")
    check("DecodeFromByteStream", server.DecodeFromByteStream(pickled), 42)
    check("nested", server.DecodeFromByteStream(server.EncodeToByteStream((1, ("a", b"x")))), [1, ["a", b"x"]])
    expect_error("DecodeFromByteStream of no pickle", lambda: server.DecodeFromByteStream(b"hello"), E_POINTER)
    try:
        server.BCGServiceProvider.SignBCGFile("a.txt", "")
        failures.append("SignBCGFile of a.txt raised nothing")
    except zprcom.ComError as e:
        check("SignBCGFile", e.description, "The file 'a.txt' is no compiled archive: its name must end in '.bcg'.")
    again = zprcom.connect("ZephrunManagerServer.ZephrunManagerServer.1.8")
    check("second connection", again.Version, "1.8")
elif mode == "nopython":
    check("Version", server.Version, "1.8")
    expect_error("EncodeToByteStream", lambda: server.EncodeToByteStream(5), E_POINTER)
elif mode == "hold":
    check("Version", server.Version, "1.8")
    print("ready", flush=True)
    sys.stdin.read()
    try:
        server.Version
        print("after: ok", flush=True)
    except zprcom.ComError as e:
        print("after: 0x%08X" % e.hresult, flush=True)
print("\n".join(failures) if failures else "ok", flush=True)
sys.exit(1 if failures else 0)

"""A script client of the test calc server, in a process of its own (run by it_com_bus)."""
import sys

sys.path.insert(0, sys.argv[1])
import zprcom  # noqa: E402

EVENTS = "{7C1D2E3F-4A5B-4C6D-8E9F-0A1B2C3D4E5F}"
failures = []


def check(what, got, want):
    if got != want:
        failures.append("%s: got %r, want %r" % (what, got, want))


calc = zprcom.connect("Zpr.TestCalc.1")
check("Add", calc.Add(3, 4), 3004)
check("Concat", calc.Concat("a\U0001F600", "b"), "a\U0001F600|b")
for value in (None, 7, -(2**40), 0.5, True, "Gr\u00fc\u00df \U0001F600", b"\x00\xff\x01", [1, "two", b"3"]):
    check("Echo %r" % (value,), calc.Echo(value), value)
mib = bytes(i * 7 & 0xFF for i in range(1 << 20))
check("Reverse 1 MiB", calc.Reverse(mib), mib[::-1])
calc.Name = "from python"
check("Name", calc.Name, "from python")

description = "Board \U0001F600 is gone\nsecond line"
try:
    calc.Fail(0x80040005 - 2**32, description)
    failures.append("Fail raised nothing")
except zprcom.ComError as e:
    check("hresult", e.hresult, 0x80040005)
    check("description", e.description, description)
    check("source", e.source, "Calc")

child = calc.Child(9)
check("child tag", child.Tag(), 9)
check("child comes home as itself", calc.Echo(child), child)

pings = []


def on_tick(n, text):
    calc.Ping()  # a call back into the server while it waits for this sink
    pings.append(text)
    return n + 1


conn = calc.advise(EVENTS, {"OnTick": on_tick, "OnData": lambda data: bytes(reversed(data))})
check("Fire", calc.Fire(5, "tick"), 6)
check("pings", pings, ["tick"])
check("FireData", calc.FireData(b"\x01\x02\x03"), b"\x03\x02\x01")
conn.unadvise()
check("Sinks after unadvise", calc.Sinks, 0)

calc.Drop(child)
try:
    child.Tag()
    failures.append("a dropped object answered")
except zprcom.ComError as e:
    check("dropped object", e.hresult, zprcom.RPC_E_DISCONNECTED)

# As a COM script user expects: names in any letter case, HRESULTs in their unsigned form,
# conversion failures as ComError, the event interfaces' ids and docstrings in the module.
check("lower-case member", calc.add(1, 2), 1002)
check("lower-case property", calc.name, "from python")
try:
    calc.Fail(0x80040005, "unsigned")
    failures.append("Fail (unsigned) raised nothing")
except zprcom.ComError as e:
    check("unsigned hresult", e.hresult, 0x80040005)
for what, call in (("Echo of an object", lambda: calc.Echo(object())), ("Add of a text", lambda: calc.Add("x", 1))):
    try:
        call()
        failures.append("%s raised nothing" % what)
    except zprcom.ComError as e:
        check(what, e.hresult, zprcom.DISP_E_TYPEMISMATCH)
    except Exception as e:  # noqa: BLE001
        failures.append("%s raised %r" % (what, e))
for iid in ("IID_IRTSequenceEvents", "IID_IRTSequencesEvents", "IID_IRTVariablesEvents"):
    check(iid, len(getattr(zprcom, iid, "")), 38)
public = [getattr(zprcom, n) for n in zprcom.__all__ if callable(getattr(zprcom, n))]
public += [getattr(zprcom.Dispatch, n) for n in dir(zprcom.Dispatch) if not n.startswith("_") or n in
           ("__iter__", "__len__", "__getitem__")]
public += [zprcom.registry.clsid_of_progid, zprcom.registry.read_string]
check("without docstrings", [getattr(f, "__name__", f) for f in public if not (f.__doc__ or "").strip()], [])
try:
    len(calc)
    failures.append("len of an object that is no collection")
except TypeError:
    pass

for f in failures:
    print(f)
print("ok" if not failures else "FAILED")
sys.exit(1 if failures else 0)

# The compact unit's RS-232 limits as a sequence meets them: the unit has no board of the
# serial library's kind, so opening board 1 is refused while the sequence imports.
import rs232lib

try:
    rs232lib.OpenEx(rs232lib.ONBOARD, 1, 1)
    print("rs232 unit: board 1 opened")
except Exception as e:
    print("rs232 unit: refused with %s: %s" % (type(e).__name__, e))


def MainGenerator(arg=None):
    print("rs232 unit: running")
    yield

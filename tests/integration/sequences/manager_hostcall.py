# One host call answered by a client of the manager server; the call's arguments are the
# sequence's. A failed call ends the sequence with the host's exception.
import hostcall


def MainGenerator(arg=("alone",)):
    results = []
    yield hostcall.Hostcall(results, *arg)
    print("%s: %r" % (arg[0], results))

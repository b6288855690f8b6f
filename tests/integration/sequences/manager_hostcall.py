# Host calls answered by a client of the manager server: one call per case, each result or
# failure printed; the client's sink answers by the case's name.
import hostcall


def MainGenerator(arg=None):
    for case in arg if isinstance(arg, tuple) else ("alone",):
        results = []
        try:
            yield hostcall.Hostcall(results, case)
            print("%s: %r" % (case, results))
        except Exception as e:  # the host's failure, as the sequence sees it
            print("%s: %s: %s" % (case, type(e).__name__, e))

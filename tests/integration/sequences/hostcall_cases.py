# Host calls answered by the test's host program: the RUN argument names the case, the
# host answers it as its table says, and the sequence prints what its result list holds
# (an exception ends it, and the host reads the exception record).
import hostcall


def MainGenerator(arg=None):
    case, size = arg if isinstance(arg, tuple) else (arg, 0)
    if case == "two":
        # Both made in one step: the second goes out only after the first was delivered.
        first, second = [], []
        a = hostcall.Hostcall(first, "first")
        b = hostcall.Hostcall(second, "second")
        yield a
        yield b
        print("result %r %r" % (first, second))
    elif case == "loopback":
        hostcall._SetLoopbackMode(1)
        results = []
        try:
            yield hostcall.Hostcall(results, 1, 2)
        finally:
            hostcall._SetLoopbackMode(0)
        print("result %r" % (results,))
    elif case == "fill":
        # A request that leaves the pipe `size` pickle bytes long, unanswered for a while.
        results = []
        yield hostcall.Hostcall(results, "x" * size)
        print("result %r" % (results,))
    elif case == "types":
        for args in ((), ((1, 2),)):
            try:
                hostcall.Hostcall(*args)
            except TypeError as e:
                print("TypeError:%s" % e)
        results = []
        yield hostcall.Hostcall(results)  # no arguments: the request is an empty tuple
        print("result %r" % (results,))
    elif case == "never":
        hostcall.Hostcall([], "x" * 20000)
    else:
        results = [0]
        yield hostcall.Hostcall(results, case)
        print("result %r" % (results,))

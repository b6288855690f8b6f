# Host calls over the network: a sum, an echo of a few kilobytes, and a function the host does
# not know, each answered through the board's HostCalls FIFO.
import hostcall


def MainGenerator(arg=None):
    total, echoed, unknown = [], [], []
    yield hostcall.Hostcall(total, "add", 2, 3)
    yield hostcall.Hostcall(echoed, "echo", "y" * 3000)
    print("hostcall: sum %r, echo %d" % (total[0], len(echoed[0])))
    yield hostcall.Hostcall(unknown, "launch")

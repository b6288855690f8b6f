# The manager server's cadence test: a numbered line each step, then the end.
def MainGenerator(arg=None):
    for i in range(600):
        print("chatter %d" % i)
        yield

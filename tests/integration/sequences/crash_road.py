# A short road for the host-crash tests: a line every 20 model steps, then an end. The RUN
# argument, a text, gives the number of lines (5 when empty).
def MainGenerator(arg=None):
    n = int(arg) if arg else 5
    for i in range(n):
        print("tick %d of %d" % (i, n))
        for _ in range(20):
            yield
    print("done after %d ticks" % n)

# A correct sequence, run after a probe on the same board: it must run to its end.
def MainGenerator(*args):
    for _ in range(10):
        yield
    print("steady: 10 steps")

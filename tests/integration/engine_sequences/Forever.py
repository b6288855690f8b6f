# A sequence that prints one over-long line while it is imported and then runs for ever.
print("x" * 5000)


def MainGenerator(*args):
    while True:
        yield

# The sequence of the recorded message sequences: it waits, one step at a time, for ever.
def MainGenerator(*args):
    while True:
        yield

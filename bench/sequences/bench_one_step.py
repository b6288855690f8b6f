# A sequence that needs one model step: what a round of create, run and remove costs
# beyond the sequence's own work.


def MainGenerator(arg=None):
    yield

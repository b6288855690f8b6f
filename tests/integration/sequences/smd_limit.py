# A sequence that fails on purpose: the pushed mass's position against a limit it passes.
import variable


def check_limit(value, limit):
    if value > limit:
        raise ValueError("position %.4f m exceeds the limit %.3f m" % (value, limit))


def MainGenerator(arg=None):
    position = variable.Variable("Model Root/Plant/Position")
    print("smd: watching the position against a limit of 0.015 m")
    for _ in range(3000):
        check_limit(position.Value, 0.015)
        yield

# Demo sequence that fails on purpose, to show how an exception reaches the host.
import variable


def check_limit(value, limit):
    if value > limit:
        raise ValueError("plant output %.3f exceeds the limit %.3f" % (value, limit))


def MainGenerator(arg=None):
    model = variable.Variable("Model Root/Plant/Out1")
    print("demo: watching the plant output against a limit of 0.1")
    for _ in range(3000):
        check_limit(model.Value, 0.1)
        yield

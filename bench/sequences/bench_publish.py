# The one-step sequence that publishes a variable: each of its runs leaves one more in the
# board's variable collection.
import zprlib.dynamicvariable

published = zprlib.dynamicvariable.DynamicVariable("bench_published")


def MainGenerator(arg=None):
    published.Value = 1.5
    yield

# What the datastream module refuses while a sequence is imported, and after: each attempt's
# outcome is printed when the sequence runs.
import datastream
import variable

outcomes = []


def attempt(name, make):
    try:
        make()
        outcomes.append("%s: made" % name)
    except Exception as e:
        outcomes.append("%s: %s:%s" % (name, type(e).__name__, e))


setpoint = variable.Variable("Model Root/Setpoint/Value")
signals = datastream.CreateVariableMap("time")
signals.AddVariable("setpoint", setpoint)
attempt("level", lambda: datastream.MatFile("a.mat", signals, BufferLevel=1.5))
attempt("epsilon", lambda: datastream.MatFile("a.mat", signals, Epsilon=0.3))
attempt("data type", lambda: datastream.MatFile("a.mat", signals, DataType=3))
attempt("name of 256", lambda: datastream.MatFile("x" * 256, signals))
attempt("not a map", lambda: datastream.MatFile("a.mat", setpoint))
attempt("not a variable", lambda: signals.AddVariable("x", 5))
# Made and dropped at once: it leaves the sequence's streams again.
attempt("name of 255", lambda: datastream.MatFile("x" * 255, signals))
attempt("map in use", lambda: signals.AddVariable("late", setpoint))


def MainGenerator(arg=None):
    attempt("after the import", lambda: datastream.CreateVariableMap("time"))
    for line in outcomes:
        print(line)
    yield

# The manager server's road test: prints the argument it was started with, then runs until
# the test writes 7.25 into the model's setpoint.
import variable


def MainGenerator(arg=None):
    print("road: argument %r" % (arg,))
    setpoint = variable.Variable("Model Root/Setpoint/Value")
    while setpoint.Value != 7.25:
        yield

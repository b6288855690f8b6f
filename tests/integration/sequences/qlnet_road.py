# The network road: prints its argument, sets the controller's gain to a value the host reads
# back, and ends, one step later, in an exception the host reads as well.
import variable


def MainGenerator(arg=None):
    print("qlnet: argument %r" % (arg,))
    variable.Variable("Model Root/Controller/Kp").Value = 3.25
    yield
    raise ValueError("qlnet road: gain %r" % variable.Variable("Model Root/Controller/Kp").Value)

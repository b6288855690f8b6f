# One round of the INIT/create/run/remove benchmark: imports what a typical sequence
# imports, moves the model's setpoint for 200 steps, prints and ends.
import variable
import vtzprsysmodule


def MainGenerator(arg=None):
    setpoint = variable.Variable("Model Root/Setpoint/Value")
    for n in range(200):
        setpoint.Value = 1.0 + n * 0.001
        yield
    print("round: done at %.3f s" % vtzprsysmodule.GetSequenceCurrentTime())

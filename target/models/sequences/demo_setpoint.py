# Demo sequence for zadirera: raises the setpoint, waits for the plant to settle and
# reports what it saw, one model step per yield; at the end it asks the host for a sum.
# The plant output it last saw is published to the host as the variable plant_output.
import hostcall
import variable
import vtzprsysmodule
import zprlib.dynamicvariable

published = zprlib.dynamicvariable.DynamicVariable("plant_output")


def model(path):
    return variable.Variable("Model Root/" + path)


def MainGenerator(arg=None):
    setpoint, output = model("Setpoint/Value"), model("Plant/Out1")
    print("demo: setpoint %.2f, plant output %.4f" % (setpoint.Value, output.Value))
    for target in (2.0, 0.5):
        setpoint.Value = target
        print("demo: setpoint -> %.2f" % target)
        for _ in range(1500):
            yield
        print("demo: at %.3f s of this sequence the plant output is %.4f"
              % (vtzprsysmodule.GetSequenceCurrentTime(), output.Value))
        published.Value = output.Value
    results = []
    yield hostcall.Hostcall(results, "add", 2.0, 0.5)  # the sequence waits, the model runs on
    print("demo: the host says 2.00 + 0.50 = %.2f" % results[0])
    print("demo: done")

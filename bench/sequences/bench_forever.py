# A sequence that never ends: it moves the model's setpoint a little in every step.
import variable


def MainGenerator(arg=None):
    setpoint = variable.Variable("Model Root/Setpoint/Value")
    n = 0
    while True:
        n += 1
        setpoint.Value = 1.0 + (n % 1000) * 0.001
        yield

# Plays a recorded setpoint through the stimulus library: a SignalValue segment over the
# stream yields the setpoint the replay wrote in each step, then a constant follows in the
# same SegmentSignal. The sequence compares each value with the recorded sample.
import datastream
import stimuluslib
import variable

setpoint = variable.Variable("Model Root/Setpoint/Value")
signals = datastream.CreateVariableMap("time")
signals.AddVariable("setpoint", setpoint)
signals.AddVariable("disturbance", variable.Variable("Model Root/Disturbance/Value"))
stream = datastream.MatFile("recorded.mat", signals)


def MainGenerator(arg=None):
    values = []
    for v in stimuluslib.SegmentSignal(None, (stimuluslib.SignalValue(stream, setpoint),
                                              stimuluslib.Const(0.002, -1.0))):
        values.append(v)
        yield
    recorded = values[:-2]
    off = sum(1 for i, v in enumerate(recorded) if v != 1.0 + 0.01 * i)
    print("signal: %d stream values, %d off, then %r" % (len(recorded), off, values[-2:]))

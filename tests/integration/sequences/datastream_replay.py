# Replays a recorded setpoint and disturbance into the model zadirera: the map and the
# stream are made while the sequence is imported, the replay runs when the host has filled
# the stream's pipe. With the argument "twice" the replay runs a second time, from the
# board's store.
import datastream
import variable

signals = datastream.CreateVariableMap("time")
signals.AddVariable("setpoint", variable.Variable("Model Root/Setpoint/Value"))
signals.AddVariable("disturbance", variable.Variable("Model Root/Disturbance/Value"))
stream = datastream.MatFile("recorded.mat", signals)


def MainGenerator(arg=None):
    yield stream.Replay()
    print("replay ended")
    if arg == "twice":
        yield stream.Replay()
        print("second replay ended")

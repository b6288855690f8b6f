# Replays a recorded setpoint and disturbance into the model zadirera: the map and the
# stream are made while the sequence is imported, the replay runs when the host has filled
# the stream's pipe. With the argument "twice" the replay runs a second time, from the
# board's store. With "keep" the replay stays referenced past the run's end, and goes only
# when the next run has begun (after that run's prefill).
import datastream
import variable

signals = datastream.CreateVariableMap("time")
signals.AddVariable("setpoint", variable.Variable("Model Root/Setpoint/Value"))
signals.AddVariable("disturbance", variable.Variable("Model Root/Disturbance/Value"))
stream = datastream.MatFile("recorded.mat", signals)
kept = []


def MainGenerator(arg=None):
    del kept[:]
    if arg == "keep":
        kept.append(stream.Replay())
        yield kept[0]
    else:
        yield stream.Replay()
    print("replay ended")
    if arg == "twice":
        yield stream.Replay()
        print("second replay ended")

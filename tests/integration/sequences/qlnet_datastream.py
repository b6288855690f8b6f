# A recorded setpoint replayed into the model zadirera by the data streaming server over the
# network: every step the sequence advances the replay and notes the value the model now
# holds; at the end it prints how many samples came in and how many differ from the recorded
# ones. The test puts RECORDED (the MAT file) and SAMPLES in front of this source before it
# builds the archive.
import datastream
import variable

setpoint = variable.Variable("Model Root/Setpoint/Value")
signals = datastream.CreateVariableMap("time")
signals.AddVariable("setpoint", setpoint)
stream = datastream.MatFile(RECORDED, signals)


def expected(i):
    return 1.0 + 0.01 * i


def MainGenerator(arg=None):
    replay = stream.Replay()
    seen = []
    for _ in replay:
        seen.append(setpoint.Value)
        yield
    del replay
    # A value holds until the next sample: the runs of one value are one sample each; a
    # leading value other than the first sample is the model's own from before.
    runs = [v for k, v in enumerate(seen) if k == 0 or v != seen[k - 1]]
    if runs and runs[0] != expected(0):
        runs = runs[1:]
    off = sum(1 for i, v in enumerate(runs) if v != expected(i))
    print("stream: %d of %d samples, %d off" % (len(runs), SAMPLES, off))

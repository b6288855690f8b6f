# Two data streams from one MAT file, replayed by the data streaming server into the
# model's setpoint and disturbance: every step the sequence advances both replays and notes
# the values the model now holds; at the end it prints, per stream, how many distinct
# values came in and how many differ from the recorded ones. The test puts RECORDED (the
# MAT file) and SAMPLES in front of this source before it builds the archive.
import datastream
import variable

setpoint = variable.Variable("Model Root/Setpoint/Value")
disturbance = variable.Variable("Model Root/Disturbance/Value")
first = datastream.CreateVariableMap("time")
first.AddVariable("setpoint", setpoint)
second = datastream.CreateVariableMap("time")
second.AddVariable("disturbance", disturbance)
streams = [datastream.MatFile(RECORDED, first), datastream.MatFile(RECORDED, second)]


def expected(which, i):
    return 1.0 + 0.01 * i if which == 0 else -1.0 - 0.001 * i


def summary(which, seen, samples):
    # A value holds until the next sample: the runs of one value are one sample each; a
    # leading value other than the first sample is the model's own from before.
    runs = [v for k, v in enumerate(seen) if k == 0 or v != seen[k - 1]]
    if runs and runs[0] != expected(which, 0):
        runs = runs[1:]
    off = sum(1 for i, v in enumerate(runs) if v != expected(which, i))
    return "stream %d: %d of %d samples, %d off" % (which, len(runs), samples, off)


def MainGenerator(arg=None):
    replays = [s.Replay() for s in streams]
    print("replaying")
    seen = ([], [])
    running = [True, True]
    while any(running):
        for k, r in enumerate(replays):
            if running[k]:
                try:
                    next(r)
                except StopIteration:
                    running[k] = False
        seen[0].append(setpoint.Value)
        seen[1].append(disturbance.Value)
        yield
    del replays
    for which in (0, 1):
        print(summary(which, seen[which], SAMPLES))
    if arg == "raise":
        raise ValueError("the sequence fails after its replay")
    while arg == "hold":  # until it is stopped
        yield

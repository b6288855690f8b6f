# Plays a stimulus into the model zadirera: the setpoint ramps up, holds until a watcher
# on the plant output sees it reach LEVEL, stays for an idle time and steps down. A
# second watcher of the same condition, stepped beside the signal, counts the steps
# until the condition held, which the sequence reports.
import scheduler
import stimuluslib
import variable
import watcherlib

RAMP, TOP, LEVEL, IDLE, LAST, LAST_TIME = 0.05, 2.0, 1.8, 0.02, 0.5, 0.01


def model(path):
    return variable.Variable("Model Root/" + path)


def observer(y, held):
    n = 0
    for _ in watcherlib.Watcher("y >= %r" % LEVEL, {"y": y}).Watch():
        n += 1
        yield
    held.append(n)


def MainGenerator(arg=None):
    setpoint, y = model("Setpoint/Value"), model("Plant/Out1")
    held = watcherlib.Watcher("y >= %r" % LEVEL, {"y": y}, 5.0).Watch()
    signal = stimuluslib.SegmentSignal(setpoint, (stimuluslib.Ramp(RAMP, 0.0, TOP), stimuluslib.Const(held, TOP),
                                                  stimuluslib.Idle(IDLE), stimuluslib.Const(LAST_TIME, LAST)))
    steps = []
    yield scheduler.Parallel(signal, observer(y, steps))
    print("zadirera: the watcher held in step %d" % steps[0])

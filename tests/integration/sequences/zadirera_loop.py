# Drives the model zadirera from a sequence: tunes its controller, writes its setpoint and
# disturbance, and checks in every model step that the model's signals follow its
# equations. A value written before a step's yield reaches that step's outputs; the
# update of a step shows in the outputs of the next one.
import variable

H = 0.001
STEPS = 2400
SCHEDULE = {0: (2.5, 0.0), 800: (1.0, 0.0), 1600: (1.0, -1.5)}   # step: setpoint, disturbance


def model(path):
    return variable.Variable("Model Root/" + path)


def MainGenerator(arg=None):
    setpoint, disturbance = model("Setpoint/Value"), model("Disturbance/Value")
    model("Controller/Kp").Value = 4.0
    model("Controller/Ki").Value = 40.0
    kp, ki = 4.0, 40.0
    gain, tc = model("Plant/Gain").Value, model("Plant/TimeConstant").Value
    umax = model("Controller/Saturation/UpperLimit").Value
    umin = model("Controller/Saturation/LowerLimit").Value
    signals = [model(p) for p in ("Reference/Out1", "Controller/Error", "Controller/Integrator",
                                  "Controller/Saturation/Out1", "Plant/Out1")]
    off, first_off = 0, None
    prev = None
    sp = d = 0.0
    for step in range(STEPS):
        if step in SCHEDULE:
            sp, d = SCHEDULE[step]
            setpoint.Value, disturbance.Value = sp, d
        yield
        r, e, xi, u, y = [s.Value for s in signals]
        unlimited = kp * e + xi
        ok = r == sp and abs(e - (r - y)) < 1e-12 and abs(u - max(umin, min(umax, unlimited))) < 1e-12
        if prev is not None:
            pe, pxi, pu, py, pd, p_unlimited = prev
            ok = ok and abs(y - (py + H / tc * (gain * (pu + pd) - py))) < 1e-9
            want_xi = pxi + ki * H * pe if p_unlimited == pu else pxi
            ok = ok and abs(xi - want_xi) < 1e-9
        if not ok:
            off += 1
            if first_off is None:
                first_off = (step, r, e, xi, u, y)
        prev = (e, xi, u, y, d, unlimited)
        if step + 1 in SCHEDULE or step + 1 == STEPS:
            print("step %d: setpoint %.3f disturbance %.3f output %.4f" % (step + 1, sp, d, y))
    print("zadirera: %d steps checked, %d off the equations" % (STEPS, off))
    if off:
        raise AssertionError("first step off the equations: %r" % (first_off,))

"""The host program of the HIL road: stands at the pins of the board's VT6230, sets the
inputs, asks for one model step and checks the outputs to the exact word; then runs the
angle unit through a cycle one step at a time and checks each sample, window bit and
position interrupt. Usage: hil_road_host.py PINS_OBJECT. Exit 0 when everything held."""
import sys

import zpr_vt6230_pins

DAC_MAX = 0.999755859
CLOCK = 20000000.0
failures = []


def check(what, got, want):
    if got != want:
        failures.append("%s: %r, not %r" % (what, got, want))


def dac_word(count):
    v = min(max(count / 4096.0, 0.0), DAC_MAX)
    return int(v * 4294967300.0)


def pwm_word(period, duty):
    """What the image writes for a PWM input of period and duty (prescaler 1)."""
    n = int(period * CLOCK)
    high = int(n * duty)
    # the board measures the counts, the image gives back what it measured
    period, duty = n / CLOCK, high / n
    n = int(period * CLOCK)
    h = int(n * duty)
    return min(h, 0xFFFF) << 16 | min(n - h, 0xFFFF)


def freq_word(hz):
    measured = CLOCK / int(CLOCK / hz)
    n = int(CLOCK / measured + 1.0)
    return n & 0x1FFFFE if n < 0x200000 else 0x80000000


def io_vector(pins, adc, bits, period, duty, hz):
    p = pins.page
    for c in range(16):
        p.adc[c] = adc[c]
    p.bits_in = bits
    p.in_period[0], p.in_duty[0] = period, duty
    p.in_frequency[1] = hz
    if not pins.step(0):
        failures.append("the image did not run its step")
        return
    for c in range(12):
        check("DAC %d" % (c + 1), p.dac[c], dac_word(adc[c]))
    check("bit outputs", p.bits_out, bits)
    check("PWM output 1", p.timing_out[0], pwm_word(period, duty))
    check("frequency output 2", p.timing_out[1], freq_word(hz))


def crank(i):
    return (i * 37) % 256 - 128


TRAIN = [(1000, 1100), (3000, 3100), (5000, 5150)]  # ignition 1: start and end steps
UNIT = 0.00274658203
# aux 2, captured in 1 us time: (edge, start) entries, and the pulses they give as (start
# step, length in us). A time edge counts from the script's previous edge, at 4 us a step.
AUX2_SCRIPT = [("angle", 2000, True), ("time", 300, False), ("time", 500, True), ("time", 150, False),
               ("angle", 6000, True), ("angle", 6100, False)]
AUX2_PULSES = [(2000, 300), (2200, 150), (6000, 400)]


def angle_cycle(pins):
    p = pins.page
    check("start step", p.apu_step, 0)
    script = [zpr_vt6230_pins.edge(s, True) for s, _ in TRAIN] + [zpr_vt6230_pins.edge(e, False) for _, e in TRAIN]
    for i, entry in enumerate(script):
        p.ign_script[0][i] = entry
    for i, (kind, at, start) in enumerate(AUX2_SCRIPT):
        make = zpr_vt6230_pins.edge if kind == "angle" else zpr_vt6230_pins.time_edge
        p.ign_script[7][i] = make(at, start)
    positions = {652, 653, 1304, 1305}
    bad = []
    for i in range(1, 8193):
        if not pins.step(4000):  # 4 us: one angle step at 1/4 step per microsecond
            failures.append("angle step %d not run" % i)
            return
        k = i % 8192
        w1 = k >= 7964 or k <= 227
        w9 = 1024 <= k <= 2047
        want = (k, crank(k), (1 if w1 else 0) | (0x100 if w9 else 0), 2 if k in positions else 0)
        got = (p.apu_step, p.crank, p.windows, p.positions)
        if got != want:
            bad.append("step %d: %r, not %r" % (i, got, want))
        if i < 8192:
            check("capture count before the cycle ends", p.capture_count, 0)
            check("aux 2 count before the cycle ends", p.aux2_count, 0)
    failures.extend(bad[:10])
    print("angle cycle: %d steps, %d wrong" % (8192, len(bad)))
    # The cycle ended at 720 degrees: its train in the capture read of the next step.
    check("captured pulses", p.capture_count, len(TRAIN))
    for i, (s, e) in enumerate(TRAIN):
        check("pulse %d start" % i, p.capture_start[i], s * 32 * UNIT)
        check("pulse %d end" % i, p.capture_end[i], e * 32 * UNIT)
    check("no fourth pulse", p.capture_start[3], -UNIT)
    check("aux 2 pulses", p.aux2_count, len(AUX2_PULSES))
    for i, (s, length) in enumerate(AUX2_PULSES):
        check("aux 2 pulse %d start (angle)" % i, p.aux2_start[i], s * 32 * UNIT)
        check("aux 2 pulse %d end (time)" % i, p.aux2_end[i], length * 1e-6)
    check("no fourth aux 2 pulse", p.aux2_end[3], -1e-6)
    print("ignition train: %d pulses, %r" % (p.capture_count, [round(p.capture_start[i], 3) for i in range(3)]))


def main():
    pins = zpr_vt6230_pins.Pins(sys.argv[1])
    io_vector(pins, [100 * c + 7 for c in range(16)], 0xA5C3, 1e-3, 0.25, 100.0)
    io_vector(pins, [4095 - 50 * c for c in range(16)], 0x0F0F, 2e-3, 0.5, 10.0)
    print("io vectors: %d failures" % len(failures))
    angle_cycle(pins)
    pins.close()
    for f in failures:
        print("FAIL " + f)
    print("ok" if not failures else "failed")
    return 0 if not failures else 1


if __name__ == "__main__":
    sys.exit(main())

"""The host program of the HIL model's road: stands at the pins of the board's VT6230
while a sequence wires the model's variables (see sequences/hil_model_road.py). It
scripts pulse trains for ignition 1, aux 1, aux 2 and injection 1 (played every cycle),
then writes two input vectors, the second once the outputs of the first were right, and
checks the outputs the sequence made of them to the word. It stays at the pins (the
scripts keep playing) until SIGTERM. Usage: hil_model_host.py PINS."""
import signal
import sys
import time

import zpr_vt6230_pins as zp

DAC_MAX = 0.999755859
CLOCK = 20000000.0
# ADC counts, bit inputs, PWM input 1 (period, duty), frequency input 2; the last vector's
# bits end the sequence's wiring.
VECTORS = [([100 * c + 7 for c in range(16)], 0xA5C3, 1e-3, 0.25, 100.0),
           ([4095 - 50 * c for c in range(16)], 0x0F0F, 2e-3, 0.5, 10.0)]
# Ignition channel 1, aux 1 (7), aux 2 (8) and injection 1: angle steps and time edges
# (microseconds after the script's previous edge), at 4 us an angle step.
A, T = zp.edge, zp.time_edge
IGNITION = {0: [A(1000, True), T(150, False), T(450, True), T(302, False), A(5000, True), A(5100, False)],
            6: [A(2000, True), T(150, False), A(3000, True), T(1001, False)],
            7: [A(7000, True), A(7100, False), A(8000, True)]}
INJECTION = {0: [A(4000, True), T(150, False), A(8100, True)]}

stop = []


def dac_word(v):
    return int(min(max(v, 0.0), DAC_MAX) * 4294967300.0)


def pwm_measured(period, duty):
    n = int(period * CLOCK)
    return n / CLOCK, int(n * duty) / n


def pwm_word(period, duty):
    n = int(period * CLOCK)
    h = int(n * duty)
    return min(h, 0xFFFF) << 16 | min(n - h, 0xFFFF)


def freq_word(hz):
    n = int(CLOCK / hz + 1.0)
    return n & 0x1FFFFE if n < 0x200000 else 0x80000000


def expected(vector):
    counts, bits, period, duty, hz = vector
    p, d = pwm_measured(period, duty)
    return ([dac_word(1.0 - counts[c] / 4096.0) for c in range(12)], ~bits & 0xFFFF, pwm_word(p, 1.0 - d),
            freq_word(2.0 * (CLOCK / int(CLOCK / hz))))


def outputs(page):
    return list(page.dac), page.bits_out, page.timing_out[0], page.timing_out[1]


def main():
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    pins = zp.Pins(sys.argv[1])
    p = pins.page
    for ch, script in IGNITION.items():
        for i, e in enumerate(script):
            p.ign_script[ch][i] = e
    for ch, script in INJECTION.items():
        for i, e in enumerate(script):
            p.inj_script[ch][i] = e
    print("ready", flush=True)
    failures = 0
    for k, vector in enumerate(VECTORS):
        counts, bits, period, duty, hz = vector
        # The timing inputs and ADC counts first: the bits tell the sequence the vector is whole.
        p.in_period[0], p.in_duty[0] = period, duty
        p.in_frequency[1] = hz
        for c in range(16):
            p.adc[c] = counts[c]
        p.bits_in = bits
        want = expected(vector)
        got = outputs(p)
        deadline = time.monotonic() + 240
        while got != want and time.monotonic() < deadline and not stop:
            time.sleep(0.002)
            got = outputs(p)
        if got != want:
            failures += 1
            print("vector %d: outputs %r, not %r" % (k, got, want), flush=True)
    print("io vectors: %d failures" % failures, flush=True)
    while not stop:
        time.sleep(0.01)
    del p  # the page's view of the mapping goes before the mapping
    pins.close()
    print("left the pins", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())

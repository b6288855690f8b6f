"""Reference of the model-block signal generators, written from their description and
independent of the board code: prints the golden tables of mbi_siggen_test.cpp.

    /usr/bin/python3.11 mbi_siggen_reference.py
"""

PI = 3.141592653589793
TWO_PI = 6.283185307179586
HALF_PI = 1.570796326794897
INV_PI = 0.3183098861837907
INV_TWO_PI = 0.15915494309189535
TWO_OVER_PI = 0.6366197723675812
SIN_MAX = 3.14159
C = [1.0, -0.1666666666666667, 0.008333333333333333, -0.0001984126984126984,
     2.755731922398589e-06, -2.505210838544172e-08, 1.605904383682162e-10, -7.647163731819817e-13]


def clip_sin(inc):
    return SIN_MAX if inc > SIN_MAX else (-SIN_MAX if inc < -SIN_MAX else inc)


def sine(h, f, c, n, freqs=None):
    factor = h * TWO_PI
    inc = h * max(f, 0.0) * TWO_PI
    if c < -HALF_PI:
        angle, inc = -PI - c, -inc
    elif c >= HALF_PI:
        angle, inc = PI - c, -inc
    else:
        angle = c
    inc = clip_sin(inc)
    out = []
    for k in range(n):
        if freqs is not None:
            sign = 1.0 if inc >= 0.0 else -1.0
            inc = clip_sin(sign * max(freqs[k], 0.0) * factor)
        x = angle
        x2 = x * x
        acc = C[7]
        for coefficient in reversed(C[:7]):
            acc = coefficient + x2 * acc
        out.append(x * acc)
        angle = angle + inc
        if angle > HALF_PI:
            angle, inc = PI - angle, -inc
        elif angle < -HALF_PI:
            angle, inc = -PI - angle, -inc
    return out


def square(h, f, c, n):
    inc = min(max(f, 0.0) * h, 0.5)
    if c < 0.0:
        c += TWO_PI
    phase = c * INV_TWO_PI
    out = []
    for _ in range(n):
        if phase >= 1.0:
            phase -= 1.0
        p = phase
        phase += inc
        out.append(1.0 if p >= 0.5 else -1.0)
    return out


def sawtooth(h, f, c, n):
    dec = min(2.0 * h * max(f, 0.0), 1.0)
    value = c * INV_PI
    out = []
    for _ in range(n):
        out.append(value)
        value -= dec
        if value < -1.0:
            value += 2.0
    return out


def triangle(h, f, c, n):
    if c < -HALF_PI:
        value, inc = (c + PI) * -TWO_OVER_PI, -4.0 * h * f
    elif c >= HALF_PI:
        value, inc = (PI - c) * TWO_OVER_PI, -4.0 * h * f
    else:
        value, inc = c * TWO_OVER_PI, 4.0 * h * f
    out = []
    for _ in range(n):
        out.append(value)
        value += inc
        if value > 1.0:
            value, inc = 2.0 - value, -inc
        elif value < -1.0:
            value, inc = -2.0 - value, -inc
    return out


def seed_register(s):
    return (s + 8) & 0xFFFFFFFF if s >= 0xFFFFFFFC else (s + 4) & 0xFFFFFFFF


def advance(r):
    return ((r >> 1) | ((r ^ (r << 28)) & 0x40000000)) & 0xFFFFFFFF


def prbs(seed, n):
    r = seed_register(seed)
    out = []
    for _ in range(n):
        r = advance(r)
        out.append(1.0 if r & 1 else -1.0)
    return out


def noise(seed, n):
    r = seed_register(seed)
    s1 = s2 = s3 = 0.0
    out = []
    for _ in range(n):
        r = advance(r)
        x = 1.0 if r & 1 else -1.0
        w = x - 1.19 * s1 - 0.8948 * s2 - 0.5824 * s3
        y = 0.5824112 * (w + 1.5364010989011 * s1 + 2.04326923076923 * s2 + 1.71703296703297 * s3)
        s3, s2, s1 = s2, s1, w
        out.append(y)
    return out


def table(name, values):
    body = ", ".join(repr(v) for v in values)
    print(f"  {{\"{name}\", {{{body}}}}},")


if __name__ == "__main__":
    table("sine h=1e-3 f=50 c=0", sine(0.001, 50.0, 0.0, 12))
    table("sine h=1e-3 f=120 c=2", sine(0.001, 120.0, 2.0, 12))
    table("sine h=1e-3 f=30 c=-2", sine(0.001, 30.0, -2.0, 12))
    table("sine h=1e-3 f=1000 c=0.5", sine(0.001, 1000.0, 0.5, 12))
    table("square h=1e-3 f=100 c=0", square(0.001, 100.0, 0.0, 12))
    table("square h=1e-3 f=250 c=-pi/2", square(0.001, 250.0, -HALF_PI, 12))
    table("square h=1e-3 f=900 c=1", square(0.001, 900.0, 1.0, 12))
    table("sawtooth h=1e-3 f=100 c=pi", sawtooth(0.001, 100.0, PI, 12))
    table("sawtooth h=1e-4 f=3000 c=0.3", sawtooth(0.0001, 3000.0, 0.3, 12))
    table("triangle h=1e-3 f=50 c=pi", triangle(0.001, 50.0, PI, 12))
    table("triangle h=1e-3 f=80 c=-2", triangle(0.001, 80.0, -2.0, 12))
    table("triangle h=1e-3 f=-40 c=0.7", triangle(0.001, -40.0, 0.7, 12))
    table("prbs seed=0", prbs(0, 40))
    table("prbs seed=12345", prbs(12345, 40))
    table("prbs seed=0xFFFFFFFF", prbs(0xFFFFFFFF, 40))
    table("noise seed=1", noise(1, 12))
    table("noise seed=0xDEADBEEF", noise(0xDEADBEEF, 12))
    freqs = [50.0] * 4 + [0.0] * 4 + [50.0] * 4
    table("sine freeze h=1e-3 f=50,0,50 c=2", sine(0.001, 50.0, 2.0, 12, freqs))

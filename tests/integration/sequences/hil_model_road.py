# The HIL model's road: the sequence wires the model's inputs to its outputs through the
# variable manager, every model step: DAC c := 1 - ADC c (1-12), the bit outputs are the
# inverted bit inputs, PWM output 1 has input 1's period and the complementary duty, and
# frequency output 2 twice input 2's frequency. A host program at the board's pins sets
# the inputs and checks the outputs. For each row of capture types the sequence sets the
# model's types, lets three cycles of the angle unit pass (the first may mix the modes)
# and prints the pulses the model captured. It ends once the rows are done and the bit
# inputs have been its argument (the host's last vector), as a number.
import variable

UNIT = 0.00274658203  # a captured angle's unit (degrees)
ROWS = [(3, 4, 2, 1), (4, 3, 0, 2)]  # types of ignition 1-6, aux 1, aux 2, injection
CHANNELS = [("ignition 1", "Ignition 1"), ("aux 1", "Aux 1"), ("aux 2", "Aux 2"), ("injection 1", "Injection 1")]


def model(path):
    return variable.Variable("Model Root/" + path)


adc = [model("ADC/Out1[1,%d]" % c) for c in range(1, 13)]
dac = [model("DAC/In1[1,%d]" % c) for c in range(1, 13)]
bits_in, bits_out = model("Bits In/Out1"), model("Bits Out/In1")
pwm_in = model("PWM In 1/Period"), model("PWM In 1/Duty")
pwm_out = model("PWM Out 1/Period"), model("PWM Out 1/Duty")
freq_in, freq_out = model("Frequency In 2/Out1"), model("Frequency Out 2/In1")
cycles = model("APU/Cycles")
types = [model(name + "/Capture Type") for _, name in CHANNELS]


def wire():
    """The model's outputs from its inputs; the bit inputs seen."""
    for i in range(12):
        dac[i].Value = 1.0 - adc[i].Value
    b = int(bits_in.Value)
    bits_out.Value = ~b & 0xFFFF
    pwm_out[0].Value = pwm_in[0].Value
    pwm_out[1].Value = 1.0 - pwm_in[1].Value
    freq_out.Value = 2.0 * freq_in.Value
    return b


def unit_of(group, t):
    """The end values' unit of a group in capture type t, and whether it is a time."""
    if group == 3:
        return {1: (4e-6, True), 2: (1e-6, True)}.get(t, (UNIT, False))
    return {3: (4e-6, True), 4: (1e-6, True)}.get(t, (UNIT, False))


def report(row):
    for g, (label, name) in enumerate(CHANNELS):
        n = int(model(name + "/Count").Value)
        unit, is_time = unit_of(g, row[g])
        starts = [int(round(model("%s/Start[1,%d]" % (name, i + 1)).Value / UNIT)) for i in range(min(n, 8))]
        if is_time:
            ends = ["%d" % int(round(model("%s/End[1,%d]" % (name, i + 1)).Value * 1e6)) for i in range(min(n, 8))]
        else:
            ends = ["%d" % int(round(model("%s/End[1,%d]" % (name, i + 1)).Value / unit)) for i in range(min(n, 8))]
        print("%s type %d: %d pulses, starts %s, ends %s%s" % (label, row[g], n, " ".join(["%d" % s for s in starts]),
                                                              " ".join(ends), " us" if is_time else ""))


def MainGenerator(arg=None):
    last = int(arg, 0)
    seen = False
    for row in ROWS:
        for g in range(4):
            types[g].Value = row[g]
        c0 = cycles.Value
        while cycles.Value < c0 + 3:
            seen = wire() == last or seen
            yield
        report(row)
    while not seen:
        seen = wire() == last
        yield
    wire()
    print("hil model road: wired until the bits were 0x%04X" % last)

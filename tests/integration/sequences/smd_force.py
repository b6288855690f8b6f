# The smd model pushed by a sequence: a constant force on the mass, one model step per
# yield until it has settled, then where it came to rest against where it should.
import variable


def model(path):
    return variable.Variable("Model Root/" + path)


def MainGenerator(arg=None):
    force, position = model("Force/Value"), model("Plant/Position")
    print("smd: force %.1f N, position %.4f m" % (force.Value, position.Value))
    force.Value = 8.0
    print("smd: force -> 8.0 N")
    for _ in range(3000):
        yield
    rest = force.Value / model("Plant/Stiffness").Value
    settled = abs(position.Value - rest) < 0.002
    print("smd: position %.4f m, %s at %.3f m" % (position.Value, "settled" if settled else "not settled", rest))
    print("smd: done")

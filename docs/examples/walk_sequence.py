# Publishes two variables for the documented walk script, then ends.
import zprlib.dynamicvariable

gain = zprlib.dynamicvariable.DynamicVariable("walk_gain")
offset = zprlib.dynamicvariable.DynamicVariable("walk_offset")


def MainGenerator(arg=None):
    print("walk: argument %r" % (arg,))
    gain.Value = 2.5
    offset.Value = -1.0
    yield

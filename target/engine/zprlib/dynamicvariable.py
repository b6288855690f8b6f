"""Dynamic variables: Float64 values that live on the board outside the model and are
published to the host, which lists, reads and writes them.

The board's variable module puts _DynamicVariable (the type variable.DynamicVariable)
and DynamicVariableError into this module when it starts. Create dynamic variables
while the sequence imports; one created later still works, after a warning.
"""


def DynamicVariable(VariableName, Value=None):
    """A new dynamic variable named VariableName, 0.0 or Value at first.

    The result is a variable.DynamicVariable: its Value attribute reads and writes the
    value, and the stimulus and watcher libraries take it wherever they take a Variable.
    """
    var = _DynamicVariable(VariableName)  # noqa: F821 (set by the board's variable module)
    if Value is not None:
        var.Value = Value
    return var

# On either processor of the pair: the other processor's model variables through remote
# Variables made in the import. Every step it prints its own task count with the
# partner's task count and output as it read them; at the step its argument names it
# writes the partner's input through one of two Variables that share one element. Every
# record ends with '|'. At the end it has the service print its elements.
import variable
import vtzprsysmodule

_own = vtzprsysmodule._GetApplicationname().replace("\\", "/").rsplit("/", 1)[-1].lower()
if _own.startswith("pi_3626_sl"):
    PARTNER, OUT = "pt1_3626_sl", "Model Root/PT1/Out1"
else:
    PARTNER, OUT = "pi_3626_sl", "Model Root/PI/Out1"

their_out = variable.Variable(PARTNER + "/" + OUT)
their_calls = variable.Variable(PARTNER.upper() + "/Timer Task 1/Task calls")
their_input = variable.Variable(PARTNER + "/Model Root/Input/Value")
their_input_again = variable.Variable(PARTNER + "/Model Root/Input/Value")
my_calls = variable.Variable("Timer Task 1/Task calls")

refused = []
for path in (PARTNER + "/Model Root/Nothing/Value", "nobody_3626/Model Root/Input/Value"):
    try:
        variable.Variable(path)
        refused.append("made " + path)
    except variable.VariableError as e:
        refused.append(str(e))


def MainGenerator(arg=None):
    value, at, steps = arg
    for text in refused:
        print("refused %s|" % text)
    for k in range(steps):
        print("read %d %d %r %r %r|" % (my_calls.Value, their_calls.Value, their_out.Value,
                                        their_input.Value, their_input_again.Value))
        if k == at:
            their_input.Value = value
            print("wrote %d %r|" % (my_calls.Value, value))
        yield
    try:
        variable.Variable(PARTNER + "/" + OUT)
        print("late made|")
    except variable.VariableError as e:
        print("late %s|" % e)
    vtzprsysmodule._PrintRemoteVariableInfo()
    print("done|")

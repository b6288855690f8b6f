# On either end of the chain A - B - C: the other end's lag through remote Variables made
# in the import, relayed by the middle processor. Every step it prints its own task count
# with the other end's task count, output and input as it read them; at the step its
# argument names it writes the other end's input. Every record ends with '|'.
import variable
import vtzprsysmodule

_own = vtzprsysmodule._GetApplicationname().replace("\\", "/").rsplit("/", 1)[-1].lower()
PARTNER = "mp_chain_c" if _own.startswith("mp_chain_a") else "mp_chain_a"

their_out = variable.Variable(PARTNER + "/Model Root/PT1/Out1")
their_calls = variable.Variable(PARTNER + "/Timer Task 1/Task calls")
their_input = variable.Variable(PARTNER + "/Model Root/Input/Value")
my_calls = variable.Variable("Timer Task 1/Task calls")


def MainGenerator(arg=None):
    value, at, steps = arg
    for k in range(steps):
        print("read %d %d %r %r|" % (my_calls.Value, their_calls.Value, their_out.Value, their_input.Value))
        if k == at:
            their_input.Value = value
            print("wrote %d %r|" % (my_calls.Value, value))
        yield
    vtzprsysmodule._PrintRemoteVariableInfo()
    print("done|")

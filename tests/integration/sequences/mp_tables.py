# The multiprocessor service's elements on this processor, printed as board messages.
import vtzprsysmodule


def MainGenerator(arg=None):
    vtzprsysmodule._PrintRemoteVariableInfo()
    yield

# The CAN road through zprlib's classes: the exchange of can_road.py, with messages that
# register themselves with their settings, sends that wait for the model's block, and
# receptions counted by the message.
from zprlib import can

controller = can.Controller("Model Root/CAN MM 1")
out = controller.Message(0x123, DLC=4, Name="out")
inp = controller.Message(0x124, Name="in")
try:
    controller.Message(0x125)
    print("can road: a third message was lent a slot")
except can.canmmerror as e:
    print("can road: a third message: %s" % str(e).split("\n")[0])


def MainGenerator(arg=None):
    first = True
    while not inp.Pending():
        if out.Send(0xDEADBEEF) and first:
            print("can road: 0x123 requested, ready %s" % out.IsReady)
            yield
            print("can road: after a model step, ready %s" % out.IsReady)
            first = False
        yield inp.WaitReceive(20)  # sent again every 20 steps until the host answers
    frames = inp.Receive()
    r = inp.RX
    print("can road: received 0x%X dlc %d data 0x%X counter %d stamped %s status %d (%d new)"
          % (inp.ID, inp.DLC, r.Data, r.Counter, r.TimeStamp > 0.0, r.Status, frames))
    yield out.WaitReady()
    out.Send(r.Data, inp.DLC)
    yield out.WaitReady()
    print("can road: echoed, %d frames sent" % out.TX.Counter)

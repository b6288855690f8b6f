# The CAN road: two messages lent by the model's CAN block on the VT6442's channel 0. The
# sequence sends 0x123 until the host answers with 0x124, then sends what it received
# back on 0x123 and ends. A third message finds no free slot (the block has two).
import canmmbaselib as c

controller = c.controller("Model Root/CAN MM 1")
channel = c.channel(controller)


def new_message():
    m = c.message(channel)
    m.TX = c.messagetx(channel)
    m.RX = c.messagerx(channel)
    return m


def registered(ident):
    m = new_message()
    channel._RegisterMessage(m)
    m.ID = ident
    return m


out = registered(0x123)
inp = registered(0x124)
try:
    channel._RegisterMessage(new_message())
    print("can road: a third message was lent a slot")
except c.canmmerror as e:
    print("can road: a third message: %s" % str(e).split("\n")[0])


def MainGenerator(arg=None):
    out.DLC = 4
    out.TX.Data = 0xDEADBEEF
    first = True
    while inp.RX.Counter == 0:
        if out.TX.IsReady:
            channel._TransmitMessage(out)
            if first:
                print("can road: 0x123 requested, ready %s" % out.TX.IsReady)
                yield
                print("can road: after a model step, ready %s" % out.TX.IsReady)
                first = False
        for _ in range(20):  # again every 20 steps until the host answers
            yield
    channel._ReceiveMessage(inp)
    r = inp.RX
    print("can road: received 0x%X dlc %d data 0x%X counter %d stamped %s status %d"
          % (inp.ID, inp.DLC, r.Data, r.Counter, r.TimeStamp > 0.0, r.Status))
    out.DLC = inp.DLC
    out.TX.Data = r.Data
    while not out.TX.IsReady:
        yield
    channel._TransmitMessage(out)
    while not out.TX.IsReady:
        yield
    print("can road: echoed, %d frames sent" % out.TX.Counter)

# Answers the first frame 0x100 on channel 0 of the VT6442 in slot 3 with 0x101 and the same
# data, through two slots of the model's CAN block (can_road_3626), then ends.
import canmmbaselib as c

channel = c.channel(c.controller("Model Root/CAN MM 1"))


def registered(ident):
    m = c.message(channel)
    m.TX = c.messagetx(channel)
    m.RX = c.messagerx(channel)
    channel._RegisterMessage(m)
    m.ID = ident
    return m


request = registered(0x100)
answer = registered(0x101)


def MainGenerator(arg=None):
    print("can answer: waiting for 0x100")
    while request.RX.Counter == 0:
        yield  # one model step
    channel._ReceiveMessage(request)
    answer.DLC = request.DLC
    answer.TX.Data = request.RX.Data
    while not answer.TX.IsReady:
        yield
    channel._TransmitMessage(answer)
    while not answer.TX.IsReady:
        yield
    print("can answer: answered with 0x101, data 0x%X" % request.RX.Data)

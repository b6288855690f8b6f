"""CAN messages for sequences, on the board's canmmbaselib.

The model's CAN multi-message blocks lend message slots to sequences; a Controller is
one of them, named as in the model. A Message holds one slot from its construction
until UnRegister() or until it is freed (the board also takes the slots of a removed
sequence back). The model's block sends what a message asks for and fills in what it
receives, between the sequence's steps, so a sequence waits by yielding:

    from zprlib import can
    ctl = can.Controller("Model Root/CAN MM 1")
    out = ctl.Message(0x123, DLC=4)
    inp = ctl.Message(0x124)

    def MainGenerator():
        out.Send(0xDEADBEEF)
        yield inp.WaitReceive()
        if inp.Receive():
            print(hex(inp.RX.Data), inp.RX.TimeStamp)

Errors of the slots and records are canmmerror, out-of-range values ValueError.
"""

import canmmbaselib as _base

ftSTD = _base.ftSTD
ftEXT = _base.ftEXT
undefined = _base.undefined
canmmerror = _base.canmmerror

_COUNTER_MASK = 0xFFFFFFFF


class MessageTX(_base.messagetx):
    """A message's transmit record: Data, Counter, DelayTime, IsReady."""


class MessageRX(_base.messagerx):
    """A message's receive record: Data, Counter, Status, TimeStamp, DeltaTime."""


class Channel(_base.channel):
    """The road from a controller's slots to messages: Channel(Controller)."""

    def Message(self, ID, Format=ftSTD, DLC=8, Name=None):
        """A new message on this channel, registered (see Message)."""
        return Message(self, ID, Format, DLC, Name)


def _channel_of(controller):
    # One channel per controller. The cycle between the two goes with the sequence's
    # other cycles when the board removes it.
    channel = controller._Channels.get("")
    if channel is None:
        channel = Channel(controller)
        controller._Channels[""] = channel
    return channel


class Controller(_base.controller):
    """A CAN controller of the model configured for sequences: Controller(Name)."""

    def Channel(self):
        """The controller's channel (always the same object)."""
        return _channel_of(self)

    def Message(self, ID, Format=ftSTD, DLC=8, Name=None):
        """A new message on the controller's channel, registered (see Message)."""
        return Message(self, ID, Format, DLC, Name)


class Message(_base.message):
    """Message(Channel, ID, Format=ftSTD, DLC=8, Name=None): a CAN message with its
    transmit and receive records, registered at once on the channel (or a controller's
    channel). ID, Format and DLC are those of the frames it sends and waits for; a
    value out of range raises ValueError and gives the slot back.
    """

    def __init__(self, Channel, ID, Format=ftSTD, DLC=8, Name=None):
        if isinstance(Channel, _base.controller):
            Channel = _channel_of(Channel)
        _base.message.__init__(self, Channel)
        self.TX = MessageTX(Channel)
        self.RX = MessageRX(Channel)
        Channel._RegisterMessage(self)
        try:
            # The format first: it decides which identifiers are valid.
            self.Format = Format
            self.ID = ID
            self.DLC = DLC
            if Name is not None:
                self.Name = Name
        except BaseException:
            # Not left to the freeing: a caller that keeps the exception keeps us.
            self.UnRegister()
            raise
        self._seen = 0

    @property
    def IsReady(self):
        """True when the model's block has sent the last frame asked for."""
        return self.TX.IsReady

    def Send(self, Data=None, DLC=None):
        """Asks the model's block to send a frame, with new DLC and Data if given.

        False, and nothing changed, while the previous frame is still waiting to be
        sent (its data would otherwise be overwritten before it left); True when asked.
        """
        tx = self.TX
        if not tx.IsReady:
            return False
        if DLC is not None:
            self.DLC = DLC
        if Data is not None:
            tx.Data = Data
        tx.Channel._TransmitMessage(self)
        return True

    def Receive(self):
        """The number of frames received since the last call (0: none); RX holds the
        newest one's values."""
        rx = self.RX
        rx.Channel._ReceiveMessage(self)
        count = rx.Counter
        new = (count - self._seen) & _COUNTER_MASK
        self._seen = count
        return new

    def Pending(self):
        """The number of frames received since the last Receive(), which it leaves."""
        return (self.RX.Counter - self._seen) & _COUNTER_MASK

    def WaitReady(self, Steps=None):
        """A generator to yield: ends when IsReady, or after Steps model steps.
        Its result (with yield from) is IsReady."""
        return (yield from _wait(lambda: self.IsReady, Steps))

    def WaitReceive(self, Steps=None):
        """A generator to yield: ends when a frame has arrived since the last
        Receive(), or after Steps model steps; Receive() then tells. Its result (with
        yield from) is the number of frames waiting."""
        return (yield from _wait(self.Pending, Steps))

    def __repr__(self):
        if self._Index < 0:
            return "<zprlib.can.Message %r, not registered>" % self.Name
        return "<zprlib.can.Message %r ID 0x%X %s DLC %d slot %d>" % (
            self.Name, self.ID, "ext" if self.Format == ftEXT else "std", self.DLC, self._Index)


def _wait(condition, steps):
    done = condition()
    count = 0
    while not done and (steps is None or count < steps):
        yield
        count += 1
        done = condition()
    return done

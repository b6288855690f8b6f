"""Client of the host servers' objects on the session bus, for scripts.

    manager = connect()
    board = manager.GetBoard("demo0")
    seq = board.Sequences.Create(...)
    seq.Start(args)

Objects are called by their members' names; properties read and write as attributes.
Sinks are callables (or objects or dicts of callables) connected with advise(); they run on
a worker thread and may call the server. A failure raises ComError with the HRESULT, the
description and the source the server gave.
"""

import asyncio
import inspect
import itertools
import os
import threading
import weakref

from dbus_next import Variant
from dbus_next.aio import MessageBus
from dbus_next.errors import DBusError
from dbus_next.service import ServiceInterface, method

from . import registry

__all__ = ["ComError", "Dispatch", "connect", "bus_name_for_progid", "RPC_E_SERVER_UNAVAILABLE", "RPC_E_DISCONNECTED",
           "DISP_E_TYPEMISMATCH", "IID_IRTSequenceEvents", "IID_IRTSequencesEvents", "IID_IRTVariablesEvents"]

OBJECT_INTERFACE = "org.zephrun.Com"
CLASS_INTERFACE = "org.zephrun.Com.ClassObject"
ERROR_PREFIX = "org.zephrun.Com.Error.HR_"
DEFAULT_PROGID = "ZephrunManagerServer.ZephrunManagerServer.1.8"

E_FAIL = 0x80004005
RPC_E_SERVER_UNAVAILABLE = 0x800706BA
RPC_E_DISCONNECTED = 0x80010108
CO_E_SERVER_STOPPING = 0x80080008
DISP_E_TYPEMISMATCH = 0x80020005

# The event interfaces of the test manager server, for Dispatch.advise.
IID_IRTSequenceEvents = "{B8CD8975-05E9-44CE-996F-6175AACB969B}"  # one sink per sequence
IID_IRTSequencesEvents = "{D4E063F7-AC5A-4D39-8FE1-E07E36047DB0}"  # a board's sequence collection
IID_IRTVariablesEvents = "{936BC15C-8074-43FD-8579-EFF95D6B8AFC}"  # a board's variable collection
_PEER_GONE = {
    "org.freedesktop.DBus.Error.ServiceUnknown", "org.freedesktop.DBus.Error.NameHasNoOwner",
    "org.freedesktop.DBus.Error.NoReply", "org.freedesktop.DBus.Error.Disconnected",
    "org.freedesktop.DBus.Error.Timeout", "org.freedesktop.DBus.Error.TimedOut",
}


class ComError(Exception):
    """A failed call: hresult (unsigned, 0x80004005 and the like), the server's description
    and source."""

    def __init__(self, hresult, description="", source=""):
        super().__init__("0x%08X %s" % (hresult, description))
        self.hresult = hresult
        self.description = description
        self.source = source


def _com_error(err):
    name, text = err.type, err.text or ""
    if name.startswith(ERROR_PREFIX):
        source, sep, description = text.partition("\n")
        if not sep:
            source, description = "", text
        return ComError(int(name[len(ERROR_PREFIX):], 16), description, source)
    if name in _PEER_GONE:
        return ComError(RPC_E_SERVER_UNAVAILABLE, text, name)
    if name in ("org.freedesktop.DBus.Error.UnknownObject", "org.freedesktop.DBus.Error.UnknownInterface"):
        return ComError(RPC_E_DISCONNECTED, text, name)
    return ComError(E_FAIL, text, name)


def bus_name_for_progid(progid):
    """The well-known bus name under which the local server of progid answers."""
    elements = []
    for e in progid.split("."):
        if not e:
            continue
        e = "".join(c if (c.isascii() and (c.isalnum() or c == "_")) else "_" for c in e)
        elements.append("_" + e if e[0].isdigit() else e)
    return ".".join(["org.zephrun.Com.Server"] + elements)


def _signatures(sig):
    """Splits a signature into its complete types."""
    out, i = [], 0
    while i < len(sig):
        j, depth = i, 0
        while True:
            c = sig[j]
            if c in "({":
                depth += 1
            elif c in ")}":
                depth -= 1
            j += 1
            if depth == 0 and c != "a":
                break
        out.append(sig[i:j])
        i = j
    return out


class _Client:
    """One bus connection served by an event loop on a thread of its own."""

    def __init__(self, address=None):
        self.loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self.loop.run_forever, name="zprcom-bus", daemon=True)
        self._thread.start()
        async def open_bus():  # the bus takes the loop it is made on
            return await MessageBus(bus_address=address).connect()
        self.bus = self.run(open_bus())
        self.proxies = weakref.WeakValueDictionary()
        self._paths = itertools.count(1)
        self.exports = {}

    def run(self, coro):
        if threading.current_thread() is self._thread:
            raise RuntimeError("a bus call from the bus thread itself")
        return asyncio.run_coroutine_threadsafe(coro, self.loop).result()

    async def call(self, peer, path, interface, member, signature="", body=()):
        from dbus_next import Message, MessageType
        reply = await self.bus.call(Message(destination=peer, path=path, interface=interface, member=member,
                                            signature=signature, body=list(body)))
        if reply.message_type == MessageType.ERROR:
            raise _com_error(DBusError(reply.error_name, reply.body[0] if reply.body else "", reply))
        return reply

    def to_wire(self, value, sig, peer):
        if sig == "v":
            return self.to_variant(value, peer)
        if sig == "o":
            return self.path_for(value, peer)
        if sig.startswith("a") and sig != "ay":
            return [self.to_wire(v, sig[1:], peer) for v in value]
        if sig == "ay":
            return bytes(value)
        if sig == "b":
            return bool(value)
        if sig == "d":
            return float(value)
        if sig == "i" and 2**31 <= int(value) < 2**32:
            return int(value) - 2**32  # an HRESULT in its usual unsigned form
        if sig in "iuxtnqy":
            return int(value)
        if sig == "s":
            return str(value)
        return value

    def to_variant(self, value, peer):
        if value is None:
            return Variant("g", "")
        if isinstance(value, Variant):
            return value
        if isinstance(value, bool):
            return Variant("b", value)
        if isinstance(value, int):
            return Variant("i" if -2**31 <= value < 2**31 else "x", value)
        if isinstance(value, float):
            return Variant("d", value)
        if isinstance(value, str):
            return Variant("s", value)
        if isinstance(value, (bytes, bytearray)):
            return Variant("ay", bytes(value))
        if isinstance(value, (list, tuple)):
            return Variant("av", [self.to_variant(v, peer) for v in value])
        if isinstance(value, Dispatch):
            return Variant("o", self.path_for(value, peer))
        raise TypeError("no bus value for %r" % (value,))

    def path_for(self, value, peer):
        if value is None:
            return "/"
        if isinstance(value, Dispatch) and value._peer == peer and value._path.startswith("/o/"):
            return "/r/" + value._path[3:]  # the peer's own object goes home as itself
        raise TypeError("only the peer's own objects can be passed")

    def from_wire(self, value, sig, peer):
        if isinstance(value, Variant):
            return self.from_wire(value.value, value.signature, peer)
        if sig == "g":
            return None
        if sig == "o":
            return self.proxy(peer, value)
        if sig == "(i)":
            return ComError(value[0] & 0xFFFFFFFF)
        if sig.startswith("a") and sig != "ay":
            return [self.from_wire(v, sig[1:], peer) for v in value]
        return value

    def proxy(self, peer, path):
        if path == "/":
            return None
        key = (peer, path)
        found = self.proxies.get(key)
        if found is None:
            found = Dispatch(self, peer, path)
            self.proxies[key] = found
        found._handouts[0] += 1  # given back by the Release, which covers only these
        return found


class Dispatch:
    """A remote object: members by name, properties as attributes."""

    def __init__(self, client, peer, path):
        object.__setattr__(self, "_client", client)
        object.__setattr__(self, "_peer", peer)
        object.__setattr__(self, "_path", path)
        object.__setattr__(self, "_members", None)
        object.__setattr__(self, "_alive", True)
        object.__setattr__(self, "_handouts", [0])
        weakref.finalize(self, _release, client, peer, path, self._handouts)

    def _describe(self):
        """The object's members: bus name -> (interface, in signature, out signature)."""
        if self._members is None:
            node = self._client.run(self._client.bus.introspect(self._peer, self._path))
            members = {}
            for iface in node.interfaces:
                if not iface.name.startswith("org.zephrun.") or iface.name.startswith(OBJECT_INTERFACE):
                    continue
                for m in iface.methods:
                    members[m.name] = (iface.name, "".join(a.signature for a in m.in_args),
                                       "".join(a.signature for a in m.out_args))
            object.__setattr__(self, "_lower", {m.lower(): m for m in members})
            object.__setattr__(self, "_members", members)
        return self._members

    def _member(self, name):
        """The member's bus name, found without regard to letter case as IDispatch does."""
        members = self._describe()
        return name if name in members else self._lower.get(name.lower())

    def _call(self, member, *args):
        iface, insig, outsig = self._describe()[member]
        types = _signatures(insig)
        if len(args) != len(types):
            raise TypeError("%s takes %d arguments" % (member, len(types)))
        c = self._client
        try:
            body = [c.to_wire(a, t, self._peer) for a, t in zip(args, types)]
        except (TypeError, ValueError, OverflowError) as e:
            raise ComError(DISP_E_TYPEMISMATCH, "%s: %s" % (member, e)) from None
        reply = c.run(c.call(self._peer, self._path, iface, member, insig, body))
        outs = [c.from_wire(v, t, self._peer) for v, t in zip(reply.body, _signatures(outsig))]
        return outs[-1] if len(outs) == 1 else (tuple(outs) if outs else None)

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)
        method = self._member(name)
        if method:
            return lambda *args: self._call(method, *args)
        getter = self._member("get_" + name)
        if getter:
            return self._call(getter)
        raise AttributeError(name)

    def __setattr__(self, name, value):
        setter = self._member("put_" + name)
        if setter:
            self._call(setter, value)
        else:
            raise AttributeError(name)

    def __iter__(self):
        """A collection's elements, through its enumerator (_NewEnum)."""
        if not self._member("get__NewEnum"):
            raise TypeError("the object is no collection")
        enumerator = self._call(self._member("get__NewEnum"))
        while True:
            item, fetched = enumerator.Next(1)
            if not fetched:
                return
            yield item

    def __len__(self):
        """A collection's Count."""
        if not self._member("get_Count"):
            raise TypeError("the object is no collection")
        return self._call(self._member("get_Count"))

    def __getitem__(self, index):
        """A collection's Item(index): by position or by name."""
        if not self._member("Item"):
            raise TypeError("the object is no collection")
        try:
            return self._call(self._member("Item"), index)
        except ComError as e:
            if isinstance(index, int) and e.hresult == 0x80070057:  # E_INVALIDARG: no such element
                raise IndexError(index) from e
            raise KeyError(index) from e

    def __bool__(self):
        return True

    def __eq__(self, other):
        return isinstance(other, Dispatch) and (self._peer, self._path) == (other._peer, other._path)

    def __hash__(self):
        return hash((self._peer, self._path))

    def GetTypeInfoCount(self):
        """The object's type information count (0: names are resolved through its tables)."""
        c = self._client
        return c.run(c.call(self._peer, self._path, OBJECT_INTERFACE, "GetTypeInfoCount")).body[0]

    def advise(self, iid, sink):
        """Connects sink to the event interface iid ("{...}"): an object with the event methods,
        a dict of name -> callable, or one callable taking (name, *args). Returns a
        connection with unadvise()."""
        c = self._client
        reply = c.run(c.call(self._peer, self._path, OBJECT_INTERFACE, "Describe", "s", [iid]))
        iface_name, members = reply.body
        path = "/sink/%d" % next(c._paths)
        c.exports[path] = interface = _sink_interface(c, self._peer, iface_name, members, sink)
        c.bus.export(path, interface)
        try:
            cookie = c.run(c.call(self._peer, self._path, OBJECT_INTERFACE, "Advise", "so", [iid, path])).body[0]
        except ComError:
            c.bus.unexport(path)
            del c.exports[path]
            raise
        return _Connection(self, iid, cookie, path)


class _Connection:
    """A sink connected by Dispatch.advise."""

    def __init__(self, obj, iid, cookie, path):
        self.obj, self.iid, self.cookie, self.path = obj, iid, cookie, path

    def unadvise(self):
        """Disconnects the sink; the server calls it no more."""
        c = self.obj._client
        c.run(c.call(self.obj._peer, self.obj._path, OBJECT_INTERFACE, "Unadvise", "su", [self.iid, self.cookie]))
        c.bus.unexport(self.path)
        c.exports.pop(self.path, None)


def _release(client, peer, path, handouts):
    from dbus_next import Message, MessageFlag

    def send():
        client.bus.send(Message(destination=peer, path=path, interface=OBJECT_INTERFACE, member="Release",
                                signature="t", body=[handouts[0]], flags=MessageFlag.NO_REPLY_EXPECTED))
    try:
        client.loop.call_soon_threadsafe(send)
    except RuntimeError:
        pass


def _sink_interface(client, peer, iface_name, members, sink):
    """A bus interface serving the event methods by calling sink on a worker thread. An event
    the sink has no handler for is answered at once: the server waits for that answer."""

    def handler_for(name):
        if isinstance(sink, dict):
            return sink.get(name) or None
        if callable(sink) and not hasattr(sink, name):
            return lambda *a: sink(name, *a)
        return getattr(sink, name, None)

    namespace = {}
    for name, insig, outsig in members:
        types = _signatures(insig)
        outs = _signatures(outsig)

        def make(name=name, types=types, outs=outs):
            async def serve(self, *args):
                py = [client.from_wire(a, t, peer) for a, t in zip(args, types)]
                handler = handler_for(name)
                try:
                    result = None if handler is None else \
                        await asyncio.get_running_loop().run_in_executor(None, lambda: handler(*py))
                except ComError as e:
                    raise DBusError(ERROR_PREFIX + "%08X" % (e.hresult & 0xFFFFFFFF),
                                    e.source.replace("\n", " ") + "\n" + e.description)
                except Exception as e:  # the server sees a failure, not a hang
                    raise DBusError(ERROR_PREFIX + "%08X" % E_FAIL, "sink\n" + repr(e))
                if not outs:
                    return None
                return client.to_wire(result, outs[0], peer)

            params = [inspect.Parameter("self", inspect.Parameter.POSITIONAL_ONLY)]
            params += [inspect.Parameter("a%d" % i, inspect.Parameter.POSITIONAL_ONLY, annotation=t)
                       for i, t in enumerate(types)]
            serve.__signature__ = inspect.Signature(params, return_annotation=outs[0] if outs else None)
            serve.__name__ = name
            return method(name=name)(serve)

        namespace[name] = make()

    cls = type("Sink", (ServiceInterface,), namespace)
    return cls(iface_name)


_default_client = None
_client_lock = threading.Lock()


def _client():
    global _default_client
    with _client_lock:
        if _default_client is None:
            _default_client = _Client()
        return _default_client


def connect(progid=DEFAULT_PROGID, clsid=None, timeout=30.0):
    """The object of the local server registered as progid, started by the bus if need be.
    An activation that meets a server on its way out is retried."""
    import time
    c = _client()
    clsid = clsid or registry.clsid_of_progid(progid)
    if not clsid:
        raise ComError(0x800401F3, "class not registered: " + progid)  # CO_E_CLASSSTRING
    deadline = time.monotonic() + timeout
    name = bus_name_for_progid(progid)
    while True:
        try:
            reply = c.run(c.call(name, "/ClassObject", CLASS_INTERFACE, "CreateInstance", "s", [clsid]))
            return c.proxy(reply.sender, reply.body[0])
        except ComError as e:
            retry = e.hresult in (CO_E_SERVER_STOPPING, RPC_E_SERVER_UNAVAILABLE, RPC_E_DISCONNECTED)
            if not retry or time.monotonic() > deadline:
                raise
            time.sleep(0.02)

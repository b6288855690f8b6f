// Client side of remote objects.
#include "proxy.hpp"

namespace zpr::com::bus {

namespace {

// Turns calls on a local interface pointer into bus messages to one peer's object path, and the
// replies back into VARIANTs and HRESULTs. Waiting and non-waiting calls share makeCall, which
// finds an interface table, converts the arguments and builds the message, and readResult, which
// decodes the reply with the same member entry. Where no table has the member, both use a generic
// variant form. Connection points add only the event interface id and go through the owner's
// callObject. When a proxy dies, one Release returns its counted hand-outs together, unless the
// peer has departed.
class RemoteConnectionPoint final : public Object<RemoteConnectionPoint, IConnectionPoint> {
 public:
  RemoteConnectionPoint(ComPtr<RemoteObject> owner, REFIID iid) : owner_(std::move(owner)), iid_(iid) {}
  HRESULT GetConnectionInterface(IID* iid) override {
    if (!iid) return E_POINTER;
    *iid = iid_;
    return S_OK;
  }
  HRESULT GetConnectionPointContainer(IConnectionPointContainer** out) override {
    if (!out) return E_POINTER;
    *out = static_cast<IConnectionPointContainer*>(owner_.get());
    // This reference belongs to the caller, separate from the one owner_ holds.
    owner_->AddRef();
    return S_OK;
  }
  HRESULT Advise(IUnknown* sink, DWORD* cookie) override {
    if (!cookie) return E_POINTER;
    *cookie = 0;
    if (!sink) return E_POINTER;
    Channel& ch = owner_->channel();
    // The sink is served from this thread; the server holds it until it unadvises or goes.
    const std::string path = ch.exportObject(sink, owner_->peer());
    std::optional<sdbus::MethodReply> reply;
    const HRESULT h = owner_->callObject(
        "Advise", [&](sdbus::MethodCall& c) { c << toString(iid_) << sdbus::ObjectPath(path); }, reply);
    if (FAILED(h)) {
      // The export counted the peer as a holder, so a failed Advise takes that one count back;
      // otherwise the sink would stay held for a connection that was not made.
      ch.dropHolder(path, owner_->peer(), 1);
      return h;
    }
    std::uint32_t c = 0;
    *reply >> c;
    *cookie = c;
    return S_OK;
  }
  HRESULT Unadvise(DWORD cookie) override {
    std::optional<sdbus::MethodReply> reply;
    // The interface id goes along with the cookie because the owner's connection points all share
    // one remote method.
    return owner_->callObject(
        "Unadvise", [&](sdbus::MethodCall& c) { c << toString(iid_) << std::uint32_t(cookie); }, reply);
  }
  HRESULT EnumConnections(void** out) override {
    if (out) *out = nullptr;
    return E_NOTIMPL;
  }

 private:
  ComPtr<RemoteObject> owner_;
  IID iid_;
};

}  // namespace

RemoteObject::RemoteObject(std::shared_ptr<Channel> channel, std::string peer, std::string path,
                           const InterfaceInfo* table)
    : channel_(std::move(channel)), peer_(std::move(peer)), path_(std::move(path)), givenTable_(table) {
  // Reads peer_ and path_, not the parameters, which the initialiser list has already moved from.
  proxy_ = sdbus::createProxy(channel_->connection(), peer_, path_);
  // A table known at creation settles the description, so tables() does not ask the peer for its
  // interfaces.
  if (table) {
    tables_.push_back(table);
    described_ = true;
  }
}

// Forgets the channel's entry first, even for a departed peer, then gives back handOuts_
// references in one message. No reply is awaited, so destruction does not block on the peer, and
// bus errors are swallowed because an exception leaving a destructor would end the process.
RemoteObject::~RemoteObject() {
  channel_->forgetProxy(peer_, path_);
  if (departed(peer_)) return;
  try {
    auto c = proxy_->createMethodCall(kObjectInterface, "Release");
    c << handOuts_;
    c.dontExpectReply();
    proxy_->callMethod(c);
  } catch (const sdbus::Error&) {}
}

HRESULT RemoteObject::gone() const {
  return reportError(RPC_E_SERVER_UNAVAILABLE, std::string_view("the peer is gone"));
}

// Folds two failure routes into one HRESULT: the code the channel returns, and what sdbus throws,
// also while args fills the message. Read reply only after a success code.
HRESULT RemoteObject::callObject(const char* member, const std::function<void(sdbus::MethodCall&)>& args,
                                 std::optional<sdbus::MethodReply>& reply) {
  if (departed(peer_)) return gone();
  try {
    auto c = proxy_->createMethodCall(kObjectInterface, member);
    if (args) args(c);
    return channel_->call(*proxy_, c, reply);
  } catch (const sdbus::Error& e) { return hresultOfBusError(e); }
}

// Asks the peer once and keeps the interfaces this process has a table for. A failed query leaves
// described_ false, so the next use asks again; a successful one is final even if no table
// matched.
const std::vector<const InterfaceInfo*>& RemoteObject::tables() {
  if (described_) return tables_;
  std::optional<sdbus::MethodReply> reply;
  if (SUCCEEDED(callObject("Interfaces", {}, reply))) {
    std::vector<sdbus::Struct<std::string, std::string>> list;
    *reply >> list;
    for (const auto& entry : list)
      if (const auto iid = parseGuid(entry.get<0>()))
        if (const InterfaceInfo* info = findInterfaceInfo(*iid)) tables_.push_back(info);
    described_ = true;
    // Clears the thread's error object, so this internal query leaves no error text behind for the
    // caller to pick up.
    SetErrorInfo(0, nullptr);
  }
  return tables_;
}

HRESULT RemoteObject::GetTypeInfoCount(std::uint32_t* count) {
  if (!count) return E_POINTER;
  std::optional<sdbus::MethodReply> reply;
  const HRESULT h = callObject("GetTypeInfoCount", {}, reply);
  if (FAILED(h)) return h;
  std::uint32_t n = 0;
  *reply >> n;
  *count = n;
  return S_OK;
}

HRESULT RemoteObject::GetTypeInfo(std::uint32_t, LCID, void** info) {
  if (info) *info = nullptr;
  return E_NOTIMPL;
}

HRESULT RemoteObject::GetIDsOfNames(REFIID, char16_t** names, std::uint32_t count, LCID, DISPID* ids) {
  // One table has to answer S_OK for the whole request; results of two tables are not combined. If
  // none does, every id becomes DISPID_UNKNOWN.
  for (const InterfaceInfo* t : tables())
    if (idsOfNamesByTable(*t, names, count, ids) == S_OK) return S_OK;
  for (std::uint32_t i = 0; i < count; ++i) ids[i] = DISPID_UNKNOWN;
  return DISP_E_UNKNOWNNAME;
}

// Leaves m null when no table has the member, which later tells readResult to expect the generic
// reply. Send c only after a success code, since a failed size check can leave a partly built
// message in it.
HRESULT RemoteObject::makeCall(DISPID id, std::uint16_t flags, DISPPARAMS* params, const MemberInfo*& m,
                               std::optional<sdbus::MethodCall>& c) {
  static DISPPARAMS none{nullptr, nullptr, 0, 0};
  if (!params) params = &none;
  const InterfaceInfo* table = nullptr;
  m = nullptr;
  // The first table with this id and call kind wins, so the order of tables_ decides between
  // interfaces that reuse an id.
  for (const InterfaceInfo* t : tables())
    if ((m = t->find(id, flags))) {
      table = t;
      break;
    }
  const ObjectMapper objects = channel_->mapperFor(peer_);
  if (!m) {
    // No table here: the object's generic dispatch.
    c = proxy_->createMethodCall(kObjectInterface, "Invoke");
    *c << std::int32_t(id) << std::uint16_t(flags);
    std::size_t bytes = 0;
    for (std::uint32_t k = 0; k < params->cArgs; ++k) bytes += wireSize(params->rgvarg[k], VT_VARIANT);
    if (const HRESULT h = checkBodySize(bytes, "call"); FAILED(h)) return h;
    c->openContainer("v");
    // DISPPARAMS holds the arguments last first, so counting down writes them in declared order:
    // with three, rgvarg[2], then [1], then [0].
    for (std::uint32_t k = params->cArgs; k-- > 0;) writeValue(*c, params->rgvarg[k], VT_VARIANT, objects);
    c->closeContainer();
    return S_OK;
  }
  const std::size_t n = m->inCount();
  // The count must match exactly; no defaults are filled in for omitted arguments.
  if (params->cArgs != n) return DISP_E_BADPARAMCOUNT;
  std::vector<Variant> values;
  std::size_t k = 0, bytes = 0;
  for (const auto& p : m->params) {
    if (!passedIn(p.dir)) continue;
    // k counts only the parameters that are passed in. With n = 3, the first reads rgvarg[2] and
    // the last rgvarg[0].
    const VARIANT* arg = &params->rgvarg[n - 1 - k++];
    Variant referred;
    if (p.dir == ParamDir::InOut && (arg->vt & VT_BYREF)) {
      // E_POINTER passes through unchanged; any other failure to read the reference is reported as
      // a type mismatch.
      if (const HRESULT h = readByRef(*arg, referred); FAILED(h)) return h == E_POINTER ? h : DISP_E_TYPEMISMATCH;
      arg = &referred;
    }
    const VARIANT& given = *arg;
    Variant v;
    // Variants, arrays and interfaces are copied as given, after following a reference to a
    // variant. Everything else is converted to the declared type, because writeValue picks the
    // union member by p.vt.
    if (p.vt == VT_VARIANT || (p.vt & VT_ARRAY) || p.vt == VT_DISPATCH || p.vt == VT_UNKNOWN) {
      VariantCopy(&v, given.vt == (VT_BYREF | VT_VARIANT) && given.pvarVal ? given.pvarVal : &given);
      if ((p.vt & VT_ARRAY) && v.vt != p.vt && v.vt != VT_EMPTY) return DISP_E_TYPEMISMATCH;
    } else if (const HRESULT h = VariantChangeType(&v, &given, 0, p.vt); FAILED(h)) {
      return h;
    }
    bytes += wireSize(v, p.vt);
    values.push_back(std::move(v));
  }
  // Too big for the bus: refused here rather than the daemon dropping this connection.
  if (const HRESULT h = checkBodySize(bytes, "call"); FAILED(h)) return h;
  // Created only after every argument has converted and the total size has passed, so a refused
  // call has written nothing.
  c = proxy_->createMethodCall(interfaceName(*table), busMemberName(*m));
  k = 0;
  for (const auto& p : m->params)
    if (passedIn(p.dir)) writeValue(*c, values[k++], p.vt, objects);
  return S_OK;
}

// Reads the reply in declaration order. Each value that is not a plain input must be read even
// when nobody wants it, or the next read would start at the wrong place.
void RemoteObject::readResult(const MemberInfo* m, sdbus::MethodReply& reply, VARIANT* result, DISPPARAMS* params) {
  const ObjectMapper objects = channel_->mapperFor(peer_);
  if (!m) {
    Variant r;
    readVariant(reply, r, objects);
    // The exchange gives the value to the caller and leaves r empty, so r's destructor does not
    // free what result now holds.
    if (result) *result = std::exchange(static_cast<VARIANT&>(r), VARIANT{});
    return;
  }
  std::size_t k = 0;
  const std::size_t n = m->inCount();
  for (const auto& p : m->params) {
    if (p.dir == ParamDir::In) {
      ++k;
      continue;
    }
    Variant v;
    readValue(reply, signatureOf(p.vt), v, objects);
    if (p.dir == ParamDir::Retval && result) *result = std::exchange(static_cast<VARIANT&>(v), VARIANT{});
    // k follows makeCall's numbering: for In, InOut, Retval, n is 2 and the InOut has k = 1, so
    // its value goes back through rgvarg[0]. A call sent without waiting passes no params, and its
    // in/out values are dropped.
    if (p.dir == ParamDir::InOut && params && params->cArgs == n) writeByRef(params->rgvarg[n - 1 - k], v);
    if (p.dir == ParamDir::InOut) ++k;
  }
}

HRESULT RemoteObject::Invoke(DISPID id, REFIID, LCID, std::uint16_t flags, DISPPARAMS* params, VARIANT* result,
                             EXCEPINFO* excep, std::uint32_t*) {
  if (departed(peer_)) return gone();
  if (result) VariantInit(result);
  HRESULT h = S_OK;
  try {
    const MemberInfo* m = nullptr;
    std::optional<sdbus::MethodCall> c;
    // Errors that makeCall returns go straight back; a failed call, or a bus exception while
    // building or reading a message, reaches the EXCEPINFO step below.
    if (FAILED(h = makeCall(id, flags, params, m, c))) return h;
    std::optional<sdbus::MethodReply> reply;
    h = channel_->call(*proxy_, *c, reply);
    if (SUCCEEDED(h)) readResult(m, *reply, result, params);
  } catch (const sdbus::Error& e) { h = hresultOfBusError(e); }
  // With an EXCEPINFO the real code moves into scode and the return value becomes
  // DISP_E_EXCEPTION; without one the caller gets the code directly.
  if (FAILED(h) && excep) {
    const ErrorDetails d = takeErrorDetails(h);
    *excep = EXCEPINFO{};
    excep->scode = h;
    excep->bstrSource = SysAllocStringLen(d.source.data(), std::uint32_t(d.source.size()));
    excep->bstrDescription = SysAllocStringLen(d.description.data(), std::uint32_t(d.description.size()));
    return DISP_E_EXCEPTION;
  }
  return h;
}

void RemoteObject::invokeWithoutWaiting(DISPID id, std::vector<Variant> args, DWORD timeoutMs, InvokeDone done) {
  auto fail = [&](HRESULT h) {
    Variant none;
    done(h, none);
  };
  if (departed(peer_)) return fail(gone());
  // Shallow copies in DISPPARAMS order: args still owns the strings and interfaces, and has to
  // live until makeCall has written them.
  std::vector<VARIANT> reversed(args.rbegin(), args.rend());
  DISPPARAMS params{reversed.data(), nullptr, std::uint32_t(reversed.size()), 0};
  try {
    const MemberInfo* m = nullptr;
    std::optional<sdbus::MethodCall> c;
    if (const HRESULT h = makeCall(id, DISPATCH_METHOD, &params, m, c); FAILED(h)) return fail(h);
    // The callback holds this reference, so the proxy survives until the reply is read even if the
    // caller lets go of it.
    ComPtr<RemoteObject> self(this);
    channel_->callWithoutWaiting(*proxy_, *c, timeoutMs, ComPtr<IUnknown>(identity()),
                                 [self, m, done = std::move(done)](HRESULT h, std::optional<sdbus::MethodReply>& reply) {
                                   Variant result;
                                   if (SUCCEEDED(h)) {
                                     try {
                                       self->readResult(m, *reply, &result);
                                     } catch (const sdbus::Error& e) { h = hresultOfBusError(e); }
                                   }
                                   done(h, result);
                                 });
  } catch (const sdbus::Error& e) { fail(hresultOfBusError(e)); }
}

HRESULT RemoteObject::EnumConnectionPoints(void** out) {
  if (out) *out = nullptr;
  return E_NOTIMPL;
}

// Does not ask the peer whether it knows riid, so an unsupported event interface can show up only
// at Advise.
HRESULT RemoteObject::FindConnectionPoint(REFIID riid, IConnectionPoint** out) {
  if (!out) return E_POINTER;
  *out = makeObject<RemoteConnectionPoint>(ComPtr<RemoteObject>(this), riid).detach();
  return S_OK;
}

// Gives the calling thread a proxy on its own channel, leaving this proxy's channel and table list
// untouched.
HRESULT RemoteObject::unmarshalHere(REFIID riid, void** out) {
  auto ch = Channel::current();
  if (!ch) return RPC_E_SERVER_UNAVAILABLE;
  // Read on another thread: only what never changes after construction.
  auto p = ch->proxyFor(peer_, path_, givenTable_);
  // The new connection is a client of its own: it takes its reference before use.
  auto* remote = static_cast<RemoteObject*>(p.get());
  std::optional<sdbus::MethodReply> reply;
  const HRESULT h = remote->callObject("AddRef", {}, reply);
  // A script client's sink keeps no counts: it answers its event methods only.
  if (FAILED(h) && h != DISP_E_MEMBERNOTFOUND) return h;
  return p->QueryInterface(riid, out);
}

}  // namespace zpr::com::bus

namespace zpr::com {

// Only a proxy on this thread's own channel is sent without waiting. Any other target is invoked
// synchronously, so done has already run when this returns; for a null target it runs at once with
// E_POINTER.
void invokeWithoutWaiting(IDispatch* target, DISPID id, std::vector<Variant> args, DWORD timeoutMs, InvokeDone done) {
  Variant result;
  if (!target) return done(E_POINTER, result);
  ComPtr<bus::RemoteObject> remote;
  if (SUCCEEDED(target->QueryInterface(bus::RemoteObject::iidRemote, remote.putVoid())) &&
      remote->channel().shared_from_this() == bus::Channel::current())
    return remote->invokeWithoutWaiting(id, std::move(args), timeoutMs, std::move(done));
  // An object of this process (or of another thread's connection) answers at once.
  std::vector<VARIANT> reversed(args.rbegin(), args.rend());
  DISPPARAMS params{reversed.data(), nullptr, std::uint32_t(reversed.size()), 0};
  CallTimeout limit(timeoutMs);
  const HRESULT h = target->Invoke(id, IID_NULL, LOCALE_EVENTS, DISPATCH_METHOD, &params, &result, nullptr, nullptr);
  done(h, result);
}

// False when there is no current caller and for objects that are not proxies; otherwise the
// proxy's peer must be the one whose call is being served.
bool isCallersObject(IUnknown* object) {
  ComPtr<bus::RemoteObject> remote;
  return object && !bus::Channel::currentCaller().empty() &&
         SUCCEEDED(object->QueryInterface(bus::RemoteObject::iidRemote, remote.putVoid())) &&
         remote->peer() == bus::Channel::currentCaller();
}

}  // namespace zpr::com

// Connection points and the collection enumerator.
#include "zpr/com/connection.hpp"

#include <algorithm>

namespace zpr::com {

// Lets an object offer event interfaces, and lets callers step through connection points or
// values. ConnectionPoint keeps the advised sinks with their cookies under a mutex; fire copies
// that list, lets go of the lock and invokes the sinks one after another through IDispatch. A
// point has no lifetime of its own: references to it count on its container. Each enumerator holds
// its own list and a position, and its clone continues from the same position.
ConnectionPoint::ConnectionPoint(IConnectionPointContainer& container, REFIID eventIid, std::size_t limit)
    : container_(container), iid_(eventIid), limit_(limit) {}

ConnectionPoint::~ConnectionPoint() = default;

HRESULT ConnectionPoint::QueryInterface(REFIID riid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (riid != IUnknown::iid && riid != IConnectionPoint::iid) return E_NOINTERFACE;
  *out = static_cast<IConnectionPoint*>(this);
  AddRef();
  return S_OK;
}
// Whoever holds the point thereby keeps the container alive. The point must not outlive the
// container, which it refers to without a counted reference of its own.
ULONG ConnectionPoint::AddRef() { return container_.AddRef(); }
ULONG ConnectionPoint::Release() { return container_.Release(); }

HRESULT ConnectionPoint::GetConnectionInterface(IID* iid) {
  if (!iid) return E_POINTER;
  *iid = iid_;
  return S_OK;
}

HRESULT ConnectionPoint::GetConnectionPointContainer(IConnectionPointContainer** out) {
  if (!out) return E_POINTER;
  container_.AddRef();
  *out = &container_;
  return S_OK;
}

HRESULT ConnectionPoint::Advise(IUnknown* sink, DWORD* cookie) {
  if (!cookie) return E_POINTER;
  *cookie = 0;
  if (!sink) return E_POINTER;
  // A sink must speak the event interface or at least IDispatch, through which events go.
  ComPtr<IUnknown> probe;
  // Asked before the lock is taken, since QueryInterface runs the sink's code, which may call back
  // into this point.
  if (FAILED(sink->QueryInterface(iid_, probe.putVoid())) &&
      FAILED(sink->QueryInterface(IDispatch::iid, probe.putVoid())))
    return CONNECT_E_CANNOTCONNECT;
  std::lock_guard lock(mutex_);
  // A limit of 0 means no limit. With a limit of 1, a second sink is refused until the first is
  // removed.
  if (limit_ && sinks_.size() >= limit_) return CONNECT_E_ADVISELIMIT;
  *cookie = nextCookie_++;
  sinks_.emplace_back(*cookie, ComPtr<IUnknown>(sink));
  return S_OK;
}

HRESULT ConnectionPoint::Unadvise(DWORD cookie) {
  ComPtr<IUnknown> dropped;  // released outside the lock: a release may call back
  {
    std::lock_guard lock(mutex_);
    for (auto it = sinks_.begin(); it != sinks_.end(); ++it)
      if (it->first == cookie) {
        // Moved out before the erase, which would otherwise release the sink under the lock.
        dropped = std::move(it->second);
        sinks_.erase(it);
        return S_OK;
      }
  }
  return CONNECT_E_NOCONNECTION;
}

HRESULT ConnectionPoint::EnumConnections(void** out) {
  if (out) *out = nullptr;
  return E_NOTIMPL;
}

std::size_t ConnectionPoint::sinkCount() const {
  std::lock_guard lock(mutex_);
  return sinks_.size();
}

// Returns a copy whose entries hold references, so the sinks stay valid for the caller even if
// they are unadvised meanwhile.
std::vector<std::pair<DWORD, ComPtr<IUnknown>>> ConnectionPoint::sinks() const {
  std::lock_guard lock(mutex_);
  return sinks_;
}

// The swap empties the list under the lock, and the sinks are released after it, when dropped goes
// out of scope. The cookie counter is not reset here, so an old cookie does not match a sink
// advised soon after.
void ConnectionPoint::unadviseAll() {
  std::vector<std::pair<DWORD, ComPtr<IUnknown>>> dropped;
  {
    std::lock_guard lock(mutex_);
    dropped.swap(sinks_);
  }
}

// Runs handlers without the lock, so they may advise or unadvise. A sink removed meanwhile still
// gets this event; one added does not. A failing sink does not stop the rest, and the return value
// is the last sink's, or S_OK with no sinks.
HRESULT ConnectionPoint::fire(DISPID id, std::vector<Variant> args, VARIANT* lastResult,
                              const std::function<void(DWORD, HRESULT, const VARIANT&)>& onResult) {
  std::vector<std::pair<DWORD, ComPtr<IUnknown>>> snapshot;
  {
    std::lock_guard lock(mutex_);
    snapshot = sinks_;
  }
  // Shallow copies in DISPPARAMS order: 1, 2, 3 become 3, 2, 1. args keeps ownership and outlives
  // the loop.
  std::vector<VARIANT> reversed(args.rbegin(), args.rend());
  DISPPARAMS params{reversed.data(), nullptr, std::uint32_t(reversed.size()), 0};
  HRESULT last = S_OK;
  for (auto& [cookie, sink] : snapshot) {
    auto d = sink.query<IDispatch>();
    Variant result;
    last =
        d ? d->Invoke(id, IID_NULL, LOCALE_EVENTS, DISPATCH_METHOD, &params, &result, nullptr, nullptr) : E_NOINTERFACE;
    // Each sink overwrites the previous result. VariantCopy releases the old value first, so the
    // caller must pass an initialised VARIANT.
    if (lastResult) VariantCopy(lastResult, &result);
    if (onResult) onResult(cookie, last, result);
  }
  return last;
}

HRESULT findConnectionPoint(std::initializer_list<ConnectionPoint*> points, REFIID riid, IConnectionPoint** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  for (ConnectionPoint* p : points)
    if (p->eventIid() == riid) {
      p->AddRef();
      *out = p;
      return S_OK;
    }
  return CONNECT_E_NOCONNECTION;
}

// The clamp reads points_ after the move into it, so points_ must be declared before pos_. Skip
// relies on pos_ not exceeding the size when it subtracts.
ConnectionPointEnum::ConnectionPointEnum(std::vector<ComPtr<IConnectionPoint>> points, std::size_t position)
    : points_(std::move(points)), pos_(std::min(position, points_.size())) {}

HRESULT ConnectionPointEnum::Next(ULONG count, IConnectionPoint** points, ULONG* fetched) {
  if (fetched) *fetched = 0;
  if (count == 0) return S_OK;
  if (!points) return E_POINTER;
  // Without a count to report, only one at a time (as the interface's contract asks).
  if (!fetched && count > 1) return E_POINTER;
  ULONG n = 0;
  // Copying the ComPtr adds the reference that detach hands to the caller. With 3 points, position
  // 2 and count 2, one is stored and the result is S_FALSE.
  for (; n < count && pos_ < points_.size(); ++n, ++pos_) points[n] = ComPtr(points_[pos_]).detach();
  if (fetched) *fetched = n;
  return n == count ? S_OK : S_FALSE;
}

HRESULT ConnectionPointEnum::Skip(ULONG count) {
  const std::size_t left = points_.size() - pos_;
  pos_ += std::min<std::size_t>(count, left);
  return count <= left ? S_OK : S_FALSE;
}

HRESULT ConnectionPointEnum::Reset() {
  pos_ = 0;
  return S_OK;
}

HRESULT ConnectionPointEnum::Clone(IEnumConnectionPoints** out) {
  if (!out) return E_POINTER;
  *out = makeObject<ConnectionPointEnum>(points_, pos_).detach();
  return S_OK;
}

HRESULT enumConnectionPoints(std::initializer_list<ConnectionPoint*> points, void** out) {
  if (!out) return E_POINTER;
  std::vector<ComPtr<IConnectionPoint>> held;
  // These references count on the container, so the enumerator keeps it alive.
  for (ConnectionPoint* p : points) held.emplace_back(p);
  *out = static_cast<IEnumConnectionPoints*>(makeObject<ConnectionPointEnum>(std::move(held)).detach());
  return S_OK;
}

const InterfaceInfo& IEnumVARIANT::info() {
  // Built on first use, so the registration below gets a finished table whatever order files are
  // initialised in.
  static const InterfaceInfo table{IEnumVARIANT::iid,
                                   "IEnumVARIANT",
                                   {member<&IEnumVARIANT::Next>(1, "Next"), member<&IEnumVARIANT::Skip>(2, "Skip"),
                                    member<&IEnumVARIANT::Reset>(3, "Reset"), member<&IEnumVARIANT::Clone>(4, "Clone")}};
  return table;
}

namespace {
// The constant exists for its initialiser, which registers the table at start-up; the comma
// operator supplies the value.
const bool enumTableRegistered = (registerInterface(IEnumVARIANT::info()), true);
}  // namespace

EnumVariant::EnumVariant(std::vector<Variant> items, std::size_t position)
    : Object(ModuleLock::Yes), items_(std::move(items)), pos_(std::min(position, items_.size())) {}

HRESULT EnumVariant::Next(ULONG count, VARIANT* items, ULONG* fetched) {
  if (fetched) *fetched = 0;
  if (count > 1) return E_INVALIDARG;
  // A count of 0 asks for nothing: the caller's array may have no room at all.
  if (count == 0) return S_OK;
  if (!items) return E_POINTER;
  // At the end the caller still gets an initialised, empty VARIANT along with S_FALSE.
  if (pos_ >= items_.size()) {
    VariantInit(items);
    return S_FALSE;
  }
  VariantInit(items);
  // pos_ advances only after a successful copy, so a failed item can be asked for again.
  const HRESULT h = VariantCopy(items, &items_[pos_]);
  if (FAILED(h)) return h;
  ++pos_;
  if (fetched) *fetched = 1;
  return S_OK;
}

// Unlike the connection point enumerator, reaching the end is an error here. With 4 items, Skip(4)
// fails without moving, while Skip(2) from position 3 moves to the end and also returns
// E_INVALIDARG.
HRESULT EnumVariant::Skip(ULONG count) {
  if (pos_ >= items_.size() || count >= items_.size()) return E_INVALIDARG;
  pos_ += count;
  if (pos_ >= items_.size()) {
    pos_ = items_.size();
    return E_INVALIDARG;
  }
  return S_OK;
}

HRESULT EnumVariant::Reset() {
  pos_ = 0;
  return S_OK;
}

HRESULT EnumVariant::Clone(IEnumVARIANT** out) {
  if (!out) return E_POINTER;
  *out = makeObject<EnumVariant>(items_, pos_).detach();
  return S_OK;
}

}  // namespace zpr::com

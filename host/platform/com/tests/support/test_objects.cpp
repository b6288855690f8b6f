/*
 * Implements a calculator object and an event sink that let tests see what reached them across a
 * call. The info tables give each method a number, and the firing methods use the same numbers: 1,
 * 2 and 3 reach OnTick, OnData and OnObject. A plain call first opens an Entry, which notes the
 * thread and any overlap, then records its arguments, then answers. Methods that fire events or
 * only read counters open no Entry. The call and thread lists are shared under one mutex, while
 * the overlap counters are atomic.
 */
#include "test_objects.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace zpr::com::testing {

const InterfaceInfo& ICalcEvents::info() {
  static const InterfaceInfo table{ICalcEvents::iid,
                                   "ICalcEvents",
                                   {
                                       member<&ICalcEvents::OnTick>(1, "OnTick"),
                                       member<&ICalcEvents::OnData>(2, "OnData"),
                                       member<&ICalcEvents::OnObject>(3, "OnObject"),
                                   }};
  return table;
}

const InterfaceInfo& ICalc::info() {
  // Name appears twice under number 8, because its getter and setter are one property told apart
  // by the kind of access. Other members need a number of their own.
  static const InterfaceInfo table{ICalc::iid,
                                   "ICalc",
                                   {
                                       member<&ICalc::Add>(1, "Add"),
                                       member<&ICalc::Concat>(2, "Concat"),
                                       member<&ICalc::Echo>(3, "Echo"),
                                       member<&ICalc::Scale>(4, "Scale"),
                                       member<&ICalc::Wide>(5, "Wide"),
                                       member<&ICalc::Negate>(6, "Negate"),
                                       member<&ICalc::Reverse>(7, "Reverse"),
                                       propget<&ICalc::get_Name>(8, "Name"),
                                       propput<&ICalc::put_Name>(8, "Name"),
                                       member<&ICalc::Fail>(9, "Fail"),
                                       member<&ICalc::Child>(10, "Child"),
                                       member<&ICalc::Tag>(11, "Tag"),
                                       member<&ICalc::Ping>(12, "Ping"),
                                       member<&ICalc::Fire>(13, "Fire"),
                                       member<&ICalc::FireData>(14, "FireData"),
                                       member<&ICalc::Hold>(15, "Hold"),
                                       propget<&ICalc::get_Sinks>(16, "Sinks"),
                                       member<&ICalc::Drop>(17, "Drop"),
                                       propget<&ICalc::get_Overlaps>(18, "Overlaps"),
                                       propget<&ICalc::get_Threads>(19, "Threads"),
                                       member<&ICalc::Announce>(20, "Announce"),
                                       member<&ICalc::Fill>(21, "Fill"),
                                       member<&ICalc::Orphan>(22, "Orphan"),
                                       propget<&ICalc::get_Live>(23, "Live"),
                                   }};
  return table;
}

void registerTestInterfaces() {
  registerInterface(ICalc::info());
  registerInterface(ICalcEvents::info());
}

// Marks the object entered for the duration of a call; a second entry is an overlap.
class Calc::Entry {
 public:
  explicit Entry(Calc& c) : c_(c) {
    // fetch_add returns the count before this call: 0 for a lone caller, 1 or more if another call
    // is still inside. A Ping arriving during a Hold gets 1 and raises overlaps_ by one; a nested
    // call on the same thread counts too.
    if (c_.inside_.fetch_add(1) != 0) ++c_.overlaps_;
    // Held only to the end of the constructor, not for the whole call. record() and calls() lock
    // the same non-recursive mutex later in the call and would deadlock otherwise.
    std::lock_guard lock(c_.mutex_);
    c_.threads_.push_back(std::this_thread::get_id());
  }
  ~Entry() { --c_.inside_; }

 private:
  Calc& c_;
};

Calc::Calc(std::int32_t tag, ModuleLock lock)
    : Dispatch(lock), tag_(tag), name_("calc"), events_(*this, ICalcEvents::iid) {}
Calc::~Calc() = default;

void Calc::record(const char* name, std::vector<Variant> args) {
  std::lock_guard lock(mutex_);
  calls_.push_back({name, std::move(args)});
}

std::vector<Call> Calc::calls() const {
  // Returns a copy made under the lock, so a test can read it while other threads go on recording.
  std::lock_guard lock(mutex_);
  return calls_;
}
std::vector<std::thread::id> Calc::threads() const {
  std::lock_guard lock(mutex_);
  return threads_;
}

namespace {
Variant bstrVariant(BSTR s) {
  Variant v;
  v.vt = VT_BSTR;
  // The caller keeps its string, so the record needs its own copy. Copying by length also
  // preserves embedded nulls.
  v.bstrVal = SysAllocStringLen(s, SysStringLen(s));
  return v;
}
Variant arrayVariant(SAFEARRAY* a) {
  Variant v;
  v.vt = VT_ARRAY | VT_UI1;
  if (a) SafeArrayCopy(a, &v.parray);
  return v;
}
}  // namespace

HRESULT Calc::Add(std::int32_t a, std::int32_t b, std::int32_t* sum) {
  Entry e(*this);
  record("Add", {Variant::i4(a), Variant::i4(b)});
  *sum = a * 1000 + b;  // order-sensitive, so swapped arguments show
  return S_OK;
}
HRESULT Calc::Concat(BSTR a, BSTR b, BSTR* joined) {
  Entry e(*this);
  record("Concat", {bstrVariant(a), bstrVariant(b)});
  // The bar shows where the first string ended: "ab" with "c" gives "ab|c", and "a" with "bc"
  // gives "a|bc".
  std::u16string s(view(a));
  s += u"|";
  s += view(b);
  *joined = SysAllocStringLen(s.data(), std::uint32_t(s.size()));
  return S_OK;
}
HRESULT Calc::Echo(const VARIANT& value, VARIANT* same) {
  Entry e(*this);
  record("Echo", {Variant(value)});
  return VariantCopy(same, &value);
}
// The added half leaves a fraction even for whole input: 2.0 by 3 gives 6.5, so a reply cut to an
// integer would show.
HRESULT Calc::Scale(double x, std::int32_t by, double* scaled) {
  Entry e(*this);
  record("Scale", {Variant::r8(x), Variant::i4(by)});
  *scaled = x * by + 0.5;
  return S_OK;
}
HRESULT Calc::Wide(std::int64_t a, std::uint32_t b, std::int64_t* total) {
  Entry e(*this);
  Variant vb;
  vb.vt = VT_UI4;
  vb.ulVal = b;
  record("Wide", {Variant::i8(a), vb});
  *total = a * 3 - std::int64_t(b);
  return S_OK;
}
HRESULT Calc::Negate(bool flag, bool* negated) {
  Entry e(*this);
  record("Negate", {Variant::boolean(flag)});
  *negated = !flag;
  return S_OK;
}
HRESULT Calc::Reverse(SAFEARRAY* bytes, SAFEARRAY** reversed) {
  Entry e(*this);
  record("Reverse", {arrayVariant(bytes)});
  auto data = bytesOf(bytes);
  std::vector<std::uint8_t> r(data.rbegin(), data.rend());
  Variant v = Variant::bytes(r);
  *reversed = v.parray;
  // The array now belongs to the caller. VariantInit resets v without freeing, so its destructor
  // does not destroy what was just handed out.
  VariantInit(&v);
  return S_OK;
}
HRESULT Calc::Fill(std::int32_t size, SAFEARRAY** bytes) {
  Entry e(*this);
  record("Fill", {Variant::i4(size)});
  if (size < 0) return E_INVALIDARG;
  *bytes = SafeArrayCreateVector(VT_UI1, 0, std::uint32_t(size));
  auto* p = static_cast<std::uint8_t*>((*bytes)->pvData);
  // Values run from 0 to 250 and start again, so byte 256 holds 5 rather than 0, and a block
  // shifted by 256 bytes would not match.
  for (std::int32_t i = 0; i < size; ++i) p[i] = std::uint8_t(i % 251);
  return S_OK;
}
HRESULT Calc::Orphan(std::int32_t tag, BSTR* text, IDispatch** child) {
  Entry e(*this);
  record("Orphan", {Variant::i4(tag)});
  *text = SysAllocString(u"handed out");
  auto made = makeObject<Calc>(tag);
  // The query gives child its own reference, so the object outlives made. Both outputs are filled
  // before the error is returned, and whoever receives them must free them despite the failure.
  made->QueryInterface(IDispatch::iid, reinterpret_cast<void**>(child));
  return reportError(E_FAIL, std::string_view("failed after handing out"));
}
// Neither entered nor recorded, so asking for the count leaves the call log unchanged.
HRESULT Calc::get_Live(std::int32_t* count) {
  *count = std::int32_t(liveObjects());
  return S_OK;
}
HRESULT Calc::get_Name(BSTR* name) {
  Entry e(*this);
  record("get_Name", {});
  *name = SysAllocStringLen(name_.get(), SysStringLen(name_.get()));
  return S_OK;
}
HRESULT Calc::put_Name(BSTR name) {
  Entry e(*this);
  record("put_Name", {bstrVariant(name)});
  name_ = Bstr(view(name));
  return S_OK;
}
HRESULT Calc::Fail(std::int32_t code, BSTR description) {
  Entry e(*this);
  record("Fail", {Variant::i4(code), bstrVariant(description)});
  return reportError(code, view(description), u"Calc", ICalc::iid);
}
HRESULT Calc::Child(std::int32_t tag, IDispatch** child) {
  Entry e(*this);
  record("Child", {Variant::i4(tag)});
  *child = makeObject<Calc>(tag).detach();
  return S_OK;
}
HRESULT Calc::Tag(std::int32_t* tag) {
  Entry e(*this);
  record("Tag", {});
  *tag = tag_;
  return S_OK;
}
HRESULT Calc::Ping() {
  Entry e(*this);
  record("Ping", {});
  return S_OK;
}
// Opens no Entry, because a sink may call back into this object while the event is being fired,
// and that nested call would count as an overlap.
HRESULT Calc::Fire(std::int32_t n, BSTR text, std::int32_t* total) {
  record("Fire", {Variant::i4(n), bstrVariant(text)});
  std::int32_t sum = 0;
  HRESULT failed = S_OK;
  // Sums the integer answers and skips answers of other types. If several sinks fail, the last
  // failure seen is returned and total stays unwritten.
  events_.fire(1, {Variant::i4(n), bstrVariant(text)}, nullptr, [&](DWORD, HRESULT h, const VARIANT& answer) {
    if (FAILED(h)) failed = h;
    else if (answer.vt == VT_I4) sum += answer.lVal;
  });
  if (FAILED(failed)) return failed;
  *total = sum;
  return S_OK;
}
HRESULT Calc::FireData(SAFEARRAY* request, SAFEARRAY** reply) {
  record("FireData", {arrayVariant(request)});
  Variant last;
  const HRESULT h = events_.fire(2, {arrayVariant(request)}, &last);
  if (FAILED(h)) return h;
  *reply = nullptr;
  // The type is checked before parray is read from the union; any other answer leaves the reply
  // null. Ownership then moves to the caller as in Reverse.
  if (last.vt == (VT_ARRAY | VT_UI1)) {
    *reply = last.parray;
    VariantInit(&last);
  }
  return S_OK;
}
HRESULT Calc::Hold(std::int32_t ms, std::int32_t* seen) {
  Entry e(*this);
  record("Hold", {Variant::i4(ms)});
  // Sleeps inside the Entry but without the mutex, so other calls can come in and be recorded. On
  // a new object, two Pings during the sleep make seen 3, as Hold counts itself.
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  *seen = std::int32_t(calls().size());
  return S_OK;
}
HRESULT Calc::get_Sinks(std::int32_t* count) {
  record("get_Sinks", {});
  *count = std::int32_t(events_.sinkCount());
  return S_OK;
}

HRESULT Calc::Drop(IDispatch* object) {
  record("Drop", {Variant::dispatch(object)});
  // Without a hook this succeeds and does nothing.
  return disconnect ? disconnect(object, 0) : S_OK;
}
HRESULT Calc::get_Overlaps(std::int32_t* count) {
  *count = overlaps_;
  return S_OK;
}
HRESULT Calc::get_Threads(std::int32_t* count) {
  std::lock_guard lock(mutex_);
  // Sorts a copy, since std::unique drops only adjacent equals and threads_ should keep its entry
  // order. Entries from threads A, B, A sort to A, A, B and count as 2.
  std::vector<std::thread::id> distinct = threads_;
  std::sort(distinct.begin(), distinct.end());
  *count = std::int32_t(std::unique(distinct.begin(), distinct.end()) - distinct.begin());
  return S_OK;
}

HRESULT Calc::Announce(std::int32_t tag, IDispatch** child) {
  record("Announce", {Variant::i4(tag)});
  auto made = makeObject<Calc>(tag);
  // made keeps its reference while the sinks run, so one that lets go at once cannot destroy the
  // child. On failure made releases it; on success detach passes that reference to the caller.
  const HRESULT h = events_.fire(3, {Variant::dispatch(made.get())}, nullptr);
  if (FAILED(h)) return h;
  *child = made.detach();
  return S_OK;
}

HRESULT Calc::EnumConnectionPoints(void** out) {
  if (out) *out = nullptr;
  return E_NOTIMPL;
}
HRESULT Calc::FindConnectionPoint(REFIID riid, IConnectionPoint** out) {
  return findConnectionPoint({&events_}, riid, out);
}
HRESULT Calc::InterfaceSupportsErrorInfo(REFIID riid) { return riid == ICalc::iid ? S_OK : S_FALSE; }

HRESULT CalcSink::OnTick(std::int32_t n, BSTR text, std::int32_t* answer) {
  ++ticks;
  lastText = utf8FromBstr(text);
  // Runs after the tick and text are stored, so a hook that calls back into the server can already
  // see them.
  if (onTick) onTick();
  *answer = n + bias_;
  return S_OK;
}
HRESULT CalcSink::OnData(SAFEARRAY* request, SAFEARRAY** reply) {
  auto data = bytesOf(request);
  std::vector<std::uint8_t> r(data.rbegin(), data.rend());
  Variant v = Variant::bytes(r);
  *reply = v.parray;
  VariantInit(&v);
  return S_OK;
}

HRESULT CalcSink::OnObject(IDispatch* object) {
  // Takes no reference, so the sink does not keep the object alive. A null object is accepted but
  // not counted.
  if (object) ++objects;
  return S_OK;
}

}  // namespace zpr::com::testing

// Invoke and GetIDsOfNames over a metadata table.
#include "zpr/com/dispatch.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <stdexcept>

namespace zpr::com {

// Serves late-bound calls on interfaces from tables that describe their members. Registered tables
// are copied into a process-wide list guarded by one mutex, and lookups turn a name into a DISPID,
// or a DISPID with invoke flags into a member. invokeByTable checks the DISPPARAMS and puts the
// arguments into declaration order; callMember then converts each to its declared type, runs the
// member's thunk and hands the results back. A failed call can be reported through an EXCEPINFO
// filled from the thread's error object.
void clearExcepInfo(EXCEPINFO* e) {
  if (!e) return;
  SysFreeString(e->bstrSource);
  SysFreeString(e->bstrDescription);
  SysFreeString(e->bstrHelpFile);
  *e = EXCEPINFO{};
}

// A bad index throws std::out_of_range from at(); an in-parameter, or a type such as VT_BSTR,
// throws std::invalid_argument. Returning the member itself lets calls be chained while a table is
// built.
MemberInfo& MemberInfo::inOut(std::size_t param) {
  ParamInfo& p = params.at(param);
  const bool byValue = p.vt == VT_I4 || p.vt == VT_UI4 || p.vt == VT_I8 || p.vt == VT_R8 || p.vt == VT_BOOL;
  if (p.dir == ParamDir::In || !(byValue || p.vt == VT_VARIANT))
    throw std::invalid_argument(name + ": only a scalar or VARIANT out-parameter can be in/out");
  p.dir = ParamDir::InOut;
  return *this;
}

std::size_t MemberInfo::inCount() const {
  return std::size_t(std::count_if(params.begin(), params.end(), [](const ParamInfo& p) { return passedIn(p.dir); }));
}

const ParamInfo* MemberInfo::retval() const {
  return !params.empty() && params.back().dir == ParamDir::Retval ? &params.back() : nullptr;
}

// A put or a method returns at once, while a getter is only remembered, so a method with the same
// DISPID wins even if it stands later in the table. DISPATCH_METHOD alone also finds a getter.
const MemberInfo* InterfaceInfo::find(DISPID id, std::uint16_t flags) const {
  const MemberInfo* get = nullptr;
  for (const auto& m : members) {
    if (m.dispid != id) continue;
    if ((flags & DISPATCH_PROPERTYPUT) && m.kind == MemberKind::PropPut) return &m;
    if ((flags & DISPATCH_METHOD) && m.kind == MemberKind::Method) return &m;
    if ((flags & (DISPATCH_PROPERTYGET | DISPATCH_METHOD)) && m.kind == MemberKind::PropGet) get = &m;
  }
  return get;
}

const MemberInfo* InterfaceInfo::findByName(std::string_view name, MemberKind kind) const {
  for (const auto& m : members)
    if (m.kind == kind && m.name == name) return &m;
  return nullptr;
}

namespace {
char16_t fold(char16_t c) { return c >= u'A' && c <= u'Z' ? char16_t(c - u'A' + u'a') : c; }
}  // namespace

// Case is ignored for A to Z only. The search stops at the first match, so members that share a
// name are all reached by the DISPID of the first one.
DISPID InterfaceInfo::idOfName(std::u16string_view name) const {
  for (const auto& m : members) {
    if (m.name.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; same && i < name.size(); ++i) same = fold(char16_t(m.name[i])) == fold(name[i]);
    if (same) return m.dispid;
  }
  return DISPID_UNKNOWN;
}

namespace {
// The registry holds its own copies, so that a table of a library that unloads does not
// dangle; a copy that leaves the list is kept, since callers may still hold its address.
struct Tables {
  struct Entry {
    // Serves only as the identity of the registration: it is compared, not dereferenced, since the
    // table behind it may be gone.
    const InterfaceInfo* source;
    std::unique_ptr<const InterfaceInfo> copy;
  };
  std::mutex mutex;
  std::vector<Entry> active;
  std::vector<std::unique_ptr<const InterfaceInfo>> retired;

  // The copy must be moved out before the erase, which would otherwise destroy it. Moving the
  // unique_ptr leaves the table at its address. The caller holds the mutex, and its iterator is
  // invalid afterwards.
  void retire(std::vector<Entry>::iterator it) {
    retired.push_back(std::move(it->copy));
    active.erase(it);
  }
};
Tables& tables() {
  static auto* t = new Tables;  // never destroyed: libraries unregister from their own exit code
  return *t;
}
}  // namespace

void registerInterface(const InterfaceInfo& info) {
  Tables& t = tables();
  std::lock_guard lock(t.mutex);
  for (auto it = t.active.begin(); it != t.active.end(); ++it) {
    // Registering the same table twice is not counted; a single unregisterInterface undoes both.
    if (it->source == &info) return;
    // A library loaded again (elsewhere in memory) brings its table anew: the new one holds.
    if (it->copy->iid == info.iid) {
      t.retire(it);
      break;
    }
  }
  t.active.push_back({&info, std::make_unique<const InterfaceInfo>(info)});
}
// A table that was replaced by a newer one with the same iid is no longer in the active list, so
// unregistering it late leaves the newer one in place.
void unregisterInterface(const InterfaceInfo& info) {
  Tables& t = tables();
  std::lock_guard lock(t.mutex);
  for (auto it = t.active.begin(); it != t.active.end(); ++it)
    if (it->source == &info) return t.retire(it);
}
// The pointer outlives the lock and even an unregister, because retired copies are never freed.
const InterfaceInfo* findInterfaceInfo(REFIID iid) {
  Tables& t = tables();
  std::lock_guard lock(t.mutex);
  for (const auto& e : t.active)
    if (e.copy->iid == iid) return e.copy.get();
  return nullptr;
}
std::vector<const InterfaceInfo*> registeredInterfaces() {
  Tables& t = tables();
  std::lock_guard lock(t.mutex);
  std::vector<const InterfaceInfo*> r;
  for (const auto& e : t.active) r.push_back(e.copy.get());
  return r;
}

InterfaceTables::InterfaceTables(std::initializer_list<const InterfaceInfo*> infos) : tables_(infos) {
  for (const InterfaceInfo* info : tables_) registerInterface(*info);
}
InterfaceTables::~InterfaceTables() {
  for (const InterfaceInfo* info : tables_) unregisterInterface(*info);
}

// The loop goes on after an unknown name so that each slot of ids is written. Two names, a known
// member and a parameter, give its DISPID, then DISPID_UNKNOWN, and the result DISP_E_UNKNOWNNAME.
HRESULT idsOfNamesByTable(const InterfaceInfo& info, char16_t** names, std::uint32_t count, DISPID* ids) {
  if (!names || !ids) return E_INVALIDARG;
  HRESULT result = S_OK;
  for (std::uint32_t i = 0; i < count; ++i) {
    // Only the member name is looked up; parameter names are not known.
    ids[i] = i == 0 && names[i] ? info.idOfName(std::u16string_view(names[i])) : DISPID_UNKNOWN;
    if (ids[i] == DISPID_UNKNOWN) result = DISP_E_UNKNOWNNAME;
  }
  return result;
}

namespace {

// Zero marks a type that cannot be copied as plain bytes, such as a BSTR, an interface or an
// array.
std::size_t scalarSize(VARTYPE vt) {
  switch (vt) {
    case VT_I1:
    case VT_UI1: return 1;
    case VT_I2:
    case VT_UI2:
    case VT_BOOL: return 2;
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
    case VT_R4:
    case VT_ERROR: return 4;
    case VT_I8:
    case VT_UI8:
    case VT_R8: return 8;
    default: return 0;
  }
}

}  // namespace

HRESULT readByRef(const VARIANT& given, Variant& value) {
  if (!given.byref) return E_POINTER;
  const VARTYPE vt = VARTYPE(given.vt & ~VT_BYREF);
  if (vt == VT_VARIANT) return VariantCopy(&value, given.pvarVal);
  const std::size_t size = scalarSize(vt);
  if (!size) return DISP_E_TYPEMISMATCH;
  // Clearing has to come first, as it zeroes the whole variant, type included.
  VariantClear(&value);
  value.vt = vt;
  std::memcpy(&value.llVal, given.byref, size);
  return S_OK;
}

HRESULT writeByRef(const VARIANT& given, const VARIANT& value) {
  if (!(given.vt & VT_BYREF)) return S_OK;  // passed by value: the caller keeps nothing
  const VARTYPE vt = VARTYPE(given.vt & ~VT_BYREF);
  if (vt == VT_VARIANT) return VariantCopy(given.pvarVal, &value);
  Variant converted;
  // Converting into a temporary keeps the caller's memory untouched on failure: a result of 70000
  // for a VT_BYREF | VT_I2 argument ends here with DISP_E_OVERFLOW.
  if (const HRESULT h = VariantChangeType(&converted, &value, 0, vt); FAILED(h)) return h;
  std::memcpy(given.byref, &converted.llVal, scalarSize(vt));
  return S_OK;
}

// inArgs holds only the parameters passed in, in declaration order, while the thunk gets one slot
// for each parameter. With In, Out, In, Retval, the two given values land in args[0] and args[2].
// A non-null result must be initialised, because it is cleared before it is set.
HRESULT callMember(const MemberInfo& m, void* iface, const VARIANT* inArgs, std::size_t inCount, VARIANT* result,
                   std::vector<Variant>* outs) {
  if (inCount != m.inCount()) return DISP_E_BADPARAMCOUNT;
  std::vector<Variant> args(m.params.size());
  // Keeps the caller's own variant for each parameter, since arg may be redirected to a local copy
  // and writeByRef needs the original reference.
  std::vector<const VARIANT*> givenAt(m.params.size(), nullptr);
  std::size_t next = 0;
  for (std::size_t i = 0; i < m.params.size(); ++i) {
    if (!passedIn(m.params[i].dir)) continue;
    const VARIANT* arg = &inArgs[next++];
    givenAt[i] = arg;
    // Declared outside the if because arg may point to it until the conversion below is done.
    Variant referred;
    if (m.params[i].dir == ParamDir::InOut && (arg->vt & VT_BYREF)) {
      if (const HRESULT h = readByRef(*arg, referred); FAILED(h)) return h == E_POINTER ? h : DISP_E_TYPEMISMATCH;
      arg = &referred;
    }
    const VARIANT& given = *arg;
    const VARTYPE want = m.params[i].vt;
    HRESULT h = S_OK;
    if (want == VT_VARIANT)
      h = VariantCopy(&args[i], given.vt == (VT_BYREF | VT_VARIANT) && given.pvarVal ? given.pvarVal : &given);
    else if (want & VT_ARRAY)
      h = given.vt == want                                ? VariantCopy(&args[i], &given)
          : (given.vt == VT_EMPTY || given.vt == VT_NULL) ? S_OK  // a missing array is a null one
                                                          : DISP_E_TYPEMISMATCH;
    else if (want == VT_DISPATCH || want == VT_UNKNOWN)
      h = (given.vt == VT_DISPATCH || given.vt == VT_UNKNOWN || given.vt == VT_EMPTY || given.vt == VT_NULL)
              ? VariantCopy(&args[i], &given)
              : DISP_E_TYPEMISMATCH;
    else h = VariantChangeType(&args[i], &given, 0, want);
    // Conversion failures are narrowed to two codes, which invokeByTable recognises.
    if (FAILED(h)) return h == DISP_E_OVERFLOW ? h : DISP_E_TYPEMISMATCH;
    if (want & VT_ARRAY) args[i].vt = want;
  }
  const HRESULT h = m.thunk(iface, args.data());
  if (FAILED(h)) return h;
  // Runs before the results are handed out, since the next loop moves values out of args. A failed
  // write returns with result and outs untouched.
  for (std::size_t i = 0; i < m.params.size(); ++i) {
    if (m.params[i].dir == ParamDir::InOut)
      if (const HRESULT w = writeByRef(*givenAt[i], args[i]); FAILED(w)) return w;
  }
  for (std::size_t i = 0; i < m.params.size(); ++i) {
    if (m.params[i].dir == ParamDir::Retval && result) {
      VariantClear(result);
      *result = args[i];
      // The bits were just assigned to result, which now owns them; wiping the slot without
      // freeing keeps args from releasing the same value again.
      VariantInit(&args[i]);
    } else if ((m.params[i].dir == ParamDir::Out || m.params[i].dir == ParamDir::InOut) && outs) {
      outs->push_back(std::move(args[i]));
    }
  }
  return h;
}

HRESULT invokeByTable(const InterfaceInfo& info, void* iface, DISPID id, std::uint16_t flags, DISPPARAMS* params,
                      VARIANT* result, EXCEPINFO* excep, std::uint32_t* argErr) {
  const MemberInfo* m = info.find(id, flags);
  if (!m) return DISP_E_MEMBERNOTFOUND;
  static DISPPARAMS none{nullptr, nullptr, 0, 0};
  if (!params) params = &none;
  if (m->kind == MemberKind::PropPut) {
    if (params->cNamedArgs != 1 || !params->rgdispidNamedArgs || params->rgdispidNamedArgs[0] != DISPID_PROPERTYPUT)
      return DISP_E_PARAMNOTOPTIONAL;
  } else if (params->cNamedArgs) {
    return DISP_E_PARAMNOTFOUND;
  }
  const std::size_t n = m->inCount();
  if (params->cArgs != n) return DISP_E_BADPARAMCOUNT;
  // Arguments arrive last first; the named property value is rgvarg[0], the last parameter.
  std::vector<VARIANT> ordered(n);
  // With three arguments, ordered[0] is rgvarg[2] and ordered[2] is rgvarg[0]. These are bitwise
  // copies that borrow the caller's strings and objects and are not cleared.
  for (std::size_t k = 0; k < n; ++k) ordered[k] = params->rgvarg[n - 1 - k];
  // Initialised and not cleared, so whatever result held before is not freed.
  if (result) VariantInit(result);
  const HRESULT h = callMember(*m, iface, ordered.data(), n, result);
  // The same codes coming from the thunk also leave here, without an EXCEPINFO.
  if (h == DISP_E_TYPEMISMATCH || h == DISP_E_OVERFLOW) {
    if (argErr) *argErr = 0;
    return h;
  }
  // Without excep the plain code is returned and the error object stays with the thread.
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

}  // namespace zpr::com

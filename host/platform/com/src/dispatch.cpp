// Invoke and GetIDsOfNames over a metadata table.
#include "zpr/com/dispatch.hpp"

#include <algorithm>
#include <mutex>

namespace zpr::com {

void clearExcepInfo(EXCEPINFO* e) {
  if (!e) return;
  SysFreeString(e->bstrSource);
  SysFreeString(e->bstrDescription);
  SysFreeString(e->bstrHelpFile);
  *e = EXCEPINFO{};
}

std::size_t MemberInfo::inCount() const {
  return std::size_t(
      std::count_if(params.begin(), params.end(), [](const ParamInfo& p) { return p.dir == ParamDir::In; }));
}

const ParamInfo* MemberInfo::retval() const {
  return !params.empty() && params.back().dir == ParamDir::Retval ? &params.back() : nullptr;
}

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
std::mutex tablesMutex;
std::vector<const InterfaceInfo*>& tables() {
  static std::vector<const InterfaceInfo*> t;
  return t;
}
}  // namespace

void registerInterface(const InterfaceInfo& info) {
  std::lock_guard lock(tablesMutex);
  auto& t = tables();
  if (std::find(t.begin(), t.end(), &info) == t.end()) t.push_back(&info);
}
const InterfaceInfo* findInterfaceInfo(REFIID iid) {
  std::lock_guard lock(tablesMutex);
  for (const auto* t : tables())
    if (t->iid == iid) return t;
  return nullptr;
}
std::vector<const InterfaceInfo*> registeredInterfaces() {
  std::lock_guard lock(tablesMutex);
  return tables();
}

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

HRESULT callMember(const MemberInfo& m, void* iface, const VARIANT* inArgs, std::size_t inCount, VARIANT* result,
                   std::vector<Variant>* outs) {
  if (inCount != m.inCount()) return DISP_E_BADPARAMCOUNT;
  std::vector<Variant> args(m.params.size());
  std::size_t next = 0;
  for (std::size_t i = 0; i < m.params.size(); ++i) {
    if (m.params[i].dir != ParamDir::In) continue;
    const VARIANT& given = inArgs[next++];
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
    if (FAILED(h)) return h == DISP_E_OVERFLOW ? h : DISP_E_TYPEMISMATCH;
    if (want & VT_ARRAY) args[i].vt = want;
  }
  const HRESULT h = m.thunk(iface, args.data());
  if (FAILED(h)) return h;
  for (std::size_t i = 0; i < m.params.size(); ++i) {
    if (m.params[i].dir == ParamDir::Retval && result) {
      VariantClear(result);
      *result = args[i];
      VariantInit(&args[i]);
    } else if (m.params[i].dir == ParamDir::Out && outs) {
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
  for (std::size_t k = 0; k < n; ++k) ordered[k] = params->rgvarg[n - 1 - k];
  if (result) VariantInit(result);
  const HRESULT h = callMember(*m, iface, ordered.data(), n, result);
  if (h == DISP_E_TYPEMISMATCH || h == DISP_E_OVERFLOW) {
    if (argErr) *argErr = 0;
    return h;
  }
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

// IDispatch driven by one metadata table per interface. A table lists, in slot order from 7,
// each member's dispatch id, name, kind and parameters (vt and direction, taken from the
// C++ signature); GetIDsOfNames and Invoke work from it, and the D-Bus transport builds the
// object's bus interface from the same table.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zpr/com/errorinfo.hpp"
#include "zpr/com/variant.hpp"

namespace zpr::com {

constexpr std::uint16_t DISPATCH_METHOD = 1, DISPATCH_PROPERTYGET = 2, DISPATCH_PROPERTYPUT = 4;
constexpr DISPID DISPID_UNKNOWN = -1, DISPID_PROPERTYPUT = -3, DISPID_NEWENUM = -4;
constexpr LCID LOCALE_EVENTS = 1024;  // the locale the servers fire events with

struct DISPPARAMS {
  VARIANT* rgvarg;  // arguments, last first
  DISPID* rgdispidNamedArgs;
  std::uint32_t cArgs;
  std::uint32_t cNamedArgs;
};

struct EXCEPINFO {
  std::uint16_t wCode;
  std::uint16_t wReserved;
  BSTR bstrSource;
  BSTR bstrDescription;
  BSTR bstrHelpFile;
  DWORD dwHelpContext;
  void* pvReserved;
  void* pfnDeferredFillIn;
  HRESULT scode;
};
void clearExcepInfo(EXCEPINFO* info);

struct IDispatch : IUnknown {
  using Base = IUnknown;
  static constexpr IID iid = guid("{00020400-0000-0000-C000-000000000046}");
  // Type information is the metadata table (describe()); there is no ITypeInfo, so the
  // count is 0. Clients use the call as a liveness check.
  virtual HRESULT GetTypeInfoCount(std::uint32_t* count) = 0;
  virtual HRESULT GetTypeInfo(std::uint32_t index, LCID lcid, void** info) = 0;
  virtual HRESULT GetIDsOfNames(REFIID riid, char16_t** names, std::uint32_t count, LCID lcid, DISPID* ids) = 0;
  virtual HRESULT Invoke(DISPID id, REFIID riid, LCID lcid, std::uint16_t flags, DISPPARAMS* params, VARIANT* result,
                         EXCEPINFO* excep, std::uint32_t* argErr) = 0;
};

enum class MemberKind : std::uint8_t { Method, PropGet, PropPut };
// InOut: the caller's value goes in and the callee's comes back (a VT_BYREF argument of
// Invoke is written through; across the bus the value travels both ways).
enum class ParamDir : std::uint8_t { In, Out, Retval, InOut };
constexpr bool passedIn(ParamDir d) { return d == ParamDir::In || d == ParamDir::InOut; }
constexpr bool passedBack(ParamDir d) { return d != ParamDir::In; }

struct ParamInfo {
  VARTYPE vt;
  ParamDir dir;
};

// Calls the member on the interface pointer with one VARIANT per parameter, in declaration
// order: in-parameters already converted to their vt, out-parameters empty and filled.
using MemberThunk = HRESULT (*)(void* iface, VARIANT* args);

struct MemberInfo {
  DISPID dispid;
  std::string name;
  MemberKind kind;
  std::vector<ParamInfo> params;
  MemberThunk thunk;
  // An array parameter's element type other than bytes.
  MemberInfo& arrayOf(std::size_t param, VARTYPE elementVt) {
    params.at(param).vt = VARTYPE(VT_ARRAY | elementVt);
    return *this;
  }
  // A pointer parameter that also carries the caller's value in (scalars and VARIANT only).
  MemberInfo& inOut(std::size_t param);
  // Parameters the caller passes (In and InOut), as DISPPARAMS counts them.
  std::size_t inCount() const;
  const ParamInfo* retval() const;
};

struct InterfaceInfo {
  IID iid;
  std::string name;                 // the interface's name; also its bus interface's last element
  std::vector<MemberInfo> members;  // slot order: the first is slot 7

  // Members by dispatch id and call kind; DISPATCH_METHOD also finds a property get.
  const MemberInfo* find(DISPID id, std::uint16_t flags) const;
  const MemberInfo* findByName(std::string_view name, MemberKind kind) const;
  // Names compare without regard to ASCII letter case, as automation clients expect.
  DISPID idOfName(std::u16string_view name) const;
};

// Tables known in this process, by interface id (the transport finds event interfaces here).
// The registry keeps a copy of each table; the addresses it returns stay valid for the
// process's life. Registering a second table for an id replaces the first.
void registerInterface(const InterfaceInfo& info);
// Takes the table registered from info out of the list (its copy stays readable).
void unregisterInterface(const InterfaceInfo& info);
const InterfaceInfo* findInterfaceInfo(REFIID iid);
std::vector<const InterfaceInfo*> registeredInterfaces();

// Tables registered while the object lives. A library that may be unloaded holds one as a
// static object, so that its tables (whose calls run its code) leave the list with it.
class InterfaceTables {
 public:
  InterfaceTables(std::initializer_list<const InterfaceInfo*> tables);
  ~InterfaceTables();
  InterfaceTables(const InterfaceTables&) = delete;
  InterfaceTables& operator=(const InterfaceTables&) = delete;

 private:
  std::vector<const InterfaceInfo*> tables_;
};

// The work of IDispatch::Invoke over a table, for implementations and proxies alike.
HRESULT invokeByTable(const InterfaceInfo& info, void* iface, DISPID id, std::uint16_t flags, DISPPARAMS* params,
                      VARIANT* result, EXCEPINFO* excep, std::uint32_t* argErr);
HRESULT idsOfNamesByTable(const InterfaceInfo& info, char16_t** names, std::uint32_t count, DISPID* ids);

// Calls a member by table entry with arguments in declaration order (in-parameters only);
// the retval, if any, goes to result. Used by the transport's server side.
HRESULT callMember(const MemberInfo& member, void* iface, const VARIANT* inArgs, std::size_t inCount, VARIANT* result,
                   std::vector<Variant>* outs = nullptr);

// VT_BYREF arguments of in/out parameters: the value referred to (a scalar or a VARIANT;
// E_POINTER for a null reference), and writing a value back through the reference,
// converted to its type (nothing for an argument passed by value).
HRESULT readByRef(const VARIANT& arg, Variant& value);
HRESULT writeByRef(const VARIANT& arg, const VARIANT& value);

namespace detail {

template <class T>
struct Arg;

template <>
struct Arg<std::int32_t> {
  static constexpr ParamInfo info{VT_I4, ParamDir::In};
  VARIANT& v;
  std::int32_t get() { return v.lVal; }
  void commit() {}
};
template <>
struct Arg<std::uint32_t> {
  static constexpr ParamInfo info{VT_UI4, ParamDir::In};
  VARIANT& v;
  std::uint32_t get() { return v.ulVal; }
  void commit() {}
};
template <>
struct Arg<std::int64_t> {
  static constexpr ParamInfo info{VT_I8, ParamDir::In};
  VARIANT& v;
  std::int64_t get() { return v.llVal; }
  void commit() {}
};
template <>
struct Arg<double> {
  static constexpr ParamInfo info{VT_R8, ParamDir::In};
  VARIANT& v;
  double get() { return v.dblVal; }
  void commit() {}
};
template <>
struct Arg<bool> {
  static constexpr ParamInfo info{VT_BOOL, ParamDir::In};
  VARIANT& v;
  bool get() { return v.boolVal != 0; }
  void commit() {}
};
template <>
struct Arg<BSTR> {
  static constexpr ParamInfo info{VT_BSTR, ParamDir::In};
  VARIANT& v;
  BSTR get() { return v.bstrVal; }
  void commit() {}
};
template <>
struct Arg<const VARIANT&> {
  static constexpr ParamInfo info{VT_VARIANT, ParamDir::In};
  VARIANT& v;
  const VARIANT& get() { return v; }
  void commit() {}
};
template <>
struct Arg<SAFEARRAY*> {
  static constexpr ParamInfo info{VARTYPE(VT_ARRAY | VT_UI1), ParamDir::In};
  VARIANT& v;
  SAFEARRAY* get() { return v.parray; }
  void commit() {}
};
template <class I>
requires std::is_base_of_v<IUnknown, I>
struct Arg<I*> {
  static constexpr ParamInfo info{std::is_base_of_v<IDispatch, I> ? VT_DISPATCH : VT_UNKNOWN, ParamDir::In};
  VARIANT& v;
  ComPtr<I> held{};
  I* get() {
    IUnknown* u = v.punkVal;
    if constexpr (std::is_same_v<I, IUnknown>) return u;
    if (u) u->QueryInterface(I::iid, held.putVoid());
    return held.get();
  }
  void commit() {}
};

// Out parameters: the VARIANT takes the value's type before the call.
template <class T, VARTYPE Vt, auto Member>
struct OutScalar {
  static constexpr ParamInfo info{Vt, ParamDir::Out};
  VARIANT& v;
  // An in/out parameter arrives converted to Vt; a plain out-parameter's VARIANT is empty.
  T value = (std::is_arithmetic_v<T> && v.vt == Vt) ? T(v.*Member) : T{};
  T* get() { return &value; }
  void commit() {
    v.vt = Vt;
    v.*Member = value;
  }
  void discard() {
    if constexpr (std::is_same_v<T, BSTR>) SysFreeString(value);
    if constexpr (std::is_same_v<T, SAFEARRAY*>) SafeArrayDestroy(value);
  }
};
template <>
struct Arg<std::int32_t*> : OutScalar<std::int32_t, VT_I4, &VARIANT::lVal> {};
template <>
struct Arg<std::uint32_t*> : OutScalar<std::uint32_t, VT_UI4, &VARIANT::ulVal> {};
template <>
struct Arg<std::int64_t*> : OutScalar<std::int64_t, VT_I8, &VARIANT::llVal> {};
template <>
struct Arg<double*> : OutScalar<double, VT_R8, &VARIANT::dblVal> {};
template <>
struct Arg<BSTR*> : OutScalar<BSTR, VT_BSTR, &VARIANT::bstrVal> {};
template <>
struct Arg<SAFEARRAY**> : OutScalar<SAFEARRAY*, VARTYPE(VT_ARRAY | VT_UI1), &VARIANT::parray> {};
template <>
struct Arg<bool*> {
  static constexpr ParamInfo info{VT_BOOL, ParamDir::Out};
  VARIANT& v;
  bool value = v.vt == VT_BOOL && v.boolVal != 0;
  bool* get() { return &value; }
  void commit() {
    v.vt = VT_BOOL;
    v.boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
  }
};
template <>
struct Arg<VARIANT*> {
  static constexpr ParamInfo info{VT_VARIANT, ParamDir::Out};
  VARIANT& v;
  VARIANT* get() { return &v; }
  void commit() {}
  void discard() { VariantClear(&v); }
};
template <class I>
requires std::is_base_of_v<IUnknown, I>
struct Arg<I**> {
  static constexpr ParamInfo info{std::is_base_of_v<IDispatch, I> ? VT_DISPATCH : VT_UNKNOWN, ParamDir::Out};
  VARIANT& v;
  I* value = nullptr;
  I** get() { return &value; }
  void commit() {
    v.vt = info.vt;
    v.punkVal = value;  // the reference moves into the VARIANT
  }
  void discard() {
    if (value) value->Release();
  }
};

// A callee that fails may still have set an out-parameter: what it handed out is let go.
template <class H>
void discardOut(H& holder) {
  if constexpr (requires { holder.discard(); }) holder.discard();
}

template <class F>
struct MemberTraits;
template <class I, class... A>
struct MemberTraits<HRESULT (I::*)(A...)> {
  using Interface = I;
  static std::vector<ParamInfo> params() {
    std::vector<ParamInfo> p{Arg<A>::info...};
    // The last out-parameter is the value of the call.
    if (!p.empty() && p.back().dir == ParamDir::Out) p.back().dir = ParamDir::Retval;
    return p;
  }
};

template <auto Fn, class I, class... A, std::size_t... N>
HRESULT callWith(I* self, VARIANT* args, std::index_sequence<N...>) {
  std::tuple<Arg<A>...> holders{Arg<A>{args[N]}...};
  const HRESULT hr = (self->*Fn)(std::get<N>(holders).get()...);
  if (SUCCEEDED(hr)) (std::get<N>(holders).commit(), ...);
  else (discardOut(std::get<N>(holders)), ...);
  return hr;
}

template <auto Fn, class I, class... A>
HRESULT thunkOf(void* iface, VARIANT* args, HRESULT (I::*)(A...)) {
  return callWith<Fn, I, A...>(static_cast<I*>(iface), args, std::index_sequence_for<A...>{});
}

template <auto Fn>
HRESULT thunk(void* iface, VARIANT* args) {
  return thunkOf<Fn>(iface, args, Fn);
}

}  // namespace detail

template <auto Fn>
MemberInfo member(DISPID id, std::string name, MemberKind kind = MemberKind::Method) {
  return MemberInfo{id, std::move(name), kind, detail::MemberTraits<decltype(Fn)>::params(), &detail::thunk<Fn>};
}
template <auto Fn>
MemberInfo propget(DISPID id, std::string name) {
  return member<Fn>(id, std::move(name), MemberKind::PropGet);
}
template <auto Fn>
MemberInfo propput(DISPID id, std::string name) {
  return member<Fn>(id, std::move(name), MemberKind::PropPut);
}

// IDispatch over I's table (I::info()) for an implementation whose IUnknown is Root's.
template <class Root, class I>
class DispatchOver : public Root {
 public:
  HRESULT GetTypeInfoCount(std::uint32_t* count) override {
    if (!count) return E_POINTER;
    *count = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(std::uint32_t, LCID, void** info) override {
    if (info) *info = nullptr;
    return E_NOTIMPL;
  }
  HRESULT GetIDsOfNames(REFIID, char16_t** names, std::uint32_t count, LCID, DISPID* ids) override {
    return idsOfNamesByTable(I::info(), names, count, ids);
  }
  HRESULT Invoke(DISPID id, REFIID, LCID, std::uint16_t flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO* excep,
                 std::uint32_t* argErr) override {
    return invokeByTable(I::info(), static_cast<I*>(this), id, flags, params, result, excep, argErr);
  }

 protected:
  using Root::Root;
};

// IDispatch of an implementation of interface I (whose table is I::info()).
template <class Self, class I, class... More>
class Dispatch : public DispatchOver<Object<Self, I, More...>, I> {
 protected:
  using DispatchOver<Object<Self, I, More...>, I>::DispatchOver;
};

// The same for a class that can be aggregated (constructed with its outer object or null).
template <class Self, class I, class... More>
class AggregatableDispatch : public DispatchOver<AggregatableObject<Self, I, More...>, I> {
 protected:
  using DispatchOver<AggregatableObject<Self, I, More...>, I>::DispatchOver;
};

}  // namespace zpr::com

// Automation values: BSTR (UTF-16 with a byte-length prefix, as the wire and the Parts'
// "wide strings" expect, whatever wchar_t is here), VARIANT and one-dimensional SAFEARRAY.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zpr/com/unknown.hpp"

namespace zpr::com {

struct IDispatch;

using BSTR = char16_t*;
using VARTYPE = std::uint16_t;

// BSTR: the pointer is to the first character; the 32-bit byte length sits before it and a
// NUL after the last character. Null is the empty string.
BSTR SysAllocString(const char16_t* text);
BSTR SysAllocStringLen(const char16_t* text, std::uint32_t length);
void SysFreeString(BSTR text);
std::uint32_t SysStringLen(BSTR text);
std::uint32_t SysStringByteLen(BSTR text);

// UTF-8 <-> UTF-16 (surrogate pairs both ways; ill-formed input becomes U+FFFD).
std::u16string utf16FromUtf8(std::string_view text);
std::string utf8FromUtf16(std::u16string_view text);
BSTR bstrFromUtf8(std::string_view text);
std::string utf8FromBstr(BSTR text);
inline std::u16string_view view(BSTR text) { return {text ? text : u"", SysStringLen(text)}; }

// Owning BSTR.
class Bstr {
 public:
  Bstr() = default;
  explicit Bstr(std::string_view utf8) : s_(bstrFromUtf8(utf8)) {}
  explicit Bstr(std::u16string_view text) : s_(SysAllocStringLen(text.data(), std::uint32_t(text.size()))) {}
  static Bstr adopt(BSTR s) {
    Bstr b;
    b.s_ = s;
    return b;
  }
  Bstr(const Bstr& o) : s_(o.s_ ? SysAllocStringLen(o.s_, SysStringLen(o.s_)) : nullptr) {}
  Bstr(Bstr&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
  Bstr& operator=(Bstr o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Bstr() { SysFreeString(s_); }
  BSTR get() const { return s_; }
  BSTR detach() { return std::exchange(s_, nullptr); }
  BSTR* put() {
    SysFreeString(std::exchange(s_, nullptr));
    return &s_;
  }
  std::string utf8() const { return utf8FromBstr(s_); }
  std::u16string_view text() const { return view(s_); }

 private:
  BSTR s_ = nullptr;
};

enum : VARTYPE {
  VT_EMPTY = 0,
  VT_NULL = 1,
  VT_I2 = 2,
  VT_I4 = 3,
  VT_R4 = 4,
  VT_R8 = 5,
  VT_BSTR = 8,
  VT_DISPATCH = 9,
  VT_ERROR = 10,
  VT_BOOL = 11,
  VT_VARIANT = 12,
  VT_UNKNOWN = 13,
  VT_I1 = 16,
  VT_UI1 = 17,
  VT_UI2 = 18,
  VT_UI4 = 19,
  VT_I8 = 20,
  VT_UI8 = 21,
  VT_INT = 22,
  VT_UINT = 23,
  VT_VOID = 24,
  VT_HRESULT = 25,
  VT_ARRAY = 0x2000,
  VT_BYREF = 0x4000,
  VT_TYPEMASK = 0x0FFF,
};

constexpr VARIANT_BOOL VARIANT_TRUE = -1;
constexpr VARIANT_BOOL VARIANT_FALSE = 0;

constexpr std::uint16_t FADF_BSTR = 0x0100, FADF_UNKNOWN = 0x0200, FADF_DISPATCH = 0x0400, FADF_VARIANT = 0x0800,
                        FADF_HAVEVARTYPE = 0x0080;

struct SAFEARRAYBOUND {
  std::uint32_t cElements;
  std::int32_t lLbound;
};

// One dimension only: the servers and their clients never use more.
struct SAFEARRAY {
  std::uint16_t cDims;
  std::uint16_t fFeatures;
  std::uint32_t cbElements;
  std::uint32_t cLocks;
  void* pvData;
  VARTYPE vt;
  SAFEARRAYBOUND rgsabound[1];
};

struct VARIANT {
  VARTYPE vt;
  std::uint16_t reserved[3];
  union {
    std::int8_t cVal;
    std::uint8_t bVal;
    std::int16_t iVal;
    std::uint16_t uiVal;
    std::int32_t lVal;
    std::uint32_t ulVal;
    std::int32_t intVal;
    std::uint32_t uintVal;
    std::int64_t llVal;
    std::uint64_t ullVal;
    float fltVal;
    double dblVal;
    VARIANT_BOOL boolVal;
    HRESULT scode;
    BSTR bstrVal;
    IUnknown* punkVal;
    IDispatch* pdispVal;
    SAFEARRAY* parray;
    VARIANT* pvarVal;
    void* byref;
  };
};

void VariantInit(VARIANT* v);
HRESULT VariantClear(VARIANT* v);
// Deep copy: a new BSTR, a copied array, a reference on an interface.
HRESULT VariantCopy(VARIANT* dest, const VARIANT* src);
// Conversion between the scalar types and BSTR; DISP_E_OVERFLOW when the value does not
// fit, DISP_E_TYPEMISMATCH when there is no conversion. dest may equal src.
HRESULT VariantChangeType(VARIANT* dest, const VARIANT* src, std::uint16_t flags, VARTYPE vt);

SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, std::int32_t lowerBound, std::uint32_t count);
SAFEARRAY* SafeArrayCreate(VARTYPE vt, std::uint32_t dims, const SAFEARRAYBOUND* bounds);
HRESULT SafeArrayDestroy(SAFEARRAY* array);
HRESULT SafeArrayAccessData(SAFEARRAY* array, void** data);
HRESULT SafeArrayUnaccessData(SAFEARRAY* array);
HRESULT SafeArrayGetVartype(SAFEARRAY* array, VARTYPE* vt);
std::uint32_t SafeArrayGetDim(SAFEARRAY* array);
HRESULT SafeArrayGetLBound(SAFEARRAY* array, std::uint32_t dim, std::int32_t* bound);
HRESULT SafeArrayGetUBound(SAFEARRAY* array, std::uint32_t dim, std::int32_t* bound);
// Element copies in and out (a BSTR, VARIANT or interface is copied, as VariantCopy does).
HRESULT SafeArrayGetElement(SAFEARRAY* array, const std::int32_t* index, void* value);
HRESULT SafeArrayPutElement(SAFEARRAY* array, const std::int32_t* index, const void* value);
HRESULT SafeArrayCopy(SAFEARRAY* array, SAFEARRAY** copy);

// Owning VARIANT with small constructors for tests and callers.
class Variant : public VARIANT {
 public:
  Variant() { VariantInit(this); }
  Variant(const VARIANT& o) {
    VariantInit(this);
    VariantCopy(this, &o);
  }
  Variant(const Variant& o) : Variant(static_cast<const VARIANT&>(o)) {}
  Variant(Variant&& o) noexcept : VARIANT(o) { VariantInit(&o); }
  Variant& operator=(const Variant& o) {
    if (this != &o) VariantCopy(this, &o);
    return *this;
  }
  Variant& operator=(Variant&& o) noexcept {
    if (this != &o) {
      VariantClear(this);
      static_cast<VARIANT&>(*this) = o;
      VariantInit(&o);
    }
    return *this;
  }
  ~Variant() { VariantClear(this); }

  static Variant i4(std::int32_t v);
  static Variant i8(std::int64_t v);
  static Variant r8(double v);
  static Variant boolean(bool v);
  static Variant str(std::string_view utf8);
  static Variant error(HRESULT code);
  static Variant null();
  static Variant bytes(const std::vector<std::uint8_t>& data);
  static Variant dispatch(IDispatch* d);  // takes a reference
  static Variant unknown(IUnknown* u);    // takes a reference
  // Takes ownership of the array.
  static Variant array(SAFEARRAY* a, VARTYPE elementVt);
};

// Value equality for tests and the round trip: same vt, same value, arrays element by element,
// interfaces by identity.
bool variantsEqual(const VARIANT& a, const VARIANT& b);
std::vector<std::uint8_t> bytesOf(SAFEARRAY* array);

}  // namespace zpr::com

// BSTR, VARIANT and SAFEARRAY operations.
#include "zpr/com/variant.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "zpr/com/dispatch.hpp"

namespace zpr::com {

// Implements the automation data types: length-prefixed strings, one-dimensional arrays and the
// tagged VARIANT, along with UTF-8 and UTF-16 conversion. Owned values are copied deeply, so each
// string, array or interface reference has one owner that frees it, while VT_BYREF values stay
// borrowed. VariantCopy, VariantClear and the array functions call each other for nested values.
// VariantChangeType first reduces its source to a Scalar, then builds the target type from that,
// and replaces the destination only once the conversion has succeeded.
BSTR SysAllocStringLen(const char16_t* text, std::uint32_t length) {
  // Keeps the byte count and the six extra bytes within 32 bits: the largest length, 2147483643,
  // needs 4294967286 + 6 bytes.
  if (length > (std::numeric_limits<std::uint32_t>::max() - 8) / 2) return nullptr;
  auto* block = static_cast<std::uint32_t*>(std::malloc(4 + std::size_t(length) * 2 + 2));
  if (!block) return nullptr;
  // The prefix counts bytes without the terminator: two characters store 4 in a block of 10 bytes.
  // Callers get the address after the prefix, which is why SysFreeString steps back one 32-bit
  // unit before freeing.
  block[0] = length * 2;
  auto* chars = reinterpret_cast<char16_t*>(block + 1);
  if (text) std::memcpy(chars, text, std::size_t(length) * 2);
  else std::memset(chars, 0, std::size_t(length) * 2);
  chars[length] = 0;
  return chars;
}

// Null stays null, whereas an empty text becomes an allocated string of length zero.
BSTR SysAllocString(const char16_t* text) {
  if (!text) return nullptr;
  std::uint32_t n = 0;
  while (text[n]) ++n;
  return SysAllocStringLen(text, n);
}

void SysFreeString(BSTR text) {
  if (text) std::free(reinterpret_cast<std::uint32_t*>(text) - 1);
}
std::uint32_t SysStringByteLen(BSTR text) { return text ? reinterpret_cast<std::uint32_t*>(text)[-1] : 0; }
std::uint32_t SysStringLen(BSTR text) { return SysStringByteLen(text) / 2; }

// Malformed input does not fail: a bad byte becomes U+FFFD and decoding resumes at the next byte.
// The bytes C3 28 give U+FFFD and then an opening parenthesis.
std::u16string utf16FromUtf8(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = s[i];
    char32_t cp = 0xFFFD;
    std::size_t len = 1;
    if (c < 0x80) {
      cp = c;
    } else {
      // The lead byte tells how many bytes follow: 110xxxxx one, 1110xxxx two, 11110xxx three. A
      // stray continuation byte gives -1 and stays U+FFFD.
      const int extra = (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
      if (extra > 0) {
        // Keeps the payload bits of the lead byte: the mask is 0x1F, 0x0F or 0x07 for one, two or
        // three following bytes.
        char32_t v = c & (0x3F >> extra);
        bool ok = true;
        for (int k = 1; ok && k <= extra; ++k) {
          if (i + k >= s.size() || (static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) ok = false;
          else v = (v << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        }
        // The smallest code point that needs each length, used to refuse overlong forms: C0 80
        // decodes to 0, which is below 0x80.
        static constexpr char32_t minimum[] = {0, 0x80, 0x800, 0x10000};
        if (ok && v >= minimum[extra] && v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF)) {
          cp = v;
          len = std::size_t(extra) + 1;
        }
      }
    }
    i += len;
    if (cp >= 0x10000) {
      // U+1F600 becomes 0xF600 here; its upper bits 0x3D give D83D and its lower ten bits 0x200
      // give DE00.
      cp -= 0x10000;
      out += char16_t(0xD800 + (cp >> 10));
      out += char16_t(0xDC00 + (cp & 0x3FF));
    } else {
      out += char16_t(cp);
    }
  }
  return out;
}

// The reverse of utf16FromUtf8. A surrogate without its partner becomes U+FFFD, so the output is
// still valid UTF-8.
std::string utf8FromUtf16(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char32_t cp = s[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      // Skips the low half, which has just been consumed with the high one.
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    if (cp < 0x80) {
      out += char(cp);
    } else if (cp < 0x800) {
      out += char(0xC0 | (cp >> 6));
      out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += char(0xE0 | (cp >> 12));
      out += char(0x80 | ((cp >> 6) & 0x3F));
      out += char(0x80 | (cp & 0x3F));
    } else {
      out += char(0xF0 | (cp >> 18));
      out += char(0x80 | ((cp >> 12) & 0x3F));
      out += char(0x80 | ((cp >> 6) & 0x3F));
      out += char(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

BSTR bstrFromUtf8(std::string_view text) {
  const auto w = utf16FromUtf8(text);
  return SysAllocStringLen(w.data(), std::uint32_t(w.size()));
}
std::string utf8FromBstr(BSTR text) { return utf8FromUtf16(view(text)); }

// ---- SAFEARRAY ----

namespace {

// Zero means that arrays of this type are not supported, and SafeArrayCreateVector refuses them.
std::uint32_t elementSize(VARTYPE vt) {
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
    case VT_BSTR: return sizeof(BSTR);
    case VT_DISPATCH:
    case VT_UNKNOWN: return sizeof(void*);
    case VT_VARIANT: return sizeof(VARIANT);
    default: return 0;
  }
}

// Frees what the elements own but leaves the stale pointers in place, so the storage must be freed
// right after, as SafeArrayDestroy does.
void clearElements(SAFEARRAY* a) {
  const std::uint32_t n = a->rgsabound[0].cElements;
  if (a->vt == VT_BSTR)
    for (std::uint32_t i = 0; i < n; ++i) SysFreeString(static_cast<BSTR*>(a->pvData)[i]);
  else if (a->vt == VT_VARIANT)
    for (std::uint32_t i = 0; i < n; ++i) VariantClear(static_cast<VARIANT*>(a->pvData) + i);
  else if (a->vt == VT_DISPATCH || a->vt == VT_UNKNOWN)
    for (std::uint32_t i = 0; i < n; ++i)
      if (IUnknown* u = static_cast<IUnknown**>(a->pvData)[i]) u->Release();
}

}  // namespace

SAFEARRAY* SafeArrayCreate(VARTYPE vt, std::uint32_t dims, const SAFEARRAYBOUND* bounds) {
  if (dims != 1 || !bounds) return nullptr;
  return SafeArrayCreateVector(vt, bounds[0].lLbound, bounds[0].cElements);
}

// The elements start zeroed, which reads as null strings, null interfaces or VT_EMPTY. A partly
// filled array can therefore be destroyed like a full one.
SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, std::int32_t lowerBound, std::uint32_t count) {
  const std::uint32_t size = elementSize(vt);
  if (!size) return nullptr;
  auto* a = static_cast<SAFEARRAY*>(std::calloc(1, sizeof(SAFEARRAY)));
  if (!a) return nullptr;
  // An empty array still gets room for one element, so a null result can only mean out of memory.
  a->pvData = std::calloc(count ? count : 1, size);
  if (!a->pvData) {
    std::free(a);
    return nullptr;
  }
  a->cDims = 1;
  a->cbElements = size;
  a->vt = vt;
  a->fFeatures = FADF_HAVEVARTYPE | (vt == VT_BSTR       ? FADF_BSTR
                                     : vt == VT_VARIANT  ? FADF_VARIANT
                                     : vt == VT_DISPATCH ? FADF_DISPATCH
                                     : vt == VT_UNKNOWN  ? FADF_UNKNOWN
                                                         : 0);
  a->rgsabound[0] = {count, lowerBound};
  return a;
}

constexpr HRESULT DISP_E_ARRAYISLOCKED = hr(0x8002000D);

HRESULT SafeArrayDestroy(SAFEARRAY* a) {
  if (!a) return S_OK;
  if (a->cLocks) return DISP_E_ARRAYISLOCKED;
  clearElements(a);
  std::free(a->pvData);
  std::free(a);
  return S_OK;
}

// Each call needs its own SafeArrayUnaccessData. While the count is above zero,
// SafeArrayPutElement and SafeArrayDestroy refuse; reading elements still works.
HRESULT SafeArrayAccessData(SAFEARRAY* a, void** data) {
  if (!a || !data) return E_INVALIDARG;
  ++a->cLocks;
  *data = a->pvData;
  return S_OK;
}
HRESULT SafeArrayUnaccessData(SAFEARRAY* a) {
  if (!a || !a->cLocks) return E_UNEXPECTED;
  --a->cLocks;
  return S_OK;
}
HRESULT SafeArrayGetVartype(SAFEARRAY* a, VARTYPE* vt) {
  if (!a || !vt) return E_INVALIDARG;
  *vt = a->vt;
  return S_OK;
}
std::uint32_t SafeArrayGetDim(SAFEARRAY* a) { return a ? a->cDims : 0; }
HRESULT SafeArrayGetLBound(SAFEARRAY* a, std::uint32_t dim, std::int32_t* bound) {
  if (!a || !bound) return E_INVALIDARG;
  if (dim != 1) return DISP_E_BADINDEX;
  *bound = a->rgsabound[0].lLbound;
  return S_OK;
}
HRESULT SafeArrayGetUBound(SAFEARRAY* a, std::uint32_t dim, std::int32_t* bound) {
  if (!a || !bound) return E_INVALIDARG;
  if (dim != 1) return DISP_E_BADINDEX;
  *bound = std::int32_t(std::int64_t(a->rgsabound[0].lLbound) + a->rgsabound[0].cElements - 1);
  return S_OK;
}

namespace {
// With lower bound 1 and three elements, index 3 is slot 2 and index 0 gives -1, hence null. The
// 64-bit difference cannot wrap for extreme bounds.
void* elementAt(SAFEARRAY* a, const std::int32_t* index) {
  if (!a || !index) return nullptr;
  const std::int64_t i = std::int64_t(*index) - a->rgsabound[0].lLbound;
  if (i < 0 || i >= std::int64_t(a->rgsabound[0].cElements)) return nullptr;
  return static_cast<char*>(a->pvData) + i * a->cbElements;
}

// Treats the target as raw memory: what it held is overwritten without being freed. The new copy
// belongs to whoever owns the target.
HRESULT copyElement(VARTYPE vt, void* to, const void* from) {
  switch (vt) {
    case VT_BSTR: {
      const BSTR s = *static_cast<const BSTR*>(from);
      BSTR copy = s ? SysAllocStringLen(s, SysStringLen(s)) : nullptr;
      if (s && !copy) return E_OUTOFMEMORY;
      *static_cast<BSTR*>(to) = copy;
      return S_OK;
    }
    case VT_VARIANT:
      // VariantCopy clears its destination, so raw memory has to become a valid empty variant
      // first.
      VariantInit(static_cast<VARIANT*>(to));
      return VariantCopy(static_cast<VARIANT*>(to), static_cast<const VARIANT*>(from));
    case VT_DISPATCH:
    case VT_UNKNOWN: {
      IUnknown* u = *static_cast<IUnknown* const*>(from);
      if (u) u->AddRef();
      *static_cast<IUnknown**>(to) = u;
      return S_OK;
    }
    default: std::memcpy(to, from, elementSize(vt)); return S_OK;
  }
}

void freeElement(VARTYPE vt, void* e) {
  if (vt == VT_BSTR) SysFreeString(*static_cast<BSTR*>(e));
  else if (vt == VT_VARIANT) VariantClear(static_cast<VARIANT*>(e));
  else if ((vt == VT_DISPATCH || vt == VT_UNKNOWN) && *static_cast<IUnknown**>(e))
    (*static_cast<IUnknown**>(e))->Release();
}
}  // namespace

// The caller receives its own copy and must free it; value should not hold anything that still
// needs freeing.
HRESULT SafeArrayGetElement(SAFEARRAY* a, const std::int32_t* index, void* value) {
  void* e = elementAt(a, index);
  if (!e) return DISP_E_BADINDEX;
  if (!value) return E_INVALIDARG;
  return copyElement(a->vt, value, e);
}

HRESULT SafeArrayPutElement(SAFEARRAY* a, const std::int32_t* index, const void* value) {
  void* e = elementAt(a, index);
  if (!e) return DISP_E_BADINDEX;
  if (!value) return E_INVALIDARG;
  if (a->cLocks) return DISP_E_ARRAYISLOCKED;
  // The new value is copied here before the old one is freed. A failed copy leaves the element as
  // it was, and an element's own string can be put back into it.
  alignas(VARIANT) unsigned char tmp[sizeof(VARIANT)];
  // A BSTR or interface is passed as the pointer itself, everything else by address.
  const bool pointer = a->vt == VT_BSTR || a->vt == VT_DISPATCH || a->vt == VT_UNKNOWN;
  const HRESULT h = copyElement(a->vt, tmp, pointer ? static_cast<const void*>(&value) : value);
  if (FAILED(h)) return h;
  freeElement(a->vt, e);
  // Moves ownership from tmp to the element, so tmp is not freed.
  std::memcpy(e, tmp, a->cbElements);
  return S_OK;
}

// A null source is a success with a null copy. The copy starts unlocked, whatever the lock count
// of the source.
HRESULT SafeArrayCopy(SAFEARRAY* a, SAFEARRAY** copy) {
  if (!copy) return E_INVALIDARG;
  *copy = nullptr;
  if (!a) return S_OK;
  SAFEARRAY* c = SafeArrayCreateVector(a->vt, a->rgsabound[0].lLbound, a->rgsabound[0].cElements);
  if (!c) return E_OUTOFMEMORY;
  // Plain values in one copy: byte arrays of many MiB are copied element by element otherwise.
  if (a->vt != VT_BSTR && a->vt != VT_VARIANT && a->vt != VT_DISPATCH && a->vt != VT_UNKNOWN) {
    if (a->rgsabound[0].cElements)
      std::memcpy(c->pvData, a->pvData, std::size_t(a->rgsabound[0].cElements) * a->cbElements);
    *copy = c;
    return S_OK;
  }
  for (std::uint32_t i = 0; i < a->rgsabound[0].cElements; ++i) {
    const HRESULT h = copyElement(a->vt, static_cast<char*>(c->pvData) + i * a->cbElements,
                                  static_cast<char*>(a->pvData) + i * a->cbElements);
    if (FAILED(h)) {
      // Elements not yet reached are still zero, so destroying the partial copy frees just what
      // was copied.
      SafeArrayDestroy(c);
      return h;
    }
  }
  *copy = c;
  return S_OK;
}

// ---- VARIANT ----

void VariantInit(VARIANT* v) {
  if (!v) return;
  std::memset(v, 0, sizeof *v);
}

// A VT_BYREF variant owns nothing, so only its fields are reset and the memory it refers to is
// left alone.
HRESULT VariantClear(VARIANT* v) {
  if (!v) return E_INVALIDARG;
  if (!(v->vt & VT_BYREF)) {
    if (v->vt & VT_ARRAY) {
      // The lock count is dropped first, since SafeArrayDestroy would otherwise refuse and the
      // array would leak.
      if (v->parray) v->parray->cLocks = 0, SafeArrayDestroy(v->parray);
    } else if (v->vt == VT_BSTR) {
      SysFreeString(v->bstrVal);
    } else if ((v->vt == VT_DISPATCH || v->vt == VT_UNKNOWN) && v->punkVal) {
      v->punkVal->Release();
    }
  }
  VariantInit(v);
  return S_OK;
}

// The copy is completed in tmp before dest is cleared. A failure leaves dest unchanged, and src
// may lie inside something dest owns, such as an element of its array. References are copied as
// references, not followed.
HRESULT VariantCopy(VARIANT* dest, const VARIANT* src) {
  if (!dest || !src) return E_INVALIDARG;
  if (dest == src) return S_OK;
  VARIANT tmp;
  VariantInit(&tmp);
  tmp.vt = src->vt;
  if (!(src->vt & VT_BYREF) && (src->vt & VT_ARRAY)) {
    const HRESULT h = SafeArrayCopy(src->parray, &tmp.parray);
    if (FAILED(h)) return h;
  } else if (src->vt == VT_BSTR) {
    tmp.bstrVal = src->bstrVal ? SysAllocStringLen(src->bstrVal, SysStringLen(src->bstrVal)) : nullptr;
    if (src->bstrVal && !tmp.bstrVal) return E_OUTOFMEMORY;
  } else {
    std::memcpy(&tmp, src, sizeof tmp);
    if ((src->vt == VT_DISPATCH || src->vt == VT_UNKNOWN) && src->punkVal) src->punkVal->AddRef();
  }
  VariantClear(dest);
  *dest = tmp;
  return S_OK;
}

namespace {

// The source value as one of three kinds, for conversions.
struct Scalar {
  // Selects which field below holds the value. None stands for sources that have no scalar value,
  // such as VT_NULL, interfaces, arrays and references.
  enum Kind { None, Int, Unsigned, Real, Text } kind = None;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double r = 0;
  std::string text;
};

Scalar scalarOf(const VARIANT& v) {
  Scalar s;
  switch (v.vt) {
    // An empty variant counts as the integer 0, so it converts to "0", 0.0 or false.
    case VT_EMPTY: s.kind = Scalar::Int; break;
    case VT_I1:
      s.kind = Scalar::Int;
      s.i = v.cVal;
      break;
    case VT_UI1:
      s.kind = Scalar::Int;
      s.i = v.bVal;
      break;
    case VT_I2:
      s.kind = Scalar::Int;
      s.i = v.iVal;
      break;
    case VT_UI2:
      s.kind = Scalar::Int;
      s.i = v.uiVal;
      break;
    case VT_I4:
    case VT_INT:
      s.kind = Scalar::Int;
      s.i = v.lVal;
      break;
    case VT_UI4:
    case VT_UINT:
      s.kind = Scalar::Int;
      // Each 32-bit unsigned value fits in the signed 64-bit field, so only VT_UI8 needs the
      // Unsigned kind.
      s.i = v.ulVal;
      break;
    case VT_I8:
      s.kind = Scalar::Int;
      s.i = v.llVal;
      break;
    case VT_UI8:
      s.kind = Scalar::Unsigned;
      s.u = v.ullVal;
      break;
    case VT_BOOL:
      s.kind = Scalar::Int;
      // True is -1 as a number: it converts to -1 as VT_I2 and overflows as VT_UI1.
      s.i = v.boolVal ? -1 : 0;
      break;
    case VT_R4:
      s.kind = Scalar::Real;
      s.r = v.fltVal;
      break;
    case VT_R8:
      s.kind = Scalar::Real;
      s.r = v.dblVal;
      break;
    case VT_BSTR:
      s.kind = Scalar::Text;
      s.text = utf8FromBstr(v.bstrVal);
      break;
    default: break;
  }
  return s;
}

// Integral value of a scalar (reals round half to even, as automation does).
bool integral(const Scalar& s, std::int64_t& out, bool& unsignedBig, std::uint64_t& big) {
  // When this flag comes back set, the value is above the signed 64-bit range and stands in big,
  // while out is left alone.
  unsignedBig = false;
  switch (s.kind) {
    case Scalar::Int: out = s.i; return true;
    case Scalar::Unsigned:
      if (s.u > std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
        unsignedBig = true;
        big = s.u;
        return true;
      }
      out = std::int64_t(s.u);
      return true;
    case Scalar::Real: {
      // The limit lies a little below 2^63, about 9.223e18, so the cast that follows cannot
      // overflow. NaN and infinities are refused too.
      if (!std::isfinite(s.r) || std::fabs(s.r) > 9.2e18) return false;
      // In the default rounding mode 2.5 gives 2 and 3.5 gives 4.
      out = std::int64_t(std::nearbyint(s.r));
      return true;
    }
    case Scalar::Text: {
      errno = 0;
      char* end = nullptr;
      const double d = std::strtod(s.text.c_str(), &end);
      // The whole text has to be a number: an empty string, "12x" and values outside the range of
      // double fail. What passes is rounded like a real, so "2.5" gives 2.
      if (end == s.text.c_str() || *end || errno) return false;
      Scalar r;
      r.kind = Scalar::Real;
      r.r = d;
      return integral(r, out, unsignedBig, big);
    }
    default: return false;
  }
}

template <class T>
bool fits(std::int64_t v) {
  return v >= std::int64_t(std::numeric_limits<T>::min()) && v <= std::int64_t(std::numeric_limits<T>::max());
}

}  // namespace

// The result is built in out, and dest is touched only at the end, so a failed conversion leaves
// it unchanged and dest may be the same variant as src.
HRESULT VariantChangeType(VARIANT* dest, const VARIANT* src, std::uint16_t, VARTYPE vt) {
  if (!dest || !src) return E_INVALIDARG;
  if (src->vt == vt) return VariantCopy(dest, src);
  if (vt == VT_VARIANT) return VariantCopy(dest, src);
  // Follows references to a VARIANT only; another reference, such as VT_BYREF | VT_I4, ends below
  // as a type mismatch.
  if (src->vt == (VT_BYREF | VT_VARIANT) && src->pvarVal) return VariantChangeType(dest, src->pvarVal, 0, vt);
  const Scalar s = scalarOf(*src);
  if (s.kind == Scalar::None) return DISP_E_TYPEMISMATCH;
  VARIANT out;
  VariantInit(&out);
  out.vt = vt;
  if (vt == VT_BSTR) {
    std::string text;
    if (s.kind == Scalar::Text) text = s.text;
    else if (s.kind == Scalar::Real) {
      char buf[40];
      // Fifteen significant digits hide binary rounding noise: the sum of 0.1 and 0.2 prints as
      // 0.3.
      std::snprintf(buf, sizeof buf, "%.15g", s.r);
      text = buf;
    } else if (s.kind == Scalar::Unsigned) text = std::to_string(s.u);
    else text = src->vt == VT_BOOL ? (s.i ? "True" : "False") : std::to_string(s.i);
    out.bstrVal = bstrFromUtf8(text);
  } else if (vt == VT_R8 || vt == VT_R4) {
    double d = 0;
    if (s.kind == Scalar::Real) d = s.r;
    else if (s.kind == Scalar::Unsigned) d = double(s.u);
    else if (s.kind == Scalar::Int) d = double(s.i);
    else {
      char* end = nullptr;
      d = std::strtod(s.text.c_str(), &end);
      // Trailing characters make the text invalid, but unlike integral this does not look at
      // errno.
      if (end == s.text.c_str() || *end) return DISP_E_TYPEMISMATCH;
    }
    if (vt == VT_R4) {
      // Only finite values can overflow, such as 1e39; infinities and NaN carry over to float.
      if (std::isfinite(d) && std::fabs(d) > std::numeric_limits<float>::max()) return DISP_E_OVERFLOW;
      out.fltVal = float(d);
    } else {
      out.dblVal = d;
    }
  } else if (vt == VT_BOOL) {
    std::int64_t i = 0;
    bool big = false;
    std::uint64_t b = 0;
    // Just these spellings count as words; other text must be numeric, so "TRUE" is a type
    // mismatch. A real is compared with zero and not rounded, so 0.4 is true.
    if (s.kind == Scalar::Text && (s.text == "True" || s.text == "true")) i = 1;
    else if (s.kind == Scalar::Text && (s.text == "False" || s.text == "false")) i = 0;
    else if (s.kind == Scalar::Real) i = s.r != 0;
    else if (!integral(s, i, big, b)) return DISP_E_TYPEMISMATCH;
    // big has to be tested too, because i stays 0 for values above the signed range.
    out.boolVal = (i || big) ? VARIANT_TRUE : VARIANT_FALSE;
  } else {
    std::int64_t i = 0;
    bool big = false;
    std::uint64_t b = 0;
    // A real fails for its size or for not being finite, hence overflow; text that does not yield
    // an integer is a type mismatch.
    if (!integral(s, i, big, b)) return s.kind == Scalar::Real ? DISP_E_OVERFLOW : DISP_E_TYPEMISMATCH;
    // Past this point a value above the signed range can only be headed for VT_UI8, so the other
    // cases may rely on i.
    if (big && vt != VT_UI8) return DISP_E_OVERFLOW;
    bool ok = true;
    // The narrowed value is stored even when it does not fit; this does no harm, because a false
    // ok returns before dest is written. 300 as VT_UI1 ends in DISP_E_OVERFLOW.
    switch (vt) {
      case VT_I1:
        ok = fits<std::int8_t>(i);
        out.cVal = std::int8_t(i);
        break;
      case VT_UI1:
        ok = fits<std::uint8_t>(i);
        out.bVal = std::uint8_t(i);
        break;
      case VT_I2:
        ok = fits<std::int16_t>(i);
        out.iVal = std::int16_t(i);
        break;
      case VT_UI2:
        ok = fits<std::uint16_t>(i);
        out.uiVal = std::uint16_t(i);
        break;
      case VT_I4:
      case VT_INT:
        ok = fits<std::int32_t>(i);
        out.lVal = std::int32_t(i);
        break;
      case VT_UI4:
      case VT_UINT:
        ok = fits<std::uint32_t>(i);
        out.ulVal = std::uint32_t(i);
        break;
      case VT_I8: out.llVal = i; break;
      case VT_UI8:
        ok = big || i >= 0;
        out.ullVal = big ? b : std::uint64_t(i);
        break;
      default: return DISP_E_BADVARTYPE;
    }
    if (!ok) return DISP_E_OVERFLOW;
  }
  // Cleared only now that nothing can fail. The assignment after it moves ownership of a new
  // string to dest, so out is not cleared.
  VariantClear(dest);
  *dest = out;
  return S_OK;
}

Variant Variant::i4(std::int32_t v) {
  Variant r;
  r.vt = VT_I4;
  r.lVal = v;
  return r;
}
Variant Variant::i8(std::int64_t v) {
  Variant r;
  r.vt = VT_I8;
  r.llVal = v;
  return r;
}
Variant Variant::r8(double v) {
  Variant r;
  r.vt = VT_R8;
  r.dblVal = v;
  return r;
}
Variant Variant::boolean(bool v) {
  Variant r;
  r.vt = VT_BOOL;
  r.boolVal = v ? VARIANT_TRUE : VARIANT_FALSE;
  return r;
}
Variant Variant::str(std::string_view utf8) {
  Variant r;
  r.vt = VT_BSTR;
  r.bstrVal = bstrFromUtf8(utf8);
  return r;
}
Variant Variant::error(HRESULT code) {
  Variant r;
  r.vt = VT_ERROR;
  r.scode = code;
  return r;
}
Variant Variant::null() {
  Variant r;
  r.vt = VT_NULL;
  return r;
}
Variant Variant::bytes(const std::vector<std::uint8_t>& data) {
  Variant r;
  SAFEARRAY* a = SafeArrayCreateVector(VT_UI1, 0, std::uint32_t(data.size()));
  // Out of memory gives back the variant without an array.
  if (!a) return r;
  if (!data.empty()) std::memcpy(a->pvData, data.data(), data.size());
  r.vt = VT_ARRAY | VT_UI1;
  r.parray = a;
  return r;
}
Variant Variant::dispatch(IDispatch* d) {
  Variant r;
  r.vt = VT_DISPATCH;
  r.pdispVal = d;
  // The variant holds its own reference, which VariantClear releases; the caller keeps its own.
  if (d) d->AddRef();
  return r;
}
Variant Variant::unknown(IUnknown* u) {
  Variant r;
  r.vt = VT_UNKNOWN;
  r.punkVal = u;
  if (u) u->AddRef();
  return r;
}
// Takes over the array without copying it, so the caller must not destroy it as well. elementVt
// should match the type stored in the array.
Variant Variant::array(SAFEARRAY* a, VARTYPE elementVt) {
  Variant r;
  r.vt = VARTYPE(VT_ARRAY | elementVt);
  r.parray = a;
  return r;
}

// Accepts arrays of one-byte elements, signed or unsigned; null or wider elements give an empty
// vector.
std::vector<std::uint8_t> bytesOf(SAFEARRAY* a) {
  if (!a || a->cbElements != 1) return {};
  const auto* p = static_cast<const std::uint8_t*>(a->pvData);
  return {p, p + a->rgsabound[0].cElements};
}

// Compares without converting, so a VT_I4 of 1 and a VT_I8 of 1 differ. Arrays must agree in
// element type, count and lower bound before their elements are compared in order.
bool variantsEqual(const VARIANT& a, const VARIANT& b) {
  if (a.vt != b.vt) return false;
  if (a.vt & VT_ARRAY) {
    // A null array equals only another null one.
    if (!a.parray || !b.parray) return a.parray == b.parray;
    if (a.parray->vt != b.parray->vt || a.parray->rgsabound[0].cElements != b.parray->rgsabound[0].cElements ||
        a.parray->rgsabound[0].lLbound != b.parray->rgsabound[0].lLbound)
      return false;
    const std::uint32_t n = a.parray->rgsabound[0].cElements;
    const VARTYPE et = a.parray->vt;
    for (std::uint32_t i = 0; i < n; ++i) {
      VARIANT x, y;
      VariantInit(&x);
      VariantInit(&y);
      if (et == VT_VARIANT) {
        if (!variantsEqual(static_cast<VARIANT*>(a.parray->pvData)[i], static_cast<VARIANT*>(b.parray->pvData)[i]))
          return false;
        continue;
      }
      // Dresses the raw element bytes as a variant so that the scalar comparison below can be
      // reused.
      x.vt = y.vt = et;
      std::memcpy(&x.bVal, static_cast<char*>(a.parray->pvData) + i * a.parray->cbElements, a.parray->cbElements);
      std::memcpy(&y.bVal, static_cast<char*>(b.parray->pvData) + i * b.parray->cbElements, b.parray->cbElements);
      if (!variantsEqual(x, y)) return false;  // x, y borrow: not cleared
    }
    return true;
  }
  switch (a.vt) {
    case VT_EMPTY:
    case VT_NULL: return true;
    case VT_I1:
    case VT_UI1: return a.bVal == b.bVal;
    case VT_I2:
    case VT_UI2:
    case VT_BOOL: return a.iVal == b.iVal;
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
    case VT_ERROR: return a.lVal == b.lVal;
    case VT_I8:
    case VT_UI8: return a.llVal == b.llVal;
    case VT_R4: return a.fltVal == b.fltVal;
    // Two NaN values count as equal here, though not for VT_R4 above.
    case VT_R8: return a.dblVal == b.dblVal || (std::isnan(a.dblVal) && std::isnan(b.dblVal));
    case VT_BSTR: return view(a.bstrVal) == view(b.bstrVal);
    case VT_DISPATCH:
    case VT_UNKNOWN: return sameObject(a.punkVal, b.punkVal);
    // Types without a case, such as VT_BYREF | VT_I4, are unequal even to themselves.
    default: return false;
  }
}

}  // namespace zpr::com

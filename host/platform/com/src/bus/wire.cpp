// Mapping of automation values to bus types.
#include "wire.hpp"

#include <systemd/sd-bus.h>

#include <cstring>

namespace zpr::com::bus {

namespace {

// Byte arrays go in and out in one piece through the bus library's C interface (element by
// element, 20 MiB take seconds).
struct RawMessage : sdbus::Message {
  // msg_ is not accessible from outside the message classes. Naming it through a derived struct
  // gives a member pointer that can be applied to a plain Message, without casting the object
  // itself.
  static sd_bus_message* of(sdbus::Message& m) { return static_cast<sd_bus_message*>(m.*(&RawMessage::msg_)); }
};

// The C interface reports failure as a negative errno, hence the sign change for strerror. The
// error name carries E_FAIL, in the same form as the other errors thrown here.
void check(int r, const char* what) {
  if (r < 0) throw sdbus::Error(zpr::com::busErrorName(E_FAIL), std::string("\n") + what + ": " + std::strerror(-r));
}

// Reverses signatureOf as far as possible. Types that share a signature come back as one: VT_INT
// as VT_I4, VT_I1 as VT_I2, VT_R4 as VT_R8, VT_UNKNOWN as VT_DISPATCH. VT_VOID means there is no
// mapping.
VARTYPE vtOfSignature(const std::string& sig) {
  if (sig.size() == 1) {
    switch (sig[0]) {
      case 'i': return VT_I4;
      case 'u': return VT_UI4;
      case 'n': return VT_I2;
      case 'q': return VT_UI2;
      case 'y': return VT_UI1;
      case 'x': return VT_I8;
      case 't': return VT_UI8;
      case 'd': return VT_R8;
      case 'b': return VT_BOOL;
      case 's': return VT_BSTR;
      case 'o': return VT_DISPATCH;
      case 'v': return VT_VARIANT;
      default: return VT_VOID;
    }
  }
  if (sig == "(i)") return VT_ERROR;
  if (sig.size() == 2 && sig[0] == 'a') {
    // For "as" the element gives VT_BSTR and the result is VT_ARRAY | VT_BSTR. The length test
    // admits one-letter elements only, so "aai" yields VT_VOID.
    const VARTYPE e = vtOfSignature(sig.substr(1));
    return e == VT_VOID ? VARTYPE(VT_VOID) : VARTYPE(VT_ARRAY | e);
  }
  return VT_VOID;
}

// Picks the signature announced for a value inside a bus variant, from the value's own type. Empty
// and null have no bus type and use "g". A type unknown to signatureOf gives "v", and writeValue
// then throws for it.
std::string signatureOfValue(const VARIANT& v) {
  if (v.vt == VT_EMPTY || v.vt == VT_NULL) return "g";
  if (v.vt == VT_R4) return "d";
  if (v.vt == VT_I1) return "n";
  if (v.vt == VT_INT) return "i";
  if (v.vt == VT_UINT) return "u";
  if (v.vt == VT_UNKNOWN) return "o";
  if ((v.vt & VT_ARRAY) && v.parray) return "a" + signatureOf(v.parray->vt);
  return signatureOf(v.vt);
}

// Wraps one raw array element in a temporary VARIANT, so that writeValue serves elements and
// single values alike. Variant elements are already complete and are passed on directly.
void writeElement(sdbus::Message& m, const void* e, VARTYPE vt, const ObjectMapper& objects) {
  VARIANT tmp;
  VariantInit(&tmp);
  tmp.vt = vt;
  if (vt == VT_VARIANT) {
    writeValue(m, *static_cast<const VARIANT*>(e), VT_VARIANT, objects);
    return;
  }
  // The union members share one address, so copying to bVal fills whichever member vt selects. The
  // size must fit the element type: 8 for VT_R8, 2 for VT_BOOL, and 4 for those not listed, such
  // as VT_I4 and VT_R4.
  std::memcpy(&tmp.bVal, e,
              vt == VT_BSTR || vt == VT_DISPATCH || vt == VT_UNKNOWN ? sizeof(void*)
              : vt == VT_I1 || vt == VT_UI1                          ? 1
              : vt == VT_I2 || vt == VT_UI2 || vt == VT_BOOL         ? 2
              : vt == VT_I8 || vt == VT_UI8 || vt == VT_R8           ? 8
                                                                     : 4);
  writeValue(m, tmp, vt, objects);  // borrowed: not cleared
}

}  // namespace

// The bus has no signed 8-bit integer and no 32-bit float, so VT_I1 widens to "n" and VT_R4 to
// "d". VT_ERROR travels as a one-field struct to stay distinct from a plain VT_I4. Array types
// recurse on their element type.
std::string signatureOf(VARTYPE vt) {
  if (vt & VT_ARRAY) return "a" + signatureOf(VARTYPE(vt & ~VT_ARRAY));
  switch (vt) {
    case VT_I4:
    case VT_INT:
    case VT_HRESULT: return "i";
    case VT_UI4:
    case VT_UINT: return "u";
    case VT_I2:
    case VT_I1: return "n";
    case VT_UI2: return "q";
    case VT_UI1: return "y";
    case VT_I8: return "x";
    case VT_UI8: return "t";
    case VT_R8:
    case VT_R4: return "d";
    case VT_BOOL: return "b";
    case VT_BSTR: return "s";
    case VT_DISPATCH:
    case VT_UNKNOWN: return "o";
    case VT_ERROR: return "(i)";
    default: return "v";
  }
}

// vt selects the union member to read, and v.vt is consulted only for VT_VARIANT. A mismatch
// between them would send unrelated bytes instead of failing.
void writeValue(sdbus::Message& m, const VARIANT& v, VARTYPE vt, const ObjectMapper& objects) {
  if (vt == VT_VARIANT) {
    const VARIANT& inner = v.vt == (VT_BYREF | VT_VARIANT) && v.pvarVal ? *v.pvarVal : v;
    // The signature must come from the same value that is written below, after the reference is
    // followed, or the contents would not fit what the variant announces.
    const std::string sig = signatureOfValue(inner);
    m.openVariant(sig);
    // Empty and null both travel as a signature value; readValue tells them apart by whether that
    // signature is empty.
    if (inner.vt == VT_EMPTY) m << sdbus::Signature("");
    else if (inner.vt == VT_NULL) m << sdbus::Signature("v");
    else writeValue(m, inner, inner.vt, objects);
    m.closeVariant();
    return;
  }
  if (vt & VT_ARRAY) {
    const VARTYPE e = VARTYPE(vt & ~VT_ARRAY);
    if (e == VT_UI1) {
      // A null SAFEARRAY is sent as an array of length zero, here and in the element loop below.
      const SAFEARRAY* a = v.parray;
      check(sd_bus_message_append_array(RawMessage::of(m), 'y', a ? a->pvData : "",
                                        a ? a->rgsabound[0].cElements : 0),
            "writing a byte array");
      return;
    }
    m.openContainer(signatureOf(e));
    // Elements lie cbElements apart. The index is widened before the multiplication, so large
    // arrays do not overflow 32 bits.
    if (SAFEARRAY* a = v.parray)
      for (std::uint32_t i = 0; i < a->rgsabound[0].cElements; ++i)
        writeElement(m, static_cast<const char*>(a->pvData) + std::size_t(i) * a->cbElements, e, objects);
    m.closeContainer();
    return;
  }
  switch (vt) {
    case VT_I4:
    case VT_INT: m << std::int32_t(v.lVal); break;
    case VT_UI4:
    case VT_UINT: m << std::uint32_t(v.ulVal); break;
    case VT_I2: m << std::int16_t(v.iVal); break;
    case VT_I1: m << std::int16_t(v.cVal); break;
    case VT_UI2: m << std::uint16_t(v.uiVal); break;
    case VT_UI1: m << std::uint8_t(v.bVal); break;
    case VT_I8: m << std::int64_t(v.llVal); break;
    case VT_UI8: m << std::uint64_t(v.ullVal); break;
    case VT_R8: m << v.dblVal; break;
    case VT_R4: m << double(v.fltVal); break;
    // Any nonzero boolVal counts as true, not just VARIANT_TRUE.
    case VT_BOOL: m << bool(v.boolVal != 0); break;
    case VT_BSTR: m << utf8FromBstr(v.bstrVal); break;
    case VT_ERROR:
      m.openStruct("i");
      m << std::int32_t(v.scode);
      m.closeStruct();
      break;
    case VT_DISPATCH:
    // One union member serves both types, since an IDispatch pointer is also an IUnknown pointer.
    case VT_UNKNOWN: m << sdbus::ObjectPath(objects.exportFor(v.punkVal)); break;
    // Reached, for example, by VT_BYREF | VT_I4, because only references to a variant are
    // followed.
    default: throw sdbus::Error(zpr::com::busErrorName(DISP_E_BADVARTYPE), "\nno bus type for this value");
  }
}

namespace {

template <class T>
T readScalar(sdbus::Message& m) {
  T x{};
  m >> x;
  return x;
}

// Collects the elements first and creates the SAFEARRAY afterwards, because the number of elements
// is known only once the container has been read to its end.
void readArray(sdbus::Message& m, const std::string& elementSig, VARIANT& out, const ObjectMapper& objects) {
  const VARTYPE e = vtOfSignature(elementSig);
  if (e == VT_VOID) throw sdbus::Error(zpr::com::busErrorName(DISP_E_BADVARTYPE), "\nno value type for this array");
  std::vector<Variant> items;
  std::vector<std::uint8_t> bytes;
  if (e == VT_UI1) {
    const void* p = nullptr;
    std::size_t size = 0;
    check(sd_bus_message_read_array(RawMessage::of(m), 'y', &p, &size), "reading a byte array");
    const auto* b = static_cast<const std::uint8_t*>(p);
    // p points into the message's own memory, so the bytes are copied out.
    bytes.assign(b, b + size);
  } else {
    m.enterContainer(elementSig);
    while (true) {
      std::string type, contents;
      m.peekType(type, contents);
      if (type.empty() || type[0] == 0) break;  // the end of the array reads as a NUL type
      Variant item;
      readValue(m, elementSig, item, objects);
      items.push_back(std::move(item));
    }
    m.exitContainer();
  }
  const std::uint32_t n = std::uint32_t(e == VT_UI1 ? bytes.size() : items.size());
  SAFEARRAY* a = SafeArrayCreateVector(e, 0, n);
  if (!a) throw sdbus::Error(zpr::com::busErrorName(E_OUTOFMEMORY), "\narray too large");
  if (e == VT_UI1) {
    // An empty vector may have a null data pointer, which memcpy must not be given.
    if (n) std::memcpy(a->pvData, bytes.data(), n);
  } else {
    for (std::int32_t i = 0; i < std::int32_t(n); ++i) {
      VARIANT& it = items[std::size_t(i)];
      // Strings and interfaces are passed as the pointer itself, variants as the whole VARIANT,
      // and other types by the address of their value.
      const void* p = e == VT_VARIANT                      ? static_cast<const void*>(&it)
                      : (e == VT_BSTR || e == VT_DISPATCH) ? static_cast<const void*>(it.punkVal)
                                                           : static_cast<const void*>(&it.bVal);
      SafeArrayPutElement(a, &i, p);
    }
  }
  VariantClear(&out);
  out.vt = VARTYPE(VT_ARRAY | e);
  out.parray = a;
}

}  // namespace

void readValue(sdbus::Message& m, const std::string& sig, VARIANT& out, const ObjectMapper& objects) {
  // The old content is released first, so out must be an initialised VARIANT.
  VariantClear(&out);
  if (sig.size() >= 2 && sig[0] == 'a') {
    readArray(m, sig.substr(1), out, objects);
    return;
  }
  if (sig == "(i)") {
    m.enterStruct("i");
    out.vt = VT_ERROR;
    out.scode = readScalar<std::int32_t>(m);
    m.exitStruct();
    return;
  }
  // Only the first letter is looked at; the '?' sends an empty signature to the error case.
  switch (sig.empty() ? '?' : sig[0]) {
    case 'i':
      out.vt = VT_I4;
      out.lVal = readScalar<std::int32_t>(m);
      break;
    case 'u':
      out.vt = VT_UI4;
      out.ulVal = readScalar<std::uint32_t>(m);
      break;
    case 'n':
      out.vt = VT_I2;
      out.iVal = readScalar<std::int16_t>(m);
      break;
    case 'q':
      out.vt = VT_UI2;
      out.uiVal = readScalar<std::uint16_t>(m);
      break;
    case 'y':
      out.vt = VT_UI1;
      out.bVal = readScalar<std::uint8_t>(m);
      break;
    case 'x':
      out.vt = VT_I8;
      out.llVal = readScalar<std::int64_t>(m);
      break;
    case 't':
      out.vt = VT_UI8;
      out.ullVal = readScalar<std::uint64_t>(m);
      break;
    case 'd':
      out.vt = VT_R8;
      out.dblVal = readScalar<double>(m);
      break;
    case 'b':
      out.vt = VT_BOOL;
      // Automation's true is -1, not 1, so the bool is mapped to the constants instead of being
      // assigned.
      out.boolVal = readScalar<bool>(m) ? VARIANT_TRUE : VARIANT_FALSE;
      break;
    case 's': {
      // Read before vt is set: if the read throws, out does not claim a string it never received.
      const auto s = readScalar<std::string>(m);
      out.vt = VT_BSTR;
      out.bstrVal = bstrFromUtf8(s);
      break;
    }
    case 'o': {
      const auto p = readScalar<sdbus::ObjectPath>(m);
      out.vt = VT_DISPATCH;
      // detach passes the proxy's reference to out, which releases it when cleared.
      out.pdispVal = objects.proxyFor(p).detach();
      break;
    }
    case 'g': {
      const auto s = readScalar<sdbus::Signature>(m);
      out.vt = s.empty() ? VT_EMPTY : VT_NULL;
      break;
    }
    case 'v': readVariant(m, out, objects); break;
    default: throw sdbus::Error(zpr::com::busErrorName(DISP_E_BADVARTYPE), "\nno value type for bus type " + sig);
  }
}

// Returns false, leaving out and the read position alone, when the next value is not a variant, as
// with a reply that has no body. Otherwise the announced contents decide how the value is read.
bool readVariant(sdbus::Message& m, VARIANT& out, const ObjectMapper& objects) {
  std::string type, contents;
  m.peekType(type, contents);
  if (type != "v") return false;
  m.enterVariant(contents);
  readValue(m, contents, out, objects);
  m.exitVariant();
  return true;
}

namespace {
// Counts UTF-8 bytes without converting. Each half of a surrogate pair counts 2, giving the pair's
// 4 bytes; U+0041, U+00E9 and U+20AC together count 1 + 2 + 3 = 6.
std::size_t utf8Length(BSTR s) {
  std::size_t n = 0;
  const std::uint32_t len = SysStringLen(s);
  for (std::uint32_t i = 0; i < len; ++i) {
    const char16_t c = s[i];
    n += c < 0x80 ? 1 : c < 0x800 ? 2 : (c >= 0xD800 && c < 0xE000) ? 2 : 3;
  }
  return n;
}
}  // namespace

// Estimates the size before anything is written, with allowances for lengths and padding. A VT_I4
// in a variant counts 8 + 1 + 8 = 17, and a five-letter ASCII string in a variant 8 + 1 + 16 + 5 =
// 30.
std::size_t wireSize(const VARIANT& v, VARTYPE vt) {
  if (vt == VT_VARIANT) {
    const VARIANT& inner = v.vt == (VT_BYREF | VT_VARIANT) && v.pvarVal ? *v.pvarVal : v;
    const std::size_t head = 8 + signatureOfValue(inner).size();
    return head + (inner.vt == VT_EMPTY || inner.vt == VT_NULL ? 8 : wireSize(inner, inner.vt));
  }
  if (vt & VT_ARRAY) {
    const VARTYPE e = VARTYPE(vt & ~VT_ARRAY);
    const SAFEARRAY* a = v.parray;
    if (!a) return 8;
    const std::size_t n = a->rgsabound[0].cElements;
    // VT_I1 elements count double because they are written as 16-bit integers. An array of 1000
    // VT_UI1 counts 1008 bytes, one of 1000 VT_I1 2008.
    if (e == VT_UI1 || e == VT_I1) return 8 + n * (e == VT_I1 ? 2 : 1);
    if (e != VT_VARIANT && e != VT_BSTR) return 8 + n * 8;
    std::size_t total = 8;
    for (std::size_t i = 0; i < n; ++i) {
      const char* at = static_cast<const char*>(a->pvData) + i * a->cbElements;
      if (e == VT_VARIANT) {
        total += wireSize(*reinterpret_cast<const VARIANT*>(at), VT_VARIANT);
      } else {
        BSTR b = nullptr;
        std::memcpy(&b, at, sizeof b);
        total += 16 + utf8Length(b);
      }
    }
    return total;
  }
  if (vt == VT_BSTR) return 16 + utf8Length(v.bstrVal);
  if (vt == VT_DISPATCH || vt == VT_UNKNOWN) return 48;
  return 8;
}

// A body of exactly kMaxBodyBytes still passes: (32 << 20) - (64 << 10) is 33488896, and one byte
// more is refused.
HRESULT checkBodySize(std::size_t bytes, const char* what) {
  if (bytes <= kMaxBodyBytes) return S_OK;
  return reportError(E_OUTOFMEMORY, std::string_view("the " + std::string(what) + " of about " + std::to_string(bytes) +
                                                     " bytes exceeds the bus message limit of " +
                                                     std::to_string(kMaxBodyBytes) + " bytes"));
}

}  // namespace zpr::com::bus

/*
 * Converts client VARIANTs to pickled bytes and back through the plain zprpickle::Value. Encoding
 * runs fromVariant, then dumps; decoding runs loads, then toVariant. A failed conversion is raised
 * in the interpreter by RaisePickleError and also returned as the call's COM error. Python.h stays
 * the first include because it may define macros that affect the standard headers.
 */
#include <Python.h>

#include <climits>
#include <cstring>

#include "PythonInterpreter.hpp"
#include "ServerModule.hpp"
#include "zpr/com/errorinfo.hpp"

namespace zpr::manager {

using namespace com;

namespace {

// Limits the recursion in both directions, and so the stack it uses. The outermost value has depth
// 0, so depth 100 still passes and 101 is refused.
constexpr int kMaxDepth = 100;

// Scalars are handled in the switch and arrays after it; whatever matches neither reaches the
// error at the end, which names the VARTYPE.
bool fromVariant(const VARIANT& in, zprpickle::Value& out, std::string& error, int depth) {
  if (depth > kMaxDepth) {
    error = "the value is nested too deeply";
    return false;
  }
  const VARTYPE vt = in.vt;
  // Following a reference counts as a level, so a VARIANT that refers to itself ends at the depth
  // limit instead of recursing forever.
  if (vt == (VT_BYREF | VT_VARIANT) && in.pvarVal) return fromVariant(*in.pvarVal, out, error, depth + 1);
  switch (vt) {
    case VT_EMPTY:
    case VT_NULL: out = zprpickle::None{}; return true;
    case VT_BOOL: out = in.boolVal != VARIANT_FALSE; return true;
    case VT_I1: out = in.cVal; return true;
    case VT_UI1: out = in.bVal; return true;
    case VT_I2: out = in.iVal; return true;
    case VT_UI2: out = in.uiVal; return true;
    case VT_I4:
    case VT_INT: out = in.lVal; return true;
    case VT_UI4:
    case VT_UINT: out = in.ulVal; return true;
    case VT_I8: out = in.llVal; return true;
    case VT_UI8:
      // Value holds signed 64-bit integers. 9223372036854775807 still fits; one more leaves the
      // switch and is refused rather than turning negative.
      if (in.ullVal > std::uint64_t(INT64_MAX)) break;
      out = std::int64_t(in.ullVal);
      return true;
    case VT_R4: out = double(in.fltVal); return true;
    case VT_R8: out = in.dblVal; return true;
    case VT_BSTR: out = utf8FromBstr(in.bstrVal); return true;
    default: break;
  }
  // Only one-dimensional arrays have a counterpart: bytes for VT_UI1, a tuple for VT_VARIANT.
  // Other element types or dimensions fall through to the error.
  if ((vt & VT_ARRAY) && in.parray && SafeArrayGetDim(in.parray) == 1) {
    SAFEARRAY* a = in.parray;
    const std::uint32_t n = a->rgsabound[0].cElements;
    if ((vt & VT_TYPEMASK) == VT_UI1) {
      const auto* p = static_cast<const std::uint8_t*>(a->pvData);
      out = zprpickle::Bytes(p, p + n);
      return true;
    }
    if ((vt & VT_TYPEMASK) == VT_VARIANT) {
      zprpickle::Tuple t;
      const auto* items = static_cast<const VARIANT*>(a->pvData);
      for (std::uint32_t i = 0; i < n; ++i) {
        zprpickle::Value v;
        // One item that cannot be converted fails the whole tuple; out is assigned only after the
        // loop.
        if (!fromVariant(items[i], v, error, depth + 1)) return false;
        t.items.push_back(std::move(v));
      }
      out = std::move(t);
      return true;
    }
  }
  error = "a VARIANT of type " + std::to_string(vt) + " has no Python value";
  return false;
}

bool toVariant(const zprpickle::Value& in, VARIANT& out, std::string& error, int depth) {
  // Initialized without being cleared, so the caller must pass a VARIANT that owns nothing. Each
  // failure path leaves it VT_EMPTY.
  VariantInit(&out);
  if (depth > kMaxDepth) {
    error = "the value is nested too deeply";
    return false;
  }
  if (in.is<zprpickle::None>()) {
    out.vt = VT_NULL;
  } else if (in.is<bool>()) {
    out.vt = VT_BOOL;
    out.boolVal = in.as<bool>() ? VARIANT_TRUE : VARIANT_FALSE;
  } else if (in.is<std::int64_t>()) {
    const std::int64_t v = in.as<std::int64_t>();
    // The smallest fitting type is chosen: 2147483647 becomes VT_I4, 2147483648 becomes VT_I8.
    if (v >= INT32_MIN && v <= INT32_MAX) {
      out.vt = VT_I4;
      out.lVal = std::int32_t(v);
    } else {
      out.vt = VT_I8;
      out.llVal = v;
    }
  } else if (in.is<double>()) {
    out.vt = VT_R8;
    out.dblVal = in.as<double>();
  } else if (in.is<std::string>()) {
    out.vt = VT_BSTR;
    out.bstrVal = bstrFromUtf8(in.as<std::string>());
  } else if (in.is<zprpickle::Bytes>()) {
    const auto& b = in.as<zprpickle::Bytes>();
    SAFEARRAY* a = SafeArrayCreateVector(VT_UI1, 0, std::uint32_t(b.size()));
    if (!a) {
      error = "out of memory";
      return false;
    }
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!b.empty()) std::memcpy(a->pvData, b.data(), b.size());
    out.vt = VT_ARRAY | VT_UI1;
    out.parray = a;
  } else if (in.is<zprpickle::Tuple>() || in.is<zprpickle::List>()) {
    const auto& items = in.is<zprpickle::Tuple>() ? in.as<zprpickle::Tuple>().items : in.as<zprpickle::List>();
    SAFEARRAY* a = SafeArrayCreateVector(VT_VARIANT, 0, std::uint32_t(items.size()));
    if (!a) {
      error = "out of memory";
      return false;
    }
    // The array is attached to out before its cells are filled, so that VariantClear on a failed
    // item frees the array with the items already converted.
    out.vt = VT_ARRAY | VT_VARIANT;
    out.parray = a;
    auto* cells = static_cast<VARIANT*>(a->pvData);
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (!toVariant(items[i], cells[i], error, depth + 1)) {
        VariantClear(&out);
        return false;
      }
    }
  } else {
    error = "a dict has no VARIANT";
    return false;
  }
  return true;
}

}  // namespace

bool valueFromVariant(const VARIANT& in, zprpickle::Value& out, std::string& error) {
  return fromVariant(in, out, error, 0);
}
bool variantFromValue(const zprpickle::Value& in, VARIANT& out, std::string& error) {
  return toVariant(in, out, error, 0);
}

// Raises the text as _pickle's UnpicklingError, or as ValueError when that class cannot be had,
// and lets OnError handle it between the begin and end of the Python call.
void VtCZPRPythonInterpreter::RaisePickleError(const std::string& text) {
  BeginCallPython();
  PyObject* type = PyExc_ValueError;
  PyObject* module = PyImport_ImportModule("_pickle");
  PyObject* own = module ? PyObject_GetAttrString(module, "UnpicklingError") : nullptr;
  // A failed import or attribute lookup leaves its own exception pending; it is dropped so that
  // only the text below is raised.
  PyErr_Clear();
  PyErr_SetString(own ? own : type, text.c_str());
  // The pending error keeps its own reference to the class, so this one can go. The ValueError in
  // type is borrowed and is not released.
  Py_XDECREF(own);
  Py_XDECREF(module);
  OnError();
  EndCallPython();
}

// On success the caller owns the new array. The output is null from the start, so a failure leaves
// no stale pointer.
HRESULT VtCZPRPythonInterpreter::EncodeToByteStream(const VARIANT& value, SAFEARRAY** bytes) {
  if (!bytes) return E_POINTER;
  *bytes = nullptr;
  zprpickle::Value v;
  std::string error;
  if (!valueFromVariant(value, v, error)) {
    RaisePickleError("EncodeToByteStream: " + error);
    return com::reportError(E_FAIL, std::string_view("EncodeToByteStream: " + error));
  }
  ZPRTrace("EncodeToByteStream call with parameter '%s'", zprpickle::repr(v).c_str());
  const auto pickle = zprpickle::dumps(v);
  SAFEARRAY* a = SafeArrayCreateVector(VT_UI1, 0, std::uint32_t(pickle.size()));
  if (!a) return E_FAIL;
  std::memcpy(a->pvData, pickle.data(), pickle.size());
  *bytes = a;
  return S_OK;
}

HRESULT VtCZPRPythonInterpreter::DecodeFromByteStream(SAFEARRAY* bytes, VARIANT* value) {
  if (!bytes || !value) return E_POINTER;
  // An array that records its element type must say VT_UI1. One without that record is accepted on
  // an element size of one byte.
  if ((bytes->fFeatures & FADF_HAVEVARTYPE) && bytes->vt != VT_UI1) return E_INVALIDARG;
  if (SafeArrayGetDim(bytes) != 1 || (!(bytes->fFeatures & FADF_HAVEVARTYPE) && bytes->cbElements != 1))
    return E_INVALIDARG;
  const auto* p = static_cast<const std::uint8_t*>(bytes->pvData);
  zprpickle::Value v;
  try {
    v = zprpickle::loads(p, bytes->rgsabound[0].cElements);
  } catch (const zprpickle::PickleError& e) {
    // The text goes to the interpreter's error and, for the client, to the call's error.
    RaisePickleError(e.what());
    return com::reportError(E_POINTER, std::string_view(std::string("DecodeFromByteStream: ") + e.what()));
  }
  ZPRTrace("DecodeFromByteStream: converted parameter '%s'", zprpickle::repr(v).c_str());
  std::string error;
  // toVariant has left *value empty when it fails, so the caller has nothing to free.
  if (!variantFromValue(v, *value, error)) {
    RaisePickleError("DecodeFromByteStream: " + error);
    return com::reportError(E_POINTER, std::string_view("DecodeFromByteStream: " + error));
  }
  return S_OK;
}

}  // namespace zpr::manager

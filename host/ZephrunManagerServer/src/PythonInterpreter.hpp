// The server's desktop Python interpreter, in which the pickle conversions of its clients run.
#pragma once

#include <string>

#include "CmnVTBasePythonInterpreter/VtCPythonBaseInterpreter.h"
#include "ZprPickle/pickle.hpp"
#include "zpr/com/variant.hpp"

namespace zpr::manager {

// VARIANT <-> plain value: None (VT_EMPTY, VT_NULL), bool, the integer types (VT_I4, VT_I8
// beyond 32 bits), float, str (BSTR), bytes (array of VT_UI1), tuple (array of VARIANT; a
// list becomes one too). False with a message for anything else.
bool valueFromVariant(const com::VARIANT& in, zprpickle::Value& out, std::string& error);
bool variantFromValue(const zprpickle::Value& in, com::VARIANT& out, std::string& error);

class VtCZPRPythonInterpreter : public VtCPythonBaseInterpreter {
 public:
  VtCZPRPythonInterpreter(const wchar_t* name, const wchar_t* documentation)
      : VtCPythonBaseInterpreter(name, documentation) {}

  // Protocol 2 through the host's restricted codec: a pickle never names code to run.
  // Failures are raised in the interpreter and formatted into its error object.
  com::HRESULT EncodeToByteStream(const com::VARIANT& value, com::SAFEARRAY** bytes);
  com::HRESULT DecodeFromByteStream(com::SAFEARRAY* bytes, com::VARIANT* value);

 private:
  void RaisePickleError(const std::string& text);
};

}  // namespace zpr::manager

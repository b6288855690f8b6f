// The server's desktop Python interpreter, in which the pickle conversions of its clients run.
#pragma once

#include "CmnVTBasePythonInterpreter/VtCPythonBaseInterpreter.h"

namespace zpr::manager {

class VtCZPRPythonInterpreter : public VtCPythonBaseInterpreter {
 public:
  VtCZPRPythonInterpreter(const wchar_t* name, const wchar_t* documentation)
      : VtCPythonBaseInterpreter(name, documentation) {}
};

}  // namespace zpr::manager

// Helpers shared by the library's sources.
#pragma once

#include "CmnVTBasePythonInterpreter/VtPythonExport.h"

#include <string>
#include <string_view>

namespace vtpy {

// True when the calling thread holds the GIL through this library or the GIL-state interface.
bool HoldsGil();

// Sets the Python error for a failed code-page conversion (errno value rc) and returns 0.
int SetConversionError(int rc);

// Wide text to a new str (null with a Python error).
PyObject* WideToStr(std::wstring_view text);
// str(object) as wide text; empty (and no error left) when that fails.
std::wstring StrOf(PyObject* object);

// The "BaseStdOut" type of the current interpreter (borrowed), made on first use.
PyObject* BaseStdOutType();
// Forgets the current interpreter's type before that interpreter ends.
void ReleaseBaseStdOutType();

}  // namespace vtpy

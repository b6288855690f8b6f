// Maps Python encoding names and source coding lines to code pages.
#pragma once

#include "VtPythonExport.h"

class VTPY_EXPORT VtCEncodingHelper {
 public:
  static unsigned GetEncodingFromEncodingString(const char* name, unsigned defaultCodePage);
  static unsigned GetEncodingFromCodingLine(const wchar_t* line, unsigned defaultCodePage);
};

// The array record that the two libraries share: libmat makes it from what libmatio read,
// libmx answers for it and frees it.
#pragma once

#include <cstddef>

#include <matio.h>

struct mxArray_tag {
  std::size_t m = 0;
  std::size_t n = 0;
  bool is_double = false;
  void* real = nullptr;  // the real part's values, in the array's own class
  matvar_t* var = nullptr;
};
using mxArray = mxArray_tag;

extern "C" mxArray* zpr_mx_adopt(matvar_t* var);

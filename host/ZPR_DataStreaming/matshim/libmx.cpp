// The array half of the MAT-file libraries as the data streaming server loads them.
#include <cstddef>
#include <new>

#include "mxarray.hpp"

#define ZPR_EXPORT extern "C" __attribute__((visibility("default")))

ZPR_EXPORT mxArray* zpr_mx_adopt(matvar_t* var) {
  if (!var) return nullptr;
  auto* a = new (std::nothrow) mxArray;
  if (!a) {
    Mat_VarFree(var);
    return nullptr;
  }
  a->var = var;
  // Column-major with every dimension past the first folded into the columns, as MATLAB does.
  a->m = var->rank > 0 ? var->dims[0] : 0;
  a->n = var->rank > 0 ? 1 : 0;
  for (int i = 1; i < var->rank; ++i) a->n *= var->dims[i];
  a->is_double = var->class_type == MAT_C_DOUBLE;
  // Only a number class's complex data are the split parts: a file may set the complex flag
  // on a cell or a structure, whose data are their elements.
  const bool numbers = var->class_type >= MAT_C_DOUBLE && var->class_type <= MAT_C_UINT64;
  if (!numbers) a->real = nullptr;
  else if (var->isComplex && var->data) a->real = static_cast<mat_complex_split_t*>(var->data)->Re;
  else a->real = var->data;
  return a;
}

ZPR_EXPORT std::size_t mxGetM(const mxArray* a) { return a ? a->m : 0; }
ZPR_EXPORT std::size_t mxGetN(const mxArray* a) { return a ? a->n : 0; }
ZPR_EXPORT bool mxIsDouble(const mxArray* a) { return a && a->is_double; }
ZPR_EXPORT double* mxGetPr(const mxArray* a) { return a ? static_cast<double*>(a->real) : nullptr; }

ZPR_EXPORT void mxDestroyArray(mxArray* a) {
  if (!a) return;
  Mat_VarFree(a->var);
  delete a;
}

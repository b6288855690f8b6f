// The file half of the MAT-file libraries as the data streaming server loads them, over
// libmatio. Only reading is offered: that is all the server asks for.
#include <cstring>

#include "mxarray.hpp"

#define ZPR_EXPORT extern "C" __attribute__((visibility("default")))

using MATFile = mat_t;

ZPR_EXPORT MATFile* matOpen(const char* file, const char* mode) {
  if (!file || !mode || std::strcmp(mode, "r") != 0) return nullptr;
  return Mat_Open(file, MAT_ACC_RDONLY);
}

ZPR_EXPORT int matClose(MATFile* f) {
  if (!f) return 1;
  return Mat_Close(f) == 0 ? 0 : 1;
}

ZPR_EXPORT mxArray* matGetVariable(MATFile* f, const char* name) {
  if (!f || !name) return nullptr;
  return zpr_mx_adopt(Mat_VarRead(f, name));
}

// The file half of the MAT-file libraries as the data streaming server loads them, over
// libmatio. Only reading is offered: that is all the server asks for.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <system_error>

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

namespace {

// libmatio allocates what a variable's header announces before it reads the data. A header
// is outside input: its element count must fit the data the file can hold, uncompressed as
// they are, or inflated at most as far as deflate can (1032 to 1) where the file compresses.
bool fitsTheFile(MATFile* f, const char* name) {
  matvar_t* info = Mat_VarReadInfo(f, name);
  if (!info) return false;
  std::uint64_t bytes = std::max<std::size_t>(Mat_SizeOfClass(info->class_type), 1);
  bool fits = info->rank >= 0;
  for (int i = 0; fits && i < info->rank; ++i) fits = !__builtin_mul_overflow(bytes, info->dims[i], &bytes);
  const bool compressed = info->compression != MAT_COMPRESSION_NONE || Mat_GetVersion(f) == MAT_FT_MAT73;
  Mat_VarFree(info);
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(Mat_GetFilename(f), ec);
  if (!fits || ec) return false;
  return bytes <= (compressed ? std::uint64_t{size} * 1032 : std::uint64_t{size});
}

}  // namespace

ZPR_EXPORT mxArray* matGetVariable(MATFile* f, const char* name) {
  if (!f || !name || !fitsTheFile(f, name)) return nullptr;
  return zpr_mx_adopt(Mat_VarRead(f, name));
}

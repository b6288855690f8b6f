// The MAT-file reader's opening, look-up of a vector's information and read of its data on
// any file: they end in bounded time and memory, with the vector or a refusal. The bounded
// run's memory limit fails an allocation of what a header announces. The shim is built into
// this driver so that the look-up is reached on its own as well as before the read.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "../../matshim/libmat.cpp"

extern "C" void mxDestroyArray(mxArray* a);  // libmx.cpp, linked beside

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string path = "/tmp/zpr-mat-fuzz-" + std::to_string(::getpid()) + ".mat";
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  if (MATFile* m = matOpen(path.c_str(), "r")) {
    for (const char* name : {"t", "x"}) {
      fitsTheFile(m, name);
      mxDestroyArray(matGetVariable(m, name));
    }
    matClose(m);
  }
  ::unlink(path.c_str());
  return 0;
}

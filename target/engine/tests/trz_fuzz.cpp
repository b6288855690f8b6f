// libFuzzer target over the TRZ reader: any bytes as an image, every question of the
// battery (lookups, listings, indices, sampling periods, a walk of the tree).
#include <cstddef>
#include <cstdint>

#include "trz_battery.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vtzpr_trz_constants k = trz_test::constants();
  vtzpr_trz t;
  vtzpr_trz_error err;
  if (vtzpr_trz_open(&t, data, size, &k, &err) == 0) (void)trz_test::battery(t);
  else (void)trz_test::error_text(err, "");
  return 0;
}

// The non-volatile data's section reader under libFuzzer: a hostile section in the NVDA
// block of the chip model (its CRC made to match the stated size when the first input byte
// asks for it, so that the header's other fields are what is tried), then two boots: one
// that reads three items, writes them and transfers, and one that reads them back. The
// module may refuse the section with its warnings or end the application with its errors
// (exit is caught here); it must never read or write outside what it holds.
#include <csetjmp>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "fuzz_flash.h"
#include "vtflash.h"
#include "vtflash_cmd.h"
#include "vtflash_port.h"
#include "vtnvdata.h"
#include "vtvcm.h"

namespace {

std::jmp_buf ended;
vcm_module_descriptor_struct registered;

// What a new boot finds: the module uninitialised, the handle scanned again.
void boot() {
  fuzz_free(VTNVDataHandleVar.directory);
  fuzz_free(VTNVDataHandleVar.image);
  std::memset(&VTNVDataHandleVar, 0, sizeof VTNVDataHandleVar);
  fuzz_cfg = {0, 0, 12, 1};
  vtflash_init(&VTFLASH_HANDLE);
}

void round(bool transfer) {
  std::int32_t abc = 0, abc_default = 100;
  double ten = 0, ten_default = 0;
  std::uint8_t odd[6] = {}, odd_default[6] = {5};
  vtnvdata_init();
  vtnvdata_read("abc", &abc, sizeof abc, &abc_default);
  vtnvdata_read("tenletters", &ten, sizeof ten, &ten_default);
  vtnvdata_read("oddlen", odd, sizeof odd, odd_default);
  if (!transfer) return;
  abc += 1, ten += 1.5, odd[0] ^= 0x10;
  vtnvdata_write("abc", &abc, sizeof abc);
  vtnvdata_write("tenletters", &ten, sizeof ten);
  vtnvdata_write("oddlen", odd, sizeof odd);
  vtnvdata_flashtransfer();
}

}  // namespace

extern "C" {
volatile std::uint16_t VTFlashGlobalInit;
std::uint16_t vtflash_background_service(void) { return 1; }
vcm_module_descriptor_struct* vcm_module_find(std::int32_t, const vcm_module_descriptor_struct*) { return &registered; }
vcm_module_descriptor_struct* vcm_module_register(std::int32_t, vcm_module_descriptor_struct*, const char*, unsigned,
                                                  unsigned, unsigned, unsigned, unsigned, unsigned, std::uint32_t,
                                                  std::uint32_t) {
  return &registered;
}
int msg_warning_printf(int, int, const char*, ...) { return 0; }
int msg_error_printf(int, int, const char*, ...) { return 0; }
[[noreturn]] void fuzz_exit(int) { std::longjmp(ended, 1); }

int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > 1 + 4096) return 0;
  fuzz_flash_format();
  boot();
  const std::uint32_t block = vtflash_chain_malloc(&VTFLASH_HANDLE, VTFLASH_HANDLE.payload, VTFLASH_TAG_NVDA, 0, 0);
  if (!block) return 0;
  const std::uint32_t section = block + 0x60;
  for (std::size_t i = 1; i < size; ++i) fuzz_flash[section - VTFLASH_BASE + i - 1] = data[i];
  const std::uint32_t stated = fuzz_flash_word(section + 8);
  if ((data[0] & 1u) && stated >= 4 && stated <= VTFLASH_HANDLE.payload)
    fuzz_flash_put(section, vtflash_crc_generation(section + 4, stated - 4));
  for (const bool transfer : {true, false}) {
    boot();
    if (setjmp(ended) == 0) round(transfer);
  }
  boot();
  return 0;
}
}

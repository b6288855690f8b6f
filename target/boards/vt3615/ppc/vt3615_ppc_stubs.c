/* What the vector area links against in the PowerPC check: the entries and services
 * that other parts of the board provide, as labels only. The image is inspected, not run. */
#include <stdint.h>

#include "zpr_vt3615_abi.h"

#define STUB(name) \
  void name(void); \
  void name(void) {}
STUB(vt3615_exception_handler)
STUB(vt3615_external_entry)
STUB(vt3615_program_entry)
STUB(vt3615_decrementer_entry)
STUB(vt3615_syscall_entry)
STUB(vt3615_pm_entry_asm)
STUB(vt3615_default_int_handler)
STUB(vt3615_cache_load)
STUB(vt3615_cpu_temperature)
STUB(_START)

void exit(int status);
void exit(int status) {
  for (;;) (void)status;
}

void (*VecTable[20])(void);
void (**ptVecTable)(void);
uint32_t vt3615_stack_pointer_init, vt3615_stack_bottom;
uint32_t _VT_HEAP, _VT_HEAP_START, _VT_HEAP_END, _HEAP, _HEAP_START, _HEAP_END;
const uint32_t vt3615_keyword_words[4] = {ZPR_VT3615_KEYWORD_0, ZPR_VT3615_KEYWORD_1, ZPR_VT3615_KEYWORD_2,
                                          ZPR_VT3615_KEYWORD_3};

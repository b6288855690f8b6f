/* The exception module's registry entry 0x120D, whose 520-byte data block the host reads
 * as the backtrace, and the exit's backtrace into it: the walk the exception entry made
 * of the interrupted code when an exception ended the application, else the chain of the
 * code that called the exit. */
#include <string.h>

#include "init3615.h"
#include "ppcexc.h"
#include "vt3615.h"
#include "vtmsg.h"
#include "vtmem.h"
#include "vtvcm.h"

extern char __executable_start[], etext[];

#define TEXT_START_OFFSET 16u
#define TEXT_END_OFFSET 20u
#define DUMP_OFFSET 4u

static uint32_t text_start(void) { return (uint32_t)(uintptr_t)__executable_start; }
static uint32_t text_end(void) { return (uint32_t)(uintptr_t)etext; }

int vt3615_exc_vcm_register(void) {
  if (vcm_module_find(VT3615_VCM_EXCEPTIONS, NULL)) return 0;
  vcm_module_descriptor_struct *root = vcm_module_find(VT3615_VCM_ROOT, NULL);
  uint8_t *block = root ? vcm_cfg_malloc(PPC_BT_BLOCK_SIZE) : NULL;
  if (!block) return 1;
  vcm_module_descriptor_struct *e = vcm_module_register(VT3615_VCM_EXCEPTIONS, root, "PPC Exception Handling Module",
                                                        1, 3, 0, VCM_TYPE_RELEASE, 0, 0, 0, VCM_KIND_MODULE);
  if (!e) return 1;
  uint8_t words[PPC_BT_BLOCK_SIZE] = {0};
  const uint32_t start = text_start(), end = text_end() + 1u;
  memcpy(words + TEXT_START_OFFSET, &start, 4);
  memcpy(words + TEXT_END_OFFSET, &end, 4);
  vt_memcpyx(block, words, sizeof words);
  vcm_memory_ptr_set(e, block, PPC_BT_BLOCK_SIZE);
  vcm_module_status_set(e, 1);
  return 0;
}

int ppc_write_backtrace(void) {
  vcm_module_descriptor_struct *e = vcm_module_find(VT3615_VCM_EXCEPTIONS, NULL);
  if (!e || !vcm_memory_ptr_get(e) || e->data_size < PPC_BT_BLOCK_SIZE) {
    msg_info_printf(0, 0, " no stacktrace module available ");
    return 0;
  }
  uint8_t block[PPC_BT_BLOCK_SIZE];
  if (vt3615_cfg_section->except_flag != 0 && ppc_bt_word(ppc_exc_backtrace_block, PPC_BT_COUNT) != 0) {
    memcpy(block, ppc_exc_backtrace_block, sizeof block);
    const uint32_t dump = (uint32_t)(uintptr_t)vt3615_cfg_section->register_dump;
    memcpy(block + DUMP_OFFSET, &dump, 4);
  } else {
    ppc_native_backtrace(block, vt3615_stack_pointer_init, text_start(), text_end());
  }
  vcm_memory_update(e, block, sizeof block);
  return 1;
}

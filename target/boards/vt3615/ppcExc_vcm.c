/* The exception-handling module's registry entry and the backtrace it carries: the host
 * reads the 520-byte block from the entry's data, so the block is written whole from a
 * local copy once the walk is done. Both in one object: the exit handler's weak reference
 * to the backtrace is met wherever the initialisation links the module. The board's
 * section, its stack and its library's root come from ppcexc_board.h (the VT3741 builds
 * this source with its own). */
#include <stddef.h>
#include <string.h>

#include "ppcexc.h"
#include "vtmsg.h"
#include "vtmem.h"
#include "vtvcm.h"

extern char __executable_start[], etext[];

static uint32_t text_start(void) { return (uint32_t)(uintptr_t)__executable_start; }
static uint32_t text_last(void) { return (uint32_t)(uintptr_t)etext - 1u; }

int ppc_exception_init(void) {
  vt3615_exc_vectors_init();
  vcm_module_descriptor_struct *root = vcm_module_find(VCM_ID_TORLIB, NULL);
  if (!root) return 1;
  /* A second call finds the entry the first made. */
  vcm_module_descriptor_struct *e = vcm_module_find(PPC_EXC_VCM_ID, NULL);
  if (!e)
    e = vcm_module_register(PPC_EXC_VCM_ID, root, "PPC Exception Handling Module", 1, 3, 0, VCM_TYPE_RELEASE, 0, 0, 0,
                            VCM_KIND_MODULE);
  if (!e) return 1;
  if (!vcm_memory_ptr_get(e) || e->data_size < PPC_BT_BLOCK_SIZE) {
    void *block = vcm_cfg_malloc(PPC_BT_BLOCK_SIZE);
    if (!block) return 1;
    uint32_t words[PPC_BT_BLOCK_SIZE / 4];
    memset(words, 0, sizeof words);
    words[4] = text_start();
    words[5] = text_last() + 1u;
    vt_memcpyx(block, words, sizeof words);
    vcm_memory_ptr_set(e, block, PPC_BT_BLOCK_SIZE);
  }
  vcm_module_status_set(e, 1);
  return 0;
}

/* The walk's lower bound: the stack pointer when it lies on the board's stack; on the
 * exception's own stack the whole board stack. */
static uint32_t lower_bound(uintptr_t sp) {
  return sp >= PPC_STACK_BOTTOM && sp < PPC_STACK_INIT ? (uint32_t)sp : PPC_STACK_BOTTOM;
}

__attribute__((noinline)) int ppc_write_backtrace(void) {
  vcm_module_descriptor_struct *e = vcm_module_find(PPC_EXC_VCM_ID, NULL);
  void *target = e && e->data_size >= PPC_BT_BLOCK_SIZE ? vcm_memory_ptr_get(e) : NULL;
  if (!target) {
    msg_info_printf(0, 0, " no stacktrace module available ");
    return 0;
  }
  const uintptr_t here = (uintptr_t)__builtin_frame_address(0);
  const uint32_t low = lower_bound(here);
  ppc_exc_cfg *cfg = PPC_CFG;
  uint8_t block[PPC_BT_BLOCK_SIZE];
  if (cfg->except_flag != 0) {
    /* The stopping instruction: a floating-point exception records the first one only. */
    const uint32_t at = vt3615_exc_address ? vt3615_exc_address : cfg->exc_addr;
    ppc_native_backtrace_link(block, vt3615_exc_frame, at, vt3615_exc_link, low, PPC_STACK_INIT, text_start(),
                              text_last());
    /* The board's own address of the dump, not that of the mapping cfg points into. */
    const uint32_t dump = PPC_CFG_ADDRESS + (uint32_t)offsetof(ppc_exc_cfg, register_dump);
    memcpy(block + 4, &dump, 4);
  } else {
    /* The caller's frame, with the address in it that called here. */
    const uintptr_t *own = (const uintptr_t *)here;
    ppc_native_backtrace_from(block, own[0], (uint32_t)own[1], low, PPC_STACK_INIT, text_start(), text_last());
  }
  vt_memcpyx(target, block, sizeof block);
  return 1;
}

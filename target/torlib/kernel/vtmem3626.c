/* The segments the VT3626's interrupt set-up takes from the base module: the interrupt
 * stack and the service-table heap. */
#include <string.h>

#include "low_level_int.h"
#include "vtmem.h"
#include "vtmsg.h"
#include "zpr_base.h"
#include "zpr_sim.h"

uint32_t vt3626_int_stack_base;
/* The service-table heap's segment (the PowerPC boards' start-ups lay theirs out behind the
 * program). */
uint32_t _VT_HEAP_START, _VT_HEAP_END, _VT_HEAP;

int vt3626_stack_init(void) {
  vSegmentIncVirtBy4M();
  uint32_t size = STACK_SIZE;
  uint32_t at = ulGetSegment(&size);
  if (!at || size < STACK_SIZE) {
    msg_error_printf(5, 15, " vt3626_stack_init : cannot allocate memory for vt_heap ");
    msg_error_printf(5, 15, "       physical memory exceeded, please check vt3626.lk ");
    return 1;
  }
  memset(sim_board_to_ptr(at), 0, STACK_SIZE);
  vt3626_int_stack_base = at;
  new_stack = (at + STACK_SIZE) & ~(uintptr_t)0x1FFF;
  return 0;
}

int vt3626_heap_init(void) {
  vSegmentIncVirtBy4M();
  uint32_t size = VT_HEAP_SIZE;
  uint32_t at = ulGetSegment(&size);
  if (!at || size < VT_HEAP_SIZE) {
    msg_error_printf(5, 15, " vt3626_heap_init : unable to map heap memory ");
    return 1;
  }
  memset(sim_board_to_ptr(at), 0x7F, VT_HEAP_SIZE);
  _VT_HEAP_START = _VT_HEAP = at;
  _VT_HEAP_END = at + VT_HEAP_SIZE;
  return 0;
}


/* The floating-point classification and the PowerPC frame walk: plain functions of their
 * inputs, built for the board and for the PowerPC runner alike. */
#include <string.h>

#include "ppcexc.h"

/* Turns FPSCR status bits into an exception kind number, and follows a chain of saved stack
   pointers into a fixed-layout block. The walk's state is in ppc_bt_walk: ppc_bt_fill alternates
   the next-frame and return-address steps, and after_interrupt passes from the first to the
   second, so their order matters. */
static const uint32_t invalid_detail[8] = {PPC_FPSCR_VXSNAN, PPC_FPSCR_VXISI, PPC_FPSCR_VXIDI,  PPC_FPSCR_VXZDZ,
                                           PPC_FPSCR_VXIMZ,  PPC_FPSCR_VXVC,  PPC_FPSCR_VXSQRT, PPC_FPSCR_VXCVI};

static int raised(uint32_t fpscr, uint32_t status, uint32_t enable) {
  return (fpscr & status) && (fpscr & enable);
}

int ppc_exc_classify(uint32_t fpscr, uint32_t mask) {
  if (!(fpscr & PPC_FPSCR_FEX)) return PPC_EXC_NOT_FP;
  /* Overflow and underflow usually set XX too, so inexact is tested last. */
  if (raised(fpscr, PPC_FPSCR_UX, PPC_FPSCR_UE)) return 2;
  if (raised(fpscr, PPC_FPSCR_OX, PPC_FPSCR_OE)) return 1;
  if (raised(fpscr, PPC_FPSCR_VX, PPC_FPSCR_VE)) {
    for (int k = 0; k < 8; ++k) {
      /* The first set bit in table order decides: VXIDI, at index 2, gives kind 6 and is masked by
         bit 6. */
      if (!(fpscr & invalid_detail[k])) continue;
      /* VE stays set while any invalid kind is wanted: the masked ones pass silently. */
      return (mask & (1u << (4 + k))) ? PPC_EXC_IGNORED : 4 + k;
    }
    return PPC_EXC_NOT_FP;
  }
  if (raised(fpscr, PPC_FPSCR_ZX, PPC_FPSCR_ZE)) return 0;
  if (raised(fpscr, PPC_FPSCR_XX, PPC_FPSCR_XE)) return 3;
  return PPC_EXC_NOT_FP;
}

/* ---- frame walk ------------------------------------------------------------------------ */

static uint32_t read_word(const ppc_bt_walk *w, uint32_t address) {
  /* For a size under 4 the subtraction wraps, so the last test is needed; with size 16 the last
     readable offset is 12. */
  if (address < w->base || address - w->base > w->size - 4u || w->size < 4u) return 0;
  const uint8_t *p = w->bytes + (address - w->base);
  if (w->big_endian) return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
  return (uint32_t)p[3] << 24 | (uint32_t)p[2] << 16 | (uint32_t)p[1] << 8 | p[0];
}

uint32_t ppc_bt_get_next_stackframe(ppc_bt_walk *w, uint32_t frame) {
  uint32_t next = read_word(w, frame);
  /* An unreadable back chain reads as 0 and ends the walk here when lower_bound is above 0. */
  if (next >= w->stack_init || next < w->lower_bound) return 0;
  /* The interrupt entry's save frame holds no return address: the interrupted function's
   * stack pointer lies above it. */
  if (read_word(w, frame + 4) <= w->text_start && next == frame + 176u) {
    w->after_interrupt = 1;
    return frame + 208u;
  }
  return next;
}

uint32_t ppc_bt_get_return_address(ppc_bt_walk *w, uint32_t frame) {
  uint32_t address;
  if (w->after_interrupt) {
    w->after_interrupt = 0;
    /* Frame is already 208 past the save frame, so this reads the save frame's offset 12. */
    address = read_word(w, frame - 196u);
  } else {
    /* Minus 4 gives the call itself; a zero word wraps to 0xFFFFFFFC, normally rejected as beyond
       text_end. */
    address = read_word(w, frame + 4) - 4u;
  }
  return address == 0 || address > w->text_end ? 0 : address;
}

static void put_word(uint8_t *block, uint32_t offset, uint32_t value) { memcpy(block + offset, &value, 4); }

uint32_t ppc_bt_word(const uint8_t block[PPC_BT_BLOCK_SIZE], uint32_t offset) {
  uint32_t v;
  memcpy(&v, block + offset, 4);
  return v;
}

uint32_t ppc_bt_fill(ppc_bt_walk *w, uint32_t first, uint32_t ra0, uint8_t block[PPC_BT_BLOCK_SIZE]) {
  put_word(block, 8, w->lower_bound);
  put_word(block, 12, w->stack_init);
  put_word(block, 16, w->text_start);
  /* text_end is inclusive, the block's limit exclusive. */
  put_word(block, 20, w->text_end + 1u);
  uint32_t n = 0, frame = first;
  put_word(block, PPC_BT_FRAMES, frame);
  put_word(block, PPC_BT_RETURNS, ra0);
  /* The cap also ends a chain that loops; slots from n on are left unwritten. */
  for (n = 1; n < PPC_BT_MAX; ++n) {
    frame = ppc_bt_get_next_stackframe(w, frame);
    if (!frame) break;
    put_word(block, PPC_BT_FRAMES + 4 * n, frame);
    put_word(block, PPC_BT_RETURNS + 4 * n, ppc_bt_get_return_address(w, frame));
  }
  put_word(block, PPC_BT_COUNT, n);
  return n;
}

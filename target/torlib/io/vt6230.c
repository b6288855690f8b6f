/* VT6230 engine HIL board: set-up, the checked-function rule, the mode bits and the
 * register access every part of the driver uses. */
#include "vt6230.h"

#include <stddef.h>
#include <string.h>

#include "torlib_cfg.h"
#include "vt6230_capture.h"
#include "vt6230_io.h"
#include "vtmem.h"
#include "vtmsg.h"
#include "vtvcm.h"
#include "vtvl.h"
#include "vtxpb_virtual.h"
#include "xpb.h"
#include "xpbcheck.h"
#include "xpbmc.h"
#include "zpr_sim.h"

/* Brings up the board in one bus slot and gives the rest of the driver its per-slot state and
   register access. vt6230_init checks the slot, allocates or reuses the state, decides on extended
   mode, fills the board memory and only then registers the board and sets its default modes and
   outputs. The mode setters run through vt6230_checked, so they need a registered slot. Register
   updates that keep other bits go through vt6230_reg_change, which holds the interrupt lock. */
#define MSG_BOARDLIB 5
#define VCM_IOBOARDS 0x3000

/* Indexed by slot and null until the first vt6230_init allocates an entry; a later init of the
   same slot reuses the memory. */
vt6230_state *vt6230_pp[16];
const uint32_t *vt6230_appl_ptr;

unsigned vt6230_slot(uint32_t base) { return xpb_address_slot(base); }
/* Messages show the slot times 16, so slot 3 prints as 0x30. */
static unsigned long slot_code(uint32_t base) { return (unsigned long)vt6230_slot(base) * 16u; }
static int verbose(void) { return (xpb_peripheral_init & XPB_INIT_VERBOSE) != 0; }
static uint32_t id_register(uint32_t base) { return xpb_slot_form_base(vt6230_slot(base)) + 0x3Cu; }

vt6230_state *vt6230_state_of(uint32_t base) { return vt6230_pp[vt6230_slot(base)]; }

/* Tests the slot's bit in xpb_peripheral_init. xpb_driver_stop can return, so a caller has to
   leave by itself on 0. */
int vt6230_checked(uint32_t base, const char *function) {
  if (xpb_peripheral_init >> vt6230_slot(base) & 1u) return 1;
  msg_error_printf(MSG_BOARDLIB, -50, "%s(0x%02lX): Board not initialized!", function, slot_code(base));
  xpb_driver_stop(-50);
  return 0;
}

uint32_t vt6230_reg_read(uint32_t base, uint32_t reg) { return sim_reg_read32(base + VT6230_REGS + reg); }
void vt6230_reg_write(uint32_t base, uint32_t reg, uint32_t value) { sim_reg_write32(base + VT6230_REGS + reg, value); }

/* Clears before it sets, so a bit in both masks ends up set. The lock spans the read and the
   write, or a change made by an interrupt in between would be lost. */
void vt6230_reg_change(uint32_t base, uint32_t reg, uint32_t clear, uint32_t set) {
  torlib_int_lock_t l = torlib_int_lock();
  vt6230_reg_write(base, reg, (vt6230_reg_read(base, reg) & ~clear) | set);
  torlib_int_unlock(l);
}

/* Counts in 32-bit words, not bytes: first_word 0x50000 starts at byte offset 0x140000. */
static void fill(uint32_t base, uint32_t first_word, uint32_t count, uint32_t value) {
  for (uint32_t w = 0; w < count; ++w) sim_reg_write32(base + 4u * (first_word + w), value);
}

/* Everything is zeroed first; the lines after it restore the fields whose idle value is not zero,
   such as the clocks, the units and the -1 marks of the capture records. */
static void reset_state(vt6230_state *s, int extended) {
  memset(s, 0, sizeof *s);
  for (int c = 0; c < 6; ++c) s->out_clock[c] = 1.0;
  for (int c = 0; c < 8; ++c) s->in_clock[c] = 1.0;
  s->speed_calls = 1000;
  s->extended = extended;
  for (int u = 0; u < 4; ++u) s->unit[u] = VT6230_ANGLE_UNIT;
  for (int set = 0; set < 4; ++set)
    for (int c = 0; c < 8; ++c) vt6230_capture_record_reset(&s->records[set][c]);
}

/* True from board revision 4 (bits 9 to 15) or from PAL revision 3 (bits 1 to 8). The masks leave
   the fields unshifted: 0x0606 is board 3, PAL 3, and passes because 6 > 5, while 0x0604 gives 4
   and fails. */
static int extended_mode(uint32_t id) { return (id & 0xFE00u) > 0x600u || (id & 0x1FEu) > 5u; }

void vt6230_init(uint32_t base) {
  static const char name[] = "vt6230_init";
  if (xpb_check_if_invalid_base_address(base, name) || xpb_check_if_board_not_exist(base, VT6230_ID, name)) {
    xpb_driver_stop(1);
    return;
  }
  /* A repeated init ends here, before the memory fills below could wipe a board in use. */
  if (xpb_check_if_already_initialized(base, VT6230_TYPE)) return;
  unsigned slot = vt6230_slot(base);
  int virtual_slot = xpb_slot_is_virtual(slot);
  vcm_module_descriptor_struct *e = vcm_module_register(VT6230_VCM_ID, vcm_module_find(VCM_IOBOARDS, NULL),
                                                        "VT6230 Engine HIL Board", 1, 4, 0, 15, 0, 0, base, 0);
  sim_reg_write32(id_register(base), 0);
  if (!vt6230_pp[slot]) vt6230_pp[slot] = malloc_global(sizeof(vt6230_state));
  vt6230_state *s = vt6230_pp[slot];
  if (!s) {
    msg_error_printf(MSG_BOARDLIB, -56, "vt6230_init(0x%02lX): Memory allocation error!", slot_code(base));
    xpb_driver_stop(-56);
    return;
  }

  vt6230_reg_write(base, VT6230_REVISION, 0xA5000000u);
  vtvl_busy_wait(10e-6);
  sim_reg_write32(id_register(base), 0);
  uint32_t id = sim_reg_read32(id_register(base));
  /* A virtual slot counts as extended whatever its id register reads. */
  int extended = virtual_slot || extended_mode(id);
  if (extended) vt6230_reg_write(base, VT6230_EXTENDED, VT6230_EXTENDED_ON);
  reset_state(s, extended);

  vt6230_reg_write(base, VT6230_FIFO_IGNITION, 0x80000000u);
  vt6230_reg_write(base, VT6230_FIFO_INJECTION, 0x80000000u);
  fill(base, 0, 0x6000u, 0);
  fill(base, 0x10000u, 0x30000u, 0);
  fill(base, 0x40000u, 0xFFEu, 0);
  fill(base, 0x50000u, 8u, 0x10000u);
  fill(base, 0x60000u, 0x3FFFu, 0);
  fill(base, 0x70000u, 8u, VT6230_SEM_RELEASED);
  vt6230_reg_change(base, VT6230_MODE, VT6230_MODE_DSP_RUN | VT6230_MODE_BIT22, 0);

  /* Has to precede the mode setters, since vt6230_checked stops the driver for a slot whose bit is
     not set. */
  xpb_board_initialized(base, VT6230_TYPE, name);
  if (e) vcm_module_status_set(e, 1);

  vt6230_mode_set(base, 1);
  vt6230_digin_threshold_set(base, 2.5);
  vt6230_digout_mode_set(base, 0);
  vt6230_digwform_mode_set(base, 1);
  vt6230_apu_transformer_mode_set(base, 0);
  for (int c = 1; c <= 12; ++c) vt6230_dac_out(base, c, 0.0);
  for (int c = 1; c <= 6; ++c) vt6230_resistance_out(base, c, 1000000.0);

  if (verbose() && !virtual_slot) {
    /* For id 0x0806 this gives board revision 4 and PAL revision 3. */
    int board_rev = (int)(id >> 9 & 0x7Fu), pal_rev = (int)(id >> 1 & 0xFFu);
    if (extended)
      msg_info_printf(MSG_BOARDLIB, 0,
                      "vt6230_init(0x%02lX): Board supports extended mode! (Board-Rev.: %d PAL-Rev.: %d)",
                      slot_code(base), board_rev, pal_rev);
    else
      msg_info_printf(MSG_BOARDLIB, 0,
                      "vt6230_init(0x%02lX): Board does not support extended mode! Board-Vs.: %d PAL-Vs.: %d",
                      slot_code(base), board_rev, pal_rev);
  }
}

/* Only bit 0 of mode counts: 3 sets the bit, 2 clears it. */
static void mode_bit(uint32_t base, const char *function, uint32_t bit, uint32_t mode) {
  if (!vt6230_checked(base, function)) return;
  vt6230_reg_change(base, VT6230_MODE, bit, mode & 1u ? bit : 0);
}

void vt6230_mode_set(uint32_t base, uint32_t mode) { mode_bit(base, "vt6230_mode_set", VT6230_MODE_BOARD, mode); }
void vt6230_digout_mode_set(uint32_t base, uint32_t mode) {
  mode_bit(base, "vt6230_digout_mode_set", VT6230_MODE_DIGOUT, mode);
}
void vt6230_digwform_mode_set(uint32_t base, uint32_t mode) {
  mode_bit(base, "vt6230_digwform_mode_set", VT6230_MODE_DIGWFORM, mode);
}
void vt6230_apu_transformer_mode_set(uint32_t base, uint32_t mode) {
  mode_bit(base, "vt6230_apu_transformer_mode_set", VT6230_MODE_TRANSFORMER, mode);
}

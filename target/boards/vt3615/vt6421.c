/* The VT6421 board: initialisation, link and FIFO state, registers, the channels'
 * sub-interrupt receivers and the slave's version. Every link and version message is
 * given once per transition: the report states only grow. */
#include "vt6421.h"

#include "vt3615.h"
#include "vt3615_lock.h"
#include "vt6421_svc.h"
#include "vtmsg.h"
#include "vtstd.h"
#include "vtvcm.h"
#include "vtsint3615.h"
#include "xpbcheck.h"
#include "zpr_sim.h"

/* Drives a VT6421 board through its memory-mapped registers and channel windows, addressed by a
   base whose bits 23 to 26 give the slot and by a channel counted from 1. vt6421_init runs the
   checks and the register set-up; the link and version checks keep what they last reported per
   slot and channel. vt6421_subint_init stores the receiver that the version check and
   vt6421_end_of_sint_set look up later; without it the first reports the slave as not available
   and the second does nothing. */
#define MODULE 5
#define SINT_WRITE_LIMIT_S 1e-3

uint32_t vt6421_connection_state[16][2];
uint32_t vt6421_version_state[16][2];
/* Indexed by channel first and slot second, the reverse of the two state arrays above. */
vtsint_receiver_struct *vt6421_subint_bb_receiver[2][16];
vtsint_wb_receiver_struct *vt6421_subint_receiver[2][16];
volatile uint32_t vt6421_sint_write_drops;

/* A link that is up from the start stays at LINK_NONE, so the established message follows only a
   reported loss. */
enum { LINK_NONE = 0, LINK_LOST = 1, LINK_ESTABLISHED = 2 };
/* The order matters: vt6421_ecu_version_check compares with < to decide whether a message is still
   due. */
enum { VERSION_NONE = 0, VERSION_NOT_AVAILABLE = 1, VERSION_SEEN = 3, VERSION_WRONG_BUILD = 4, VERSION_OLD = 5 };

/* Each slot spans 8 MiB: base 0x01800000 gives slot 3, which slot_code turns into 0x30 for the
   messages. */
static uint32_t slot_of(uint32_t base) { return (base & 0x7800000u) >> 23; }
static uint32_t slot_code(uint32_t base) { return slot_of(base) * 16u; }
static uint32_t reg_address(uint32_t base, uint32_t reg) {
  return VT6421_REGS_BASE + VT6421_REGS_STRIDE * slot_of(base) + 4u * reg;
}
static uint32_t cell_address(uint32_t base, uint32_t channel, uint32_t word) {
  return base + (channel - 1u) * VT6421_CHANNEL_STRIDE + 4u * word;
}
static void barrier(void) { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
static void reg_store(uint32_t base, uint32_t reg, uint32_t value) {
  sim_reg_write32(reg_address(base, reg), value);
  barrier();
}

void vt6421_delay(double seconds) {
  uint32_t start = vt3615_timebase_low_read();
  /* The unsigned difference survives a wrap of the 32-bit time base: from 0xFFFFFFF0 to 0x10 it is
     0x20 ticks. One tick is four bus periods, so vt3615_bus_prd must be set beforehand. */
  while ((double)(uint32_t)(vt3615_timebase_low_read() - start) * vt3615_bus_prd * 4.0 < seconds) {}
}

void vt6421_init(uint32_t base) {
  static const char name[] = "vt6421_init";
  /* The board ID is checked only once the base address itself has passed, and no register is
     written here before both checks succeed. */
  int rc = xpb_check_if_invalid_base_address(base, name);
  if (!rc) rc = xpb_check_if_board_not_exist(base, VT6421_BOARD_ID, name);
  if (rc) {
    xpb_driver_stop(rc);
    return;
  }
  if (xpb_check_if_already_initialized(base, VT6421_TYPE_INDEX) == XPB_ALREADY_INITIALIZED) return;
  vcm_module_descriptor_struct *e = vcm_module_register(VT6421_VCM_ID, vcm_module_find(VT6421_VCM_IO_BOARDS, NULL),
                                                        "VT6421 Serial ECU Interface", 2, 1, 0, 15, 0, 0, base, 0);
  reg_store(base, VT6421_REG_15, 0);
  /* Both FIFOs are held in reset for at least 300 ns before the control register is cleared to
     release them. */
  reg_store(base, VT6421_REG_CONTROL, VT6421_CTRL_FIFO_RESET(1) | VT6421_CTRL_FIFO_RESET(2));
  vt6421_delay(300e-9);
  reg_store(base, VT6421_REG_CONTROL, 0);
  reg_store(base, VT6421_REG_9, 0);
  reg_store(base, VT6421_REG_10, 0x11);
  vcm_module_status_set(e, 1);
  /* Marked last, so the board does not count as initialised until its registers are set. */
  xpb_board_initialized(base, VT6421_TYPE_INDEX, name);
}

/* Returns 1 while the link is down and 0 while it is up. The masked index keeps the access inside
   the array's two channels, whatever number is passed. */
int vt6421_connection_check(uint32_t base, uint32_t channel) {
  uint32_t *state = &vt6421_connection_state[slot_of(base)][(channel - 1u) & 1u];
  if (sim_reg_read32(cell_address(base, channel, VT6421_LINK_CELL)) & VT6421_LINK_DOWN) {
    if (*state != LINK_LOST)
      msg_warning_printf(MODULE, 145, "vt6421_connection_check(0x%02lX): No connection to ECU channel %ld!",
                     (unsigned long)slot_code(base), (long)channel);
    *state = LINK_LOST;
    return 1;
  }
  if (*state == LINK_LOST) {
    msg_info_printf(MODULE, 146,
                   "vt6421_connection_check(0x%02lX): Connection to ECU channel %ld established!",
                   (unsigned long)slot_code(base), (long)channel);
    *state = LINK_ESTABLISHED;
  }
  return 0;
}

int vt6421_fifo_check(uint32_t base, uint32_t channel) {
  uint32_t s = sim_reg_read32(reg_address(base, VT6421_REG_FIFO_STATUS));
  /* Full is tested first, so a FIFO that shows both bits gives 2 rather than 1. */
  if (s & VT6421_STATUS_FULL(channel)) return 2;
  return (s & VT6421_STATUS_HALF(channel)) ? 1 : 0;
}

/* Register 3 holds both channels' bits: a change of one must not lose the other's from an
 * interrupting change. */
static void control_update(uint32_t base, uint32_t channel, int reset) {
  vt3615_int_lock_t l = vt3615_int_lock();
  uint32_t v = sim_reg_read32(reg_address(base, VT6421_REG_CONTROL));
  v = reset ? v | VT6421_CTRL_FIFO_RESET(channel) : v & ~VT6421_CTRL_FIFO_RESET(channel);
  reg_store(base, VT6421_REG_CONTROL, v);
  vt3615_int_unlock(l);
}

/* Leaves the channel's FIFO in reset until vt6421_fifo_start clears the bit again. */
void vt6421_fifo_reset(uint32_t base, uint32_t channel) { control_update(base, channel, 1); }
void vt6421_fifo_start(uint32_t base, uint32_t channel) { control_update(base, channel, 0); }

/* Numbers above 15 would reach the next slots' blocks. */
static int register_refused(uint32_t base, uint32_t reg, const char *name) {
  /* Registers 1 and 2 end the program through vt6421_svc_exit; a number above 15 is only reported,
     and the result 1 makes the caller skip the access. */
  if (reg == 1 || reg == 2) {
    msg_error_printf(MODULE, 142, "%s(0x%02lX): Register is not accessable in XPB++ bus mode!", name,
                   (unsigned long)slot_code(base));
    vt6421_svc_exit(1);
  }
  if (reg > 15) {
    msg_error_printf(MODULE, 151, "%s(0x%02lX): Register %lu does not exist!", name,
                   (unsigned long)slot_code(base), (unsigned long)reg);
    return 1;
  }
  return 0;
}

void vt6421_write_register(uint32_t base, uint32_t reg, uint32_t value) {
  if (!register_refused(base, reg, "vt6421_write_register")) reg_store(base, reg, value);
}

uint32_t vt6421_read_register(uint32_t base, uint32_t reg, uint32_t mask) {
  /* A refused read gives 0, which looks the same as a register that holds 0. */
  if (register_refused(base, reg, "vt6421_read_register")) return 0;
  return sim_reg_read32(reg_address(base, reg)) & mask;
}

/* ---- receivers ------------------------------------------------------------------------- */

static void sint_write(uint32_t base, uint32_t channel, uint32_t area, uint32_t index, uint32_t value) {
  const uint32_t full = VT6421_STATUS_FULL(channel), status = reg_address(base, VT6421_REG_FIFO_STATUS);
  /* Waits up to 1 ms for room in the channel's FIFO, then drops the value and counts it, so a FIFO
     that stays full cannot hold the caller for good. */
  if (sim_reg_read32(status) & full) {
    const double until = ts_time_read() + SINT_WRITE_LIMIT_S;
    while (sim_reg_read32(status) & full)
      if (ts_time_read() > until) {
        vt6421_sint_write_drops++;
        return;
      }
  }
  /* The channel's offset already sits in area, put there when the receiver was defined; the
     channel argument selects only the status bit. The OR acts as an addition only while the base
     has those low bits clear. */
  sim_reg_write32(base | 4u * (area + index), value);
}

/* The receiver's callback carries the base in user but no channel, so each channel has its own
   function. */
void vt6421_sint_write_ch1(void *user, uint32_t area, uint32_t index, uint32_t value) {
  sint_write((uint32_t)(uintptr_t)user, 1, area, index, value);
}
void vt6421_sint_write_ch2(void *user, uint32_t area, uint32_t index, uint32_t value) {
  sint_write((uint32_t)(uintptr_t)user, 2, area, index, value);
}

uint32_t vt6421_sint_read(void *user, uint32_t area, uint32_t index) {
  return sim_reg_read32((uint32_t)(uintptr_t)user | 4u * (area + index)) & 0xFFFFu;
}

void vt6421_sint_block_read(void *user, uint32_t address, uint32_t count, uint16_t *out, uint32_t trigger_value) {
  (void)trigger_value;
  /* address and k count 32-bit cells, of which only the low 16 bits are kept. */
  for (uint32_t k = 0; k < count; ++k) out[k] = (uint16_t)vt6421_sint_read(user, address, k);
}

vtsint_receiver_struct *vt6421_subint_bb_init(uint32_t base, uint32_t channel, uint32_t count, uint32_t flag_address,
                                              uint32_t ack_address, uint32_t trigger_address, uint32_t width) {
  if (channel < 1 || channel > 2) {
    msg_error_printf(MODULE, 144, "vt6421_subint_bb_init (channel %d)(0x%02lX): Invalid channel number %ld!",
                   (int)channel, (unsigned long)slot_code(base), (long)channel);
    vt6421_svc_exit(1);
  }
  /* Channel 2 starts 0x4000 words up, so flag word 0x10 becomes 0x4010. The OR needs addresses
     below 0x4000. */
  const uint32_t offset = (channel - 1u) << 14;
  vtsint_receiver_struct *r = vtsint_define_int_receiver_function(
      count, flag_address | offset, ack_address | offset, trigger_address | offset, (void *)(uintptr_t)base, width,
      channel == 1 ? vt6421_sint_write_ch1 : vt6421_sint_write_ch2, vt6421_sint_read, VTSINT_MODE_KEEP,
      VTSINT_ACK_MASTER_SLAVE);
  if (!r) {
    msg_error_printf(MODULE, 143, "vt6421_subint_bb_init(0x%02lX): Memory allocation error!",
                   (unsigned long)slot_code(base));
    vt6421_svc_exit(1);
  }
  vt6421_subint_bb_receiver[channel - 1][slot_of(base)] = r;
  return r;
}

vtsint_wb_receiver_struct *vt6421_subint_init(uint32_t base, uint32_t channel, uint32_t count, uint32_t status_address) {
  if (channel < 1 || channel > 2) {
    msg_error_printf(MODULE, 144, "vt6421_subint_init(0x%02lX): Invalid channel number %ld!",
                   (unsigned long)slot_code(base), (long)channel);
    vt6421_svc_exit(1);
  }
  const uint32_t offset = (channel - 1u) << 14;
  vtsint_wb_receiver_struct *r = vtsint_wb_define_receiver(
      (void *)(uintptr_t)base, count, status_address | offset, offset + VT6421_INT_WORD,
      channel == 1 ? vt6421_sint_write_ch1 : vt6421_sint_write_ch2, vt6421_sint_read, vt6421_sint_block_read);
  /* A null result is stored as well; vt6421_end_of_sint_set and the version check test for it. */
  vt6421_subint_receiver[channel - 1][slot_of(base)] = r;
  return r;
}

void vt6421_end_of_sint_set(uint32_t base, uint32_t channel, uint32_t subint) {
  vtsint_wb_receiver_struct *r = vt6421_subint_receiver[(channel - 1u) & 1u][slot_of(base)];
  if (r) vtsint_wb_end_of_sint_set(r, subint);
}

void vt6421_end_of_int_set(uint32_t base, uint32_t channel) {
  sim_reg_write32(cell_address(base, channel, VT6421_INT_WORD), 0);
}

/* ---- the slave's version ----------------------------------------------------------------- */

int vt6421_ecu_version_check(uint32_t base, uint32_t channel) {
  const unsigned slot = slot_of(base), c = (channel - 1u) & 1u;
  uint32_t *state = &vt6421_version_state[slot][c];
  vtsint_wb_receiver_struct *r = vt6421_subint_receiver[c][slot];
  /* The state is not taken back here, so a slave that drops out after it was seen shows only in
     the return value. */
  if (!r || !r->partner_active) {
    if (*state == VERSION_NONE) {
      msg_warning_printf(MODULE, 148,
                     "vt6421_ecu_version_check(0x%02lX): ECU SW Vs. not yet available on ch %ld!",
                     (unsigned long)slot_code(base), (long)channel);
      *state = VERSION_NOT_AVAILABLE;
    }
    return VT6421_ECU_NOT_AVAILABLE;
  }
  const uint32_t features = r->read(r->handle, r->base, 2);
  const uint32_t low = r->read(r->handle, r->base, 0), high = r->read(r->handle, r->base, 1);
  /* Each cell carries one byte of the 16-bit version: high 0x10 and low 0x92 give 0x1092, which
     splits into major 2, minor 1, maintenance 2 and kind 1, printed as 2.1.b2. */
  const uint32_t v = ((high << 8) | (low & 0xFFu)) & 0xFFFFu;
  const unsigned major = v >> 11, minor = v >> 7 & 0xFu, maintenance = v >> 3 & 0xFu, kind = v >> 1 & 3u;
  static const char *const tags[4] = {"", "b", "a", ""};
  if (*state < VERSION_SEEN) {
    msg_info_printf(MODULE, 147, "vt6421_ecu_version_check(0x%02lX): ECU Travan Kit rev. %d.%d.%s%d detected on ch %ld.",
                   (unsigned long)slot_code(base), (int)major, (int)minor, tags[kind], (int)maintenance, (long)channel);
    *state = VERSION_SEEN;
  }
  if (!(features & 2u)) {
    if (*state < VERSION_WRONG_BUILD)
      msg_warning_printf(MODULE, 149,
                     "vt6421_ecu_version_check(0x%02lX): ECU software is not compiled for VT6421 on ch %ld!",
                     (unsigned long)slot_code(base), (long)channel);
    if (*state < VERSION_WRONG_BUILD) *state = VERSION_WRONG_BUILD;
    return VT6421_ECU_WRONG_BUILD;
  }
  /* The mask leaves major and minor, and 0x1000 is 2.0: revision 1.15 gives 0x0F80 and is too old,
     whatever its maintenance number. */
  if ((v & 0xFF80u) < 0x1000u) {
    if (*state < VERSION_OLD) {
      msg_warning_printf(MODULE, 150,
                     "vt6421_ecu_version_check(0x%02lX): ECU software rev. %d.%d or higher required on ch %ld!",
                     (unsigned long)slot_code(base), 2, 0, (long)channel);
      *state = VERSION_OLD;
    }
    return VT6421_ECU_TOO_OLD;
  }
  return VT6421_ECU_READY;
}

/* VT6450 LIN interface board: start-up of its processor with the firmware handshake over
 * the dual-port memory, the firmware record for the host's tools, control bits, memory
 * primitives and the UART clock's PLL search. None of it takes the interrupt lock. */
#include "vt6450.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "vtmsg.h"
#include "vtstd.h"
#include "vtvcm.h"
#include "xpb.h"
#include "xpbcheck.h"
#include "zpr_sim.h"

uint32_t *vt6450_pp[16];

/* The slot number is bits 23 to 26 of the base: 0x81000000 shifted right by 23 is 0x102, which
   leaves slot 2. The messages print it as slot times 16, here 0x20. */
static unsigned slot_of(uint32_t base) { return (base >> 23) & 0xFu; }
static unsigned long offset_of(uint32_t base) { return (unsigned long)slot_of(base) * 16u; }
static uint32_t io(uint32_t base) { return xpb_slot_form_base(slot_of(base)); }
/* The index counts 32-bit words from the start of the board's 8 MB window, so index 3 lies at byte
   offset 12. */
static uint32_t dp(uint32_t base, uint32_t index) { return (base & 0xFF800000u) + 4u * index; }

/* The write must have reached the board before the next step. */
static void control_change(uint32_t base, uint32_t clear, uint32_t set) {
  const uint32_t a = io(base) + VT6450_REG_CONTROL;
  /* The clear mask is applied before the set mask, so one call can replace a whole field, as the
     interrupt selection does, without passing through an intermediate value on the board. */
  sim_reg_write32(a, (sim_reg_read32(a) & ~clear) | set);
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
}

void vt6450_intsel_set(uint32_t base, uint32_t line) { control_change(base, VT6450_CTRL_INTSEL, line & 7u); }
void vt6450_run(uint32_t base) { control_change(base, 0, VT6450_CTRL_RUN); }
void vt6450_reset(uint32_t base) { control_change(base, VT6450_CTRL_RUN, 0); }
/* The control bit means "no reset", so enabling the reset clears it and disabling sets it. The
   XPB++ bit in the version register is inverted in the same way. */
void vt6450_reset_on_ioerr_enable(uint32_t base) { control_change(base, VT6450_CTRL_NO_RESET_ON_IOERR, 0); }
void vt6450_reset_on_ioerr_disable(uint32_t base) { control_change(base, 0, VT6450_CTRL_NO_RESET_ON_IOERR); }
void vt6450_hold_transceiver_on_reset_enable(uint32_t base) { control_change(base, 0, VT6450_CTRL_HOLD_TRANSCEIVER); }
void vt6450_hold_transceiver_on_reset_disable(uint32_t base) { control_change(base, VT6450_CTRL_HOLD_TRANSCEIVER, 0); }
void vt6450_boot_from_dpmem(uint32_t base) { control_change(base, 0, VT6450_CTRL_BOOT_DPMEM); }
void vt6450_boot_from_flash(uint32_t base) { control_change(base, VT6450_CTRL_BOOT_DPMEM, 0); }

static void version_change(uint32_t base, uint32_t clear, uint32_t set) {
  const uint32_t a = io(base) + VT6450_REG_VERSION;
  sim_reg_write32(a, (sim_reg_read32(a) & ~clear) | set);
}

void vt6450_xpbplusplus_enable(uint32_t base) { version_change(base, VT6450_VER_XPBPP_OFF, 0); }
void vt6450_xpbplusplus_disable(uint32_t base) { version_change(base, 0, VT6450_VER_XPBPP_OFF); }

uint32_t vt6450_boardid_get(uint32_t base) { return sim_reg_read16(io(base) + VT6450_REG_BOARD_ID); }
uint32_t vt6450_pcbversion_get(uint32_t base) {
  return sim_reg_read32(io(base) + VT6450_REG_VERSION) >> VT6450_VER_PCB_SHIFT & VT6450_VER_PCB_MASK;
}
uint32_t vt6450_subversion_get(uint32_t base) {
  return sim_reg_read32(io(base) + VT6450_REG_VERSION) >> VT6450_VER_SUB_SHIFT & VT6450_VER_SUB_MASK;
}

void vt6450_dpmem_write(uint32_t base, uint32_t index, uint32_t value) {
  __atomic_thread_fence(__ATOMIC_RELEASE);
  sim_reg_write32(dp(base, index), value);
}

uint32_t vt6450_dpmem_read(uint32_t base, uint32_t index) {
  __atomic_thread_fence(__ATOMIC_RELEASE);
  return sim_reg_read32(dp(base, index));
}

void vt6450_mcom_write(uint32_t base, uint32_t area, uint32_t index, uint32_t value) {
  vt6450_dpmem_write(base, area + index, value);
}
uint32_t vt6450_mcom_read(uint32_t base, uint32_t area, uint32_t index) {
  return vt6450_dpmem_read(base, area + index);
}

void vt6450_dpmem_interrupt_trigger(uint32_t base, uint32_t value) {
  vt6450_dpmem_write(base, VT6450_DP_INT_TRIGGER, value);
}
/* The read itself clears the interrupt; its value is of no use and is dropped. */
void vt6450_dpmem_interrupt_clear(uint32_t base) { (void)vt6450_dpmem_read(base, VT6450_DP_INT_CELL); }

void vt6450_xpb_bus_write(uint32_t base, uint32_t address, uint32_t value) {
  /* The address register must be written first, as it selects what the data register then reaches.
     Callers must keep the two accesses together, because another access in between would change
     the address. */
  sim_reg_write32(io(base) + VT6450_REG_LB_ADDRESS, address);
  sim_reg_write32(io(base) + VT6450_REG_LB_DATA, value);
}

uint32_t vt6450_xpb_bus_read(uint32_t base, uint32_t address) {
  sim_reg_write32(io(base) + VT6450_REG_LB_ADDRESS, address);
  return sim_reg_read32(io(base) + VT6450_REG_LB_DATA);
}

uint32_t vt6450_firmware_version_get(uint32_t base) { return vt6450_dpmem_read(base, VT6450_DP_VERSION); }
void vt6450_firmware_version_reset(uint32_t base) { vt6450_dpmem_write(base, VT6450_DP_VERSION, 0); }
uint32_t vt6450_firmware_burncount_get(uint32_t base) { return vt6450_dpmem_read(base, VT6450_DP_BURNCOUNT); }

/* The only bounded wait of the start-up: 1.0 s of board time for the firmware to answer.
 * A clock that does not move at all (a stepped board nobody advances) counts as expired
 * after 2^20 reads, so the start-up cannot hang. */
uint32_t vt6450_firmware_version_read(uint32_t base) {
  const double start = ts_time_read();
  double last = start;
  uint32_t still = 0;
  for (;;) {
    const uint32_t v = vt6450_firmware_version_get(base);
    if (v != VT6450_HANDSHAKE_VALUE) return v;
    const double now = ts_time_read();
    /* Only consecutive equal clock readings count. Any movement sets the counter back to zero, and
       then the 1.0 s limit alone decides. */
    still = now == last ? still + 1 : 0;
    last = now;
    if (now - start > 1.0 || still > (1u << 20)) {
      msg_error_printf(VT6450_MODULE, 102, "vt6450_init(0x%02lx): Board Timeout!", offset_of(base));
      exit(1);
    }
  }
}

/* Searches the direct children only, following the sibling links, and returns the first with this
   id. */
static vcm_module_descriptor_struct *child_of(const vcm_module_descriptor_struct *p, int32_t id) {
  for (vcm_module_descriptor_struct *e = vcm_entry_at(p->first_child); e; e = vcm_entry_at(e->next_sibling))
    if (e->id == id) return e;
  return NULL;
}

/* Into the scan's firmware record of this board; a missing link of the chain leaves it. */
void vt6450_vcm_firmware_register(uint32_t base, uint32_t version, uint32_t burn_count) {
  /* The simulated board's firmware links the scan's entry at the top level, not under 4096. */
  vcm_module_descriptor_struct *root = vcm_module_find(4096, NULL);
  if (!(root ? child_of(root, XPB_SCANNER_VCM_ID) : vcm_module_find(XPB_SCANNER_VCM_ID, NULL))) return;
  vcm_module_descriptor_struct *board = vcm_module_find(VT6450_SCAN_VCM_ID, NULL);
  while (board && board->user_word != base) board = vcm_module_find(VT6450_SCAN_VCM_ID, board);
  if (!board) return;
  vcm_module_descriptor_struct *fw = child_of(board, VT6450_FW_VCM_ID);
  /* The record takes five 32-bit words, so an entry with less than 20 bytes is left alone. */
  if (!fw || fw->data_size < 5 * sizeof(uint32_t)) return;
  volatile uint32_t *w = vcm_memory_ptr_get(fw);
  if (!w) return;
  /* Only the lowest bit of the version is stored: a version of 0x1235 gives 1 and 0x1234 gives 0. */
  w[0] = version & 1u;
  w[1] = base;
  w[2] = burn_count;
  w[3] = VT6450_FW_RECORD_TAG;
  w[4] = 0;
}

void vt6450_init(uint32_t base) {
  static const char name[] = "vt6450_init";
  if (xpb_check_if_invalid_base_address(base, name)) {
    xpb_driver_stop(XPB_INVALID_BASE);
    return;
  }
  const int rc = xpb_check_if_board_not_exist(base, VT6450_ID, name);
  if (rc) {
    xpb_driver_stop(rc);
    return;
  }
  /* A board that is already initialized is left running; going on would reset its processor and
     wipe the dual-port memory. */
  if (xpb_check_if_already_initialized(base, XPB_VT6450)) return;
  const unsigned slot = slot_of(base);

  vcm_module_descriptor_struct *e = vcm_module_find(VT6450_VCM_ID, NULL);
  while (e && e->user_word != base) e = vcm_module_find(VT6450_VCM_ID, e);
  if (!e)
    e = vcm_module_register(VT6450_VCM_ID, vcm_module_find(VT6450_VCM_PARENT, NULL), "VT6450 LIN Interface", 1, 6, 0,
                            VCM_TYPE_RELEASE, 0, 0, base, 0);

  /* A virtual board has no processor to start. */
  if (!xpb_slot_is_virtual(slot)) {
    vt6450_xpbplusplus_enable(base);
    /* The quartz cell is allocated once per slot and kept, so a repeated start-up only overwrites
       its value. */
    if (!vt6450_pp[slot] && !(vt6450_pp[slot] = malloc(sizeof *vt6450_pp[slot]))) {
      msg_error_printf(VT6450_MODULE, -56, "vt6450_init(0x%02lX): Memory allocation error!", offset_of(base));
      xpb_driver_stop(-56);
      return;
    }
    /* The processor is stopped first and released last. In between, the options are set and the
       dual-port memory is prepared without the firmware working on it. */
    vt6450_reset(base);
    *vt6450_pp[slot] =
        vt6450_pcbversion_get(base) == 1 && vt6450_subversion_get(base) == 1 ? VT6450_QUARTZ_PCB1 : VT6450_QUARTZ;
    vt6450_intsel_set(base, 0);
    vt6450_reset_on_ioerr_disable(base);
    vt6450_hold_transceiver_on_reset_enable(base);
    vt6450_boot_from_flash(base);
    /* The memory must be zeroed before the handshake value goes in, as the loop would otherwise
       erase it and the firmware would not find it. */
    for (uint32_t i = 0; i < VT6450_DP_WORDS; ++i) vt6450_dpmem_write(base, i, 0);
    vt6450_dpmem_interrupt_clear(base);
    vt6450_dpmem_write(base, VT6450_DP_HANDSHAKE, VT6450_HANDSHAKE_VALUE);
    vt6450_run(base);

    /* Version and burn count are fetched before the version cell is zeroed, since the reset
       destroys the firmware's answer. */
    const uint32_t version = vt6450_firmware_version_read(base);
    const uint32_t burns = vt6450_firmware_burncount_get(base);
    vt6450_firmware_version_reset(base);
    vt6450_vcm_firmware_register(base, version, burns);
    /* The mask drops the lowest three bits and everything above bit 15, so 0x1235 is compared as
       0x1230. The masked value has to be greater than the constant; an equal one is refused. */
    if ((version & 0xFFF8u) <= VT6450_MIN_VERSION) {
      msg_error_printf(VT6450_MODULE, 103, "vt6450_init(0x%02lX): Firmware rev. %d.%d.%d or higher required.",
                       offset_of(base), 1, 6, 0);
      msg_error_printf(VT6450_MODULE, 103, "Refer to <VANTOR_ROOT>\\Vt6450\\Firmware\\VT3615_VT6450_FW%d_%d_x_Prg.txt.",
                       1, 6);
      exit(1);
    }
  }
  if (e) vcm_module_status_set(e, 1);
  xpb_board_initialized(base, XPB_VT6450, name);
}

uint32_t vt6450_uart_quartz_frequency_get(uint32_t base) {
  /* The cell exists only after the start-up of a real board. For a virtual or unstarted board the
     frequency is 0, with which the PLL search finds nothing. */
  const uint32_t *q = vt6450_pp[slot_of(base)];
  return q ? *q : 0;
}

/* Tries each multiplier n from 3 to 127 with the divider m that rounds n * f / target, and keeps
   the pair whose n * f / m is nearest. With a 20 MHz quartz and a target of 60 MHz, n = 14 gives m
   = 5 and 56 MHz, then n = 15 gives m = 5 and exactly 60 MHz, which stays. The target must not be
   zero. */
int vt6450_pll_calc(uint32_t base, float target, float *achieved, uint8_t *multiplier, uint8_t *divider) {
  const float f = (float)vt6450_uart_quartz_frequency_get(base);
  float best = 1e31f;
  uint8_t m_out = 255, n_out = 0;
  for (int n = 3; n <= 127; ++n) {
    const float m = floorf((float)n / target * f * 8.0f / 2.0f / 4.0f + 0.5f);
    if (m <= 0) continue;
    const float got = (float)n * f * 8.0f / m / 2.0f / 4.0f;
    /* The factors 8, 2 and 4 cancel in the result, but n * f / m * 8 must itself exceed 50 MHz.
       The quartz divided by m must lie strictly between 200 kHz and 5 MHz, so 20 MHz rules out m =
       4. As only a smaller error replaces the best pair, the lowest n wins a tie. */
    if (fabs((double)got - target) < fabs((double)best - target) && (float)n * f / m * 8.0f > 5e7f && m > 2 &&
        m < 128 && got < 1.3e8f && (double)f > (double)m * 200000.0 && (double)f < (double)m * 5000000.0) {
      n_out = (uint8_t)n;
      m_out = (uint8_t)m;
      best = got;
    }
  }
  /* The divider is written even on failure, as 255, which no accepted pair can have because m
     stays below 128. The multiplier and the achieved frequency are then left untouched. */
  if (divider) *divider = m_out;
  if (m_out == 255) return 1;
  if (multiplier) *multiplier = n_out;
  if (achieved) *achieved = best;
  return 0;
}

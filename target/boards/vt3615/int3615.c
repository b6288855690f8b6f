/* VT3615 interrupt controller operations, the vector table and the entries of the
 * external interrupt, the decrementer and the performance monitor. Handlers run with
 * interrupts disabled and do not nest unless they turn interrupts on, as the kernel's
 * scheduler does for a task. */
#include "ppcexc.h"
#include "ppcexc_board.h"
#include "vt3615.h"
#include "wd3615.h"

#include "zpr_sim.h"
#include "zpr_sim_ppc.h"

vt3615_int_handler VecTable[VT3615_VECTORS];
int SaveRegTable[VT3615_VECTORS] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
vt3615_int_handler PMVecTable[4];
volatile uint32_t vt3615_interrupt_mask = 0xFFFFFFFFu;
volatile int VT3615_Dec_Int_Enable_Flag;
volatile uint32_t vt3615_pm_unhandled;
void (*vt3615_isr_host_reset_hook)(void);

#define BUS_LINES 0x3FCu

static uint32_t bit_of(unsigned line) { return line >= 1 && line <= 32 ? 1u << (line - 1) : 0; }

uint32_t vt3615_get_interrupt_status(void) { return sim_irq_enabled() ? 0x8000u : 0; }

void vt3615_set_interrupt_status(uint32_t status) {
  if (status & 0x8000u) sim_irq_enable();
  else sim_irq_disable();
}

static void mask_change(uint32_t clear, uint32_t set) {
  uint32_t status = vt3615_get_interrupt_status();
  vt3615_set_interrupt_status(0);
  vt3615_interrupt_mask = (vt3615_interrupt_mask & ~clear) | set;
  sim_reg_write32(SIM_VT3615_INT_MASK, vt3615_interrupt_mask);
  vt3615_set_interrupt_status(status);
}

void vt3615_enable_hardware_int(unsigned line) {
  if (line == VT3615_LINE_DEC) VT3615_Dec_Int_Enable_Flag = 1;
  else mask_change(bit_of(line), 0);
}

void vt3615_disable_hardware_int(unsigned line) {
  if (line == VT3615_LINE_DEC) VT3615_Dec_Int_Enable_Flag = 0;
  else mask_change(0, bit_of(line));
}

void vt3615_enable_hardware_int_bm(uint32_t mask) {
  if (mask == 0) VT3615_Dec_Int_Enable_Flag = 1;
  else mask_change(mask, 0);
}

void vt3615_disable_hardware_int_bm(uint32_t mask) {
  if (mask == 0) VT3615_Dec_Int_Enable_Flag = 0;
  else mask_change(0, mask);
}

/* Negative indexes are refused as those above 19 are. */
vt3615_int_handler vt3615_set_interrupt_vector(int index, vt3615_int_handler handler, int save_fp) {
  if (index < 0 || index >= VT3615_VECTORS) return 0;
  vt3615_int_handler old = VecTable[index];
  VecTable[index] = handler;
  SaveRegTable[index] = save_fp;
  return old;
}

vt3615_int_handler vt3615_get_interrupt_vector(int index) {
  return index < 0 || index >= VT3615_VECTORS ? 0 : VecTable[index];
}

void vt3615_reset_interrupt_flag(unsigned line) {
  if (line != VT3615_LINE_DEC) sim_reg_write32(SIM_VT3615_INT_PENDING, bit_of(line));
}

void vt3615_reset_interrupt_flag_bm(uint32_t mask) { sim_reg_write32(SIM_VT3615_INT_PENDING, mask); }

int vt3615_get_interrupt_flag(unsigned line) {
  return line != VT3615_LINE_DEC && (sim_reg_read32(SIM_VT3615_INT_PENDING) & bit_of(line)) != 0;
}

int vt3615_get_interrupt_flag_bm(uint32_t mask) { return (sim_reg_read32(SIM_VT3615_INT_PENDING) & mask) != 0; }

void vt3615_enable_mce_by_host_int(void) {
  sim_reg_write32(SIM_VT3615_CONTROL, sim_reg_read32(SIM_VT3615_CONTROL) | SIM_VT3615_CTRL_MCE_BY_HOST);
  sim_ppc_spr_write(SIM_SPR_HID0, sim_ppc_spr_read(SIM_SPR_HID0) | 0x80000000u);
}

/* A line without a handler of its own: the exception path with code 0x500 at the
 * interrupted instruction, which ends the application through its exit (report,
 * backtrace, the host served after the end). */
void vt3615_default_int_handler(unsigned argument) {
  (void)argument;
  sim_log("vt3615: external interrupt without a handler");
  vt3615_exc_raise(PPC_EXC_EXTERNAL, (uint32_t)sim_cpu_interrupted_ip());
}

void vt3615_int_tables_init(void) {
  for (int i = 0; i < VT3615_VECTORS; ++i) VecTable[i] = vt3615_default_int_handler;
  for (int i = 0; i < 4; ++i) PMVecTable[i] = 0;
}

/* The handler with the floating-point state saved around it when its flag asks (the host
 * process saves it in any case; the flag is kept for code that reads it). */
static void call(unsigned slot, unsigned argument) {
  vt3615_int_handler h = VecTable[slot];
  if (h) h(argument);
}

static uint32_t link_block(unsigned port) {
  return 0x14080000u + (port & 1u) * 0x00100000u + (port >> 1) * 0x01000000u;
}

static void external(void) {
  uint32_t id = sim_reg_read32(SIM_VT3615_INT_ID);
  if (id == 0) return;
  unsigned line = id >> 27;
  uint32_t bit = 1u << (line - 1);
  if (line >= VT3615_LINE_LINK0 && line <= VT3615_LINE_LINK0 + 3) {
    uint32_t block = link_block(line - VT3615_LINE_LINK0);
    unsigned n = sim_reg_read32(block + 0x28) >> 28;
    if (n == 0) return;
    sim_reg_write32(block + 0x20, 1u << (n - 1));
    call(line, n - 1);
    return;
  }
  if (line == VT3615_LINE_UART) {
    call(line, 0);
    return;
  }
  if (line == VT3615_LINE_WATCHDOG) {
    uint32_t count = ++vt3615_cfg_section->wd_int_counter;
    /* The second watchdog interrupt without a strobe: the real board stops here and
     * its watchdog resets it. */
    if (count & 2u) sim_ppc_reset("watchdog: a second interrupt without a strobe");
  }
  sim_reg_write32(line >= 3 && line <= 10 ? SIM_VT3615_INT_BUSACK : SIM_VT3615_INT_PENDING, bit);
  if (line == VT3615_LINE_HOST && vt3615_cfg_section->host_subint == 1) {
    if (vt3615_isr_host_reset_hook) vt3615_isr_host_reset_hook();
    return;
  }
  call(line, 0);
}

static void decrementer(void) {
  vt3615_decrementer_reload();
  if (!VT3615_Dec_Int_Enable_Flag) return;
  call(VT3615_LINE_DEC, 0);
}

/* The external interrupt comes before the decrementer, as on the processor, and both
 * before the thermal management. The processor has no in-service state: the simulator's
 * ends at once, and only the external-interrupt enable, still off here, gates the next
 * exception. Each branch takes its cause before its handler can turn the enable on, so a
 * task the scheduler runs with interrupts on is interrupted by the next tick (an overrun
 * of the timer task) or line, not held off until the handler returns. */
void vt3615_interrupt_entry(void) {
  sim_lapic_eoi();
  if (sim_intc_pending()) external();
  else if (sim_ppc_dec_take()) decrementer();
  else if (sim_ppc_thermal_take()) vt3615_thermal_entry();
}

/* The counters stay frozen unless started; an entry whose counter has no handler counts
 * the interrupt and calls nothing (the table's empty slot is no address to jump to). */
void vt3615_pm_entry(void) {
  static const enum sim_ppc_spr pmc[4] = {SIM_SPR_PMC1, SIM_SPR_PMC2, SIM_SPR_PMC3, SIM_SPR_PMC4};
  uint32_t mmcr0 = sim_ppc_spr_read(SIM_SPR_MMCR0) | 0x04000000u;
  sim_ppc_spr_write(SIM_SPR_MMCR0, 0x80000000u);
  unsigned chosen = 3;
  for (unsigned i = 0; i < 3; ++i)
    if ((int32_t)sim_ppc_spr_read(pmc[i]) < 0) {
      chosen = i;
      break;
    }
  sim_ppc_spr_write(pmc[chosen], 0);
  if (PMVecTable[chosen]) PMVecTable[chosen](0);
  else ++vt3615_pm_unhandled;
  sim_ppc_spr_write(SIM_SPR_MMCR0, mmcr0);
}

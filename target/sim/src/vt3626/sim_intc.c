/* VT3626 board interrupt controller and the rest of the 4 KB register window. Flags latch
 * until acknowledged; the CPU's line is asserted while a pending source is unmasked. The
 * timer control word and the timer and watchdog registers are passed to their models. */
#include "sim_internal.h"
#include "sim_intc_lines.h"
#include "vt3626_regs.h"
#include "zpr_base.h"
#include "zpr_xpb_icu.h"

static void to_links(unsigned number);
static sim_intc_lines lines = {.mask = 0xFFFFFFFFu, .last = 31, .raised = to_links};
static volatile uint32_t plain[VT3626_REG_SIZE / 4]; /* the window's other registers read back */

#define PLAIN(offset) plain[(offset) >> 2]

SIM_BOARD_TYPE(3626);
unsigned sim_board_host_line(void) { return SIM_IRQ_HOST; }
int sim_board_xpb_fast_windows(void) { return 1; }

/* The FPGA's message to this core (second generation) or IO-APIC IRQ 5 (first). */
int sim_board_irq_route_open(void) {
  if (sim_board_generation() == 2) return !((sim_lines_get(&PLAIN(VT3626_REG_INT_MSG_MASK)) >> sim_core_id()) & 1u);
  return !sim_ioapic_irq_masked(5);
}

uint32_t sim_intc_pending(void) { return sim_lines_pending(&lines); }

int sim_intc_asserted(void) { return sim_intc_pending() != 0 && sim_board_irq_route_open(); }

/* Timer A, timer B and the watchdog also go out on the link ports set to carry them. */
static void to_links(unsigned number) {
  if (number == VT3626_INT_TIMER_A || number == VT3626_INT_TIMER_B || number == VT3626_INT_WATCHDOG)
    sim_link_source_fired(number);
}

void sim_intc_raise(unsigned number) { sim_lines_raise(&lines, number); }

int sim_intc_raise_counted(unsigned number, uint32_t count, int owe_latched) {
  return sim_lines_raise_counted(&lines, number, count, owe_latched);
}

uint32_t sim_intc_owed(unsigned number) { return sim_lines_owed(&lines, number); }

void sim_intc_lower(unsigned number) { sim_lines_lower(&lines, number); }

static uint32_t highest(void) {
  uint32_t p = sim_intc_pending();
  return p ? (uint32_t)(__builtin_ctz(p) + 1) << 27 : 0;
}

/* Registers the board writes and reads back without a model behind them. Any other
 * offset still reads back what was written, but is logged: a model may be missing. */
static int plain_register(uint32_t off) {
  switch (off) {
    case VT3626_REG_BOOT_STATE:
    case VT3626_REG_INT_MSG_MASK:
    case VT3626_REG_HT_IRQ_ADDRESS:
    case VT3626_REG_HT_IRQ_DATA:
    case VT3626_REG_HT_IRQ_CONTROL: return 1;
    default: return 0;
  }
}

static void note_unmodelled(const char *what, uint32_t off) {
  if (!plain_register(off)) sim_log_unmodelled(what, off);
}

static uint32_t regs_read(void *ctx, uint32_t off, unsigned width) {
  (void)ctx;
  (void)width;
  off &= ~3u;
  switch (off) {
    case VT3626_REG_INT_FLAGS: return sim_lines_get(&lines.flags);
    case VT3626_REG_INT_MASK: return sim_lines_get(&lines.mask);
    case VT3626_REG_INT_BUSACK: return sim_xpb_master_vector(); /* read: the bus master's vector */
    case VT3626_REG_INT_HIGHEST: return highest();
    case VT3626_REG_TIMER_CTRL:
    case VT3626_REG_TB_PER_MACRO:
    case VT3626_REG_TB_MICRO_DOWN:
    case VT3626_REG_TB_MACRO_COUNT: return sim_timebase_read(off);
    case VT3626_REG_TIMER_A_COUNT:
    case VT3626_REG_TIMER_A_PERIOD:
    case VT3626_REG_TIMER_B_COUNT:
    case VT3626_REG_TIMER_B_COMPARE:
    case VT3626_REG_TIMER_D_COUNT:
    case VT3626_REG_TIMER_D_PERIOD: return sim_timers_read(off);
    case VT3626_REG_WD_SERVICE:
    case VT3626_REG_WD_PERIOD: return sim_wd_read(off);
    default: note_unmodelled("window read", off); return sim_lines_get(&PLAIN(off & (VT3626_REG_SIZE - 1u)));
  }
}

static void regs_write(void *ctx, uint32_t off, uint32_t value, unsigned width) {
  (void)ctx;
  (void)width;
  off &= ~3u;
  switch (off) {
    case VT3626_REG_INT_FLAGS: sim_lines_acknowledge(&lines, value); break;
    case VT3626_REG_INT_MASK: sim_lines_set_mask(&lines, value); break;
    case VT3626_REG_INT_BUSACK: sim_lines_clear(&lines, value & VT3626_INT_BUSACK_LINES); break;
    case VT3626_REG_INT_HIGHEST: break;
    case VT3626_REG_TIMER_CTRL: {
      uint32_t old = sim_timebase_read(VT3626_REG_TIMER_CTRL);
      sim_timebase_write(VT3626_REG_TIMER_CTRL, value);
      sim_timers_control(old, value);
      break;
    }
    case VT3626_REG_TB_PER_MACRO: sim_timebase_write(off, value); break;
    case VT3626_REG_TIMER_A_COUNT:
    case VT3626_REG_TIMER_A_PERIOD:
    case VT3626_REG_TIMER_B_COUNT:
    case VT3626_REG_TIMER_B_COMPARE:
    case VT3626_REG_TIMER_D_COUNT:
    case VT3626_REG_TIMER_D_PERIOD: sim_timers_write(off, value); break;
    case VT3626_REG_WD_SERVICE:
    case VT3626_REG_WD_PERIOD: sim_wd_write(off, value); break;
    case VT3626_REG_INT_MSG_MASK:
      __atomic_store_n(&PLAIN(VT3626_REG_INT_MSG_MASK), value, __ATOMIC_SEQ_CST);
      if (sim_intc_asserted()) sim_cpu_kick();
      break;
    default:
      note_unmodelled("window write", off);
      __atomic_store_n(&PLAIN(off & (VT3626_REG_SIZE - 1u)), value, __ATOMIC_SEQ_CST);
      break;
  }
}

static const sim_device_ops regs_ops = {.read = regs_read, .write = regs_write};

void sim_intc_init(void) { sim_dev_register(VT3626_REG_BASE, VT3626_REG_SIZE, &regs_ops, NULL, "vt3626-regs"); }

/* VT3615 on-board controller: interrupt lines 1-19 latched until acknowledged, the mask,
 * the identification register (the highest pending unmasked line), and the window's timer
 * and watchdog registers, passed to the models the VT3626 shares (timers A and B count
 * alike on both boards). The processor's decrementer asserts the CPU's line too, without
 * a controller bit. */
#include "sim_internal.h"
#include "sim_intc_lines.h"
#include "vt3626_regs.h"
#include "zpr_sim_ppc.h"
#include "zpr_xpb_icu.h"

#define BUS_LINES 0x3FCu /* lines 3-10 */

static sim_intc_lines lines = {.mask = 0xFFFFFFFFu, .last = SIM_VT3615_LINES};
static volatile uint32_t plain[VT3626_REG_SIZE / 4];

static uint32_t get(volatile uint32_t *w) { return __atomic_load_n(w, __ATOMIC_SEQ_CST); }
static void put(volatile uint32_t *w, uint32_t v) { __atomic_store_n(w, v, __ATOMIC_SEQ_CST); }

SIM_BOARD_TYPE(3615);
/* The host's interrupt and the bus windows as on the VT3626. */
unsigned sim_board_host_line(void) { return SIM_IRQ_HOST; }
int sim_board_xpb_fast_windows(void) { return 1; }

int sim_board_irq_route_open(void) { return 1; }

uint32_t sim_intc_pending(void) { return sim_lines_pending(&lines); }

int sim_intc_asserted(void) {
  return sim_intc_pending() != 0 || sim_ppc_dec_pending() || sim_ppc_thermal_pending();
}

void sim_intc_raise(unsigned number) { sim_lines_raise(&lines, number); }

int sim_intc_raise_counted(unsigned number, uint32_t count, int owe_latched) {
  return sim_lines_raise_counted(&lines, number, count, owe_latched);
}

uint32_t sim_intc_owed(unsigned number) { return sim_lines_owed(&lines, number); }

void sim_intc_lower(unsigned number) { sim_lines_lower(&lines, number); }

static uint32_t identification(void) {
  uint32_t p = sim_intc_pending();
  return p ? (uint32_t)(32 - __builtin_clz(p)) << 27 : 0;
}

static uint32_t regs_read(void *ctx, uint32_t off, unsigned width) {
  (void)ctx;
  (void)width;
  off &= ~3u;
  switch (off) {
    case VT3626_REG_INT_FLAGS: return get(&lines.flags);
    case VT3626_REG_INT_MASK: return get(&lines.mask);
    case VT3626_REG_INT_BUSACK: return sim_xpb_master_vector(); /* read: the bus master's vector */
    case VT3626_REG_INT_HIGHEST: return identification();
    case VT3626_REG_TIMER_CTRL: return sim_timebase_read(off);
    case VT3626_REG_TIMER_A_COUNT:
    case VT3626_REG_TIMER_A_PERIOD:
    case VT3626_REG_TIMER_B_COUNT:
    case VT3626_REG_TIMER_B_COMPARE: return sim_timers_read(off);
    case VT3626_REG_WD_SERVICE:
    case VT3626_REG_WD_PERIOD: return sim_wd_read(off);
    case SIM_VT3615_TEMP_SENSOR - VT3626_REG_BASE: return sim_thermal_sensor();
    default: sim_log_unmodelled("vt3615 window read", off); return get(&plain[(off & (VT3626_REG_SIZE - 1u)) >> 2]);
  }
}

static void regs_write(void *ctx, uint32_t off, uint32_t value, unsigned width) {
  (void)ctx;
  (void)width;
  off &= ~3u;
  switch (off) {
    case VT3626_REG_INT_FLAGS: sim_lines_acknowledge(&lines, value); break;
    case VT3626_REG_INT_MASK: sim_lines_set_mask(&lines, value); break;
    case VT3626_REG_INT_BUSACK: sim_lines_acknowledge(&lines, value & BUS_LINES); break;
    case VT3626_REG_INT_HIGHEST: break;
    case VT3626_REG_TIMER_CTRL: {
      uint32_t old = sim_timebase_read(VT3626_REG_TIMER_CTRL);
      sim_timebase_write(VT3626_REG_TIMER_CTRL, value);
      sim_timers_control(old, value);
      break;
    }
    case VT3626_REG_TIMER_A_COUNT:
    case VT3626_REG_TIMER_A_PERIOD:
    case VT3626_REG_TIMER_B_COUNT:
    case VT3626_REG_TIMER_B_COMPARE: sim_timers_write(off, value); break;
    case VT3626_REG_WD_SERVICE:
    case VT3626_REG_WD_PERIOD: sim_wd_write(off, value); break;
    default:
      sim_log_unmodelled("vt3615 window write", off);
      put(&plain[(off & (VT3626_REG_SIZE - 1u)) >> 2], value);
      break;
  }
}

static const sim_device_ops regs_ops = {.read = regs_read, .write = regs_write};

void sim_intc_init(void) {
  sim_dev_register(VT3626_REG_BASE, VT3626_REG_SIZE, &regs_ops, NULL, "vt3615-regs");
  sim_wd_service_order(0xAAu, 0x55u); /* the VT3615 strobes 0xAA first */
}

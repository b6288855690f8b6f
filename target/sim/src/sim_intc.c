/* VT3626 board interrupt controller and the rest of the 4 KB register window. Flags latch
 * until acknowledged; the CPU's line is asserted while a pending source is unmasked. The
 * timer control word and the timer and watchdog registers are passed to their models. */
#include "sim_internal.h"
#include "zpr_base.h"

static volatile uint32_t intc_flags;
static volatile uint32_t intc_mask = 0xFFFFFFFFu;
/* Raises of a counted line that found its flag still latched: each is latched again when
 * the one before is acknowledged, so none merges into another. Masked lines owe nothing. */
static volatile uint32_t owed[32];
static volatile uint32_t counted_lines;
static volatile uint32_t plain[1024]; /* the window's other registers read back */

/* The FPGA's message to this core (second generation) or IO-APIC IRQ 5 (first). */
int sim_board_irq_route_open(void) {
  if (sim_board_generation() == 2) return !((plain[0x074 >> 2] >> sim_core_id()) & 1u);
  return !sim_ioapic_irq_masked(5);
}

int sim_intc_asserted(void) {
  return (__atomic_load_n(&intc_flags, __ATOMIC_ACQUIRE) & ~__atomic_load_n(&intc_mask, __ATOMIC_ACQUIRE)) != 0 &&
         sim_board_irq_route_open();
}

uint32_t sim_intc_pending(void) { return intc_flags & ~intc_mask; }

void sim_intc_raise(unsigned number) {
  if (number < 1 || number > 31) return;
  uint32_t bit = 1u << (number - 1);
  __atomic_or_fetch(&intc_flags, bit, __ATOMIC_SEQ_CST);
  if (bit & ~intc_mask) sim_cpu_kick();
}

int sim_intc_raise_counted(unsigned number, uint32_t count, int owe_latched) {
  if (number < 1 || number > 31 || count == 0) return 0;
  uint32_t bit = 1u << (number - 1);
  __atomic_or_fetch(&counted_lines, bit, __ATOMIC_RELAXED);
  uint32_t old = __atomic_fetch_or(&intc_flags, bit, __ATOMIC_SEQ_CST);
  /* A masked source is one the board has switched off: nothing is owed to it. */
  if (__atomic_load_n(&intc_mask, __ATOMIC_ACQUIRE) & bit) return 0;
  int latched = (old & bit) != 0;
  uint32_t extra = latched && owe_latched ? count : count - 1;
  if (extra) __atomic_add_fetch(&owed[number], extra, __ATOMIC_SEQ_CST);
  if (bit & ~intc_mask) sim_cpu_kick();
  return latched;
}

/* An acknowledge of counted lines: the next owed raise latches at once, unless the line
 * is masked (the source was switched off; what it owed goes with it). */
static void relatch(uint32_t acked) {
  uint32_t lines = acked & __atomic_load_n(&counted_lines, __ATOMIC_RELAXED);
  int kick = 0;
  while (lines) {
    unsigned n = (unsigned)__builtin_ctz(lines) + 1;
    uint32_t bit = 1u << (n - 1);
    lines &= ~bit;
    if (__atomic_load_n(&intc_mask, __ATOMIC_ACQUIRE) & bit) {
      __atomic_store_n(&owed[n], 0, __ATOMIC_SEQ_CST);
      continue;
    }
    uint32_t left = __atomic_load_n(&owed[n], __ATOMIC_SEQ_CST);
    while (left && !__atomic_compare_exchange_n(&owed[n], &left, left - 1, 0, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {}
    if (!left) continue;
    __atomic_or_fetch(&intc_flags, bit, __ATOMIC_SEQ_CST);
    kick = 1;
  }
  if (kick) sim_cpu_kick();
}

void sim_intc_lower(unsigned number) {
  if (number < 1 || number > 31) return;
  __atomic_and_fetch(&intc_flags, ~(1u << (number - 1)), __ATOMIC_SEQ_CST);
}

static uint32_t highest(void) {
  uint32_t p = sim_intc_pending();
  return p ? (uint32_t)(__builtin_ctz(p) + 1) << 27 : 0;
}

static uint32_t regs_read(void *ctx, uint32_t off, unsigned width) {
  (void)ctx;
  (void)width;
  switch (off & ~3u) {
    case 0x004: return intc_flags;
    case 0x008: return intc_mask;
    case 0x00C: return intc_flags & 0x3FCu;
    case 0x010: return highest();
    case 0x018:
    case 0x038:
    case 0x040:
    case 0x044: return sim_timebase_read(off & ~3u);
    case 0x01C:
    case 0x020:
    case 0x024:
    case 0x028:
    case 0x050:
    case 0x054: return sim_timers_read(off & ~3u);
    case 0x02C:
    case 0x048: return sim_wd_read(off & ~3u);
    default: return plain[(off & 0xFFFu) >> 2];
  }
}

static void regs_write(void *ctx, uint32_t off, uint32_t value, unsigned width) {
  (void)ctx;
  (void)width;
  switch (off & ~3u) {
    case 0x004:
      __atomic_and_fetch(&intc_flags, ~value, __ATOMIC_SEQ_CST);
      relatch(value);
      break;
    case 0x008:
      __atomic_store_n(&intc_mask, value, __ATOMIC_SEQ_CST);
      if (sim_intc_asserted()) sim_cpu_kick();
      break;
    case 0x00C: __atomic_and_fetch(&intc_flags, ~(value & 0x3FCu), __ATOMIC_SEQ_CST); break;
    case 0x010: break;
    case 0x018: {
      uint32_t old = sim_timebase_read(0x018);
      sim_timebase_write(0x018, value);
      sim_timers_control(old, value);
      break;
    }
    case 0x038: sim_timebase_write(off & ~3u, value); break;
    case 0x01C:
    case 0x020:
    case 0x024:
    case 0x028:
    case 0x050:
    case 0x054: sim_timers_write(off & ~3u, value); break;
    case 0x02C:
    case 0x048: sim_wd_write(off & ~3u, value); break;
    case 0x074:
      plain[0x074 >> 2] = value;
      if (sim_intc_asserted()) sim_cpu_kick();
      break;
    default: plain[(off & 0xFFFu) >> 2] = value; break;
  }
}

static const sim_device_ops regs_ops = {regs_read, regs_write};

void sim_intc_init(void) { sim_dev_register(SIM_VT3626_REG_BASE, 0x1000, &regs_ops, NULL, "vt3626-regs"); }

/* VT3741 register window at 0x03810000: the interrupt controller in both generations
 * (the 16-bit registers are the low halves of the 32-bit ones), the board timer and the
 * remote-in bit. */
#include "sim_internal.h"
#include "sim_intc_lines.h"
#include "zpr_sim_adc3741.h"
#include "zpr_sim_can3741.h"
#include "zpr_sim_fpga3741.h"
#include "zpr_sim_ecu3741.h"
#include "zpr_sim_ppc.h"
#include "zpr_sim_vt3741.h"
#include "zpr_sim_modwin3741.h"
#include "zpr_vt3741_abi.h"

/* Turns register accesses into interrupt line state, timer arithmetic and CPU kicks. regs_read and
   regs_write split on the offset: below 0x400 goes to the timer, the rest to the line set, the SMI
   routing, the vector or the remote-in bit. sim_intc_asserted joins every interrupt source kept
   here with the decrementer. The generation found in sim_intc_init decides how many routing and
   vector bits count, so it is set before the window is registered. */
#define WINDOW 0x03810000u
#define WINDOW_SIZE 0x1000u

static sim_intc_lines lines = {.mask = 0xFFFFFFFFu, .last = 16};
static volatile uint32_t smi_control, forced_vector, mcp_pending, remote_in = 0x10000000u;
static int newer;

static uint32_t get(volatile uint32_t *w) { return __atomic_load_n(w, __ATOMIC_SEQ_CST); }
static void put(volatile uint32_t *w, uint32_t v) { __atomic_store_n(w, v, __ATOMIC_SEQ_CST); }

int sim_vt3741_newer(void) { return newer; }

SIM_BOARD_TYPE(3741);
unsigned sim_board_host_line(void) { return 3u; } /* the unit's host interrupt line */

int sim_board_irq_route_open(void) { return 1; }

static uint32_t smi_bit(void) {
  uint32_t c = get(&smi_control);
  if (!(c & 0x10u)) return 0;
  unsigned k = newer ? (c & 0xFu) | ((c & 0x20u) >> 1) : c & 0xFu;
  return 1u << k;
}

/* A line routed to the system management interrupt is not vectored. */
uint32_t sim_intc_pending(void) { return sim_lines_pending(&lines) & ~smi_bit(); }
int sim_vt3741_smi_pending(void) { return (get(&lines.flags) & smi_bit()) != 0; }

/* Leaves out the SMI, decrementer and machine check sources, which sim_intc_asserted adds. */
int sim_vt3741_external_asserted(void) { return sim_intc_pending() != 0 || get(&forced_vector) != 0; }

int sim_intc_asserted(void) {
  return sim_intc_pending() != 0 || sim_vt3741_smi_pending() || sim_ppc_dec_pending() || get(&mcp_pending) ||
         get(&forced_vector);
}

void sim_intc_raise(unsigned number) { sim_lines_raise(&lines, number); }
int sim_intc_raise_counted(unsigned number, uint32_t count, int owe_latched) {
  return sim_lines_raise_counted(&lines, number, count, owe_latched);
}
uint32_t sim_intc_owed(unsigned number) { return sim_lines_owed(&lines, number); }
void sim_intc_lower(unsigned number) { sim_lines_lower(&lines, number); }

/* Zero means no forced vector, so passing 0 withdraws one and needs no kick. */
void sim_vt3741_vector_force(unsigned v) {
  put(&forced_vector, v);
  if (v) sim_cpu_kick();
}

/* The exchange tests and clears in one step, so a signal is taken once; signals that arrive before
   the take merge into one. */
int sim_vt3741_mcp_take(void) { return __atomic_exchange_n(&mcp_pending, 0, __ATOMIC_SEQ_CST) != 0; }
void sim_vt3741_mcp_signal(void) {
  put(&mcp_pending, 1);
  sim_cpu_kick();
}

/* The bit is active low: 0 while the input is active. */
void sim_vt3741_remote_in_set(int active) { put(&remote_in, active ? 0 : 0x10000000u); }

/* A forced vector wins and is used up by this read. Otherwise the highest pending line gives its
   number plus one, so bit 5 alone returns 6 and 0 stays free to mean nothing pending. */
static uint32_t vector(void) {
  uint32_t forced = __atomic_exchange_n(&forced_vector, 0, __ATOMIC_SEQ_CST);
  if (forced) return forced & (newer ? 0x3Fu : 0x1Fu);
  uint32_t p = sim_intc_pending();
  return p ? (uint32_t)(32 - __builtin_clz(p)) : 0;
}

/* ---- board timer ----------------------------------------------------------------------- */

static struct {
  uint32_t control, compare, base, latched_high;
  uint64_t since; /* clock at the last start or count write */
} tmr;

static uint64_t tmr_num(void) { return sim_bus_clock_hz(); }
/* Control bits 2-4 choose a divisor from 4 to 512; a control of 0x0E gives 4 << 3, or 32. */
static uint64_t tmr_den(void) { return 4ull << ((tmr.control >> 2) & 7u); }

/* A read of the counter is a read of the clock: on a stepped clock whose reads advance it,
 * the count moves between two half reads as it does on the unit. */
static uint32_t tmr_count(void) {
  /* While bit 1 is clear the counter stands still at base. */
  if (!(tmr.control & 0x2u)) return tmr.base;
  uint64_t ticks = sim_tsc_read() - tmr.since;
  /* The product is formed in 128 bits because ticks times the bus clock can outgrow 64; the cast
     then wraps the count at 32 bits like the counter itself. */
  return tmr.base + (uint32_t)((unsigned __int128)ticks * tmr_num() / ((unsigned __int128)sim_tsc_hz() * tmr_den()));
}

static void tmr_arm(void) {
  sim_timer_stop(SIM_VT3741_TIMER);
  if (!(tmr.control & 0x2u)) return;
  uint32_t distance = tmr.compare - tmr_count();
  /* A compare equal to the present count is a whole turn of the counter away, not due now. */
  uint64_t counts = distance ? distance : 1ull << 32;
  unsigned __int128 t = (unsigned __int128)counts * sim_tsc_hz() * tmr_den();
  /* Rounded up, so the timer does not expire before the count has reached the compare value. */
  uint64_t ticks = (uint64_t)((t + tmr_num() - 1) / tmr_num());
  sim_timer_start(SIM_VT3741_TIMER, ticks ? ticks : 1, 0, 1);
}

/* Banks the counts gone by under the present control, then restarts the measurement from there. */
static void tmr_rebase(void) {
  tmr.base = tmr_count();
  tmr.since = sim_clock_now();
}

static uint32_t tmr_read(uint32_t off) {
  switch (off) {
    case 0x006: {
      uint32_t c = tmr_count();
      /* Reading the low half freezes the high half for the read at 0x00E, so low first then high
         gives one consistent 32-bit count even if a carry falls between them. */
      tmr.latched_high = c >> 16;
      return c & 0xFFFFu;
    }
    case 0x00E: return tmr.latched_high;
    case 0x016: return tmr.compare & 0xFFFFu;
    case 0x01E: return tmr.compare >> 16;
    default: return tmr.control;
  }
}

static void tmr_write(uint32_t off, uint32_t value) {
  value &= 0xFFFFu;
  /* Must come before the switch: a new divisor or run bit would otherwise be applied to time that
     passed under the old one. */
  tmr_rebase();
  switch (off) {
    case 0x006: tmr.base = (tmr.base & 0xFFFF0000u) | value; break;
    case 0x00E: tmr.base = (tmr.base & 0xFFFFu) | (value << 16); break;
    case 0x016: tmr.compare = (tmr.compare & 0xFFFF0000u) | value; break;
    case 0x01E: tmr.compare = (tmr.compare & 0xFFFFu) | (value << 16); break;
    default: tmr.control = value; break;
  }
  /* Any write can move the expiry, so the timer is set again from the new base, compare and
     control. */
  tmr_arm();
}

/* ---- the window --------------------------------------------------------------------------- */

static uint32_t regs_read(void *ctx, uint32_t off, unsigned width) {
  (void)ctx;
  (void)width;
  if (off < 0x400u) return tmr_read(off);
  switch (off) {
    case 0x404: return get(&lines.flags);
    case 0x406: return get(&lines.flags) & 0xFFFFu;
    case 0x40C: return get(&lines.mask);
    case 0x40E: return get(&lines.mask) & 0xFFFFu;
    case 0x41C:
    /* This read has a side effect: it consumes a forced vector. */
    case 0x41E: return vector();
    case 0x424: return get(&smi_control) & 0x3Fu;
    case 0x426: return get(&smi_control) & 0x1Fu;
    case 0x42C: return get(&remote_in);
    default: sim_log_unmodelled("vt3741 window read", off); return 0;
  }
}

static void regs_write(void *ctx, uint32_t off, uint32_t value, unsigned width) {
  (void)ctx;
  (void)width;
  if (off < 0x400u) {
    tmr_write(off, value);
    return;
  }
  switch (off) {
    case 0x404: sim_lines_acknowledge(&lines, value); break;
    case 0x406: sim_lines_acknowledge(&lines, value & 0xFFFFu); break;
    case 0x40C: sim_lines_set_mask(&lines, value); break;
    /* The 16-bit register sets the upper sixteen mask bits to ones, whatever an earlier 32-bit
       write left there. */
    case 0x40E: sim_lines_set_mask(&lines, 0xFFFF0000u | (value & 0xFFFFu)); break;
    case 0x424:
      put(&smi_control, value & 0x3Fu);
      /* Changing the route can turn a line that is already flagged from vectored to SMI or back,
         so the CPU is told at once. */
      if (sim_intc_asserted()) sim_cpu_kick();
      break;
    case 0x426:
      put(&smi_control, value & 0x1Fu);
      if (sim_intc_asserted()) sim_cpu_kick();
      break;
    case 0x41C:
    case 0x41E: break; /* the start clears the vector; it is the lines' own, computed at each read */
    default: sim_log_unmodelled("vt3741 window write", off); break;
  }
}

static const sim_device_ops regs_ops = {.read = regs_read, .write = regs_write};

void sim_sysctl3741_init(void);

void sim_intc_init(void) {
  /* The generation comes from the configuration in board memory, which must be in place before
     this runs. */
  const struct zpr_vt3741_cfg *c = (const struct zpr_vt3741_cfg *)(uintptr_t)ZPR_VT3741_CFG;
  newer = zpr_vt3741_is_newer(c->version, c->revision);
  lines.last = newer ? 31 : 16;
  sim_dev_register(WINDOW, WINDOW_SIZE, &regs_ops, NULL, "vt3741-regs");
  sim_sysctl3741_init();
  sim_modwin3741_init();
  sim_can3741_start();
  sim_adc3741_start();
  sim_fpga3741_start();
  sim_ecu3741_start();
}

/* A VT3615 image for the host-side start-up tests: it runs until the host's stop, or with
 * VT3615_IMAGE=watchdog it lets the watchdog run without a strobe, with
 * VT3615_IMAGE=wdserve it strobes the watchdog for ten periods and then no more; with
 * nullstore or zerodiv (zerostop: mode stop alone) it faults three calls deep (exitfault:
 * the null store, then a second fault in the exit after the backtrace); with fpgo it
 * divides by zero under mode 2 and a user handler and goes on; with intdiv it divides an
 * integer by zero; with overtemp its processor heats up; with breakpoint it calls the
 * host's breakpoint target in a loop (bpwide: a function whose first instruction is ten bytes
 * long, for a breakpoint inside it); with echo it sends back what arrives on the on-board
 * UART (user trigger from VT3615_TRIGGER: 0 from the background, else from the handler). */
#include <stdlib.h>
#include <string.h>

#include "ppcexc.h"
#include "ser3615.h"
#include "vt3615.h"
#include "vt3615_lock.h"
#include "vtfifo.h"
#include "vtvcm.h"
#include "wd3615.h"
#include "zpr_sim.h"
#include "zpr_sim_ppc.h"

static void watchdog_interrupt(unsigned argument) { (void)argument; }

/* Read by the host: strobes given, and the reset count this start found. */
volatile uint32_t image_wd_served, image_wd_was_reset;

static void watchdog_serve(unsigned argument) {
  (void)argument;
  if (image_wd_served < 10) {
    vt3615_wd_strobe();
    ++image_wd_served;
  }
}

static volatile double zero;
volatile double image_quotient;

__attribute__((noinline)) static void fault(const char *mode) {
  /* A store through a null record's field: the page below 4 MiB is never mapped. */
  if (strcmp(mode, "nullstore") == 0 || strcmp(mode, "exitfault") == 0)
    *(volatile uint32_t *)((uintptr_t)zero + 0x10u) = 1;
  image_quotient = 1.0 / zero;
  __asm__ volatile("" ::: "memory");
}
__attribute__((noinline)) static void fault_caller(const char *mode) {
  fault(mode);
  __asm__ volatile("" ::: "memory");
}

/* Read by the host: set just before the second fault. */
volatile uint32_t image_exit_faulting;

static void fault_on_exit(void) {
  image_exit_faulting = 1;
  __builtin_trap();
}

/* Read by the host: the user handler's calls and arguments, the division's results, the
 * breakpoint target's calls, the echo handler's receive causes. */
volatile uint32_t image_fp_calls, image_fp_kind, image_fp_count, image_fp_went_on;
volatile double image_fp_result;
volatile int32_t image_int_quotient = -1, image_int_remainder = -1;
volatile uint32_t image_bp_calls, image_rx_causes, image_echoed;

/* Out of the sanitizer's sight: the division's trap is what the mode tests. */
__attribute__((noinline, no_sanitize("integer-divide-by-zero"))) static void int_divide(int32_t a, int32_t b) {
  image_int_quotient = a / b;
  image_int_remainder = a % b;
}

static void fp_handler(int kind, uint32_t address, uint32_t count, ppc_exc_regs *regs) {
  (void)address;
  (void)regs;
  image_fp_calls = image_fp_calls + 1;
  image_fp_kind = (uint32_t)kind;
  image_fp_count = count;
}

/* Aligned to 16: the breakpoint register names multiples of 4. */
__attribute__((noinline, aligned(16))) void image_bp_target(void) {
  image_bp_calls = image_bp_calls + 1;
  __asm__ volatile("" ::: "memory");
}

/* movabs and ret: what it returns is its instruction's own immediate. */
uint64_t image_bp_wide(void);
__asm__(".text\n.balign 16\n.globl image_bp_wide\n.type image_bp_wide,@function\n"
        "image_bp_wide:\n movabs $0x1122334455667788, %rax\n ret\n.size image_bp_wide, .-image_bp_wide\n");
volatile uint64_t image_bp_value;

static void echo_back(vtser_channel_struct *h) {
  uint8_t bytes[64];
  uint32_t n = vtfifo_read(h->rx_fifo, sizeof bytes, bytes), written = 0;
  if (n) vt3615_ser_transmit(h, n, bytes, &written);
  image_echoed = image_echoed + written;
}

static void echo_handler(vtser_channel_struct *h, int kind) {
  if (kind != 0) return;
  image_rx_causes = image_rx_causes + 1;
  echo_back(h);
}

static void echo(void) {
  const char *t = getenv("VT3615_TRIGGER");
  vtser_channel_struct *h = NULL;
  if (vt3615_ser_init(VT3615_UART_BASE, 64, &h) != 0) exit(3);
  h->user_trigger = t ? (uint32_t)atoi(t) : 0;
  h->interrupt_enable = 0x03; /* received data, transmitter empty */
  h->subint_enable = VT3615_SER_CAUSE_RX;
  h->user_handler = echo_handler;
  if (vt3615_ser_config(h, 0, 115200, 8, 1, 0, 0, h->user_trigger, 0) != 0) exit(3);
  vt3615_set_interrupt_status(0x8000u);
  while (!sim_stop_requested()) {
    if (!h->user_trigger) {
      vt3615_int_lock_t l = vt3615_int_lock();
      echo_back(h);
      vt3615_int_unlock(l);
    }
    sim_cpu_idle();
  }
  sim_stop_answer();
  exit(0);
}

/* The exception-handling module as the board initialisation sets it up, and the exit
 * handler's backtrace into its registry entry. */
static void write_backtrace(void) { ppc_write_backtrace(); }

static void exceptions_init(void) {
  vcm_module_register(VCM_ID_TORLIB, NULL, "Torlib3615", 2, 8, 0, VCM_TYPE_RELEASE, 0, 0, 0, 0);
  if (ppc_exception_init() != 0) exit(4);
  atexit(write_backtrace);
}

int main(void) {
  const char *mode = getenv("VT3615_IMAGE");
  if (mode && strcmp(mode, "watchdog") == 0) {
    vt3615_set_interrupt_vector(VT3615_LINE_WATCHDOG, watchdog_interrupt, 1);
    vt3615_enable_hardware_int(VT3615_LINE_WATCHDOG);
    sim_reg_write32(SIM_VT3615_WD_PERIOD, 10);
    vt3615_set_interrupt_status(0x8000u);
  }
  if (mode && strcmp(mode, "wdserve") == 0) {
    image_wd_was_reset = vt3615_wd_system_was_reset();
    vt3615_wd_init(1, watchdog_serve, 0.001);
    vt3615_set_interrupt_status(0x8000u);
  }
  if (mode && (strcmp(mode, "nullstore") == 0 || strcmp(mode, "zerodiv") == 0 || strcmp(mode, "zerostop") == 0 ||
               strcmp(mode, "exitfault") == 0)) {
    /* Registered first, so run after the backtrace. */
    if (strcmp(mode, "exitfault") == 0) atexit(fault_on_exit);
    exceptions_init();
    /* Stop alone: nothing recorded, the backtrace still starts at the division. */
    if (strcmp(mode, "zerostop") == 0) ppc_exception_mode_set(0, PPC_EXC_MODE_STOP);
    ppc_exception_enable(0);
    ppc_global_exception_enable();
    fault_caller(mode);
  }
  if (mode && strcmp(mode, "fpgo") == 0) {
    ppc_exception_init();
    ppc_exception_handler_set(0, fp_handler, PPC_EXC_MODE_RECORD);
    ppc_exception_enable(0);
    ppc_global_exception_enable();
    image_fp_result = 1.0 / zero;
    image_fp_went_on = 1;
  }
  if (mode && strcmp(mode, "intdiv") == 0) {
    static volatile int32_t seven = 7, nothing = 0;
    ppc_exception_init();
    int_divide(seven, nothing);
  }
  if (mode && strcmp(mode, "overtemp") == 0) {
    vt3615_set_interrupt_status(0x8000u);
    sim_ppc_thermal_set(120, 1);
  }
  if (mode && strcmp(mode, "breakpoint") == 0) {
    while (!sim_stop_requested()) {
      image_bp_target();
      sim_cpu_idle();
    }
  }
  if (mode && strcmp(mode, "bpwide") == 0) {
    while (!sim_stop_requested()) {
      image_bp_value = image_bp_wide();
      image_bp_calls = image_bp_calls + 1;
      sim_cpu_idle();
    }
  }
  if (mode && strcmp(mode, "echo") == 0) echo();
  while (!sim_stop_requested()) sim_cpu_idle();
  sim_stop_answer();
  return 0;
}

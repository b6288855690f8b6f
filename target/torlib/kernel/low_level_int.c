/* The low-level interrupt path: per-core entries, the switch to the interrupt stack at
 * the outermost level, and the dispatcher that serves one source per entry. Also the
 * set-up that installs the entry for this core. */
#include "low_level_int.h"

#include "init3626.h"
#include "int3626.h"
#include "vtvl.h"
#include "xpbmc.h"
#include "zpr_base.h"
#include "zpr_sim.h"

volatile unsigned vt3626_int_nesting_level;
volatile uint32_t interrupt_flag_register_was_zero_counter;
volatile uint32_t vt3626_int_out_of_table_counter;
volatile uintptr_t ulInterruptedEip;
volatile uintptr_t new_stack;
volatile uintptr_t old_stack;
unsigned vt3626_saved_fpucw;
volatile unsigned guiVt3626Version;
volatile int giVt3626Intnum;

/* ---- processor state ------------------------------------------------------------------- */

unsigned get_fpucw(void) {
  uint16_t cw;
  __asm__ volatile("fnstcw %0" : "=m"(cw));
  return cw;
}

void set_fpucw(unsigned word) {
  uint16_t cw = (uint16_t)word;
  __asm__ volatile("fldcw %0" : : "m"(cw));
}

/* What the interrupted code keeps across a dispatch. An interrupt reaches the dispatcher only
 * at a call (the simulator's interrupt enable, kick or clock step) or inside a signal handler,
 * whose return restores the whole processor state. At a call the x87 stack is empty and the
 * vector registers are the caller's to save, so what the interrupted code still owns is
 * MXCSR (modes and sticky flags) and the x87 control and status words; those are kept, not
 * the 512-byte image, which cost more than the rest of an empty dispatch. */
typedef struct {
  uint32_t mxcsr;
  uint16_t cw, sw;
} fpu_state;

/* The FNSTENV/FLDENV image in 64-bit mode: control, status and tag words first, each in
 * 32 bits. */
typedef struct {
  uint32_t cw, sw, tw, rest[4];
} fpu_env;

#define FPU_SW_EXCEPTIONS 0x3Fu

static inline void fpu_save(fpu_state *s) {
  __asm__ volatile("stmxcsr %0\n\tfnstcw %1\n\tfnstsw %2" : "=m"(s->mxcsr), "=m"(s->cw), "=m"(s->sw));
}

/* The handlers' x87 environment: the control word of the set-up, no pending exception. */
static inline void fpu_enter(const fpu_state *s) {
  if (s->sw & FPU_SW_EXCEPTIONS) __asm__ volatile("fnclex");
  set_fpucw(vt3626_saved_fpucw);
}

static inline void fpu_restore(const fpu_state *s) {
  uint16_t sw;
  __asm__ volatile("ldmxcsr %0" : : "m"(s->mxcsr));
  __asm__ volatile("fnstsw %0" : "=m"(sw));
  if (sw == s->sw) {
    set_fpucw(s->cw);
    return;
  }
  /* A handler left other status bits (flags, condition codes): the status word is written
   * only through an environment load. */
  fpu_env env;
  __asm__ volatile("fnstenv %0" : "=m"(env));
  env.cw = s->cw;
  env.sw = s->sw;
  __asm__ volatile("fldenv %0" : : "m"(env));
}

/* ---- acknowledge at the local interrupt controller ------------------------------------- */

void vVt3626AckIrq(void) {
  /* The board needs 100 ns between its request and the end of interrupt. A stepped clock
   * that nobody moves stands still: known so, the wait is over at once; else it ends when
   * the counter stops. */
  if (!sim_tsc_moves_while_waiting()) {
    apic_write(APIC_EOI, 0);
    return;
  }
  uint64_t start = sim_tsc_read(), last = start;
  uint64_t need = vt3626_cpu_prd > 0 ? (uint64_t)(1e-7 / vt3626_cpu_prd) : 100;
  for (unsigned still = 0; still < 64;) {
    uint64_t now = sim_tsc_read();
    if (now - start >= need) break;
    still = now == last ? still + 1 : 0;
    last = now;
  }
  apic_write(APIC_EOI, 0);
}

/* ---- dispatcher ------------------------------------------------------------------------ */

static uint32_t link_register(unsigned port, uint32_t offset) {
  static const uint32_t physical[4] = {0x14000000u, 0x14100000u, 0x15000000u, 0x15100000u};
  if (atVlPort[port].mode == VTVL_PORT_VIRTUAL) return 0x1A000000u + port * 0x100000u + offset;
  return physical[port] + offset;
}

static int is_link(unsigned n) { return n >= VT3626_INT_LINK0 && n <= VT3626_INT_LINK3; }

int iVtLlIsrHandler(void) {
  fpu_state fpu;
  fpu_save(&fpu);
  uint32_t highest = sim_reg_read32(VT3626_INT_HIGHEST);
  if (highest == 0) {
    interrupt_flag_register_was_zero_counter++;
    vVt3626AckIrq();
    fpu_restore(&fpu);
    return 0;
  }
  unsigned n = highest >> 27;
  fpu_enter(&fpu);

  /* The table has 26 slots; a source above it is acknowledged and ignored. */
  if (n >= VT3626_VECTORS) {
    vt3626_int_out_of_table_counter++;
    sim_reg_write32(VT3626_INT_FLAGS, 1u << (n - 1));
    vVt3626AckIrq();
    fpu_restore(&fpu);
    return (int)n;
  }

  int sub_line = -1;
  if (is_link(n)) {
    unsigned port = n - VT3626_INT_LINK0;
    sub_line = (int)(sim_reg_read32(link_register(port, 0x80028u)) >> 28) - 1;
    if (sub_line >= 0) sim_reg_write32(link_register(port, 0x80020u), 1u << sub_line);
  }
  if (n == VT3626_INT_WATCHDOG) (*vt3626_cfg_word(VT3626_CFG_WATCHDOG_COUNT))++;
  uint32_t ack = VT3626_INT_FLAGS;
  int bus_line = n >= VT3626_INT_BUS0 && n <= VT3626_INT_BUS7;
  if (bus_line) {
    /* Released by the bus handler once it has read the master vector; a take that timed
     * out leaves the other core's lock alone. */
    (void)xpb_int_ack_take();
    ack = VT3626_INT_BUSACK;
  }
  if (!is_link(n) && n != VT3626_INT_UART) sim_reg_write32(ack, 1u << (n - 1));

  vt3626_int_nesting_level++;
  if (n != VT3626_INT_UART) vVt3626AckIrq();

  vt3626_int_handler handler = vt3626_get_interrupt_vector(n);
  if (n == VT3626_INT_HOST) {
    if (*vt3626_cfg_word(VT3626_CFG_STOP_WORD) == VT3626_STOP_REQUEST && sim_addr_in_image(ulInterruptedEip) &&
        vt3626_host_reset_handler)
      vt3626_host_reset_handler();
    if (*vt3626_cfg_word(VT3626_CFG_HOST_RESET_MODE) == 1) {
      if (vt3626_host_reset_handler) vt3626_host_reset_handler();
    } else if (handler) {
      handler();
    }
  } else if (is_link(n)) {
    if (sub_line >= 0 && handler) handler(sub_line);
  } else if (handler) {
    handler();
  }

  if (n == VT3626_INT_UART) vVt3626AckIrq();
  sim_irq_disable();
  /* A handler that does not serve the bus (the default one) must not keep every core's
   * bus interrupts waiting. */
  if (bus_line) xpb_int_ack_release();
  vt3626_int_nesting_level--;
  fpu_restore(&fpu);
  return (int)n;
}

/* ---- entries --------------------------------------------------------------------------- */

static void dispatch(void) { (void)iVtLlIsrHandler(); }

/* Runs fn on the stack whose top is given; the caller's stack pointer is kept in
 * old_stack and in a callee-saved register for the way back. */
static void call_on_stack(uintptr_t top, void (*fn)(void)) {
  __asm__ volatile(
      "movq %%rsp, %%rbx\n\t"
      "movq %%rsp, %[old]\n\t"
      "movq %[top], %%rsp\n\t"
      "call *%[fn]\n\t"
      "movq %%rbx, %%rsp\n\t"
      : [old] "=m"(old_stack)
      : [top] "r"(top), [fn] "r"(fn)
      : "rbx", "rax", "rcx", "rdx", "rsi", "rdi", "r8", "r9", "r10", "r11", "memory", "cc", "xmm0", "xmm1", "xmm2",
        "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15");
}

static void smp_entry(struct vt_irq_frame *frame) {
  if (vt3626_int_nesting_level == 0) {
    ulInterruptedEip = frame->ip;
    uintptr_t top = new_stack;
    if (top) {
      call_on_stack(top, dispatch);
      return;
    }
  }
  dispatch();
}

void smp_VtLlIrHandlerEntry0(struct vt_irq_frame *frame) { smp_entry(frame); }
void smp_VtLlIrHandlerEntry1(struct vt_irq_frame *frame) { smp_entry(frame); }
void smp_VtLlIrHandlerEntry2(struct vt_irq_frame *frame) { smp_entry(frame); }
void smp_VtLlIrHandlerEntry3(struct vt_irq_frame *frame) { smp_entry(frame); }

void VtLlIrHandlerEntry0(void) {
  struct vt_irq_frame frame = {sim_cpu_interrupted_ip()};
  smp_VtLlIrHandlerEntry0(&frame);
}
void VtLlIrHandlerEntry1(void) {
  struct vt_irq_frame frame = {sim_cpu_interrupted_ip()};
  smp_VtLlIrHandlerEntry1(&frame);
}
void VtLlIrHandlerEntry2(void) {
  struct vt_irq_frame frame = {sim_cpu_interrupted_ip()};
  smp_VtLlIrHandlerEntry2(&frame);
}
void VtLlIrHandlerEntry3(void) {
  struct vt_irq_frame frame = {sim_cpu_interrupted_ip()};
  smp_VtLlIrHandlerEntry3(&frame);
}

/* ---- set-up ---------------------------------------------------------------------------- */

int iVtInitLlIrHandling(void) {
  unsigned core = (apic_read(APIC_ID) >> 24) & 0xFu;
  if ((cpuid_eax(0x80000001u) & 0x0FF00F00u) == 0x00100F00u) {
    guiVt3626Version = 4;
    vConfigHtIrq();
    spin_lock(&sgtBusyCoreLock);
    if (!iRerouteInterrupts(iIrRRGetAndAllocDestCore())) printk("\n(INIT_IR_HANDLING): ERROR rerouting Interrupts!\n");
    spin_unlock(&sgtBusyCoreLock);
  } else {
    guiVt3626Version = 1;
  }

  vt3626_int_nesting_level = 0;
  vt3626_saved_fpucw = get_fpucw();
  for (unsigned i = 0; i < VT3626_VECTORS; ++i) {
    ptVecTable[i] = 0;
    ptSaveRegTable[i] = 0;
  }

  if (!pci_find_device(0x1172u, 0x0584u, NULL) && !pci_find_device(0x1172u, 0x3626u, NULL)) return 1;

  int old_board = *vt3626_cfg_word(VT3626_CFG_BOARD_VERSION) < 4;
  if (old_board) {
    giVt3626Intnum = 5;
    set_intr_gate(irq_vector[5], VtLlIrHandlerEntry0);
    for (unsigned irq = 0; irq < 24; ++irq)
      if (irq != 5) mask_IO_APIC_irq(irq);
    unmask_IO_APIC_irq(5);
  } else {
    static void (*const entries[4])(void) = {VtLlIrHandlerEntry0, VtLlIrHandlerEntry1, VtLlIrHandlerEntry2,
                                             VtLlIrHandlerEntry3};
    if (core < 4) {
      giVt3626Intnum = 5 + (int)core;
      set_intr_gate(0xF0u + core, entries[core]);
    } else {
      printk("low_level_int: unsupported processor core id (uiProcId=%d)", (int)core);
    }
  }

  apic_write(APIC_LVTT, apic_read(APIC_LVTT) | APIC_LVT_MASKED);
  if (old_board) {
    outb(0xFB, 0x21);
    outb(0xEF, 0xA1);
  } else {
    sim_reg_write32(VT3626_INT_MSG_MASK, sim_reg_read32(VT3626_INT_MSG_MASK) & ~(1u << core));
    apic_write(APIC_TASKPRI, 0xEF);
    for (unsigned irq = 0; irq < 24; ++irq)
      if (irq != 0 && irq != 4 && irq != 10 && irq != 14) mask_IO_APIC_irq(irq);
  }

  uint32_t mxcsr = 0x1F80u;
  __asm__ volatile("ldmxcsr %0" : : "m"(mxcsr));
  return 0;
}

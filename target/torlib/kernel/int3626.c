/* VT3626 interrupt handling: the lock monitor, the board's interrupt mask and flags, the
 * vector table, the set-up that takes the board interrupt from Linux and the hand-back. */
#include "int3626.h"

#include <stdlib.h>
#include <string.h>

#include "init3626.h"
#include "low_level_int.h"
#include "vtmem.h"
#include "vtmsg.h"

/* ---- interrupt-lock monitor --------------------------------------------------------------- */

volatile uint64_t torlib_int_disable_start_time;
volatile uint64_t torlib_int_disable_max_time;
volatile uintptr_t torlib_int_disable_max_time_ip;
/* The longest lock in seconds, the tick count times vt3626_cpu_prd. */
volatile double torlib_int_disable_max_time_flt;
volatile uint32_t torlib_int_lock_count;
volatile uint32_t torlib_int_lock_long_count;
volatile int torlib3626_rtk_rtmode;

/* What counts as a long lock, 10 us in ticks: divided again only when the period
 * changed (compared bit for bit), not at the end of every lock. */
static double long_lock_ticks(void) {
  static uint64_t period_bits;
  static double ticks;
  static int known;
  uint64_t bits;
  double period = vt3626_cpu_prd;
  memcpy(&bits, &period, sizeof bits);
  /* The known flag matters while the period is still 0.0, whose bits equal the initial
     period_bits. The division then gives infinity and no lock counts as long; without the flag
     ticks would stay 0 and nearly every lock would. At 2 GHz the limit is 20000 ticks. */
  if (!known || bits != period_bits) {
    ticks = 0.00001 / period;
    period_bits = bits;
    known = 1;
  }
  return ticks;
}

/* Runs at the end of a lock, still inside it. */
__attribute__((noinline)) void torlib_check_int_lock_duration(uint64_t ticks) {
  if (!torlib3626_rtk_rtmode) return;
  torlib_int_lock_count++;
  double length = (double)ticks;
  if (!(length > long_lock_ticks())) return;
  torlib_int_lock_long_count++;
  if (ticks > torlib_int_disable_max_time) {
    torlib_int_disable_max_time = ticks;
    /* The function is kept out of line so that this is an address in the code that ended the lock. */
    torlib_int_disable_max_time_ip = (uintptr_t)__builtin_return_address(0);
    torlib_int_disable_max_time_flt = length * vt3626_cpu_prd;
  }
}

int torlib_rtk_set_rt_mode(int mode) {
  torlib3626_rtk_rtmode = mode;
  return mode;
}

/* ---- mask and flags --------------------------------------------------------------------- */

volatile uint32_t vt3626_interrupt_mask = 0xFFFFFFFFu;

/* Interrupt numbers run from 1 to 32, so 9 gives 0x100. Any other number gives 0, which changes no
   mask bit and matches no flag. */
static uint32_t bit_of(unsigned n) { return n >= 1 && n <= 32 ? 1u << (n - 1) : 0; }

/* A set bit blocks its interrupt. The new mask is built from the copy in memory, not from the
   register, and the interrupt lock keeps a handler on this core from changing the copy between the
   read and the write. Enabling 3 from 0xFFFFFFFF leaves 0xFFFFFFFB. */
static uint32_t mask_change(uint32_t clear, uint32_t set) {
  torlib_int_lock_t l = torlib_int_lock();
  uint32_t mask = (vt3626_interrupt_mask & ~clear) | set;
  vt3626_interrupt_mask = mask;
  sim_reg_write32(VT3626_INT_MASK, mask);
  __atomic_thread_fence(__ATOMIC_RELEASE);
  torlib_int_unlock(l);
  return mask;
}

uint32_t vt3626_enable_hardware_int(unsigned n) { return mask_change(bit_of(n), 0); }
uint32_t vt3626_disable_hardware_int(unsigned n) { return mask_change(0, bit_of(n)); }
uint32_t vt3626_enable_hardware_int_bm(uint32_t bits) { return mask_change(bits, 0); }
uint32_t vt3626_disable_hardware_int_bm(uint32_t bits) { return mask_change(0, bits); }
/* Inverted, so a set bit here means enabled; this reads the register rather than the copy in
   memory. */
uint32_t vt3626_get_hardware_int_bm(void) { return ~sim_reg_read32(VT3626_INT_MASK); }

uint32_t vt3626_reset_interrupt_flag(unsigned n) {
  uint32_t bit = bit_of(n);
  if (bit) {
    sim_reg_write32(VT3626_INT_FLAGS, bit);
    __atomic_thread_fence(__ATOMIC_RELEASE);
  }
  return bit;
}

uint32_t vt3626_reset_interrupt_flag_bm(uint32_t bits) {
  if (bits) {
    sim_reg_write32(VT3626_INT_FLAGS, bits);
    __atomic_thread_fence(__ATOMIC_RELEASE);
  }
  return bits;
}

int vt3626_get_interrupt_flag(unsigned n) { return (sim_reg_read32(VT3626_INT_FLAGS) & bit_of(n)) != 0; }
int vt3626_get_interrupt_flag_bm(uint32_t bits) { return (sim_reg_read32(VT3626_INT_FLAGS) & bits) != 0; }

/* ---- vector table ------------------------------------------------------------------------- */

vt3626_int_handler ptVecTable[VT3626_VECTORS];
int ptSaveRegTable[VT3626_VECTORS];

/* NULL comes back for a bad index, for a refused save_registers of 0, and also when the slot was
   empty before, so it does not prove failure. */
vt3626_int_handler vt3626_set_interrupt_vector(unsigned index, vt3626_int_handler handler, int save_registers) {
  if (index >= VT3626_VECTORS) return NULL;
  if (!save_registers) {
    printk(" SAVE_REGS_OFF is not supported \n");
    return NULL;
  }
  vt3626_int_handler previous = ptVecTable[index];
  ptSaveRegTable[index] = save_registers;
  /* Stored last with release order: a reader that loads the new handler with acquire also sees its
     save flag. */
  __atomic_store_n(&ptVecTable[index], handler, __ATOMIC_RELEASE);
  return previous;
}

vt3626_int_handler vt3626_get_interrupt_vector(unsigned index) {
  return index < VT3626_VECTORS ? __atomic_load_n(&ptVecTable[index], __ATOMIC_ACQUIRE) : NULL;
}

/* Does not return to the interrupted code, since vt3626_exit() stays in its serving loop until the
   stop. */
void default_int_handler(void) {
  *vt3626_cfg_word(VT3626_CFG_EXCEPTION_ID) = 31;
  msg_warning_printf(5, 0, " An unexpected interrupt occured (with no handler installed). ");
  vt3626_exit();
}

void (*vt3626_host_reset_handler)(void);

/* ---- set-up ------------------------------------------------------------------------------- */

int vt3626_init_interrupt_handling(void) {
  static int result = -1;
  if (result >= 0) return result;
  /* Failure is recorded before the work starts, so an early return for the stack or the heaps is
     final: later calls get 1 and nothing is tried again. */
  result = 1;
  if (vt3626_stack_init() != 0) return result;
  vt3626_boot_state_set(VT3626_BOOT_INT_STACK);
  if (vt3626_heap_init() != 0 || bgheap_init() != 0) return result;
  vt3626_boot_state_set(VT3626_BOOT_HEAPS);
  result = iVtInitLlIrHandling();
  vt3626_host_reset_handler = vt3626_isr_host_reset;
  return result;
}

/* ---- routing of Linux's interrupts -------------------------------------------------------- */

static int own_core(void) { return (int)((apic_read(APIC_ID) >> 24) & 0xFu); }

/* Takes the lowest-numbered other core that is not busy, or the own core when there is none. With
   four cores, own core 0 and core 1 busy, it returns 2. Only the own core is marked busy, not the
   chosen one, and no lock is taken here; leave_application() holds sgtBusyCoreLock around the
   matching release. */
int iIrRRGetAndAllocDestCore(void) {
  uint32_t cores = *vt3626_cfg_word(VT3626_CFG_BOARD_CORES);
  if (cores == 0) cores = 4;
  if (cores > 16) cores = 16;
  int own = own_core(), chosen = own;
  for (int c = 0; c < (int)cores; ++c) {
    if (c != own && sgaiBusyCore[c] == 0) {
      chosen = c;
      break;
    }
  }
  sgaiBusyCore[own] = 1;
  return chosen;
}

/* The returned number lets leave_application() route Linux's interrupts back to the core just
   given up. */
int iIrRRReleaseCurrentCore(void) {
  int own = own_core();
  sgaiBusyCore[own] = 0;
  return own;
}

int iRerouteInterrupts(int core) {
  static const unsigned linux_irqs[] = {0, 4, 14};
  for (unsigned i = 0; i < sizeof linux_irqs / sizeof linux_irqs[0]; ++i) {
    /* Core 2 gives the affinity mask 0x4. The first refusal ends the loop with 0, and interrupts
       already moved stay on the new core. */
    if (iSetInterruptAffinity(linux_irqs[i], 1u << (core & 0xF)) != 1) {
      printk("(iRerouteInterrupts): affinity of IRQ %u to core %d refused\n", linux_irqs[i], core);
      return 0;
    }
  }
  return 1;
}

void vConfigHtIrq(void) {
  sim_reg_write32(VT3626_HT_IRQ_ADDRESS, 0x20000128u);
  /* The multiplication puts the core number into both low bytes: core 2 adds 0x202 and gives
     0xFDF8F202. */
  sim_reg_write32(VT3626_HT_IRQ_DATA, 0xFDF8F000u + (uint32_t)own_core() * 0x101u);
  sim_reg_write32(VT3626_HT_IRQ_CONTROL, 0);
}

/* ---- board-specific second entry ---------------------------------------------------------- */

static void (*asp_function)(void);
static intr_gate_fn (*asp_disable)(void);
static unsigned asp_vector;

static void asp_entry(void) {
  apic_write(APIC_EOI, 0);
  if (asp_function) asp_function();
}

int vt3626qc_asp_interrupt_register(void (*function)(void), intr_gate_fn (*disable_function)(void), unsigned vector) {
  int core = own_core();
  /* Cores 0, 1 and 2 may register, each only with its own vector: 244, 245 or 246. */
  if (core > 2 || vector != 244u + (unsigned)core) return -1;
  asp_function = function;
  asp_disable = disable_function;
  asp_vector = vector;
  /* The gate is set last, so an interrupt that arrives at once already finds its function. */
  set_intr_gate(vector, asp_entry);
  return 0;
}

/* ---- hand-back ---------------------------------------------------------------------------- */

void vDisableVtIrqEnableLinuxIrqs(void) {
  if (guiVt3626Version == 4) {
    /* Sets only this core's bit and keeps those of the other cores. */
    sim_reg_write32(VT3626_INT_MSG_MASK, sim_reg_read32(VT3626_INT_MSG_MASK) | 1u << own_core());
  } else {
    /* The board's line is masked before Linux's lines are opened again. */
    mask_IO_APIC_irq((unsigned)giVt3626Intnum);
    unmask_IO_APIC_irq(0);
    unmask_IO_APIC_irq(4);
    unmask_IO_APIC_irq(14);
  }
  apic_write(APIC_TASKPRI, 0);
  apic_write(APIC_LVTT, apic_read(APIC_LVTT) & APIC_LVT_MASKED);
  /* The board's own IRQ stays masked: the image's entry is still behind its vector. */
  for (unsigned irq = 1; irq < 24; ++irq)
    if (irq != 4 && irq != 14 && !(guiVt3626Version != 4 && irq == (unsigned)giVt3626Intnum)) unmask_IO_APIC_irq(irq);
  /* The registered function supplies the gate to put back. It is not cleared afterwards, so each
     further hand-back, such as leave_application() after vt3626_exit(), calls it again. */
  if (asp_disable) set_intr_gate(asp_vector, asp_disable());
}

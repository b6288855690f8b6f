/* VT3626 start-up: the configuration block, the clocks, the module's entry and its
 * background thread, the memory remapping, the pre-main initialisation, and the stop:
 * the background check and the host-reset hook that return the thread to its start. */
#define _GNU_SOURCE
#include "init3626.h"

#include <pthread.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include "crt0_c.h"
#include "functrace3626.h"
#include "info3626.h"
#include "xpbint.h"
#include "xpbscan.h"
#include "int3626.h"
#include "low_level_int.h"
#include "ser3626.h"
#include "temp3626.h"
#include "vtmem.h"
#include "vtmsg.h"
#include "vtstd.h"
#include "vtvcm.h"
#include "vtvl.h"
#include "x86exc.h"
#include "xpbmc.h"
#include "zpr_base.h"
#include "zpr_linux.h"
#include "zpr_sim.h"
#include "zpr_sim_board.h"

volatile uint8_t *vt3626_cfg_section = (volatile uint8_t *)(uintptr_t)VT3626_CFG_BASE;

double vt3626_cpu_clck, vt3626_cpu_prd;
double vt3626_bus_clck, vt3626_bus_prd;
double vt3626_tmra_frq, vt3626_tmra_prd, vt3626_tmrd_frq, vt3626_tmrd_prd;

volatile uint16_t vt3626_debug;
struct vcm_module_descriptor_struct *vt3626_torlib_vcm;
sigjmp_buf vt3626_jmp_buf;
volatile int vt3626_jmp_buf_set;
volatile int vt3626_application_running;
volatile uint32_t vt3626_boot_history[VT3626_BOOT_HISTORY];
volatile uint32_t vt3626_boot_history_count;

static volatile int thread_running;

void vt3626_boot_state_set(uint32_t state) {
  uint32_t n = vt3626_boot_history_count;
  if (n == 0 || vt3626_boot_history[(n - 1) % VT3626_BOOT_HISTORY] != state) {
    vt3626_boot_history[n % VT3626_BOOT_HISTORY] = state;
    __atomic_store_n(&vt3626_boot_history_count, n + 1, __ATOMIC_RELEASE);
  }
  *vt3626_cfg_word(VT3626_CFG_BOOT_STATE) = state;
  sim_reg_write32(VT3626_BOOT_STATE, state);
}

void vt3626_clocks_init(void) {
  vt3626_bus_clck = (double)*vt3626_cfg_word(VT3626_CFG_BUS_CLOCK_HZ);
  vt3626_bus_prd = 1.0 / vt3626_bus_clck;
  vt3626_tmra_prd = vt3626_tmrd_prd = 2.0 * vt3626_bus_prd;
  vt3626_tmra_frq = vt3626_tmrd_frq = vt3626_bus_clck * 0.5;
  vt3626_cpu_clck = (double)*vt3626_cfg_word(VT3626_CFG_CPU_CLOCK_KHZ) * 1000.0;
  vt3626_cpu_prd = 1.0 / vt3626_cpu_clck;
}

static void debug_line(const char *text) {
  if (vt3626_debug & 1u) msg_info_printf(5, 0, "%s", text);
}

static unsigned own_core(void) { return (apic_read(APIC_ID) >> 24) & 0xFu; }

/* ---- memory remapping ------------------------------------------------------------------ */

struct mapping {
  uint32_t virt, size, phys;
};

int iRemapMemorySections(void) {
  unsigned long flags = __global_save_flags();
  __global_cli();
  vt3626_cfg_section = (volatile uint8_t *)(uintptr_t)VT3626_CFG_BASE;
  struct pci_dev *bridge = pci_find_device(0x1172u, 0x0584u, NULL);
  if (!bridge) bridge = pci_find_device(0x1172u, 0x3626u, NULL);
  if (!bridge) {
    printk("(iRemapMemorySections): PCI bridge of the board not found\n");
    __global_restore_flags(flags);
    return 1;
  }
  const uint32_t r0 = bridge->resource[0].start, r1 = bridge->resource[1].start, r2 = bridge->resource[2].start;
  const uint32_t core = own_core();
  const struct mapping map[] = {
      {0x00400000u, 0x07C00000u, r0 + core * 0x08000000u + 0x400000u},
      {0x20000000u, 0x08000000u, r0 + core * 0x08000000u},
      {0x08000000u, 0x08000000u, r1},
      {0x10000000u, 0x00001000u, r2 + core * 0x1000u},
      {0x11000000u, 0x01001000u, r2 + 0x01000000u},
      {0x12800000u, 0x00001000u, r2 + 0x02800000u},
      {0x12C00000u, 0x00001000u, r2 + 0x02C00000u},
      {0x14000000u, 0x00200000u, r2 + 0x04000000u},
      {0x16000000u, 0x00200000u, r2 + 0x06000000u},
      {0x15000000u, 0x00200000u, r2 + 0x05000000u},
      {0x17000000u, 0x00200000u, r2 + 0x07000000u},
      {0x1A000000u, 0x00400000u, r2 + 0x0A000000u + core * 0x00400000u},
      {0x1B000000u, 0x00001000u, r2 + 0x0B000000u},
  };
  for (size_t i = 0; i < sizeof map / sizeof map[0]; ++i) {
    /* Whole 4 MB windows with 4 MB pages, the rest (and the core-to-core area) with 4 KB
     * pages: the base module grants 4 MB pages only for whole 4 MB windows. */
    int large = !(map[i].virt & 0x3FFFFFu) && !(map[i].size & 0x3FFFFFu) && map[i].virt != 0x1A000000u;
    uint32_t got = large ? vt3626_ioremap_4M(map[i].phys, map[i].virt, map[i].size, 0)
                         : vt3626_ioremap_4k(map[i].phys, map[i].virt, map[i].size, 0);
    if (got != map[i].virt) {
      printk("(iRemapMemorySections): mapping of 0x%08X (0x%08X bytes) came back at 0x%08X\n", map[i].virt, map[i].size,
             got);
      __global_restore_flags(flags);
      return 1;
    }
  }
  printk("(iRemapMemorySections): 0x20000000 = 0x%08X, 0x20100000 = 0x%08X, 0x20200000 = 0x%08X\n",
         *(volatile uint32_t *)(uintptr_t)0x20000000u, *(volatile uint32_t *)(uintptr_t)0x20100000u,
         *(volatile uint32_t *)(uintptr_t)0x20200000u);
  *vt3626_cfg_word(VT3626_CFG_MEMORY_SIZE) = (uint32_t)physical_mem_according_to_bios;
  *vt3626_cfg_word(VT3626_CFG_CACHE_SIZE) = (uint32_t)boot_cpu_data.x86_cache_size * 1024u;
  vt3626_boot_state_set(VT3626_BOOT_REMAPPED);
  /* The processor's thermal-trip register (AMD family 0Fh northbridge, function 3). */
  struct pci_dev *nb = pci_find_device(0x1022u, 0x1103u, NULL);
  uint32_t trip = 0;
  if (nb && pci_read_config_dword(nb, 0xE4, &trip) == 0) {
    int32_t offset = (int32_t)((trip >> 8) & 0x3Fu);
    if ((trip & (1u << 24)) && cpuid_eax(1) > 0x10000u) offset = -offset;
    *vt3626_cfg_word(VT3626_CFG_CPU_DIODE_OFFSET) = (uint32_t)offset;
  }
  __global_restore_flags(flags);
  return 0;
}

/* ---- pre-main ---------------------------------------------------------------------------- */

void vt3626_pre_main_init(void) {
  static int done;
  if (done) {
    debug_line("vt3626_pre_main_init(): Only the first of multiple calls was actually performed.");
    return;
  }
  done = 1;
  vt3626_clocks_init();
  srand((unsigned)sim_tsc_read());
  vtmem_init();
  vt3626_torlib_vcm = vcm_module_register(VCM_ID_TORLIB, NULL, "Torlib3626", 2, 4, 0, 15, 0, 0, 0, 0);
  dlmalloc_init();
  msg_init();
  debug_line("Message module initialized.");
  ts_init(0, 0.0);
  debug_line("Time stamping module initialized.");
}

/* ---- stack check and stop ---------------------------------------------------------------- */

static uintptr_t stack_top, stack_low;

void vInitStackCheck(void) {
  pthread_attr_t attr;
  void *low = NULL;
  size_t size = 0;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstack(&attr, &low, &size);
    pthread_attr_destroy(&attr);
  }
  if (low && size) {
    stack_low = (uintptr_t)low;
    stack_top = stack_low + size;
  } else {
    stack_top = (uintptr_t)__builtin_frame_address(0) | 0x1FFFu;
    stack_low = stack_top - 0x1FFFu;
  }
}

uintptr_t vt3626_stack_top(void) { return stack_top; }
/* The background stack's half mark: the check's "more than 4096 bytes below the top of an
 * 8 KB stack", for a stack of any size. */
uintptr_t vt3626_stack_limit(void) { return stack_top - (stack_top - stack_low) / 2; }

void vPrintEspEmpty(void) {
  msg_info_printf(5, 0, "CPU %d , esp_empty = 0x%lx", (int)own_core(), (unsigned long)stack_top);
}

/* Answers the stop and goes back to the start point; an image started without the
 * board's start-up has none, and its process ends on the stop. */
static void __attribute__((noreturn)) stop_now(void) {
  sim_stop_answer();
  if (vt3626_jmp_buf_set) siglongjmp(vt3626_jmp_buf, 1);
  sim_irq_disable();
  sim_board_shutdown();
  _exit(0);
}

int kthread_service_func(void) {
  uintptr_t sp = (uintptr_t)__builtin_frame_address(0);
  /* Only on the background stack itself: interrupt and coroutine stacks are elsewhere. */
  if (stack_top && sp >= stack_low && sp <= stack_top && sp < vt3626_stack_limit()) {
    msg_error_printf(0, 0, " *** background stack overflow (stacksize 8K) ***");
    msg_error_printf(0, 0, "  CPU = %d", (int)own_core());
    msg_error_printf(0, 0, "  begin of stack = 0x%08lX", (unsigned long)stack_top);
    msg_error_printf(0, 0, "  current stack pointer = 0x%08lX", (unsigned long)sp);
    vDisableVtIrqEnableLinuxIrqs();
    vt3626_halt();
  }
  if (__atomic_load_n(vt3626_cfg_word(VT3626_CFG_STOP_WORD), __ATOMIC_ACQUIRE) == VT3626_STOP_REQUEST) stop_now();
  return 0;
}

void vt3626_isr_host_reset(void) {
  if (__atomic_load_n(vt3626_cfg_word(VT3626_CFG_STOP_WORD), __ATOMIC_ACQUIRE) == VT3626_STOP_REQUEST) stop_now();
}

/* ---- the module and its thread ------------------------------------------------------------ */

/* The image's static constructors and destructors, taken out of the C library's start by
 * the board's link script (absent: none). */
typedef void (*init_fn)(int, char **, char **);
typedef void (*fini_fn)(void);
extern const init_fn __vt_init_array_start[] __attribute__((weak));
extern const init_fn __vt_init_array_end[] __attribute__((weak));
extern const fini_fn __vt_fini_array_start[] __attribute__((weak));
extern const fini_fn __vt_fini_array_end[] __attribute__((weak));
extern char **environ;

static void static_constructors(void) {
  if (!__vt_init_array_start || !__vt_init_array_end) return;
  for (const init_fn *f = __vt_init_array_start; f < __vt_init_array_end; ++f)
    (*f)(sim_image_argc(), sim_image_argv(), environ);
}

static void static_destructors(void) {
  if (!__vt_fini_array_start || !__vt_fini_array_end) return;
  for (const fini_fn *f = __vt_fini_array_end; f > __vt_fini_array_start; --f) f[-1]();
}


static void sensor_driver(int add) {
  if (own_core() != 0) return;
  struct i2c_driver *d = vt3626_info_is_second_generation_board() ? &adt7475_driver : &adm1030_driver;
  if (add) i2c_add_driver(d);
  else i2c_del_driver(d);
}

/* Everything the stop leaves behind it: the board's interrupts, Linux's routing, the bus
 * slots of this core, the UART, the exception vectors and the timers. */
static void leave_application(void) {
  vt3626_application_running = 0;
  vt3626_int_nesting_level = 0;
  sim_cpu_leave_handlers();
  printk("(torlib_background_function): leaving the application\n");
  sim_reg_write32(VT3626_INT_MASK, 0x00FFFFFFu);
  sim_irq_disable();
  vDisableVtIrqEnableLinuxIrqs();
  spin_lock(&sgtBusyCoreLock);
  if (!iRerouteInterrupts(iIrRRReleaseCurrentCore())) printk("\n(INIT_IR_HANDLING): ERROR rerouting Interrupts!\n");
  spin_unlock(&sgtBusyCoreLock);
  int core = xpb_get_core_id();
  for (unsigned slot = 0; slot < 16; ++slot)
    if (xpb_slot_owner[slot] == (uint32_t)core) vIoBoardInitOrVcmRegister(0, slot * 16u, 0, 0);
  xpbint_core_cleanup();
  xpb_core_cleanup();
  vt3626_serial_cleanup();
  vt_deinstall_exception_handling();
  vt3626_led_post_code(VT3626_POST_LEFT);
  sim_reg_write32(VT3626_TIMER_CTRL, 0);
  vVvlCleanup();
  vt3626_boot_state_set(VT3626_BOOT_EXIT);
  functrace3626_disable();
  sim_irq_enable();
}

int torlib_background_function(void *argument) {
  (void)argument;
  static wait_queue_head_t queue;
  thread_running = 1;
  printk("(torlib_background_function): background thread started\n");
  for (int i = 0; i < 10; ++i) interruptible_sleep_on_timeout(&queue, 1);

  sim_irq_disable();
  vInitStackCheck();
  (void)iRemapMemorySections();
  functrace3626_enable();
  vt3626_boot_state_set(VT3626_BOOT_REMAPPED);
  vt_exception_handling_init();
  (void)vt3626_init_interrupt_handling();
  debug_line(" low level interrupt handling initialized.");
  vt3626_boot_state_set(VT3626_BOOT_HANDLING);
  vt3626_led_post_code(VT3626_POST_RUNNING);

  if (sigsetjmp(vt3626_jmp_buf, 1) == 0) {
    vt3626_jmp_buf_set = 1;
    vt3626_enable_hardware_int(VT3626_INT_HOST);
    sensor_driver(1);
    vt3626_pre_main_init();
    vt3626_application_running = 1;
    static_constructors();
    vt3626_exit_bridge_install();
    (void)sim_image_main(sim_image_argc(), sim_image_argv());
    static_destructors();
    vt3626_boot_state_set(VT3626_BOOT_EXIT);
    printk("(torlib_background_function): WARNING! Goint to exit-loop.\n");
    vt_exit(0);
  }
  leave_application();
  thread_running = 0;
  return 0;
}

int init_module(void) {
  printk("torlib3626: module loaded\n");
  printk("torlib3626: starting the background thread\n");
  kernel_thread(torlib_background_function, (void *)(uintptr_t)66, CLONE_VM);
  return 0;
}

/* On the simulator the module goes when its process ends: after the thread has left the
 * application, or under a halted thread. The stop request is written only for a thread
 * that still runs, so an answer the host is waiting for is not overwritten. */
void cleanup_module(void) {
  printk("torlib3626: unloading the module\n");
  (void)iRemapMemorySections();
  if (thread_running) *vt3626_cfg_word(VT3626_CFG_STOP_WORD) = VT3626_STOP_REQUEST;
  sensor_driver(0);
  vt3626_boot_state_set(VT3626_BOOT_UNLOADED);
  printk("torlib3626: module unloaded\n");
}

/* A halted board still answers the stop: the host waits for the answer, not for the
 * process. The unloading writes the request again first, so the answer goes after it. */
void vt3626_halt(void) {
  sim_irq_disable();
  for (;;) {
    if (__atomic_load_n(vt3626_cfg_word(VT3626_CFG_STOP_WORD), __ATOMIC_ACQUIRE) == VT3626_STOP_REQUEST) {
      cleanup_module();
      sim_stop_answer();
      sim_board_shutdown();
      _exit(SIM_EXIT_HALTED);
    }
    sim_cpu_idle();
  }
}

/* ---- small services ------------------------------------------------------------------------ */

void vt3626_slv_boot_finished(void) {
  *vt3626_cfg_word(VT3626_CFG_SLAVE_BOOT_WORD) =
      sim_ptr_to_board((const void *)vt3626_cfg_word(VT3626_CFG_GLOBAL_MEM_START));
  *vt3626_cfg_word(VT3626_CFG_SLAVE_BOOT_FLAG) = 0;
}

uintptr_t vt3626_cache_load(uintptr_t address, uint32_t length) {
  const uintptr_t start = sim_module_start(), end = start + __this_module.size;
  if (address < start || address >= end) return address;
  uint32_t limit = vt3626_info_is_second_generation_board() ? 0x100000u : *vt3626_cfg_word(VT3626_CFG_CACHE_SIZE);
  uintptr_t n = length;
  if (n > end - address) n = end - address;
  if (n > limit) n = limit;
  n &= ~(uintptr_t)3u;
  for (uintptr_t at = address + n; at > address;) {
    at -= 4;
    __builtin_prefetch((const void *)at, 0, 3);
  }
  return address + n;
}

/* There is no page directory under a board process: the 4 MB region of the index is
 * described from what is mapped there (a 4 MB page when all of it is, else the mapped
 * 4 KB pages). */
void print_pde(unsigned index) {
  const uintptr_t base = (uintptr_t)(index & 0x3FFu) << 22;
  unsigned mapped = 0;
  static unsigned char present[1024];
  for (unsigned p = 0; p < 1024; ++p) {
    present[p] = msync((void *)(base + ((uintptr_t)p << 12)), 4096, MS_ASYNC) == 0;
    mapped += present[p];
  }
  if (mapped == 0) {
    printk("PDE[%u] 0x%08lX: empty\n", index & 0x3FFu, (unsigned long)base);
  } else if (mapped == 1024) {
    printk("PDE[%u] 0x%08lX: 4 MB page\n", index & 0x3FFu, (unsigned long)base);
  } else {
    printk("PDE[%u] 0x%08lX: 4 KB page table\n", index & 0x3FFu, (unsigned long)base);
    for (unsigned p = 0; p < 1024; ++p)
      if (present[p]) printk("  PTE[%u] 0x%08lX\n", p, (unsigned long)(base + ((uintptr_t)p << 12)));
  }
}

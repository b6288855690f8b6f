/* The Linux kernel as a VT3626 image sees it: kernel log, spin locks, the interrupt gates
 * and controllers around the board's interrupt, PCI and the processor's identity. The
 * controllers only record what the image programs, except where it decides whether the
 * board's interrupt reaches the image's entry. */
#define _GNU_SOURCE
#include "sim_internal.h"
#include "zpr_base.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* ---- kernel log ------------------------------------------------------------------ */

static char printk_last[256];
/* Raised with release order only after printk_last is filled, so a reader that loads the new count
   with acquire also sees that line's text. */
static volatile uint32_t printk_lines;

int printk(const char *fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  /* One byte is held back for the newline. A 600-character message leaves 510 characters in buf, n
     is cut from 600 to 510, the newline goes to buf[510] and 511 bytes are written. */
  int n = vsnprintf(buf, sizeof buf - 1, fmt, ap);
  va_end(ap);
  if (n < 0) return 0;
  if (n > (int)sizeof buf - 2) n = (int)sizeof buf - 2;
  /* Copied before the newline is added, so the kept text ends in one only if the message did. At
     most 255 characters are kept. */
  memcpy(printk_last, buf, (size_t)n < sizeof printk_last - 1 ? (size_t)n : sizeof printk_last - 1);
  printk_last[(size_t)n < sizeof printk_last - 1 ? (size_t)n : sizeof printk_last - 1] = 0;
  __atomic_add_fetch(&printk_lines, 1, __ATOMIC_RELEASE);
  if (n == 0 || buf[n - 1] != '\n') buf[n++] = '\n';
  ssize_t w = write(2, buf, (size_t)n);
  (void)w;
  return n;
}

const char *sim_printk_last(void) { return printk_last; }
uint32_t sim_printk_count(void) { return __atomic_load_n(&printk_lines, __ATOMIC_ACQUIRE); }

/* ---- spin locks ------------------------------------------------------------------ */

void spin_lock(spinlock_t *lock) {
  /* The inner loop only reads, so waiting cores share the cache line and retry the exchange once
     the lock looks free. The lock has no owner: taking it twice on one core spins forever. */
  while (__atomic_exchange_n(&lock->lock, 1u, __ATOMIC_ACQUIRE))
    while (__atomic_load_n(&lock->lock, __ATOMIC_RELAXED)) __builtin_ia32_pause();
}

void spin_unlock(spinlock_t *lock) { __atomic_store_n(&lock->lock, 0u, __ATOMIC_RELEASE); }

/* ---- board model: core and generation -------------------------------------------- */

static unsigned core_id;
static unsigned generation = 2;
static int core_from_env;

/* The environment is read once, at the first call, and not at all if sim_core_set_id came earlier.
   Only a single digit 0 to 3 counts; "4" or "12" leaves core 0. */
unsigned sim_core_id(void) {
  if (!core_from_env) {
    core_from_env = 1;
    const char *e = getenv("ZPR_CORE");
    if (e && e[0] >= '0' && e[0] <= '3' && e[1] == 0) core_id = (unsigned)(e[0] - '0');
  }
  return core_id;
}

void sim_core_set_id(unsigned core) {
  core_from_env = 1;
  /* Four bits keep the generation 2 vector, 0xF0 plus the core, within 0xFF. */
  core_id = core & 0xFu;
}

unsigned sim_board_generation(void) { return generation; }
void sim_board_set_generation(unsigned gen) { generation = gen == 1 ? 1 : 2; }

uint32_t cpuid_eax(uint32_t leaf) {
  if (leaf == 0x80000001u) return generation == 2 ? 0x00100F42u : 0x00000F48u;
  return 0;
}

/* ---- interrupt gates and IO-APIC ------------------------------------------------- */

unsigned irq_vector[24] = {0x20, 0x31, 0x32, 0x33, 0x34, 0x39, 0x3A, 0x3B, 0x3C, 0x41, 0x42, 0x43,
                           0x44, 0x49, 0x4A, 0x4B, 0x4C, 0x51, 0x52, 0x53, 0x54, 0x59, 0x5A, 0x5B};
static intr_gate_fn gates[256];
/* One bit per IRQ, set while masked; all start unmasked. */
static volatile uint32_t ioapic_masked;

/* Core 3 of generation 2 gets 0xF3; generation 1 gets the vector of IRQ 5, 0x39. */
static unsigned board_vector(void) { return generation == 2 ? 0xF0u + sim_core_id() : irq_vector[5]; }

void set_intr_gate(unsigned vector, intr_gate_fn entry) {
  if (vector > 255) return;
  gates[vector] = entry;
  /* The vector is compared only here, so core and generation must be set before the image installs
     its gate; changing them later does not move the CPU's entry. */
  if (vector == board_vector()) sim_cpu_set_irq_entry(entry);
}

intr_gate_fn sim_intr_gate(unsigned vector) { return vector < 256 ? gates[vector] : NULL; }

void mask_IO_APIC_irq(unsigned irq) {
  if (irq < 24) __atomic_or_fetch(&ioapic_masked, 1u << irq, __ATOMIC_SEQ_CST);
}

void unmask_IO_APIC_irq(unsigned irq) {
  if (irq >= 24) return;
  __atomic_and_fetch(&ioapic_masked, ~(1u << irq), __ATOMIC_SEQ_CST);
  /* The bit is cleared first because, on generation 1, sim_intc_asserted looks at it. A source
     that became pending while IRQ 5 was masked is delivered by this kick. */
  if (sim_intc_asserted()) sim_cpu_kick();
}

int sim_ioapic_irq_masked(unsigned irq) { return irq < 24 && (ioapic_masked >> irq) & 1u; }

/* ---- local APIC and legacy ports ------------------------------------------------- */

static volatile uint32_t apic_tpr;
static volatile uint32_t apic_lvtt = 0x000200EFu; /* Linux's periodic local timer */
static uint8_t ports[0x1000];                     /* the legacy I/O range */

uint32_t apic_read(uint32_t reg) {
  switch (reg) {
    /* The id sits in the top byte: core 3 reads 0x03000000. */
    case APIC_ID: return sim_core_id() << 24;
    case APIC_TASKPRI: return apic_tpr;
    case APIC_LVTT: return apic_lvtt;
    default: return 0;
  }
}

void apic_write(uint32_t reg, uint32_t value) {
  switch (reg) {
    case APIC_TASKPRI: apic_tpr = value & 0xFFu; break;
    case APIC_LVTT: apic_lvtt = value; break;
    /* The one register here whose write acts on the simulator instead of being stored. */
    case APIC_EOI: sim_lapic_eoi(); break;
    default: break;
  }
}

/* Only the low 12 bits select the slot, so port 0x1021 shares that of 0x21. */
void outb(uint8_t value, uint16_t port) { ports[port & 0xFFFu] = value; }
uint8_t sim_port_value(uint16_t port) { return ports[port & 0xFFFu]; }

/* ---- PCI ------------------------------------------------------------------------- */

static struct pci_dev bridge;

/* There is one bridge, so a search continued from a found device ends with NULL. */
struct pci_dev *pci_find_device(unsigned vendor, unsigned device, const struct pci_dev *from) {
  unsigned ours = generation == 2 ? 0x0584u : 0x3626u;
  if (from || vendor != 0x1172u || device != ours) return NULL;
  /* A zero vendor marks the record as unfilled. The device number is fixed at the first match, so
     the generation must be chosen before that. */
  if (!bridge.vendor) {
    bridge.vendor = 0x1172u;
    bridge.device = (uint16_t)ours;
    bridge.resource[0].start = 0xD0000000u; /* global memory, 128 MB per core */
    bridge.resource[0].end = 0xEFFFFFFFu;
    bridge.resource[1].start = 0xC8000000u; /* peripheral-bus memory */
    bridge.resource[1].end = 0xCFFFFFFFu;
    bridge.resource[2].start = 0xB0000000u; /* register windows */
    bridge.resource[2].end = 0xBFFFFFFFu;
    strcpy(bridge.slot_name, "00:0d.0");
  }
  return &bridge;
}

int pci_read_config_dword(const struct pci_dev *dev, int where, uint32_t *value) {
  /* Only aligned dwords of the 256-byte space are accepted, 252 being the last. Offset 0 on
     generation 2 gives 0x05841172, the others 0. */
  if (!dev || !value || where < 0 || where > 252 || (where & 3)) return -1;
  *value = where == 0 ? (uint32_t)dev->device << 16 | dev->vendor : 0;
  return 0;
}

struct cpuinfo boot_cpu_data = {512};
unsigned long physical_mem_according_to_bios = 0x20000000ul;

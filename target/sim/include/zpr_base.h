/* What the Linux kernel and the board's base driver module give a VT3626 image, by the
 * names the image calls. In a board process these are answered by the simulator: the
 * kernel's interrupt plumbing (gates, IO-APIC, local APIC, legacy controllers, PCI) is a
 * set of recording models that route the board's interrupt to the entry the image
 * installs; the base module hands out segment memory and holds the objects the images
 * of all cores share: they live in the board's base-module object, which every core
 * process maps at the same fixed address (zpr_basemod_abi.h). */
#ifndef ZPR_BASE_H
#define ZPR_BASE_H

#include <stdint.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Linux kernel ------------------------------------------------------------------ */

/* Kernel log line (write(2) to stderr, no allocation; callable from interrupt context). */
int printk(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
const char *sim_printk_last(void); /* tests: the last line and the number of lines */
uint32_t sim_printk_count(void);

/* Kernel spin lock, taken with interrupts disabled by the caller. */
typedef struct spinlock {
  volatile uint32_t lock;
} spinlock_t;
#define SPIN_LOCK_UNLOCKED \
  { 0 }
void spin_lock(spinlock_t *lock);
void spin_unlock(spinlock_t *lock);

/* Interrupt descriptor table: the CPU takes the board's interrupt through the gate of the
 * vector its line is routed to (IO-APIC IRQ 5 on a first-generation board, the FPGA's
 * message vector 0xF0 + core on a second-generation one). */
typedef void (*intr_gate_fn)(void);
void set_intr_gate(unsigned vector, intr_gate_fn entry);
intr_gate_fn sim_intr_gate(unsigned vector);
extern unsigned irq_vector[24]; /* vector Linux assigned to each IO-APIC IRQ */
void mask_IO_APIC_irq(unsigned irq);
void unmask_IO_APIC_irq(unsigned irq);
int sim_ioapic_irq_masked(unsigned irq);

/* Local APIC registers (byte offsets as in the controller's page). */
#define APIC_ID 0x020u
#define APIC_TASKPRI 0x080u
#define APIC_EOI 0x0B0u
#define APIC_LVTT 0x320u
#define APIC_LVT_MASKED (1u << 16)
uint32_t apic_read(uint32_t reg);
void apic_write(uint32_t reg, uint32_t value); /* APIC_EOI ends the in-service state */

/* Legacy interrupt controllers' ports (recorded only). */
void outb(uint8_t value, uint16_t port);
uint8_t sim_port_value(uint16_t port);

/* The board processor's identity (not the host's): leaf 0x80000001 eax. */
uint32_t cpuid_eax(uint32_t leaf);

/* PCI: the board's bridge (0x1172:0x0584) with its three address ranges. */
struct pci_dev {
  uint16_t vendor, device;
  struct {
    uint32_t start, end;
  } resource[3];
  char slot_name[16];
};
struct pci_dev *pci_find_device(unsigned vendor, unsigned device, const struct pci_dev *from);
int pci_read_config_dword(const struct pci_dev *dev, int where, uint32_t *value);

struct cpuinfo {
  int x86_cache_size;
}; /* KB */
extern struct cpuinfo boot_cpu_data;
extern unsigned long physical_mem_according_to_bios;

/* ---- Base module ------------------------------------------------------------------- */

/* Fixed-address mappings; the result must equal the virtual address requested. The
 * board memory and register windows of a board process are fixed, so a request is
 * granted when it lies in one of them. */
uint32_t vt3626_ioremap_4M(uint32_t physical, uint32_t virt, uint32_t length, uint32_t flags);
uint32_t vt3626_ioremap_4k(uint32_t physical, uint32_t virt, uint32_t length, uint32_t flags);

/* Segment memory: small segments (interrupt stack, service-table heap) from the first
 * 2 MB of segment memory; a request for everything available gets the rest, which is
 * the region the background heap has been growing into since the process started. */
uint32_t ulSegmentMemAvailable(void);
void vSegmentIncVirtBy4M(void);
uint32_t ulGetSegment(uint32_t *size_in_out); /* address or 0; size granted */
/* Test knob: offer at most this many bytes as the large segment (0 = all). */
void sim_segment_limit(uint32_t bytes);

/* Processor exception vectors: recorded here; the exception module installs signal
 * handlers behind them. */
typedef void (*exc_vector_fn)(void);
void vInitExcHandling(void);
void vSetExceptionVector(unsigned core, unsigned vector, exc_vector_fn handler);
exc_vector_fn sim_exception_vector(unsigned vector);

/* Affinity of a Linux IRQ to a core mask; 1 on success. */
int iSetInterruptAffinity(unsigned irq, uint32_t core_mask);
uint32_t sim_irq_affinity(unsigned irq);

/* Objects shared by the images of all cores (initial values in zpr_basemod_abi.h). */
extern spinlock_t sgtBusyCoreLock;
extern volatile int32_t sgaiBusyCore[16];
extern volatile uint32_t ser3626_owner;
extern volatile uint32_t xpb_slot_owner[16];
extern volatile uint8_t xpb_spinlock_slot_owner;
extern volatile uint8_t xpb_spinlock_int_line;
extern volatile uint8_t xpb_spinlock_int_ack;
extern volatile uint32_t xpb_virtual_owner;
/* Core holding each bus lock byte (slot owner, interrupt line, acknowledge; 0 none) and
 * the releases refused to a core that did not hold the lock. */
extern volatile uint32_t xpb_spinlock_holder[3];
extern volatile uint32_t xpb_spinlock_refused_unlocks;
extern volatile uint32_t xpbint_used_int_lines[8];
extern volatile uint32_t xpbint_def_int_line_user;
/* The shared link memory (its layout in zpr_basemod_abi.h), the processor index each
 * core's application runs as (-1 none), and the link locks (1 free, taken by atomic
 * decrement to 0, given back by writing 1). */
extern void *sgpvVelolinkMem;
extern volatile int32_t sgiVvlCpuId[16];
extern volatile int32_t sgtVvlConfig;
extern volatile int32_t sgtVvlGetConnLock;
extern volatile int32_t sgtVvlPhysPortAlloc;
extern volatile int32_t sgtVvlSwgAdmin;

/* ---- The board model behind them --------------------------------------------------- */

/* Core this image runs on (the local APIC id): ZPR_CORE, default 0. */
unsigned sim_core_id(void);
void sim_core_set_id(unsigned core); /* tests */
/* Board generation: 2 (default) or 1. Decides the CPUID answer and the interrupt route. */
unsigned sim_board_generation(void);
void sim_board_set_generation(unsigned gen); /* tests, before the interrupt set-up */
/* The route of the board interrupt to this core is open (message enabled, IRQ unmasked). */
int sim_board_irq_route_open(void);

#ifdef __cplusplus
}
#endif
#endif

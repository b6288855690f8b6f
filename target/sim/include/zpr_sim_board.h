/* Board models behind the start-up of a VT3626 image: the configurable part of the boot
 * firmware, the SMBus sensor chips, processor exceptions and the end of a board whose
 * image has stopped running. */
#ifndef ZPR_SIM_BOARD_H
#define ZPR_SIM_BOARD_H

#include <stdint.h>

#include "zpr_sim.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- boot firmware, configured per test --------------------------------------------- */

/* Read by the firmware start from the environment; an unset variable keeps the default
 * of zpr_sim.h, a malformed value ends the board process with a message.
 *   ZPR_FW_VERSION   boot firmware entry 4160: "a.b.c" (release) or "a.b.c:type",
 *                    or "none" for no entry at all
 *   ZPR_FW_DATA      "none": the firmware entry has no data block
 *   ZPR_FW_LOCATION  application location word (0 undefined, 1 flash, 2 RAM, ...)
 *   ZPR_FW_SERIAL    serial number
 *   ZPR_FW_MAX_TEMP  highest allowed processor temperature (0: none set)
 *   ZPR_FW_BOARD_REV processor board revision (first board-version word; below 4 the
 *                    board takes its interrupt through IO-APIC IRQ 5)
 *   ZPR_FW_BOARD_GEN board generation, 1 or 2 (the processor's identity and routes) */
#define SIM_FW_VERSION_ENV "ZPR_FW_VERSION"
#define SIM_FW_DATA_ENV "ZPR_FW_DATA"
#define SIM_FW_LOCATION_ENV "ZPR_FW_LOCATION"
#define SIM_FW_SERIAL_ENV "ZPR_FW_SERIAL"
#define SIM_FW_MAX_TEMP_ENV "ZPR_FW_MAX_TEMP"
#define SIM_FW_BOARD_REV_ENV "ZPR_FW_BOARD_REV"
#define SIM_FW_BOARD_GEN_ENV "ZPR_FW_BOARD_GEN"

/* Called at the end of the firmware start: applies the configuration above and fills
 * the module record. */
void sim_firmware_configure(void);

/* ---- SMBus sensor chips -------------------------------------------------------------- */

/* The board's SMBus carries both sensor models: an ADT7475 at 0x2E (second-generation
 * boards) and an ADM1030 at 0x2C (older boards); the image talks to the one of its
 * generation. Registers read back what a test set (0 at start). */
#define SIM_ADT7475_ADDR 0x2Eu
#define SIM_ADM1030_ADDR 0x2Cu
void sim_sensor_set(unsigned address, uint8_t reg, uint8_t value);
uint8_t sim_sensor_get(unsigned address, uint8_t reg);
uint32_t sim_sensor_reads(unsigned address); /* bus reads served since boot */
/* Called inside every read of a chip register, before the value is taken (tests). */
typedef void (*sim_sensor_hook_fn)(unsigned address, uint8_t reg);
void sim_sensor_set_hook(sim_sensor_hook_fn hook);
int sim_i2c_driver_registered(const char *name);

/* ---- processor exceptions ------------------------------------------------------------ */

/* vInitExcHandling arms them: SIGFPE, SIGSEGV, SIGBUS, SIGILL and SIGTRAP raised by the
 * CPU thread's own instructions reach the handler installed for the processor's vector
 * (the signal's trap number), on an alternate stack. A vector without a handler, or
 * with the kernel's (zpr_linux.h), gives the signal back to the process. While a
 * handler runs, its context describes the interrupted code; what it changes of the
 * general registers, rip and rflags, and of the FXSAVE image in place, takes effect when
 * it returns. */
typedef struct sim_exc_context {
  uint64_t rax, rbx, rcx, rdx, rsi, rdi, rbp, rsp;
  uint64_t r8, r9, r10, r11, r12, r13, r14, r15;
  uint64_t rip, rflags;
  uint32_t cs, ss, ds, es;
  uint64_t error_code; /* as a fault of kernel code reports it (no user-mode bit) */
  uint64_t cr2;        /* the last page fault's address */
  unsigned vector;
  void *fxsave; /* 512-byte FXSAVE image of the interrupted code, or null */
} sim_exc_context;

sim_exc_context *sim_exc_current(void); /* innermost exception on the CPU, or null */
unsigned sim_exc_depth(void);
uint64_t sim_exc_cr0(void); /* protected mode with paging, TS clear */

/* ---- leaving ------------------------------------------------------------------------- */

/* The image jumped from interrupt entries or exception handlers back to its start point:
 * the CPU forgets the entries it was inside (depth, in-service state) and the exception
 * contexts. The signal mask is the jump's business. */
void sim_cpu_leave_handlers(void);

/* A halted board process ends when the host asks it to stop (the module is unloaded
 * under it): without an answer, with this status. */
#define SIM_EXIT_HALTED 73

#ifdef __cplusplus
}
#endif
#endif

/* VT3615 board initialisation and exit: the clock constants, memory, messages, time
 * stamps, the board library's registry entries in their fixed order, flash management,
 * the boot firmware's version check, the exit handler that stops the attached units,
 * reports the end, writes the backtrace and then serves the host for ever, and the host
 * reset. Modules not built for this board yet (host services, bus table, links, ring
 * buffers) are weak references: their steps run once an image links them. */
#ifndef ZPR_INIT3615_H
#define ZPR_INIT3615_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VT3615_VCM_ROOT 4354
#define VT3615_VCM_FIRMWARE 4096
#define VT3615_VCM_EXCEPTIONS 0x120D
/* The boot firmware this library needs: 2.4a1. */
#define VT3615_FW_REQUIRED_WORD 0x0204000Au
#define VT3615_FW_REQUIRED_WORD2 0x00010000u

/* Bit 0: an information line after each step (module 5, number 0). The flash's code reads
 * it as a word. */
extern uint32_t vt3615_debug;
struct vcm_module_descriptor_struct;
extern struct vcm_module_descriptor_struct *torlib_version_ptr; /* entry 4354 */

void vt3615_init(void); /* once; exit (1) on a fatal step */
/* Registered with atexit: reports the end and serves the host; ends the process only when
 * the host's stop request comes. */
void vt3615_exit(void) __attribute__((noreturn));
/* The status exit was given: the process ends with it after the host's stop. */
int vt3615_exit_status(void);
/* The exit loop's cache flush: the position in bytes, and the passes it made. */
extern volatile uint32_t vt3615_flush_position, vt3615_flush_passes;

/* Line 18 with __cfg_host_subint 1 (installed by vt3615_init): the attached units stopped,
 * then with a flight recorder the flash exit, or only its flag while a flash step runs. */
void vt3615_isr_host_reset(void);
/* Reads [start, start + length) clipped to the memory and the cache size, last word
 * first; start + the clipped length rounded down to 4. */
uint32_t vt3615_cache_load(uint32_t start, uint32_t length);
void vt3615_data_cache_block_flush(uint32_t address);
/* The processor halted: nothing runs again; the host's stop ends the process. */
void vt3615_power_down(void) __attribute__((noreturn));

#ifdef __cplusplus
}
#endif
#endif

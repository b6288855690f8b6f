/* VT3615 board initialisation and exit: the clock constants, memory, messages, time
 * stamps, the board library's registry entries in their fixed order, the boot firmware's
 * version check, and the exit handler that reports the end and then serves the host for
 * ever. Modules not built for this board yet (flash, host services, bus table, links) are
 * weak references: their steps run once an image links them. */
#ifndef ZPR_INIT3615_H
#define ZPR_INIT3615_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VT3615_VCM_ROOT 4354
#define VT3615_VCM_FIRMWARE 4096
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

#ifdef __cplusplus
}
#endif
#endif

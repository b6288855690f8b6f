/* The unit's board initialisation and exit: from main's first call to the kernel, the
 * timer task and the engine, and from exit back to serving the host for ever. */
#ifndef ZPR_INIT3741_H
#define ZPR_INIT3741_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VT3741_BFW_WORD 0x02FF0FC0u /* the boot firmware's version word in the boot area */
#define VT3741_BFW_REQUIRED 0x1380u /* 2.7: bits 15-11 major, 10-7 minor */
#define VT3741_OLD_MALLOC_AREA 0x03000888u
#define VT3741_RUNSTATE_RUNNING 0x88404088u
#define VT3741_RUNSTATE_EXITED 0x00101000u
#define VT3741_RUNSTATE_HOST_RESET 0x00040400u
#define VT3741_POWER_DOWN_LINE 4u
#define VT3741_HOST_LINE 3u

extern uint16_t vt3741_debug;
extern uint16_t vt3741_burn_application_flag;
extern double vt3741_bus_prd;
extern volatile uint32_t vt3741_flush_offset;
extern volatile int vt3741_stack_ctrl_overflow;

/* Boot firmware above 1.1 (major > 1, or 1 with minor > 1). */
int vt3741_bfw_is_new(uint32_t word);

void vt3741_init(void);
void vt3741_init_register(void);
/* The exit handler (vt3741_exit names the fatal-end hook of the platform core). */
void vt3741_exit_handler(void) __attribute__((noreturn));
void vt3741_isr_host_reset(void);
void vt3741_isr_power_down(void);
void vt3741_read_rtc_starttime(void);
int vt3741_slv_boot_finished(void);
void vt3741_disable_addr_translation(void);
void vt3741_enable_addr_translation(void);
/* The status exit was given: the process ends with it at the host's stop. */
int vt3741_exit_status(void);

#ifdef __cplusplus
}
#endif
#endif

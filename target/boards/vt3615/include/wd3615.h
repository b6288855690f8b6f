/* VT3615 watchdog, board information and CPU temperature. The watchdog expires after (units + 1) x 1024 bus
 * clocks and raises line 2; a second expiry without a strobe resets the board. */
#ifndef ZPR_WD3615_H
#define ZPR_WD3615_H

#include <stdint.h>

#include "vt3615.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VT3615_CONTROL_WATCHDOG 0x1000u
#define VT3615_WD_UNITS_MAX 0x7FFFu

/* Time-out units for a request: ceil(bus clock x seconds / 1024) - 1, within 0..0x7FFF. */
uint32_t vt3615_wd_units(double bus_clock, double seconds);
double vt3615_wd_set(int enable, double seconds); /* the time-out the hardware uses */
double vt3615_wd_init(int enable, vt3615_int_handler handler, double seconds);
void vt3615_wd_stop(void);
void vt3615_wd_strobe(void);
uint32_t vt3615_wd_system_was_reset(void);

void vt3615_info_board_version_get(uint32_t *version, uint32_t *revision, uint32_t *subversion);
void vt3615_info_memory_get(uint32_t *memory_size, uint32_t *memory_base, uint32_t *host_window_base,
                            uint32_t *flash_size, uint32_t *flash_base);
void vt3615_info_clocks_get(uint32_t *cpu_clock, uint32_t *bus_clock);

/* CPU temperature: from the external sensor on boards of version 10 and above, otherwise by
 * successive approximation on the thermal assist unit (2-degree steps, 2 to 126 plus the
 * correction offset). 0xFFFF, nothing stored, without sensor compensation or when the unit
 * gives no valid comparison within 10 ms of board time. */
#define VT3615_TEMP_NONE 0xFFFFu
int32_t vt3615_cpu_temperature_read_external(void);
uint32_t vt3615_cpu_temperature(void);
int32_t vt3615_info_cpu_temperature_get(void);
/* The over-temperature stop (thermal-management exception): __cfg_sc_overtemp_flag 1, the
 * temperature measured, boot state 42, exit. */
void vt3615_thermal_entry(void) __attribute__((noreturn));

#ifdef __cplusplus
}
#endif
#endif

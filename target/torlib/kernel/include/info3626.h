/* VT3626 board information: generation, core, versions, memory, clocks, temperature,
 * the LED POST code and power-down. */
#ifndef ZPR_INFO3626_H
#define ZPR_INFO3626_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VT3626_CFG_MEMORY_SIZE 0x0A0u
#define VT3626_GLOBAL_UNCACHED 0x20000000u
enum { VT3626_POST_RUNNING = 31, VT3626_POST_LEFT = 15 };

int vt3626_info_is_second_generation_board(void);
unsigned vt3626_info_core_id_get(void);
void vt3626_info_board_version_get(uint32_t *a, uint32_t *b, uint32_t *c);
void vt3626_info_memory_get(uint32_t *size, uint32_t *a, uint32_t *base, uint32_t *b, uint32_t *c);
void vt3626_info_clocks_khz_get(uint32_t *cpu, uint32_t *bus);
void vt3626_info_clocks_get(uint32_t *a, uint32_t *b);
int vt3626_info_cpu_temperature_get(void);
int vt3626_led_post_code(unsigned code);
void vt3626_power_down(void) __attribute__((noreturn));

/* The sensor readings of the temperature supervision, when it is linked. */
int vt3626_info_cpu_temperature_get_adt4745(void) __attribute__((weak));
int vt3626_info_cpu_temperature_get_adm1030(void) __attribute__((weak));

#ifdef __cplusplus
}
#endif
#endif

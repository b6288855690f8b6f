/* VT3626 board information. */
#include "info3626.h"

#include "init3626.h"
#include "int3626.h"
#include "vtmsg.h"
#include "zpr_base.h"
#include "zpr_sim.h"

/* The mask keeps the extended family (bits 20 to 27) and the base family (bits 8 to 11), so model
   and stepping do not matter: 0x00100F42 becomes 0x00100F00 and matches. */
int vt3626_info_is_second_generation_board(void) { return (cpuid_eax(0x80000001u) & 0x0FF00F00u) == 0x00100F00u; }

unsigned vt3626_info_core_id_get(void) { return (apic_read(APIC_ID) >> 24) & 0xFu; }

void vt3626_info_board_version_get(uint32_t *a, uint32_t *b, uint32_t *c) {
  if (a) *a = *vt3626_cfg_word(VT3626_CFG_BOARD_VERSION);
  if (b) *b = *vt3626_cfg_word(VT3626_CFG_BOARD_VERSION + 4);
  if (c) *c = *vt3626_cfg_word(VT3626_CFG_BOARD_VERSION + 8);
}

void vt3626_info_memory_get(uint32_t *size, uint32_t *a, uint32_t *base, uint32_t *b, uint32_t *c) {
  if (size) *size = *vt3626_cfg_word(VT3626_CFG_MEMORY_SIZE);
  if (base) *base = VT3626_GLOBAL_UNCACHED;
  if (a) *a = 0;
  if (b) *b = 0;
  if (c) *c = 0;
}

/* The block holds the CPU clock in kHz but the bus clock in Hz; the division drops the remainder,
   so 199999999 Hz gives 199999. */
void vt3626_info_clocks_khz_get(uint32_t *cpu, uint32_t *bus) {
  if (cpu) *cpu = *vt3626_cfg_word(VT3626_CFG_CPU_CLOCK_KHZ);
  if (bus) *bus = *vt3626_cfg_word(VT3626_CFG_BUS_CLOCK_HZ) / 1000u;
}

void vt3626_info_clocks_get(uint32_t *a, uint32_t *b) {
  msg_error_printf(5, 0, "vt3626_info_clocks_get() is not supported.");
  msg_error_printf(5, 0, " please use vt3626_info_clocks_khz_get() instead");
  if (a) *a = 0;
  if (b) *b = 0;
}

/* Only core 0 asks a sensor, so 0 can also mean another core called or the sensor function is
   absent. */
int vt3626_info_cpu_temperature_get(void) {
  if (vt3626_info_core_id_get() != 0) return 0;
  if (vt3626_info_is_second_generation_board())
    return vt3626_info_cpu_temperature_get_adt4745 ? vt3626_info_cpu_temperature_get_adt4745() : 0;
  return vt3626_info_cpu_temperature_get_adm1030 ? vt3626_info_cpu_temperature_get_adm1030() : 0;
}

int vt3626_led_post_code(unsigned code) {
  uint8_t inverted = (uint8_t)~code;
  if (vt3626_info_is_second_generation_board()) {
    outb(0x44, 0xCD6);
    outb(inverted, 0xCD7);
  } else {
    static const uint16_t ports[5] = {0xFDC, 0xFDD, 0xFDE, 0xFDF, 0xFC4};
    /* One port for each of the low five bits: code 0x12 sends 4 to 0xFDD and 0xFC4, 5 to the other
       three, and returns 0xED. */
    for (unsigned i = 0; i < 5; ++i) outb((code >> i) & 1u ? 4 : 5, ports[i]);
  }
  return inverted;
}

/* The board serves nothing more, but a stop request is still answered (and ends it). */
void vt3626_power_down(void) {
  /* The hand-back comes first because vt3626_halt() never returns. */
  vDisableVtIrqEnableLinuxIrqs();
  vt3626_halt();
}

/* The VT3615's processor and on-board controller as the simulator models them: the
 * controller's registers (lines 1-19, identification = highest pending unmasked line),
 * the 64-bit time base and the signed decrementer (both at a quarter of the bus clock),
 * special-purpose registers that start-up only sets (recorded), and the board's reset. */
#ifndef ZPR_SIM_PPC_H
#define ZPR_SIM_PPC_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SIM_VT3615_INT_PENDING 0x10000004u /* read pending, write 1 = acknowledge */
#define SIM_VT3615_INT_MASK 0x10000008u    /* bit set = masked */
#define SIM_VT3615_INT_BUSACK 0x1000000Cu  /* acknowledge of lines 3-10 */
#define SIM_VT3615_INT_ID 0x10000010u      /* highest pending unmasked line << 27 */
#define SIM_VT3615_CONTROL 0x10000018u
#define SIM_VT3615_TIMER_A_COUNT 0x1000001Cu
#define SIM_VT3615_TIMER_A_PERIOD 0x10000020u
#define SIM_VT3615_TIMER_B_COUNT 0x10000024u
#define SIM_VT3615_TIMER_B_COMPARE 0x10000028u
#define SIM_VT3615_WD_SERVICE 0x1000002Cu
#define SIM_VT3615_WD_PERIOD 0x10000048u
#define SIM_VT3615_LINES 19u
#define SIM_VT3615_LINE_START 19u /* the multiprocessor start signal; kept masked */
#define SIM_VT3615_CTRL_TIMER_A 0x40u
#define SIM_VT3615_CTRL_TIMER_B 0x80u
#define SIM_VT3615_CTRL_PRESCALER 0x700u
#define SIM_VT3615_CTRL_MCE_BY_HOST 0x4000u

/* Time base: ticks since the board started plus what was written. */
uint64_t sim_ppc_timebase(void);
void sim_ppc_timebase_set(uint64_t value);
/* Decrementer: counts down; a change of its sign bit from 0 to 1 (by counting or by a
 * write) raises the decrementer exception, taken through the interrupt entry. */
int32_t sim_ppc_dec_read(void);
void sim_ppc_dec_write(int32_t value);
/* In the entry: 1 when a decrementer exception is pending (it is then taken). */
int sim_ppc_dec_take(void);
int sim_ppc_dec_pending(void);

/* Special-purpose registers the model only records. */
enum sim_ppc_spr {
  SIM_SPR_L2CR,
  SIM_SPR_MMCR0,
  SIM_SPR_PMC1,
  SIM_SPR_PMC2,
  SIM_SPR_PMC3,
  SIM_SPR_PMC4,
  SIM_SPR_THRM1,
  SIM_SPR_THRM3,
  SIM_SPR_IABR,
  SIM_SPR_HID0,
  SIM_SPR_THRM2,
  SIM_SPR_COUNT
};
void sim_ppc_spr_write(enum sim_ppc_spr spr, uint32_t value);
uint32_t sim_ppc_spr_read(enum sim_ppc_spr spr);

/* Thermal registers 1 and 2 read with TIN and TIV from the thermal unit; the external
 * sensor (0x1000006C) gives the same junction temperature in its lowest byte. */
#define SIM_VT3615_TEMP_SENSOR 0x1000006Cu
#define SIM_THRM_TIN 0x80000000u
#define SIM_THRM_TIV 0x40000000u
#define SIM_THRM_TID 0x4u
#define SIM_THRM_TIE 0x2u
#define SIM_THRM_V 0x1u
/* The junction temperature in degrees C; valid 0: a unit whose comparisons never end. */
void sim_ppc_thermal_set(int celsius, int valid);
/* In the entry: 1 while the thermal-management exception is asserted (it is then taken). */
int sim_ppc_thermal_pending(void);
int sim_ppc_thermal_take(void);

/* The watchdog's reset of the board: one more in the configuration section's reset
 * counter, then the process ends with SIM_EXIT_WD_RESET (the launcher may start the
 * image again). */
void sim_ppc_reset(const char *why) __attribute__((noreturn));

#ifdef __cplusplus
}
#endif
#endif

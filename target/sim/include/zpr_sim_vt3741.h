/* The VT3741 as the simulator models it: the interrupt controller in its 32-bit (newer
 * hardware, 31 lines) and 16-bit (older, 16 lines) forms, the board timer, the system
 * controller behind its mailbox, the real-time clock and the remote-in bit. Time base
 * and decrementer are the PowerPC processor's (zpr_sim_ppc.h). The generation comes
 * from the configuration section the firmware stand-in filled.
 *
 * Board timer: 32 bits counting at bus x 2^-(p+2) while the run bit is set; a read of the
 * low half latches the high half, which the next read of the high half gives, so two half
 * reads are one count. Writes of the halves set the count. Reaching the compare raises
 * line 1.
 *
 * System controller: a command word written to the mailbox is answered after a set
 * number of reads (the reads before show 0xFF00, busy); the answer is the command's code
 * in the high byte and its result in the low byte; writing 0 makes it idle (0). Every
 * word written is logged. The watchdog is armed by the unlock word followed by 0x5C and
 * its time-out code (code x 10 ms of board time); 0x5A serves it; an expiry becomes the
 * machine-check cause 64. */
#ifndef ZPR_SIM_VT3741_H
#define ZPR_SIM_VT3741_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SIM_VT3741_WDT_UNLOCK 0x5BA5u
#define SIM_VT3741_TIMER 5 /* the board timer's simulator timer */

int sim_vt3741_newer(void);
/* The vector register reads v once more, whatever is pending (tests). */
void sim_vt3741_vector_force(unsigned v);
/* The machine-check input: cause latched for command 0x61, the CPU's entry taken. */
void sim_vt3741_mcp_inject(uint8_t cause);
int sim_vt3741_mcp_take(void);
int sim_vt3741_smi_pending(void);
int sim_vt3741_external_asserted(void); /* a line vectored, or a forced vector */

/* System controller. */
void sim_vt3741_sysctl_delay(unsigned reads);
void sim_vt3741_sysctl_set(uint8_t command, uint8_t result); /* what a command answers */
void sim_vt3741_sysctl_silent(int silent);                   /* never answers */
unsigned sim_vt3741_sysctl_log(uint16_t *out, unsigned cap); /* words written, all of them */
void sim_vt3741_sysctl_log_clear(void);
void sim_vt3741_keyprom_set(unsigned address, uint8_t value);
struct sim_vt3741_sysctl_state {
  int power_hold, wdt_enabled, io_started;
  unsigned io_resets, flash_resets, wdt_served;
};
void sim_vt3741_sysctl_state(struct sim_vt3741_sysctl_state *out);

/* Real-time clock registers (0x00-0xFF) and the remote-in input. */
void sim_vt3741_rtc_set(uint8_t reg, uint8_t value);
uint8_t sim_vt3741_rtc_get(uint8_t reg);
void sim_vt3741_remote_in_set(int active);

#ifdef __cplusplus
}
#endif
#endif

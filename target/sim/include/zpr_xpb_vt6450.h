/* The LIN interface board VT6450 behind one slot: its I/O window (a word-address port 0x08
 * and data port 0x04 onto the dual-port memory, control bits 0-6, the version fields at
 * 0x3C and the board id at 0x3E) and a dual-port memory of 32K words in the fast window that
 * decodes 15 address bits, so word 0x8000 is word 0. A word
 * 0x7FFE read acknowledges the board's interrupt, a word 0x7FFF write rings the firmware.
 * The firmware stand-in runs on the board's clock: released from reset, it writes its
 * version into word 0 and its burn count into word 1 (a version of 0 never answers), then
 * serves the rings of zpr_vt6450_abi.h and masters the LIN bus of its description. */
#ifndef ZPR_XPB_VT6450_H
#define ZPR_XPB_VT6450_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SIM_VT6450_DP_WORDS 0x8000u

struct sim_vt6450_firmware {
  uint32_t version; /* 0: silent */
  uint32_t burn_count;
  uint64_t boot_ticks;    /* board time from the release to the answer */
  const char *bus_file;   /* the LIN bus description; null: no bus, no rings served */
  const char *trace_file; /* where the firmware logs frames and board times (named in the
                             board's directory entry as lin_trace<slot>); null: none */
};

/* Plugs the board into a slot of this process (0, or -1 for a bad slot). */
int sim_xpb_vt6450_set(unsigned slot, const struct sim_vt6450_firmware *fw);
/* At the bus's start: the model in every slot the description gave a VT6450, with the LIN
 * bus of ZPR_SIM_VT6450_BUS="slot:file,..." (trace in file.trace). */
void sim_xpb_vt6450_start(void);
/* What the board's own side sees: its dual-port memory and its control register. */
volatile uint32_t *sim_xpb_vt6450_dpmem(unsigned slot);
uint32_t sim_xpb_vt6450_control(unsigned slot);
/* Interrupt-trigger writes and interrupt-cell reads seen so far. */
uint32_t sim_xpb_vt6450_triggers(unsigned slot);
uint32_t sim_xpb_vt6450_acks(unsigned slot);

#ifdef __cplusplus
}
#endif
#endif

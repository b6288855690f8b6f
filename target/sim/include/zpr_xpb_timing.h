/* Register models of three channel boards whose interrupts the kernel's hook packages
 * serve, each raising slave request 0 of its slot while it has something to report. The
 * slot's ICU and id register behave as without a model; other registers are plain words.
 *   VT6511: +0x28 pending channel bits (write 1 to clear), +0x2C enable bits; a request
 *           while a pending bit is enabled. +0x14 bit 6 (ready) is set.
 *   VT6501: +0x24 bits 0-3 select a channel, +0x34 its event count, +0x38 its interrupt
 *           length; a request while a channel with a length has at least that many events.
 *   VT6402: +0x10 commands: ch + 7 selects channel ch for +0x08 (its fill level),
 *           ch + 15 ends a read and drains the channel by its drain step; bits 0-6 read 0
 *           once a command is taken. +0x20/+0x24 edge enables, +0x28 read address, +0x3C
 *           status: bits 0-7 pending (write 1 to clear), bits 16-23 as written, bits 24-31
 *           the id byte; a request while a status bit is pending. */
#ifndef ZPR_XPB_TIMING_H
#define ZPR_XPB_TIMING_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Plug a model into a slot of this process, registers cleared; 0, or -1 for a bad slot. */
int sim_vt6511_set(unsigned slot);
int sim_vt6501_set(unsigned slot);
int sim_vt6402_set(unsigned slot);

/* VT6511: channel ch (1-16) has an event. */
void sim_vt6511_event(unsigned slot, unsigned ch);
/* VT6501: channel ch (1-16) counts n more events. */
void sim_vt6501_events(unsigned slot, unsigned ch, uint32_t n);
uint32_t sim_vt6501_length(unsigned slot, unsigned ch); /* interrupt length as the board holds it */
/* VT6402: channel ch (1-8) reaches a fill level; an enabled edge makes it pending. Each
 * end-of-read command drains it by `drain` (0: empties it). */
void sim_vt6402_fill(unsigned slot, unsigned ch, uint32_t level, uint32_t drain);
/* VT6402: the board stops taking commands (1) or takes them again (0). */
void sim_vt6402_stall(unsigned slot, int stalled);

#ifdef __cplusplus
}
#endif
#endif

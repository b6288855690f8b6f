/* Slave interrupt controllers (ICUs) of the I/O boards on a simulated VT3626 bus. A board
 * with an ICU answers its command register +0x18 and data register +0x1C: a set-up command
 * (17 active, 25 inactive) takes four data words (vector base, line, 9, slave mask), 10
 * returns to normal mode, where the data register is the slave mask, 11 turns it into the
 * status of the unmasked requests, and 32 acknowledges the request last vectored. Board
 * models raise the eight request inputs; an active ICU with an unmasked request asserts its
 * bus line (hardware interrupt line + 3) on the core that raised it. The board's master
 * vector register (0x1000000C) names the lowest such request among the slots the reading
 * core owns (or nobody owns): vector base + slave interrupt, or 0x87 when there is none.
 * The state lives in the base-module object, so every core sees the same controllers. */
#ifndef ZPR_XPB_ICU_H
#define ZPR_XPB_ICU_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SIM_ICU_COMMAND 0x18u
#define SIM_ICU_DATA 0x1Cu
#define SIM_ICU_NONE_VECTOR 0x87u

/* Whether the board in a slot has an ICU (by the scan's board type). */
int sim_xpb_icu_present(unsigned slot);
/* A board model raises (or drops) a request input, 0..7. */
void sim_xpb_slave_request(unsigned slot, unsigned slave);
void sim_xpb_slave_drop(unsigned slot, unsigned slave);
/* The controller as the board left it. */
struct sim_xpb_icu_view {
  uint32_t mode, active, vector_base, line, mask, pending;
};
void sim_xpb_icu_view(unsigned slot, struct sim_xpb_icu_view *out);
/* The bus line the ICU drives: its board's line field where the board has one, else the
 * line of its set-up; -1 for a slot without ICU. */
int sim_xpb_icu_line(unsigned slot);
uint32_t sim_xpb_master_vector(void);
/* Test knob: the board withdraws the request that the next master vector naming this slot
 * names, before anyone reads its status (an incomplete interrupt). */
void sim_xpb_icu_withdraw_on_vector(unsigned slot);

/* Accesses to the slot register windows of this process, in order (tests). */
struct sim_xpb_access {
  uint8_t slot, write;
  uint16_t offset;
  uint32_t value;
};
void sim_xpb_log_start(void); /* clears and records */
void sim_xpb_log_stop(void);
unsigned sim_xpb_log_take(struct sim_xpb_access *out, unsigned max); /* entries copied */

/* The slot window calls these for a slot without a board model; a board model that has an
 * ICU passes its two registers on to them. 1 when the ICU answered. */
int sim_xpb_icu_read(unsigned slot, uint32_t reg, uint32_t *value);
int sim_xpb_icu_write(unsigned slot, uint32_t reg, uint32_t value);
void sim_xpb_log_access(unsigned slot, uint32_t reg, uint32_t value, int write);

#ifdef __cplusplus
}
#endif
#endif

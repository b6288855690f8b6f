/* Register models of the bus boards whose state the scan reads beyond the id register: the
 * FPGA boards VT6522 and VT6523, the COM module carrier VT6475 and the bus link board VT583.
 * Each described slot of these types gets its model at the bus start of every process (the
 * launcher's scan and each core), in the state the board has after power-up; tests may
 * plug another state. Registers a model does not name are plain words of the process; the
 * ICU and the id register behave as without a model.
 *   VT6522: +0x0C bit 4 set while the FPGA configures; fast +0x210810 the FPGA version,
 *           fast +0x210700 its 256-byte description, fast +0x21080C the piggy-back word
 *           (bits 28-29 both set: fitted).
 *   VT6523: +0x20 the FPGA state (bit 0 busy, bit 7 fault, bit 8 loaded), +0x34 the
 *           piggy-back word (bit 31 alone: fitted); fast +0x200 the application's version,
 *           fast +0x000 its 256-byte description, fast +0x1C0/+0x1C4 its build words.
 *   VT6475: position p (0-3), selected by bit 3 + p of +0x0C, answers its module id at fast
 *           +0xFFF0 + p x 0x10000 and its version at +0xFFF8; an empty one all ones.
 *   VT583:  a master with the slave systems of ZPR_SIM_VT583_SLAVES="S:P:A=BOARD,..." (the
 *           link board in slot S, port P 1-8, bus address A 0-15, a board name or an id
 *           register value): link table, scan results, port states, the ids behind the
 *           ports; no errors; FPGA revision 1.2.3 at +0x38. */
#ifndef ZPR_XPB_FPGA_H
#define ZPR_XPB_FPGA_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct sim_fpga_board {
  uint32_t state;   /* VT6522: +0x0C bit 4; VT6523: +0x20 */
  uint32_t version; /* fast +0x210810 (VT6522), fast +0x200 (VT6523) */
  uint32_t piggy;   /* fast +0x21080C (VT6522), +0x34 (VT6523) */
  uint32_t build[2];
  char text[256];
};

struct sim_com_carrier {
  uint16_t module[4], version[4]; /* 0xFFFF: no module */
};

#define SIM_VT583_PORTS 8u
struct sim_link_board {
  uint32_t id[SIM_VT583_PORTS][16]; /* id register of the board at port p + 1, address a; 0 none */
};

/* Plug a model into a slot of this process; null for the power-up state. 0, or -1. */
int sim_vt6522_set(unsigned slot, const struct sim_fpga_board *b);
int sim_vt6523_set(unsigned slot, const struct sim_fpga_board *b);
int sim_vt6475_set(unsigned slot, const struct sim_com_carrier *c);
int sim_vt583_set(unsigned slot, const struct sim_link_board *l);
/* The power-up states the bus start gives. */
void sim_vt6522_default(struct sim_fpga_board *b);
void sim_vt6523_default(struct sim_fpga_board *b);
void sim_vt6475_default(struct sim_com_carrier *c);

#ifdef __cplusplus
}
#endif
#endif

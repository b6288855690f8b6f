/* A simulated VT3626 board as the launcher builds it: how many cores run images and which
 * I/O board sits in which bus slot, read from a description; and the base-module object
 * filled from it. Plain C without the rest of the simulator, so that the launcher and
 * the board processes share one implementation.
 *
 * Description, one item per line or per command-line argument ('#' starts a comment):
 *   cores = N               core processes, 1 to 4
 *   slot S = BOARD [ID]     a known board by name in slot 0 to 15, optionally with the
 *                           exact id register value (it must fit the board's pattern)
 *   slot S = BOARD slave    a board with its slave processor: the launcher makes the
 *                           slot's dual-port memory and starts the slave's process
 *                           (boards with a slave model: VT6442)
 *   slot S = ID             any id register value; the board type is what the bus scan
 *                           makes of it (0xFFFFFFFF or 0 in the top nibble: empty)
 *   slot S = BOARD unstable a board whose id register's bits 16-23 change between reads
 *                           (bit 16 flips at every read), for the scan's stability check
 *   slot S = VT6421 drain N an ECU interface board whose write FIFOs drain N stores a second
 *   ecu S.C                 a slave process on channel C (1, 2) of the VT6421 in slot S
 *   rendix S.C = UNIT       an attached Rendix unit's process on that channel instead, UNIT
 *                           its description ("topology 0x12 clock 40000000 ...")
 *   revision = M.m.s        the processor board's revision (registry entry 3626)
 *   link P = BOARD:Q        link port P (0 to 3) joined by a fibre to port Q of BOARD */
#ifndef ZPR_BUS_DESC_H
#define ZPR_BUS_DESC_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SIM_XPB_EMPTY_ID 0xFFFFFFFFu

struct sim_bus_slot {
  uint32_t id;    /* id register */
  int32_t type;   /* the scan's board type: -1 empty, 0 unknown, 1..41 */
  uint32_t reg0;  /* initial value of the register at +0x00 */
  uint32_t slave; /* 1: dual-port memory and a slave process */
  uint32_t flags; /* ZPR_BM_SLOT_FLAGS */
  uint32_t drain; /* VT6421: write FIFO stores per second, 0 at once */
  uint32_t ecu;   /* VT6421: bit c - 1 set, channel c has a slave process */
};

struct sim_bus_desc {
  unsigned cores;
  struct sim_bus_slot slot[16];
  uint16_t given;    /* slots named by the description */
  char link[4][40];  /* partner "board:port" of each link port, "" none */
  uint32_t revision; /* version word of entry 3626 (major << 24 | minor << 16 | sub << 8 | 15), 0 none */
  /* CAN wires between two channels of one board ("can 3.0 = 3.1"): "s.a=s.b,..." as the
   * launcher hands it to the cores in ZPR_CAN_WIRES. */
  char can_wires[96];
  /* "rendix S.C = ...": the unit description of channel C of slot S, "" none. */
  char rendix[16][2][128];
};

#define ZPR_CAN_WIRES_ENV "ZPR_CAN_WIRES"
#define SIM_BUS_CAN_WIRES 8

void sim_bus_desc_init(struct sim_bus_desc *d); /* one core, every slot empty */
/* One item ("cores = 2", "slot 3 = VT6230"; the word "slot" may be left out of an
 * argument: "3=VT6230"). 0, or -1 with a reason in err. */
int sim_bus_desc_item(struct sim_bus_desc *d, const char *text, char *err, size_t err_len);
/* A description file: items line by line; the reason names the line. */
int sim_bus_desc_file(struct sim_bus_desc *d, const char *path, char *err, size_t err_len);

/* The catalogue of the bus's boards: board type 1..41 by name and id pattern. */
int sim_xpb_catalogue_find(const char *name, int32_t *type, uint32_t *id_pattern); /* 0 or -1 */
const char *sim_xpb_catalogue_name(int32_t type);                                  /* null if none */
/* What the bus scan makes of an id register value: -1 empty, 0 unknown, else the type
 * (the VT6430 pair yields 14; only the board's registers tell the variants apart). */
int32_t sim_xpb_scan_type(uint32_t id);

/* Fills a base-module object of ZPR_BASEMOD_SIZE bytes (zeroed by the caller) with the
 * bus of the description and every shared object's initial value; the magic last. */
void sim_basemod_layout_init(void *object, const struct sim_bus_desc *d);

#ifdef __cplusplus
}
#endif
#endif

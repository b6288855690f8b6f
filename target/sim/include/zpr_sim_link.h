/* The link module of a simulated VT3626 board: four link ports, each answered by the
 * register model of its fibre (zpr_link_abi.h). A port whose ZPR_LINK<p> names a partner
 * ("board:port") maps the fibre to that endpoint; a port without one is a fitted module
 * with no fibre plugged in (writes go nowhere, the signal bit stays clear).
 *
 * Windows of port p (base B = SIM_LINK_BASE(p)), reached through sim_reg_read32/write32:
 * B + c x 0x4000 + 4w the word w of channel c; | 0x40000 its switch alias; B + 0x80000 the
 * register page; B + 0x02000000 + ... the 64-bit window, whose 8-byte moves go through
 * sim_link_read64/write64. Reads give what the partner wrote, never this end's writes. */
#ifndef ZPR_SIM_LINK_H
#define ZPR_SIM_LINK_H

#include <stdint.h>

#include "../abi/zpr_link_abi.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SIM_LINK_PORTS 4u
#define SIM_LINK_BASE(p) ((p) < 2 ? 0x14000000u + (p)*0x100000u : 0x15000000u + ((p)-2) * 0x100000u)
#define SIM_LINK_WIDE 0x02000000u
#define SIM_LINK_ALIAS 0x40000u
#define SIM_LINK_REGS 0x80000u
#define SIM_LINK_CHANNEL(c) ((c)*0x4000u)
/* Register page offsets. */
#define SIM_LINK_CONTROL 0x00u /* write: control, read: status */
#define SIM_LINK_MODULE 0x04u
#define SIM_LINK_LINE_CONFIG 0x10u
#define SIM_LINK_TRIGGER 0x14u
#define SIM_LINK_ACK 0x20u
#define SIM_LINK_MASK 0x24u
#define SIM_LINK_PENDING 0x28u
/* Fibres are mapped at this board address, one MiB per port. */
#define SIM_LINK_MAP_BASE 0x60000000u

/* An 8-byte move in a port's 64-bit window (word w at the lower address). */
uint64_t sim_link_read64(uint32_t addr);
void sim_link_write64(uint32_t addr, uint64_t value);
/* A store fence before a switching store: the partner sees every earlier store first. */
void sim_link_store_fence(void);

/* Board address of the memory of channel 8-15 of a port: the send side lands at the
 * partner, the receive side is what the partner wrote; 0 without a fibre. */
uint32_t sim_link_window(unsigned port, unsigned channel, int send);
int sim_link_connected(unsigned port);          /* a fibre is mapped on the port */
const char *sim_link_fibre_name(unsigned port); /* "" without one */

/* Access log (tests): from start to stop, in order, the loads, stores and fences of the
 * data windows (SIM_LINK_LOG_DATA) and the stores to register pages (..._REGISTERS). */
enum { SIM_LINK_READ32 = 1, SIM_LINK_WRITE32, SIM_LINK_READ64, SIM_LINK_WRITE64, SIM_LINK_FENCE, SIM_LINK_REG_WRITE };
enum { SIM_LINK_LOG_DATA = 1, SIM_LINK_LOG_REGISTERS = 2 };
struct sim_link_access {
  uint32_t op, addr;
  uint64_t value;
};
void sim_link_log_start(struct sim_link_access *log, unsigned capacity, unsigned what);
unsigned sim_link_log_stop(void); /* entries logged (at most the capacity) */

/* Test seam: lines become pending at this end as if the partner had raised them. */
void sim_link_partner_raise(unsigned port, uint32_t lines);
/* Test seam: runs when a port has found the partner's stamp ahead of this board's
 * stepped clock and is about to move the clock up to it, in the thread that does. */
void sim_link_set_catch_up_seam(void (*seam)(unsigned port));

/* Boot and shutdown (sim_boot.c). */
void sim_link_start(void);
void sim_link_shutdown(void);

#ifdef __cplusplus
}
#endif
#endif

/* Virtual links between the cores of one board: connection records in the link memory
 * that the base driver module shares between the cores, their buffers (single buffers for
 * channels 8-15, triple buffers for channels 0-7), the internal link register pages and
 * the routing words that carry a core's link lines to the core at the other end. Core
 * numbers here are 0-based (the local APIC id); the bus's core ids are 1-based. */
#ifndef ZPR_VVL_H
#define ZPR_VVL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { VVL_FREE = 0, VVL_HALF_OPEN = 1, VVL_CONNECTED = 2 };
enum { VVL_KIND_DEFAULT = 1, VVL_KIND_CONFIGURED = 2 };
/* Bits 8-15 of a record's kind word: 1 + (4 x core + port) of the end that half-opened it,
 * so that the same end asking again does not complete it alone. */
#define VVL_KIND_MASK 0xFFu
#define VVL_OPENER_SHIFT 8

#define VVL_IVL_BASE 0x1A000000u
#define VVL_ROUTING_BASE 0x1B000000u
#define VVL_ROUTE_ON 0x10u

typedef struct vvl_triple_struct {
  volatile uint32_t reader, writer, spare;
  volatile uint32_t updated; /* low byte */
  volatile uint32_t buffer[3];
} vvl_triple_struct;

typedef struct vvl_connection_struct {
  volatile uint32_t single_b[8]; /* channels 8-15, from B to A */
  volatile uint32_t single_a[8];
  vvl_triple_struct triple_b[8]; /* channels 0-7 */
  vvl_triple_struct triple_a[8];
  volatile int32_t core_a, port_a, core_b, port_b;
  volatile uint32_t state;
  volatile uint32_t kind;
} vvl_connection_struct;

int vvl_core_number(void);
void vvl_config_lock(void);
void vvl_config_unlock(void);

void *pvVvlGetBuffer(unsigned port, unsigned channel, int side);
void vVvlSwapActive(vvl_triple_struct *record, int side);
void *pvVvlGetActive(vvl_triple_struct *record, int side);
unsigned uiVvlIsSrc(const vvl_connection_struct *c, unsigned port);

int iVvlLockPhysVlPort(unsigned port);
int iVvlUnlockPhysVlPort(unsigned port);
void vVvlSetPhyVlOwner(unsigned port, int32_t owner);
vvl_connection_struct *ptVvlGetConnection(int core_a, int port_a, int core_b, int port_b, int kind);
uint32_t vVvlReleaseConnection(vvl_connection_struct *c);
/* Released by this core at its end (core, port): the other end is the one left waiting. */
uint32_t vvl_release_end(vvl_connection_struct *c, int core, int port);
void vClearBuffers(vvl_connection_struct *c);
void vVvlIntConfigureConnection(int core_a, int port_a, int core_b, int port_b);
uint32_t vVvlActivateIvl(unsigned port);
uint32_t vVvlResetIvl(unsigned port);
uint32_t ui32VtvlBase(unsigned port);
void vVvlSort(int *core_a, int *port_a, int *core_b, int *port_b);
int iVvlMatch(const vvl_connection_struct *c, int core_a, int port_a, int core_b, int port_b, int kind);
vvl_connection_struct *vvl_connection_at(unsigned index); /* record index 0-15 of the table */
void vVvlSetUpDefaultTopology(void);
void vVvlInit(void);
void vVvlDumpConnections(void);

#ifdef __cplusplus
}
#endif
#endif

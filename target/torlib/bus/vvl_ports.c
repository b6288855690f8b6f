/* Virtual links between cores: the physical ports' owner words, the internal link
 * register pages and routing words, and a core's start and end of an application. */
#include <stdlib.h>

#include "init3626.h"
#include "vtmsg.h"
#include "vtvl.h"
#include "vtvl_mp.h"
#include "vvl.h"
#include "zpr_base.h"
#include "zpr_basemod_abi.h"
#include "zpr_sim.h"

/* Claims physical ports for a core through four owner words at the start of the link memory,
   programs the registers and routing of the internal links, and records in atVlPort the mode and
   window each port ends up with. The default topology gets its connection records from
   ptVvlGetConnection, which calls back into vVvlIntConfigureConnection to route the caller's end.
   Both vVvlInit and vVvlCleanup undo this by releasing records, owner words and routing. A virtual
   port's window is its record's address cut to 32 bits, so the link memory must be mapped below 4
   GB. */
static const uint32_t port_base[4] = {0x14000000u, 0x14100000u, 0x15000000u, 0x15100000u};

static volatile int32_t *owners(void) { return (volatile int32_t *)sgpvVelolinkMem; }
static uint32_t ivl_register(unsigned port, uint32_t offset) {
  return VVL_IVL_BASE + (port & 3u) * 0x100000u + 0x80000u + offset;
}
static uint32_t routing_word(int core) { return VVL_ROUTING_BASE + 16u * (uint32_t)(core & 0xF); }

static void set_port(unsigned p, uint32_t mode, uint32_t window) {
  atVlPort[p].window = window;
  atVlPort[p].mode = mode;
}

/* An owner word holds -1 for a free port, otherwise a core number; claiming a port already held
   succeeds again. The test and the store are separate steps, so the caller must hold
   vvl_phys_port_lock, as try_port does, or two cores could both claim the port. */
int iVvlLockPhysVlPort(unsigned port) {
  if (port > 3 || !owners()) return 0;
  int32_t owner = owners()[port];
  if (owner != -1 && owner != vvl_core_number()) return 0;
  owners()[port] = vvl_core_number();
  return 1;
}

/* Takes the port lock itself, unlike iVvlLockPhysVlPort. Returns 0 and changes nothing if the lock
   fails or another core owns the port. */
int iVvlUnlockPhysVlPort(unsigned port) {
  if (port > 3 || !owners()) return 0;
  uint32_t saved;
  if (vvl_phys_port_lock(&saved) != 0) return 0;
  int ok = owners()[port] == vvl_core_number();
  if (ok) owners()[port] = -1;
  vvl_phys_port_unlock(saved);
  return ok;
}

void vVvlSetPhyVlOwner(unsigned port, int32_t owner) {
  if (port <= 3 && owners()) owners()[port] = owner;
}

uint32_t ui32VtvlBase(unsigned port) {
  if (port > 3) return VTVL_NO_WINDOW;
  return atVlPort[port].mode == VTVL_PORT_VIRTUAL ? VVL_IVL_BASE + port * 0x100000u : port_base[port];
}

/* ---- internal links ------------------------------------------------------------------------ */

uint32_t vVvlActivateIvl(unsigned port) {
  uint32_t status = sim_reg_read32(ivl_register(port, 0));
  if (status) sim_reg_write32(ivl_register(port, 0), 0);
  return status;
}

/* Steps the control register through a fixed sequence with 54 microseconds of waits in total. The
   port counts as virtual meanwhile; its saved entry is put back at the end, which vVvlCleanup
   relies on when it tests the mode afterwards. */
uint32_t vVvlResetIvl(unsigned port) {
  port &= 3u;
  const struct vtvl_port saved = atVlPort[port];
  atVlPort[port].mode = VTVL_PORT_VIRTUAL;
  sim_reg_write32(ivl_register(port, 0x24u), 0xFFFFFFFFu);
  sim_reg_write32(ivl_register(port, 0x10u), 0);
  static const struct {
    uint32_t control;
    double wait;
  } steps[] = {{0x1C00u, 9e-6}, {0x1E00u, 9e-6}, {0x1A00u, 18e-6}, {0x1E00u, 9e-6}, {0x1C00u, 9e-6}, {0x1800u, 0}};
  for (unsigned k = 0; k < sizeof steps / sizeof steps[0]; k++) {
    sim_reg_write32(ivl_register(port, 0), steps[k].control);
    if (steps[k].wait > 0) vtvl_busy_wait(steps[k].wait);
  }
  uint32_t status = sim_reg_read32(ivl_register(port, 0));
  if (status) sim_reg_write32(ivl_register(port, 0), 0x400u);
  atVlPort[port] = saved;
  return status;
}

/* Core A's port A raises its lines at core B's port B. */
void vVvlIntConfigureConnection(int core_a, int port_a, int core_b, int port_b) {
  const int me = vvl_core_number();
  /* Callers may name the ends in either order; after the swap end A is this core's, provided one
     of them is. */
  if (core_a != me) {
    int c = core_a, p = port_a;
    core_a = core_b;
    port_a = port_b;
    core_b = c;
    port_b = p;
  }
  /* Each port has its own byte in the core's routing word. Port 2 leading to core 1, port 3 gives
     shift 16 and target 1 * 4 + 3 = 7; the other ports' bytes stay as they were. */
  const uint32_t shift = 8u * (uint32_t)(port_a & 3);
  uint32_t w = sim_reg_read32(routing_word(core_a));
  w = (w & ~(0x1Fu << shift)) | (VVL_ROUTE_ON | ((uint32_t)(core_b * 4 + port_b) & 0xFu)) << shift;
  sim_reg_write32(routing_word(core_a), w);
  if (core_a == me) vVvlActivateIvl((unsigned)port_a);
  if (core_a == me && core_b == me) vVvlActivateIvl((unsigned)port_b);
}

/* ---- a core's start and end ------------------------------------------------------------------ */

static int cores(void) {
  int n = (int)*vt3626_cfg_word(VTVL_CFG_CORES);
  return n < 1 ? 1 : n > 4 ? 4 : n;
}

/* Neighbouring cores work out the same port number for their shared link: core 0 uses (0 + 2) & 3
   = 2 upwards and core 1 uses (1 + 1) & 3 = 2 downwards. With two cores, port 2 is first given to
   core 0 as physical and then replaced by the virtual link, if a record is found. */
void vVvlSetUpDefaultTopology(void) {
  const int me = vvl_core_number(), n = cores();
  uint32_t saved;
  int locked = vvl_phys_port_lock(&saved) == 0;
  for (unsigned p = 0; p < 4; p++) {
    if ((int)p % n == me && iVvlIsPhysVlPortFreeOrOurs(p)) set_port(p, VTVL_PORT_PHYSICAL, port_base[p]);
    else set_port(p, VTVL_PORT_NONE, VTVL_NO_WINDOW);
  }
  if (locked) vvl_phys_port_unlock(saved);
  if (me + 1 < n) {
    unsigned p = (unsigned)(me + 2) & 3u;
    vvl_connection_struct *c = ptVvlGetConnection(me, (int)p, me + 1, (int)p, VVL_KIND_DEFAULT);
    if (c) set_port(p, VTVL_PORT_VIRTUAL, (uint32_t)(uintptr_t)c);
  }
  if (me > 0) {
    unsigned p = (unsigned)(me + 1) & 3u;
    vvl_connection_struct *c = ptVvlGetConnection(me, (int)p, me - 1, (int)p, VVL_KIND_DEFAULT);
    if (c) set_port(p, VTVL_PORT_VIRTUAL, (uint32_t)(uintptr_t)c);
  }
}


void vVvlInit(void) {
  const int me = vvl_core_number();
  for (unsigned i = 0; i < 16; i++) {
    vvl_connection_struct *c = vvl_connection_at(i);
    if (!c || (c->state != VVL_HALF_OPEN && c->state != VVL_CONNECTED) || (c->kind & VVL_KIND_MASK) != VVL_KIND_DEFAULT)
      continue;
    /* Both ends are tested separately because a record may join two ports of one core: the first
       release makes a connected record half open, the second frees it. */
    if (c->core_a == me) vvl_release_end(c, c->core_a, c->port_a);
    if (c->core_b == me) vvl_release_end(c, c->core_b, c->port_b);
  }
  for (unsigned p = 0; p < 4 && owners(); p++)
    if (owners()[p] == me) owners()[p] = -1;
  for (unsigned p = 0; p < 4; p++) set_port(p, VTVL_PORT_NONE, VTVL_NO_WINDOW);
  sim_reg_write32(routing_word(me), 0);
}

/* Every physical port this core locked is given back, not only the one of its own
 * number, so that a restarted application on another core can take them. */
void vVvlCleanup(void) {
  const int me = vvl_core_number();
  for (unsigned p = 0; p < 4; p++) {
    vVvlResetIvl(p);
    if (atVlPort[p].mode == VTVL_PORT_PHYSICAL || (owners() && owners()[p] == me)) iVvlUnlockPhysVlPort(p);
    if (atVlPort[p].mode == VTVL_PORT_VIRTUAL) {
      vvl_connection_struct *c = (vvl_connection_struct *)(uintptr_t)atVlPort[p].window;
      /* If the partner is still connected, the record stays half open with the partner noted as
         the one waiting, so this end can rejoin it after a restart. */
      vvl_release_end(c, me, (int)p);
      vClearBuffers(c);
    }
    set_port(p, VTVL_PORT_NONE, VTVL_NO_WINDOW);
  }
  sim_reg_write32(routing_word(me), 0);
  vvl_config_lock();
  /* From here iGetCoreById no longer finds this core under its old processor number. */
  sgiVvlCpuId[me] = -1;
  vvl_config_unlock();
}

void vVvlDumpConnections(void) {}

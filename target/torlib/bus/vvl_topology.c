/* Which of this core's link ports lead where: each port the topology requests becomes a
 * physical port (after a handshake with the expected partner, or unchecked for external
 * partners) or a virtual connection to another core of this board. The host stays served
 * while the partners are awaited. */
#include <stdlib.h>

#include "init3626.h"
#include "mastserv.h"
#include "vtmsg.h"
#include "vtstd.h"
#include "vtvcm.h"
#include "vtvl.h"
#include "vtvl_mp.h"
#include "vvl.h"
#include "xpbmc.h"
#include "zpr_base.h"

/* Turns one processor's row of the topology table into configured ports by polling.
   iVvlConfigureTopology first publishes its processor number in sgiVvlCpuId, where iGetCoreById on
   other cores looks it up, then calls try_port for each open port, pass after pass, until all are
   done or the trials run out. Progress between passes lives in the port_try array, and the outcome
   in atVlPort and the owner words. */
#define TOPOLOGY_RECORD (-10)
/* Passes in a row with an unchanged clock reading after which a trial ends. */
#define STANDSTILL_PASSES 4096u

static const uint32_t port_base[4] = {0x14000000u, 0x14100000u, 0x15000000u, 0x15100000u};

static void set_port(unsigned p, uint32_t mode, uint32_t window) {
  atVlPort[p].window = window;
  atVlPort[p].mode = mode;
}

/* Returns -1 for a processor that no core has registered, which includes a partner on this board
   that has not started configuring yet. */
int iGetCoreById(int processor) {
  int cores = (int)*vt3626_cfg_word(VTVL_CFG_CORES);
  if (cores > 16) cores = 16;
  for (int c = 0; c < cores; c++)
    if (sgiVvlCpuId[c] == processor) return c;
  return -1;
}

struct port_try {
  int requested, configured, synchronised;
  vtvl_partner_struct found; /* what the handshake learnt, over the passes it takes */
};

/* 1: configured now. */
static int try_port(int k, unsigned i, int target, int target_port, struct port_try *pt) {
  uint32_t saved;
  if (target == VTVL_EXT || target == VTVL_EXT_OPT) {
    if (vvl_phys_port_lock(&saved) != 0) return 0;
    int ok = iVvlLockPhysVlPort(i);
    if (ok) set_port(i, VTVL_PORT_PHYSICAL, port_base[i]);
    vvl_phys_port_unlock(saved);
    return ok;
  }
  const int core = iGetCoreById(target);
  if (core >= 0 && *vt3626_cfg_word(VTVL_CFG_CORES) > 1) {
    vvl_connection_struct *c =
        ptVvlGetConnection(xpb_get_core_id() - 1, (int)i, core, target_port, VVL_KIND_CONFIGURED);
    /* A half-open record is enough, so the port counts as configured before the partner has asked
       for its end. */
    if (!c) return 0;
    set_port(i, VTVL_PORT_VIRTUAL, (uint32_t)(uintptr_t)c);
    msg_info_printf(5, 0, "   Configured INTERNAL velolink from CPU_%d,VL_%d to CPU%d,VL_%d ", k, (int)i, target,
                    target_port);
    return 1;
  }
  if (!vtvl_phys_module_present()) return 0;
  if (vvl_phys_port_lock(&saved) != 0) return 0;
  int result = 0;
  if (atVlPort[i].mode == VTVL_PORT_NONE && iVvlIsPhysVlPortFreeOrOurs(i) && !pt->synchronised) {
    /* The port is opened as physical just for the handshake and closed again straight after, so a
       failed attempt leaves the mode at VTVL_PORT_NONE, which the test above requires on the next
       pass. */
    set_port(i, VTVL_PORT_PHYSICAL, port_base[i]);
    int synced = vtvl_synchronized_specific(i, &pt->found, TOPOLOGY_RECORD, target, target_port);
    set_port(i, VTVL_PORT_NONE, VTVL_NO_WINDOW);
    if (synced) {
      pt->synchronised = 1;
      if (!iVvlLockPhysVlPort(i)) {
        msg_error_printf(5, 0, "(vVvlConfigureTopology): Error! Could not lock VL %d.\n", (int)i);
        vvl_phys_port_unlock(saved);
        return 0;
      }
      set_port(i, VTVL_PORT_PHYSICAL, port_base[i]);
      msg_info_printf(5, 0, "   Configured PHYSICAL velolink from CPU_%d,VL_%d to CPU%d,VL_%d ", k, (int)i,
                      pt->found.cpu, pt->found.port);
      result = 1;
    }
  }
  vvl_phys_port_unlock(saved);
  return result;
}

static int all_done(const struct port_try *pt) {
  for (int i = 0; i < 4; i++)
    if (pt[i].requested && !pt[i].configured) return 0;
  return 1;
}

/* A negative tries repeats without limit; a positive one allows that many trials of about
   timeout_s each; 0 makes none and succeeds just when the row requests nothing. Returns 1 once
   each requested port is configured. On failure the ports already configured stay so. */
int iVvlConfigureTopology(int k, const int *topology, double timeout_s, int tries) {
  const int own_core = xpb_get_core_id() - 1;
  vvl_config_lock();
  sgiVvlCpuId[own_core] = k;
  vvl_config_unlock();
  /* A row is four pairs of target processor and target port, so for k = 2 the pair of port 1 is at
     indexes 18 and 19. */
  const int *row = topology + k * 8;
  struct port_try pt[4];
  for (int i = 0; i < 4; i++)
    pt[i] = (struct port_try){.found = {.serial = 0, .port = VTVL_NOT_CONNECTED, .cpu = VTVL_NONE, .reserved = 0}};
  for (int i = 0; i < 4; i++) {
    if (row[2 * i] == VTVL_NONE) continue;
    pt[i].requested = 1;
    if (tries == -1)
      msg_info_printf(5, 0, "ConfigureTopology(): CPU_%d, VL_%d requires connection to target CPU_%d, VL_%d ", k, i,
                      row[2 * i], row[2 * i + 1]);
  }
  int standing_said = 0;
  while (tries != 0 && !all_done(pt)) {
    if (tries > 0) tries--;
    const double start = ts_time_read();
    double last = start;
    for (unsigned still = 0; !all_done(pt);) {
      for (unsigned i = 0; i < 4; i++)
        if (pt[i].requested && !pt[i].configured) pt[i].configured = try_port(k, i, row[2 * i], row[2 * i + 1], &pt[i]);
      master_cmd_server();
      const double now = ts_time_read();
      /* With a standing clock the timeout test could not come true, so equal readings are counted
         as a second way out of the trial. */
      still = now == last ? still + 1 : 0;
      last = now;
      if (now - start > timeout_s || still >= STANDSTILL_PASSES) {
        /* A clock that stands ends a trial every few thousand passes: say it once. */
        if (still < STANDSTILL_PASSES || !standing_said)
          msg_info_printf(5, 0, "Configuring velolink topology in progress...");
        standing_said |= still >= STANDSTILL_PASSES;
        break;
      }
    }
  }
  vcm_entry_changed();
  if (all_done(pt)) return 1;
  msg_warning_printf(5, 0, "Configuring velolink topology failed for CPU_%d.", k);
  const volatile int32_t *owners = (const volatile int32_t *)sgpvVelolinkMem;
  for (int i = 0; i < 4; i++) {
    if (!pt[i].requested || pt[i].configured) continue;
    char from[48], to[48];
    msg_error_printf(5, 0, "Unable to configure velolink from %s to %s", vtvl_cpu_str(from, k, i),
                     vtvl_cpu_str(to, row[2 * i], row[2 * i + 1]));
    /* Without link memory the port is taken as free. The bounds keep the owner a valid index into
       sgiVvlCpuId, which turns the core number into the processor number to report. */
    int32_t owner = owners ? owners[i] : -1;
    if (owner != -1 && owner != own_core && owner >= 0 && owner < 16)
      msg_error_printf(5, 0, "   VL_%d is already used by CPU_%d, please check your MP topology", i,
                       (int)sgiVvlCpuId[owner]);
  }
  return 0;
}

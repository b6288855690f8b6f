/* Initialisation of the link module: its registry entries, the version check of the link
 * component, and the reset sequence of every physical port this core may use, under the
 * cross-core physical port lock. */
#include <stdio.h>
#include <stdlib.h>

#include "init3626.h"
#include "int3626.h"
#include "zpr_board.h"
#include "vtmsg.h"
#include "vtstd.h"
#include "vtvcm.h"
#include "vtvl.h"
#include "vtvl3626.h"
#include "vtvl_window.h"
#include "xpbmc.h"
#include "zpr_base.h"
#include "zpr_sim.h"

/* Brings the link hardware into a known state before data goes over it. vtvl_init registers the
   module, ends the program if the link component is too old, and runs reset_ports, which holds the
   physical port lock from its first register access to its last. The lock is one counter shared
   between cores and is held with interrupt 18 disabled on the taker. Its waits and the pauses of
   the reset sequence are bounded even if the clock does not move. vtvl_ipi_init comes after
   vtvl_init, since it hangs its registry entry below one made there. */
#define INT_PORT_LOCK 18u
/* Interrupt 18 is bit 17 of the interrupt mask. */
#define INT_PORT_LOCK_BIT 0x20000u
#define LOCK_TIMEOUT_S 1.0
/* A stepped clock that nobody moves stands still: a wait gives up after this many reads
 * without progress. */
#define STANDSTILL_READS (1u << 12)

/* Holds the state found by the latest successful take. Unlocking does not read it but goes by the
   value its caller passes. */
volatile uint32_t vvl_saved_hw_int_state;

void vtvl_busy_wait(double seconds) {
  uint64_t start = sim_tsc_read(), last = start;
  /* Falls back to 1 ns per count while the processor period is not set, so that the comparison
     below can still come true. */
  double period = vt3626_cpu_prd > 0 ? vt3626_cpu_prd : 1e-9;
  for (uint32_t still = 0; still < STANDSTILL_READS;) {
    uint64_t now = sim_tsc_read();
    if ((double)(now - start) * period >= seconds) return;
    /* Counts unchanged reads in a row; any progress starts the count again at 0. */
    still = now == last ? still + 1 : 0;
    last = now;
    __builtin_ia32_pause();
  }
}

/* Each take hands back the interrupt-18 state it found, so that nested or concurrent
 * takes on this core cannot restore one another's. */
int vvl_phys_port_lock(uint32_t *saved) {
  *saved = vt3626_get_hardware_int_bm() & INT_PORT_LOCK_BIT;
  /* Disabled before the first try and kept so until the unlock or the timeout below. */
  board_disable_hardware_int(INT_PORT_LOCK);
  ts_timestamp_struct start, now;
  ts_timestamp_read(&start);
  uint64_t last = sim_tsc_read();
  uint32_t still = 0;
  /* The counter is 1 when free. The taker brings it to 0; a second core gets -1 and waits. Failed
     tries are not added back, because the unlock stores 1 outright. */
  while (__atomic_sub_fetch(&sgtVvlPhysPortAlloc, 1, __ATOMIC_ACQUIRE) < 0) {
    /* Waits by reading alone and tries the decrement again once the counter is positive. */
    while (__atomic_load_n(&sgtVvlPhysPortAlloc, __ATOMIC_ACQUIRE) <= 0) {
      ts_timestamp_read_fast(&now);
      uint64_t t = sim_tsc_read();
      still = t == last ? still + 1 : 0;
      last = t;
      if (ts_timestamp_interval(&start, &now) > LOCK_TIMEOUT_S || still >= STANDSTILL_READS) {
        msg_error_printf(5, 0, "Velolink: the physical port lock was not released within 1 s.");
        /* A failed take restores the interrupt itself, so its caller must not unlock. */
        if (*saved) board_enable_hardware_int(INT_PORT_LOCK);
        return XPB_LOCK_TIMEOUT;
      }
      __builtin_ia32_pause();
    }
  }
  vvl_saved_hw_int_state = *saved;
  return 0;
}

void vvl_phys_port_unlock(uint32_t saved) {
  /* The lock is released before interrupt 18 can run again on this core. */
  __atomic_store_n(&sgtVvlPhysPortAlloc, 1, __ATOMIC_RELEASE);
  if (saved) board_enable_hardware_int(INT_PORT_LOCK);
}

int iVvlIsPhysVlPortFreeOrOurs(unsigned port) {
  const volatile int32_t *owners = (const volatile int32_t *)sgpvVelolinkMem;
  /* Without the shared owner table, ports 0 to 3 all count as usable. */
  if (port > 3 || !owners) return port <= 3;
  int32_t owner = owners[port];
  /* -1 marks a free port. Owners are stored as core id minus 1, so core 1 looks for 0. */
  return owner == -1 || owner == xpb_get_core_id() - 1;
}

static uint32_t phys_register(unsigned port, uint32_t offset) { return vtvl_phys_register(port, offset); }

static void control_all(const int *usable, uint32_t value) {
  for (unsigned p = 0; p < 4; ++p)
    if (usable[p]) sim_reg_write32(phys_register(p, 0), value);
}

static void reset_ports(void) {
  uint32_t saved;
  /* On a timeout no port is touched. */
  if (vvl_phys_port_lock(&saved) != 0) return;
  int usable[4];
  for (unsigned p = 0; p < 4; ++p) {
    /* Decided once under the lock, so that the later steps treat the same set of ports. */
    usable[p] = iVvlIsPhysVlPortFreeOrOurs(p);
    if (!usable[p]) continue;
    /* Masks all interrupt lines of the port before its line modes are cleared. */
    sim_reg_write32(phys_register(p, 0x24u), 0xFFFFFFFFu);
    sim_reg_write32(phys_register(p, 0x10u), 0);
    sim_reg_write32(phys_register(p, 0), 0x1C00u);
  }
  /* The ports are written first and then share one pause, here and after each control_all. */
  vtvl_busy_wait(9e-6);
  control_all(usable, 0x1E00u);
  vtvl_busy_wait(9e-6);
  control_all(usable, 0x1A00u);
  vtvl_busy_wait(18e-6);
  for (unsigned p = 0; p < 4; ++p) {
    if (!usable[p]) continue;
    /* Channels 0 to 7 are cleared three times with both sides switched after each pass, so that
       the other buffers are reached too; channels 8 to 15 need one pass. That makes (8 * 3 + 8) *
       2048 = 65536 word writes per port. */
    for (unsigned c = 0; c < 16; ++c)
      for (unsigned pass = 0; pass < (c < 8 ? 3u : 1u); ++pass) {
        for (uint32_t w = 0; w < 2048; ++w) vtvl_write32(p, c, w, 0);
        vtvl_write_buffer_switch(p, c);
        vtvl_busy_wait(2e-6);
        vtvl_read_buffer_switch(p, c);
        vtvl_busy_wait(2e-6);
      }
  }
  control_all(usable, 0x1E00u);
  vtvl_busy_wait(9e-6);
  control_all(usable, 0x1C00u);
  vtvl_busy_wait(9e-6);
  control_all(usable, 0x1800u);
  vvl_phys_port_unlock(saved);
}

int vtvl_init(void) {
  if (!vtvl_module_present()) return 0;
  vcm_module_descriptor_struct *root = vcm_module_find(VCM_ID_TORLIB, NULL);
  vcm_module_descriptor_struct *mp = vcm_module_register(4376, root, "Multiprocessing Modules", 0, 0, 0, 0, 0, 0, 0, 6);
  vcm_module_descriptor_struct *sw =
      vcm_module_register(4613, mp, "Velolink Software", 2, 0, 0, VCM_TYPE_RELEASE, 0, 0, 0, VCM_KIND_MODULE);
  vcm_module_status_set(sw, 1);

  vcm_module_descriptor_struct *component = vcm_module_find(1024, NULL);
  /* A component that is not registered skips the check; one older than 1.3.0 ends the program. */
  if (component && vcm_version_compare(component, VCM_OLDER, 1, 3, 0, VCM_TYPE_RELEASE, 0, 0)) {
    char have[VCM_VERSION_TEXT_MAX], need[VCM_VERSION_TEXT_MAX];
    vcm_module_version_print(have, root);
    vcm_version_print(need, 1, 3, 0, VCM_TYPE_RELEASE, 0, 0);
    msg_error_printf(5, 111, "Torlib3626 %s requires at least VT592 version %s", have, need);
    exit(1);
  }
  vtvl_srand(42);
  /* Runs only when the module number was read back, as the reset writes straight to physical
     registers. */
  if (vtvl_phys_module_present()) reset_ports();
  if (component) vcm_module_status_set(component, 1);
  vtvl_busy_wait(10e-3);
  return 1;
}

int vtvl_ipi_init(void) {
  if (!vtvl_module_present()) return 0;
  vcm_module_descriptor_struct *e = vcm_module_register(4618, vcm_module_find(4376, NULL), "VT3626 IPI Module", 1, 0, 0,
                                                        VCM_TYPE_RELEASE, 0, 0, 0, VCM_KIND_MODULE);
  vtvl_ipi_sint_init();
  vcm_module_status_set(e, 1);
  return 1;
}

/* The board's names of the initialisations (vtvl3626.h). */
VTVL_ENTRY(vt3626_vl_init, vtvl_init)
VTVL_ENTRY(vt3626_ipi_init, vtvl_ipi_init)

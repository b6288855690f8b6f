/* The VT3615's link initialisation and inter-processor interrupt set-up: the registry
 * entries, the version check of the link component, and the reset sequence of all four
 * ports (the board has one processor: no port lock, no port owners). Without the link
 * module everything here returns 0 and reports nothing. Waits count the time base. */
#include <stdlib.h>

#include "init3615.h"
#include "vt3615.h"
#include "vtmsg.h"
#include "vtvcm.h"
#include "vtvl3615.h"
#include "vtvl_window.h"
#include "zpr_sim.h"

#define VCM_MULTIPROCESSING 4376
#define VCM_VELOLINK_SOFTWARE 4613
#define VCM_IPI 4618
#define VCM_LINK_COMPONENT 1024
/* A stepped clock that nobody moves stands still: a wait gives up after this many reads
 * without progress. */
#define STANDSTILL_READS (1u << 12)

int vtvl_phys_module_present(void) { return vtvl_module_present(); }

/* The time base counts at a quarter of the bus clock. */
void vtvl_busy_wait(double seconds) {
  const double tick = 4.0 * (vt3615_bus_prd > 0 ? vt3615_bus_prd : 1e-8);
  const uint32_t start = vt3615_timebase_low_read();
  uint32_t last = start;
  for (uint32_t still = 0; still < STANDSTILL_READS;) {
    const uint32_t now = vt3615_timebase_low_read();
    if ((double)(uint32_t)(now - start) * tick >= seconds) return;
    still = now == last ? still + 1 : 0;
    last = now;
  }
}

static void control_all(uint32_t value) {
  for (unsigned p = 0; p < 4; ++p) sim_reg_write32(vtvl_phys_register(p, 0), value);
}

static void reset_ports(void) {
  for (unsigned p = 0; p < 4; ++p) {
    sim_reg_write32(vtvl_phys_register(p, 0x24u), 0xFFFFFFFFu);
    sim_reg_write32(vtvl_phys_register(p, 0x10u), 0);
    sim_reg_write32(vtvl_phys_register(p, 0), 0x1C00u);
  }
  vtvl_busy_wait(9e-6);
  control_all(0x1E00u);
  vtvl_busy_wait(9e-6);
  control_all(0x1A00u);
  vtvl_busy_wait(18e-6);
  /* Three passes reach every buffer of a buffered channel. */
  for (unsigned p = 0; p < 4; ++p)
    for (unsigned c = 0; c < 16; ++c)
      for (unsigned pass = 0; pass < (c < 8 ? 3u : 1u); ++pass) {
        for (uint32_t w = 0; w < 2048; ++w) vtvl_write32(p, c, w, 0);
        vtvl_write_buffer_switch(p, c);
        vtvl_busy_wait(2e-6);
        vtvl_read_buffer_switch(p, c);
        vtvl_busy_wait(2e-6);
      }
  control_all(0x1E00u);
  vtvl_busy_wait(9e-6);
  control_all(0x1C00u);
  vtvl_busy_wait(9e-6);
  control_all(0x1800u);
}

int vtvl_init(void) {
  if (!vtvl_module_present()) return 0;
  vcm_module_descriptor_struct *root = vcm_module_find(VT3615_VCM_ROOT, NULL);
  vcm_module_descriptor_struct *mp =
      vcm_module_register(VCM_MULTIPROCESSING, root, "Multiprocessing Modules", 0, 0, 0, 0, 0, 0, 0, VCM_KIND_GROUP);
  vcm_module_descriptor_struct *sw = vcm_module_register(VCM_VELOLINK_SOFTWARE, mp, "Velolink Software", 2, 0, 0,
                                                         VCM_TYPE_RELEASE, 0, 0, 0, VCM_KIND_MODULE);
  vcm_module_status_set(sw, 1);

  vcm_module_descriptor_struct *component = vcm_module_find(VCM_LINK_COMPONENT, NULL);
  if (component && vcm_version_compare(component, VCM_OLDER, 1, 3, 0, VCM_TYPE_RELEASE, 0, 0)) {
    char have[VCM_VERSION_TEXT_MAX], need[VCM_VERSION_TEXT_MAX];
    vcm_module_version_print(have, root);
    vcm_version_print(need, 1, 3, 0, VCM_TYPE_RELEASE, 0, 0);
    msg_error_printf(5, 111, "Torlib3615 %s requires at least VT591 version %s", have, need);
    exit(1);
  }
  vtvl_srand(42);
  reset_ports();
  if (component) vcm_module_status_set(component, 1);
  vtvl_busy_wait(10e-3);
  return 1;
}

int vtvl_ipi_init(void) {
  if (!vtvl_module_present()) return 0;
  vcm_module_descriptor_struct *e =
      vcm_module_register(VCM_IPI, vcm_module_find(VCM_MULTIPROCESSING, NULL), "VT3615 IPI Module", 1, 0, 0,
                          VCM_TYPE_RELEASE, 0, 0, 0, VCM_KIND_MODULE);
  vtvl_ipi_sint_init();
  vcm_module_status_set(e, 1);
  return 1;
}

/* The board's names of the initialisations (vtvl3615.h). */
VTVL_ENTRY(vt3615_vl_init, vtvl_init)
VTVL_ENTRY(vt3615_ipi_init, vtvl_ipi_init)

/* VT3626 board initialisation (the host services and the library's modules in their fixed
 * order, the boot firmware's version check) and the exit handler that keeps serving the
 * host until the stop request. */
#include "init3626.h"

#include "crt0_c.h"
#include "hostsvc.h"
#include "info3626.h"
#include "vtmcr.h"
#include "int3626.h"
#include "mastserv.h"
#include "vtelog.h"
#include "vtmcom.h"
#include "vtmem.h"
#include "vtmsg.h"
#include "vtser.h"
#include "vtvcm.h"
#include "vtvl3626.h"
#include "vt583.h"
#include "xpb.h"
#include "xpbint.h"
#include "zpr_sim.h"

#define FW_REQUIRED_WORD 0x0203000Fu /* 2.3.0 release, packed as a version word */

static void debug_line(const char *text) {
  if (vt3626_debug & 1u) msg_info_printf(5, 0, "%s", text);
}

static void ready_entry(int32_t id, const char *name, unsigned major, unsigned minor, unsigned sub) {
  vcm_module_descriptor_struct *e = vcm_module_register(id, vt3626_torlib_vcm, name, major, minor, sub, 15, 0, 0, 0, 0);
  vcm_module_status_set(e, 1);
}

/* ---- firmware check ----------------------------------------------------------------------- */

int vt3626_firmware_check(void) {
  vcm_module_descriptor_struct *fw = vcm_module_find(VCM_ID_FIRMWARE, NULL);
  uint32_t *required = malloc_global(8);
  if (fw && !fw->data_offset && vcm_version_compare(fw, VCM_OLDER | VCM_EQUAL, 1, 0, 2, 15, 0, 0)) {
    uint32_t *block = malloc_global(20);
    if (block) {
      block[0] = 1;
      block[1] = 0;
      block[2] = *vt3626_cfg_word(VT3626_CFG_FIRMWARE_INFO);
      block[3] = FW_REQUIRED_WORD;
      block[4] = 0;
      vcm_memory_ptr_set(fw, block, 20);
    }
  }
  if (required) {
    required[0] = FW_REQUIRED_WORD;
    required[1] = 0;
    vcm_memory_ptr_set(vt3626_torlib_vcm, required, 8);
  } else {
    msg_error_printf(5, 15, "vt3626_init(): Memory allocation error.");
  }
  /* The firmware's block is the firmware's: written only where it is board memory and
   * holds the two words. */
  uint32_t *data = fw ? vcm_memory_ptr_get(fw) : NULL;
  if (data && fw->data_size >= 20 && sim_mem_is_board(data, 20)) {
    data[3] = FW_REQUIRED_WORD;
    data[4] = 0;
    vcm_entry_changed();
  }
  if (fw && vcm_version_compare(fw, VCM_OLDER, 2, 3, 0, 15, 0, 0)) {
    if (vt3626_torlib_vcm) vt3626_torlib_vcm->user_word = 255;
    vcm_entry_changed();
    char own[VCM_VERSION_TEXT_MAX], needed[VCM_VERSION_TEXT_MAX];
    vcm_module_version_print(own, vt3626_torlib_vcm);
    vcm_version_print(needed, 2, 3, 0, 15, 0, 0);
    msg_error_printf(5, 110, "Torlib3626 %s requires at least VT3626 firmware version %s.", own, needed);
    msg_error_printf(5, 130, "Please use Melvor to update the VT3626 firmware.");
    return 1;
  }
  return 0;
}

/* ---- board initialisation ------------------------------------------------------------------ */

static const char *location_text(uint32_t location) {
  switch (location) {
    case 0: return "Application location is undefined.";
    case 1: return "Application is located in flash memory.";
    case 2: return "Application is located in RAM.";
    default: return "Application location is invalid.";
  }
}

int vt3626_init(void) {
  static int started;
  if (started) {
    debug_line("vt3626_init(): Only the first of multiple calls was actually performed.");
    return 1;
  }
  started = 1;
  hsvc_init_hostsvc();
  *vt3626_cfg_word(VT3626_CFG_HOSTSVC_READY) = VT3626_HOSTSVC_READY;
  debug_line("Host services initialized.");
  vt_atexit(vt3626_exit);
  debug_line("Exit handler initialized.");
  vtmem_vcm_register();
  vtstd_vcm_register();
  xpbint_vcm_register();
  vtmcom_vcm_register();
  ready_entry(4370, "Sub-Interrupt Handling Module", 1, 2, 0);
  ready_entry(4386, "Word Based Sub-Interrupt Module", 1, 2, 1);
  ready_entry(4617, "Generic ECU Interface Module", 1, 0, 3);
  vtser_vcm_register();
  if (vt3626_firmware_check() != 0) vt_exit(1);
  debug_line("Inizializing XPB-basetable array...");
  xpb_build_basetbl();
  vt3626_reset_interrupt_flag_bm(0x3FCu);
  vcm_module_register(0x3000, vt3626_torlib_vcm, "I/O Board Modules", 0, 0, 0, 0, 0, 0, 0, VCM_KIND_GROUP);
  vt583_check_vt36xx_fw_revision();
  if (vt3626_vl_init()) debug_line("Velolinks initialized.");
  vt3626_vl_scanner_init(4376);
  if (elog_init() == 0) debug_line("Event Logging module initialized.");
  if (vtmcr_init() == 0) debug_line("Multi Client Ringbuffer module initialized.");
  msg_printf(MSG_CLASS_LOG, 0, 5, 0, "%s", location_text(*vt3626_cfg_word(VT3626_CFG_APPLICATION_LOCATION)));
  msg_printf(MSG_CLASS_LOG, 0, 5, 0, "VT3626 serial number: %d", (int)*vt3626_cfg_word(VT3626_CFG_SERIAL_NUMBER));
  vcm_module_status_set(vt3626_torlib_vcm, 1);
  debug_line("VT3626 initialization completed.");
  sim_reg_write32(VT3626_TIMER_CTRL, sim_reg_read32(VT3626_TIMER_CTRL) & ~VT3626_CTRL_INIT_PENDING);
  return 0;
}

/* ---- exit handler ---------------------------------------------------------------------------- */

/* One pass of serving the host: a master command, host-service slot 0, a link scan. The
 * host services are served only once they were set up. */
static void serve_host(void) {
  if (*vt3626_cfg_word(VT3626_CFG_HOSTSVC_READY) != VT3626_HOSTSVC_READY) return;
  master_cmd_server();
  hsvc_serve_slot(0, NULL);
  if (vt3626_vl_svc_ptr) {
    vt3626_vl_svc_ptr->hold = 1;
    vt3626_vl_background_scan();
    vt3626_vl_svc_ptr->hold = 0;
  }
}

void vt3626_exit(void) {
  static volatile int entered;
  sim_irq_disable();
  /* Entered again from inside its own loop (a fault while serving): nothing is left
   * that could serve. */
  if (entered) vt3626_halt();
  entered = 1;
  msg_error_printf(5, 14, "Application terminated.");
  vDisableVtIrqEnableLinuxIrqs();
  vt3626_led_post_code(VT3626_POST_RUNNING);
  if (*vt3626_cfg_word(VT3626_CFG_OVERTEMPERATURE)) {
    msg_info_printf(5, 0, "(vt3626_exit): ERROR! Overtemperature detected. Shutting down.");
    vt3626_power_down();
  }
  for (;;) {
    /* Board memory is coherent: nothing waits to be written back, so the exit is done
     * from the first pass on. */
    *vt3626_cfg_word(VT3626_CFG_EXIT_DONE) = 1;
    serve_host();
    kthread_service_func();
    sim_cpu_idle();
  }
}

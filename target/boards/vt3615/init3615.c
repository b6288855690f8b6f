/* VT3615 board initialisation (init3615.h): the steps in their fixed order, every report
 * given only with debug bit 0, the registry entries created here, and the boot firmware's
 * version against the one this library needs. */
#include "init3615.h"

#include <stdlib.h>
#include <string.h>

#include "hostsvc.h"
#include "ppcexc.h"
#include "vt3615.h"
#include "vtflash.h"
#include "vtflrec.h"
#include "vtnvdata.h"
#include "vtelog.h"
#include "vtmcom.h"
#include "vtmcr.h"
#include "vtmem.h"
#include "vtmsg.h"
#include "vtstd.h"
#include "vtvcm.h"
#include "zpr_sim.h"

#define MODULE 5
#define CONTROL_REGISTER 0x10000018u
#define CONTROL_BIT_20 0x20u

/* Steps of modules that are not built for this board yet: they run when an image links them. */
extern int xpbint_vcm_register(void) __attribute__((weak));
extern void vtser_vcm_register(void) __attribute__((weak));
extern void xpb_build_basetbl(void) __attribute__((weak));
extern void vt583_check_vt36xx_fw_revision(void) __attribute__((weak));
extern int vt3615_vl_init(void) __attribute__((weak));
extern struct vcm_module_descriptor_struct *vt3615_vl_scanner_init(int32_t parent_id) __attribute__((weak));

uint32_t vt3615_debug;
vcm_module_descriptor_struct *torlib_version_ptr;
static int initialised;

static void report(const char *text) {
  if (vt3615_debug & 1u) msg_info_printf(MODULE, 0, "%s", text);
}

static vcm_module_descriptor_struct *child(int32_t id, const char *name, unsigned major, unsigned minor, unsigned sub,
                                           uint32_t user, uint32_t kind) {
  return vcm_module_register(id, torlib_version_ptr, name, major, minor, sub, VCM_TYPE_RELEASE, 0, 0, user, kind);
}

static void ready(int32_t id, const char *name, unsigned major, unsigned minor, unsigned sub) {
  vcm_module_status_set(child(id, name, major, minor, sub, 0, VCM_KIND_MODULE), 1);
}

static void on_exit_handler(int status, void *argument);

/* The boot firmware's entry gets a data block when it has none and is at most 1.0.2; the
 * required version goes into the root's block and into words 3 and 4 of the firmware's. */
static void firmware_check(void) {
  vcm_module_descriptor_struct *fw = vcm_module_find(VT3615_VCM_FIRMWARE, NULL);
  uint32_t *q = vcm_cfg_malloc(8);
  uint32_t *r = fw ? vcm_memory_ptr_get(fw) : NULL;
  uint32_t r_size = fw ? fw->data_size : 0;
  if (fw && !r && vcm_version_compare(fw, VCM_OLDER | VCM_EQUAL, 1, 0, 2, VCM_TYPE_RELEASE, 0, 0)) {
    r = vcm_cfg_malloc(20);
    if (r) {
      const uint32_t words[3] = {1, 0, vt3615_cfg_section->bfw_prog_counter};
      vt_memcpyx(r, words, sizeof words);
      vcm_memory_ptr_set(fw, r, 20);
      r_size = 20;
    }
  }
  const uint32_t required[2] = {VT3615_FW_REQUIRED_WORD, VT3615_FW_REQUIRED_WORD2};
  if (q) {
    vt_memcpyx(q, required, sizeof required);
    vcm_memory_ptr_set(torlib_version_ptr, q, 8);
  }
  /* A shorter block than five words has no words 3 and 4 to hold the version. */
  if (r && r_size >= 20) vt_memcpyx(r + 3, required, sizeof required);

  if (!vcm_version_compare(fw, VCM_OLDER, 2, 4, 0, VCM_TYPE_ALPHA, 1, 0)) return;
  if (torlib_version_ptr) torlib_version_ptr->user_word = 255;
  char own[32], needed[32];
  vcm_module_version_print(own, torlib_version_ptr);
  vcm_version_print(needed, 2, 4, 0, VCM_TYPE_ALPHA, 1, 0);
  const int loader = vt3615_cfg_section->loader_version != 0;
  if (loader) msg_default_dialog_set(MSG_CLASS_ERROR, 0);
  msg_error_printf(MODULE, 110, "Torlib3615 %s requires at least VT3615 firmware version %s.", own, needed);
  msg_error_printf(MODULE, 130, "Please use Melvor to update the VT3615 firmware.");
  if (loader) msg_default_dialog_set(MSG_CLASS_ERROR, 2);
  exit(1);
}

void vt3615_init(void) {
  if (initialised) {
    report("vt3615_init(): Only the first of multiple calls was actually performed.");
    return;
  }
  vt3615_clocks_init();
  vtmem_init();
  torlib_version_ptr = vcm_module_register(VT3615_VCM_ROOT, NULL, "Torlib3615", 2, 8, 0, VCM_TYPE_RELEASE, 0, 0, 0, 0);
  dlmalloc_init();
  msg_init();
  report("Message module initialized.");
  ts_init(0, 0.0);
  report("Time stamping module initialized.");
  hsvc_init_hostsvc();
  vt3615_cfg_section->kw_cmd_server_valid = vt3615_keyword()[0];
  report("Host services initialized.");
  on_exit(on_exit_handler, NULL);
  vt3615_isr_host_reset_hook = vt3615_isr_host_reset;
  report("Exit handler initialized.");
  /* A board without exception handling would end silently on its first fault. */
  if (ppc_exception_init() != 0) {
    msg_error_printf(MODULE, 15, "vt3615_init(): Exception handling could not be initialized.");
    exit(1);
  }
  vtflash_error_handler();

  vtmem_vcm_register();
  vtstd_vcm_register();
  if (xpbint_vcm_register) xpbint_vcm_register();
  vtmcom_vcm_register();
  ready(4370, "Sub-Interrupt Handling Module", 1, 2, 0);
  vtflash_vcm_register();
  vtnvdata_vcm_register();
  ready(4386, "Word Based Sub-Interrupt Module", 1, 2, 1);
  vtflrec_vcm_register();
  ready(4617, "Generic ECU Interface Module", 1, 0, 3);
  if (vtser_vcm_register) vtser_vcm_register();

  vtflash_init(&vt3615_flash_handle);
  if (vt3615_cfg_section->vtflash_error_state != 0) {
    vtflash_error_handler();
    exit(1);
  }
  firmware_check();

  report("Inizializing XPB-basetable array...");
  if (xpb_build_basetbl) xpb_build_basetbl();
  vt3615_reset_interrupt_flag_bm(0x3FCu);
  child(0x3000, "I/O Board Modules", 0, 0, 0, 6, VCM_KIND_GROUP);
  if (vt583_check_vt36xx_fw_revision) vt583_check_vt36xx_fw_revision();
  if (vt3615_vl_init && vt3615_vl_init() != 0) report("Velolinks initialized.");
  if (vt3615_vl_scanner_init) vt3615_vl_scanner_init(4376);
  if (elog_init() == 0) report("Event Logging module initialized.");
  if (vtmcr_init() == 0) report("Multi Client Ringbuffer module initialized.");

  static const char *const locations[] = {"Application location is undefined.", "Application is located in flash memory.",
                                          "Application is located in RAM."};
  const uint32_t where = vt3615_cfg_section->bs_appl_location;
  msg_printf(MSG_CLASS_LOG, MSG_DIALOG_DEFAULT, MODULE, 0, "%s",
             where < 3 ? locations[where] : "Application location is invalid.");
  msg_printf(MSG_CLASS_LOG, MSG_DIALOG_DEFAULT, MODULE, 0, "VT3615 serial number: %d",
             (int)vt3615_cfg_section->serial_nr);

  vcm_module_status_set(torlib_version_ptr, 1);
  report("VT3615 initialization completed.");
  sim_reg_write32(CONTROL_REGISTER, sim_reg_read32(CONTROL_REGISTER) & ~CONTROL_BIT_20);
  initialised = 1;
}

/* The status exit was given ends the process once the host has asked it to stop. */
static int exit_status;
int vt3615_exit_status(void) { return exit_status; }

static void on_exit_handler(int status, void *argument) {
  (void)argument;
  exit_status = status;
  vt3615_exit();
}

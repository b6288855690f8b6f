/* The unit's board initialisation: clocks, the boot firmware's and the programmable
 * logic's revisions (a secured logic or a boot firmware below 2.7 ends the application
 * before anything else starts), messages and host services, the module and interrupt
 * tables, the registry entries in their order, the flash management, then the exit
 * handler and the power-down service. Reports 200-208 only with debug bit 0. */
#include "init3741.h"

#include <stdlib.h>
#include <string.h>

#include "vt3741.h"
#include "vt3741_modaddr.h"
#include "vtelog.h"
#include "vtmem.h"
#include "vtmsg.h"
#include "vtstd.h"
#include "vtvcm.h"
#include "zpr_sim.h"

#define MODULE 5

/* Steps of the modules the initialisation starts. Weak: the initialisation's own test image
 * brings stand-ins of the flash management (an error at start, a machine that never
 * finishes), and the board's other tests leave the modules out; every model image requires
 * them (zpr_board_vt3741_image), so there they always run, the heap library's set-up on
 * the heap behind the program among them. */
extern int dlmalloc_init(void) __attribute__((weak));
extern int hsvc_init_hostsvc(void) __attribute__((weak));
extern int vtmcr_init(void) __attribute__((weak));
extern int vtflrec_vcm_register(void) __attribute__((weak));
extern int vtnvdata_vcm_register(void) __attribute__((weak));
extern int vtmcom_vcm_register(void) __attribute__((weak));
extern int vtflash_vcm_register(void) __attribute__((weak));
extern void vtser_vcm_register(void) __attribute__((weak));
extern void vtflash_init(void *handle) __attribute__((weak));
extern void vtflash_error_handler(void) __attribute__((weak));
extern char vt3741_flash_handle[] __attribute__((weak));

uint16_t vt3741_debug;
uint16_t vt3741_burn_application_flag;
double vt3741_bus_prd;
static int initialised;
static vcm_module_descriptor_struct *torlib_entry;

static void report(int number, const char *text) {
  if (vt3741_debug & 1u) msg_info_printf(MODULE, number, "%s", text);
}

int vt3741_bfw_is_new(uint32_t word) {
  const unsigned major = (word >> 11) & 0x1Fu, minor = (word >> 7) & 0xFu;
  return major > 1 || (major == 1 && minor > 1);
}

static uint32_t bfw_word(void) { return *(volatile uint32_t *)sim_board_to_ptr(VT3741_BFW_WORD); }

void vt3741_init_register(void) {
  sim_irq_disable();
  if (vt3741_is_newer_hw()) {
    sim_reg_write32(VT3741_INT_MASK32, 0xFFFFFFFFu);
    sim_reg_write32(VT3741_INT_FLAG32, 0xFFFFFFFFu);
    sim_reg_write32(VT3741_INT_VECTOR32, 0);
  } else {
    sim_reg_write16(VT3741_INT_MASK16, 0xFFFFu);
    sim_reg_write16(VT3741_INT_FLAG16, 0xFFFFu);
    sim_reg_write16(VT3741_INT_VECTOR16, 0);
  }
  sim_reg_write16(VT3741_TMR_CMP_LOW, 0xFFFFu);
  sim_reg_write16(VT3741_TMR_CMP_HIGH, 0xFFFFu);
  sim_reg_write16(VT3741_TMR_CTRL, 0);
  vt3741_start_io();
}

void vt3741_read_rtc_starttime(void) {
  uint16_t record[9];
  vt3741_read_rtc(record);
  for (int i = 0; i < 6; ++i) vt3741_cfg_section->rtc_starttime_value[i] = record[1 + i];
  vt3741_cfg_section->rtc_starttime_magic = ZPR_VT3741_RTC_MAGIC;
}

int vt3741_slv_boot_finished(void) {
  vt3741_cfg_section->slv_boot_flag = 0;
  return 0;
}

/* The process has no translation to switch: the machine state's bits are recorded. */
static volatile uint32_t translation_bits = 0x30u;
void vt3741_disable_addr_translation(void) { translation_bits &= ~0x30u; }
void vt3741_enable_addr_translation(void) { translation_bits |= 0x30u; }

/* The newer hardware by the key PROM's version and revision words. */
static int keyprom_newer(void) {
  const uint8_t *k = vt3741_cfg_section->keyprom;
  return zpr_vt3741_is_newer(k[16], k[18]);
}

/* Byte 12 of the data block of a firmware entry: the minimum revision this library needs. */
static void minimum_record(int32_t id, unsigned major, unsigned minor) {
  vcm_module_descriptor_struct *e = vcm_module_find(id, NULL);
  volatile uint8_t *block = e ? vcm_memory_ptr_get(e) : NULL;
  if (!block || e->data_size < 20) return;
  block[12] = (uint8_t)major, block[13] = (uint8_t)minor, block[14] = 0, block[15] = 15;
  block[16] = block[17] = block[18] = block[19] = 0;
}

/* The message shown without its dialog for a loader that asks for none. */
static void loader_error(int number, const char *format, const char *revision, int new_bfw) {
  const int quiet = vt3741_cfg_section->loader_filler > 3 && new_bfw;
  if (quiet) msg_default_dialog_set(MSG_CLASS_ERROR, 0);
  msg_error_printf(MODULE, number, format, revision);
  if (quiet) msg_default_dialog_set(MSG_CLASS_ERROR, 2);
}

/* 1 when the application was ended (the fatal-end hook may return in tests). */
static int firmware_checks(uint32_t word, int new_bfw) {
  struct zpr_vt3741_cfg *c = vt3741_cfg_section;
  if (!vt3741_burn_application_flag && c->system_pld_fw_version[3] == 1) {
    msg_error_printf(MODULE, 1006,
                     "\nThe VT3741 System PLD Firmware has been started in a secured mode. \nIn this mode it is not "
                     "allowed to run real time applications. \nPlease perform a firmware update of the System PLD "
                     "Firmware.");
    vt3741_exit(1);
    return 1;
  }
  if ((word & 0xFF80u) < VT3741_BFW_REQUIRED) {
    loader_error(200, "Bootfirmware rev. %s or higher required. Please update Bootfirmware", "2.7", new_bfw);
    vt3741_exit(1);
    return 1;
  }
  if (!keyprom_newer() || c->loader_filler <= 3 || !new_bfw) return 0;
  static const struct {
    size_t offset;
    uint32_t minimum;
    int number;
    const char *format, *text;
  } parts[] = {
      {offsetof(struct zpr_vt3741_cfg, system_pld_fw_version), 0x900, 217,
       "System PLD firmware rev. %s or higher required. Please update System PLD Firmware", "1.2"},
      {offsetof(struct zpr_vt3741_cfg, host_pld_fw_version), 0x880, 218,
       "Host IF PLD firmware rev. %s or higher required. Please update Host IF PLD firmware", "1.1"},
      {offsetof(struct zpr_vt3741_cfg, host_fw_version), 0x880, 219,
       "Host IF firmware rev. %s or higher required. Please update Host IF firmware", "1.1"},
  };
  for (unsigned i = 0; i < sizeof parts / sizeof parts[0]; ++i) {
    const volatile uint16_t *w = (const volatile uint16_t *)((const volatile uint8_t *)c + parts[i].offset);
    const uint32_t revision = (((uint32_t)w[0] << 11) | ((uint32_t)w[1] << 7)) & 0xFF80u;
    if (revision < parts[i].minimum) loader_error(parts[i].number, parts[i].format, parts[i].text, 1);
  }
  return 0;
}

static vcm_module_descriptor_struct *parent(void) { return vcm_module_find(VCM_ID_TORLIB, NULL); }

static void ready(int32_t id, const char *name, unsigned major, unsigned minor, unsigned sub) {
  vcm_module_status_set(vcm_module_register(id, parent(), name, major, minor, sub, VCM_TYPE_RELEASE, 0, 0, 0, 0), 1);
}

static void on_exit_handler(int status, void *argument);

void vt3741_init(void) {
  if (initialised) {
    report(206, "vt3741_init():Only the first of multiple calls was actually performed.");
    return;
  }
  initialised = 1;
  struct zpr_vt3741_cfg *c = vt3741_cfg_section;
  c->comm_flag = ZPR_VT3741_CF_BOARD_INIT;
  vt3741_IO_cfg_section = sim_board_to_ptr(c->io_config_addr);
  vt3741_bb_IO_cfg_section = c->bb_io_cfg;
  vt3741_init_register();

  vt3741_bus_clck = (double)c->bus_clock;
  vt3741_bus_prd = 1.0 / vt3741_bus_clck;
  vt3741_decr_frq = vt3741_bus_clck * 0.25;
  vt3741_decr_prd = vt3741_bus_prd * 4.0;

  uint32_t word = bfw_word();
  vt3741_read_rtc_starttime();
  const int new_bfw = vt3741_bfw_is_new(word);
  if (!new_bfw) c->MallocSecStart = c->MallocSecPtr = VT3741_OLD_MALLOC_AREA;
  vtmem_init();
  if (new_bfw) {
    torlib_entry = vcm_module_register(VCM_ID_TORLIB, NULL, "Torlib3741", 3, 1, 1, VCM_TYPE_RELEASE, 0, 0, 0, 0);
    minimum_record(4128, 2, 7);
    if (keyprom_newer()) {
      minimum_record(4130, 1, 2);
      minimum_record(4131, 1, 1);
      minimum_record(4132, 1, 1);
    }
  }

  word = bfw_word();
  if (dlmalloc_init) dlmalloc_init();
  msg_init();
  if (firmware_checks(word, new_bfw)) return;

  report(201, "Message module initialized");
  if (hsvc_init_hostsvc) hsvc_init_hostsvc();
  c->kw_cmd_server_valid = ZPR_VT3741_CMD_SERVER_VALID;
  report(202, "Host services initialized");
  vt3741_init_module_address();
  report(204, "Module address table initialized");
  vt3741_init_int_descriptor();
  report(203, "Interrupt descriptor table initialized");
  ts_init(0, 0.0);
  report(205, "Time stamping module initialized");
  elog_init();
  report(207, "Event Logging module initialized");
  if (vtmcr_init) vtmcr_init();
  report(208, "Multi Client Ringbuffer module initialized");

  vtmem_vcm_register();
  vtstd_vcm_register();
  if (vtflrec_vcm_register) vtflrec_vcm_register();
  if (vtnvdata_vcm_register) vtnvdata_vcm_register();
  if (vtmcom_vcm_register) vtmcom_vcm_register();
  ready(4370, "Sub-Interrupt Handling Module", 1, 2, 0);
  ready(4386, "Word Based Sub-Interrupt Module", 1, 2, 1);
  if (vtflash_vcm_register) vtflash_vcm_register();
  ready(4617, "Generic ECU Interface Module", 1, 0, 3);
  if (vtser_vcm_register) vtser_vcm_register();

  if (vtflash_init && vt3741_flash_handle) {
    vtflash_init(vt3741_flash_handle);
    if (c->vtflash_error_state != 0) {
      if (vtflash_error_handler) vtflash_error_handler();
      vt3741_exit(1);
      return;
    }
  }

  on_exit(on_exit_handler, NULL);
  vt3741_isr_host_reset_hook = vt3741_isr_host_reset;
  vt3741_set_interrupt_vector(VT3741_POWER_DOWN_LINE, vt3741_isr_power_down, 1);
  vt3741_exception_init();

  static const char *const locations[] = {"Application location is undefined.", "Application is located in flash memory.",
                                          "Application is located in RAM."};
  const uint32_t where = c->sel_flag;
  msg_printf(MSG_CLASS_LOG, MSG_DIALOG_DEFAULT, MODULE, 0, "%s",
             where < 3 ? locations[where] : "Application location is invalid.");
  msg_printf(MSG_CLASS_LOG, MSG_DIALOG_DEFAULT, MODULE, 0, "VT3741 serial number: %d", (int)c->serial_nr);

  vcm_module_status_set(torlib_entry, 1);
  vt3741_enable_hardware_int(VT3741_HOST_LINE);
  report(200, "Vt3741 initialization completed");
  c->cn_runstate = VT3741_RUNSTATE_RUNNING;
}

static int exit_status;
int vt3741_exit_status(void) { return exit_status; }

static void on_exit_handler(int status, void *argument) {
  (void)argument;
  exit_status = status;
  vt3741_exit_handler();
}

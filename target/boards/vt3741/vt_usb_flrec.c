/* The USB flight recorder: the variable table and the data FIFO at their fixed addresses,
 * the admin record in the version registry, and the value writes with their time and
 * lost-values records. A write takes its room for every record it is about to put, so a
 * full FIFO loses only values (counted for the next lost-values record), never a time
 * record whose absence would misdate everything after it. */
#include "vt_usb_flrec.h"

#include <string.h>

#include "vt3741.h"
#include "vtmsg.h"
#include "vtstd.h"
#include "vtvcm.h"
#include "zpr_sim.h"

vt_flrec_usb_state gVtFlRecUsb;
volatile int gUsbFlightRecorderActive;
VtFlrecUsbAdmin vtflrec_usb_admin;
double (*vtflrec_usb_time)(void) = ts_time_read;

void vtflrec_usb_ticks(double t, uint32_t *high, uint32_t *low) {
  double h = (double)(uint32_t)(t / ZPR_USBFLREC_HIGH_PERIOD);
  *high = (uint32_t)h;
  *low = (uint32_t)((t - h * ZPR_USBFLREC_HIGH_PERIOD) / ZPR_USBFLREC_TICK);
}

static uint8_t *entry(uint32_t index) { return gVtFlRecUsb.table + (size_t)index * ZPR_USBFLREC_ENTRY_SIZE; }

/* The clock's first seven fields as bytes from the low end, the mark in the top byte. */
static void date_time_words(uint32_t words[2]) {
  uint16_t rtc[9];
  vt3741_read_rtc(rtc);
  words[0] = (uint32_t)(rtc[0] & 0xFFu) | (uint32_t)(rtc[1] & 0xFFu) << 8 | (uint32_t)(rtc[2] & 0xFFu) << 16 |
             (uint32_t)(rtc[3] & 0xFFu) << 24;
  words[1] = (uint32_t)(rtc[4] & 0xFFu) | (uint32_t)(rtc[5] & 0xFFu) << 8 | (uint32_t)(rtc[6] & 0xFFu) << 16 |
             (uint32_t)ZPR_USBFLREC_DATE_MARK << 24;
}

int vtflrec_usb_initialize(uint16_t mode, uint16_t variables) {
  if (!vt3741_is_newer_hw()) {
    vt3741_msg_error(VTFLREC_USB_MSG_MODULE, VTFLREC_USB_HW_MSG, "The hardware version does not support remote in");
    vt3741_exit(1);
    return -1; /* only when a test took the end back */
  }
  if (mode > 1) return VTFLREC_USB_BAD_MODE;
  if (variables < 1 || variables > ZPR_USBFLREC_ENTRIES) return VTFLREC_USB_BAD_NUMBER;
  if (gVtFlRecUsb.initialized) return VTFLREC_USB_ALREADY_INITIALIZED;

  gVtFlRecUsb.table = sim_board_to_ptr(ZPR_USBFLREC_TABLE);
  memset32(gVtFlRecUsb.table, 0xFFFFFFFFu, ZPR_USBFLREC_TABLE_SIZE);
  gVtFlRecUsb.fifo = vtflrec_usb_fifo_init(ZPR_USBFLREC_DATA_FIFO_SIZE, sim_board_to_ptr(ZPR_USBFLREC_DATA_FIFO));
  gVtFlRecUsb.variables = 0;
  gVtFlRecUsb.failed_writes = 0;
  gVtFlRecUsb.last_high = gVtFlRecUsb.last_half = 0;
  vtflrec_usb_ticks(vtflrec_usb_time(), &gVtFlRecUsb.start_high, &gVtFlRecUsb.start_low);

  VtFlrecUsbAdmin *a = &vtflrec_usb_admin;
  a->mode = mode;
  a->variables = variables;
  a->table = ZPR_USBFLREC_TABLE;
  a->data_fifo = ZPR_USBFLREC_DATA_FIFO;
  date_time_words(a->date_time);
  vcm_module_descriptor_struct *e =
      vcm_module_register(ZPR_USBFLREC_VCM_ID, NULL, "USB Flight Recorder", 1, 0, 0, 15, 0, 0, 0, 0);
  void *copy = vcm_cfg_malloc(sizeof *a);
  if (e && copy) {
    memcpy(copy, a, sizeof *a);
    vcm_memory_ptr_set(e, copy, sizeof *a);
  }
  gVtFlRecUsb.initialized = 1;
  gUsbFlightRecorderActive = 1;
  return VTFLREC_USB_OK;
}

/* The name of entry index, as stored (16-bit words, first character in the high byte). */
static void name_get(uint32_t index, char out[ZPR_USBFLREC_NAME_BYTES]) {
  const volatile uint16_t *w = (const volatile uint16_t *)(entry(index) + ZPR_USBFLREC_ENTRY_NAME);
  for (uint32_t k = 0; k < ZPR_USBFLREC_NAME_BYTES / 2; ++k) {
    out[2 * k] = (char)(w[k] >> 8);
    out[2 * k + 1] = (char)w[k];
  }
}

int vtflrec_usb_add_variable(const char *name, uint16_t data_type, uint16_t *id) {
  if (!gVtFlRecUsb.initialized) return VTFLREC_USB_NOT_INITIALIZED;
  if (gVtFlRecUsb.variables >= ZPR_USBFLREC_MAX_VARIABLES) {
    msg_info_printf(VTFLREC_USB_MSG_MODULE, 0, "The maximum number of flight recorder variables has been exceeded!");
    return VTFLREC_USB_TABLE_FULL;
  }
  char cut[ZPR_USBFLREC_NAME_BYTES];
  memset(cut, 0, sizeof cut);
  for (uint32_t i = 0; name && i < ZPR_USBFLREC_NAME_MAX && name[i]; ++i) cut[i] = name[i];
  for (uint32_t i = 0; i < gVtFlRecUsb.variables; ++i) {
    char stored[ZPR_USBFLREC_NAME_BYTES];
    name_get(i, stored);
    if (memcmp(stored, cut, sizeof cut) == 0) return VTFLREC_USB_NAME_TAKEN;
  }
  uint32_t n = gVtFlRecUsb.variables;
  uint8_t *e = entry(n);
  *(volatile uint16_t *)(e + ZPR_USBFLREC_ENTRY_TYPE_ID) = (uint16_t)(data_type << 8 | ((n + 1) & 0xFFu));
  volatile uint16_t *w = (volatile uint16_t *)(e + ZPR_USBFLREC_ENTRY_NAME);
  for (uint32_t k = 0; k < ZPR_USBFLREC_NAME_BYTES / 2; ++k)
    w[k] = (uint16_t)((uint8_t)cut[2 * k] << 8 | (uint8_t)cut[2 * k + 1]);
  gVtFlRecUsb.variables = n + 1;
  if (id) *id = (uint16_t)(n + 1);
  return VTFLREC_USB_OK;
}

int vtflrec_usb_write(uint16_t id, const void *value) {
  if (id > ZPR_USBFLREC_MAX_VARIABLES) {
    msg_info_printf(VTFLREC_USB_MSG_MODULE, 0, "The index = %d of the variable is invalid, has to be between 0 and %d!",
                    id, ZPR_USBFLREC_MAX_VARIABLES);
    return VTFLREC_USB_BAD_ID;
  }
  if (!gVtFlRecUsb.initialized) return VTFLREC_USB_NOT_INITIALIZED;
  uint32_t now_high, now_low;
  vtflrec_usb_ticks(vtflrec_usb_time(), &now_high, &now_low);
  uint32_t low = now_low - gVtFlRecUsb.start_low;
  uint32_t high = now_high - gVtFlRecUsb.start_high - (now_low < gVtFlRecUsb.start_low ? 1u : 0u);
  uint32_t half = low & 0x80000000u;
  /* A time record is due when the low word crossed into the other half, or when the high
   * word moved although the half is the same again (a writer silent for 2^32 ticks). */
  int time_due = half != gVtFlRecUsb.last_half || high != gVtFlRecUsb.last_high;

  uint32_t records[6], n = 0;
  if (time_due) {
    records[n++] = high;
    records[n++] = ZPR_USBFLREC_TIME_TAG | (half ? ZPR_USBFLREC_TIME_HALF : 0u);
  }
  if (gVtFlRecUsb.failed_writes) {
    records[n++] = (gVtFlRecUsb.failed_writes >> 1) + 1u;
    records[n++] = ZPR_USBFLREC_LOST_TAG | zpr_usbflrec_t24(low);
  }
  memcpy(&records[n++], value, 4);
  records[n++] = (uint32_t)id << 24 | zpr_usbflrec_t24(low);
  if (vtflrec_usb_fifo_free(gVtFlRecUsb.fifo) < n / 2) {
    ++gVtFlRecUsb.failed_writes;
    return VTFLREC_USB_FIFO_FULL;
  }
  vtflrec_usb_fifo_write(gVtFlRecUsb.fifo, n / 2, records);
  if (time_due) {
    gVtFlRecUsb.last_high = high;
    gVtFlRecUsb.last_half = half;
  }
  gVtFlRecUsb.failed_writes = 0;
  return VTFLREC_USB_OK;
}

int vtflrec_usb_write_int32(uint16_t id, int32_t value) { return vtflrec_usb_write(id, &value); }
int vtflrec_usb_write_float32(uint16_t id, float value) { return vtflrec_usb_write(id, &value); }

void vtflrec_usb_reset(void) {
  memset(&gVtFlRecUsb, 0, sizeof gVtFlRecUsb);
  gUsbFlightRecorderActive = 0;
  pMsgFifo = NULL;
}

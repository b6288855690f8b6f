/* The USB flight recorder's processor side: the model enters named variables and writes
 * time-stamped 4-byte values into the data FIFO that the USB controller empties onto its
 * stick; the controller's messages come back through the message FIFO, which the
 * background loop prints. Layouts in zpr_usbflrec_abi.h. */
#ifndef ZPR_VT_USB_FLREC_H
#define ZPR_VT_USB_FLREC_H

#include <stddef.h>
#include <stdint.h>

#include "zpr_usbflrec_abi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- fixed-size FIFO -------------------------------------------------------------------- */

typedef struct zpr_fixedsize_fifo vt_fixedsize_fifo;

vt_fixedsize_fifo *vt_fixedsize_fifo_init(uint32_t area_size, void *area, uint32_t element_size);
int vt_fixedsize_fifo_is_initialized(uint32_t area_size, const void *area, uint32_t element_size);
vt_fixedsize_fifo *vt_fixedsize_fifo_open(void *area);
uint32_t vt_fixedsize_fifo_write(vt_fixedsize_fifo *fifo, uint32_t n, const void *source);
uint32_t vt_fixedsize_fifo_read(vt_fixedsize_fifo *fifo, uint32_t n, void *destination);
uint32_t vt_fixedsize_fifo_free(const vt_fixedsize_fifo *fifo);
uint32_t vt_fixedsize_fifo_available(const vt_fixedsize_fifo *fifo);

/* The data FIFO: 8-byte elements. */
vt_fixedsize_fifo *vtflrec_usb_fifo_init(uint32_t area_size, void *area);
#define vtflrec_usb_fifo_is_initialized(size, area) vt_fixedsize_fifo_is_initialized(size, area, 8u)
#define vtflrec_usb_fifo_open vt_fixedsize_fifo_open
#define vtflrec_usb_fifo_write vt_fixedsize_fifo_write
#define vtflrec_usb_fifo_read vt_fixedsize_fifo_read
#define vtflrec_usb_fifo_free vt_fixedsize_fifo_free
#define vtflrec_usb_fifo_available vt_fixedsize_fifo_available

void memset32(void *address, uint32_t value, uint32_t byte_count);

/* ---- recorder --------------------------------------------------------------------------- */

enum {
  VTFLREC_USB_OK = 0,
  VTFLREC_USB_TABLE_FULL = 1,
  VTFLREC_USB_ALREADY_INITIALIZED = 2,
  VTFLREC_USB_NAME_TAKEN = 3,
  VTFLREC_USB_FIFO_FULL = 4,
  VTFLREC_USB_BAD_ID = 5,
  VTFLREC_USB_BAD_MODE = 6,
  VTFLREC_USB_BAD_NUMBER = 7,
  VTFLREC_USB_NOT_INITIALIZED = 8 /* ours: a call before vtflrec_usb_initialize */
};
#define VTFLREC_USB_MSG_MODULE 5
#define VTFLREC_USB_HW_MSG 1000

typedef struct vt_flrec_usb_state {
  int initialized;
  uint32_t variables;
  uint32_t failed_writes;
  uint32_t start_high, start_low;
  uint32_t last_high, last_half;
  vt_fixedsize_fifo *fifo;
  uint8_t *table;
} vt_flrec_usb_state;

extern vt_flrec_usb_state gVtFlRecUsb;
extern volatile int gUsbFlightRecorderActive;
extern vt_fixedsize_fifo *pMsgFifo;
extern VtFlrecUsbAdmin vtflrec_usb_admin;

int vtflrec_usb_initialize(uint16_t mode, uint16_t variables);
int vtflrec_usb_add_variable(const char *name, uint16_t data_type, uint16_t *id);
int vtflrec_usb_write(uint16_t id, const void *value);
int vtflrec_usb_write_int32(uint16_t id, int32_t value);
int vtflrec_usb_write_float32(uint16_t id, float value);

/* The elapsed time in 80 ns ticks for a time in seconds (tests and the time source). */
void vtflrec_usb_ticks(double seconds, uint32_t *high, uint32_t *low);
/* Seconds since the time-stamp origin; tests may point it elsewhere. */
extern double (*vtflrec_usb_time)(void);

/* ---- message service -------------------------------------------------------------------- */

int vt_usb_flrec_msg_init(int attach_flag);
int vt_usb_flrec_msg_send(uint32_t message_class, uint32_t number, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
int vt_usb_flrec_msg_receive(struct zpr_usbflrec_msg *out);
void vt_usb_flrec_msg_background(void);
#define VT_USB_FLREC_MSG_PER_PASS 3

/* Only for tests: back to the state before initialisation. */
void vtflrec_usb_reset(void);

#ifdef __cplusplus
}
#endif
#endif

/* Messages of the USB controller: 120-byte elements in the message FIFO, which the
 * background loop takes (at most three a pass, so a flood cannot hold the loop) and prints
 * under the recorder's module number. A text is taken only within its 112-byte field and
 * always printed terminated, whatever the controller left in it. */
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "vt_usb_flrec.h"
#include "vtmsg.h"
#include "zpr_sim.h"

vt_fixedsize_fifo *pMsgFifo;

static void *msg_area(void) { return sim_board_to_ptr(ZPR_USBFLREC_MSG_FIFO); }

int vt_usb_flrec_msg_init(int attach_flag) {
  if (attach_flag == 0 &&
      vt_fixedsize_fifo_is_initialized(ZPR_USBFLREC_MSG_FIFO_SIZE, msg_area(), ZPR_USBFLREC_MSG_SIZE))
    pMsgFifo = vt_fixedsize_fifo_open(msg_area());
  else pMsgFifo = vt_fixedsize_fifo_init(ZPR_USBFLREC_MSG_FIFO_SIZE, msg_area(), ZPR_USBFLREC_MSG_SIZE);
  return 0;
}

int vt_usb_flrec_msg_send(uint32_t message_class, uint32_t number, const char *format, ...) {
  if (!pMsgFifo) vt_usb_flrec_msg_init(0);
  struct zpr_usbflrec_msg m;
  memset(&m, 0, sizeof m);
  m.message_class = message_class;
  m.number = number;
  va_list args;
  va_start(args, format);
  vsnprintf(m.text, ZPR_USBFLREC_MSG_TEXT_MAX + 1, format, args);
  va_end(args);
  m.text[ZPR_USBFLREC_MSG_TEXT - 2] = '~';
  return vt_fixedsize_fifo_write(pMsgFifo, 1, &m) == 1 ? 0 : -1;
}

int vt_usb_flrec_msg_receive(struct zpr_usbflrec_msg *out) {
  if (!pMsgFifo) return -1;
  return vt_fixedsize_fifo_read(pMsgFifo, 1, out) == 1 ? 0 : -1;
}

void vt_usb_flrec_msg_background(void) {
  if (!gUsbFlightRecorderActive) return;
  if (!pMsgFifo) vt_usb_flrec_msg_init(0);
  for (int k = 0; k < VT_USB_FLREC_MSG_PER_PASS; ++k) {
    struct zpr_usbflrec_msg m;
    if (vt_usb_flrec_msg_receive(&m) != 0) return;
    char text[ZPR_USBFLREC_MSG_TEXT + 1];
    memcpy(text, m.text, ZPR_USBFLREC_MSG_TEXT);
    text[ZPR_USBFLREC_MSG_TEXT] = 0;
    int number = (int)m.number;
    if (m.message_class == ZPR_USBFLREC_MSG_WARNING) msg_warning_set(VTFLREC_USB_MSG_MODULE, number, text);
    else if (m.message_class == ZPR_USBFLREC_MSG_ERROR) msg_error_set(VTFLREC_USB_MSG_MODULE, number, text);
    else msg_info_set(VTFLREC_USB_MSG_MODULE, number, text);
  }
}

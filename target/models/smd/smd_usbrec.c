/* Custom code of smd's USB flight-recorder blocks. MdlStart runs again before every run
 * after a stop, while the recorder stays set up for the application's lifetime: a
 * variable entered once keeps its id, so the second start enters nothing. */
#include "smd_usbrec.h"

#include "smd.h"
#include "vt_usb_flrec.h"
#include "vtmsg.h"

uint16_t smd_usbrec_ids[3];

static const char *const names[3] = {"Plant/Position", "Plant/Velocity", "Plant/Acceleration"};

void smd_usbrec_start(void) {
  int rc = vtflrec_usb_initialize(0, 3);
  if (rc != VTFLREC_USB_OK && rc != VTFLREC_USB_ALREADY_INITIALIZED) {
    msg_warning_printf(VTFLREC_USB_MSG_MODULE, 0, "USB flight recorder not set up (%d)", rc);
    return;
  }
  for (int i = 0; i < 3; ++i) {
    if (smd_usbrec_ids[i]) continue;
    rc = vtflrec_usb_add_variable(names[i], ZPR_USBFLREC_TYPE_FLOAT32, &smd_usbrec_ids[i]);
    if (rc != VTFLREC_USB_OK)
      msg_warning_printf(VTFLREC_USB_MSG_MODULE, 0, "USB flight recorder: %s not entered (%d)", names[i], rc);
  }
}

/* A full FIFO loses the value; the recorder counts it for its next lost-values record. */
void smd_usbrec_outputs(void) {
  const real_T values[3] = {smd_Position, smd_Velocity, smd_Acceleration};
  for (int i = 0; i < 3; ++i)
    if (smd_usbrec_ids[i]) (void)vtflrec_usb_write_float32(smd_usbrec_ids[i], (float)values[i]);
}

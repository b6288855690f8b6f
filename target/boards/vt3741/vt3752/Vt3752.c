/* The VT3752 extended I/O module layer: the module check, interrupt class and receiver; the
 * ADC and digital I/O blocks' parts are Adc3752Tp1.c and Dio3752Tp1.c. Message texts are
 * kept as the module's documentation gives them ("intalled", "receiverallocation",
 * "notfound"): host tools match them. */
#include "vt3752.h"

#include "fpga3741tp1.h"
#include "vt3741.h"
#include "vt3741_modaddr.h"
#include "vtmsg.h"
#include "vtsint.h"
#include "vtsint3615.h"
#include "zpr_vt3741_abi.h"

#define M VT3752_MSG_MODULE

int Vt3752InitDone[16];

static unsigned slot_of(uint32_t module) { return VT3741_MODULE_SLOT(module); }

static void stop(int number, const char *text) {
  msg_error_printf(M, number, "%s", text);
  vt3741_exit(1);
}

static void sint_write(void *user, uint32_t base, uint32_t index, uint32_t value) {
  vt3741_dpm_write_fcn(user, base, index, value);
}
static uint32_t sint_read(void *user, uint32_t base, uint32_t index) { return vt3741_dpm_read_fcn(user, base, index); }

/* An address outside the module windows or a slot without an FPGA module of variant 1 is
 * refused before any of its registers is read. */
static int fitted(uint32_t module) {
  const unsigned slot = slot_of(module);
  return (module & 0x6000000u) && (vt3741_IO_cfg_section[ZPR_VT3741_IO_TYPE + slot] & 0xFFu) == 112 &&
         vt3741_IO_cfg_section[ZPR_VT3741_IO_VARIANT + slot] == 1;
}

void vt_3752_init(uint32_t module) {
  const unsigned slot = slot_of(module);
  if (Vt3752InitDone[slot]) return;
  if (!fitted(module)) {
    msg_error_printf(M, 7, "Failed to execute %s function: no FPGA Type 1 module at ModuleAddr = 0x%08x.",
                     "vt_3752_init", module);
    vt3741_exit(1);
    return;
  }
  uint32_t id[2] = {0, 0}; /* low, high */
  fpga_tp1_get_appl_id(module, id);
  if (id[1] != VT3752_APPL_ID_HIGH || id[0] != VT3752_APPL_ID_LOW) {
    stop(1, "The required extended IO firmware is not intalled on the FPGA Type 1 module.");
    return;
  }
  const int rc = vt3741_virtual_class_set(module, VT3752_CLASS, 1);
  if (rc == 5) stop(2, "There is no hardware interrupt line registered for the FPGA Type 1 module.");
  else if (rc == 7) stop(3, "The specified hardware interrupt line is not connected to a FPGA Type 1 module.");
  else if (rc != 0) vt3741_exit(1);
  if (rc != 0) return;
  vtsint_receiver_struct *r = vtsint_define_int_receiver_function(
      VT3752_SUBINTS, VT3752_SUBINT_FLAG_WORD, VT3752_SUBINT_ACK_WORD, VT3752_SUBINT_FLAG_WORD,
      (void *)(uintptr_t)module, 16, sint_write, sint_read, VTSINT_MODE_CLEAR, VTSINT_ACK_FPGA);
  if (!r) {
    msg_error_printf(M, 5, "Failed to execute %s function because of a sub-interrupt receiverallocation error.",
                     "receiver_init");
    vt3741_exit(1);
    return;
  }
  uint16_t line = 0;
  if (vt3741_get_hw_interrupt_by_index(module, 1, &line) != 0) {
    msg_error_printf(M, 6, "Failed to execute %s function, hardware interrupt line %d notfound.", "receiver_init", 1);
    vt3741_exit(1);
    return;
  }
  VtIntDescriptor *d = vt3741_get_int_descriptor_ptr(line);
  if (d) d->receiver = r;
  Vt3752InitDone[slot] = 1;
}

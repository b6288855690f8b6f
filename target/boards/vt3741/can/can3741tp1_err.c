/* The CAN driver's error handler: a code becomes a message of module 16 named by the
 * failing function and the slot, and nearly every code ends the application. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "can3741_priv.h"

/* Looks a code up in a table, builds a message format around the text found, prints it with the
   module numbers of the slot and, unless the entry says otherwise, ends the application. A code
   without an entry is fatal too. The table's texts supply the conversions and the handler the
   matching arguments, so the two have to change together. can_tp1_error_read stands apart: it
   fetches the slave's own error state and translates it for its caller. */
struct code_text {
  int code, number, fatal;
  const char *text;
};

/* code is what callers pass and number is what the message carries, and they can differ: 7 is
   shown as 106 and 124 as 109. Only 153, 154 and 155 let the application go on. A text with two %d
   takes variant and ordinal, while 100 and 110 have a single one for a place number. */
static const struct code_text codes[] = {
    {1, 101, 1, "memory (CAN_Tp%d_M%d): Allocation error on master."},
    {2, 102, 1, "queue (CAN_Tp%d_M%d): Illegal communication queue."},
    {3, 103, 1, "index (CAN_Tp%d_M%d): Illegal function index."},
    {4, 4, 1, "queue (CAN_Tp%d_M%d): Master to slave overflow."},
    {7, 106, 1, "slave (CAN_Tp%d_M%d): Not responding."},
    {8, 107, 1, "slave (CAN_Tp%d_M%d): Memory allocation error."},
    {9, 108, 1, "queue (CAN_Tp%d_M%d): Slave to master overflow."},
    {100, 100, 1, "slave: No Can_Tp1 on module place %d."},
    {101, 101, 1, "memory (CAN_Tp%d_M%d): Allocation error on master."},
    {105, 105, 1, "subint (CAN_Tp%d_M%d): Init failed by master."},
    {106, 106, 1, "slave (CAN_Tp%d_M%d): Not responding."},
    {109, 109, 1, "slave (CAN_Tp%d_M%d):"},
    {110, 110, 1, "slave: No %d. CAN_TP1 module available."},
    {121, 121, 1, "baudrate (CAN_Tp%d_M%d): Too low (min. 10 kBaud @ 24/64 MHz or 11.25 kBaud @ 36 MHz)!"},
    {122, 122, 1, "baudrate (CAN_Tp%d_M%d): Too high (max. 1000000 Baud)!"},
    {123, 123, 1, "channel (CAN_Tp%d_M%d): Use range 0..1!"},
    {124, 109, 1, "slave (CAN_Tp%d_M%d):"},
    {140, 140, 1, "format (CAN_Tp%d_M%d): Wrong format."},
    {141, 141, 1, "subint (CAN_Tp%d_M%d): Use range 0...14 !"},
    {142, 142, 1, "subint (CAN_Tp%d_M%d): Used for busoff!"},
    {143, 143, 1, "id (CAN_Tp%d_M%d): Illegal id or id conflict."},
    {144, 144, 1, "CAN_Tp%d_M%d: Too much messages (max. 100)!"},
    {145, 145, 1, "starttime (CAN_Tp%d_M%d): Too high (max. 420s)!"},
    {146, 146, 1, "rep. time (CAN_Tp%d_M%d): Too high (max. 100s)!"},
    {147, 147, 1, "rep. time (CAN_Tp%d_M%d): Too low!"},
    {148, 148, 1, "timeout (CAN_Tp%d_M%d): Too high (max. 100s)!"},
    {149, 149, 1, "timeout (CAN_Tp%d_M%d): Too low!"},
    {150, 150, 1, "CAN_Tp%d_M%d: No RM mailbox free (max. 10)!"},
    {151, 151, 1, "CAN_Tp%d_M%d: RQTX message wasn't registered!"},
    {152, 152, 1, "canCh (CAN_Tp%d_M%d): The CAN channel wasn't initialized."},
    {153, 153, 0, "TX queue (CAN_Tp%d_M%d): Not initialized!"},
    {154, 154, 0, "CAN_Tp%d_M%d: TX message is not registered!"},
    {155, 155, 0, "CAN_Tp%d_M%d: Not a TX message!"},
    {156, 156, 1, "CAN_Tp%d_M%d: CANTp1 does not allow this frequency!"},
    {157, 157, 1, "CAN_Tp%d_M%d: Illegal CPU frequency."},
    {158, 158, 1, "CAN_Tp%d_M%d: Illegal firmware."},
    {200, 200, 1, "slave(CAN_Tp%d_M%d):Not connected to HwInterrupt"},
    {201, 201, 1, " (CAN_Tp%d_M%d): Time value too low!"},
    {202, 202, 1, " (CAN_Tp%d_M%d): Time value too high!"},
};

/* Only the low 4 bits of slot are used, which keeps the table offset within 0 to 15. Either output
   pointer may be null. */
void can_tp1_module_numbers(int slot, int *variant, int *ordinal) {
  const unsigned s = (unsigned)slot & 15u;
  const uint16_t v = vt3741_IO_cfg_section[ZPR_VT3741_IO_VARIANT + s];
  if (variant) *variant = v;
  if (ordinal) *ordinal = vt3741_get_current_module_number(CAN_TP1_MODULE_TYPE, v, s);
}

/* Code 0 returns at once without a message, so a result can be passed on unchecked. Non-fatal
   codes come back to the caller; for the others vt3741_exit is called first, after the lock is
   released. */
int can_tp1_error_handler(int slot, int code, const char *function) {
  if (code == 0) return 0;
  uint32_t l = vt3741_lock();
  int variant = 0, ordinal = 0;
  can_tp1_module_numbers(slot, &variant, &ordinal);
  const struct code_text *c = NULL;
  for (size_t k = 0; k < sizeof codes / sizeof codes[0] && !c; ++k)
    if (codes[k].code == code) c = &codes[k];
  const int number = c ? c->number : code, fatal = c ? c->fatal : 1;
  /* The function name is an argument of the format, never part of it. */
  char *format = malloc(CAN3741_MSG_TEXT);
  /* Without memory for the format the message is a literal one, and the handler exits whatever the
     code was. */
  if (!format) {
    msg_error_printf(CAN_TP1_MSG_MODULE, 1, "memory (CAN_Tp%d_M%d): Allocation error on master.", variant, ordinal);
    vt3741_unlock(l);
    vt3741_exit(1);
    return 1;
  }
  /* The doubled percent signs survive as conversions for the function name and the slot, so code
     123 gives the format "%s(%d,..) channel (CAN_Tp%d_M%d): Use range 0..1!". */
  snprintf(format, CAN3741_MSG_TEXT, "%%s(%%d,..) %s", c ? c->text : "Unknown error!");
  if (code == 124) msg_default_dialog_set(3, 0);
  /* These two texts get the place counted from 1, so slot 0 is shown as 1. */
  if (code == 100 || code == 110)
    msg_error_printf(CAN_TP1_MSG_MODULE, number, format, function ? function : "", slot, slot + 1);
  else if (c) msg_error_printf(CAN_TP1_MSG_MODULE, number, format, function ? function : "", slot, variant, ordinal);
  else msg_error_printf(CAN_TP1_MSG_MODULE, number, format, function ? function : "", slot);
  if (code == 109 || code == 124) {
    msg_error_printf(CAN_TP1_MSG_MODULE, 109, "Firmware rev. %d.%d or higher required.", 2, 8);
    msg_error_printf(CAN_TP1_MSG_MODULE, 109,
                     "Refer to <VANTOR_ROOT>\\Vt3741\\CAN_Tp1\\Firmware\\VT3741CAN_Tp1_FW%d_%d_x_Prg.txt.", 2, 8);
  }
  free(format);
  vt3741_unlock(l);
  if (fatal) vt3741_exit(1);
  return code;
}

/* Reads and clears under one lock, so no other holder of the lock gets in between. Slave code 8
   becomes 107, 9 becomes 108 and 10 stays 10; another non-zero code is cleared as well but
   returned as 0. */
int can_tp1_error_read(uint32_t address, int queue) {
  const int slot = CAN3741_SLOT(address);
  uint32_t l = vt3741_lock();
  int code = 0;
  vtmcom_slave_error_read(can_tp1_task_list[slot], (uint32_t)queue, &code);
  if (code != 0) vtmcom_slave_error_clear(can_tp1_task_list[slot], (uint32_t)queue);
  vt3741_unlock(l);
  return code == 8 ? 107 : code == 9 ? 108 : code == 10 ? 10 : 0;
}

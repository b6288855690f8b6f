/* The VT3615's slave codes: the 16-bit error codes the unit's slave application returns.
 * A code of the known list is reported with its own text, one of the general list with the
 * general text, both with the code as message number; every other code as unknown (30989).
 * The texts stand as the unit firmware's documentation gives them, misspellings included. */
#include <stddef.h>

#include "vtrxcu.h"

/* Turns a slave's error code into a message number and a format text and hands both to vtrxcu_msg.
   The lookup tries the table of single codes first, then the table of ranges, and returns NULL
   when neither has the code. The reporting call derives the slot from the handle's channel, runs
   the lookup and supplies the arguments that the chosen text needs. Both tables are constant; the
   state left behind is VtRxcuSlotNoInfo, which each report overwrites with its slot code. */
#define UNKNOWN_NUMBER 30989
/* Unlike the table texts, this one takes two arguments, the slot code and then the error code,
   because the message number no longer tells which code arrived. For slot code 0x30 and code
   0xF81B it reads "(0x30) MSC: unknown error code: 0xf81b". */
#define UNKNOWN_TEXT "(0x%02lX) MSC: unknown error code: 0x%lx"

/* One code with its own text. The code doubles as the message number, so an entry needs no
   separate number. */
struct known {
  uint16_t code;
  /* A printf-style format with exactly one conversion, %02lX, which receives the slot code as an
     unsigned long. A new text must keep to that, since the report passes a single argument for
     every text found here. The strings are literals, so a caller neither changes nor frees them. */
  const char *text;
};

/* The search runs from the front and stops at the first match, so the ascending order is for the
   human eye and a second entry for the same code would never be reached. No code here also lies in
   a range of the general table; a code moved from one table to the other should be taken out of
   its old place, because an entry here hides the range. */
static const struct known known[] = {
    {0xF40A, "(0x%02lX) Slave Config IM Init: inventory mangament is invalid"},
    {0xF481, "(0x%02lX) Slave Config SMC Init: memory allocation of data buffers failed"},
    {0xF482, "(0x%02lX) Slave Config SMC Init: memory allocation of parameter sets failed"},
    {0xF486, "(0x%02lX) Slave Config SC/PS Init: read access error or old RXCU bootfirmware version"},
    {0xF487, "(0x%02lX) Slave Config SC/PS Init: error during write access to SC/PS module"},
    {0xF701, "(0x%02lX) Slave ADDIO Angle Int Init: initialization of angle interrupts failed"},
    {0xF703, "(0x%02lX) Slave ADDIO Bit-IO Init: memory allocation of parameter sets failed"},
    {0xF704, "(0x%02lX) Slave ADDIO Bit-IO Init: assignment of a port failed"},
    {0xF710, "(0x%02lX) Slave ADDIO Serial-IO Init: memory allocation of parameter sets failed"},
    {0xF711, "(0x%02lX) Slave ADDIO Serial-IO Init: assignment of a channel failed"},
    {0xF714, "(0x%02lX) Slave ADDIO Serial-IO: receiver error"},
    {0xF715, "(0x%02lX) Slave ADDIO Serial-IO: receiver error"},
    {0xF716, "(0x%02lX) Slave ADDIO Serial-IO: receiver error"},
    {0xF717, "(0x%02lX) Slave ADDIO Serial-IO: receiver error"},
    {0xF721, "(0x%02lX) Slave ADDIO Serial-IO: receiver error"},
    {0xF722, "(0x%02lX) Slave ADDIO Serial-IO: input buffer overflow"},
    {0xF723, "(0x%02lX) Slave ADDIO Serial-IO Init: wrong VT3761 IO PLD version. Update RXCU IO PLD"},
    {0xF801, "(0x%02lX) Slave Init: memory allocation of SMC handle failed"},
    {0xF802, "(0x%02lX) Slave Init: memory allocation of slave info section failed"},
    {0xF803, "(0x%02lX) Slave Init: illegal inventory managment version found"},
    {0xF804, "(0x%02lX) Slave Init: identification of LVDS module failed"},
    {0xF805, "(0x%02lX) Slave Init: inventory managment code word was not found"},
    {0xF806, "(0x%02lX) Slave Init: illegal board ID found"},
    {0xF807, "(0x%02lX) Slave Init: identification of processor module failed"},
    {0xF808, "(0x%02lX) Slave Init: timeout during check connection"},
    {0xF809, "(0x%02lX) Slave Init: initialization of SMC info section failed"},
    {0xF80A, "(0x%02lX) Slave Init: failure during registration of protocol version"},
    {0xF80B, "(0x%02lX) Slave Init: failure during registration of engineering protocol version"},
    {0xF80C, "(0x%02lX) Slave Init: failure during registration of firmware version"},
    {0xF80D, "(0x%02lX) Slave Init: failure during registration of user firmware version"},
    {0xF80E, "(0x%02lX) Slave Init: failure during registration of custom firmware version"},
    {0xF80F, "(0x%02lX) Slave Init: failure during registration of custom project number"},
    {0xF810, "(0x%02lX) Slave Init: slave info section overflow"},
    {0xF811, "(0x%02lX) Slave Init: timeout during synchronization"},
    {0xF812, "(0x%02lX) Slave Init: memory allocation during synchronization failed"},
    {0xF813, "(0x%02lX) Slave Init: error during initialization of external interrupt 5"},
    {0xF814, "(0x%02lX) Slave Init: error during initialization of external interrupt 6"},
    {0xF815, "(0x%02lX) Slave Init: error during initialization of external interrupt 7"},
    {0xF816, "(0x%02lX) Slave Init: error during initialization of com module 1 interrupt"},
    {0xF817, "(0x%02lX) Slave Init: error during initialization of com module 2 interrupt"},
    {0xF818, "(0x%02lX) Slave Init: error during initialization of sub-interrupt handling"},
    {0xF819, "(0x%02lX) Slave Init: initialization of dispatcher failed"},
    {0xF81A, "(0x%02lX) Slave CPU Load Init: initialization of CPU load measurement failed"},
    {0xF81C, "(0x%02lX) Slave Communication: communication to config MC failed"},
    {0xF81D, "(0x%02lX) Slave Signal Configuration: the unit is being reconfigured. Wait about 30s"},
    {0xF81E, "(0x%02lX) Slave Signal Configuration: the configuration is invalid"},
    {0xF901, "(0x%02lX) Slave Diag Init: memory allocation for diagnosis buffer failed"},
    {0xF902, "(0x%02lX) Slave Diag Init: initialization of diagnosis data read failed"},
    {0xF903, "(0x%02lX) Slave Diag Init: registration of diagnosis service failed"},
    {0xF905, "(0x%02lX) SC/PS Module Diagnosis Read Access: buffer overflow"},
    {0xF907, "(0x%02lX) Slave Diag Alive Init: initialization of diagnosis alive failed"},
    {0xFA01, "(0x%02lX) Slave MIOS F2D/PW2D Init: initialization of F2D or PW2D channel 1 failed"},
    {0xFA02, "(0x%02lX) Slave MIOS F2D/PW2D Init: initialization of F2D or PW2D channel 2 failed"},
    {0xFA04, "(0x%02lX) Slave MIOS PWM Init: initialization of PWM failed"},
    {0xFE01, "(0x%02lX) Slave QADC: Request for Converter A oversampled by internal trigger"},
    {0xFE03, "(0x%02lX) Slave QADC: Request for Converter B oversampled by internal trigger"},
    {0xFE05, "(0x%02lX) Slave QADC Init: initialization of update single conversion data failed"},
    {0xFE06, "(0x%02lX) Slave QADC Init: initialization of read single conversion results failed"},
    {0xFE07, "(0x%02lX) Slave QADC Init: initialization of update burst conversion data failed"},
    {0xFE08, "(0x%02lX) Slave QADC Init: initialization of read burst conversion results failed"},
    {0xFE0B, "(0x%02lX) Slave QADC: Request for Converter A/B oversampled by master trigger"},
    {0xFE10, "(0x%02lX) Slave QADC: Request for Conv. A/B oversampled by master trig. in burst mode"},
    {0xFE17, "(0x%02lX) Slave QADC Init: memory allocation for single mode result buffer failed"},
    {0xFE18, "(0x%02lX) Slave QADC: Conv.A trigger overrun caused by slave overload or trig. source"},
    {0xFE19, "(0x%02lX) Slave QADC: Conv.B trigger overrun caused by slave overload or trig. source"},
    {0xFF01, "(0x%02lX) Slave TPU PWM Init: initialization of PWM failed"},
    {0xFF03, "(0x%02lX) Slave TPU SM Init: initialization of stepper motor failed"},
    {0xFF05, "(0x%02lX) Slave TPU F2D/PW2D Init: init of freq. or pulse width measurement failed"},
    {0xFF07, "(0x%02lX) Slave TPU DigIn Init: initialization of digital in failed"},
    {0xFF09, "(0x%02lX) Slave TPU PWM2D Init: initialization of PWM measurement failed"},
    {0xFF0B, "(0x%02lX) Slave TPU Enc Init: initialization of encoder write failed"},
    {0xFF0C, "(0x%02lX) Slave TPU Enc Init: initialization of encoder read failed"},
    {0xFF0F, "(0x%02lX) Slave TPU MCPWM EA Init: init of multi channel PWM edge aligned failed"},
    {0xFF11, "(0x%02lX) Slave TPU MCPWM CA Init: init of multi channel PWM center aligned failed"},
    {0xFF13, "(0x%02lX) Slave TPU Crank Init: init of crankshaft speed measurement failed"},
    {0xFF14, "(0x%02lX) Slave TPU Crank Init: initialization of engine status read failed"},
    {0xFF17, "(0x%02lX) Slave TPU Cam Init: initialization of camshaft phase measurement failed"},
    {0xFF18, "(0x%02lX) Slave TPU Cam Init: initialization of camshaft phase status write failed"},
    {0xFF1B, "(0x%02lX) Slave TPU Inj Init: initialization of injection update failed"},
    {0xFF1C, "(0x%02lX) Slave TPU Ign Init: initialization of ignition update failed"},
    {0xFF1E, VTRXCU_SLAVE_GENERAL_TEXT}, /* no text of its own */
    {0xFF20, "(0x%02lX) Slave TPU AABP Init: initialization of AABP update failed"},
    {0xFF22, "(0x%02lX) Slave TPU SENT Init: initialization of SENT receiver failed"},
    {0xFF23, "(0x%02lX) Slave TPU SENT Receive: write access to receive FIFO failed"},
};

/* The general list as ranges, first and last code. */
static const uint16_t general[][2] = {
    {0xF301, 0xF301}, {0xF381, 0xF381}, {0xF401, 0xF409}, {0xF40B, 0xF40C}, {0xF483, 0xF485}, {0xF501, 0xF501},
    {0xF702, 0xF702}, {0xF705, 0xF708}, {0xF712, 0xF713}, {0xF718, 0xF720}, {0xF904, 0xF904}, {0xF906, 0xF906},
    {0xF908, 0xF90B}, {0xFA03, 0xFA03}, {0xFA05, 0xFA06}, {0xFE02, 0xFE02}, {0xFE04, 0xFE04}, {0xFE09, 0xFE0A},
    {0xFE0C, 0xFE0F}, {0xFE11, 0xFE16}, {0xFF02, 0xFF02}, {0xFF04, 0xFF04}, {0xFF06, 0xFF06}, {0xFF08, 0xFF08},
    {0xFF0A, 0xFF0A}, {0xFF0D, 0xFF0E}, {0xFF10, 0xFF10}, {0xFF12, 0xFF12}, {0xFF15, 0xFF16}, {0xFF19, 0xFF1A},
    {0xFF1D, 0xFF1D}, {0xFF1F, 0xFF1F}, {0xFF21, 0xFF21},
};

/* Returns the format text and stores the message number through number, which must point to a
   valid int. Code 0xF804 gives its own text and number 63492. Code 0xF719 has no entry of its own
   but lies in the range 0xF718 to 0xF720, so it gives the general text and number 63257. Code
   0xF81B is in neither table and gives NULL and 30989. Code 0 has no special meaning here and ends
   as unknown too. */
const char *vtrxcu_slave_error_text(uint16_t code, int *number) {
  *number = code;
  /* A plain linear search over the whole table; its length comes from the array itself, so an
     added entry needs no count changed. */
  for (size_t i = 0; i < sizeof known / sizeof known[0]; ++i)
    if (known[i].code == code) return known[i].text;
  /* Both ends of a range belong to it, and a single code is written as a range with equal ends.
     This loop is reached only when the first table had no match. */
  for (size_t i = 0; i < sizeof general / sizeof general[0]; ++i)
    if (code >= general[i][0] && code <= general[i][1]) return VTRXCU_SLAVE_GENERAL_TEXT;
  *number = UNKNOWN_NUMBER;
  /* NULL is the caller's sign to use UNKNOWN_TEXT with its extra argument. The number stored at
     the start has been replaced by then, so text and number agree. */
  return NULL;
}

/* Reports one code for the board behind the handle. The handle and its channel must be set, since
   both are followed without a check. */
void vtrxcu_slave_error(const VtRxcuHandle *h, uint16_t code) {
  /* The channel's context is used as the board's base address. vtrxcu_slot_code moves the slot
     field, bits 23 to 26, down to bits 4 to 7, so base 0x09800000, slot 3, gives 0x30 and the
     message begins with "(0x30)". */
  const uint32_t slot = vtrxcu_slot_code(h->channel->context);
  int number;
  const char *text = vtrxcu_slave_error_text(code, &number);
  /* Set before the message goes out, because the argument lists below read the slot code back from
     this variable. The largest slot code is 0xF0, so the cast to 16 bits loses nothing. */
  VtRxcuSlotNoInfo = (uint16_t)slot;
  /* The casts to unsigned long are required: variable arguments are not converted to match the
     format, and the texts use the l length modifier. */
  if (text) vtrxcu_msg(VT6421_MSG_ERROR, number, slot, text, (unsigned long)VtRxcuSlotNoInfo);
  else vtrxcu_msg(VT6421_MSG_ERROR, number, slot, UNKNOWN_TEXT, (unsigned long)VtRxcuSlotNoInfo, (unsigned long)code);
}

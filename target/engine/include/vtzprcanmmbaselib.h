/* The sequences' CAN message library (module canmmbaselib): message slots lent from the
 * record arrays of the model's CAN multi-message blocks, found through the variable
 * description. The model's blocks send and receive the frames; this library only fills
 * and reads the records. */
#ifndef VTZPRCANMMBASELIB_H
#define VTZPRCANMMBASELIB_H

#include "zpy_interp.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One message record as the model's blocks share it (board byte order). Record i of the
 * transmit array and record i of the receive array belong to slot i. */
enum {
  VTZPR_CANMM_RECORD_SIZE = 112,
  VTZPR_CANMM_DATA = 0, /* 8 x 32-bit words, one data byte each */
  VTZPR_CANMM_DLC = 32,
  VTZPR_CANMM_FORMAT = 33,
  VTZPR_CANMM_TX_REQUEST = 35,
  VTZPR_CANMM_TX_PENDING = 36,
  VTZPR_CANMM_CLEARED_37 = 37,
  VTZPR_CANMM_USED = 38,
  VTZPR_CANMM_ID = 40,
  VTZPR_CANMM_DELTA_TIME = 52,
  VTZPR_CANMM_TIME_STAMP = 60,
  VTZPR_CANMM_DELAY_TIME = 68,
  VTZPR_CANMM_CLEARED_76 = 76,
  VTZPR_CANMM_STATUS = 84,
  VTZPR_CANMM_TX_COUNTER = 104,
  VTZPR_CANMM_RX_COUNTER = 108
};
enum { VTZPR_CANMM_FT_STD = 0, VTZPR_CANMM_FT_EXT = 1 };

/* Reported as info (module 44, number 0) when forced or the message level is not 0. */
void vtzpr_canlib_msg_printf(int forced, const char *format, ...) __attribute__((format(printf, 2, 3)));

/* The module, made at every interpreter start. */
PyObject *initcanmmbaselib(void);
/* Gives back the slots of the messages a removed sequence registered; its unimport calls
 * it (the cyclic collector is off, so such messages may never be freed). */
void vtzpr_canmm_sequence_removed(const void *sequence);

#ifdef __cplusplus
}
#endif
#endif

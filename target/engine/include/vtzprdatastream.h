/* Data streams: a sequence maps recorded signals (data vectors of a MAT file on the host)
 * onto model variables during its import; the host's streaming process feeds packets over
 * a pipe of the stream's own, the engine fills that pipe before the sequence starts, and
 * the replay iterator writes one sample per model step into the mapped variables. */
#ifndef VTZPRDATASTREAM_H
#define VTZPRDATASTREAM_H

#include <stdint.h>

#include "vtzprsequencemanager.h"
#include "zpy_interp.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Packet kinds (word 0 of a packet header). */
enum {
  VTZPR_PACKET_MIDDLE = 1,
  VTZPR_PACKET_FIRST = 2,
  VTZPR_PACKET_LAST = 3,
  VTZPR_PACKET_ONLY = 4,
};
#define VTZPR_PACKET_ERROR 0xFFFFFFFFu

/* Host to board: one queue message of the header and the samples, (n + 1) doubles each
 * (time, then one value per mapped variable in map order). */
typedef struct vtzpr_datastream_packet_header {
  uint32_t kind;
  uint32_t index; /* 0 for the first packet after a (re)start, then one more each */
  uint32_t payload;
  uint32_t one;
  uint32_t cycle;
} vtzpr_datastream_packet_header;
#define VTZPR_DATASTREAM_HEADER_SIZE 20u

/* Board to host, 8 bytes: at every Replay() (0, or the repetition's code) and when the
 * replay iterator goes (-1, the stop). */
typedef struct vtzpr_datastream_report {
  int32_t code;
  uint32_t value;
} vtzpr_datastream_report;

#define VTZPR_DATASTREAM_FLOAT64 4
#define VTZPR_DATASTREAM_REPORT_BYTES 192u
#define VTZPR_DATASTREAM_PREFILL_TIMEOUT 20.0 /* board seconds */
#define VTZPR_DATASTREAM_PREFILL_STALL 0.1    /* no growth this long ends the wait */

/* The module, built at every interpreter start (stream counter back to 0). */
PyObject *initdatastream(void);
/* Forgets the module's interpreter objects without releasing them. */
void vtzpr_datastream_reset(void);

/* What the command server uses: the next stream of a sequence, the pickled description
 * (0, or -1 without one), and the prefill before RUN or START (0, or -1 with the error
 * set in the sequence's thread state). */
struct vtzpr_datastream;
struct vtzpr_datastream *vtzpr_datastream_next(const struct vtzpr_datastream *stream);
int vtzpr_datastream_description(const struct vtzpr_datastream *stream, const uint8_t **bytes, uint32_t *length);
int vtzpr_datastream_fill_pipe(vtzpr_sequence *sequence);

#ifdef __cplusplus
}
#endif
#endif

/* The data-stream records shared by the module (vtzprdatastream.c) and the prefill and
 * replay (vtzprdatastream_replay.c). */
#ifndef VTZPRDATASTREAM_INTERNAL_H
#define VTZPRDATASTREAM_INTERNAL_H

#include "mpipe.h"
#include "vtzprdatastream.h"

typedef struct vtzpr_variable_map {
  PyObject_HEAD uint32_t count;
  PyObject *time_vector_name;
  PyObject **variables; /* count references, engine memory */
  PyObject *names;      /* list: time-vector name, then the data-vector names */
  size_t names_length;
  int locked; /* a stream uses it */
} vtzpr_variable_map;

enum { REPLAY_NEED_PACKET = 0, REPLAY_PACKET_ACCEPTED = 1, REPLAY_IN_PACKET = 2, REPLAY_ENDED = 3 };
enum { STORE_LIVE = 0, STORE_REPLAYING = 1, STORE_INCOMPLETE = 2 };

struct vtzpr_datastream {
  PyObject_HEAD struct vtzpr_datastream *next; /* the sequence's next stream */
  /* Its own sequence, as a reference that survives the record: compared, and read only
   * while the registry says it is still that sequence. */
  vtzpr_sequence *owner;
  uint32_t owner_handle, owner_generation;
  int listed;

  uint32_t data_type;
  uint32_t downsampling;
  double epsilon, buffer_level;
  char stream_name[256], data_file_name[257], sequence_file_name[256];
  vtzpr_variable_map *variable_map;

  mpipe_struct *pipe;
  uint32_t *address_record; /* the pipe's 12-byte record in host-shared memory */
  uint32_t buffer_size;     /* B */
  uint8_t *receive_buffer;  /* B bytes */
  uint8_t *description;
  uint32_t description_length;

  int replay_state;
  const uint8_t *packet; /* the current packet: in receive_buffer or in the store */
  uint32_t packet_length;
  uint32_t read_offset;
  int64_t remaining;
  vtzpr_datastream_packet_header last_header; /* index 0xFFFFFFFF before the first */

  /* The store: packets as they came, one after the other. */
  uint8_t *store_buffer;
  uint32_t store_bytes, store_end, store_pointer;
  uint32_t capacity; /* packets */
  int32_t stored;    /* packets, -1 before the prefill */
  int store_mode;
  uint32_t cycle;
  /* One more at every prefill: a replay iterator of an earlier transfer, released late
   * (still referenced when its run ended), leaves the new transfer alone. */
  uint32_t transfer;
};
typedef struct vtzpr_datastream vtzpr_datastream;

typedef struct vtzpr_replay_iterator {
  PyObject_HEAD vtzpr_datastream *stream; /* owned */
  uint32_t transfer;                      /* the stream's, when it was made */
  uint32_t sample_count;
  double time_offset, sample_time, last_time;
  int finished;
} vtzpr_replay_iterator;

/* The module's interpreter objects, made afresh at every interpreter start. */
typedef struct vtzpr_datastream_state {
  PyTypeObject *map_type, *stream_type, *iterator_type;
  PyObject *error, *map_error;
  int stream_counter;
} vtzpr_datastream_state;
extern vtzpr_datastream_state vtzpr_ds;

/* Bytes of one sample: its time and one double per mapped variable. */
static inline uint32_t vtzpr_datastream_sample_bytes(const vtzpr_datastream *s) {
  return (s->variable_map->count + 1u) * 8u;
}

/* The header check of an arriving packet of `length` bytes; 0, or -1 with DataStreamError
 * and the warning. */
int vtzpr_datastream_accept_header(vtzpr_datastream *s, const uint8_t *packet, uint32_t length);
/* The stream's report on its pipe; 0, or -1 with DataStreamError. */
int vtzpr_datastream_send_report(vtzpr_datastream *s, int32_t code, uint32_t value);
/* Replay(): the report and a new iterator (a new reference), or null. */
PyObject *vtzpr_datastream_replay(vtzpr_datastream *s);
/* DataStreamError with the text, and the same text as a warning of module 44. */
void vtzpr_datastream_fail(const char *format, ...) __attribute__((format(printf, 1, 2)));

extern PyType_Spec vtzpr_replay_iterator_spec;

#endif

/* Data streams on the move: the prefill before a start (background), the header check of
 * every packet, and the replay iterator that applies one sample per model step (timer
 * task). A packet is consumed in place, from the receive buffer or from the store; the
 * store keeps the first transfer (as many packets as fit) so that a repetition plays
 * without the host sending them again. */
#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "hostsvc.h"
#include "hsvc_routing.h"
#include "mastserv.h"
#include "vtzpr_kernel.h"
#include "vtzprdatastream_internal.h"
#include "vtzprvariable.h"

/* The link layer's processor count, where the image has one. */
extern int torlib_num_cpus __attribute__((weak));

static double board_seconds(void) { return (double)vtzpr_ticks() * vtzpr_tick_period(); }

static uint32_t word_at(const uint8_t *p) {
  uint32_t w;
  memcpy(&w, p, 4);
  return w;
}

static double double_at(const uint8_t *p) {
  double d;
  memcpy(&d, p, 8);
  return d;
}

/* ---- packets ------------------------------------------------------------------------- */

int vtzpr_datastream_accept_header(vtzpr_datastream *s, const uint8_t *packet, uint32_t length) {
  if (length < VTZPR_DATASTREAM_HEADER_SIZE) {
    vtzpr_datastream_fail(" Packet of data stream '%s' shorter than its header (%u bytes).", s->stream_name,
                          (unsigned)length);
    return -1;
  }
  vtzpr_datastream_packet_header h;
  memcpy(&h, packet, sizeof h);
  if (h.kind == VTZPR_PACKET_ERROR) {
    const uint32_t room = length - VTZPR_DATASTREAM_HEADER_SIZE;
    const char *text = (const char *)packet + VTZPR_DATASTREAM_HEADER_SIZE;
    const size_t n = strnlen(text, room);
    vtzpr_datastream_fail(" Message from host PC: '%.*s'.", (int)(n > 400 ? 400 : n), text);
    return -1;
  }
  if (h.index != s->last_header.index + 1u) {
    vtzpr_datastream_fail(" Inconsistent data stream, counter failed. Maybe data packets are lost.");
    return -1;
  }
  /* The payload word must say what the message holds, in whole samples: it decides how
   * many samples are read from the packet. */
  const uint32_t sample = vtzpr_datastream_sample_bytes(s);
  if (h.payload != length - VTZPR_DATASTREAM_HEADER_SIZE || h.payload % sample != 0) {
    vtzpr_datastream_fail(
        " Packet %u of data stream '%s' announces %u payload bytes but carries %u (samples of %u "
        "bytes).",
        (unsigned)h.index, s->stream_name, (unsigned)h.payload, (unsigned)(length - VTZPR_DATASTREAM_HEADER_SIZE),
        (unsigned)sample);
    return -1;
  }
  s->last_header = h;
  return 0;
}

/* Appends the packet to the store while it has room for it (count and bytes). Packets lie
 * one after the other as they came: an accepted header's payload word gives the length. */
static void store_packet(vtzpr_datastream *s, const uint8_t *packet, uint32_t length) {
  if (s->stored < 0) s->stored = 0;
  if ((uint32_t)s->stored >= s->capacity) return;
  if ((uint64_t)s->store_end + length > s->store_bytes) {
    s->capacity = (uint32_t)s->stored; /* full: what is stored is all a repetition can play */
    return;
  }
  memcpy(s->store_buffer + s->store_end, packet, length);
  s->store_end += length;
  s->stored++;
}

int vtzpr_datastream_send_report(vtzpr_datastream *s, int32_t code, uint32_t value) {
  const vtzpr_datastream_report r = {code, value};
  if (mpipe_send(s->pipe, &r, (int)sizeof r) == (int)sizeof r) return 0;
  vtzpr_datastream_fail(" Could not send the data streaming stop command. ");
  return -1;
}

/* ---- prefill (background) -------------------------------------------------------------- */

/* The board's host services between two polls. */
static void serve_host(void) {
  master_cmd_server();
  HostServiceStruct.flags |= 1u;
  const int several = &torlib_num_cpus && torlib_num_cpus > 1;
  if (several) hsvc_remote_trigger_dispatch();
  hsvc_service_interpreter(0, NULL);
  if (several) hsvc_local_trigger_dispatch();
}

/* The error of a failed prefill, in the sequence's thread state (where the start's
 * caller records it). */
static int prefill_failed(vtzpr_sequence *seq, const char *format, ...) __attribute__((format(printf, 2, 3)));
static int prefill_failed(vtzpr_sequence *seq, const char *format, ...) {
  char text[512];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  vtzpr_irq_section lock;
  vtzpr_irq_lock(&lock);
  zpy_state_scope scope;
  zpy_state_enter(&scope, seq->thread_state ? seq->thread_state : main_thread_state);
  vtzpr_datastream_fail("%s", text);
  zpy_state_leave(&scope);
  vtzpr_irq_unlock(&lock);
  return -1;
}

/* The header check of the prefill's first packet, made like every interpreter call of
 * the background: with interrupts disabled, in the sequence's thread state. */
static int accept_first(vtzpr_sequence *seq, vtzpr_datastream *s, uint32_t length) {
  vtzpr_irq_section lock;
  vtzpr_irq_lock(&lock);
  zpy_state_scope scope;
  zpy_state_enter(&scope, seq->thread_state ? seq->thread_state : main_thread_state);
  const int r = vtzpr_datastream_accept_header(s, s->receive_buffer, length);
  zpy_state_leave(&scope);
  vtzpr_irq_unlock(&lock);
  return r;
}

static int fill_one(vtzpr_sequence *seq, vtzpr_datastream *s) {
  static const char timeout_text[] = " Could not fill the data streaming buffer (timeout). ";
  s->read_offset = 0;
  s->last_header = (vtzpr_datastream_packet_header){0, 0xFFFFFFFFu, 0, 1, s->last_header.cycle};
  s->replay_state = REPLAY_NEED_PACKET;
  s->transfer++;
  const double start = board_seconds();
  int n;
  for (;;) {
    n = mpipe_receive(s->pipe, s->receive_buffer, (int)s->buffer_size);
    if (n == 0)
      return prefill_failed(seq, " Could not fill the data streaming buffer ('%s'). No data from host received.",
                            s->stream_name);
    if (n >= (int)VTZPR_DATASTREAM_HEADER_SIZE) {
      const uint32_t kind = word_at(s->receive_buffer), index = word_at(s->receive_buffer + 4);
      if (kind != VTZPR_PACKET_ERROR && index == 0) break; /* the first packet of a transfer */
    } else if (n == MQUEUE_BUFFER_TOO_SMALL) {
      /* Larger than the stream's buffer: it would block the pipe for ever. */
      return prefill_failed(seq, " Could not fill the data streaming buffer ('%s'): a packet is larger than %u bytes.",
                            s->stream_name, (unsigned)s->buffer_size);
    }
    if (board_seconds() - start > VTZPR_DATASTREAM_PREFILL_TIMEOUT) return prefill_failed(seq, timeout_text);
    serve_host();
  }
  /* Until the queue is filled to the stream's level, or the host has stopped adding. */
  uint32_t last_used = 0;
  double grown = board_seconds();
  for (;;) {
    mqueue_properties in;
    if (mqueue_get_properties(s->pipe->in_queue, &in) != 0 || in.fill_ratio > s->buffer_level) break;
    const double now = board_seconds();
    if (in.used > last_used) {
      last_used = in.used;
      grown = now;
    } else if (now - grown > VTZPR_DATASTREAM_PREFILL_STALL) {
      break;
    }
    if (now - start > VTZPR_DATASTREAM_PREFILL_TIMEOUT) return prefill_failed(seq, timeout_text);
    serve_host();
  }
  s->stored = 0;
  s->store_end = s->store_pointer = 0;
  s->store_mode = STORE_LIVE;
  s->capacity = s->store_bytes / (vtzpr_datastream_sample_bytes(s) + VTZPR_DATASTREAM_HEADER_SIZE);
  if (accept_first(seq, s, (uint32_t)n) < 0) return -1;
  store_packet(s, s->receive_buffer, (uint32_t)n);
  s->packet = s->receive_buffer;
  s->packet_length = (uint32_t)n;
  s->read_offset = VTZPR_DATASTREAM_HEADER_SIZE;
  s->remaining = n - (int)VTZPR_DATASTREAM_HEADER_SIZE;
  s->replay_state = REPLAY_PACKET_ACCEPTED;
  return 0;
}

int vtzpr_datastream_fill_pipe(vtzpr_sequence *seq) {
  for (vtzpr_datastream *s = seq->datastreams; s; s = s->next)
    if (fill_one(seq, s) < 0) return -1;
  return 0;
}

/* ---- Replay() ----------------------------------------------------------------------------- */

PyObject *vtzpr_datastream_replay(vtzpr_datastream *s) {
  int32_t code = 0;
  if (s->replay_state == REPLAY_ENDED) {
    s->replay_state = REPLAY_NEED_PACKET;
    s->store_pointer = 0;
    if (s->stored > 0 && (uint32_t)s->stored == s->capacity) {
      s->cycle++;
      s->store_mode = STORE_REPLAYING;
      code = s->stored - 1;
    } else {
      /* The host sends the whole transfer again; it is stored afresh. */
      s->store_mode = STORE_INCOMPLETE;
      s->stored = 0;
      s->store_end = 0;
      code = -2;
    }
  }
  if (code > (int64_t)s->capacity || code < -2) {
    PyErr_SetString(vtzpr_ds.error, " Fatal error in calculation for repetition of data streaming. ");
    return NULL;
  }
  if (vtzpr_datastream_send_report(s, code, s->cycle) < 0) return NULL;
  vtzpr_replay_iterator *it = PyObject_New(vtzpr_replay_iterator, vtzpr_ds.iterator_type);
  if (!it) return NULL;
  const double now = vtzpr_current_time ? *vtzpr_current_time : 0.0;
  it->stream = (vtzpr_datastream *)Py_NewRef(s);
  it->transfer = s->transfer;
  it->sample_count = 0;
  it->sample_time = -1.0;
  it->time_offset = now;
  it->last_time = now - vtzpr_step_size;
  it->finished = 0;
  return (PyObject *)it;
}

/* ---- the iterator (timer task) ------------------------------------------------------------ */

static const char no_data_text[] =
    " No data in receive buffer of data stream '%s'. Possible reasons: \n    - No connection to host. \n    - The "
    "host PC is too busy to deliver the data in time. \n    - The application's background task has not enough "
    "computing time.\n";

/* The next packet, from the pipe or from the store; 0, or -1 with DataStreamError. */
static int next_packet(vtzpr_replay_iterator *it) {
  vtzpr_datastream *s = it->stream;
  const uint32_t length =
      s->store_pointer + VTZPR_DATASTREAM_HEADER_SIZE <= s->store_end
          ? VTZPR_DATASTREAM_HEADER_SIZE +
                word_at(s->store_buffer + s->store_pointer + offsetof(vtzpr_datastream_packet_header, payload))
          : 0;
  if (s->store_mode == STORE_REPLAYING && length && length <= s->store_end - s->store_pointer) {
    s->packet = s->store_buffer + s->store_pointer;
    s->packet_length = length;
    s->store_pointer += length;
  } else {
    /* The store is played out (or was never complete): the host's packets take over. */
    if (s->store_mode == STORE_REPLAYING) s->store_mode = STORE_LIVE;
    const int n = mpipe_receive(s->pipe, s->receive_buffer, (int)s->buffer_size);
    if (n <= 0) {
      vtzpr_datastream_fail(no_data_text, s->stream_name);
      return -1;
    }
    s->packet = s->receive_buffer;
    s->packet_length = (uint32_t)n;
    if (vtzpr_datastream_accept_header(s, s->packet, s->packet_length) < 0) return -1;
    store_packet(s, s->packet, s->packet_length);
    s->read_offset = VTZPR_DATASTREAM_HEADER_SIZE;
    s->remaining = (int64_t)s->packet_length - VTZPR_DATASTREAM_HEADER_SIZE;
    it->sample_count = 0;
    s->replay_state = REPLAY_PACKET_ACCEPTED;
    return 0;
  }
  if (vtzpr_datastream_accept_header(s, s->packet, s->packet_length) < 0) return -1;
  s->read_offset = VTZPR_DATASTREAM_HEADER_SIZE;
  s->remaining = (int64_t)s->packet_length - VTZPR_DATASTREAM_HEADER_SIZE;
  it->sample_count = 0;
  s->replay_state = REPLAY_PACKET_ACCEPTED;
  return 0;
}

/* The packet is consumed: its sample count checked, and a last one ends the replay. */
static int packet_done(vtzpr_replay_iterator *it) {
  vtzpr_datastream *s = it->stream;
  s->replay_state = REPLAY_NEED_PACKET;
  const uint32_t samples = s->last_header.payload / vtzpr_datastream_sample_bytes(s);
  if (samples != it->sample_count) {
    char text[200];
    snprintf(text, sizeof text,
             " Difference between number of data packets (%u) and number of variable stimulations (%u). Maybe data "
             "is lost.",
             (unsigned)samples, (unsigned)it->sample_count);
    vtzpr_datastream_fail("%s", text);
    return -1;
  }
  if (s->last_header.kind == VTZPR_PACKET_LAST || s->last_header.kind == VTZPR_PACKET_ONLY) {
    it->sample_count = 0;
    if (s->stored >= 0 && (uint32_t)s->stored < s->capacity) s->capacity = (uint32_t)s->stored;
    it->finished = 1;
  }
  return 0;
}

static int apply_sample(vtzpr_replay_iterator *it) {
  vtzpr_datastream *s = it->stream;
  const vtzpr_variable_map *map = s->variable_map;
  for (uint32_t i = 0; i < map->count; ++i) {
    const vtzpr_variable_object *v = (const vtzpr_variable_object *)map->variables[i];
    if (v->data_type != 4 && v->data_type != 5) {
      PyObject *name = PyList_GET_ITEM(map->names, i + 1);
      PyErr_Format(vtzpr_ds.error, " The variable (%S) data type is not supported (%d).", name, v->data_type);
      return -1;
    }
    const double value = double_at(s->packet + s->read_offset);
    s->read_offset += 8;
    s->remaining -= 8;
    if (vtzpr_variable_setValue(map->variables[i], &value) < 0) {
      PyErr_Format(vtzpr_ds.error, " The variable (%S) could not be written.", PyList_GET_ITEM(map->names, i + 1));
      return -1;
    }
  }
  it->sample_count++;
  it->sample_time = -1.0;
  return 0;
}

static PyObject *iterator_next(PyObject *o) {
  vtzpr_replay_iterator *it = (vtzpr_replay_iterator *)o;
  vtzpr_datastream *s = it->stream;
  if (it->finished) return NULL;
  if (s->replay_state == REPLAY_NEED_PACKET) {
    if (next_packet(it) < 0) return NULL;
    /* A packet without samples is consumed at once. */
    if (s->remaining == 0) {
      if (packet_done(it) < 0) return NULL;
      Py_RETURN_NONE;
    }
  }
  if (s->replay_state != REPLAY_PACKET_ACCEPTED && s->replay_state != REPLAY_IN_PACKET) Py_RETURN_NONE;
  if (s->data_type != VTZPR_DATASTREAM_FLOAT64) {
    PyErr_SetString(vtzpr_ds.error, " Currently defined data type for replay data is not supported.");
    return NULL;
  }
  if (it->sample_time < 0) {
    it->sample_time = double_at(s->packet + s->read_offset);
    s->read_offset += 8;
    s->remaining -= 8;
  }
  const double h = vtzpr_step_size, tolerance = (1e-4 + s->epsilon) * h;
  const double now = vtzpr_current_time ? *vtzpr_current_time : 0.0;
  /* Steps missed (a pause): replay time stands still for them. */
  if (now > it->last_time + h + tolerance) it->time_offset += now - it->last_time - h;
  it->last_time = now;
  if (it->time_offset + it->sample_time > now + tolerance) Py_RETURN_NONE;
  if (apply_sample(it) < 0) return NULL;
  if (s->remaining > 0) {
    s->replay_state = REPLAY_IN_PACKET;
    Py_RETURN_NONE;
  }
  if (packet_done(it) < 0) return NULL;
  Py_RETURN_NONE;
}

static void iterator_dealloc(PyObject *o) {
  vtzpr_replay_iterator *it = (vtzpr_replay_iterator *)o;
  PyTypeObject *type = Py_TYPE(o);
  vtzpr_datastream *s = it->stream;
  if (s && it->transfer != s->transfer) {
    /* A replay of an earlier transfer: the host's stop and the repetition state belong to
     * the transfer prefilled since. */
    Py_DECREF(s);
  } else if (s) {
    /* The stop for the host; a failure to send it is only reported. */
    PyObject *type_, *value, *tb;
    PyErr_Fetch(&type_, &value, &tb);
    if (vtzpr_datastream_send_report(s, -1, s->last_header.cycle) < 0) PyErr_Clear();
    PyErr_Restore(type_, value, tb);
    s->read_offset = 0;
    s->last_header.kind = 0;
    s->last_header.index = 0xFFFFFFFFu;
    s->last_header.payload = 0;
    s->replay_state = REPLAY_ENDED;
    Py_DECREF(s);
  }
  PyObject_Free(o);
  Py_DECREF(type);
}

static PyType_Slot iterator_slots[] = {{Py_tp_dealloc, iterator_dealloc},
                                       {Py_tp_iter, PyObject_SelfIter},
                                       {Py_tp_iternext, iterator_next},
                                       {Py_tp_doc, "The replay of a data stream, one sample per model step."},
                                       {0, NULL}};
PyType_Spec vtzpr_replay_iterator_spec = {.name = "datastream.ReplayIterator",
                                          .basicsize = sizeof(vtzpr_replay_iterator),
                                          .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                                          .slots = iterator_slots};

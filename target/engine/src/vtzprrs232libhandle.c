/* The serial library's Handle objects and the table of open ports behind them. The table
 * lives outside the interpreter: a port stays recorded with the sequence that opened it
 * until it is closed by Close, by its handle's deallocation, by the sequence's unimport
 * (the cyclic collector is off, so a handle in a cycle may never be deallocated) or at the
 * next interpreter start. */
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include "vtzpr_kernel.h"
#include "vtzprrs232lib_internal.h"
#include "structmember.h"

PyTypeObject *vtzpr_rs232_handle_type;

typedef struct port {
  vtser_channel_struct *channel;
  const void *owner;
  rs232_handle *object; /* null once the object is gone */
  uint8_t *kept;
  uint32_t kept_count, kept_size;
} port;

/* A channel is opened once at a time, so the serial channels' count bounds the table. */
static port ports[VTSER_CHANNELS];

static void port_release(int slot) {
  port *p = &ports[slot];
  free(p->kept);
  memset(p, 0, sizeof *p);
}

int vtzpr_rs232_port_record(rs232_handle *h, const void *owner) {
  for (int i = 0; i < VTSER_CHANNELS; ++i) {
    if (ports[i].channel) continue;
    uint8_t *kept = malloc((size_t)h->buffer_size);
    if (!kept) return -1;
    ports[i] =
        (port){.channel = h->channel, .owner = owner, .object = h, .kept = kept, .kept_size = (uint32_t)h->buffer_size};
    h->slot = i;
    return i;
  }
  return -1;
}

/* 0, or the serial channels' code that kept the channel open. */
static int channel_close(vtser_channel_struct *channel) {
  int rc = vtser_free(channel);
  if (rc == VTSER_BUSY) {
    vtser_fifo_reset(channel);
    rc = vtser_free(channel);
  }
  return rc;
}

int vtzpr_rs232_handle_close(rs232_handle *h) {
  if (!h->channel) return 0;
  int rc = channel_close(h->channel);
  if (rc != 0) return rc;
  if (h->slot >= 0) port_release(h->slot);
  h->channel = NULL;
  h->board_type = h->board_index = h->port = h->buffer_size = 0;
  h->base = 0;
  h->reserved[0] = h->reserved[1] = 0;
  h->slot = -1;
  return 0;
}

uint32_t vtzpr_rs232_kept_count(const rs232_handle *h) { return h->slot >= 0 ? ports[h->slot].kept_count : 0; }

uint32_t vtzpr_rs232_kept_take(rs232_handle *h, uint8_t *out, uint32_t max) {
  if (h->slot < 0) return 0;
  port *p = &ports[h->slot];
  uint32_t n = p->kept_count < max ? p->kept_count : max;
  memcpy(out, p->kept, n);
  memmove(p->kept, p->kept + n, p->kept_count - n);
  p->kept_count -= n;
  return n;
}

int vtzpr_rs232_kept_put(rs232_handle *h, const uint8_t *bytes, uint32_t n) {
  if (h->slot < 0) return -1;
  port *p = &ports[h->slot];
  if (n > p->kept_size - p->kept_count) return -1;
  /* In front of what is still kept: these were read before it. */
  memmove(p->kept + n, p->kept, p->kept_count);
  memcpy(p->kept, bytes, n);
  p->kept_count += n;
  return 0;
}

void vtzpr_rs232_kept_clear(rs232_handle *h) {
  if (h->slot >= 0) ports[h->slot].kept_count = 0;
}

void vtzpr_rs232_sequence_removed(const void *sequence) {
  for (int i = 0; i < VTSER_CHANNELS; ++i) {
    port *p = &ports[i];
    if (!p->channel || p->owner != sequence) continue;
    if (p->object) {
      if (vtzpr_rs232_handle_close(p->object) != 0)
        vtzpr_rs232_msg_printf(0, "[rs232lib] Could not close the channel of a removed sequence.");
    } else if (channel_close(p->channel) == 0) {
      port_release(i);
    } else {
      vtzpr_rs232_msg_printf(0, "[rs232lib] Could not close the channel of a removed sequence.");
    }
  }
}

void vtzpr_rs232_ports_reset(void) {
  for (int i = 0; i < VTSER_CHANNELS; ++i) {
    if (!ports[i].channel) continue;
    /* The objects went with the last interpreter. */
    if (channel_close(ports[i].channel) != 0)
      vtzpr_rs232_msg_printf(0, "[rs232lib] Could not close a channel of the last interpreter.");
    port_release(i);
  }
}

/* ---- the type ---------------------------------------------------------------------- */

static void handle_dealloc(PyObject *o) {
  rs232_handle *h = (rs232_handle *)o;
  if (h->channel && vtzpr_rs232_handle_close(h) != 0) {
    /* Nothing could raise it: the failure is told and the port stays recorded, without
     * its object, for the unimport or the next start to close. */
    vtzpr_rs232_msg_printf(0, "[rs232lib] Could not close channel when deleting its handle.");
    if (h->slot >= 0) ports[h->slot].object = NULL;
  }
  vtzpr_rs232_msg_printf(2, "[rs232lib] Handle deleted");
  PyTypeObject *type = Py_TYPE(o);
  type->tp_free(o);
  Py_DECREF(type);
}

static PyObject *get_channel(PyObject *o, void *closure) {
  (void)closure;
  return PyLong_FromVoidPtr(((rs232_handle *)o)->channel);
}

static PyMemberDef handle_members[] = {{"_boardtype", T_INT, offsetof(rs232_handle, board_type), READONLY, NULL},
                                       {"_boardindex", T_INT, offsetof(rs232_handle, board_index), READONLY, NULL},
                                       {"_port", T_INT, offsetof(rs232_handle, port), READONLY, NULL},
                                       {NULL, 0, 0, 0, NULL}};

static PyGetSetDef handle_getset[] = {{"_channel", get_channel, NULL, NULL, NULL}, {NULL, NULL, NULL, NULL, NULL}};

static PyType_Slot handle_slots[] = {
    {Py_tp_dealloc, handle_dealloc}, {Py_tp_members, handle_members}, {Py_tp_getset, handle_getset}, {0, NULL}};

int vtzpr_rs232_handle_type_ready(void) {
  PyType_Spec spec = {.name = "rs232lib.Handle",
                      .basicsize = (int)sizeof(rs232_handle),
                      .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                      .slots = handle_slots};
  PyObject *t = PyType_FromSpec(&spec);
  if (!t) return -1;
  vtzpr_rs232_handle_type = (PyTypeObject *)t; /* kept for the interpreter's life */
  return 0;
}

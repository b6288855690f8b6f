/* Multi-client ring buffer. Every operation on a buffer runs under the interrupt lock, so
 * a reader never sees a half-copied element and the writer (often a receive interrupt)
 * never sees a half-grown table. Tables grow by allocating outside the lock and swapping
 * the new array in under it; the old one is freed after the lock is given back. */
#include "vtmcr.h"

#include <stdlib.h>
#include <string.h>

#include "int3626.h"
#include "vtmem.h"
#include "vtmsg.h"
#include "vtvcm.h"

/* Passes fixed-size elements from a writer to any number of clients, each with its own read index
   into one shared array. Callers run vtmcr_init, then vtmcr_buffer, then vtmcr_client, and use the
   returned indexes for vtmcr_write and vtmcr_read. A client has nothing to read when its index
   equals write_index, and is overrun when the next write index would reach it; its policy then
   helps decide the fate of the write. Setup errors end the process, whereas reads and writes
   report a bad index by return value. */
#define VTMCR_MODULE 5

vtmcr_table_struct vtmcr_buffers;
static vcm_module_descriptor_struct *vtmcr_vcm;

/* Does not return. The setup functions rely on that and use their pointers and indexes without a
   further check. */
static void vtmcr_fatal(int number, const char *text, int value) {
  msg_error_printf(VTMCR_MODULE, number, text, value);
  exit(1);
}

static int vtmcr_initialized(void) { return vtmcr_vcm && vcm_module_status_get(vtmcr_vcm) == 1; }

static int vtmcr_valid(uint32_t buffer, uint32_t client) {
  return buffer < vtmcr_buffers.num_buffers && client < vtmcr_buffers.buffers[buffer].num_clients;
}

/* Indexes run from 0 to depth inclusive, because a buffer has depth + 1 slots: with depth 3 the
   order is 0, 1, 2, 3, 0. */
static uint32_t vtmcr_next(const vtmcr_buffer_struct *b, uint32_t index) { return index >= b->depth ? 0 : index + 1; }

/* Returns 1 and changes nothing when already initialised. Otherwise it starts with an empty table,
   so buffer indexes handed out earlier no longer hold. */
int vtmcr_init(void) {
  if (vtmcr_initialized()) return 1;
  vtmcr_vcm = vcm_module_register(VTMCR_VCM_ID, vcm_module_find(VCM_ID_TORLIB, NULL), "Multi Client Ringbuffer", 1, 3,
                                  0, VCM_TYPE_RELEASE, 0, 0, 0, 0);
  if (!vtmcr_vcm) vtmcr_fatal(15, "vtmcr_init(): Memory allocation error.", 0);
  torlib_int_lock_t l = torlib_int_lock();
  vtmcr_buffer_struct *old = vtmcr_buffers.buffers;
  vtmcr_buffers.buffers = NULL;
  vtmcr_buffers.num_buffers = 0;
  torlib_int_unlock(l);
  torlib_free(old);
  vcm_module_status_set(vtmcr_vcm, 1);
  return 0;
}

int vtmcr_buffer(uint32_t element_size, uint32_t depth, uint32_t *buffer_index) {
  if (!vtmcr_initialized()) vtmcr_fatal(210, "vtmcr_buffer(): VTMCR initialization missing.", 0);
  uint32_t n = vtmcr_buffers.num_buffers;
  if (n == UINT32_MAX) vtmcr_fatal(212, "vtmcr_buffer(): Maximum number of buffers reached.", 0);
  /* The extra slot tells a full buffer from an empty one: depth 3 with 8-byte elements takes 32
     bytes and holds three unread elements. With depth 0 the read and write indexes are always
     equal, so nothing can be read. */
  uint64_t bytes = (uint64_t)element_size * ((uint64_t)depth + 1);
  /* A size of zero still asks for one byte, so a null result means failure alone. */
  uint8_t *data = bytes <= SIZE_MAX / 2 ? torlib_malloc(bytes ? (size_t)bytes : 1) : NULL;
  vtmcr_buffer_struct *grown = torlib_malloc(((size_t)n + 1) * sizeof *grown);
  if (!data || !grown) vtmcr_fatal(15, "vtmcr_buffer(): Memory allocation error.", 0);
  memset(data, 0, (size_t)bytes);
  grown[n] = (vtmcr_buffer_struct){.data = data, .element_size = element_size, .depth = depth};

  torlib_int_lock_t l = torlib_int_lock();
  vtmcr_buffer_struct *old = vtmcr_buffers.buffers;
  /* Copied under the lock because the entries carry the write indexes; a write between copy and
     swap would be lost with the old table. For the first buffer there is no old table to copy
     from. */
  if (n) memcpy(grown, old, (size_t)n * sizeof *grown);
  vtmcr_buffers.buffers = grown;
  vtmcr_buffers.num_buffers = n + 1;
  torlib_int_unlock(l);
  torlib_free(old);
  if (buffer_index) *buffer_index = n;
  return 0;
}

int vtmcr_client(uint32_t buffer, int policy, vtmcr_callback_fcn callback, uint32_t *client_index) {
  if (!vtmcr_initialized()) vtmcr_fatal(210, "vtmcr_client(): VTMCR initialization missing.", 0);
  if (buffer >= vtmcr_buffers.num_buffers) vtmcr_fatal(211, "vtmcr_client(): Invalid buffer index (%d).", (int)buffer);
  vtmcr_buffer_struct *b = &vtmcr_buffers.buffers[buffer];
  uint32_t n = b->num_clients;
  if (n == UINT32_MAX) vtmcr_fatal(213, "vtmcr_client(): Maximum number of clients reached (%d).", (int)buffer);
  vtmcr_client_struct *grown = torlib_malloc(((size_t)n + 1) * sizeof *grown);
  if (!grown) vtmcr_fatal(15, "vtmcr_client(): Memory allocation error.", 0);
  /* An unknown policy becomes the strictest one. */
  if (policy < VTMCR_DROP_OLDEST || policy > VTMCR_CALLBACK) policy = VTMCR_STOP;

  torlib_int_lock_t l = torlib_int_lock();
  vtmcr_client_struct *old = b->clients;
  if (n) memcpy(grown, old, (size_t)n * sizeof *grown);
  /* The read index is taken under the lock: a write between taking it and publishing
   * the client would otherwise be seen as the client's first element, or skipped. */
  grown[n] =
      (vtmcr_client_struct){.read_index = b->write_index, .policy = policy, .callback = callback, .connected = 1};
  b->clients = grown;
  b->num_clients = n + 1;
  torlib_int_unlock(l);
  torlib_free(old);
  if (client_index) *client_index = n;
  return 0;
}

int vtmcr_clear(uint32_t buffer) {
  if (!vtmcr_initialized()) vtmcr_fatal(210, "vtmcr_clear(): VTMCR initialization missing.", 0);
  if (buffer >= vtmcr_buffers.num_buffers) vtmcr_fatal(211, "vtmcr_clear(): Invalid buffer index (%d).", (int)buffer);
  torlib_int_lock_t l = torlib_int_lock();
  vtmcr_buffer_struct *b = &vtmcr_buffers.buffers[buffer];
  /* Only the read indexes move: each client counts as having read everything, while the stored
     data and write_index stay as they are. */
  for (uint32_t c = 0; c < b->num_clients; c++) b->clients[c].read_index = b->write_index;
  torlib_int_unlock(l);
  return 0;
}

/* What one overrun client asks for: its policy, or its callback's answer (anything but
 * 1 to 3 counts as a stop, as does a callback policy without a callback). */
static int vtmcr_client_decision(uint32_t buffer, uint32_t client, const vtmcr_client_struct *c, const void *element) {
  if (c->policy != VTMCR_CALLBACK) return c->policy;
  if (!c->callback) return VTMCR_STOP;
  /* The callback runs while vtmcr_write holds the interrupt lock. */
  int answer = c->callback(buffer, client, element);
  return answer >= VTMCR_DROP_OLDEST && answer <= VTMCR_STOP ? answer : VTMCR_STOP;
}

int vtmcr_write(uint32_t buffer, const void *element) {
  if (buffer >= vtmcr_buffers.num_buffers) return VTMCR_BAD_INDEX;
  torlib_int_lock_t l = torlib_int_lock();
  vtmcr_buffer_struct *b = &vtmcr_buffers.buffers[buffer];
  uint32_t next = vtmcr_next(b, b->write_index);
  /* The strictest decision of all overrun clients wins: a lenient callback must not let
   * the writer run over a client that asked for the write to be skipped or stopped. */
  int decision = 0;
  for (uint32_t i = 0; i < b->num_clients; i++) {
    vtmcr_client_struct *c = &b->clients[i];
    /* With depth 3, write_index 3 and read_index 0, next is 0: three elements are unread and the
       only free slot is the one about to be written. */
    if (c->connected && c->read_index == next) {
      /* Records the client's policy, not the decision reached, so a callback client shows
         VTMCR_CALLBACK whatever its callback answered. */
      c->last_write_state = c->policy;
      int d = vtmcr_client_decision(buffer, i, c, element);
      /* Relies on the numeric order of the policies: drop oldest, skip write, stop. Zero means
         that no client was overrun. */
      if (d > decision) decision = d;
    } else {
      c->last_write_state = 0;
    }
  }
  if (decision == VTMCR_STOP) {
    torlib_int_unlock(l);
    for (uint32_t i = 0; i < b->num_clients; i++)
      if (b->clients[i].connected && b->clients[i].read_index == next)
        msg_error_printf(VTMCR_MODULE, 214, "vtmcr_write(): Overrun for client %d, buffer %d", (int)i,
                         (int)(int)buffer);
    exit(1);
  }
  /* One client's skip discards the element for all clients, including those with room. */
  if (decision == VTMCR_SKIP_WRITE) {
    torlib_int_unlock(l);
    return VTMCR_SKIPPED;
  }
  memcpy(b->data + (size_t)b->write_index * b->element_size, element, b->element_size);
  /* Each overrun client loses exactly one element. In the depth 3 example the new element goes to
     slot 3, the reader moves from 0 to 1, and write_index becomes 0, leaving slots 1, 2 and 3
     unread. */
  if (decision == VTMCR_DROP_OLDEST)
    for (uint32_t i = 0; i < b->num_clients; i++)
      if (b->clients[i].connected && b->clients[i].read_index == next) b->clients[i].read_index = vtmcr_next(b, next);
  b->write_index = next;
  torlib_int_unlock(l);
  return decision == VTMCR_DROP_OLDEST ? VTMCR_WRITTEN_DROPPED : VTMCR_WRITTEN;
}

/* destination must have room for element_size bytes. A disconnected client gets VTMCR_NOTHING_NEW,
   the same as one that has caught up. */
int vtmcr_read(uint32_t buffer, uint32_t client, void *destination) {
  if (!vtmcr_valid(buffer, client)) return VTMCR_BAD_INDEX;
  torlib_int_lock_t l = torlib_int_lock();
  vtmcr_buffer_struct *b = &vtmcr_buffers.buffers[buffer];
  vtmcr_client_struct *c = &b->clients[client];
  int result = VTMCR_NOTHING_NEW;
  if (c->connected && c->read_index != b->write_index) {
    memcpy(destination, b->data + (size_t)c->read_index * b->element_size, b->element_size);
    c->read_index = vtmcr_next(b, c->read_index);
    result = VTMCR_READ;
  }
  torlib_int_unlock(l);
  return result;
}

/* Gives 0 if the latest write found room for this client, otherwise the client's policy. */
int vtmcr_client_last_write_state(uint32_t buffer, uint32_t client) {
  if (!vtmcr_valid(buffer, client)) return VTMCR_BAD_INDEX;
  return vtmcr_buffers.buffers[buffer].clients[client].last_write_state;
}

int vtmcr_client_connect(uint32_t buffer, uint32_t client) {
  if (!vtmcr_valid(buffer, client)) return VTMCR_BAD_INDEX;
  torlib_int_lock_t l = torlib_int_lock();
  vtmcr_buffer_struct *b = &vtmcr_buffers.buffers[buffer];
  vtmcr_client_struct *c = &b->clients[client];
  /* A returning client starts at the write position and misses what was written meanwhile. One
     that is already connected keeps its unread elements. */
  if (!c->connected) {
    c->read_index = b->write_index;
    c->connected = 1;
  }
  torlib_int_unlock(l);
  return 0;
}

int vtmcr_client_disconnect(uint32_t buffer, uint32_t client) {
  if (!vtmcr_valid(buffer, client)) return VTMCR_BAD_INDEX;
  torlib_int_lock_t l = torlib_int_lock();
  /* From here on the writer ignores this client's read index, so a client that has stopped reading
     can't cause an overrun. */
  vtmcr_buffers.buffers[buffer].clients[client].connected = 0;
  torlib_int_unlock(l);
  return 0;
}

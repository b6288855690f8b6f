/* Master/slave channels: command rings the master writes, data rings the slave writes,
 * read cells and a state cell per channel, and the registration handshake. A record is a
 * header, its payload and the next record's header, which stays 0 (the end mark) until
 * its writer completes that record: the header is written last. */
#include "vtmcom.h"

#include <stdlib.h>
#include <string.h>

#include "int3626.h"
#include "vtmem.h"
#include "vtstd.h"
#include "vtvcm.h"

/* Runs the master's side of the channels: vtmcom_init lays out the shared memory and builds the
   channel table, the send calls put records into a command ring, and vtmcom_register ties a local
   result buffer to a function on the slave. The sends meet in send_record, which checks space and
   writes under one interrupt lock. Registration first makes the table entry, then sends the
   request, then polls the state cell for the answer. Calls take a channel number, which
   vtmcom_channel checks against the count kept in channel 0. */
#define STABLE_TRIES 64
#define ACK_WAIT_S 1.0

int vtmcom_vcm_register(void) {
  vcm_module_descriptor_struct *e = vcm_module_register(4373, vcm_module_find(VCM_ID_TORLIB, NULL),
                                                        "Master-Slv Communication Module", 1, 3, 1, 15, 0, 0, 0, 0);
  if (!e) return 1;
  /* The status is set only on a descriptor that was really returned; a refused registration gives
     1. */
  vcm_module_status_set(e, 1);
  return 0;
}

/* Two agreeing reads; a word that never settles gives its last value after a bound, so a
 * slave that keeps changing it cannot hold the caller for ever. */
uint32_t vtmcom_stable_read(uint32_t user, vtmcom_read_fcn read, uint32_t address, uint32_t index) {
  uint32_t v = read(user, address, index);
  /* Each read is compared with the one just before it, so the sequence 5, 6, 6 gives 6 after three
     reads. At most 65 reads are made. */
  for (int i = 0; i < STABLE_TRIES; ++i) {
    uint32_t again = read(user, address, index);
    if (again == v) return v;
    v = again;
  }
  return v;
}

/* A wait is over when its time has passed, or when the clock read the same for 4M polls
 * in a row: a stepped clock that nobody moves would hold the board for ever. */
int vtmcom_wait_over(const ts_timestamp_struct *start, double limit, ts_timestamp_struct *last, uint32_t *still) {
  ts_timestamp_struct now;
  ts_timestamp_read(&now);
  /* The caller starts last at its start time and still at 0, and passes the same two variables on
     every poll. Any movement of the clock restarts the count. */
  if (now.macro == last->macro && now.micro == last->micro) {
    if (++*still >= (1u << 22)) return 1;
  } else {
    *still = 0;
    *last = now;
  }
  return ts_timestamp_interval(start, &now) > limit;
}

vtmcom_channel_struct *vtmcom_channel(vtmcom_set set, uint32_t channel) {
  if (!set || !set[0] || channel >= set[0]->channels) return NULL;
  return set[channel];
}

int vtmcom_init(vtmcom_set *set_out, uint32_t base, uint32_t user, uint32_t channels, uint32_t ring_len,
                uint32_t stride, uint32_t divider, vtmcom_write_fcn write, vtmcom_read_fcn read) {
  /* Positions wrap by masking with the length minus one, so the length must be a power of two: 16
     & 15 is 0 and passes, 12 & 11 is 8 and is refused. divider must not be zero because read cells
     are divided by it. Bad arguments share the return code of a failed allocation. */
  if (!set_out || channels == 0 || ring_len < 4 || (ring_len & (ring_len - 1)) || divider == 0 || !write || !read)
    return VTMCOM_NO_MEMORY;
  vtmcom_set set = calloc(channels, sizeof *set);
  if (!set) return VTMCOM_NO_MEMORY;
  const uint32_t a = base, s = stride, n = ring_len, c = channels;
  for (uint32_t i = 0; i < c; ++i) {
    vtmcom_channel_struct *ch = calloc(1, sizeof *ch);
    vtmcom_entry_struct **table = calloc(8, sizeof *table);
    if (!ch || !table) {
      free(ch);
      free(table);
      return VTMCOM_NO_MEMORY;
    }
    /* All command rings come first, then all data rings, then three groups of cells with one cell
       per channel. With 2 channels, rings of 16 and stride 4, channel 1 has its command ring at
       base + 64, data ring at 192, and cells at 260, 268 and 276. */
    ch->data_read_cell = a + s * (2 * n * c + i);
    ch->cmd_read_cell = a + s * ((2 * n + 1) * c + i);
    ch->state_cell = a + s * ((2 * n + 2) * c + i);
    ch->divider = divider;
    ch->cmd_ring = a + s * n * i;
    ch->data_ring = a + s * n * (c + i);
    ch->cmd_ring_len = n;
    ch->data_ring_len = n;
    ch->user = user;
    ch->write = write;
    ch->read = read;
    ch->channels = c;
    ch->entry_capacity = 8;
    /* Numbering starts at 1 and slot 0 stays NULL: a header of 0 is the end mark, so it can never
       name an entry. */
    ch->entry_count = 1;
    ch->entries = table;
    ch->word_mask = 0xFFFFFFFFu;
    set[i] = ch;
  }
  /* The shared memory is touched only after every allocation has succeeded. Zeroed rings put an
     end mark at position 0, where both local positions start. The command read cell is not
     written, as it belongs to the slave. */
  for (uint32_t i = 0; i < c; ++i) {
    vtmcom_channel_struct *ch = set[i];
    for (uint32_t k = 0; k < n; ++k) ch->write(user, ch->cmd_ring, k, 0);
    for (uint32_t k = 0; k < n; ++k) ch->write(user, ch->data_ring, k, 0);
    ch->write(user, ch->data_read_cell, 0, 0);
    ch->write(user, ch->state_cell, 0, 0);
  }
  *set_out = set;
  return VTMCOM_OK;
}

uint32_t vtmcom_buffer_space(vtmcom_channel_struct *ch) {
  uint32_t r = vtmcom_stable_read(ch->user, ch->read, ch->cmd_read_cell, 0);
  /* The cell divided by divider is the slave's position, and the unsigned difference wraps under
     the mask. With length 16, divider 4, a cell of 20 and write position 12, this is (5 - 12 - 1)
     & 15 = 8. Equal positions give 15, not 16, so a full ring never looks empty. */
  return (ch->cmd_ring_len - 1) & (r / ch->divider - ch->cmd_write_pos - 1);
}

/* Header, then n0 words, then n words, the end mark, and the header last at the old write
 * position. The caller holds the lock and has checked the space. */
void vtmcom_write_record(vtmcom_channel_struct *ch, uint32_t header, uint32_t n0, const uint32_t *w0, uint32_t n,
                         const uint32_t *words) {
  const uint32_t mask = ch->cmd_ring_len - 1, at = ch->cmd_write_pos;
  /* With a ring of 16, write position 14 and three payload words, the words go to 15, 0 and 1, the
     end mark to 2 and the header to 14. The next record then starts at 2. */
  uint32_t w = at;
  for (uint32_t k = 0; k < n0; ++k) ch->write(ch->user, ch->cmd_ring, w = (w + 1) & mask, w0[k]);
  for (uint32_t k = 0; k < n; ++k) ch->write(ch->user, ch->cmd_ring, w = (w + 1) & mask, words[k]);
  w = (w + 1) & mask;
  ch->write(ch->user, ch->cmd_ring, w, 0);
  ch->cmd_write_pos = w;
  ch->write(ch->user, ch->cmd_ring, at, header);
}

static int send_record(vtmcom_set set, uint32_t channel, uint32_t header, uint32_t n0, const uint32_t *w0, uint32_t n,
                       const uint32_t *words) {
  vtmcom_channel_struct *ch = vtmcom_channel(set, channel);
  if (!ch) return VTMCOM_BAD_CHANNEL;
  torlib_int_lock_t l = torlib_int_lock();
  int rc = VTMCOM_CMD_OVERFLOW;
  /* The 2 stands for the header and the end mark. The sum is formed in 64 bits so that a huge n
     cannot wrap round to a small need. Check and write share one lock, so no other sender can use
     up the space in between; on overflow nothing has been written. */
  if ((uint64_t)vtmcom_buffer_space(ch) >= (uint64_t)n0 + n + 2) {
    vtmcom_write_record(ch, header, n0, w0, n, words);
    rc = VTMCOM_OK;
  }
  torlib_int_unlock(l);
  return rc;
}

int vtmcom_send(vtmcom_set set, uint32_t channel, uint32_t command, uint32_t n, const uint32_t *args) {
  /* The flag marks the header as a command code; without it the header is an entry number. */
  return send_record(set, channel, VTMCOM_CMD_FLAG | command, 0, NULL, n, args);
}

int vtmcom_var_send(vtmcom_set set, uint32_t channel, uint32_t command, uint32_t n, const uint32_t *words) {
  /* The count travels as a one-word prefix, so the ring holds header, n and then the words. */
  return send_record(set, channel, VTMCOM_CMD_FLAG | command, 1, &n, n, words);
}

int vtmcom_execute(vtmcom_set set, uint32_t channel, int32_t entry) {
  return send_record(set, channel, (uint32_t)entry & ~VTMCOM_CMD_FLAG, 0, NULL, 0, NULL);
}

int vtmcom_execute_data(vtmcom_set set, uint32_t channel, int32_t entry, const uint32_t *words) {
  vtmcom_channel_struct *ch = vtmcom_channel(set, channel);
  if (!ch) return VTMCOM_BAD_CHANNEL;
  if (entry <= 0 || (uint32_t)entry >= ch->entry_count) return VTMCOM_BAD_ENTRY;
  /* The length comes from the entry's registration, not from the caller, so words must hold at
     least send_len values. */
  return send_record(set, channel, (uint32_t)entry, 0, NULL, ch->entries[entry]->send_len, words);
}

/* ---- entry table ---------------------------------------------------------------------------- */

vtmcom_entry_struct *vtmcom_entry(const vtmcom_channel_struct *ch, uint32_t header) {
  uint32_t number = header & ~VTMCOM_CMD_FLAG;
  if (number == 0 || number >= ch->entry_count) return NULL;
  return ch->entries[number];
}

int vtmcom_cmdtbl_write(vtmcom_channel_struct *ch, int32_t *entry_in_out, uint32_t receive_len, uint32_t send_len) {
  torlib_int_lock_t l = torlib_int_lock();
  int rc = VTMCOM_OK;
  vtmcom_entry_struct *e;
  /* An entry number of -1 asks for a new entry; any other value must name an existing one, which
     is resized in place. */
  if (*entry_in_out == -1) {
    if (ch->entry_count >= ch->entry_capacity) {
      vtmcom_entry_struct **t = torlib_realloc(ch->entries, (ch->entry_capacity + 8) * sizeof *t);
      if (!t) {
        rc = VTMCOM_NO_MEMORY;
        goto out;
      }
      /* The table holds pointers, so growing it moves the table but not the entries, and pointers
         to entries stay valid. */
      ch->entries = t;
      ch->entry_capacity += 8;
    }
    e = calloc(1, sizeof *e);
    /* A receive length of 0 leaves data NULL, which the later code respects by touching data only
       when the length is not zero. */
    if (!e || (receive_len && !(e->data = calloc(receive_len, sizeof *e->data)))) {
      free(e);
      rc = VTMCOM_NO_MEMORY;
      goto out;
    }
    /* The entry is entered and counted only once complete, so a failed allocation leaves the count
       and the caller's number unchanged. */
    ch->entries[ch->entry_count] = e;
    *entry_in_out = (int32_t)ch->entry_count++;
  } else {
    if (*entry_in_out <= 0 || (uint32_t)*entry_in_out >= ch->entry_count) {
      rc = VTMCOM_BAD_ENTRY;
      goto out;
    }
    e = ch->entries[*entry_in_out];
    if (receive_len) {
      uint32_t *d = torlib_realloc(e->data, receive_len * sizeof *d);
      if (!d) {
        rc = VTMCOM_NO_MEMORY;
        goto out;
      }
      e->data = d;
    }
  }
  /* New and resized entries both end here: unread results are forgotten and the buffer starts at
     zero. The lock keeps a drain of the data ring from storing into the buffer meanwhile. */
  e->new_data = 0;
  e->receive_len = receive_len;
  e->send_len = send_len;
  if (receive_len) memset(e->data, 0, receive_len * sizeof *e->data);
out:
  torlib_int_unlock(l);
  return rc;
}

/* ---- registration handshake ------------------------------------------------------------------ */

/* The state cell under the lock, one access at a time: the wait itself runs with
 * interrupts on, so a slave that never answers does not stop the board for a second. */
static uint32_t state_read(vtmcom_channel_struct *ch) {
  torlib_int_lock_t l = torlib_int_lock();
  uint32_t v = vtmcom_stable_read(ch->user, ch->read, ch->state_cell, 0);
  torlib_int_unlock(l);
  return v;
}

int vtmcom_slave_acknowledge_check(vtmcom_set set, uint32_t channel) {
  vtmcom_channel_struct *ch = vtmcom_channel(set, channel);
  if (!ch) return VTMCOM_BAD_CHANNEL;
  ts_timestamp_struct start, last;
  uint32_t still = 0;
  ts_timestamp_read(&start);
  last = start;
  for (;;) {
    uint32_t v = state_read(ch);
    /* Refusals are tested before the clock, so one is still reported in the round where time runs
       out. They stay in the cell for vtmcom_slave_error_read until vtmcom_slave_error_clear
       removes them. */
    if (v == VTMCOM_STATE_NO_MEMORY) return VTMCOM_SLAVE_NO_MEMORY;
    if (v == VTMCOM_STATE_OVERFLOW) return VTMCOM_SLAVE_OVERFLOW;
    if (vtmcom_wait_over(&start, ACK_WAIT_S, &last, &still)) return VTMCOM_NO_ANSWER;
    if (v == VTMCOM_STATE_ACK) break;
  }
  torlib_int_lock_t l = torlib_int_lock();
  /* The acknowledge is consumed, otherwise the next registration would take it for its own answer. */
  ch->write(ch->user, ch->state_cell, 0, 0);
  torlib_int_unlock(l);
  return VTMCOM_OK;
}

int vtmcom_register(vtmcom_set set, uint32_t channel, int32_t *entry_in_out, uint32_t function, uint32_t receive_len,
                    uint32_t send_len, uint32_t n, const uint32_t *params) {
  vtmcom_channel_struct *ch = vtmcom_channel(set, channel);
  if (!ch || !entry_in_out) return VTMCOM_BAD_CHANNEL;
  /* The entry remains if a later step fails, but its number is already stored for the caller, so
     repeating the call with the same variable reuses the entry instead of adding another. */
  int rc = vtmcom_cmdtbl_write(ch, entry_in_out, receive_len, send_len);
  if (rc) return rc;
  uint32_t *block = torlib_malloc(((size_t)n + 3) * sizeof *block);
  if (!block) return VTMCOM_NO_MEMORY;
  /* The request is entry number, function, parameter count and parameters. Two parameters make a
     block of 5 words, for which send_record wants 7 free. */
  block[0] = (uint32_t)*entry_in_out;
  block[1] = function;
  block[2] = n;
  if (n) memcpy(block + 3, params, n * sizeof *block);
  rc = vtmcom_send(set, channel, VTMCOM_CMD_REGISTER, n + 3, block);
  torlib_free(block);
  if (rc) return rc;
  return vtmcom_slave_acknowledge_check(set, channel);
}

void vtmcom_slave_error_read(vtmcom_set set, uint32_t channel, int *code_out) {
  vtmcom_channel_struct *ch = vtmcom_channel(set, channel);
  if (!ch || !code_out) return;
  /* The cell is read, not cleared. A value of 10 becomes code 8 and 13 becomes 12; a value with no
     mapping of its own, such as 7, becomes 11. On a bad channel the output is left untouched. */
  uint32_t v = state_read(ch);
  *code_out = v == 0 ? 0 : v == 10 ? 8 : v == 11 ? 9 : v == 12 ? 10 : v == 13 ? 12 : 11;
}

void vtmcom_slave_error_clear(vtmcom_set set, uint32_t channel) {
  vtmcom_channel_struct *ch = vtmcom_channel(set, channel);
  if (!ch) return;
  torlib_int_lock_t l = torlib_int_lock();
  /* This erases an acknowledge as well as an error, so calling it while a registration is waiting
     can make that wait run out. */
  ch->write(ch->user, ch->state_cell, 0, 0);
  torlib_int_unlock(l);
}

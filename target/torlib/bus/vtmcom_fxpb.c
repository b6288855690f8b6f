/* Master/slave channels over a burst port: the board's register block (the channel's
 * user word) has an address register at +8 and an auto-incrementing data register at +4,
 * so a payload costs one address write and one transaction per word. Records, positions
 * and results are those of the word forms; headers that make a record visible still go
 * last, and where a record runs past the ring's end the word forms do the work. */
#include "vtmcom_fxpb.h"

#include "int3626.h"
#include "zpr_sim.h"

/* Sends commands into a channel's command ring and drains records from its data ring, using the
   port at ch->user for the bulk of the words. Senders check the space, write payload and a zero
   end mark, and write the header last, all under the interrupt lock. Receivers poll the header at
   data_read_pos, let port_header leave the port on the next word, and read on from there. The two
   data_read calls drain the ring into the entries' buffers and then take one entry's result, while
   vtmcom_fxpb_get_entry_varlen copies a single record straight to the caller. */
#define PORT_DATA 4u
#define PORT_ADDRESS 8u

/* The fence keeps the address write ahead of the data writes that follow; in the other order they
   would land at the previous burst's position. */
static void port_address(uint32_t port, uint32_t address) {
  sim_reg_write32(port + PORT_ADDRESS, address);
  __atomic_thread_fence(__ATOMIC_RELEASE);
}

static void port_put(uint32_t port, uint32_t v) { sim_reg_write32(port + PORT_DATA, v); }
static uint32_t port_get(uint32_t port) { return sim_reg_read32(port + PORT_DATA); }
static void port_end(void) { __atomic_thread_fence(__ATOMIC_RELEASE); }

void vtmcom_fxpb_autoinc_write(uint32_t port, uint32_t start, uint32_t n, const uint32_t *words) {
  port_address(port, start);
  for (uint32_t k = 0; k < n; ++k) port_put(port, words[k]);
  /* The zero lands in the cell where the next header will go, so a reader that finishes this
     record finds no stale word there. The burst thus covers n + 1 cells. */
  port_put(port, 0);
  port_end();
}

/* The count goes in front of the payload, so the burst covers n + 2 cells: count, n words and the
   zero end mark. */
void vtmcom_fxpb_autoinc_write_var(uint32_t port, uint32_t start, uint32_t n, const uint32_t *words) {
  port_address(port, start);
  port_put(port, n);
  for (uint32_t k = 0; k < n; ++k) port_put(port, words[k]);
  port_put(port, 0);
  port_end();
}

/* Read until stable, as every word the slave writes to steer the master. */
uint32_t vtmcom_fxpb_buffer_space(vtmcom_channel_struct *ch) { return vtmcom_buffer_space(ch); }

/* Header and n words: one burst when payload and end mark lie before the ring's end. */
static int burst_send(vtmcom_set set, uint32_t channel, uint32_t header, uint32_t n, const uint32_t *words) {
  vtmcom_channel_struct *ch = vtmcom_channel(set, channel);
  if (!ch) return VTMCOM_BAD_CHANNEL;
  int rc = VTMCOM_CMD_OVERFLOW;
  torlib_int_lock_t l = torlib_int_lock();
  /* Widened to 64 bits so that a huge n can't wrap round to a small demand. With n = 3 at least 10
     must be free, otherwise nothing is written and the overflow code is returned. */
  if ((uint64_t)vtmcom_buffer_space(ch) >= 2 * (uint64_t)n + 4) {
    const uint32_t w = ch->cmd_write_pos, len = ch->cmd_ring_len;
    /* Payload takes w + 1 to w + n and the end mark w + n + 1. With len 16 and n = 3 the burst is
       used up to w = 9, which puts the mark in cell 13, so the new write position needs no
       wrapping. */
    if ((uint64_t)w + n + 3 <= len - 1) {
      vtmcom_fxpb_autoinc_write(ch->user, ch->cmd_ring + w + 1, n, words);
      ch->write(ch->user, ch->cmd_ring, w, header);
      /* The position rests on the end mark, which the next record's header will overwrite. */
      ch->cmd_write_pos = w + n + 1;
    } else {
      vtmcom_write_record(ch, header, 0, NULL, n, words);
    }
    rc = VTMCOM_OK;
  }
  torlib_int_unlock(l);
  return rc;
}

int vtmcom_fxpb_send(vtmcom_set set, uint32_t channel, uint32_t command, uint32_t n, const uint32_t *args) {
  return burst_send(set, channel, VTMCOM_CMD_FLAG | command, n, args);
}

/* The word count comes from the entry's send_len, so words must hold at least that many. Entry 0
   is refused, as a zero header means that no record is there. */
int vtmcom_fxpb_execute_data(vtmcom_set set, uint32_t channel, int32_t entry, const uint32_t *words) {
  vtmcom_channel_struct *ch = vtmcom_channel(set, channel);
  if (!ch) return VTMCOM_BAD_CHANNEL;
  if (entry <= 0 || (uint32_t)entry >= ch->entry_count) return VTMCOM_BAD_ENTRY;
  return burst_send(set, channel, (uint32_t)entry, ch->entries[entry]->send_len, words);
}

int vtmcom_fxpb_var_send(vtmcom_set set, uint32_t channel, uint32_t command, uint32_t n, const uint32_t *words) {
  vtmcom_channel_struct *ch = vtmcom_channel(set, channel);
  if (!ch) return VTMCOM_BAD_CHANNEL;
  int rc = VTMCOM_CMD_OVERFLOW;
  torlib_int_lock_t l = torlib_int_lock();
  if ((uint64_t)vtmcom_fxpb_buffer_space(ch) >= 2 * (uint64_t)n + 6) {
    /* room counts the cells from the header's cell to the ring's end, the header's included. */
    const uint32_t port = ch->user, ring = ch->cmd_ring, old = ch->cmd_write_pos, room = ch->cmd_ring_len - old;
    /* The header sits in the last cell, so count, payload and end mark all start at the ring's
       beginning. This case must come first, since room - 2 would wrap below zero. */
    if (room == 1) {
      vtmcom_fxpb_autoinc_write_var(port, ring, n, words);
      ch->cmd_write_pos = n + 1;
    } else if (n < room - 2) {
      vtmcom_fxpb_autoinc_write_var(port, ring + old + 1, n, words);
      ch->cmd_write_pos = old + n + 2;
    } else {
      /* The port doesn't wrap with the ring, so the address is set again at its start. With len
         16, old 10 and n = 6, room is 6: four words fill cells 12 to 15, two go to 0 and 1, and
         the end mark and new position are 2. */
      port_address(port, ring + old + 1);
      port_put(port, n);
      for (uint32_t k = 0; k < room - 2; ++k) port_put(port, words[k]);
      port_address(port, ring);
      for (uint32_t k = room - 2; k < n; ++k) port_put(port, words[k]);
      port_put(port, 0);
      port_end();
      ch->cmd_write_pos = n - (room - 2);
    }
    /* Until this write the cell at old still holds the previous end mark, so the slave sees no
       record while the payload is incomplete. */
    port_address(port, ring + old);
    port_put(port, VTMCOM_CMD_FLAG | command);
    port_end();
    rc = VTMCOM_OK;
  }
  torlib_int_unlock(l);
  return rc;
}

/* ---- data ring -------------------------------------------------------------------------------- */

/* Header through the port at the read position; null (with the port standing after it)
 * for a header that names no entry. */
static vtmcom_entry_struct *port_header(vtmcom_channel_struct *ch, uint32_t *header) {
  port_address(ch->user, ch->data_ring + ch->data_read_pos);
  *header = port_get(ch->user) & ch->word_mask & ~VTMCOM_CMD_FLAG;
  return vtmcom_entry(ch, *header);
}

/* One variable-length record, the lock held. The burst takes at most the entry's buffer
 * and never reads past the ring's end; the rest of an oversized record is stepped over
 * word by word, and every position stays within the ring. */
static void var_record(vtmcom_channel_struct *ch, vtmcom_entry_struct *e) {
  const uint32_t r = ch->data_read_pos, len = ch->data_ring_len, mask = ch->word_mask;
  if ((uint64_t)r + e->receive_len + 2 < len - 1) {
    uint32_t n = port_get(ch->user) & mask;
    /* The last payload word must still lie inside the ring. The position passed on, r + n + 2, may
       equal len: with len 16, r = 10 and n = 4 it is 16. */
    if ((uint64_t)r + 1 + n < len) {
      for (uint32_t k = 0; k < n; ++k) {
        uint32_t v = port_get(ch->user) & mask;
        /* receive_len limits only what is stored; words beyond it are read from the port and
           discarded. */
        if (k < e->receive_len) e->data[k] = v;
      }
      port_end();
      vtmcom_count_result(ch, e, r + n + 2);
      return;
    }
  }
  port_end();
  /* The port reads so far have not moved data_read_pos, so the word form can start over from the
     header. */
  vtmcom_count_result(ch, e, vtmcom_read_var_words(ch, e));
}

/* The lock is given back after each record, so a long backlog doesn't keep interrupts off
   throughout. rc stays -1 after a record is consumed, which sends the loop round again. */
int vtmcom_fxpb_vardata_update(vtmcom_channel_struct *ch) {
  for (;;) {
    torlib_int_lock_t l = torlib_int_lock();
    int rc = -1;
    uint32_t h;
    if (!ch->read(ch->user, ch->data_ring, ch->data_read_pos)) {
      rc = VTMCOM_OK;
    } else {
      vtmcom_entry_struct *e = port_header(ch, &h);
      if (!e) rc = vtmcom_skip_unknown(ch, 1);
      else var_record(ch, e);
    }
    torlib_int_unlock(l);
    if (rc >= 0) return rc;
  }
}

/* These records carry no count word: their length is the entry's receive_len. Unlike the
   variable-length drain, the lock is held until the ring is empty or an unknown header turns up. */
int vtmcom_fxpb_data_update(vtmcom_channel_struct *ch) {
  const uint32_t len = ch->data_ring_len, mask = ch->word_mask;
  int rc = VTMCOM_OK;
  torlib_int_lock_t l = torlib_int_lock();
  for (;;) {
    const uint32_t r = ch->data_read_pos;
    if (!ch->read(ch->user, ch->data_ring, r)) break;
    uint32_t h;
    vtmcom_entry_struct *e = port_header(ch, &h);
    if (!e) {
      port_end();
      rc = vtmcom_skip_unknown(ch, 0);
      break;
    }
    if ((uint64_t)r + e->receive_len < len - 1) {
      for (uint32_t k = 0; k < e->receive_len; ++k) e->data[k] = port_get(ch->user) & mask;
      port_end();
      vtmcom_count_result(ch, e, r + e->receive_len + 1);
    } else {
      port_end();
      /* Stepping with the mask needs a ring length that is a power of two. With len 16, r = 14 and
         three words, cells 15, 0 and 1 are read and the next position is 2. */
      uint32_t p = r;
      for (uint32_t k = 0; k < e->receive_len; ++k)
        e->data[k] = ch->read(ch->user, ch->data_ring, p = (p + 1) & (len - 1));
      vtmcom_count_result(ch, e, p + 1);
    }
  }
  torlib_int_unlock(l);
  return rc;
}

/* Draining stores the results of other entries in their own buffers too. If it fails, its code is
   returned and dst is left untouched. */
int vtmcom_fxpb_data_read(vtmcom_set set, uint32_t channel, int32_t entry, uint32_t *dst) {
  vtmcom_channel_struct *ch = vtmcom_channel(set, channel);
  if (!ch) return VTMCOM_BAD_CHANNEL;
  if (entry <= 0 || (uint32_t)entry >= ch->entry_count) return VTMCOM_BAD_ENTRY;
  int rc = vtmcom_fxpb_data_update(ch);
  return rc ? rc : vtmcom_take_result(ch->entries[entry], dst);
}

int vtmcom_fxpb_data_read_varlen(vtmcom_set set, uint32_t channel, int32_t entry, uint32_t *dst) {
  vtmcom_channel_struct *ch = vtmcom_channel(set, channel);
  if (!ch) return VTMCOM_BAD_CHANNEL;
  if (entry <= 0 || (uint32_t)entry >= ch->entry_count) return VTMCOM_BAD_ENTRY;
  int rc = vtmcom_fxpb_vardata_update(ch);
  return rc ? rc : vtmcom_take_result(ch->entries[entry], dst);
}

int vtmcom_fxpb_get_entry_varlen(vtmcom_set set, uint32_t channel, uint32_t capacity, uint32_t *dst,
                                 int32_t *entry_out) {
  vtmcom_channel_struct *ch = vtmcom_channel(set, channel);
  if (!ch) return VTMCOM_BAD_CHANNEL;
  const uint32_t port = ch->user, ring = ch->data_ring, len = ch->data_ring_len, mask = ch->word_mask;
  int rc = VTMCOM_OK;
  torlib_int_lock_t l = torlib_int_lock();
  const uint32_t r = ch->data_read_pos, room = len - r;
  port_address(port, ring + r);
  uint32_t h = port_get(port) & mask;
  if (!h) {
    rc = VTMCOM_NO_DATA;
    goto out;
  }
  /* Set before the checks below, so the caller also learns the number of an unknown or too long
     record. */
  if (entry_out) *entry_out = (int32_t)(h & ~VTMCOM_CMD_FLAG);
  if (!vtmcom_entry(ch, h)) {
    port_end();
    rc = vtmcom_skip_unknown(ch, 1);
    goto out;
  }
  uint32_t n, next;
  if (room == 1) {
    port_address(port, ring);
    n = port_get(port) & mask;
    /* A record that is too long leaves data_read_pos alone, so a later call with a larger capacity
       can still fetch it. */
    if (n > capacity) goto too_long;
    for (uint32_t k = 0; k < n; ++k) dst[k] = port_get(port) & mask;
    next = n + 1;
  } else {
    n = port_get(port) & mask;
    if (n > capacity) goto too_long;
    if (n < room - 2) {
      for (uint32_t k = 0; k < n; ++k) dst[k] = port_get(port) & mask;
      next = r + n + 2;
    } else {
      for (uint32_t k = 0; k < room - 2; ++k) dst[k] = port_get(port) & mask;
      port_address(port, ring);
      for (uint32_t k = room - 2; k < n; ++k) dst[k] = port_get(port) & mask;
      next = n - (room - 2);
    }
  }
  port_end();
  ch->data_read_pos = next & (len - 1);
  /* The new position is written out only after the payload has been copied, so it never passes
     words still to be read. */
  ch->write(ch->user, ch->data_read_cell, 0, ch->data_read_pos);
  goto out;
too_long:
  port_end();
  rc = VTMCOM_TOO_LONG;
out:
  torlib_int_unlock(l);
  return rc;
}

/* VT6442 channels and messages: channel objects with their bit timing, message objects
 * registered as entries the slave serves, sends and reads. Set-up errors go to the board's
 * error handler; run-time operations return codes. */
#include <stdlib.h>
#include <string.h>

#include "int3626.h"
#include "vt6442.h"
#include "vtlist.h"
#include "vtmcr.h"
#include "vtmsg.h"
#include "xpb.h"

/* Turns channel and message objects of the master into services that the slave runs, and moves
   their data both ways. A channel is made first, then gets its transceiver and is started;
   messages are registered on it, which checks number, format and identifier before
   vt6442_can_register enters them with the slave and in the slot's message map. Received records
   wait in a queue per message until a read unpacks them into the object. Commands go out with the
   message number, on the message's queue or, for channels, on queue 0. The receive mask and the
   remote identifier list of a channel are shared by its messages. */
#define MSG_MAX 200u
#define LIST_OVERWRITE 128u
#define HIGH_TICKS 2147483648.0

/* Declared early because vt6442_can_msg_set sends a command before the definition comes. */
static int msg_command(const vt6442_can_msg_struct *m, uint32_t command, uint32_t n, const uint32_t *args);

/* Length in words of the record that vt6442_can_msg_unpack takes apart, so both have to change
   together. The data part is a length word and two packed words, the time stamp two words,
   identifier and delay one each; flags 0x14 give 2 + 1 = 3. */
uint32_t vt6442_record_length(uint32_t flags) {
  return 3u * (flags & VT6442_REC_DATA) + 2u * ((flags >> 2) & 1u) + ((flags >> 4) & 1u) + ((flags >> 1) & 1u);
}

/* -1 means no sub-interrupt and passes. Otherwise 0 to 30 are valid, and 142 reports a number
   already marked as taken. The number is checked here, not reserved. */
int vt6442_check_subint(unsigned slot, int32_t n) {
  if (n < -1 || n > 30) return 141;
  if (n != -1 && vt6442_subints[slot][n]) return 142;
  return 0;
}

/* Format 0 has 11-bit identifiers and format 1 has 29-bit ones; in_range relies on there being no
   others. */
int vt6442_check_format(uint32_t format) { return format > 1 ? 140 : 0; }

static uint32_t bit_rate(const vt6442_can_channel_struct *ch) {
  return (uint32_t)vt6442_calculate_baudrate(ch->btr0, ch->btr1, ch->clock);
}

/* A time that does not fit the slave's 32-bit tick word is refused rather than wrapped. */
int vt6442_check_timing(vt6442_can_channel_struct *ch, uint32_t kind, double start, double repetition,
                        double *timeout) {
  /* Despite its name this is the time of 136 bits. At 500000 bit/s it is 0.272 ms, so the least
     timeout is 0.816 ms and the default is 27.2 ms for TX and 136 ms for the others. */
  const double bit = 136.0 / (double)bit_rate(ch);
  /* A timeout of 0.0 is replaced through the pointer, so the caller goes on with the default. */
  if (*timeout == 0.0) *timeout = (kind == VT6442_TX ? 100.0 : 500.0) * bit;
  if (*timeout < 3.0 * bit) return 149;
  if (*timeout > 100.0) return 148;
  if (start > 420.0) return 145;
  if (repetition > 100.0) return 146;
  /* A repetition of 0.0 is exempt from the lower limit; any other has to leave room for the 136
     bits. */
  if (repetition != 0.0 && repetition < bit) return 147;
  const double limit = 4294967295.0;
  if (vt6442_time2count(ch->slot, start) > limit) return 145;
  return 0;
}

/* ---- channels ------------------------------------------------------------------------------ */

vt6442_can_channel_struct *vt6442_can_ch_init_advanced(uint32_t base, uint32_t channel, uint32_t clock, uint32_t btr0,
                                                       uint32_t btr1, uint32_t format, int32_t busoff_subint) {
  static const char name[] = "vt6442_can_ch_init_advanced";
  const unsigned slot = vt6442_slot(base);
  if (channel > 3) {
    vt6442_can_error_handler((int)slot, 123, name);
    return NULL;
  }
  const unsigned k = slot * VT6442_CHANNELS + channel;
  /* A channel set up before keeps its object, which is overwritten in place, so messages that
     point to it stay valid. */
  vt6442_can_channel_struct *ch = vt6442_ch_map[k];
  const int fresh = ch == NULL;
  if (fresh && !(ch = calloc(1, sizeof *ch))) {
    vt6442_can_error_handler((int)slot, 101, name);
    return NULL;
  }
  if (fresh) vt6442_can_channel_started[k] = 0;
  int rc = 0;
  /* The clock has to lie between 5 and 16 MHz; up to 10 MHz it is accepted with a warning. */
  if (clock <= 4999999u) rc = 124;
  else if (clock > 16000000u) rc = 125;
  if (!rc && clock <= 10000000u) msg_warning_printf(VT6442_MODULE, 300, "frequency < 10 MHz: Low Performance!");
  /* Just the range counts here. A number already taken passes, since a channel set up again finds
     the mark it left itself. */
  if (!rc) rc = vt6442_check_subint(slot, busoff_subint) == 141 ? 141 : 0;
  if (!rc && busoff_subint != -1) vt6442_subints[slot][busoff_subint] = 1;
  /* With no identifier collected and a mask of all ones, two different identifiers can't be
     confused yet. */
  vt6442_can_glob_no[k] = 0;
  vt6442_can_glob_id[k] = 0;
  vt6442_can_glob_mask[k] = 0xFFFFFFFFu;
  if (!rc) rc = vt6442_check_format(format);
  if (rc) {
    /* An object from an earlier call stays in the map and is not freed, because messages may still
       point to it. */
    if (fresh) free(ch);
    vt6442_can_error_handler((int)slot, rc, name);
    return NULL;
  }
  *ch = (vt6442_can_channel_struct){base, slot, -1, channel, 0, btr0, btr1, clock, format, busoff_subint};
  vt6442_ch_map[k] = ch;
  return ch;
}

vt6442_can_channel_struct *vt6442_can_channel_init(uint32_t base, uint32_t channel, uint32_t baud, uint32_t format,
                                                   int32_t busoff_subint) {
  static const char name[] = "vt6442_can_channel_init";
  const int slot = (int)vt6442_slot(base);
  uint32_t clock = 0, btr0 = 0, btr1 = 0;
  /* Rates from 3125 to 1000000 bit/s are accepted; clock and both timing registers are worked out
     from the rate and handed to the advanced version. */
  int rc = baud < 3125u ? 121 : baud > 1000000u ? 122 : vt6442_baudrate_calculate_inv(baud, &clock, &btr0, &btr1);
  if (rc) {
    vt6442_can_error_handler(slot, rc, name);
    return NULL;
  }
  return vt6442_can_ch_init_advanced(base, channel, clock, btr0, btr1, format, busoff_subint);
}

/* ---- messages ------------------------------------------------------------------------------ */

static vt6442_can_msg_struct *msg_new(vt6442_can_channel_struct *ch, uint32_t queue, uint32_t identifier,
                                      uint32_t format, uint32_t kind, uint32_t flags) {
  vt6442_can_msg_struct *m = calloc(1, sizeof *m);
  if (!m) return NULL;
  m->slot = ch->slot;
  m->queue = queue;
  m->entry = ch->new_entry;
  /* The number is taken from the board's count but not used up; vt6442_can_register moves the
     count at its very end, so a failed registration leaves the number for the next message. */
  m->msg_no = vt6442_msg_no[ch->slot];
  m->kind = kind;
  m->flags = flags;
  m->identifier = (int32_t)identifier;
  m->format = (int32_t)format;
  m->channel = ch;
  /* -1 stands for no ring buffer; vt6442_can_msg_set with kind 16 puts an index here. */
  m->ring = -1;
  m->owner = m;
  return m;
}

static void msg_free(vt6442_can_msg_struct *m) {
  if (!m) return;
  vtlist_queue_free(m->list);
  /* The array of clients goes, the client messages themselves stay. */
  free(m->clients);
  free(m->processed_record);
  free(m);
}

static int in_range(const vt6442_can_msg_struct *m) {
  /* 2^29 for the long format and 2^11 for the short one. The comparison is unsigned, so a negative
     identifier is out of range as well. */
  const uint32_t limit = m->format ? 0x20000000u : 2048u;
  if ((uint32_t)m->identifier >= limit) {
    msg_info_printf(VT6442_MODULE, 143, "Message ID out of range: 0x%x", (unsigned)m->identifier);
    return 143;
  }
  return 0;
}

/* A frame of this message would also be taken for a stored remote identifier under the
 * channel's receive mask. */
static int remote_conflict(const vt6442_can_msg_struct *m, unsigned k) {
  /* With the mask 0xFFFFFFFE, identifiers 0x100 and 0x101 differ just in a bit that is not
     compared, so they conflict. Equal identifiers pass, which a remote message needs: its own
     identifier is already in the list when it is checked. */
  const uint32_t id = ((uint32_t)m->format << 31) | (uint32_t)m->identifier, mask = vt6442_can_glob_mask[k];
  for (uint32_t i = 0; i < vt6442_rm_msg_no[k] && i < VT6442_RM_MAX; ++i) {
    const uint32_t r = vt6442_can_rm_id_list[k][i];
    if (((id ^ r) & mask) == 0 && id != r) {
      msg_info_printf(VT6442_MODULE, 143, "Message conflict ID: 0x%x", (unsigned)m->identifier);
      return 143;
    }
  }
  return 0;
}

/* The kinds that put frames on the bus under their own identifier and so have to be checked
   against the remote list. */
static int sends(uint32_t kind) { return kind == VT6442_TX || kind == VT6442_RM || kind == VT6442_RQTX; }

int vt6442_check_txrm_id(const vt6442_can_channel_struct *ch, const vt6442_can_msg_struct *m) {
  return remote_conflict(m, ch->slot * VT6442_CHANNELS + ch->channel);
}

/* The narrower mask may now confuse a sending message registered before. */
int vt6442_check_all_id(const vt6442_can_channel_struct *ch) {
  int rc = 0;
  /* Queues 0 to 5 are the ones vt6442_can_register accepts for messages, and the scan of a map
     starts at entry 1. */
  for (unsigned q = 0; q < 6 && !rc; ++q) {
    void **map = vt6442_msg_map[ch->slot * VT6442_QUEUES + q];
    for (uint32_t e = 1; map && e <= vt6442_max_idx[ch->slot * VT6442_QUEUES + q] && !rc; ++e) {
      const vt6442_can_msg_struct *o = map[e];
      /* Messages of other channels share the maps, so they are skipped, as are kinds that don't
         send and messages in the format the mask isn't used for. */
      if (o && o->channel == ch && sends(o->kind) && (uint32_t)o->format == ch->format) rc = vt6442_check_txrm_id(ch, o);
    }
  }
  return rc;
}

int vt6442_check_ident(const vt6442_can_channel_struct *ch, const vt6442_can_msg_struct *m) {
  int rc = in_range(m);
  if (rc) return rc;
  const unsigned k = ch->slot * VT6442_CHANNELS + ch->channel;
  /* A receive message in the channel's other format is taken in through the shared mask, which has
     to let all such identifiers pass. */
  if (m->kind == VT6442_RX && (uint32_t)m->format != ch->format) {
    if (vt6442_can_glob_no[k]++ == 0) {
      vt6442_can_glob_id[k] = (uint32_t)m->identifier;
    } else {
      /* After 0x123, adding 0x121 clears bit 1 of the mask and leaves 0x121 as the identifier. The
         mask has to be worked out first, as the next line changes the identifier it is compared
         with. */
      vt6442_can_glob_mask[k] &= ~(vt6442_can_glob_id[k] ^ (uint32_t)m->identifier);
      vt6442_can_glob_id[k] &= (uint32_t)m->identifier;
    }
    /* A wider opening of the mask can disturb messages that were fine before, so they are checked
       again. */
    return vt6442_check_all_id(ch);
  }
  return sends(m->kind) ? vt6442_check_txrm_id(ch, m) : 0;
}

int vt6442_can_register(vt6442_can_msg_struct *m, int32_t *entry, uint32_t function, uint32_t send_len, uint32_t n,
                        const uint32_t *params) {
  /* Makes the service known to the slave, starts it, enters the message in the map and gives it a
     queue. The caller holds the interrupt lock, because map and counters are shared with the
     update path. */
  if (m->msg_no >= MSG_MAX) return 144;
  if (m->queue > 5) return 2;
  const unsigned slot = m->slot, q = slot * VT6442_QUEUES + m->queue;
  vtmcom_set set = vt6442_task_list[slot];
  const uint32_t len = vt6442_record_length(m->flags);
  int rc = vtmcom_register(set, m->queue, entry, function, len, send_len, n, params);
  if (rc) return rc;
  rc = vtmcom_execute(set, m->queue, *entry);
  if (rc) return rc;
  /* The map grows to the highest entry and never shrinks: with 2 as the old maximum, entry 4 makes
     room for five pointers and sets places 3 and 4 to NULL. */
  const uint32_t had = vt6442_max_idx[q], count = (uint32_t)*entry > had ? (uint32_t)*entry : had;
  void **map = realloc(vt6442_msg_map[q], ((size_t)count + 1) * sizeof *map);
  if (!map) return 101;
  /* A first allocation has no old contents, so place 0 is cleared too. */
  for (uint32_t i = vt6442_msg_map[q] ? had + 1 : 0; i <= count; ++i) map[i] = NULL;
  vt6442_msg_map[q] = map;
  vt6442_max_idx[q] = count;
  map[*entry] = m;
  m->entry = *entry;
  m->status = 0;
  /* The queue starts with a size of 1; kind 8 of vt6442_can_msg_set puts a larger one in its
     place. */
  m->list = vtlist_queue_init(LIST_OVERWRITE, 1, len * sizeof(uint32_t));
  if (!m->list) return 101;
  m->ring = -1;
  /* Counted after the last step that can fail. */
  vt6442_msg_no[slot]++;
  return 0;
}

/* The end of every registration: one that failed frees its message and reports. */
static vt6442_can_msg_struct *registered(const vt6442_can_channel_struct *ch, vt6442_can_msg_struct *m, int rc,
                                         const char *name) {
  if (!rc) {
    /* Bit 31 of xpb_peripheral_init switches the information messages on. */
    if (xpb_peripheral_init >> 31 & 1u) {
      const char *kind = m->kind == VT6442_TX     ? "TX"
                         : m->kind == VT6442_RM   ? "RM"
                         : m->kind == VT6442_RX   ? "RX"
                         : m->kind == VT6442_RQTX ? "RQ"
                                                  : "RQ_rx";
      msg_info_printf(VT6442_MODULE, 0, "%s Msg Register function registered.", kind);
    }
    return m;
  }
  /* Runs after the lock was given back. msg_free accepts NULL, which is what arrives when the
     message could not be allocated. */
  msg_free(m);
  vt6442_can_error_handler((int)ch->slot, rc, name);
  return NULL;
}

vt6442_can_msg_struct *vt6442_can_msg_rx_register(vt6442_can_channel_struct *ch, uint32_t queue, uint32_t identifier,
                                                  uint32_t format, uint32_t flags, int32_t subint) {
  static const char name[] = "vt6442_can_msg_rx_register";
  if (!ch) {
    /* Without a channel there is no slot to name, so the error goes out with -1. */
    vt6442_can_error_handler(-1, 152, name);
    return NULL;
  }
  torlib_int_lock_t l = torlib_int_lock();
  /* A received frame has no transmit delay, so that part is taken out of the record before its
     length is worked out. */
  flags &= ~(uint32_t)VT6442_REC_DELAY;
  vt6442_can_msg_struct *m = msg_new(ch, queue, identifier, format, VT6442_RX, flags);
  int rc = m ? 0 : 101;
  if (!rc) rc = vt6442_check_subint(ch->slot, subint);
  if (!rc) rc = vt6442_check_format(format);
  if (!rc) rc = vt6442_check_ident(ch, m);
  if (!rc) {
    vt6442_can_msg_clear(m);
    /* The order of the words is fixed by the slave's function 30; the message number at the end is
       what later commands use to name the message. */
    const uint32_t block[6] = {ch->channel, identifier, format, flags, (uint32_t)subint, m->msg_no};
    int32_t entry = -1;
    rc = vt6442_can_register(m, &entry, 30, 6, 6, block);
  }
  torlib_int_unlock(l);
  return registered(ch, m, rc, name);
}

/* The remote list has 10 places: an eleventh remote message gets 150 and leaves the list
 * and its count as they were; a registration that fails later gives its place back. */
vt6442_can_msg_struct *vt6442_can_msg_rm_register(vt6442_can_channel_struct *ch, uint32_t queue, uint32_t identifier,
                                                  uint32_t format, uint32_t flags, int32_t subint) {
  static const char name[] = "vt6442_can_msg_rm_register";
  if (!ch) {
    vt6442_can_error_handler(-1, 152, name);
    return NULL;
  }
  const unsigned k = ch->slot * VT6442_CHANNELS + ch->channel;
  torlib_int_lock_t l = torlib_int_lock();
  /* A remote message sends its data and receives none, so the record has no data part. */
  flags &= ~(uint32_t)VT6442_REC_DATA;
  vt6442_can_msg_struct *m = msg_new(ch, queue, identifier, format, VT6442_RM, flags);
  int rc = m ? 0 : 101, placed = 0;
  if (!rc && vt6442_rm_msg_no[k] >= VT6442_RM_MAX) rc = 150;
  if (!rc) {
    /* The format is masked to one bit because it has not been checked yet. Identifier 0x100 in
       format 1 is stored as 0x80000100, the same form remote_conflict builds. */
    vt6442_can_rm_id_list[k][vt6442_rm_msg_no[k]++] = (format & 1u) << 31 | identifier;
    placed = 1;
  }
  if (!rc) rc = vt6442_check_subint(ch->slot, subint);
  if (!rc) rc = vt6442_check_format(format);
  if (!rc) rc = vt6442_check_ident(ch, m);
  if (!rc) {
    vt6442_can_msg_clear(m);
    const uint32_t block[6] = {ch->channel, identifier, format, flags, (uint32_t)subint, m->msg_no};
    int32_t entry = -1;
    rc = vt6442_can_register(m, &entry, 26, 6, 6, block);
  }
  /* The lock was held throughout, so the last place is still the one taken above. */
  if (rc && placed) vt6442_can_rm_id_list[k][--vt6442_rm_msg_no[k]] = 0;
  torlib_int_unlock(l);
  return registered(ch, m, rc, name);
}

vt6442_can_msg_struct *vt6442_can_msg_tx_register(vt6442_can_channel_struct *ch, uint32_t queue, uint32_t identifier,
                                                  uint32_t format, uint32_t flags, int32_t subint, double start,
                                                  double repetition, double timeout) {
  static const char name[] = "vt6442_can_msg_tx_register";
  if (!ch) {
    vt6442_can_error_handler(-1, 152, name);
    return NULL;
  }
  torlib_int_lock_t l = torlib_int_lock();
  /* The record tells about frames sent, so it carries no data part. */
  flags &= ~(uint32_t)VT6442_REC_DATA;
  vt6442_can_msg_struct *m = msg_new(ch, queue, identifier, format, VT6442_TX, flags);
  int rc = m ? 0 : 101;
  if (!rc) rc = vt6442_check_subint(ch->slot, subint);
  if (!rc) rc = vt6442_check_format(format);
  /* May replace the timeout through the pointer, so it has to run before the parameter block is
     filled. */
  if (!rc && timeout != 0.0) rc = vt6442_check_timing(ch, VT6442_TX, start, repetition, &timeout);
  if (!rc) rc = vt6442_check_ident(ch, m);
  if (!rc) {
    vt6442_can_msg_clear(m);
    /* Times go to the slave as ticks. Function 23 wants them after the message number, whereas the
       request registration below has them in front of the flags. */
    const uint32_t block[9] = {ch->channel,
                               identifier,
                               format,
                               flags,
                               (uint32_t)subint,
                               m->msg_no,
                               (uint32_t)vt6442_time2count(ch->slot, start),
                               (uint32_t)vt6442_time2count(ch->slot, repetition),
                               (uint32_t)vt6442_time2count(ch->slot, timeout)};
    int32_t entry = -1;
    rc = vt6442_can_register(m, &entry, 23, 9, 9, block);
  }
  torlib_int_unlock(l);
  return registered(ch, m, rc, name);
}

/* A request: the slave sends a remote frame of the identifier when triggered (or at its
 * start and repetition times); the answer is received by the RQRX message made from it. */
vt6442_can_msg_struct *vt6442_can_msg_rqtx_register(vt6442_can_channel_struct *ch, uint32_t queue, uint32_t identifier,
                                                    uint32_t format, uint32_t flags, int32_t subint, double start,
                                                    double repetition, double timeout) {
  static const char name[] = "vt6442_can_msg_rqtx_register";
  if (!ch) {
    vt6442_can_error_handler(-1, 152, name);
    return NULL;
  }
  torlib_int_lock_t l = torlib_int_lock();
  flags &= ~(uint32_t)VT6442_REC_DATA;
  vt6442_can_msg_struct *m = msg_new(ch, queue, identifier, format, VT6442_RQTX, flags);
  int rc = m ? 0 : 101;
  /* Timing is checked before number and format, so with several bad arguments the timing code is
     the one reported. */
  if (!rc && timeout != 0.0) rc = vt6442_check_timing(ch, VT6442_RQTX, start, repetition, &timeout);
  if (!rc) rc = vt6442_check_subint(ch->slot, subint);
  if (!rc) rc = vt6442_check_format(format);
  if (!rc) rc = vt6442_check_ident(ch, m);
  if (!rc) {
    vt6442_can_msg_clear(m);
    const uint32_t block[11] = {ch->channel,
                                identifier,
                                format,
                                (uint32_t)vt6442_time2count(ch->slot, start),
                                (uint32_t)vt6442_time2count(ch->slot, repetition),
                                (uint32_t)vt6442_time2count(ch->slot, timeout),
                                flags,
                                0,
                                (uint32_t)subint,
                                0,
                                m->msg_no};
    int32_t entry = -1;
    rc = vt6442_can_register(m, &entry, 33, 11, 11, block);
  }
  torlib_int_unlock(l);
  return registered(ch, m, rc, name);
}

/* The answer to an RQTX message: its slot, channel, queue, identifier, format and message
 * number (the board's count of message numbers does not move). */
vt6442_can_msg_struct *vt6442_can_msg_rqrx_register(vt6442_can_msg_struct *rqtx, uint32_t flags, int32_t subint) {
  static const char name[] = "vt6442_can_msg_rqrx_register";
  /* Just a request can have an answer message; a missing one and one of another kind both give
     151. */
  if (!rqtx || rqtx->kind != VT6442_RQTX) {
    vt6442_can_error_handler(rqtx ? (int)rqtx->slot : -1, 151, name);
    return NULL;
  }
  vt6442_can_channel_struct *ch = rqtx->channel;
  torlib_int_lock_t l = torlib_int_lock();
  flags &= ~(uint32_t)VT6442_REC_DELAY;
  vt6442_can_msg_struct *m =
      msg_new(ch, rqtx->queue, (uint32_t)rqtx->identifier, (uint32_t)rqtx->format, VT6442_RQRX, flags);
  int rc = m ? 0 : 101;
  if (!rc) {
    /* Request and answer share one number, which is how the slave finds channel and identifier
       from the three words sent below. */
    m->msg_no = rqtx->msg_no;
    rc = vt6442_check_subint(ch->slot, subint);
  }
  if (!rc) rc = vt6442_check_ident(ch, m);
  if (!rc) {
    vt6442_can_msg_clear(m);
    const uint32_t block[3] = {flags, (uint32_t)subint, m->msg_no};
    int32_t entry = -1;
    const uint32_t next = vt6442_msg_no[ch->slot];
    rc = vt6442_can_register(m, &entry, 61, 3, 3, block);
    /* vt6442_can_register has counted a message; the count is put back because no new number was
       used. */
    if (!rc) vt6442_msg_no[ch->slot] = next;
  }
  torlib_int_unlock(l);
  return registered(ch, m, rc, name);
}

int vt6442_can_msg_send_id(vt6442_can_msg_struct *m, uint32_t identifier, uint32_t length, const int32_t *data,
                           double delay) {
  if (!m || m->kind != VT6442_TX) return 100;
  /* Longer data is cut to 8 bytes without an error. */
  if (length > 8) length = 8;
  int32_t bytes[8] = {0};
  /* Copied into a zeroed array, so the unused bytes go out as 0 and data is not read beyond its
     length. */
  for (uint32_t k = 0; k < length; ++k) bytes[k] = data[k];
  uint32_t words[6] = {m->msg_no, identifier, (uint32_t)vt6442_time2count(m->slot, delay), length, 0, 0};
  vt6442_pack_block_8in32(bytes, words + 4, 2);
  /* The object takes the new identifier whether or not the send succeeds. */
  m->identifier = (int32_t)identifier;
  return vt6442_vtmcom_var_send(vt6442_task_list[m->slot], m->queue, 100, 4 + can_len_arr[length], words);
}

/* Resets the values read, not the identity of the message, and leaves records waiting in its queue
   alone. With the previous stamp at 0, the next time difference is measured from tick 0. */
void vt6442_can_msg_clear(vt6442_can_msg_struct *m) {
  if (!m) return;
  m->timestamp = 0;
  m->deltatime = m->delaytime = 0;
  m->processed = m->datalen = 0;
  memset(m->data, 0, sizeof m->data);
  m->prev_lo = m->prev_hi = 0;
  m->status = 0;
  /* Goes down through the clients, so no client list may lead back to a message above it. */
  for (uint32_t i = 0; i < m->client_count; ++i) vt6442_can_msg_clear(m->clients[i]);
}

/* ---- processed notifications -------------------------------------------------------------- */

#define QUEUE_SERVICES 6u

/* The entry on the services queue that tells how many frames the slave processed for
 * the message and when the last one was. Its first parameter word has no meaning the
 * slave gives it: it goes as 0. */
int vt6442_can_msg_proc_register(vt6442_can_msg_struct *m) {
  static const char name[] = "vt6442_can_msg_processed_register";
  if (!m) {
    vt6442_can_error_handler(-1, 100, name);
    return 100;
  }
  /* A repeated call uses the same storage again for the new entry number. */
  int32_t *entry = m->processed_record ? m->processed_record : malloc(sizeof *entry);
  if (!entry) {
    vt6442_can_error_handler((int)m->slot, 101, name);
    return 101;
  }
  m->processed_record = entry;
  *entry = -1;
  const uint32_t params[2] = {0, m->msg_no};
  /* An answer shares its number with its request, so the number alone would not tell them apart; a
     function of its own does. */
  const uint32_t function = m->kind == VT6442_RQRX ? 69u : 43u;
  const int rc = vtmcom_register(vt6442_task_list[m->slot], QUEUE_SERVICES, entry, function, 3, 2, 2, params);
  if (rc) {
    free(m->processed_record);
    /* Without the record, request and read return 5 and don't touch a freed entry. */
    m->processed_record = NULL;
    vt6442_can_error_handler((int)m->slot, rc, name);
  }
  return rc;
}

/* Asks the slave for fresh numbers; vt6442_can_msg_processed_read collects them afterwards. */
int vt6442_can_msg_proc_request(vt6442_can_msg_struct *m) {
  if (!m || !m->processed_record) return 5;
  return vtmcom_execute(vt6442_task_list[m->slot], QUEUE_SERVICES, *(const int32_t *)m->processed_record);
}

int vt6442_can_msg_processed_read(vt6442_can_msg_struct *m, double *time, uint32_t *count) {
  if (!m || !m->processed_record) return 5;
  uint32_t w[3] = {0, 0, 0};
  const int rc = vt6442_vtmcom_data_read_varlen(vt6442_task_list[m->slot], QUEUE_SERVICES,
                                                *(const int32_t *)m->processed_record, w);
  /* Codes 0 and 6 both come with data. With another code the outputs stay as they were; either
     output may be NULL. */
  if (rc == 0 || rc == 6) {
    if (count) *count = w[0];
    if (time) *time = vt6442_time_convert(w[1], w[2]);
  }
  return rc;
}

/* The slave's transmit-queue level of the message's channel and format, read until two
 * reads agree (the slave writes it while frames go out). */
uint32_t vt6442_can_msg_txqueue_level_read(const vt6442_can_msg_struct *m) {
  if (!m || !m->channel) return 0;
  /* Two words per channel, short format first: channel 2 in the long format reads word 5 of the
     table. */
  const uint32_t word = VT6442_DP_TXQ_LEVEL + 2 * m->channel->channel + (m->format ? 1u : 0u);
  uint32_t a = vt6442_DPMEM_read(m->channel->base, word), b;
  /* After 100 further reads without agreement the latest value is returned, so a busy slave can't
     hold the caller here. */
  for (int tries = 0; tries < 100 && (b = vt6442_DPMEM_read(m->channel->base, word)) != a; ++tries) a = b;
  return a;
}

uint32_t vt6442_can_msg_queue_level(const vt6442_can_msg_struct *m) { return m ? vtlist_queue_level(m->list) : 0; }

/* The kind decides what value points to: a double for 2, a 32-bit word for the others. Kinds 8 and
   16 change the master's side; the others go to the slave and depend on the kind of message. */
int vt6442_can_msg_set(vt6442_can_msg_struct *m, uint32_t kind, const void *value) {
  if (!m || !value) return 100;
  uint32_t v = 0;
  if (kind != 2) memcpy(&v, value, sizeof v);
  if (kind == 8) {
    /* The new queue is made outside the lock; the swap is under it, so a buffer warning
     * never writes into a freed queue. */
    struct vtlist_struct *fresh = vtlist_queue_init(LIST_OVERWRITE, v, vt6442_record_length(m->flags) * 4u);
    /* On failure the old queue stays in use. On success the records still waiting in it are
       dropped. */
    if (!fresh) return 101;
    torlib_int_lock_t l = torlib_int_lock();
    struct vtlist_struct *old = m->list;
    m->list = fresh;
    torlib_int_unlock(l);
    vtlist_queue_free(old);
    return 0;
  }
  const int tx_like = m->kind == VT6442_TX || m->kind == VT6442_RQTX;
  uint32_t word = 0;
  if (kind == 1 && m->kind == VT6442_RX) word = v;
  else if (kind == 2 && tx_like) word = (uint32_t)vt6442_time2count(m->slot, *(const double *)value);
  else if (kind == 4 && tx_like) word = v;
  else if (kind == 32 && (tx_like || m->kind == VT6442_RM)) word = v > 8 ? 8 : v;
  else if (kind != 16) return 100;
  if (kind != 16) {
    /* The kind doubles as the setting's number in command 98, so it goes out unchanged. */
    const uint32_t args[3] = {m->msg_no, kind, word};
    return msg_command(m, 98, 3, args);
  }
  if (kind == 16) {
    uint32_t index = 0;
    /* The buffer has records of the message's own length in bytes and v places; its index marks
       the message as ring buffered. */
    if (vtmcr_buffer(vt6442_record_length(m->flags) * 4u, v, &index)) return 101;
    m->ring = (int32_t)index;
    return 0;
  }
  return 100;
}

/* Parts of a record in order: identifier, time stamp, delay, data. */
void vt6442_can_msg_unpack(vt6442_can_msg_struct *m, const uint32_t *r) {
  /* k walks through the record, and a part whose flag is missing takes no room, so the tests have
     to stay in the order in which the slave writes the parts. */
  uint32_t k = 0;
  if (m->flags & VT6442_REC_ID) {
    /* The low 29 bits are the identifier and bit 29 is the format, whereas the remote list keeps
       the format in bit 31. */
    m->identifier = (int32_t)(r[k] & 0x1FFFFFFFu);
    m->format = (int32_t)((r[k] >> 29) & 1u);
    ++k;
  }
  if (m->flags & VT6442_REC_TIME) {
    const uint32_t lo = r[k], hi = r[k + 1];
    m->timestamp = vt6442_time_convert(lo, hi);
    /* The low part counts 31 bits: across its wrap the difference gains 2^31. */
    const double d = lo >= m->prev_lo ? (double)(lo - m->prev_lo) : (double)lo - (double)m->prev_lo + HIGH_TICKS;
    /* With 2147483640 before and 4 now, the difference is 12 ticks. */
    m->deltatime = (float)(d * VT6442_TICK);
    m->prev_lo = lo;
    m->prev_hi = hi;
    k += 2;
  }
  /* The delay is a single word, so the high part is given as 0. */
  if (m->flags & VT6442_REC_DELAY) m->delaytime = (float)vt6442_time_convert(r[k++], 0);
  if (m->flags & VT6442_REC_DATA) {
    /* Cut to 8 so that a wrong length word can't make the unpacking run past the data words. */
    m->datalen = (int32_t)(r[k] > 8 ? 8 : r[k]);
    vt6442_unpack_block_32in8(r + k + 1, m->data, (uint32_t)m->datalen);
  }
}

int vt6442_can_msg_read_from_mem(vt6442_can_msg_struct *m) {
  if (!m) return 5;
  uint32_t record[VT6442_RECORD_MAX] = {0};
  torlib_int_lock_t l = torlib_int_lock();
  int rc = 5;
  /* An empty queue gives 5 and processed 0, but the values of the last record stay in the object. */
  if (vtlist_queue_read(m->list, record) != 0) {
    m->processed = 0;
  } else {
    vt6442_can_msg_unpack(m, record);
    m->processed = 1;
    /* Status 6 is passed on together with a good record and then cleared, so it is reported once. */
    rc = m->status == 6 ? 6 : 0;
    if (rc) m->status = 0;
  }
  torlib_int_unlock(l);
  return rc;
}

int vt6442_can_msg_read(vt6442_can_msg_struct *m) {
  if (!m) return 5;
  /* Updates all messages of the same queue, not just this one; then one record is taken from this
     message's own queue. */
  vt6442_can_msg_update_all((int)m->slot, m->queue);
  return vt6442_can_msg_read_from_mem(m);
}

/* ---- channel commands ---------------------------------------------------------------------- */

static int channel_command(const vt6442_can_channel_struct *ch, uint32_t command, uint32_t n, const uint32_t *args) {
  /* Channel commands go over queue 0, whatever queues the channel's messages use. */
  return vt6442_vtmcom_send(vt6442_task_list[ch->slot], 0, command, n, args);
}

int vt6442_can_channel_send_init_info(vt6442_can_channel_struct *ch) {
  if (!ch) return 152;
  const uint32_t info[6] = {ch->clock, ch->btr0, ch->btr1, (uint32_t)ch->busoff_subint, ch->channel, ch->format};
  int rc = channel_command(ch, 60, 6, info);
  /* Command 84 follows just when a bus-off sub-interrupt was asked for, and not if the first
     command failed. */
  if (!rc && ch->busoff_subint != -1) rc = channel_command(ch, 84, 1, &ch->channel);
  return rc;
}

void vt6442_can_channel_transceiver(vt6442_can_channel_struct *ch, uint32_t type, uint32_t value) {
  static const char name[] = "vt6442_can_channel_transceiver";
  if (!ch) {
    vt6442_can_error_handler(-1, 152, name);
    return;
  }
  const unsigned k = ch->slot * VT6442_CHANNELS + ch->channel;
  vtmcom_set set = vt6442_task_list[ch->slot];
  const uint32_t args[3] = {ch->channel, type, value};
  int rc = 0;
  if (!(vt6442_trans_sel_init[k] & 1u)) {
    const uint32_t rate = bit_rate(ch);
    /* Types 4, 8 and 12 have a highest bit rate. It is checked for the first choice only, as long
       as bit 0 is clear. */
    if ((type == 4 && rate > 1010000u) || (type == 8 && rate > 505000u) || (type == 12 && rate > 130000u)) rc = 127;
  }
  if (!rc) rc = channel_command(ch, 80, 3, args);
  if (!rc) rc = vtmcom_slave_acknowledge_check(set, 0);
  if (!rc) rc = vtmcom_slave_acknowledge_check(set, 0);
  if (!rc && !(vt6442_trans_sel_init[k] & 1u)) {
    /* Both bits at once: the transceiver is chosen and the bit timing goes out in the next line,
       so a start need not send it again. */
    vt6442_trans_sel_init[k] = 3;
    rc = vt6442_can_channel_send_init_info(ch);
    if (!rc && (xpb_peripheral_init >> 31 & 1u)) msg_info_printf(VT6442_MODULE, 0, "CAN Transceiver selected!");
  }
  vt6442_can_error_handler((int)ch->slot, rc, name);
}

void vt6442_can_channel_start(vt6442_can_channel_struct *ch, uint32_t mode) {
  static const char name[] = "vt6442_can_channel_start";
  if (!ch) {
    vt6442_can_error_handler(-1, 152, name);
    return;
  }
  const unsigned k = ch->slot * VT6442_CHANNELS + ch->channel;
  int rc = 0;
  /* A channel that already runs is not started twice; its transmit queue is cleared instead, with
     the command vt6442_can_channel_txqueue_clear uses. */
  if (vt6442_can_channel_started[k]) {
    rc = channel_command(ch, 107, 1, &ch->channel);
  } else if (!(vt6442_trans_sel_init[k] & 1u)) {
    rc = 126;
  } else {
    /* Bit 1 is missing after vt6442_can_channel_set with kind 1 or 2, which makes the timing go
       out again before the start. */
    if (!(vt6442_trans_sel_init[k] & 2u)) {
      rc = vt6442_can_channel_send_init_info(ch);
      vt6442_trans_sel_init[k] |= 2u;
    }
    /* A mode of -1 stands for the default and is sent as 0. */
    const uint32_t args[2] = {ch->channel, mode == (uint32_t)-1 ? 0u : mode};
    if (!rc) rc = channel_command(ch, 73, 2, args);
    if (!rc) vt6442_can_channel_started[k] = 1;
  }
  vt6442_can_error_handler((int)ch->slot, rc, name);
}

/* This and the four functions below send the channel number alone; without a channel they return
   152 and leave the error handler out. */
int vt6442_can_channel_txqueue_clear(vt6442_can_channel_struct *ch) {
  return ch ? channel_command(ch, 107, 1, &ch->channel) : 152;
}
int vt6442_can_channel_BOff_go(vt6442_can_channel_struct *ch) {
  return ch ? channel_command(ch, 46, 1, &ch->channel) : 152;
}
int vt6442_can_channel_BOff_return(vt6442_can_channel_struct *ch) {
  return ch ? channel_command(ch, 47, 1, &ch->channel) : 152;
}
int vt6442_can_channel_all_sleep(vt6442_can_channel_struct *ch) {
  return ch ? channel_command(ch, 36, 1, &ch->channel) : 152;
}
int vt6442_can_channel_all_wakeup(vt6442_can_channel_struct *ch) {
  return ch ? channel_command(ch, 37, 1, &ch->channel) : 152;
}

/* ---- message commands ---------------------------------------------------------------------- */

static int msg_command(const vt6442_can_msg_struct *m, uint32_t command, uint32_t n, const uint32_t *args) {
  /* Goes over the message's own queue, in contrast to the channel commands. */
  return vt6442_vtmcom_send(vt6442_task_list[m->slot], m->queue, command, n, args);
}

/* Number, length, then the packed bytes (at most 8). */
static uint32_t packed(uint32_t *words, uint32_t at, uint32_t length, const int32_t *data) {
  /* The length has to be 8 or less, which the callers see to. Two data words are always written,
     so words needs room for at + 2, while the returned count may be smaller for short data. */
  int32_t bytes[8] = {0};
  for (uint32_t k = 0; k < length; ++k) bytes[k] = data[k];
  vt6442_pack_block_8in32(bytes, words + at, 2);
  return at + can_len_arr[length];
}

/* Sends data the slave already has, after a delay turned into ticks; TX and request messages have
   different commands. */
int vt6442_can_msg_trigger(vt6442_can_msg_struct *m, double delay) {
  if (!m || (m->kind != VT6442_TX && m->kind != VT6442_RQTX)) return 100;
  const uint32_t args[2] = {m->msg_no, (uint32_t)vt6442_time2count(m->slot, delay)};
  return msg_command(m, m->kind == VT6442_TX ? 93 : 94, 2, args);
}

/* Hands over new data without a delay word, for TX and for remote messages; vt6442_can_msg_send
   carries data and delay in one command. */
int vt6442_can_msg_write(vt6442_can_msg_struct *m, uint32_t length, const int32_t *data) {
  if (!m || (m->kind != VT6442_TX && m->kind != VT6442_RM)) return 100;
  if (length > 8) length = 8;
  uint32_t words[4] = {m->msg_no, length, 0, 0};
  const uint32_t n = packed(words, 2, length, data);
  return vt6442_vtmcom_var_send(vt6442_task_list[m->slot], m->queue, m->kind == VT6442_TX ? 58 : 97, n, words);
}

int vt6442_can_msg_send(vt6442_can_msg_struct *m, uint32_t length, const int32_t *data, double delay) {
  if (!m || m->kind != VT6442_TX) return 100;
  if (length > 8) length = 8;
  uint32_t words[5] = {m->msg_no, (uint32_t)vt6442_time2count(m->slot, delay), length, 0, 0};
  const uint32_t n = packed(words, 3, length, data);
  return vt6442_vtmcom_var_send(vt6442_task_list[m->slot], m->queue, 90, n, words);
}

int vt6442_can_msg_sleep(vt6442_can_msg_struct *m) {
  /* Indexed by the kind's distance from VT6442_TX, so the five kinds have to stay consecutive and
     in this order; the wake-up table follows the same rule. */
  static const uint32_t commands[5] = {24, 31, 27, 34, 66};
  if (!m || m->kind < VT6442_TX || m->kind > VT6442_RQRX) return 100;
  return msg_command(m, commands[m->kind - VT6442_TX], 1, &m->msg_no);
}

int vt6442_can_msg_wakeup(vt6442_can_msg_struct *m) {
  static const uint32_t commands[5] = {25, 32, 28, 35, 67};
  if (!m || m->kind < VT6442_TX || m->kind > VT6442_RQRX) return 100;
  return msg_command(m, commands[m->kind - VT6442_TX], 1, &m->msg_no);
}

int vt6442_can_msg_rqtx_activate(vt6442_can_msg_struct *m) { return vt6442_can_msg_wakeup(m); }

/* The fault-tolerant transceiver's error count: 5 unless the slave's two words agree. */
int vt6442_can_channel_C252_error_cnt(const vt6442_can_channel_struct *ch, uint32_t *out) {
  if (!ch || !out) return 5;
  /* The second word is the complement of the first: 5 has to come with 0xFFFFFFFA. A pair caught
     between two writes doesn't match and gives 5. */
  const uint32_t a = vt6442_DPMEM_read(ch->base, VT6442_DP_FT_ERRORS + 2 * ch->channel);
  const uint32_t b = vt6442_DPMEM_read(ch->base, VT6442_DP_FT_ERRORS + 2 * ch->channel + 1);
  if (b != ~a) return 5;
  *out = a;
  return 0;
}

int vt6442_can_channel_read(const vt6442_can_channel_struct *ch, uint32_t kind, uint32_t *out) {
  /* Kind 3 is the one value that can be read; the rest give 5. */
  return kind == 3 ? vt6442_can_channel_C252_error_cnt(ch, out) : 5;
}

/* ---- transmit queue ------------------------------------------------------------------------ */

#define QUEUE_DELAY_MAX 10.0

int vt6442_can_msg_txqueue_init(vt6442_can_msg_struct *m, uint32_t mode, double delay) {
  static const char name[] = "vt6442_can_msg_txqueue_init";
  if (!m || m->kind != VT6442_TX) {
    /* 154 stands for no message and 155 for one that is not a TX message. */
    const int rc = m ? 155 : 154;
    vt6442_can_error_handler(m ? (int)m->slot : -1, rc, name);
    return rc;
  }
  if (delay > QUEUE_DELAY_MAX) {
    msg_warning_printf(VT6442_MODULE, 301, "delay time: Too high (max. 10s)! Set to maximum.");
    delay = QUEUE_DELAY_MAX;
  }
  /* The delay ends up between 0 and 10 s; a negative one becomes 0 without a warning. */
  if (delay < 0) delay = 0;
  const uint32_t args[3] = {m->msg_no, mode, (uint32_t)vt6442_time2count(m->slot, delay)};
  const int rc = msg_command(m, 104, 3, args);
  /* Set after the slave has accepted the command; vt6442_can_msg_send_id_queued refuses to send
     without it. */
  if (!rc) m->txqueue_init = 1;
  return rc;
}

int vt6442_can_msg_send_id_queued(vt6442_can_msg_struct *m, uint32_t identifier, uint32_t length, const int32_t *data) {
  /* The flag is given to TX messages alone, so the kind needs no test of its own here. */
  if (!m || !m->txqueue_init) {
    vt6442_can_error_handler(m ? (int)m->slot : -1, 153, "vt6442_can_msg_send_id_queued");
    return 153;
  }
  if (length > 8) length = 8;
  uint32_t words[5] = {m->msg_no, identifier, length, 0, 0};
  const uint32_t n = packed(words, 3, length, data);
  m->identifier = (int32_t)identifier;
  return vt6442_vtmcom_var_send(vt6442_task_list[m->slot], m->queue, 105, n, words);
}

/* ---- channel settings ---------------------------------------------------------------------- */

int vt6442_can_channel_set(vt6442_can_channel_struct *ch, uint32_t kind, uint32_t value) {
  if (!ch) return 152;
  vtmcom_set set = vt6442_task_list[ch->slot];
  if (kind == 1 || kind == 2) {
    /* Keeps the transceiver as chosen but forgets that the timing was sent, so the next start
       sends it again. */
    vt6442_trans_sel_init[ch->slot * VT6442_CHANNELS + ch->channel] = 1;
    const uint32_t words[3] = {ch->channel, kind, value};
    return vt6442_vtmcom_var_send(set, 0, 99, 3, words);
  }
  if (kind == 83 || kind == 103) {
    /* These two commands want the value first and the channel second, the reverse of the general
       case at the end. */
    const uint32_t args[2] = {value, ch->channel};
    return channel_command(ch, kind, 2, args);
  }
  if (kind == 106) {
    if (value < 3125u) return 121;
    if (value > 1000000u) return 122;
    uint32_t clock = 0, btr0 = 0, btr1 = 0;
    /* The clock found here is not kept: the channel stays on its own, and so the rate reached can
       differ from the one asked for. */
    if (vt6442_baudrate_calculate_inv(value, &clock, &btr0, &btr1) != 0) return 156;
    /* The bits are timed against the channel's own clock. */
    const uint32_t got = (uint32_t)vt6442_calculate_baudrate(btr0, btr1, ch->clock);
    /* One per cent is allowed: at 500000 bit/s a difference of up to 5000 passes. Beyond that
       there is a warning, and the new timing is used all the same. */
    if ((got > value ? got - value : value - got) > value / 100u)
      msg_warning_printf(VT6442_MODULE, 302,
                         "VT6442 (0x%x,...): baudrate on channel %d doesn't match the desired baudrate. New baudrate "
                         "= %d bit/s",
                         (unsigned)((ch->base >> 2) & 0xFFu), (int)ch->channel, (int)got);
    /* Kept in the channel so that later timing checks and a repeated init send the new rate. */
    ch->btr0 = btr0;
    ch->btr1 = btr1;
    const uint32_t args[3] = {ch->channel, btr0, btr1};
    return channel_command(ch, 106, 3, args);
  }
  /* For the remaining kinds the kind itself is the command number. */
  const uint32_t args[2] = {ch->channel, value};
  return channel_command(ch, kind, 2, args);
}

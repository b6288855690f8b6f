/* The channel of the master-slave protocol: layout, start-up synchronisation, the
 * initialisation commands and the registry entry (vtmsc.h). The start-up functions poll
 * without pause for up to 10 s of board time each; they run at initialisation only. */
#include "vtmsc.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vtmem.h"
#include "vtstd.h"
#include "vtvcm.h"
#include "zpr_vt6421_abi.h"

/* Sets up the shared-memory channel between master and slave. vtmsc_handle_get lays out the cells,
   and vtmsc_synchronize trades patterns, versions and parameter lists with the slave; it must come
   before vtmsc_init_cmd_send, since it sets the command cursor. vtmsc_init_cmd_finished then
   closes the command list and waits for the slave's result. Memory is reached through the handle's
   own read and write functions, one 16-bit word at a time, and the firmware functions use the
   slave block that vtmsc_synchronize read. */
void (*vtmsc_reserved_hook)(void);

uint16_t vtmsc_word_read(const VtMscHandle *h, uint32_t byte_offset) {
  /* Offsets in the handle count bytes while the access functions take word addresses; word_at and
     word_from below expect the halved value. */
  uint32_t a = byte_offset >> 1;
  uint16_t v = 0;
  h->read(h->context, h->channel, 1, &a, &v);
  return v;
}

void vtmsc_word_write(const VtMscHandle *h, uint32_t byte_offset, uint16_t value) {
  uint32_t a = byte_offset >> 1;
  h->write(h->context, h->channel, 1, &a, &value);
}

/* The slave writes a cell once per change, so two reads agree within a few tries; a cell
 * that keeps changing (a faulty slave) gives its last value rather than holding the board. */
#define STABLE_READ_TRIES 64

/* The previous value is this read's own: an interrupting stable read of another cell must
 * not make this one agree with a value it never read twice. */
uint16_t vtmsc_stable_read(const VtMscHandle *h, uint32_t byte_offset) {
  /* Reads of 5, 7, 7 return 7, at the first pair of equal neighbours. */
  uint16_t previous = vtmsc_word_read(h, byte_offset);
  for (int tries = 0; tries < STABLE_READ_TRIES; ++tries) {
    uint16_t v = vtmsc_word_read(h, byte_offset);
    if (v == previous) return v;
    previous = v;
  }
  return previous;
}

static void word_at(const VtMscHandle *h, uint32_t word_address, uint16_t value) {
  h->write(h->context, h->channel, 1, &word_address, &value);
}

static uint16_t word_from(const VtMscHandle *h, uint32_t word_address) {
  uint16_t v = 0;
  h->read(h->context, h->channel, 1, &word_address, &v);
  return v;
}

static int timed_out(double start) { return ts_time_read() - start > VTMSC_TIMEOUT_S; }

int vtmsc_handle_get(VtMscHandle **out, uint32_t context, uint32_t channel, uint32_t reserved, uint32_t memory_size,
                     uint32_t master_word, uint32_t slave_word, vtmsc_write_fcn write, vtmsc_read_fcn read,
                     uint16_t cmd_slots, uint16_t err_slots) {
  /* The caller owns the handle; fields not set below, such as init_done, start at zero. */
  VtMscHandle *h = calloc(1, sizeof *h);
  if (!h) return VTMSC_NO_MEMORY;
  /* Offsets are in bytes: with w = 2, c = 10 and e = 4 the command and error areas start at 0, 20,
     40 and 48, the read cells at 56, 58, 60 and 62, and the cursor at 64. */
  const uint32_t w = master_word, c = cmd_slots, e = err_slots;
  h->context = context;
  h->channel = channel;
  h->reserved = reserved;
  h->memory_size = memory_size;
  h->master_word = master_word;
  h->slave_word = slave_word;
  h->write = write;
  h->read = read;
  h->cmd_slots = cmd_slots;
  h->err_slots = err_slots;
  h->m2s_cmd = 0;
  h->s2m_cmd = w * c;
  h->m2s_err = 2 * w * c;
  h->s2m_err = 2 * w * c + w * e;
  h->m2s_cmd_read_cell = 2 * w * c + 2 * w * e;
  h->s2m_cmd_read_cell = h->m2s_cmd_read_cell + w;
  h->m2s_err_read_cell = h->m2s_cmd_read_cell + 2 * w;
  h->s2m_err_read_cell = h->m2s_cmd_read_cell + 3 * w;
  h->cursor = h->m2s_cmd_read_cell + 4 * w;
  *out = h;
  return VTMSC_OK;
}

int vtmsc_info_section_init(VtMscInfoSection **out, uint32_t parameter_list, uint32_t feature_list, uint16_t ident,
                            uint32_t init_commands, uint32_t init_result, const uint16_t *master_parameters) {
  VtMscInfoSection *s = calloc(1, sizeof *s);
  if (!s) return VTMSC_NO_MEMORY;
  s->parameter_list = parameter_list;
  s->feature_list = feature_list;
  s->ident = ident;
  s->init_commands = init_commands;
  s->init_result = init_result;
  /* Only the pointer is kept, so the list must stay valid until vtmsc_synchronize has written it
     out. */
  s->master_parameters = master_parameters;
  *out = s;
  return VTMSC_OK;
}

int vtmsc_version_set(VtMscInfoSection *s, int type, uint16_t major, uint16_t minor, uint16_t maintenance,
                      uint16_t release_type, uint16_t special, uint16_t patch) {
  if (type != 1 && type != 2) return VTMSC_BAD_VERSION_TYPE;
  const uint16_t v[6] = {major, minor, maintenance, release_type, special, patch};
  memcpy(s->version[type - 1], v, sizeof v);
  return VTMSC_OK;
}

/* The list [header, n, d1..dn]... 0xFFFF; each entry's header last. The index of the end. */
static uint32_t parameters_write(const VtMscHandle *h, uint32_t base, const uint16_t *list) {
  uint32_t i = 0;
  if (!list) {
    word_at(h, base, VTMSC_LIST_END);
    return 0;
  }
  while (list[i] != VTMSC_LIST_END) {
    const uint16_t n = list[i + 1];
    /* Count and data go out before the header, so a slave that waits for the header finds the
       entry complete. For {7, 2, a, b, 0xFFFF} cells 1 to 3 come first, then cell 0, and the end
       mark lands at index 4. */
    for (uint32_t k = 0; k <= n; ++k) word_at(h, base + i + 1 + k, list[i + 1 + k]);
    word_at(h, base + i, list[i]);
    i += n + 2u;
  }
  word_at(h, base + i, VTMSC_LIST_END);
  return i;
}

/* The slave's feature list; a count that would run past the memory ends it with 2 and
 * nothing kept. */
static int features_copy(const VtMscHandle *h, VtMscInfoSection *s) {
  const uint32_t base = s->feature_list / 2, limit = h->memory_size / 2;
  uint32_t cap = 32, i = 0;
  uint16_t *buf = calloc(cap, sizeof *buf);
  if (!buf) return VTMSC_NO_MEMORY;
  const double start = ts_time_read();
  for (;;) {
    if (timed_out(start)) goto fail;
    const uint16_t header = vtmsc_stable_read(h, 2 * (base + i));
    /* Zero means the slave has not written this entry yet; the loop retries until the time limit. */
    if (header == 0) continue;
    buf[i] = header;
    if (header == VTMSC_LIST_END) break;
    const uint16_t n = word_from(h, base + i + 1);
    if (base + i + 2u + n > limit) goto fail;
    /* Index i + n + 2 is the next header's place and must fit too: with i = 0 and n = 30 it is 32,
       so a buffer of 32 words grows to 64. */
    while (i + 1u + n + 1u >= cap) {
      uint16_t *grown = realloc(buf, (cap + 32) * sizeof *buf);
      if (!grown) {
        /* A failed realloc leaves the old block allocated, so it is freed here. */
        free(buf);
        return VTMSC_NO_MEMORY;
      }
      memset(grown + cap, 0, 32 * sizeof *buf);
      buf = grown;
      cap += 32;
    }
    buf[i + 1] = n;
    for (uint32_t k = 0; k < n; ++k) buf[i + 2 + k] = word_from(h, base + i + 2 + k);
    i += n + 2u;
  }
  /* The section takes over the buffer; feature_words counts the end mark as well. */
  s->features = buf;
  s->feature_words = i + 1;
  return VTMSC_OK;
fail:
  free(buf);
  return VTMSC_TIMEOUT;
}

/* Versions of one type. A slave below the master is followed; a slave above it is waited
 * for; equal majors with a slave minor below the master's are followed, above waited for. */
static int negotiate(const VtMscHandle *h, VtMscInfoSection *s, uint32_t master_block, uint32_t slave_block, int t,
                     double start) {
  uint16_t *m = s->version[t], *sl = &s->slave[6 * t];
  /* For the second version type, major 0 on both sides leaves nothing to agree on. */
  if (t == 1 && m[0] == 0 && sl[0] == 0) return VTMSC_OK;
  for (;;) {
    if (sl[0] == m[0] && sl[1] == m[1]) return VTMSC_OK;
    /* Master 2.3 and slave 2.1 end at 2.1: the master takes over the slave's six words, publishes
       them, and the next pass finds them equal. With slave 2.5 the master rereads until the slave
       changes its block or time runs out. */
    int adopt = sl[0] < m[0] || (sl[0] == m[0] && m[0] != 0 && sl[1] < m[1]);
    if (adopt) {
      memcpy(m, sl, 6 * sizeof *m);
      for (uint32_t k = 0; k < 6; ++k) word_at(h, master_block + 6 * t + k, m[k]);
      continue;
    }
    if (timed_out(start)) return VTMSC_TIMEOUT;
    for (uint32_t k = 0; k < 6; ++k) sl[k] = word_from(h, slave_block + 6 * t + k);
  }
}

int vtmsc_synchronize(VtMscHandle *h, VtMscInfoSection *s, uint32_t master_area, uint32_t slave_area,
                      const uint16_t master_pattern[8], const uint16_t slave_pattern[8]) {
  h->init_cursor = s->init_commands;
  h->init_result = s->init_result;
  const uint32_t M = master_area / 2, S = slave_area / 2;
  /* The version block follows the eight pattern words of its area. */
  const uint32_t master_block = (master_area + 8 * h->master_word) / 2;
  const uint32_t slave_block = (slave_area + 8 * h->slave_word) / 2;
  double start = ts_time_read();
  /* The whole pattern must match within one pass, so a half-written one is not accepted. */
  for (int matched = 0; !matched;) {
    matched = 1;
    for (uint32_t k = 0; k < VTMSC_PATTERN_WORDS; ++k)
      if (word_from(h, S + k) != slave_pattern[k]) matched = 0;
    if (!matched && timed_out(start)) return VTMSC_TIMEOUT;
  }
  /* The complement differs from the pattern in each bit, so the old pattern cannot be taken for a
     new one at a later start. */
  for (uint32_t k = 0; k < VTMSC_PATTERN_WORDS; ++k) word_at(h, S + k, (uint16_t)~slave_pattern[k]);
  uint16_t block[VTMSC_MASTER_BLOCK_WORDS];
  memcpy(block, s->version, sizeof s->version);
  block[12] = s->ident;
  /* The 32-bit offsets are split with the low word first. */
  block[13] = (uint16_t)s->init_commands;
  block[14] = (uint16_t)(s->init_commands >> 16);
  block[15] = (uint16_t)s->init_result;
  block[16] = (uint16_t)(s->init_result >> 16);
  block[17] = h->cmd_slots;
  block[18] = h->err_slots;
  for (uint32_t k = 0; k < VTMSC_MASTER_BLOCK_WORDS; ++k) word_at(h, master_block + k, block[k]);
  /* Written after the block, so a slave that waits for the master's pattern finds the block
     complete. */
  for (uint32_t k = 0; k < VTMSC_PATTERN_WORDS; ++k) word_at(h, M + k, master_pattern[k]);
  const uint32_t end = parameters_write(h, s->parameter_list / 2, s->master_parameters);
  for (uint32_t k = 0; k < VTMSC_SLAVE_BLOCK_WORDS; ++k) s->slave[k] = word_from(h, slave_block + k);
  int rc = features_copy(h, s);
  if (rc != VTMSC_OK) return rc;
  /* Both version types share one time limit, counted afresh after the feature list. */
  start = ts_time_read();
  for (int t = 0; t < 2; ++t)
    if ((rc = negotiate(h, s, master_block, slave_block, t, start)) != VTMSC_OK) return rc;
  /* The closing handshake: the master clears its pattern, then waits for the slave's area to read
     zero. */
  for (uint32_t k = 0; k < VTMSC_PATTERN_WORDS; ++k) word_at(h, M + k, 0);
  start = ts_time_read();
  for (int zero = 0; !zero;) {
    zero = 1;
    for (uint32_t k = 0; k < VTMSC_PATTERN_WORDS; ++k)
      if (word_from(h, S + k) != 0) zero = 0;
    if (!zero && timed_out(start)) {
      /* Marks the failed start with 0xFFFF, which differs from the zeros of a completed one. */
      for (uint32_t k = 0; k < VTMSC_PATTERN_WORDS; ++k) word_at(h, M + k, 0xFFFF);
      return VTMSC_TIMEOUT;
    }
  }
  for (uint32_t k = 0; k < VTMSC_MASTER_BLOCK_WORDS; ++k) word_at(h, master_block + k, 0);
  /* end is the index of the end mark, so <= clears that too. */
  for (uint32_t k = 0; k <= end; ++k) word_at(h, s->parameter_list / 2 + k, 0);
  return VTMSC_OK;
}

int vtmsc_vcm_register(void) {
  vcm_module_descriptor_struct *e = vcm_module_find(VTMSC_VCM_ID, NULL);
  /* An entry already registered is reused, so a repeated call adds none. */
  if (!e)
    e = vcm_module_register(VTMSC_VCM_ID, vcm_module_find(VTMSC_VCM_PARENT, NULL), "Master to Slave Communication", 1,
                            0, 1, 15, 0, 0, 0, 0);
  if (!e) return VTMSC_NO_MEMORY;
  vcm_module_status_set(e, 1);
  return VTMSC_OK;
}

int vtmsc_init_cmd_send(VtMscHandle *h, uint16_t command, uint16_t count, const uint16_t *values) {
  /* The cursor counts bytes: at 100 with w = 2 and count 3, the count goes to word 51, the values
     to words 52 to 54 and the command last to word 50; the next command starts at byte 110.
     Without room nothing is written and the cursor stays. */
  const uint32_t w = h->master_word, next = h->init_cursor + w * (count + 2u);
  if (next + w > h->memory_size) return VTMSC_NO_DPM_SPACE; /* the end mark must fit too */
  const uint32_t at = (h->init_cursor + w) / 2;
  word_at(h, at, count);
  for (uint32_t k = 0; k < count; ++k) word_at(h, at + 1 + k, values[k]);
  word_at(h, h->init_cursor / 2, command);
  h->init_cursor = next;
  return VTMSC_OK;
}

int vtmsc_init_cmd_finished(VtMscHandle *h) {
  word_at(h, h->init_cursor / 2, VTMSC_LIST_END);
  const double start = ts_time_read();
  uint16_t v;
  while ((v = vtmsc_stable_read(h, h->init_result)) == 0)
    if (timed_out(start)) return VTMSC_TIMEOUT;
  vtmsc_word_write(h, h->init_result, 0);
  h->init_done = 1;
  /* The end mark 0xFFFF stands for success; another value is returned sign-extended, so 0xFFFE
     becomes -2. init_done is set in both cases, but not after a timeout. */
  return v == VTMSC_LIST_END ? VTMSC_OK : (int)(int16_t)v;
}

int vtmsc_fw_version_print(char *out, const VtMscInfoSection *s) {
  /* out must hold 19 bytes: three numbers of up to five digits, two dots, one letter and the
     terminator. The result tells whether word 24 is non-zero. */
  const uint16_t *b = s->slave;
  if (b[14] == 0 && b[16] == 0) sprintf(out, "%u.%u", b[12], b[13]);
  else sprintf(out, "%u.%u.%s%u", b[12], b[13], b[16] == 2 ? "b" : b[16] == 4 ? "a" : "", b[14]);
  return b[24] != 0;
}

/* Firmware words 12-15: kinds 2 and 4 are test releases whose maintenance number is the
 * special number. */
static vcm_module_descriptor_struct *firmware_entry(const VtMscInfoSection *s, int32_t id,
                                                    vcm_module_descriptor_struct *parent, const char *name) {
  const uint16_t *b = s->slave;
  if (b[15] == 2 || b[15] == 4)
    return vcm_module_register(id, parent, name, b[12], b[13], 0, b[15] == 2 ? 11 : 10, b[14], 0, 0, 0);
  return vcm_module_register(id, parent, name, b[12], b[13], b[14], 15, 0, 0, 0, 0);
}

/* The entry's five-word data block in host-shared memory; the entry is ready with it. */
static int data_block(vcm_module_descriptor_struct *e, uint32_t first, const uint8_t bytes[6], uint32_t word1,
                      uint32_t word2) {
  /* Bytes 1 to 6 pack into 0x01020304 and 0x00050006. */
  const uint32_t words[5] = {first, word1, word2,
                             (uint32_t)bytes[0] << 24 | (uint32_t)bytes[1] << 16 | (uint32_t)bytes[2] << 8 | bytes[3],
                             (uint32_t)bytes[4] << 16 | bytes[5]};
  void *block = vcm_cfg_malloc(sizeof words);
  if (!block) return VTMSC_NO_MEMORY;
  vt_memcpyx(block, words, sizeof words);
  vcm_memory_ptr_set(e, block, sizeof words);
  vcm_module_status_set(e, 1);
  return VTMSC_OK;
}

int vtmsc_fw_register_vcm(const VtMscInfoSection *s, int32_t id, const char *name, const uint8_t bytes[6],
                          uint32_t word1, uint32_t word2) {
  vcm_module_descriptor_struct *e = firmware_entry(s, id, NULL, name);
  if (!e) return VTMSC_NO_MEMORY;
  return data_block(e, 1, bytes, word1, word2);
}

int vtmsc_user_fw_register_vcm(const VtMscInfoSection *s, int32_t id, const char *name, const uint8_t bytes[6],
                               uint32_t word1, uint32_t word2) {
  const uint16_t *b = s->slave;
  vcm_module_descriptor_struct *user = vcm_module_register(id, NULL, name, b[24], b[25], b[26], 0, 0, 0, 0, 0);
  if (!user) return VTMSC_NO_MEMORY;
  /* Registered beneath the user entry, and set ready only after the user entry's data block
     exists. */
  vcm_module_descriptor_struct *base = firmware_entry(s, VTMSC_VCM_BASED_ON, user, "based on Vantor Firmware");
  if (!base) return VTMSC_NO_MEMORY;
  if (data_block(user, 0, bytes, word1, word2) != VTMSC_OK) return VTMSC_NO_MEMORY;
  vcm_module_status_set(base, 1);
  return VTMSC_OK;
}

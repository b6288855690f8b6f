/* The start-up scan: every block's header read in address order, what a reset left half
 * done finished (headers completed, erases repeated, recorder and custom chains linked
 * again), and the handle built from the heads. Only complete chains are registered: the
 * blocks of a chain cut short by a reset, or left behind by a release cut short, are
 * released, so that no block stays in use without an owner. A recorder or custom chain
 * still incomplete after its repair, or a recorder slot whose configuration header was cut
 * while it was programmed, is released too: the recorder starts that slot afresh. */
#include "vtflash_internal.h"

#include <stdlib.h>
#include <string.h>

vtflash_handle_type VTFLASH_HANDLE;
#define MODULE 5

/* The message module reports when the image links one. */
extern int msg_warning_printf(int module, int number, const char *format, ...)
    __attribute__((weak, format(printf, 3, 4)));
#define FLREC_CONFIG_STRIDE 0x8000u
#define FLREC_CONFIG_WORDS 32u

void vtflash_handle_clear(vtflash_handle_type *h) {
  memset(h, 0xFF, sizeof *h);
  h->free_count = h->appl_count = h->data_count = 0;
  for (unsigned i = 0; i < 4; ++i) h->appl[i].para_count = 0;
}

int vtflash_register(vtflash_handle_type *h, uint32_t block, const uint32_t *hd) {
  const uint32_t slot = hd[VTFLASH_W_SLOT], sub = hd[VTFLASH_W_SUBSLOT];
  switch (hd[VTFLASH_W_TAG]) {
    case VTFLASH_TAG_APPL:
      if (slot >= 4) return 0;
      h->appl[slot].appl = block;
      ++h->appl_count;
      return 1;
    case VTFLASH_TAG_PARA:
      if (slot >= 4 || sub >= 4) return 0;
      h->appl[slot].para[sub] = block;
      ++h->appl[slot].para_count;
      return 1;
    case VTFLASH_TAG_HEAD: h->flrec_head = block; return 1;
    case VTFLASH_TAG_DATA:
      if (slot >= 5) return 0;
      h->data[slot] = block;
      ++h->data_count;
      return 1;
    case VTFLASH_TAG_NVDA: h->nvdata = block; return 1;
    case VTFLASH_TAG_CUST: h->custom = block; return 1;
    default: return 0;
  }
}

struct scan {
  vtflash_handle_type *h;
  uint32_t (*hdr)[VTFLASH_HEADER_WORDS]; /* every block's header as the scan leaves it */
  uint8_t *owned;                        /* a block of a registered chain */
};

static int free_header(uint32_t block) {
  uint32_t hd[VTFLASH_HEADER_WORDS];
  for (unsigned i = 0; i < VTFLASH_HEADER_WORDS; ++i) hd[i] = VTFLASH_NONE;
  hd[VTFLASH_W_VALIDITY] = VTFLASH_VALID;
  return vtflash_header_write(block, hd);
}

static uint32_t index_of(uint32_t block) { return (block - VTFLASH_BASE) / vtflash_block_size(); }

static int in_area(const vtflash_handle_type *h, uint32_t a) {
  return a >= VTFLASH_BASE && (a - VTFLASH_BASE) % vtflash_block_size() == 0 && index_of(a) < h->block_count;
}

/* Older boards: a suspended erase is finished; a block the devices flag is erased again. */
static int older_board_block(uint32_t block, uint32_t *hd) {
  uint32_t config = 0, status = 0;
  int rc;
  if ((rc = vtflash_chip_result(vtflash_chip->query_block_status_read(block, &config, 1)))) return rc;
  vtflash_chip->status_read(block, &status, 1);
  vtflash_chip->reset();
  if (status != VTFLASH_ST_IDLE && (status & VTFLASH_ST_SUSPENDED_ALL) == VTFLASH_ST_SUSPENDED_ALL)
    vtflash_cfg()->flash_error_state = (uint32_t)vtflash_chip->clear_resume(block);
  const int releasing = hd[VTFLASH_W_VALIDITY] == VTFLASH_RELEASING;
  /* A block without a tag whose word 9 is neither erased nor "vali" cannot take the mark:
   * it is erased first. */
  const int unmarkable = hd[VTFLASH_W_TAG] == VTFLASH_NONE && hd[VTFLASH_W_VALIDITY] != VTFLASH_NONE &&
                         hd[VTFLASH_W_VALIDITY] != VTFLASH_VALID;
  if ((config & VTFLASH_CONFIG_FLAGGED) == VTFLASH_CONFIG_FLAGGED || releasing || unmarkable) {
    if ((rc = vtflash_chip_result(vtflash_chip->clear(block, vtflash_block_size())))) return rc;
  } else if (!(hd[VTFLASH_W_TAG] == VTFLASH_NONE && hd[VTFLASH_W_VALIDITY] == VTFLASH_NONE)) {
    return 0;
  }
  if ((rc = free_header(block))) return rc;
  return vtflash_header_read(block, hd);
}

/* The interrupted erase of a newer board, done again. */
static int erase_again(uint32_t block, uint32_t *hd) {
  uint32_t status = 0;
  int rc;
  vtflash_chip->status_read(block, &status, 1);
  vtflash_chip->reset();
  if (status == VTFLASH_ST_IDLE) {
    if ((rc = vtflash_chip_result(vtflash_chip->clear(block, vtflash_block_size())))) return rc;
  } else if ((status & VTFLASH_ST_SUSPENDED_ALL) == VTFLASH_ST_SUSPENDED_ALL) {
    vtflash_chip->clear_resume(block);
  }
  if ((rc = free_header(block))) return rc;
  return vtflash_header_read(block, hd);
}

/* A head's chain: count blocks along the next links, sequence and backward link agreeing,
 * all of the head's tag and slots. */
static int chain_complete(const struct scan *s, uint32_t head, uint8_t *mark) {
  if (!in_area(s->h, head)) return 0;
  const uint32_t *first = s->hdr[index_of(head)];
  const uint32_t count = first[VTFLASH_W_COUNT];
  if (count == 0 || count > s->h->block_count) return 0;
  uint32_t at = head, previous = VTFLASH_NONE;
  for (uint32_t seq = 0; seq < count; ++seq) {
    if (!in_area(s->h, at)) return 0;
    const uint32_t *b = s->hdr[index_of(at)];
    if (b[VTFLASH_W_TAG] != first[VTFLASH_W_TAG] || b[VTFLASH_W_VALIDITY] != VTFLASH_VALID ||
        b[VTFLASH_W_SEQUENCE] != seq || b[VTFLASH_W_COUNT] != count || b[VTFLASH_W_PREVIOUS] != previous ||
        b[VTFLASH_W_SLOT] != first[VTFLASH_W_SLOT] || b[VTFLASH_W_SUBSLOT] != first[VTFLASH_W_SUBSLOT])
      return 0;
    mark[index_of(at)] = 1;
    previous = at;
    at = b[VTFLASH_W_NEXT];
  }
  return at == VTFLASH_NONE;
}

/* A block the repair may give a header: erased, and no chain's. */
static int claimable(const struct scan *s, uint32_t block) {
  return in_area(s->h, block) && block != VTFLASH_EXEMPT && !s->owned[index_of(block)] &&
         s->hdr[index_of(block)][VTFLASH_W_TAG] == VTFLASH_NONE;
}

/* One block released; its header copy then says free. The exempt block is never erased
 * nor counted free, whatever its header says: allocation skips it, and what it holds is
 * not the flash management's. */
static int release(struct scan *s, uint32_t i) {
  if (s->h->block[i] == VTFLASH_EXEMPT) return 0;
  const int rc = vtflash_block_release(s->h->block[i]);
  if (rc) return rc;
  ++s->h->free_count;
  memset(s->hdr[i], 0xFF, sizeof s->hdr[i]);
  s->hdr[i][VTFLASH_W_VALIDITY] = VTFLASH_VALID;
  return 0;
}

/* Every block of the tag (and recorder slot, for DATA) that no chain owns released. */
static int release_strays(struct scan *s, uint32_t tag, uint32_t slot) {
  for (uint32_t i = 0; i < s->h->block_count; ++i) {
    const uint32_t *b = s->hdr[i];
    if (b[VTFLASH_W_TAG] != tag || s->owned[i] || (tag == VTFLASH_TAG_DATA && b[VTFLASH_W_SLOT] != slot)) continue;
    int rc = release(s, i);
    if (rc) return rc;
  }
  return 0;
}

/* A block of a recorder or custom chain repaired: a copy of the current one's header. */
static int link_repair(struct scan *s, uint32_t current, uint32_t next_block, uint32_t tag) {
  const uint32_t *cur = s->hdr[index_of(current)];
  uint32_t hd[VTFLASH_HEADER_WORDS];
  memcpy(hd, cur, sizeof hd);
  hd[VTFLASH_W_NEXT] = VTFLASH_NONE;
  hd[VTFLASH_W_PREVIOUS] = current;
  hd[VTFLASH_W_SEQUENCE] = cur[VTFLASH_W_SEQUENCE] + 1u;
  if (hd[VTFLASH_W_SEQUENCE] != cur[VTFLASH_W_COUNT] - 1u) {
    for (uint32_t i = 0; i < s->h->block_count; ++i) {
      const uint32_t *o = s->hdr[i];
      if (o[VTFLASH_W_TAG] == tag && (tag == VTFLASH_TAG_CUST || o[VTFLASH_W_SLOT] == cur[VTFLASH_W_SLOT]) &&
          o[VTFLASH_W_SEQUENCE] == hd[VTFLASH_W_SEQUENCE] + 1u)
        hd[VTFLASH_W_NEXT] = s->h->block[i];
    }
  }
  int rc = vtflash_header_write(next_block, hd);
  if (rc) return rc;
  if (s->hdr[index_of(next_block)][VTFLASH_W_TAG] == VTFLASH_NONE) --s->h->free_count;
  memcpy(s->hdr[index_of(next_block)], hd, sizeof hd);
  return 0;
}

/* Walks a chain along its next links, giving a header to each erased block it meets; a
 * link to a block of another kind or another chain, or to no block start, ends the walk.
 * Then the chain is owned if it is complete (*complete 1). 0 or the chip result. */
static int chain_walk_repair(struct scan *s, uint32_t head, uint32_t tag, int *complete) {
  *complete = 0;
  uint32_t at = head;
  for (uint32_t steps = 0; steps < s->h->block_count; ++steps) {
    const uint32_t next = s->hdr[index_of(at)][VTFLASH_W_NEXT];
    if (!in_area(s->h, next) || s->owned[index_of(next)]) break;
    if (s->hdr[index_of(next)][VTFLASH_W_TAG] != tag) {
      if (!claimable(s, next)) break;
      int rc = link_repair(s, at, next, tag);
      if (rc) return rc;
    }
    at = next;
  }
  uint8_t mark[VTFLASH_MAX_BLOCKS] = {0};
  if (!chain_complete(s, head, mark) || s->hdr[index_of(head)][VTFLASH_W_TAG] != tag) return 0;
  for (uint32_t k = 0; k < s->h->block_count; ++k) s->owned[k] |= mark[k];
  *complete = 1;
  return 0;
}

/* A recorder slot's configuration header: 0 erased, 1 complete (every one of its words is
 * programmed, the unused ones to 0), 2 begun but not finished, 3 another structure, which
 * is left alone. */
static int config_state(const uint32_t *c) {
  if (c[0] != VTFLASH_NONE && c[0] != VTFLASH_FLREC_MAGIC) return 3;
  unsigned erased = 0;
  for (unsigned i = 0; i < FLREC_CONFIG_WORDS; ++i) erased += c[i] == VTFLASH_NONE;
  return erased == FLREC_CONFIG_WORDS ? 0 : erased ? 2 : 1;
}

/* Recorder slot j's data released and the slot unregistered; the recorder then sets the
 * slot up afresh. */
static int data_release(struct scan *s, uint32_t j) {
  vtflash_handle_type *h = s->h;
  h->data[j] = VTFLASH_NONE;
  if (msg_warning_printf)
    msg_warning_printf(MODULE, 181, "vtflash_handle_get: Unfinished flight recorder data of slot %u released.", j);
  return release_strays(s, VTFLASH_TAG_DATA, j);
}

/* The recorder's data chains, repaired where a cut left a block without its header. A
 * chain that is still incomplete, or whose configuration header was cut while it was
 * programmed, is released with its configuration, so that the recorder starts afresh. */
static int recorder_chains(struct scan *s) {
  vtflash_handle_type *h = s->h;
  uint32_t drop = 0;
  int rc;
  for (uint32_t j = 0; j < 5; ++j) {
    uint32_t config[FLREC_CONFIG_WORDS];
    int state = 0;
    if (h->flrec_head != VTFLASH_NONE) {
      rc = vtflash_chip_result(
          vtflash_chip->block_read32(h->flrec_head + FLREC_CONFIG_STRIDE * (j + 1u), FLREC_CONFIG_WORDS, config));
      if (rc) return rc;
      state = config_state(config);
    }
    if (state != 2 && state != 0 && in_area(h, config[2]) && h->data[j] == VTFLASH_NONE) {
      h->data[j] = config[2];
      ++h->data_count;
    }
    if (state != 2 && h->data[j] == VTFLASH_NONE) continue;
    const uint32_t head = h->data[j];
    if (state != 2 && s->hdr[index_of(head)][VTFLASH_W_TAG] != VTFLASH_TAG_DATA && claimable(s, head)) {
      uint32_t hd[VTFLASH_HEADER_WORDS], count = 1, next = VTFLASH_NONE;
      for (uint32_t i = 0; i < h->block_count; ++i)
        if (s->hdr[i][VTFLASH_W_TAG] == VTFLASH_TAG_DATA && s->hdr[i][VTFLASH_W_SLOT] == j) {
          count = s->hdr[i][VTFLASH_W_COUNT], next = h->block[i];
          break;
        }
      vtflash_header_make(hd, VTFLASH_TAG_DATA, j, VTFLASH_NONE, 0, count, VTFLASH_NONE, next);
      if ((rc = vtflash_header_write(head, hd))) return rc;
      if (s->hdr[index_of(head)][VTFLASH_W_TAG] == VTFLASH_NONE) --h->free_count;
      memcpy(s->hdr[index_of(head)], hd, sizeof hd);
    }
    int complete = 0;
    if (state != 2 && (rc = chain_walk_repair(s, head, VTFLASH_TAG_DATA, &complete))) return rc;
    if (complete) continue;
    if (state != 0) drop |= 1u << j;
    if ((rc = data_release(s, j))) return rc;
  }
  /* Two heads of one slot were both counted when they were found. */
  h->data_count = 0;
  for (unsigned j = 0; j < 5; ++j) h->data_count += h->data[j] != VTFLASH_NONE;
  if (!drop) return 0;
  const uint32_t head = h->flrec_head;
  int left = 0;
  for (unsigned i = 0; i < 5; ++i) left |= h->data[i] != VTFLASH_NONE;
  if (left) return vtflash_flrec_head_keep(head, 0x1Fu & ~drop);
  h->flrec_head = VTFLASH_NONE;
  s->owned[index_of(head)] = 0;
  return release(s, index_of(head));
}

static int custom_chain(struct scan *s, uint32_t second) {
  vtflash_handle_type *h = s->h;
  if (h->custom == VTFLASH_NONE && second == VTFLASH_NONE) return 0;
  if (h->custom == VTFLASH_NONE) {
    const uint32_t *b = s->hdr[index_of(second)];
    const uint32_t head = b[VTFLASH_W_PREVIOUS];
    if (!claimable(s, head)) return release_strays(s, VTFLASH_TAG_CUST, 0);
    uint32_t hd[VTFLASH_HEADER_WORDS];
    /* The slots as the rest of the chain carries them, so that the chain checks complete. */
    vtflash_header_make(hd, VTFLASH_TAG_CUST, b[VTFLASH_W_SLOT], b[VTFLASH_W_SUBSLOT], 0, b[VTFLASH_W_COUNT],
                        VTFLASH_NONE, second);
    int rc = vtflash_header_write(head, hd);
    if (rc) return rc;
    if (s->hdr[index_of(head)][VTFLASH_W_TAG] == VTFLASH_NONE) --h->free_count;
    memcpy(s->hdr[index_of(head)], hd, sizeof hd);
    h->custom = head;
  }
  int complete = 0, rc = chain_walk_repair(s, h->custom, VTFLASH_TAG_CUST, &complete);
  if (rc || complete) return rc;
  h->custom = VTFLASH_NONE;
  if (msg_warning_printf) msg_warning_printf(MODULE, 182, "vtflash_handle_get: Unfinished custom data released.");
  return release_strays(s, VTFLASH_TAG_CUST, 0);
}

/* Heads of complete chains registered; what no registered chain owns released. */
static int register_and_release(struct scan *s) {
  vtflash_handle_type *h = s->h;
  for (uint32_t i = 0; i < h->block_count; ++i) {
    const uint32_t *b = s->hdr[i];
    const uint32_t tag = b[VTFLASH_W_TAG];
    if (!vtflash_is_tag(tag) || b[VTFLASH_W_VALIDITY] != VTFLASH_VALID || b[VTFLASH_W_SEQUENCE] != 0) continue;
    if (tag == VTFLASH_TAG_DATA || tag == VTFLASH_TAG_CUST) continue; /* repaired, not checked */
    uint8_t mark[VTFLASH_MAX_BLOCKS] = {0};
    if (!chain_complete(s, h->block[i], mark)) continue;
    if (vtflash_register(h, h->block[i], b))
      for (uint32_t k = 0; k < h->block_count; ++k) s->owned[k] |= mark[k];
  }
  for (uint32_t i = 0; i < h->block_count; ++i) {
    const uint32_t tag = s->hdr[i][VTFLASH_W_TAG];
    if (tag == VTFLASH_NONE || s->owned[i] || tag == VTFLASH_TAG_DATA || tag == VTFLASH_TAG_CUST) continue;
    int rc = release(s, i);
    if (rc) return rc;
  }
  return 0;
}

static int free_header_clean(const uint32_t *hd) {
  for (unsigned k = 0; k < VTFLASH_HEADER_WORDS; ++k)
    if (k != VTFLASH_W_VALIDITY && hd[k] != VTFLASH_NONE) return 0;
  return 1;
}

/* Every block's header reads 0: a medium never formatted rather than erases cut short. */
static int only_zeros(const vtflash_handle_type *h) {
  for (uint32_t i = 0; i < h->block_count; ++i) {
    uint32_t hd[VTFLASH_HEADER_WORDS];
    if (vtflash_chip->block_read32(h->block[i], VTFLASH_HEADER_WORDS, hd)) return 0;
    for (unsigned k = 0; k < VTFLASH_HEADER_WORDS; ++k)
      if (hd[k]) return 0;
  }
  return 1;
}

static int scan(struct scan *s) {
  vtflash_handle_type *h = s->h;
  const int newer = !vtflash_older_devices();
  uint32_t interrupted = VTFLASH_NONE, second_custom = VTFLASH_NONE;
  int rc;
  for (uint32_t i = 0; i < h->block_count; ++i) {
    const uint32_t block = h->block[i];
    uint32_t *hd = s->hdr[i];
    if ((rc = vtflash_header_read(block, hd))) return rc;
    if (vtflash_is_tag(hd[VTFLASH_W_TAG]) && hd[VTFLASH_W_VALIDITY] == VTFLASH_NONE) {
      uint32_t done[VTFLASH_HEADER_WORDS];
      memcpy(done, hd, sizeof done);
      done[VTFLASH_W_VALIDITY] = VTFLASH_VALID;
      for (unsigned k = VTFLASH_W_VALIDITY + 1; k < VTFLASH_HEADER_WORDS; ++k) done[k] = VTFLASH_NONE;
      if ((rc = vtflash_header_write(block, done)) || (rc = vtflash_header_read(block, hd))) return rc;
    }
    if (!newer) {
      if ((rc = older_board_block(block, hd))) return rc;
    } else if (hd[VTFLASH_W_VALIDITY] != VTFLASH_VALID && block != VTFLASH_EXEMPT) {
      if (interrupted != VTFLASH_NONE) {
        const uint32_t code = only_zeros(h) ? VTFLASH_E_ZEROS : VTFLASH_E_ERASE_INFO;
        vtflash_cfg()->vtflash_error_state = code;
        return (int)code;
      }
      interrupted = block;
    }
    /* A free block whose header holds more than its mark (damage) is erased, so that an
     * allocation can program a header into it. */
    if (hd[VTFLASH_W_TAG] == VTFLASH_NONE && hd[VTFLASH_W_VALIDITY] == VTFLASH_VALID && block != VTFLASH_EXEMPT &&
        !free_header_clean(hd)) {
      if ((rc = vtflash_block_release(block)) || (rc = vtflash_header_read(block, hd))) return rc;
    }
    /* A block being released counts as free: its erase is done again below. The exempt
     * block never does: allocation skips it. */
    if ((hd[VTFLASH_W_TAG] == VTFLASH_NONE || block == interrupted) && block != VTFLASH_EXEMPT) ++h->free_count;
    if (hd[VTFLASH_W_TAG] == VTFLASH_TAG_DATA && hd[VTFLASH_W_SEQUENCE] == 0 && hd[VTFLASH_W_VALIDITY] == VTFLASH_VALID)
      vtflash_register(h, block, hd);
    if (hd[VTFLASH_W_TAG] == VTFLASH_TAG_CUST && hd[VTFLASH_W_VALIDITY] == VTFLASH_VALID) {
      if (hd[VTFLASH_W_SEQUENCE] == 0) h->custom = block;
      else if (hd[VTFLASH_W_SEQUENCE] == 1) second_custom = block;
    }
  }
  if (interrupted != VTFLASH_NONE && (rc = erase_again(interrupted, s->hdr[index_of(interrupted)]))) return rc;
  if ((rc = register_and_release(s))) return rc;
  if ((rc = recorder_chains(s)) || (rc = custom_chain(s, second_custom))) return rc;
  /* Recorder and custom blocks that no chain took: a chain whose head was lost with no
   * configuration naming it, blocks left behind a repaired chain. */
  for (uint32_t i = 0; i < h->block_count; ++i) {
    const uint32_t tag = s->hdr[i][VTFLASH_W_TAG];
    if ((tag == VTFLASH_TAG_DATA || tag == VTFLASH_TAG_CUST) && !s->owned[i] && (rc = release(s, i))) return rc;
  }
  return 0;
}

void vtflash_handle_get(vtflash_handle_type *h) {
  vtflash_handle_clear(h);
  const uint32_t bs = vtflash_block_size(), size = vtflash_flash_size();
  h->block_count = size / bs;
  h->payload = bs - VTFLASH_HEADER_SIZE;
  for (uint32_t i = 0; i < h->block_count; ++i) h->block[i] = VTFLASH_BASE + i * bs;
  struct scan s = {.h = h, .hdr = malloc(sizeof *s.hdr * h->block_count), .owned = calloc(h->block_count, 1)};
  if (!s.hdr || !s.owned) vtflash_cfg()->vtflash_error_state = VTFLASH_E_FLREC_ALLOC;
  else scan(&s);
  free(s.hdr);
  free(s.owned);
}

/* Geometries the handle cannot hold are refused before anything is read. */
void vtflash_init(vtflash_handle_type *h) {
  const uint32_t bs = vtflash_block_size(), size = vtflash_flash_size();
  if (bs <= VTFLASH_HEADER_SIZE || (bs & (bs - 1u)) || size == 0 || size % bs || size / bs > VTFLASH_MAX_BLOCKS ||
      size > 0x08000000u) {
    vtflash_cfg()->vtflash_error_state = VTFLASH_E_GEOMETRY;
    return;
  }
  vtflash_chip->timeouts_get();
  if (vtflash_board_recorder_old_layout()) {
    /* A recorder of the older layout owns the area without block headers: the scan would
     * take its blocks for strays and erase them. The handle gets no free block, nothing is
     * touched, and the recorder refuses the area until the flash is cleared. */
    vtflash_handle_clear(h);
    h->block_count = size / bs;
    h->payload = bs - VTFLASH_HEADER_SIZE;
    for (uint32_t i = 0; i < h->block_count; ++i) h->block[i] = VTFLASH_BASE + i * bs;
    return;
  }
  vtflash_handle_get(h);
}

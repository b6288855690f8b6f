/* Allocation and release of chains, and the releases built on them. Allocation takes the
 * first free blocks in address order, never the exempt block; a release marks, erases and
 * frees each block from the head on. */
#include "vtflash_internal.h"

#include <stdlib.h>
#include <string.h>

/* Requests are checked against the handle in RAM, then written to flash as block headers joined by
   previous and next words, and the chain's head is entered in the handle. Releases run the other
   way: the handle entry is cleared first, then the blocks go. The handle therefore has to match
   the flash before these functions are called. Failures stay in the error words of vtflash_cfg().
   Releasing a recorder slot also rewrites the header block that holds the set-up of the other
   slots. */
#define FLREC_CONFIG_STRIDE 0x8000u
#define FLREC_CONFIG_WORDS 32u
#define FLREC_ENTRY_WORDS 32u
#define FLREC_ENTRIES_MAX 250u

static uint32_t fail(uint32_t code) {
  vtflash_cfg()->vtflash_error_state = code;
  return 0;
}

/* Location 1 has a data entry per slot, location 2 one shared entry 4. Elsewhere VTFLASH_NONE
   comes back and fails the callers' < 5 tests, so no entry is touched. At location 1 the slot
   passes unchecked, which is why those tests are needed. */
static uint32_t recorder_slot(uint32_t slot) {
  const uint32_t location = vtflash_appl_location();
  return location == 1 ? slot : location == 2 ? 4u : VTFLASH_NONE;
}

/* Returns the head's block address, or 0 with the reason in the module's error word; size 0 gives
   0 without an error. */
uint32_t vtflash_chain_malloc(vtflash_handle_type *h, uint32_t size, uint32_t tag, uint32_t slot, uint32_t subslot) {
  vtflash_cfg()->vtflash_error_state = 0;
  if (size == 0) return 0;
  switch (tag) {
    case VTFLASH_TAG_PARA:
      if (slot >= 4) return fail(VTFLASH_E_APPL_SLOT);
      if (subslot >= 4) return fail(VTFLASH_E_PARA_SLOT);
      if (h->appl[slot].appl == VTFLASH_NONE) return fail(VTFLASH_E_NO_APPL);
      if (h->appl[slot].para[subslot] != VTFLASH_NONE) return fail(VTFLASH_E_PARA_TAKEN);
      break;
    case VTFLASH_TAG_APPL:
      if (slot >= 4) return fail(VTFLASH_E_APPL_SLOT);
      if (h->appl[slot].appl != VTFLASH_NONE) return fail(VTFLASH_E_APPL_TAKEN);
      subslot = VTFLASH_NONE;
      break;
    case VTFLASH_TAG_HEAD:
      /* An existing chain is handed back as it is, whatever size is asked for; NVDA and CUST do
         the same. */
      if (h->flrec_head != VTFLASH_NONE) return h->flrec_head;
      break;
    case VTFLASH_TAG_DATA: {
      if (h->flrec_head == VTFLASH_NONE) return fail(VTFLASH_E_NO_FLREC_HEADER);
      const uint32_t location = vtflash_appl_location();
      if (location == 2) slot = 4;
      if ((location == 1 || location == 2) && (slot >= 5 || h->data[slot] != VTFLASH_NONE))
        return fail(VTFLASH_E_FLREC_EXISTS);
      subslot = VTFLASH_NONE;
      break;
    }
    case VTFLASH_TAG_NVDA:
      if (h->nvdata != VTFLASH_NONE) return h->nvdata;
      break;
    case VTFLASH_TAG_CUST:
      if (h->custom != VTFLASH_NONE) return h->custom;
      break;
    default: return fail(VTFLASH_E_USAGE);
  }
  /* Rounds up to whole blocks: with a payload of 1000 bytes, size 1001 gives (1001 + 999) / 1000 =
     2. The 64-bit sum cannot wrap for sizes near the 32-bit limit. */
  const uint32_t needed = (uint32_t)(((uint64_t)size + h->payload - 1u) / h->payload);
  if (needed > h->free_count) return fail(VTFLASH_E_NO_SPACE);
  h->free_count -= needed;

  uint32_t hd[VTFLASH_HEADER_WORDS], head = 0, previous = VTFLASH_NONE;
  vtflash_header_make(hd, tag, slot, subslot, 0, needed, VTFLASH_NONE, VTFLASH_NONE);
  /* The sequence word doubles as the number of blocks taken: for three blocks the headers carry 0,
     1 and 2, and the loop ends at 3. */
  for (uint32_t i = 0; i < h->block_count && hd[VTFLASH_W_SEQUENCE] < needed; ++i) {
    const uint32_t block = h->block[i];
    uint32_t word0;
    if (block == VTFLASH_EXEMPT) continue;
    if (vtflash_chip_result(vtflash_chip->block_read32(block, 1, &word0))) return 0;
    if (word0 != VTFLASH_NONE) continue;
    if (previous != VTFLASH_NONE) {
      /* The next word was left erased in the previous header, so it can be programmed now that the
         successor is known. It goes in before the successor's own header: after a reset in
         between, the start-up scan finds a link to an erased block and can complete a recorder or
         custom chain from it. */
      if (vtflash_chip_result(vtflash_chip->write32(previous + 4u * VTFLASH_W_NEXT, block))) return 0;
      hd[VTFLASH_W_PREVIOUS] = previous;
    }
    if (vtflash_header_write(block, hd)) return 0;
    if (!head) head = block;
    previous = block;
    ++hd[VTFLASH_W_SEQUENCE];
  }
  if (hd[VTFLASH_W_SEQUENCE] < needed) return fail(VTFLASH_E_NO_SPACE); /* the free count was wrong */
  hd[VTFLASH_W_SEQUENCE] = 0;
  /* Data chains bypass vtflash_register, which would enter any slot below 5 whatever the recorder
     location; here a location other than 1 or 2 only raises the count. */
  if (tag == VTFLASH_TAG_DATA) {
    hd[VTFLASH_W_SLOT] = recorder_slot(slot);
    if (hd[VTFLASH_W_SLOT] < 5) h->data[hd[VTFLASH_W_SLOT]] = head;
    ++h->data_count;
  } else {
    vtflash_register(h, head, hd);
  }
  return head;
}

static void unregister(vtflash_handle_type *h, const uint32_t *head) {
  const uint32_t slot = head[VTFLASH_W_SLOT], sub = head[VTFLASH_W_SUBSLOT];
  switch (head[VTFLASH_W_TAG]) {
    case VTFLASH_TAG_APPL:
      if (slot < 4) h->appl[slot].appl = VTFLASH_NONE;
      --h->appl_count;
      break;
    case VTFLASH_TAG_PARA:
      if (slot < 4 && sub < 4) {
        h->appl[slot].para[sub] = VTFLASH_NONE;
        --h->appl[slot].para_count;
      }
      break;
    case VTFLASH_TAG_HEAD: h->flrec_head = VTFLASH_NONE; break;
    case VTFLASH_TAG_DATA: {
      /* The same mapping as in the allocation, so the entry set there is the one cleared here. */
      const uint32_t j = recorder_slot(slot);
      if (j < 5) h->data[j] = VTFLASH_NONE;
      --h->data_count;
      break;
    }
    case VTFLASH_TAG_NVDA: h->nvdata = VTFLASH_NONE; break;
    case VTFLASH_TAG_CUST: h->custom = VTFLASH_NONE; break;
    default: break;
  }
}

/* Accepts an address anywhere in any block of the chain and walks back to the head. Addresses
   outside the area and free blocks are ignored. */
void vtflash_chain_free(vtflash_handle_type *h, uint32_t address) {
  if (address < VTFLASH_BASE || address >= vtflash_area_end()) return;
  /* The mask finds the block start only for power-of-two block sizes, which vtflash_init checks:
     with 0x20000-byte blocks, offset 0x25010 becomes 0x20000. */
  uint32_t at = address & ~(vtflash_block_size() - 1u), hd[VTFLASH_HEADER_WORDS];
  if (vtflash_header_read(at, hd) || hd[VTFLASH_W_TAG] == VTFLASH_NONE) return;
  /* The step limit ends the walk if damaged previous links form a loop. */
  for (uint32_t steps = 0; hd[VTFLASH_W_SEQUENCE] != 0; ++steps) {
    if (steps >= h->block_count || hd[VTFLASH_W_PREVIOUS] == VTFLASH_NONE) return; /* no head to be found */
    at = hd[VTFLASH_W_PREVIOUS];
    if (vtflash_header_read(at, hd)) return;
  }
  /* Done before the first erase, so that a release failing midway leaves no handle entry pointing
     at a partly erased chain. */
  unregister(h, hd);
  const uint32_t count = hd[VTFLASH_W_COUNT];
  for (uint32_t n = 0; n < count && at >= VTFLASH_BASE && at < vtflash_area_end(); ++n) {
    /* hd is a RAM copy read before the erase, so the link outlives the block's header. */
    const uint32_t next = hd[VTFLASH_W_NEXT];
    if (vtflash_block_release(at)) return;
    ++h->free_count;
    at = next;
    if (at == VTFLASH_NONE || vtflash_header_read(at, hd) || hd[VTFLASH_W_TAG] == VTFLASH_NONE) return;
  }
}

void vtflash_para_free(vtflash_handle_type *h, uint32_t slot, uint32_t position) {
  if (slot < 4 && position < 4 && h->appl[slot].para[position] != VTFLASH_NONE)
    vtflash_chain_free(h, h->appl[slot].para[position]);
}

void vtflash_application_free(vtflash_handle_type *h, uint32_t slot) {
  if (slot >= 4) return;
  /* The application goes last because a parameter set may only exist beside its application. The
     slot is at most 3 here, so the shared recorder entry 4 stays. */
  vtflash_flight_rec_free(h, slot);
  for (uint32_t p = 0; p < 4; ++p) vtflash_para_free(h, slot, p);
  if (h->appl[slot].appl != VTFLASH_NONE) vtflash_chain_free(h, h->appl[slot].appl);
}

void vtflash_nvdata_free(vtflash_handle_type *h) {
  if (h->nvdata != VTFLASH_NONE) vtflash_chain_free(h, h->nvdata);
}

void vtflash_custom_free(vtflash_handle_type *h) {
  if (h->custom != VTFLASH_NONE) vtflash_chain_free(h, h->custom);
}

/* Erases one block and programs its header back. */
static int block_renew(uint32_t block) {
  /* Only the header survives; callers must save whatever else they need from the block. */
  uint32_t hd[VTFLASH_HEADER_WORDS];
  int rc;
  if ((rc = vtflash_header_read(block, hd))) return rc;
  /* The marker precedes the erase so that the start-up scan recognises a block whose erase was cut
     and erases it again. */
  if ((rc = vtflash_chip_result(vtflash_chip->write32(block + 4u * VTFLASH_W_VALIDITY, VTFLASH_RELEASING))) ||
      (rc = vtflash_chip_result(vtflash_chip->clear(block, vtflash_block_size()))))
    return rc;
  hd[VTFLASH_W_VALIDITY] = VTFLASH_VALID;
  return vtflash_header_write(block, hd);
}

void vtflash_nvdata_clear(vtflash_handle_type *h) {
  /* Unlike vtflash_nvdata_free this keeps the allocation and the handle entry; only the chain's
     first block is erased. */
  if (h->nvdata != VTFLASH_NONE) block_renew(h->nvdata);
}

/* The recorder set-up of the slots that stay: configuration header and entries. */
struct kept_slot {
  /* Set when the magic word was found; slots left at 0 are not written back. */
  int kept;
  uint32_t config[FLREC_CONFIG_WORDS];
  uint32_t table, entries;
  /* Heap buffer, freed by vtflash_flrec_head_keep on success and failure alike. */
  uint32_t (*entry)[FLREC_ENTRY_WORDS];
};

static int keep_slot(uint32_t head, uint32_t c, struct kept_slot *k) {
  /* Slot 0's configuration lies at head + 0x8000, slot 4's at head + 0x28000. */
  const uint32_t at = head + FLREC_CONFIG_STRIDE * (c + 1u);
  int rc;
  if ((rc = vtflash_chip_result(vtflash_chip->block_read32(at, FLREC_CONFIG_WORDS, k->config)))) return rc;
  if (k->config[0] != VTFLASH_FLREC_MAGIC) return 0;
  k->kept = 1;
  k->table = k->config[1];
  k->entry = malloc(sizeof *k->entry * FLREC_ENTRIES_MAX);
  if (!k->entry) return vtflash_chip_result(VTFLASH_E_FLREC_ALLOC);
  for (k->entries = 0; k->entries < FLREC_ENTRIES_MAX; ++k->entries) {
    uint32_t *e = k->entry[k->entries];
    const uint32_t from = k->table + k->entries * 4u * FLREC_ENTRY_WORDS;
    /* The table address comes from flash, so each 128-byte entry is checked against the managed
       area before it is read. */
    if (from < VTFLASH_BASE || from + 4u * FLREC_ENTRY_WORDS > vtflash_area_end()) break;
    if ((rc = vtflash_chip_result(vtflash_chip->block_read32(from, FLREC_ENTRY_WORDS, e)))) return rc;
    /* A used entry starts with 0. If entries 0 to 2 do and entry 3 does not, entries stays at 3
       and the copy of entry 3 is ignored. */
    if (e[0] != 0) break;
  }
  return 0;
}

int vtflash_flrec_head_keep(uint32_t head, uint32_t keep) {
  struct kept_slot kept[5];
  /* Zeroing marks skipped slots as not kept and makes the final free() calls harmless for them. */
  memset(kept, 0, sizeof kept);
  int rc = 0;
  for (uint32_t c = 0; c < 5 && !rc; ++c)
    if (keep & (1u << c)) rc = keep_slot(head, c, &kept[c]);
  /* The erase takes all slots at once, so everything kept is in RAM by now; a failed read or
     allocation ends before it with the flash unchanged. */
  if (!rc) rc = block_renew(head);
  for (uint32_t c = 0; c < 5 && !rc; ++c) {
    if (!kept[c].kept) continue;
    rc = vtflash_chip_result(
        vtflash_chip->block_write32(head + FLREC_CONFIG_STRIDE * (c + 1u), FLREC_CONFIG_WORDS, kept[c].config));
    if (!rc && kept[c].entries)
      rc = vtflash_chip_result(
          vtflash_chip->block_write32(kept[c].table, kept[c].entries * FLREC_ENTRY_WORDS, &kept[c].entry[0][0]));
  }
  for (unsigned c = 0; c < 5; ++c) free(kept[c].entry);
  return rc;
}

void vtflash_flight_rec_free(vtflash_handle_type *h, uint32_t j) {
  if (j >= 5) return;
  if (h->data[j] != VTFLASH_NONE) vtflash_chain_free(h, h->data[j]);
  if (h->flrec_head == VTFLASH_NONE) return;
  int left = 0;
  /* Relies on the release above having emptied data[j], so only the other slots count. */
  for (unsigned i = 0; i < 5; ++i) left |= h->data[i] != VTFLASH_NONE;
  if (!left) {
    vtflash_chain_free(h, h->flrec_head);
    return;
  }
  /* For j = 1 the mask is 0x1F & ~2 = 0x1D, which keeps slots 0, 2, 3 and 4. */
  vtflash_flrec_head_keep(h->flrec_head, 0x1Fu & ~(1u << j));
}

void vtflash_complete_free(vtflash_handle_type *h) {
  /* Blocks of the board below the managed area (none on some boards): out of the table. */
  for (uint32_t below = VTFLASH_CLEAR_BASE; below < VTFLASH_BASE; below += vtflash_block_size())
    if (vtflash_block_release(below)) return;
  for (uint32_t i = 0; i < h->block_count; ++i) {
    const uint32_t block = h->block[i];
    if (block == VTFLASH_EXEMPT) continue;
    uint32_t tag;
    if (vtflash_chip_result(vtflash_chip->block_read32(block, 1, &tag))) return;
    /* Blocks already free are in the count. With 10 blocks and 4 free, the 6 used ones bring it to
       10. */
    if (tag != VTFLASH_NONE) ++h->free_count;
    if (vtflash_block_release(block)) return;
  }
  const uint32_t keep[5] = {h->block_count, h->free_count, 0, 0, h->payload};
  uint32_t blocks[VTFLASH_MAX_BLOCKS];
  /* vtflash_handle_clear overwrites the whole handle, so the block table and the sizes are carried
     across it. */
  memcpy(blocks, h->block, sizeof blocks);
  vtflash_handle_clear(h);
  h->block_count = keep[0], h->free_count = keep[1], h->payload = keep[4];
  memcpy(h->block, blocks, sizeof blocks);
}

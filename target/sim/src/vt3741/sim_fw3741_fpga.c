/* The boot firmware's registry entries of the FPGA modules: below a board entry 0x1021, per
 * FPGA module (type 112, variant 1, slot order) 0x311b with the module address as its user
 * word, its version entry 0x311c and its application record 0x311d with a 276-byte block.
 * Nothing in an image creates them; the programming finds them. They follow the firmware's
 * own entries, in the board library's 88-byte layout with links as section offsets. */
#include <stddef.h>
#include <string.h>

#include "zpr_fw3741.h"
#include "zpr_sim_fpga3741.h"

#define ENTRY_SIZE 88u
#define RECORD_SIZE 276u
enum {
  E_ID = 0x00,
  E_STATUS = 0x04,
  E_SIBLING = 0x18,
  E_CHILD = 0x1C,
  E_CHAIN = 0x20,
  E_USER = 0x24,
  E_DATA = 0x28,
  E_SIZE = 0x2C,
  E_NAME = 0x38,
};

static uint32_t get32(const uint8_t *at) {
  uint32_t v;
  memcpy(&v, at, 4);
  return v;
}
static void put32(uint8_t *at, uint32_t v) { memcpy(at, &v, 4); }

struct writer {
  uint8_t *phys;
  uint32_t next;     /* board address of the next entry */
  uint32_t last_off; /* chain's last entry, as an offset */
  unsigned added;
};

static uint32_t entry(struct writer *w, uint32_t id, const char *name, uint32_t user, uint32_t block) {
  const uint32_t at = w->next, off = at - ZPR_VT3741_CFG;
  uint8_t *e = w->phys + at;
  memset(e, 0, ENTRY_SIZE + block);
  put32(e + E_ID, id);
  put32(e + E_USER, user);
  if (block) {
    put32(e + E_DATA, off + ENTRY_SIZE);
    put32(e + E_SIZE, block);
  }
  strncpy((char *)e + E_NAME, name, 31);
  if (w->last_off) put32(w->phys + ZPR_VT3741_CFG + w->last_off + E_CHAIN, off);
  w->last_off = off;
  w->next = at + ENTRY_SIZE + (block + 3u) / 4u * 4u;
  w->added++;
  return off;
}

static void link_child(uint8_t *phys, uint32_t parent, uint32_t *last_child, uint32_t child) {
  if (*last_child) put32(phys + ZPR_VT3741_CFG + *last_child + E_SIBLING, child);
  else put32(phys + ZPR_VT3741_CFG + parent + E_CHILD, child);
  *last_child = child;
}

void sim_fw3741_fpga_records(uint8_t *phys, struct zpr_vt3741_cfg *c) {
  const uint16_t *io = c->io_config;
  unsigned modules = 0;
  for (unsigned s = 0; s < ZPR_VT3741_SLOTS; ++s)
    modules +=
        (io[ZPR_VT3741_IO_TYPE + s] & 0xFFu) == FPGA3741_TYPE && io[ZPR_VT3741_IO_VARIANT + s] == FPGA3741_VARIANT;
  if (!modules || !c->vcm_first_entry) return;
  struct writer w = {.phys = phys, .next = c->MallocSecPtr};
  /* The chain's and the top level's last entries. */
  uint32_t top = c->vcm_first_entry;
  while (get32(phys + ZPR_VT3741_CFG + top + E_SIBLING)) top = get32(phys + ZPR_VT3741_CFG + top + E_SIBLING);
  w.last_off = c->vcm_first_entry;
  while (get32(phys + ZPR_VT3741_CFG + w.last_off + E_CHAIN))
    w.last_off = get32(phys + ZPR_VT3741_CFG + w.last_off + E_CHAIN);
  const uint32_t board = entry(&w, 0x1021, "VT3741 Board", 0, 0);
  put32(phys + ZPR_VT3741_CFG + top + E_SIBLING, board);
  uint32_t last_module = 0;
  for (unsigned s = 0; s < ZPR_VT3741_SLOTS; ++s) {
    if ((io[ZPR_VT3741_IO_TYPE + s] & 0xFFu) != FPGA3741_TYPE || io[ZPR_VT3741_IO_VARIANT + s] != FPGA3741_VARIANT)
      continue;
    const uint32_t address = 0x8000000u + s * 0x200000u + 0x6000006u; /* window 1 */
    const uint32_t m = entry(&w, 0x311b, "FPGA Module", address, 0);
    link_child(phys, board, &last_module, m);
    uint32_t last = 0;
    link_child(phys, m, &last, entry(&w, 0x311c, "FPGA Application Version", 0, 0));
    link_child(phys, m, &last, entry(&w, 0x311d, "FPGA Application", 0, RECORD_SIZE));
  }
  c->vcm_num_modules += w.added;
  c->MallocSecStart = c->MallocSecPtr = w.next;
}

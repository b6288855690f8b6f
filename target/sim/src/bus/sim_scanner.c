/* What the base module prepares in each core's registry before the image starts: the
 * core count of the board, the bus scan's slot list (registry entry 4097), the version
 * entry of the link component (1024) and, when the description gives the revision, the
 * processor board's entry (3626). They are appended to the firmware's registry, in the
 * last part of the firmware's page of global memory. When the launcher ran the bus scan,
 * its slot list, firmware records and board entries (below 4097) are copied from the scan
 * record into the top 64 KiB of global memory, which the image's heap then leaves alone. */
#include "sim_internal.h"
#include "sim_xpb_internal.h"
#include "zpr_xpb_sim.h"

#include <string.h>

/* Registry layout (as the firmware writes it; links are offsets from the configuration
 * block, taken modulo 2^32). */
#define REG_HEADER 0x458u
#define H_COUNT 0x08u
#define H_ROOT 0x14u
#define ENTRY_SIZE 88u
#define E_ID 0x00u
#define E_STATUS 0x04u
#define E_VERSION 0x08u
#define E_VERSION2 0x0Cu
#define E_NEXT_SIBLING 0x18u
#define E_FIRST_CHILD 0x1Cu
#define E_CHAIN_NEXT 0x20u
#define E_USER 0x24u
#define E_KIND 0x30u
#define E_DATA_OFFSET 0x28u
#define E_DATA_SIZE 0x2Cu
#define E_NAME 0x38u
#define ID_REGISTRY 1001

#define AREA (ZPR_VT3626_GLOBAL_MEM + SIM_FW_GLOBAL_USED - 0x200u)
#define SCANNER_ENTRY AREA
#define SLOT_LIST (AREA + ENTRY_SIZE)
#define SLOT_LIST_SIZE (ZPR_XPB_SLOTS * 8u)
#define LINK_ENTRY (SLOT_LIST + SLOT_LIST_SIZE)
#define BOARD_ENTRY (LINK_ENTRY + ENTRY_SIZE)
#define SCAN_AREA_SIZE 0x10000u
#define SCAN_AREA (ZPR_VT3626_GLOBAL_MEM_END - SCAN_AREA_SIZE)
#define SHARED_BASE 0x07FF0000u

#define SCANNER_ID 4097
#define SCANNER_VERSION 0x0104000Fu /* 1.4.0 release */
#define LINK_ID 1024
#define LINK_VERSION 0x0103020Fu /* 1.3.2 release */
#define BOARD_ID 3626

static volatile uint32_t *word(uint32_t addr) { return (volatile uint32_t *)(uintptr_t)addr; }
static uint32_t cfg_offset(uint32_t addr) { return addr - ZPR_VT3626_CFG_BLOCK; }
static uint32_t entry_addr(uint32_t offset) { return ZPR_VT3626_CFG_BLOCK + offset; }

volatile uint32_t *sim_xpb_scanner_list(void) { return word(SLOT_LIST); }

void sim_xpb_scanner_refresh(void) {
  for (unsigned s = 0; s < ZPR_XPB_SLOTS; ++s) {
    const volatile uint32_t *slot =
        (const volatile uint32_t *)((char *)sim_basemod_object() + ZPR_BM_SLOTS + s * ZPR_BM_SLOT_STRIDE);
    *word(SLOT_LIST + 8 * s) = (uint32_t)sim_xpb_slot_type(s);
    *word(SLOT_LIST + 8 * s + 4) = slot[ZPR_BM_SLOT_FW_RECORD / 4];
  }
}

static void entry(uint32_t at, int32_t id, uint32_t status, uint32_t version, const char *name, uint32_t data,
                  uint32_t size) {
  memset((void *)(uintptr_t)at, 0, ENTRY_SIZE);
  *word(at + E_ID) = (uint32_t)id;
  *word(at + E_STATUS) = status;
  *word(at + E_VERSION) = version;
  if (data) {
    *word(at + E_DATA_OFFSET) = cfg_offset(data);
    *word(at + E_DATA_SIZE) = size;
  }
  size_t n = strnlen(name, 31);
  memcpy((void *)(uintptr_t)(at + E_NAME), name, n); /* the rest stays 0 */
}

/* Links a complete entry behind the last of a sibling chain starting at `first` (a link
 * word: the root or a parent's first child) and at the end of the global chain. */
static void link_entry(uint32_t first, uint32_t at) {
  uint32_t h = ZPR_VT3626_CFG_BLOCK + REG_HEADER;
  uint32_t limit = *word(h + H_COUNT) + 1, n, e;
  if (!*word(first)) {
    *word(first) = cfg_offset(at);
  } else {
    e = entry_addr(*word(first));
    for (n = limit; n && *word(e + E_NEXT_SIBLING); --n) e = entry_addr(*word(e + E_NEXT_SIBLING));
    *word(e + E_NEXT_SIBLING) = cfg_offset(at);
  }
  e = entry_addr(*word(h + H_ROOT));
  for (n = limit; n && *word(e + E_CHAIN_NEXT); --n) e = entry_addr(*word(e + E_CHAIN_NEXT));
  __atomic_thread_fence(__ATOMIC_RELEASE);
  *word(e + E_CHAIN_NEXT) = cfg_offset(at);
  *word(h + H_COUNT) += 1;
}

/* At the top level, behind everything the firmware left. */
static void append(uint32_t at) { link_entry(ZPR_VT3626_CFG_BLOCK + REG_HEADER + H_ROOT, at); }

static void count_change(void) {
  uint32_t vcm = entry_addr(*word(ZPR_VT3626_CFG_BLOCK + REG_HEADER + H_ROOT));
  if (*word(vcm + E_ID) == ID_REGISTRY && *word(vcm + E_DATA_OFFSET))
    __atomic_add_fetch(word(entry_addr(*word(vcm + E_DATA_OFFSET))), 1u, __ATOMIC_RELEASE);
}

static const volatile uint8_t *scan_record(void) {
  const volatile uint8_t *r = (const volatile uint8_t *)sim_basemod_object() + ZPR_BM_SCAN;
  return __atomic_load_n((const volatile uint32_t *)(r + ZPR_SCAN_MAGIC_WORD), __ATOMIC_ACQUIRE) == ZPR_SCAN_MAGIC
             ? r
             : NULL;
}
static uint32_t scan32(const volatile uint8_t *r, uint32_t offset) { return *(const volatile uint32_t *)(r + offset); }

/* The scan's slot list (firmware records copied into this core's memory) and its entries
 * under the scanner's, parents before their children. */
static void copy_scan(const volatile uint8_t *r) {
  uint32_t next = SCAN_AREA, end = ZPR_VT3626_GLOBAL_MEM_END;
  memset((void *)(uintptr_t)SCAN_AREA, 0, SCAN_AREA_SIZE);
  *sim_cfg_word(SIM_CFG_GLOBAL_HEAP_LIMIT) = SCAN_AREA;
  for (unsigned s = 0; s < ZPR_XPB_SLOTS; ++s) {
    uint32_t at = ZPR_SCAN_SLOTS + s * ZPR_SCAN_SLOT_STRIDE, record = 0;
    if (scan32(r, at + 4)) {
      record = next;
      for (unsigned w = 0; w < 3; ++w) *word(record + 4 * w) = scan32(r, at + 8 + 4 * w);
      next += 16;
    }
    *word(SLOT_LIST + 8 * s) = scan32(r, at);
    *word(SLOT_LIST + 8 * s + 4) = record ? record - SHARED_BASE : 0;
  }
  uint32_t count = scan32(r, ZPR_SCAN_COUNT), placed[ZPR_SCAN_MAX_ENTRIES];
  if (count > ZPR_SCAN_MAX_ENTRIES) count = ZPR_SCAN_MAX_ENTRIES;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t src = ZPR_SCAN_ENTRIES + i * ZPR_SCAN_ENTRY_SIZE, size = scan32(r, src + 28);
    int32_t parent = (int32_t)scan32(r, src + 4);
    if (size > ZPR_SCAN_ENTRY_DATA_MAX || (parent >= 0 && (uint32_t)parent >= i)) break;
    uint32_t at = next, data = size ? at + ENTRY_SIZE : 0;
    next = (at + ENTRY_SIZE + size + 15u) & ~15u;
    if (next > end) break;
    char name[32];
    for (unsigned c = 0; c < 32; ++c) name[c] = (char)r[src + 32 + c];
    name[31] = 0;
    entry(at, (int32_t)scan32(r, src), scan32(r, src + 8), scan32(r, src + 12), name, data, size);
    *word(at + E_VERSION2) = scan32(r, src + 16);
    *word(at + E_USER) = scan32(r, src + 20);
    *word(at + E_KIND) = scan32(r, src + 24);
    for (uint32_t b = 0; b < size; ++b) ((volatile uint8_t *)(uintptr_t)data)[b] = r[src + 64 + b];
    placed[i] = at;
    link_entry((parent < 0 ? SCANNER_ENTRY : placed[parent]) + E_FIRST_CHILD, at);
    count_change();
  }
}

void sim_scanner_firmware(void) {
  *sim_cfg_word(SIM_CFG_MP_CORES) = sim_basemod_cores();
  if (!*word(ZPR_VT3626_CFG_BLOCK + REG_HEADER + H_ROOT)) return;
  sim_xpb_scanner_refresh();
  entry(SCANNER_ENTRY, SCANNER_ID, 1, SCANNER_VERSION, "XPB Bus Scanner", SLOT_LIST, SLOT_LIST_SIZE);
  append(SCANNER_ENTRY);
  count_change();
  const volatile uint8_t *scan = scan_record();
  if (scan) copy_scan(scan);
  uint32_t revision = *(const volatile uint32_t *)((const char *)sim_basemod_object() + ZPR_BM_BOARD_REVISION);
  if (revision) {
    entry(BOARD_ENTRY, BOARD_ID, 1, revision, "VT3626", 0, 0);
    append(BOARD_ENTRY);
    count_change();
  }
  /* The link driver marks it ready once the links are up. */
  entry(LINK_ENTRY, LINK_ID, 0, LINK_VERSION, "VT592 Link Component", 0, 0);
  append(LINK_ENTRY);
  count_change();
}

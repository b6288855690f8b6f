/* What the base module prepares in each core's registry before the image starts: the
 * core count of the board, the bus scan's slot list (registry entry 4097) and the version
 * entry of the link component (1024). They are appended to the firmware's registry, in
 * the last part of the firmware's page of global memory. */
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
#define E_NEXT_SIBLING 0x18u
#define E_CHAIN_NEXT 0x20u
#define E_DATA_OFFSET 0x28u
#define E_DATA_SIZE 0x2Cu
#define E_NAME 0x38u
#define ID_REGISTRY 1001

#define AREA (ZPR_VT3626_GLOBAL_MEM + SIM_FW_GLOBAL_USED - 0x200u)
#define SCANNER_ENTRY AREA
#define SLOT_LIST (AREA + ENTRY_SIZE)
#define SLOT_LIST_SIZE (ZPR_XPB_SLOTS * 8u)
#define LINK_ENTRY (SLOT_LIST + SLOT_LIST_SIZE)

#define SCANNER_ID 4097
#define SCANNER_VERSION 0x0104000Fu /* 1.4.0 release */
#define LINK_ID 1024
#define LINK_VERSION 0x0103020Fu /* 1.3.2 release */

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
  strncpy((char *)(uintptr_t)(at + E_NAME), name, 31);
}

/* Links a complete entry at the top level, behind everything the firmware left. */
static void append(uint32_t at) {
  uint32_t h = ZPR_VT3626_CFG_BLOCK + REG_HEADER;
  uint32_t limit = *word(h + H_COUNT) + 1, e = entry_addr(*word(h + H_ROOT)), n;
  for (n = limit; n && *word(e + E_NEXT_SIBLING); --n) e = entry_addr(*word(e + E_NEXT_SIBLING));
  *word(e + E_NEXT_SIBLING) = cfg_offset(at);
  e = entry_addr(*word(h + H_ROOT));
  for (n = limit; n && *word(e + E_CHAIN_NEXT); --n) e = entry_addr(*word(e + E_CHAIN_NEXT));
  __atomic_thread_fence(__ATOMIC_RELEASE);
  *word(e + E_CHAIN_NEXT) = cfg_offset(at);
  *word(h + H_COUNT) += 1;
}

static void count_change(void) {
  uint32_t vcm = entry_addr(*word(ZPR_VT3626_CFG_BLOCK + REG_HEADER + H_ROOT));
  if (*word(vcm + E_ID) == ID_REGISTRY && *word(vcm + E_DATA_OFFSET))
    __atomic_add_fetch(word(entry_addr(*word(vcm + E_DATA_OFFSET))), 1u, __ATOMIC_RELEASE);
}

void sim_scanner_firmware(void) {
  *sim_cfg_word(SIM_CFG_MP_CORES) = sim_basemod_cores();
  if (!*word(ZPR_VT3626_CFG_BLOCK + REG_HEADER + H_ROOT)) return;
  sim_xpb_scanner_refresh();
  entry(SCANNER_ENTRY, SCANNER_ID, 1, SCANNER_VERSION, "XPB Bus Scanner", SLOT_LIST, SLOT_LIST_SIZE);
  append(SCANNER_ENTRY);
  count_change();
  /* The link driver marks it ready once the links are up. */
  entry(LINK_ENTRY, LINK_ID, 0, LINK_VERSION, "VT592 Link Component", 0, 0);
  append(LINK_ENTRY);
  count_change();
}

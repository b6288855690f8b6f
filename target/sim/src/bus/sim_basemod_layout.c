/* The base-module object as the board's base driver leaves it before the first image
 * starts: the bus as described, every owner and lock free, the link memory laid out. */
#include "zpr_bus_desc.h"
#include "zpr_basemod_abi.h"

#include <string.h>

static void put32(void *object, uint32_t offset, uint32_t value) {
  memcpy((char *)object + offset, &value, sizeof value);
}

/* Counted from the start of the link memory, not of the object: the result is stored as a value
   for readers to add to their own base. */
static uint32_t buffer_offset(unsigned record, unsigned k) {
  return ZPR_LM_BUFFERS + (record * ZPR_LM_BUFFERS_PER_RECORD + k) * ZPR_LM_BUFFER_SIZE;
}

static void link_memory_init(void *object) {
  const uint32_t lm = ZPR_BM_LINK_MEM;
  for (unsigned port = 0; port < 4; ++port) put32(object, lm + ZPR_LM_PORT_OWNERS + 4 * port, 0xFFFFFFFFu);
  for (unsigned r = 0; r < ZPR_LM_CONNECTIONS; ++r) {
    uint32_t rec = ZPR_LM_RECORDS + r * ZPR_LM_RECORD_WORDS * 4;
    /* The table holds rec, relative to the link memory, while at includes ZPR_BM_LINK_MEM because
       put32 counts from the object's start. */
    put32(object, lm + ZPR_LM_RECORD_TABLE + 4 * r, rec);
    uint32_t at = lm + rec;
    /* Buffers 0-7 and 8-15: the single buffers of channels 8-15, direction B then A;
     * 16-39 and 40-63: three per channel 0-7, direction B then A. */
    for (unsigned k = 0; k < 16; ++k) put32(object, at + 4 * (ZPR_CONN_SINGLE_B + k), buffer_offset(r, k));
    for (unsigned dir = 0; dir < 2; ++dir)
      for (unsigned c = 0; c < 8; ++c) {
        uint32_t t = at + 4 * ((dir ? ZPR_CONN_TRIPLE_A : ZPR_CONN_TRIPLE_B) + ZPR_CONN_TRIPLE_WORDS * c);
        put32(object, t + 0, 0);
        put32(object, t + 4, 1);
        put32(object, t + 8, 2);
        put32(object, t + 12, 0);
        /* The buffer offsets follow the four state words. For direction A (dir 1), channel 2, j =
           1 the buffer is 16 + 24 + 6 + 1 = 47. */
        for (unsigned j = 0; j < 3; ++j) put32(object, t + 16 + 4 * j, buffer_offset(r, 16 + 24 * dir + 3 * c + j));
      }
    put32(object, at + 4 * ZPR_CONN_STATE, 0);
    put32(object, at + 4 * ZPR_CONN_KIND, 0);
  }
}

/* Fields not written here keep what the memory held; map_private passes a fresh anonymous mapping,
   which reads as zero. The object must span ZPR_BASEMOD_SIZE bytes. */
void sim_basemod_layout_init(void *object, const struct sim_bus_desc *d) {
  char *o = object;
  put32(o, ZPR_BM_VERSION, ZPR_BASEMOD_VERSION);
  put32(o, ZPR_BM_SIZE, ZPR_BASEMOD_SIZE);
  /* map_named accepts only 1 to ZPR_BASEMOD_MAX_CORES here. */
  put32(o, ZPR_BM_CORES, d->cores);
  put32(o, ZPR_BM_BOARD_REVISION, d->revision);
  for (unsigned s = 0; s < ZPR_XPB_SLOTS; ++s) {
    uint32_t at = ZPR_BM_SLOTS + s * ZPR_BM_SLOT_STRIDE;
    put32(o, at + ZPR_BM_SLOT_ID, d->slot[s].id);
    put32(o, at + ZPR_BM_SLOT_TYPE, (uint32_t)d->slot[s].type);
    put32(o, at + ZPR_BM_SLOT_FW_RECORD, 0);
    put32(o, at + ZPR_BM_SLOT_FLAGS, d->slot[s].flags);
    put32(o, ZPR_BM_SLOT_REGS + s * ZPR_BM_SLOT_REGS_STRIDE, d->slot[s].reg0);
  }
  /* A free lock holds 1, so zeroed memory alone would not do. These three are single bytes; the
     VVL locks below are whole words. */
  o[ZPR_BM_XPB_LOCK_SLOT_OWNER] = 1;
  o[ZPR_BM_XPB_LOCK_INT_LINE] = 1;
  o[ZPR_BM_XPB_LOCK_INT_ACK] = 1;
  for (unsigned c = 0; c < 16; ++c) put32(o, ZPR_BM_VVL_CPU_ID + 4 * c, 0xFFFFFFFFu);
  put32(o, ZPR_BM_VVL_LOCK_CONFIG, 1);
  put32(o, ZPR_BM_VVL_LOCK_GET_CONN, 1);
  put32(o, ZPR_BM_VVL_LOCK_PHYS_PORT, 1);
  put32(o, ZPR_BM_VVL_LOCK_SWG_ADMIN, 1);
  link_memory_init(o);
  /* The magic goes last, with release order: map_named loads it with acquire, so a process that
     finds it also sees all the writes above. */
  __atomic_store_n((uint32_t *)(o + ZPR_BM_MAGIC), ZPR_BASEMOD_MAGIC, __ATOMIC_RELEASE);
}

/* Global heap (host-shared, first fit over an address-ordered circular free list), the
 * 64 KB service-table heap with the same block format, and the word-safe copy into
 * host-shared memory. Blocks start with an 8-byte header {board address of the next
 * free block, size in 8-byte units}; both heaps run under a measured interrupt lock,
 * so a report from interrupt context cannot meet the background halfway through a list change. */
#include "vtmem.h"

#include <string.h>

#include "torlib_cfg.h"
#include "vtmsg.h"
#include "vtvcm.h"
#include "zpr_sim.h"

typedef struct vt_block {
  uint32_t next; /* board address */
  uint32_t size; /* 8-byte units, header included */
} vt_block;

#define UNIT 8u
/* Requests whose unit count would not fit the header's 32-bit size. */
#define MAX_REQUEST 0x7FFFFFF0u

static inline vt_block *blk(uint32_t addr) { return (vt_block *)sim_board_to_ptr(addr); }
static inline uint32_t addr_of(const void *p) { return sim_ptr_to_board(p); }
static inline uint32_t units_for(size_t size) { return (uint32_t)((size + 7u) / UNIT + 1u); }

/* A free list: the anchor and the position of the last search. */
struct free_list {
  uint32_t anchor;
  uint32_t position;
  int corrupt;
};

/* A returned block that overlaps a free one marks the list corrupt and changes nothing;
 * one that is a free block already is left alone. */
static int list_check_return(struct free_list *fl, uint32_t b) {
  uint64_t b_end = (uint64_t)b + (uint64_t)blk(b)->size * UNIT;
  unsigned guard = 0;
  for (uint32_t f = blk(fl->anchor)->next; f != fl->anchor; f = blk(f)->next) {
    if (f == b) return 1;
    uint64_t f_end = (uint64_t)f + (uint64_t)blk(f)->size * UNIT;
    if (b < f_end && f < b_end) {
      fl->corrupt = 1;
      return 1;
    }
    if (++guard > (1u << 24)) {
      fl->corrupt = 1;
      return 1;
    }
  }
  return 0;
}

/* Inserts block b in address order and merges it with the neighbours it touches. */
static void list_free(struct free_list *fl, uint32_t b) {
  vt_block *bp = blk(b);
  uint32_t p = fl->position;
  for (unsigned guard = 0; !(b > p && b < blk(p)->next); p = blk(p)->next) {
    if (p >= blk(p)->next && (b > p || b < blk(p)->next)) break; /* at the wrap */
    if (++guard > (1u << 24)) {
      fl->corrupt = 1;
      return;
    }
  }
  vt_block *pp = blk(p);
  if (b + bp->size * UNIT == pp->next) {
    bp->size += blk(pp->next)->size;
    bp->next = blk(pp->next)->next;
  } else {
    bp->next = pp->next;
  }
  if (p + pp->size * UNIT == b) {
    pp->size += bp->size;
    pp->next = bp->next;
  } else {
    pp->next = b;
  }
  fl->position = p;
}

/* First fit from the last position; grow() adds memory to the list or returns 0. */
static void *list_alloc(struct free_list *fl, uint32_t units, uint32_t (*grow)(uint32_t units)) {
  uint32_t prev = fl->position;
  for (uint32_t p = blk(prev)->next;; prev = p, p = blk(p)->next) {
    vt_block *pp = blk(p);
    if (pp->size >= units) {
      if (pp->size == units) {
        blk(prev)->next = pp->next;
      } else {
        pp->size -= units;
        p += pp->size * UNIT;
        blk(p)->size = units;
      }
      fl->position = prev;
      return blk(p) + 1;
    }
    if (p == fl->position) {
      if ((p = grow(units)) == 0) return NULL;
    }
  }
}

/* ---- global heap ------------------------------------------------------------------------ */

static struct free_list global_list;
static int vtmem_done;

void vtmem_init(void) {
  if (vtmem_done) return;
  vtmem_done = 1;
  uint32_t start = torlib_global_heap_begin();
  start = (start + 7u) & ~7u;
  *torlib_cfg_word(TORLIB_CFG_GLOBAL_HEAP_START) = start;
  *torlib_cfg_word(TORLIB_CFG_GLOBAL_HEAP_BREAK) = start;
}

void *more_globalmem(uint32_t units) {
  volatile uint32_t *brk = torlib_cfg_word(TORLIB_CFG_GLOBAL_HEAP_BREAK);
  uint32_t old = *brk, limit = *torlib_cfg_word(TORLIB_CFG_GLOBAL_HEAP_LIMIT);
  uint64_t next = (uint64_t)old + (uint64_t)units * UNIT;
  if (next >= limit) return NULL;
  *brk = (uint32_t)((next + 7u) & ~(uint64_t)7u);
  vt_block *b = blk(old);
  b->size = units;
  list_free(&global_list, old);
  return blk(global_list.position);
}

static uint32_t global_grow(uint32_t units) {
  void *p = more_globalmem(units);
  return p ? addr_of(p) : 0;
}

void *malloc_global(size_t size) {
  if (size > MAX_REQUEST) return NULL;
  vtmem_init();
  torlib_int_lock_t l = torlib_int_lock();
  if (!global_list.anchor) {
    uint32_t a = *torlib_cfg_word(TORLIB_CFG_GLOBAL_HEAP_START);
    if (!a) { /* no pool was set up */
      torlib_int_unlock(l);
      return NULL;
    }
    blk(a)->next = a;
    blk(a)->size = 0;
    global_list.anchor = global_list.position = a;
    *torlib_cfg_word(TORLIB_CFG_GLOBAL_HEAP_BREAK) = a + UNIT;
  }
  void *p = list_alloc(&global_list, units_for(size), global_grow);
  torlib_int_unlock(l);
  return p;
}

void free_global(void *block) {
  if (!block || !global_list.anchor) return;
  torlib_int_lock_t l = torlib_int_lock();
  list_free(&global_list, addr_of((vt_block *)block - 1));
  torlib_int_unlock(l);
}

/* ---- service-table heap ----------------------------------------------------------------- */

static struct free_list vt_list;
static vt_block vt_anchor;

void *vt_sbrk(intptr_t increment) {
  if (!_VT_HEAP_START) return (void *)-1;
  if (increment == 0) return sim_board_to_ptr(_VT_HEAP);
  int64_t next = (int64_t)_VT_HEAP + increment;
  if (next >= (int64_t)_VT_HEAP_END || next <= (int64_t)_VT_HEAP_START) return (void *)-1;
  uint32_t old = _VT_HEAP;
  _VT_HEAP = (uint32_t)next;
  return sim_board_to_ptr(old);
}

/* The free block with the highest address, when it ends at the break. */
static uint32_t vt_last_free_at_break(void) {
  uint32_t last = 0;
  for (uint32_t p = vt_anchor.next; p != vt_list.anchor; p = blk(p)->next)
    if (p > last) last = p;
  return last && last + blk(last)->size * UNIT == _VT_HEAP ? last : 0;
}

static uint32_t vt_grow(uint32_t units) {
  uint32_t n = units < 128u ? 128u : units;
  void *cp = vt_sbrk((intptr_t)n * UNIT);
  if (cp == (void *)-1) {
    uint32_t last = vt_last_free_at_break();
    n = last ? units - blk(last)->size : units;
    cp = vt_sbrk((intptr_t)n * UNIT);
    if (cp == (void *)-1) return 0;
  }
  uint32_t b = addr_of(cp);
  blk(b)->size = n;
  list_free(&vt_list, b);
  return vt_list.position;
}

void *vt_malloc(size_t size) {
  if (size > 0xFFFFFFF7u || vt_list.corrupt) return NULL;
  torlib_int_lock_t l = torlib_int_lock();
  if (!vt_list.anchor) {
    vt_list.anchor = vt_list.position = addr_of(&vt_anchor);
    vt_anchor.next = vt_list.anchor;
    vt_anchor.size = 0;
  }
  void *p = list_alloc(&vt_list, units_for(size), vt_grow);
  torlib_int_unlock(l);
  return p;
}

void vt_free(void *block) {
  if (!block || !vt_list.anchor) return;
  torlib_int_lock_t l = torlib_int_lock();
  uint32_t b = addr_of((vt_block *)block - 1);
  if (!list_check_return(&vt_list, b)) list_free(&vt_list, b);
  torlib_int_unlock(l);
}

int vt_heap_corrupt(void) { return vt_list.corrupt; }

/* ---- registration ------------------------------------------------------------------------- */

static int register_ready(int32_t id, const char *name, unsigned major, unsigned minor, unsigned sub) {
  vcm_module_descriptor_struct *existing = vcm_module_find(id, NULL);
  if (existing && vcm_module_status_get(existing) == 1) return 0;
  vcm_module_descriptor_struct *e =
      vcm_module_register(id, vcm_module_find(VCM_ID_TORLIB, NULL), name, major, minor, sub, 15, 0, 0, 0, 0);
  if (!e) return 1;
  vcm_module_status_set(e, 1);
  return 0;
}

int vtmem_vcm_register(void) { return register_ready(4384, "Memory Management Module", 1, 2, 0); }
int vtstd_vcm_register(void) { return register_ready(4385, "Standard API", 1, 10, 0); }

/* ---- host-shared copy --------------------------------------------------------------------- */

static inline uint32_t load_word(uintptr_t a) { return *(volatile const uint32_t *)a; }
static inline void store_word(uintptr_t a, uint32_t v) { *(volatile uint32_t *)a = v; }

void *vt_memcpyx(void *destination, const void *source, size_t count) {
  uintptr_t d = (uintptr_t)destination, s = (uintptr_t)source;
  if (((d | s | count) & 3u) == 0) {
    for (size_t i = 0; i < count; i += 4) store_word(d + i, load_word(s + i));
    return destination;
  }
  uintptr_t end = d + count, cached_at = 1;
  uint32_t cached = 0;
  for (uintptr_t w = d & ~(uintptr_t)3; w < end; w += 4) {
    uint32_t value = 0, mask = 0;
    for (unsigned k = 0; k < 4; ++k) {
      uintptr_t at = w + k;
      if (at < d || at >= end) continue;
      uintptr_t from = s + (at - d), word = from & ~(uintptr_t)3;
      if (word != cached_at) {
        cached = load_word(word);
        cached_at = word;
      }
      value |= ((cached >> ((from & 3u) * 8)) & 0xFFu) << (k * 8);
      mask |= 0xFFu << (k * 8);
    }
    if (mask == 0xFFFFFFFFu) {
      store_word(w, value);
    } else {
      torlib_int_lock_t l = torlib_int_lock();
      store_word(w, (load_word(w) & ~mask) | value);
      torlib_int_unlock(l);
    }
  }
  return destination;
}

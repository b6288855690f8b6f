/* Boundary-tag allocator of the background heap.
 *
 * A chunk is {prev_foot, head, payload}; head holds the size (a multiple of 16) and two
 * flags: CINUSE for the chunk itself and PINUSE for the chunk before it. An in-use chunk's
 * payload runs over the next chunk's prev_foot, which only holds the size of a free
 * predecessor. Free chunks never touch each other or the top chunk. Free chunks below
 * 1024 bytes sit in exact-size bins, larger ones in size-class bins sorted by size, so the
 * first fit in a class is the best fit. Memory comes only from morecore; memory that is not
 * contiguous with the current top starts a new segment whose first chunk holds the
 * segment's record; the previous top becomes a free chunk closed by a zero-size fence. */
#include "dlmalloc.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

_Static_assert(sizeof(size_t) == 8 && sizeof(void *) == 8, "chunk layout assumes 64-bit");

#define DL_PAGE ((size_t)4096)
/* Must stay a power of two, because dl_grow and dl_trim round with masks made from it. */
#define DL_DEFAULT_GRANULARITY ((size_t)0x40000)
#define DL_DEFAULT_TRIM ((size_t)0x200000)
#define DL_ALIGN ((size_t)16)
#define DL_MASK (DL_ALIGN - 1)
#define DL_OVERHEAD sizeof(size_t)         /* what an in-use chunk costs: its head */
#define DL_MEM_OFFSET (2 * sizeof(size_t)) /* chunk to payload */
#define DL_MIN_CHUNK ((size_t)32)
/* Requests from this size up are refused before any header, alignment or rounding is added to
   them. */
#define DL_MAX_REQUEST (SIZE_MAX >> 2) /* keeps every size sum below overflow */
#define DL_PINUSE ((size_t)1)
#define DL_CINUSE ((size_t)2)
#define DL_FLAGS (DL_PINUSE | DL_CINUSE)
#define DL_NSMALL 64u
#define DL_NLARGE 64u
#define DL_SMALL_LIMIT ((size_t)DL_NSMALL << 4)
/* Room for a fence: a chunk head of size 0 with CINUSE set, so that a free chunk before it never
   tries to merge past the segment's end. */
#define DL_FENCE ((size_t)16)
#define DL_FAIL ((char *)-1)

/* prev_foot is valid only while PINUSE is clear; otherwise it belongs to the previous chunk's
   payload. fd and bk lie in the payload, so they are overwritten once the chunk is handed out. */
typedef struct dl_chunk {
  size_t prev_foot;
  size_t head;
  struct dl_chunk *fd; /* free chunks only */
  struct dl_chunk *bk;
} dl_chunk;

_Static_assert(DL_MEM_OFFSET == 2 * sizeof(size_t) && DL_CINUSE == 2 && DL_PINUSE == 1 && DL_MIN_CHUNK == 32,
               "dlmalloc_small_usable in dlmalloc.h reads chunk headers with this layout");

typedef struct dl_segment {
  char *base; /* as morecore gave it, possibly unaligned */
  size_t size;
  struct dl_segment *next;
} dl_segment;

/* 24 bytes of record and 16 of header round up to 48. */
#define DL_SEG_CHUNK ((sizeof(dl_segment) + DL_MEM_OFFSET + DL_MASK) & ~DL_MASK)

/* The allocator's whole state. The code here takes no lock, so callers must keep calls from
   overlapping. */
static struct dl_state {
  int ready;
  void *(*morecore)(intptr_t);
  size_t granularity;
  size_t trim_threshold;
  size_t mmap_threshold;
  dl_chunk *top;
  size_t topsize;
  /* dl_trim, dl_grow, dl_owned and dl_walk all take top's end from this first entry, so a new
     segment must go to the front together with its new top. */
  dl_segment *seg; /* newest first; the first one holds top */
  char *lo, *hi;   /* bounds over all segments, for cheap pointer checks */
  size_t footprint;
  size_t max_footprint;
  /* Bit i is set exactly when bin i has a chunk; allocation trusts the maps and takes the bin's
     head without testing it. */
  uint64_t smallmap, largemap;
  dl_chunk *smallbin[DL_NSMALL];
  dl_chunk *largebin[DL_NLARGE];
} dl;

/* Totals of a heap walk. Top is in none of them; overhead takes segment records, alignment slack
   and fences. */
struct dl_tally {
  size_t used, nused, free, nfree, overhead;
};

/* ---- chunk helpers ------------------------------------------------------------------ */

static inline size_t dl_size(const dl_chunk *c) { return c->head & ~DL_FLAGS; }
static inline int dl_inuse(const dl_chunk *c) { return (c->head & DL_CINUSE) != 0; }
static inline int dl_pinuse(const dl_chunk *c) { return (c->head & DL_PINUSE) != 0; }
static inline dl_chunk *dl_at(void *p, size_t off) { return (dl_chunk *)((char *)p + off); }
static inline void *dl_mem(dl_chunk *c) { return (char *)c + DL_MEM_OFFSET; }
static inline dl_chunk *dl_chunk_of(const void *m) { return (dl_chunk *)((char *)m - DL_MEM_OFFSET); }
static inline char *dl_seg_end(const dl_segment *s) { return s->base + s->size; }

/* Chunk size for a request below DL_MAX_REQUEST. */
static inline size_t dl_request(size_t bytes) {
  /* Payload may run into the next prev_foot, so only 8 bytes are added: 24 bytes fit a chunk of
     32, 25 need one of 48, and 0 still gets the minimum of 32. */
  size_t n = (bytes + DL_OVERHEAD + DL_MASK) & ~DL_MASK;
  return n < DL_MIN_CHUNK ? DL_MIN_CHUNK : n;
}

/* A damaged heap or a bad pointer: going on would spread the damage. */
static void dl_corrupt(void) { abort(); }

static void dl_init(void) {
  /* Runs once, so settings made through dlmallopt before the first allocation are kept. */
  if (dl.ready) return;
  dl.granularity = DL_DEFAULT_GRANULARITY;
  dl.trim_threshold = DL_DEFAULT_TRIM;
  dl.mmap_threshold = SIZE_MAX;
  dl.ready = 1;
}

/* ---- bins --------------------------------------------------------------------------- */

static unsigned dl_large_index(size_t s) {
  /* Four classes for each power of two, from 1024 up. For 1536, b is 10 and the next two bits are
     2, giving class 2; 1024 gives 0 and 2048 gives 4. Sizes from 56 MiB up share the last class,
     and a size below 1024 must not come here. */
  unsigned b = 63u - (unsigned)__builtin_clzll(s);
  unsigned i = ((b - 10u) << 2) | (unsigned)((s >> (b - 2u)) & 3u);
  return i < DL_NLARGE ? i : DL_NLARGE - 1;
}

static dl_chunk **dl_bin(size_t s, uint64_t **map, unsigned *index) {
  if (s < DL_SMALL_LIMIT) {
    *index = (unsigned)(s >> 4);
    *map = &dl.smallmap;
    return &dl.smallbin[*index];
  }
  *index = dl_large_index(s);
  *map = &dl.largemap;
  return &dl.largebin[*index];
}

/* Small bins hold one size, so the chunk goes in at the head. In a large bin it goes before the
   first chunk at least as big, which keeps the order the best fit relies on. */
static void dl_bin_insert(dl_chunk *c, size_t s) {
  uint64_t *map;
  unsigned i;
  dl_chunk **head = dl_bin(s, &map, &i);
  dl_chunk *prev = NULL, *at = *head;
  if (s >= DL_SMALL_LIMIT) {
    while (at && dl_size(at) < s) {
      prev = at;
      at = at->fd;
    }
  }
  c->fd = at;
  c->bk = prev;
  if (at) at->bk = c;
  if (prev) prev->fd = c;
  else *head = c;
  *map |= (uint64_t)1 << i;
}

/* s must be the size the chunk was binned with, since it picks the bin. The neighbours' links are
   checked before they are rewritten, so a damaged list aborts instead of spreading. */
static void dl_bin_unlink(dl_chunk *c, size_t s) {
  uint64_t *map;
  unsigned i;
  dl_chunk **head = dl_bin(s, &map, &i);
  dl_chunk *f = c->fd, *b = c->bk;
  if ((f && f->bk != c) || (b ? b->fd != c : *head != c)) dl_corrupt();
  if (f) f->bk = b;
  if (b) b->fd = f;
  else *head = f;
  if (!*head) *map &= ~((uint64_t)1 << i);
}

/* c becomes a free chunk of size s; its predecessor is in use. */
static void dl_mark_free(dl_chunk *c, size_t s) {
  /* PINUSE can be set outright because free neighbours are merged beforehand. The footer and the
     next chunk's cleared PINUSE are what let dl_release find this chunk from behind. */
  c->head = s | DL_PINUSE;
  dl_chunk *n = dl_at(c, s);
  n->prev_foot = s;
  n->head &= ~DL_PINUSE;
}

/* c becomes an in-use chunk of size s, keeping its own PINUSE. */
static void dl_mark_inuse(dl_chunk *c, size_t s) {
  c->head = (c->head & DL_PINUSE) | s | DL_CINUSE;
  dl_at(c, s)->head |= DL_PINUSE;
}

/* Top is free but sits in no bin and has no footer; its PINUSE is set because a free chunk before
   it would have been merged into it. */
static void dl_set_top(dl_chunk *t, size_t size) {
  dl.top = t;
  dl.topsize = size;
  t->head = size | DL_PINUSE;
}

/* ---- system memory ------------------------------------------------------------------ */

static void dl_bounds(void) {
  dl.lo = NULL;
  dl.hi = NULL;
  for (dl_segment *s = dl.seg; s; s = s->next) {
    if (!dl.lo || s->base < dl.lo) dl.lo = s->base;
    if (!dl.hi || dl_seg_end(s) > dl.hi) dl.hi = dl_seg_end(s);
  }
}

static void dl_account(size_t grown) {
  dl.footprint += grown;
  if (dl.footprint > dl.max_footprint) dl.max_footprint = dl.footprint;
}

/* The old top, in a segment that will not grow again, becomes a free chunk and a fence. */
static void dl_retire_top(void) {
  dl_chunk *t = dl.top;
  size_t ts = dl.topsize;
  /* Top never falls below 32 bytes, so the subtraction can't wrap. A top of 48 leaves a free chunk
     of 32 and a fence; a top of 32 is too small to split and becomes the fence as a whole. */
  if (ts - DL_FENCE >= DL_MIN_CHUNK) {
    dl_chunk *fence = dl_at(t, ts - DL_FENCE);
    /* The fence needs its head first, because dl_mark_free then changes the flags in it. */
    fence->head = DL_CINUSE;
    dl_mark_free(t, ts - DL_FENCE);
    dl_bin_insert(t, ts - DL_FENCE);
  } else {
    t->head = DL_CINUSE | DL_PINUSE;
  }
}

static void dl_segment_add(char *base, size_t size) {
  /* The base may be unaligned; the bytes skipped here are counted as overhead by dl_walk. */
  dl_chunk *rec = (dl_chunk *)(((uintptr_t)base + DL_MASK) & ~(uintptr_t)DL_MASK);
  dl_segment *s = dl_mem(rec);
  /* Must come before dl_set_top below, which overwrites the only reference to the old top. */
  if (dl.top) dl_retire_top();
  rec->head = DL_SEG_CHUNK | DL_CINUSE | DL_PINUSE;
  s->base = base;
  s->size = size;
  s->next = dl.seg;
  dl.seg = s;
  dl_chunk *t = dl_at(rec, DL_SEG_CHUNK);
  dl_set_top(t, (size_t)(base + size - (char *)t) & ~DL_MASK);
  dl_bounds();
}

/* Gives back whole granules of top beyond pad; only while top's segment ends at the break. */
static int dl_trim(size_t pad) {
  if (!dl.top || !dl.morecore || pad >= DL_MAX_REQUEST) return 0;
  /* Top must remain a chunk after the trim, so 32 bytes stay besides the pad. */
  size_t keep = pad + DL_MIN_CHUNK;
  if (dl.topsize <= keep) return 0;
  /* With a top of 0x250000, no pad and the default granularity, 0x24FFE0 rounds down to a release
     of 0x240000, and 0x10000 stays. */
  size_t release = (dl.topsize - keep) & ~(dl.granularity - 1);
  if (!release || release > (size_t)INTPTR_MAX) return 0;
  char *end = dl_seg_end(dl.seg);
  /* If the break has moved away from the segment's end, lowering it would give up memory that
     isn't top's. */
  if ((char *)dl.morecore(0) != end) return 0;
  if ((char *)dl.morecore(-(intptr_t)release) == DL_FAIL) return 0;
  dl.seg->size -= release;
  dl.footprint -= release;
  dl_set_top(dl.top, dl.topsize - release);
  dl_bounds();
  return 1;
}

/* Grows the heap until top can give nb bytes and still stay a chunk. */
static int dl_grow(size_t nb) {
  if (!dl.morecore) return 0;
  for (int attempt = 0; attempt < 2; attempt++) {
    char *end = dl.top ? dl_seg_end(dl.seg) : NULL;
    int extend = end && attempt == 0 && (char *)dl.morecore(0) == end;
    /* Extending needs only what top lacks. A new segment also pays for its record, a fence and
       alignment: a first request with nb 2080 needs 2208 bytes, rounded up to one granule of
       0x40000. */
    size_t need = extend ? nb + DL_MIN_CHUNK - dl.topsize : nb + DL_MIN_CHUNK + DL_SEG_CHUNK + DL_FENCE + 2 * DL_ALIGN;
    size_t unit = dl.granularity;
    if (need > DL_MAX_REQUEST) return 0;
    size_t asize = (need + unit - 1) & ~(unit - 1);
    if (asize > (size_t)INTPTR_MAX) return 0;
    char *br = dl.morecore((intptr_t)asize);
    if (br == DL_FAIL || !br) break;
    /* Decided by the address really returned, not by the plan, so adjoining memory is joined to
       top on either attempt. */
    if (end && br == end) {
      dl.seg->size += asize;
      dl_set_top(dl.top, (size_t)(dl_seg_end(dl.seg) - (char *)dl.top) & ~DL_MASK);
      dl_bounds();
    } else {
      dl_segment_add(br, asize);
    }
    dl_account(asize);
    if (dl.topsize >= nb + DL_MIN_CHUNK) return 1;
  }
  /* A new segment too small for the request must not be hoarded. */
  if (dl.topsize > dl.trim_threshold) dl_trim(0);
  return 0;
}

/* ---- allocation --------------------------------------------------------------------- */

/* Hands out the first nb bytes of the free chunk c (already unlinked) of size s. */
static void *dl_carve(dl_chunk *c, size_t s, size_t nb) {
  /* A remainder under 32 bytes can't be a chunk, so it goes out with the block: a chunk of 80 cut
     to 48 leaves 32 free, but one of 64 is given whole. */
  if (s - nb >= DL_MIN_CHUNK) {
    c->head = nb | DL_PINUSE | DL_CINUSE;
    dl_chunk *r = dl_at(c, nb);
    dl_mark_free(r, s - nb);
    dl_bin_insert(r, s - nb);
  } else {
    dl_mark_inuse(c, s);
  }
  return dl_mem(c);
}

/* Searches the bins first and cuts from top last, so freed memory is reused before the heap grows. */
static void *dl_alloc(size_t bytes) {
  if (bytes >= DL_MAX_REQUEST) return NULL;
  size_t nb = dl_request(bytes);
  dl_chunk *c = NULL;
  if (nb < DL_SMALL_LIMIT) {
    /* Drops the bins that are too small: an nb of 48 keeps bits 3 and up, and the lowest set bit
       is the closest fit. Failing that, any large chunk will do, and the first in the lowest class
       is the smallest. */
    uint64_t m = dl.smallmap & (~(uint64_t)0 << (nb >> 4));
    if (m) c = dl.smallbin[__builtin_ctzll(m)];
    else if (dl.largemap) c = dl.largebin[__builtin_ctzll(dl.largemap)];
  } else {
    unsigned i = dl_large_index(nb);
    /* The request's own class may also hold smaller chunks, so it has to be searched; in any
       higher class the first chunk already fits. */
    for (dl_chunk *at = dl.largebin[i]; at && !c; at = at->fd)
      if (dl_size(at) >= nb) c = at;
    /* Without this test the last class would shift a 64-bit value by 64, which C leaves undefined. */
    if (!c && i + 1 < DL_NLARGE) {
      uint64_t m = dl.largemap & (~(uint64_t)0 << (i + 1));
      if (m) c = dl.largebin[__builtin_ctzll(m)];
    }
  }
  if (c) {
    size_t s = dl_size(c);
    dl_bin_unlink(c, s);
    return dl_carve(c, s, nb);
  }
  /* Top must keep a minimum chunk after the cut, because every segment walk and merge expects to
     find it. */
  if (!dl.top || dl.topsize < nb + DL_MIN_CHUNK) {
    if (!dl_grow(nb)) return NULL;
  }
  c = dl.top;
  size_t rest = dl.topsize - nb;
  c->head = nb | DL_CINUSE | DL_PINUSE;
  dl_set_top(dl_at(c, nb), rest);
  return dl_mem(c);
}

/* Frees the in-use chunk c of size s, merging it with free neighbours or top. */
static void dl_release(dl_chunk *c, size_t s) {
  if (!dl_pinuse(c)) {
    size_t ps = c->prev_foot;
    /* The footer is tested against the heap's lowest address before it is followed, and then
       against the head it leads to. */
    if (ps < DL_MIN_CHUNK || ps > (size_t)((char *)c - dl.lo)) dl_corrupt();
    dl_chunk *p = (dl_chunk *)((char *)c - ps);
    if (dl_size(p) != ps || dl_inuse(p)) dl_corrupt();
    dl_bin_unlink(p, ps);
    c = p;
    s += ps;
  }
  dl_chunk *n = dl_at(c, s);
  /* Next to top the chunk joins it instead of a bin, which is the one way the heap gets big enough
     at its end to be trimmed. */
  if (n == dl.top) {
    dl_set_top(c, s + dl.topsize);
    if (dl.topsize > dl.trim_threshold) dl_trim(0);
    return;
  }
  /* A fence counts as in use, so a merge stops at the end of an older segment. */
  if (!dl_inuse(n)) {
    size_t ns = dl_size(n);
    dl_bin_unlink(n, ns);
    s += ns;
  }
  dl_mark_free(c, s);
  dl_bin_insert(c, s);
}

/* Cheap checks that mem is a block this heap handed out and has not taken back. */
static dl_chunk *dl_owned(const void *mem) {
  dl_chunk *c = dl_chunk_of(mem);
  char *a = (char *)c;
  if (((uintptr_t)mem & DL_MASK) || !dl.top || a < dl.lo || a >= dl.hi) return NULL;
  if (!dl_inuse(c)) return NULL;
  size_t s = dl_size(c);
  /* The next chunk's head must also lie inside the heap, because its PINUSE is read below. */
  if (s < DL_MIN_CHUNK || s > (size_t)(dl.hi - a) || (size_t)(dl.hi - a) - s < DL_MEM_OFFSET) return NULL;
  if (a >= (char *)dl.top && a < dl_seg_end(dl.seg)) return NULL;
  /* A freed chunk clears this flag in its successor, so the block and its neighbour must agree
     that it is in use. */
  if (!dl_pinuse(dl_at(c, s))) return NULL;
  return c;
}

/* Splits what c holds beyond nb off as a free chunk. */
static void dl_shrink(dl_chunk *c, size_t s, size_t nb) {
  if (s - nb < DL_MIN_CHUNK) return;
  c->head = (c->head & DL_PINUSE) | nb | DL_CINUSE;
  dl_chunk *r = dl_at(c, nb);
  /* The tail is dressed up as an in-use block so that dl_release can merge it with a free
     neighbour or top like any other. */
  r->head = (s - nb) | DL_CINUSE | DL_PINUSE;
  dl_release(r, s - nb);
}

static void *dl_aligned(size_t alignment, size_t bytes) {
  if (alignment <= DL_ALIGN) return dl_alloc(bytes);
  if (alignment > DL_MAX_REQUEST) return NULL;
  /* An alignment that is no power of two is raised to the next one: 48 becomes 64. */
  if (alignment & (alignment - 1)) {
    size_t a = 2 * DL_ALIGN;
    while (a < alignment) a <<= 1;
    alignment = a;
  }
  if (bytes >= DL_MAX_REQUEST || bytes + alignment + DL_MIN_CHUNK >= DL_MAX_REQUEST) return NULL;
  size_t nb = dl_request(bytes);
  /* Room for the worst shift to an aligned address, plus a leading piece big enough to be freed as
     a chunk. */
  char *m = dl_alloc(nb + alignment + DL_MIN_CHUNK - DL_OVERHEAD);
  if (!m) return NULL;
  dl_chunk *c = dl_chunk_of(m);
  if ((uintptr_t)m & (alignment - 1)) {
    uintptr_t am = ((uintptr_t)m + alignment - 1) & ~(uintptr_t)(alignment - 1);
    dl_chunk *a = dl_chunk_of((void *)am);
    /* The leading piece must be at least 32 bytes. For alignment 64 and a payload at 0x1030, the
       chunk for 0x1040 would leave a lead of 16, so it moves on to payload 0x1080 with a lead of
       80. */
    if ((size_t)((char *)a - (char *)c) < DL_MIN_CHUNK) a = dl_at(a, alignment);
    size_t lead = (size_t)((char *)a - (char *)c), s = dl_size(c);
    /* The aligned chunk gets its head before the lead is freed, because dl_release reads the flags
       of the chunk that follows. */
    a->head = (s - lead) | DL_CINUSE | DL_PINUSE;
    c->head = (c->head & DL_PINUSE) | lead | DL_CINUSE;
    dl_release(c, lead);
    c = a;
  }
  dl_shrink(c, dl_size(c), nb);
  return dl_mem(c);
}

/* Several blocks carved from one chunk, each freeable on its own. sizes == NULL: count
 * blocks of elem bytes. chunks == NULL: the pointer array is one more block at the end. */
static void **dl_ialloc(size_t count, const size_t *sizes, size_t elem, void **chunks, int zero) {
  size_t array_size = 0, elem_nb = 0, contents = 0, total;
  if (chunks && count == 0) return chunks;
  if (!chunks) {
    /* A count of 0 without a caller's array still returns a minimum block that can be freed. */
    if (count == 0) return (void **)dl_alloc(0);
    if (count > DL_MAX_REQUEST / sizeof(void *)) return NULL;
    array_size = dl_request(count * sizeof(void *));
  }
  if (!sizes) {
    if (elem >= DL_MAX_REQUEST) return NULL;
    elem_nb = dl_request(elem);
    if (__builtin_mul_overflow(count, elem_nb, &contents)) return NULL;
  } else {
    for (size_t i = 0; i < count; i++) {
      if (sizes[i] >= DL_MAX_REQUEST || __builtin_add_overflow(contents, dl_request(sizes[i]), &contents)) return NULL;
    }
  }
  if (__builtin_add_overflow(contents, array_size, &total) || total >= DL_MAX_REQUEST) return NULL;
  /* dl_request adds the head back, so the chunk comes out at total or slightly larger. */
  char *mem = dl_alloc(total - DL_OVERHEAD);
  if (!mem) return NULL;
  dl_chunk *c = dl_chunk_of(mem);
  size_t remain = dl_size(c);
  /* Cleared before the heads and pointers are written, as it would wipe them afterwards. */
  if (zero) memset(mem, 0, remain - DL_OVERHEAD);
  void **out = chunks ? chunks : (void **)dl_mem(dl_at(c, contents));
  size_t pflag = c->head & DL_PINUSE;
  for (size_t i = 0; i < count; i++) {
    size_t sz = sizes ? dl_request(sizes[i]) : elem_nb;
    /* The chunk may be up to 16 bytes larger than asked; the last block takes the surplus, or else
       the pointer array does, so the sizes still add up to the whole chunk. */
    if (i == count - 1 && !array_size) sz = remain;
    c->head = sz | DL_CINUSE | pflag;
    out[i] = dl_mem(c);
    remain -= sz;
    c = dl_at(c, sz);
    pflag = DL_PINUSE;
  }
  if (array_size) c->head = remain | DL_CINUSE | DL_PINUSE;
  return out;
}

/* ---- heap walk ---------------------------------------------------------------------- */

static int dl_walk(struct dl_tally *t) {
  memset(t, 0, sizeof *t);
  size_t total = 0;
  for (dl_segment *s = dl.seg; s; s = s->next) {
    char *end = dl_seg_end(s);
    dl_chunk *rec = dl_chunk_of(s);
    if ((char *)rec < s->base || (char *)rec - s->base >= (ptrdiff_t)DL_ALIGN || dl.hi < end || dl.lo > s->base ||
        rec->head != (DL_SEG_CHUNK | DL_CINUSE | DL_PINUSE))
      return DLMALLOC_CHECK_SEGMENT;
    int top_seg = s == dl.seg;
    int prev_inuse = 1;
    dl_chunk *c = dl_at(rec, DL_SEG_CHUNK);
    for (;;) {
      char *a = (char *)c;
      if (a > end - DL_MEM_OFFSET || ((uintptr_t)a & DL_MASK)) return DLMALLOC_CHECK_CHUNK;
      if (dl_pinuse(c) != prev_inuse) return DLMALLOC_CHECK_TAG;
      /* Only the newest segment ends at top; the older ones must end at a fence, handled below. */
      if (top_seg && c == dl.top) {
        if (!prev_inuse || dl_inuse(c) || dl_size(c) != dl.topsize || dl.topsize < DL_MIN_CHUNK ||
            (size_t)(end - a) < dl.topsize || (size_t)(end - a) - dl.topsize >= DL_ALIGN)
          return DLMALLOC_CHECK_TOP;
        t->overhead += (size_t)(end - a) - dl.topsize;
        break;
      }
      size_t sz = dl_size(c);
      if (sz == 0) {
        if (top_seg || !dl_inuse(c)) return DLMALLOC_CHECK_TOP;
        t->overhead += (size_t)(end - a);
        break;
      }
      if (sz < DL_MIN_CHUNK || (sz & DL_MASK) || sz > (size_t)(end - a) - DL_MEM_OFFSET) return DLMALLOC_CHECK_CHUNK;
      dl_chunk *n = dl_at(c, sz);
      if (dl_inuse(c)) {
        t->used += sz;
        t->nused++;
        prev_inuse = 1;
      } else {
        /* Two free chunks in a row mean that a merge was missed. */
        if (!prev_inuse) return DLMALLOC_CHECK_ADJACENT;
        if (n->prev_foot != sz) return DLMALLOC_CHECK_TAG;
        t->free += sz;
        t->nfree++;
        prev_inuse = 0;
      }
      c = n;
    }
    t->overhead += (size_t)((char *)rec - s->base) + DL_SEG_CHUNK;
    total += s->size;
  }
  /* Every byte obtained from morecore must be accounted for as used, free, top or overhead. */
  if (total != dl.footprint || dl.footprint > dl.max_footprint ||
      t->used + t->free + dl.topsize + t->overhead != dl.footprint)
    return DLMALLOC_CHECK_TOTALS;
  return DLMALLOC_CHECK_OK;
}

/* Checks both bin arrays, which have 64 entries each. count runs on across the two calls, so it
   can be compared with the walk's number of free chunks. */
static int dl_check_bins(dl_chunk **bins, uint64_t map, int large, size_t limit, size_t *count) {
  for (unsigned i = 0; i < DL_NSMALL; i++) {
    if (((map >> i) & 1) != (bins[i] != NULL)) return DLMALLOC_CHECK_BIN;
    size_t last = 0;
    dl_chunk *prev = NULL;
    for (dl_chunk *c = bins[i]; c; prev = c, c = c->fd) {
      /* The limit also ends the loop on a list that runs in a circle. */
      if (++*count > limit || c->bk != prev || (char *)c < dl.lo || (char *)c >= dl.hi || ((uintptr_t)c & DL_MASK) ||
          dl_inuse(c) || !dl_pinuse(c))
        return DLMALLOC_CHECK_BIN;
      size_t s = dl_size(c);
      if (large ? (s < DL_SMALL_LIMIT || dl_large_index(s) != i || s < last) : s >> 4 != i) return DLMALLOC_CHECK_BIN;
      /* A binned chunk must also carry its footer: a stale pointer would not. */
      size_t room = (size_t)(dl.hi - (char *)c);
      if (s > room || room - s < DL_MEM_OFFSET || dl_at(c, s)->prev_foot != s || dl_pinuse(dl_at(c, s)))
        return DLMALLOC_CHECK_BIN;
      last = s;
    }
  }
  return DLMALLOC_CHECK_OK;
}

/* ---- public operations -------------------------------------------------------------- */

void dlmalloc_set_morecore(void *(*morecore)(intptr_t increment)) {
  /* morecore works like sbrk: 0 returns the current break, a negative increment lowers it, and
     (void *)-1 means failure. Until it is set, allocations return NULL. */
  dl_init();
  dl.morecore = morecore;
}

void *dlmalloc(size_t bytes) {
  dl_init();
  return dl_alloc(bytes);
}

/* NULL is ignored; a pointer that fails dl_owned's checks aborts the program. */
void dlfree(void *mem) {
  if (!mem) return;
  dl_chunk *c = dl_owned(mem);
  if (!c) dl_corrupt();
  dl_release(c, dl_size(c));
}

void *dlcalloc(size_t count, size_t size) {
  size_t total;
  if (__builtin_mul_overflow(count, size, &total)) return NULL;
  dl_init();
  void *m = dl_alloc(total);
  /* Needed every time, since reused chunks still hold old data and links. */
  if (m) memset(m, 0, total);
  return m;
}

/* Tries to keep the block in place: by shrinking, by growing into top, then by taking a free
   successor; only then does it move. A size of 0 shrinks to the minimum block and doesn't free it. */
void *dlrealloc(void *mem, size_t bytes) {
  dl_init();
  if (!mem) return dl_alloc(bytes);
  dl_chunk *c = dl_owned(mem);
  if (!c) dl_corrupt();
  /* As with a failed allocation below, NULL here leaves the old block valid and still the
     caller's. */
  if (bytes >= DL_MAX_REQUEST) return NULL;
  size_t nb = dl_request(bytes), s = dl_size(c);
  if (s >= nb) {
    dl_shrink(c, s, nb);
    return mem;
  }
  dl_chunk *n = dl_at(c, s);
  if (n == dl.top && s + dl.topsize >= nb + DL_MIN_CHUNK) {
    size_t total = s + dl.topsize;
    c->head = (c->head & DL_PINUSE) | nb | DL_CINUSE;
    dl_set_top(dl_at(c, nb), total - nb);
    return mem;
  }
  if (n != dl.top && !dl_inuse(n) && s + dl_size(n) >= nb) {
    size_t total = s + dl_size(n);
    dl_bin_unlink(n, dl_size(n));
    /* The whole merged chunk is marked in use first, and dl_shrink then returns what lies beyond
       nb. */
    dl_mark_inuse(c, total);
    dl_shrink(c, total, nb);
    return mem;
  }
  void *m = dl_alloc(bytes);
  if (!m) return NULL;
  /* The copy takes the old chunk's full payload, which fits since the new chunk is larger. The old
     one is released after it, because freeing writes links into the payload. */
  memcpy(m, mem, s - DL_OVERHEAD);
  dl_release(c, s);
  return m;
}

void *dlmemalign(size_t alignment, size_t bytes) {
  dl_init();
  return dl_aligned(alignment, bytes);
}

int dlposix_memalign(void **out, size_t alignment, size_t bytes) {
  /* The alignment must be a power of two of at least 8; on an error *out is left unchanged. */
  if (alignment < sizeof(void *) || (alignment & (alignment - 1))) return EINVAL;
  void *m = dlmemalign(alignment, bytes);
  if (!m) return ENOMEM;
  *out = m;
  return 0;
}

void *dlvalloc(size_t bytes) { return dlmemalign(DL_PAGE, bytes); }

void *dlpvalloc(size_t bytes) {
  /* Keeps the rounding below from wrapping. One byte becomes 4096, while 0 stays 0 and gets a
     minimum block on a page boundary. */
  if (bytes > SIZE_MAX - DL_PAGE) return NULL;
  return dlmemalign(DL_PAGE, (bytes + DL_PAGE - 1) & ~(DL_PAGE - 1));
}

void **dlindependent_calloc(size_t count, size_t size, void *chunks[]) {
  dl_init();
  return dl_ialloc(count, NULL, size, chunks, 1);
}

void **dlindependent_comalloc(size_t count, const size_t sizes[], void *chunks[]) {
  dl_init();
  return dl_ialloc(count, sizes, 0, chunks, 0);
}

int dlmalloc_trim(size_t pad) {
  dl_init();
  return dl_trim(pad);
}

size_t dlmalloc_footprint(void) { return dl.footprint; }

size_t dlmalloc_max_footprint(void) { return dl.max_footprint; }

/* Reads the head without dl_owned's checks, so mem must be a block from this heap. A chunk of 48
   gives 40 usable bytes. */
size_t dlmalloc_usable_size(const void *mem) {
  if (!mem) return 0;
  const dl_chunk *c = dl_chunk_of(mem);
  return dl_inuse(c) ? dl_size(c) - DL_OVERHEAD : 0;
}

/* Returns 1 if the value was taken and 0 if it was refused, in which case the old setting stays. */
int dlmallopt(int param, int value) {
  dl_init();
  switch (param) {
    case DLM_TRIM_THRESHOLD:
      if (value < -1) return 0;
      /* -1 turns off automatic trimming, because no top can exceed SIZE_MAX. */
      dl.trim_threshold = value == -1 ? SIZE_MAX : (size_t)value;
      return 1;
    case DLM_GRANULARITY:
      if (value < (int)DL_PAGE || (value & (value - 1))) return 0;
      dl.granularity = (size_t)value;
      return 1;
    case DLM_MMAP_THRESHOLD:
      if (value < -1) return 0;
      dl.mmap_threshold = value == -1 ? SIZE_MAX : (size_t)value;
      return 1;
    default: return 0;
  }
}

int dlmalloc_check(void) {
  dl_init();
  /* Before the first segment there must be no top, no footprint and no binned chunk. */
  if (!dl.seg) {
    return dl.top || dl.footprint || dl.smallmap || dl.largemap ? DLMALLOC_CHECK_TOTALS : DLMALLOC_CHECK_OK;
  }
  struct dl_tally t;
  /* The walk goes first: it proves the chunk heads sound and gives the number of free chunks that
     bounds the bin check. */
  int r = dl_walk(&t);
  if (r) return r;
  size_t binned = 0;
  r = dl_check_bins(dl.smallbin, dl.smallmap, 0, t.nfree, &binned);
  if (!r) r = dl_check_bins(dl.largebin, dl.largemap, 1, t.nfree, &binned);
  if (!r && binned != t.nfree) r = DLMALLOC_CHECK_BIN;
  return r;
}

size_t dlmalloc_used_bytes(void) {
  struct dl_tally t;
  /* 0 stands for an empty heap and for a damaged one alike; dlmalloc_check tells them apart. */
  if (!dl.seg || dl_walk(&t)) return 0;
  return dl.footprint - dl.topsize - t.free - t.overhead;
}

struct dlmallinfo dlmallinfo(void) {
  struct dlmallinfo mi;
  memset(&mi, 0, sizeof mi);
  struct dl_tally t;
  if (dl.seg && dl_walk(&t) == DLMALLOC_CHECK_OK) {
    /* Top counts as one more free chunk. If the walk fails these fields stay 0, and the whole
       arena then shows up as free in fordblks. */
    mi.ordblks = t.nfree + 1;
    mi.uordblks = t.used;
    mi.keepcost = dl.topsize;
  }
  mi.arena = dl.footprint;
  mi.usmblks = dl.max_footprint;
  mi.fordblks = mi.arena - mi.uordblks;
  return mi;
}

/* The label may have at most 43 characters: with 20 digits and the terminator that fills the 64
   bytes. Digits are gathered from the last one and written out in reverse, right-aligned to 10
   places. */
static void dl_stat_line(void (*print)(const char *), const char *label, size_t value) {
  char line[64], digits[24];
  size_t n = strlen(label);
  int k = 0;
  memcpy(line, label, n);
  do {
    digits[k++] = (char)('0' + value % 10);
    value /= 10;
  } while (value);
  for (int pad = 10 - k; pad > 0; pad--) line[n++] = ' ';
  while (k) line[n++] = digits[--k];
  line[n] = '\0';
  print(line);
}

void dlmalloc_stats(void (*print)(const char *line)) {
  if (!print) return;
  /* All figures are gathered before the first line is printed, so a print function that allocates
     doesn't change them midway. */
  struct dlmallinfo mi = dlmallinfo();
  size_t segments = 0;
  for (dl_segment *s = dl.seg; s; s = s->next) segments++;
  dl_stat_line(print, "max system bytes = ", mi.usmblks);
  dl_stat_line(print, "system bytes     = ", mi.arena);
  dl_stat_line(print, "in use bytes     = ", mi.uordblks);
  dl_stat_line(print, "free chunks      = ", mi.ordblks);
  dl_stat_line(print, "segments         = ", segments);
}

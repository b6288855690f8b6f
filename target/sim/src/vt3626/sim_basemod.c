/* The board's base driver module as a VT3626 image sees it: fixed mappings, segment
 * memory, exception vectors and interrupt affinity. The objects all cores' images share
 * are in the per-board object (sim_basemod_shared.c). */
#include "sim_internal.h"
#include "sim_board_internal.h"
#include "zpr_base.h"

extern char __executable_start[];
extern char etext[];

/* The range is half-open and ends at etext, so only addresses from the image's start up to the end
   of its code count. */
int sim_addr_in_image(uintptr_t address) {
  return address >= (uintptr_t)__executable_start && address < (uintptr_t)etext;
}

/* ---- mappings -------------------------------------------------------------------- */

struct window {
  uint32_t base, size;
};

/* Board memory (cached and uncached) and every device window of the VT3626 map; the
 * device windows are reached through the register accessors. */
static const struct window windows[] = {
    {ZPR_VT3626_CACHED_BASE, ZPR_VT3626_CACHED_SIZE},
    {ZPR_VT3626_UNCACHED_BASE, ZPR_VT3626_PHYS_SIZE},
    {0x08000000u, 0x08000000u},
    {0x10000000u, 0x1000u},
    {0x11000000u, 0x01001000u},
    {0x12800000u, 0x1000u},
    {0x12C00000u, 0x1000u},
    {0x14000000u, 0x00200000u},
    {0x15000000u, 0x00200000u},
    {0x16000000u, 0x00200000u},
    {0x17000000u, 0x00200000u},
    {0x1A000000u, 0x00400000u},
    {0x1B000000u, 0x1000u},
};

/* The windows are already in place, so a mapping only checks the range and hands virt back
   unchanged; 0 means no single window holds all of it. */
static uint32_t ioremap(uint32_t virt, uint32_t length) {
  for (size_t i = 0; i < sizeof windows / sizeof windows[0]; ++i) {
    const struct window *w = &windows[i];
    /* Comparing offsets avoids virt + length, which could wrap past 2^32, and length <= size must
       come first or size - length would wrap. For example, 0x00200000 bytes at 0x14100000 fail:
       the offset 0x00100000 exceeds the 0 bytes of slack. */
    if (virt >= w->base && length <= w->size && virt - w->base <= w->size - length) return virt;
  }
  return 0;
}

uint32_t vt3626_ioremap_4M(uint32_t physical, uint32_t virt, uint32_t length, uint32_t flags) {
  (void)physical;
  (void)flags;
  if ((virt | length) & 0x3FFFFFu) return 0;
  return ioremap(virt, length);
}

uint32_t vt3626_ioremap_4k(uint32_t physical, uint32_t virt, uint32_t length, uint32_t flags) {
  (void)physical;
  (void)flags;
  if ((virt | length) & 0xFFFu) return 0;
  return ioremap(virt, length);
}

/* ---- segment memory -------------------------------------------------------------- */

#define SMALL_END (ZPR_VT3626_SEGMENT_MEM + 0x00200000u)

/* Next free address of the small pool, which ends at SMALL_END; it only moves up, as segments are
   not given back. */
static uint32_t small_next = ZPR_VT3626_SEGMENT_MEM;
static int large_taken;
/* 0 means no limit; another value can only shrink the large segment. */
static uint32_t large_limit;
static uint32_t virt_windows;

static uint32_t large_available(void) {
  if (large_taken) return 0;
  uint32_t start, end;
  sim_bgheap_region(&start, &end);
  uint32_t size = end - start;
  return large_limit && large_limit < size ? large_limit : size;
}

void sim_segment_limit(uint32_t bytes) { large_limit = bytes; }

uint32_t ulSegmentMemAvailable(void) {
  uint32_t large = large_available();
  return large ? large : SMALL_END - small_next;
}

void vSegmentIncVirtBy4M(void) { virt_windows++; }

uint32_t ulGetSegment(uint32_t *size_in_out) {
  if (!size_in_out) return 0;
  uint32_t want = *size_in_out;
  uint32_t large = large_available();
  /* The large segment goes out once, to a caller asking for exactly the size reported as available
     or for more than the small pool has left. */
  if (large && (want == large || want > SMALL_END - small_next)) {
    /* An oversized request is cut rather than refused, so the caller has to read the size back. */
    if (want > large) want = large;
    uint32_t start, end;
    sim_bgheap_region(&start, &end);
    large_taken = 1;
    *size_in_out = want;
    return start;
  }
  /* Small segments take whole pages: 0x1234 bytes use up 0x2000. A request above 0xFFFFF000 wraps
     to 0 here, which the size < want test catches. */
  uint32_t size = (want + 0xFFFu) & ~0xFFFu;
  if (want == 0 || size < want || size > SMALL_END - small_next) {
    *size_in_out = 0;
    return 0;
  }
  uint32_t at = small_next;
  small_next += size;
  *size_in_out = want;
  return at;
}

/* ---- exception vectors and affinity ---------------------------------------------- */

static exc_vector_fn exc_vectors[32];
static uint32_t affinity[24];

void vInitExcHandling(void) {
  for (unsigned i = 0; i < 32; ++i) exc_vectors[i] = 0;
  sim_exc_arm();
}

void vSetExceptionVector(unsigned core, unsigned vector, exc_vector_fn handler) {
  /* The table serves this process's core alone; a registration for another core is dropped
     silently. */
  if (core == sim_core_id() && vector < 32) exc_vectors[vector] = handler;
}

exc_vector_fn sim_exception_vector(unsigned vector) { return vector < 32 ? exc_vectors[vector] : 0; }

int iSetInterruptAffinity(unsigned irq, uint32_t core_mask) {
  /* The mask has to name at least one of cores 0 to 3; 0 is returned for a refusal and the old
     entry stays. */
  if (irq >= 24 || core_mask == 0 || core_mask > 0xFu) return 0;
  affinity[irq] = core_mask;
  return 1;
}

uint32_t sim_irq_affinity(unsigned irq) { return irq < 24 ? affinity[irq] : 0; }

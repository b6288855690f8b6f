/* Function trace of the VT3626 image: the hooks that instrumented code calls on every
 * entry and exit keep the current call chain in the configuration block, through the
 * uncached window, for the host to read. */
#include "functrace3626.h"

#include "int3626.h"

#define NO_TRACE __attribute__((no_instrument_function))
#define RETURNED 0xFFFFFFFFu

static volatile uint32_t *volatile area;
static volatile uint32_t depth;

NO_TRACE void functrace3626_enable(void) {
  torlib_int_lock_t l = torlib_int_lock();
  depth = 0;
  area = (volatile uint32_t *)(uintptr_t)FUNCTRACE3626_AREA;
  torlib_int_unlock(l);
}

NO_TRACE void functrace3626_disable(void) {
  torlib_int_lock_t l = torlib_int_lock();
  area = 0;
  torlib_int_unlock(l);
}

NO_TRACE uint32_t functrace3626_depth(void) { return depth; }

/* Depths beyond the area are counted, so that the exits still pair with their entries,
 * but not written. */
NO_TRACE void __cyg_profile_func_enter(void *function, void *call_site) {
  (void)call_site;
  if (!area) return;
  torlib_int_lock_t l = torlib_int_lock();
  volatile uint32_t *a = area;
  if (a) {
    uint32_t d = ++depth;
    if (d < FUNCTRACE3626_WORDS) a[d] = (uint32_t)(uintptr_t)function;
  }
  torlib_int_unlock(l);
}

NO_TRACE void __cyg_profile_func_exit(void *function, void *call_site) {
  (void)function;
  (void)call_site;
  if (!area) return;
  torlib_int_lock_t l = torlib_int_lock();
  volatile uint32_t *a = area;
  if (a && depth > 0) {
    uint32_t d = depth--;
    if (d < FUNCTRACE3626_WORDS) a[d] = RETURNED;
  }
  torlib_int_unlock(l);
}

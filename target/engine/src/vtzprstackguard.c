/* Guard hits of the engine's coroutines become the end of the coroutine instead of a
 * dead board. The fault is taken on the processor's exception stack; the handler points
 * the interrupted context at a rescue stack, where co_abandon continues whoever entered
 * the coroutine. */
#include "vtzprstackguard.h"

#include <string.h>
#include <sys/mman.h>

#include "torlib_exc.h"

#define PAGE_FAULT_VECTOR 14
#define WATCH_MAX 4
#define RESCUE_STACK_BYTES (64u * 1024u)

static struct {
  coroutine *watched[WATCH_MAX];
  exc_vector_fn previous;
  unsigned char *rescue_top;
  int installed;
} guard;

int vtzpr_stack_guard_watch(coroutine *co) {
  for (int i = 0; i < WATCH_MAX; ++i)
    if (!guard.watched[i] || guard.watched[i] == co) {
      guard.watched[i] = co;
      return 0;
    }
  return -1;
}

void vtzpr_stack_guard_unwatch(coroutine *co) {
  for (int i = 0; i < WATCH_MAX; ++i)
    if (guard.watched[i] == co) guard.watched[i] = NULL;
}

static int watched(const coroutine *co) {
  for (int i = 0; i < WATCH_MAX; ++i)
    if (co && guard.watched[i] == co) return 1;
  return 0;
}

/* Runs on the rescue stack with the exhausted coroutine still current. */
static void abandon_current(void) { co_abandon(VTZPR_CO_STACK_EXHAUSTED); }

static void on_page_fault(void) {
  torlib_exc_context *c = torlib_exc_current();
  if (c && guard.rescue_top && watched(co_current) && co_guard_hit(co_current, (const void *)(uintptr_t)c->cr2)) {
    /* As if abandon_current had been called: 16-byte aligned before the return slot. */
    c->rsp = (uint64_t)(uintptr_t)(guard.rescue_top - 8);
    c->rip = (uint64_t)(uintptr_t)abandon_current;
    return;
  }
  if (guard.previous) guard.previous();
}

int vtzpr_stack_guard_install(void) {
  if (guard.installed) return 0;
  exc_vector_fn current = torlib_exc_vector(PAGE_FAULT_VECTOR);
  /* Without an image handler the exceptions are not taken at all. */
  if (!current || current == torlib_exc_kernel_handler(PAGE_FAULT_VECTOR)) return -1;
  void *stack = mmap(NULL, RESCUE_STACK_BYTES, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return -1;
  guard.rescue_top = (unsigned char *)stack + RESCUE_STACK_BYTES;
  guard.previous = current;
  torlib_exc_vector_set(PAGE_FAULT_VECTOR, on_page_fault);
  guard.installed = 1;
  return 0;
}

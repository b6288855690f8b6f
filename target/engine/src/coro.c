/* Coroutines on their own stacks. The switch itself is zpr_coro_switch; everything that
 * changes co_current or a record's links runs with interrupts disabled, because a timer
 * interrupt runs on the interrupted stack and may enter and leave coroutines itself. */
/* The out-of-line call and resume are defined here. */
#define ZPR_CORO_IMPLEMENTATION
#include "coro.h"

#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include "vtzpr_kernel.h"
#include "vtzprmalloc.h"

/* Call and resume are the engine's every step: their few instructions with interrupts off
 * take the kernel's brief form of the flag, which delivers what came meanwhile at the
 * end, as a restore does. The host build of these cases (under ASan) has no kernel. */
#ifdef ZPR_CORO_HOST_SEAM
#define co_irq_begin() vtzpr_irq_save()
#define co_irq_end(flag) vtzpr_irq_restore(flag)
#else
#include "torlib_cpu.h"
#define co_irq_begin() ((unsigned long)torlib_cpu_int_brief_begin())
#define co_irq_end(flag) torlib_cpu_int_brief_end((flag) != 0)
#endif

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#define CO_ASAN 1
#endif

_Static_assert(sizeof(coroutine) % 16 == 0, "records keep the stack 16-byte aligned");

#define CO_PAGE 4096u
#define CO_PAINT 0xC5u
/* The initial frame: MXCSR and x87 control word (16 bytes), six registers, the start
 * wrapper as return address and a null return address above it. */
#define CO_FRAME_WORDS 10
/* A caller-supplied stack must hold the record, the frame and this much stack. */
#define CO_MIN_STACK 256u
/* The exit helper deletes a coroutine and switches on; it runs with interrupts disabled
 * so no interrupt handler ever lands on its stack. Measured on x86-64 (coroutine tests):
 * the deletion path uses well under 1 KiB; the fatal report path formats two texts of
 * the message module's length. 16 KiB leaves room for a message module that formats
 * on its stack; the guard page below it turns a misjudgement into a fault. */
#define CO_EXIT_HELPER_STACK (16u * 1024u)

enum { CO_IN_FN = 1u, CO_CANCEL = 2u, CO_MAPPED = 4u };
/* Stacks of this size and above get a guard of 16 pages: a frame larger than one page
 * could step over a single one. */
#define CO_LARGE_STACK (1024u * 1024u)
#define CO_LARGE_GUARD (16u * CO_PAGE)

size_t vtzpr_stack_size = VTZPR_STACK_SIZE;
coroutine co_main;
coroutine *co_current = &co_main;

void *co_xfer_value;
unsigned long co_xfer_irq;
coroutine *co_xfer_from;

static struct {
  coroutine *target;
  void *value;
  unsigned long irq;
} exit_args;
static _Alignas(4096) unsigned char exit_helper_stack[CO_PAGE + CO_EXIT_HELPER_STACK];
static coroutine *exit_helper;

static void co_fatal(const char *text) __attribute__((noreturn));
static void co_fatal(const char *text) {
  vtzpr_msg_text(VTZPR_MSG_ERROR, VTZPR_MSG_MODULE_ENGINE, 0, text);
  abort();
}

#ifdef CO_ASAN
static void asan_leave(coroutine *from, const coroutine *to, int dying) {
  __sanitizer_start_switch_fiber(dying ? NULL : &from->asan_fake_stack, to->asan_bottom, to->asan_size);
}
static void asan_arrive(coroutine *self) {
  const void *bottom = NULL;
  size_t size = 0;
  __sanitizer_finish_switch_fiber(self->asan_fake_stack, &bottom, &size);
  if (co_xfer_from) {
    co_xfer_from->asan_bottom = bottom;
    co_xfer_from->asan_size = size;
  }
}
#else
static inline void asan_leave(coroutine *from, const coroutine *to, int dying) {
  (void)from;
  (void)to;
  (void)dying;
}
static inline void asan_arrive(coroutine *self) { (void)self; }
#endif

/* Passes control to `to` with interrupts disabled; `irq` is the flag the target continues
 * with. Returns, still disabled, when control comes back; *irq_back is then the flag of
 * whoever came back to us. */
static void *co_switch(coroutine *to, void *value, unsigned long irq, unsigned long *irq_back, int dying) {
  coroutine *self = co_current;
  to->caller = self;
  co_current = to;
  co_xfer_value = value;
  co_xfer_irq = irq;
  co_xfer_from = self;
  asan_leave(self, to, dying);
  zpr_coro_switch(&self->stack_pointer, to->stack_pointer);
  asan_arrive(self);
  *irq_back = co_xfer_irq;
  return co_xfer_value;
}

void *co_call(coroutine *co, void *value) {
  unsigned long irq = co_irq_begin();
  unsigned long back;
  void *v = co_switch(co, value, irq, &back, 0);
  co_irq_end(back);
  return v;
}

void *co_resume(void *value) {
  unsigned long irq = co_irq_begin();
  coroutine *self = co_current;
  unsigned long back;
  void *v = co_switch(self->resume_target, value, irq, &back, 0);
  self->resume_target = self->caller;
  co_irq_end(back);
  return v;
}

static void co_start_wrapper(void) {
  coroutine *self = co_current;
  asan_arrive(self);
  void *value = co_xfer_value;
  self->resume_target = self->caller;
  vtzpr_irq_restore(co_xfer_irq);
  for (;;) {
    self->flags |= CO_IN_FN;
    void *result = self->entry_function(value);
    self->flags &= ~(CO_IN_FN | CO_CANCEL);
#ifdef ZPR_CORO_INLINE
    value = co_resume_inline(result);
#else
    value = co_resume(result);
#endif
  }
}

/* The initial frame under the record: the next entry starts the function afresh. */
static void co_init_frame(coroutine *co) {
  void **frame = (void **)co - CO_FRAME_WORDS;
  memset(frame, 0, CO_FRAME_WORDS * sizeof(void *));
  /* Default control words: all floating-point exceptions masked, round to nearest. */
  uint32_t mxcsr = 0x1F80u;
  uint16_t fcw = 0x037Fu;
  memcpy((unsigned char *)frame, &fcw, sizeof fcw);
  memcpy((unsigned char *)frame + 8, &mxcsr, sizeof mxcsr);
  frame[8] = (void *)(uintptr_t)co_start_wrapper;
  frame[9] = NULL;
  co->stack_pointer = frame;
}

/* Lays the record and the initial frame into [block, block + size). A mapped block is
 * left unpainted, so that only the pages the coroutine touches are ever committed. */
static coroutine *co_lay_out(coroutine_fn entry, void *block, size_t size, size_t owned, int guard, int mapped) {
  uintptr_t lo = (uintptr_t)block;
  uintptr_t top = ((lo + size) & ~(uintptr_t)15) - sizeof(coroutine);
  if (top < lo + CO_FRAME_WORDS * sizeof(void *) + CO_MIN_STACK) return NULL;
  coroutine *co = (coroutine *)top;
  memset(co, 0, sizeof *co);
  co->entry_function = entry;
  co->owned_bytes = owned;
  co->stack_low = block;
  co->block = block;
  uintptr_t page = (lo + CO_PAGE - 1) & ~(uintptr_t)(CO_PAGE - 1);
#ifdef CO_ASAN
  /* The leak checker reads every live block and global: no unreadable pages under ASan,
   * which finds stack overflows by itself. */
  guard = 0;
#endif
  size_t guard_bytes = size >= CO_LARGE_STACK ? CO_LARGE_GUARD : CO_PAGE;
  if (guard && page + guard_bytes + CO_PAGE + CO_MIN_STACK <= top) {
    if (mprotect((void *)page, guard_bytes, PROT_NONE) == 0) {
      co->guard = (void *)page;
      co->guard_bytes = guard_bytes;
      co->stack_low = (void *)(page + guard_bytes);
    }
  }
  if (mapped) co->flags |= CO_MAPPED;
  void **frame = (void **)top - CO_FRAME_WORDS;
  if (!mapped) memset((unsigned char *)co->stack_low, CO_PAINT, (size_t)((uintptr_t)frame - (uintptr_t)co->stack_low));
  co_init_frame(co);
  co->asan_bottom = co->stack_low;
  co->asan_size = (size_t)(top - (uintptr_t)co->stack_low);
  return co;
}

static size_t co_mapping_bytes(size_t owned) { return (owned + CO_PAGE - 1) & ~(size_t)(CO_PAGE - 1); }

/* An owned stack is a private mapping outside board memory (the host never reads a
 * stack), committed page by page as the coroutine goes deeper. */
coroutine *co_create(coroutine_fn entry, void *stack, size_t size) {
  if (size < CO_MIN_SIZE) return NULL;
  if (stack) return co_lay_out(entry, stack, size, 0, 0, 0);
  size_t bytes = ((size + CO_PAGE - 1) & ~(size_t)(CO_PAGE - 1)) - 32;
  void *block = mmap(NULL, co_mapping_bytes(bytes), PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (block == MAP_FAILED) return NULL;
  /* Huge pages would commit 2 MiB at the first touch. */
  (void)madvise(block, co_mapping_bytes(bytes), MADV_NOHUGEPAGE);
#ifdef CO_ASAN
  /* The mapping may reuse addresses of an earlier stack whose frames ASan had poisoned. */
  __asan_unpoison_memory_region(block, co_mapping_bytes(bytes));
#endif
  coroutine *co = co_lay_out(entry, block, bytes, bytes, 1, 1);
  if (!co) munmap(block, co_mapping_bytes(bytes));
  return co;
}

/* Frees the record's memory without entering it. */
static void co_release(coroutine *co) {
  if (!co->owned_bytes) return;
  (void)munmap(co->block, co_mapping_bytes(co->owned_bytes));
}

/* Enters a coroutine that is suspended inside its function with the cancel mark set, as
 * often as it takes its function to return; a coroutine that does not give up is kept. */
static int co_unwind(coroutine *co) {
  for (int round = 0; round < 8 && (co->flags & CO_IN_FN); ++round) {
    co->flags |= CO_CANCEL;
    co->resume_target = co_current;
    (void)co_call(co, NULL);
  }
  co->flags &= ~CO_CANCEL;
  return (co->flags & CO_IN_FN) ? -1 : 0;
}

void co_delete(coroutine *co) {
  if (!co || co == &co_main) return;
  if (co == co_current) co_fatal("coroutine deletes itself");
  if ((co->flags & CO_IN_FN) && co_unwind(co) != 0) {
    vtzpr_msg_text(VTZPR_MSG_ERROR, VTZPR_MSG_MODULE_ENGINE, 0,
                   "coroutine does not leave its function; its stack is kept");
    return;
  }
  co_release(co);
}

int co_cancelled(const coroutine *co) { return co && (co->flags & CO_CANCEL) != 0; }
int co_in_function(const coroutine *co) { return co && (co->flags & CO_IN_FN) != 0; }

size_t co_stack_usable(const coroutine *co) {
  if (!co || co == &co_main) return 0;
  return (size_t)((uintptr_t)co - (uintptr_t)co->stack_low);
}

/* A painted stack: the paint left. A mapped one: the pages never committed, then the
 * zero bytes at the bottom of the first committed page (what a stack never wrote). */
size_t co_stack_untouched(const coroutine *co) {
  if (!co || co == &co_main) return 0;
  const unsigned char *p = co->stack_low;
  const unsigned char *end = (const unsigned char *)co;
  size_t n = 0;
  if (!(co->flags & CO_MAPPED)) {
    while (p + n < end && p[n] == CO_PAINT) ++n;
    return n;
  }
  unsigned char resident = 0;
  while (p + n + CO_PAGE <= end && mincore((void *)(p + n), CO_PAGE, &resident) == 0 && !(resident & 1)) n += CO_PAGE;
  while (p + n < end && p[n] == 0) ++n;
  return n;
}

int co_guard_hit(const coroutine *co, const void *address) {
  if (!co || !co->guard) return 0;
  uintptr_t a = (uintptr_t)address, g = (uintptr_t)co->guard;
  return a >= g && a < g + co->guard_bytes;
}

/* ---- abandoning ------------------------------------------------------------------- */

void co_abandon(void *value) {
  unsigned long irq = vtzpr_irq_save();
  coroutine *self = co_current;
  coroutine *to = self->resume_target ? self->resume_target : self->caller;
  if (!to || self == &co_main) co_fatal("abandoning a coroutine nobody entered");
  self->flags &= ~(CO_IN_FN | CO_CANCEL);
  self->resume_target = NULL;
  co_init_frame(self);
  /* As co_switch, except that nothing is saved: this stack is never returned to. */
  to->caller = self;
  co_current = to;
  co_xfer_value = value;
  co_xfer_irq = irq;
  co_xfer_from = self;
  asan_leave(self, to, 1);
  void *discarded;
  zpr_coro_switch(&discarded, to->stack_pointer);
  co_fatal("abandoned coroutine resumed");
}

/* ---- leaving for good ------------------------------------------------------------- */

static void *del_helper(void *value) {
  for (;;) {
    if (value != (void *)&exit_args) co_fatal("resume to deleted coroutine");
    coroutine *dying = co_current->caller;
    co_release(dying);
    unsigned long back;
    value = co_switch(exit_args.target, exit_args.value, exit_args.irq, &back, 0);
  }
}

void co_exit_to(coroutine *co, void *value) {
  unsigned long irq = vtzpr_irq_save();
  exit_args.target = co;
  exit_args.value = value;
  exit_args.irq = irq;
  if (!exit_helper) {
    exit_helper = co_lay_out(del_helper, exit_helper_stack, sizeof exit_helper_stack, 0, 0, 0);
#ifndef CO_ASAN
    if (mprotect(exit_helper_stack, CO_PAGE, PROT_NONE) == 0) {
      exit_helper->guard = exit_helper_stack;
      exit_helper->stack_low = exit_helper_stack + CO_PAGE;
      exit_helper->asan_bottom = exit_helper->stack_low;
      exit_helper->asan_size = (size_t)((uintptr_t)exit_helper - (uintptr_t)exit_helper->stack_low);
    }
#endif
  }
  unsigned long back;
  /* The helper runs with interrupts off; the target gets the flag we had. */
  (void)co_switch(exit_helper, &exit_args, 0, &back, 1);
  co_fatal("stale coroutine called");
}

void co_exit(void *value) { co_exit_to(co_current->resume_target, value); }

/* For measurements: the exit helper's record (null before its first use). */
const coroutine *co_exit_helper(void) { return exit_helper; }

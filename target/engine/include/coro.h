/* Coroutines: each owns a stack, control passes only by explicit calls. The base context
 * (whoever runs when no coroutine was entered) is co_main. A coroutine is identified by
 * the address of its record, which sits at the top of its own stack. */
#ifndef ZPR_CORO_H
#define ZPR_CORO_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The classic coroutine stack size; the engine's interpreter coroutines are larger
 * (vtzpr_stack_size, sized for the interpreter's recursion limit). */
#define STACK_SIZE 524288
/* 4 MiB: the interpreter's deepest common pattern (a sorted key that sorts again) takes
 * about 2.4 KiB of stack per level, 2.4 MiB at the recursion limit of 1000, within three
 * quarters of the stack (the rest is for a timer interrupt landing on it). The stack is
 * committed only as deep as it is used. */
#define VTZPR_STACK_SIZE (4u * 1024u * 1024u)
extern size_t vtzpr_stack_size;

/* Smallest size co_create accepts. */
#define CO_MIN_SIZE 128

typedef void *(*coroutine_fn)(void *value);

typedef struct coroutine {
  void *stack_pointer;             /* saved while not running */
  struct coroutine *caller;        /* who entered it last with co_call */
  struct coroutine *resume_target; /* where co_resume goes */
  void *user_data;                 /* the preemption keeps the suspended thread state here */
  coroutine_fn entry_function;
  size_t owned_bytes; /* block allocated by co_create, 0 for a caller's stack */
  /* Private to the implementation. */
  unsigned flags;
  void *guard;     /* PROT_NONE page at the bottom of an owned stack, or null */
  void *stack_low; /* lowest usable byte of the stack */
  void *asan_fake_stack;
  const void *asan_bottom;
  size_t asan_size;
  void *block;        /* start of the owned block */
  size_t guard_bytes; /* length of the guard */
} coroutine;

extern coroutine co_main;
extern coroutine *co_current;

coroutine *co_create(coroutine_fn entry, void *stack, size_t size);
/* Releases a coroutine that is not running. One that is suspended inside its function is
 * first entered again with co_cancelled() true until its function returns, so that no
 * frame or interpreter state is left pointing into the freed stack. */
void co_delete(coroutine *co);
void *co_call(coroutine *co, void *value);
void *co_resume(void *value);
void co_exit_to(coroutine *co, void *value) __attribute__((noreturn));
void co_exit(void *value) __attribute__((noreturn));

/* True while co_delete is unwinding this coroutine: a suspension point that sees it must
 * make its function return. */
int co_cancelled(const coroutine *co);
/* The coroutine has been entered and its function has not returned since. */
int co_in_function(const coroutine *co);
/* Bytes of this coroutine's stack never touched so far (the painted part), for
 * measurements; 0 for co_main. */
size_t co_stack_untouched(const coroutine *co);
/* Usable stack bytes (above the guard page, below the record). */
size_t co_stack_usable(const coroutine *co);
/* Whether an address lies in the coroutine's guard (the pages below its stack). */
int co_guard_hit(const coroutine *co, const void *address);
/* For a fault handler, on another stack while the coroutine whose stack ran out is still
 * current: resets that coroutine to its start (the next co_call runs its function anew)
 * and continues whoever entered it, whose co_call returns `value`. Whatever the function
 * had in progress is dropped as it stands. */
void co_abandon(void *value) __attribute__((noreturn));
/* The exit helper (null before the first co_exit_to), for measurements. */
const coroutine *co_exit_helper(void);

/* Call and resume inline, where the kernel's brief interrupt flag is at hand and
 * AddressSanitizer is not told of stack switches: a switch then is the only call, its
 * return a jump, and no return of a function mispredicts on the other stack (a function's
 * return after a switch comes back to another stack than the processor predicts). The
 * same steps as co_call/co_resume in coro.c; the state they share is private to them. */
void zpr_coro_switch(void **save_sp, void *load_sp);
extern void *co_xfer_value;
extern unsigned long co_xfer_irq;
extern coroutine *co_xfer_from;
#if !defined(ZPR_CORO_HOST_SEAM) && !defined(__SANITIZE_ADDRESS__)
#define ZPR_CORO_INLINE 1
#include "torlib_cpu.h"
static inline __attribute__((always_inline)) void *co_switch_inline(coroutine *self, coroutine *to, void *value) {
  unsigned long irq = (unsigned long)torlib_cpu_int_brief_begin();
  to->caller = self;
  co_current = to;
  co_xfer_value = value;
  co_xfer_irq = irq;
  co_xfer_from = self;
  zpr_coro_switch(&self->stack_pointer, to->stack_pointer);
  return co_xfer_value;
}
static inline __attribute__((always_inline)) void *co_call_inline(coroutine *co, void *value) {
  void *v = co_switch_inline(co_current, co, value);
  torlib_cpu_int_brief_end(co_xfer_irq != 0);
  return v;
}
static inline __attribute__((always_inline)) void *co_resume_inline(void *value) {
  coroutine *self = co_current;
  void *v = co_switch_inline(self, self->resume_target, value);
  self->resume_target = self->caller;
  torlib_cpu_int_brief_end(co_xfer_irq != 0);
  return v;
}
#ifndef ZPR_CORO_IMPLEMENTATION
#define co_call(co, value) co_call_inline((co), (value))
#define co_resume(value) co_resume_inline(value)
#endif
#endif

#ifdef __cplusplus
}
#endif
#endif

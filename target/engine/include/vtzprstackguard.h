/* The engine's coroutine stacks end in a guard; a recursion the interpreter's limit does
 * not see (one through C calls) meets it. The page-fault handler installed here turns a
 * hit on the guard of a watched coroutine into the end of that coroutine: its co_call
 * returns VTZPR_CO_STACK_EXHAUSTED, and the board goes on. Every other fault goes to the
 * handler the image had installed. */
#ifndef VTZPRSTACKGUARD_H
#define VTZPRSTACKGUARD_H

#include <stdint.h>

#include "coro.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VTZPR_CO_STACK_EXHAUSTED ((void *)(intptr_t)-8204)

/* Takes the page-fault vector, chaining to the image's handler; once. 0, or -1 when the
 * image handles no processor exceptions (faults then stay with the process). */
int vtzpr_stack_guard_install(void);
/* Coroutines whose guard hits are turned into their end (at most a few). 0 or -1. */
int vtzpr_stack_guard_watch(coroutine *co);
void vtzpr_stack_guard_unwatch(coroutine *co);

#ifdef __cplusplus
}
#endif
#endif

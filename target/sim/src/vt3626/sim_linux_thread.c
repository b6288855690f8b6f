/* The Linux kernel's thread start, timed sleep, global interrupt flag and module record
 * as a VT3626 image sees them, and the kernel's own exception handlers (markers that
 * give an exception back to the process). */
#define _GNU_SOURCE
#include "sim_internal.h"
#include "sim_board_internal.h"
#include "zpr_linux.h"

#include <errno.h>
#include <time.h>
#include <unistd.h>

long kernel_thread(int (*function)(void *), void *argument, unsigned long flags) {
  (void)flags;
  if (!function) return -EINVAL;
  (void)function(argument);
  return (long)getpid();
}

long interruptible_sleep_on_timeout(wait_queue_head_t *queue, long ticks) {
  if (ticks <= 0) return 0;
  if (queue) __atomic_add_fetch(&queue->sleepers, 1u, __ATOMIC_RELAXED);
  struct timespec ts = {ticks / HZ, (ticks % HZ) * (1000000000L / HZ)};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {}
  if (queue) __atomic_sub_fetch(&queue->sleepers, 1u, __ATOMIC_RELAXED);
  return 0;
}

unsigned long __global_save_flags(void) { return sim_irq_enabled() ? 1ul : 0ul; }
void __global_cli(void) { sim_irq_disable(); }
void __global_restore_flags(unsigned long flags) { sim_irq_restore(flags); }

/* ---- module record ---------------------------------------------------------------- */

extern char __executable_start[];
extern char etext[];

struct module __this_module = {.size_of_struct = sizeof(struct module), .name = "torlib3626"};

uintptr_t sim_module_start(void) { return (uintptr_t)__executable_start; }

void sim_module_record_fill(void) { __this_module.size = (unsigned long)(etext - __executable_start); }

/* ---- the kernel's exception handlers ---------------------------------------------- */

/* Never called: the exception dispatcher recognises them and hands the signal back.
 * Each body differs, so that no two are folded into one address. */
static volatile unsigned kernel_handler_called;
#define KERNEL_HANDLER(name, v) \
  void name(void) { kernel_handler_called = v; }
KERNEL_HANDLER(do_divide_error, 1)
KERNEL_HANDLER(do_debug, 2)
KERNEL_HANDLER(do_nmi, 3)
KERNEL_HANDLER(do_int3, 4)
KERNEL_HANDLER(do_overflow, 5)
KERNEL_HANDLER(do_bounds, 6)
KERNEL_HANDLER(do_invalid_op, 7)
KERNEL_HANDLER(do_double_fault, 9)
KERNEL_HANDLER(do_coprocessor_segment_overrun, 10)
KERNEL_HANDLER(do_invalid_TSS, 11)
KERNEL_HANDLER(do_segment_not_present, 12)
KERNEL_HANDLER(do_stack_segment, 13)
KERNEL_HANDLER(do_general_protection, 14)
KERNEL_HANDLER(do_page_fault, 15)
KERNEL_HANDLER(do_spurious_interrupt_bug, 16)
KERNEL_HANDLER(do_coprocessor_error, 17)
KERNEL_HANDLER(do_alignment_check, 18)
KERNEL_HANDLER(do_machine_check, 19)
KERNEL_HANDLER(do_simd_coprocessor_error, 20)

static exc_vector_fn const kernel_handlers[20] = {
    do_divide_error,
    do_debug,
    do_nmi,
    do_int3,
    do_overflow,
    do_bounds,
    do_invalid_op,
    0,
    do_double_fault,
    do_coprocessor_segment_overrun,
    do_invalid_TSS,
    do_segment_not_present,
    do_stack_segment,
    do_general_protection,
    do_page_fault,
    do_spurious_interrupt_bug,
    do_coprocessor_error,
    do_alignment_check,
    do_machine_check,
    do_simd_coprocessor_error,
};

exc_vector_fn sim_kernel_exception_handler(unsigned vector) { return vector < 20 ? kernel_handlers[vector] : 0; }

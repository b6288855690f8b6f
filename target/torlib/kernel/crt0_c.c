/* The board's run-time layer: exit handler tables, exit, _Exit, abort and the assertion
 * report, all ending in a halt; and the bridge that makes the C library's exit on the
 * CPU thread the board's exit while the application runs. */
#define _GNU_SOURCE
#include "crt0_c.h"

#include <stdint.h>
#include <stdlib.h>

#include "init3626.h"
#include "int3626.h"
#include "vtmsg.h"
#include "zpr_base.h"
#include "zpr_sim.h"

struct cxa_entry {
  void (*handler)(void *argument, int status);
  void *argument;
};

static void (*atexit_table[VT_ATEXIT_MAX])(void);
static int atexit_count;
static struct cxa_entry cxa_table[VT_CXA_ATEXIT_MAX];
static int cxa_count;

static unsigned word_of(const void *p) { return (unsigned)(uintptr_t)p; }

int vt_atexit(void (*handler)(void)) {
  torlib_int_lock_t l = torlib_int_lock();
  int full = atexit_count >= VT_ATEXIT_MAX;
  if (!full) atexit_table[atexit_count++] = handler;
  torlib_int_unlock(l);
  return full ? 1 : 0;
}

int vt_cxa_atexit(void (*handler)(void *argument, int status), void *argument, void *module_handle) {
  torlib_int_lock_t l = torlib_int_lock();
  int count = cxa_count;
  if (count < VT_CXA_ATEXIT_MAX) {
    cxa_table[count].handler = handler;
    cxa_table[count].argument = argument;
    cxa_count = ++count;
  } else {
    count = -1;
  }
  torlib_int_unlock(l);
  if (count < 0) return -1;
  printk("__cxa_atexit: table now contains %d entries\n", count);
  printk("__cxa_atexit: newest entry: fcn* 0x%08X, arg* 0x%08X, dso* 0x%08X\n",
         word_of((const void *)(uintptr_t)handler), word_of(argument), word_of(module_handle));
  return 0;
}

/* Each entry is taken out before it runs, so a handler that exits again goes on with
 * the ones after it. */
static void run_handlers(int status) {
  for (;;) {
    torlib_int_lock_t l = torlib_int_lock();
    struct cxa_entry e = {0, 0};
    int have = cxa_count > 0;
    if (have) e = cxa_table[--cxa_count];
    torlib_int_unlock(l);
    if (!have) break;
    if (!e.handler) continue;
    printk("__cxa_atexit call: fcn* 0x%08X, arg* 0x%08X\n", word_of((const void *)(uintptr_t)e.handler),
           word_of(e.argument));
    e.handler(e.argument, status);
  }
  for (;;) {
    torlib_int_lock_t l = torlib_int_lock();
    void (*h)(void) = 0;
    int have = atexit_count > 0;
    if (have) h = atexit_table[--atexit_count];
    torlib_int_unlock(l);
    if (!have) break;
    if (h) h();
  }
}

void vt_exit(int status) {
  run_handlers(status);
  printk("EXIT: program called exit() with status %d", status);
  msg_error_printf(0, 0, " program called exit() with status %d", status);
  vt3626_halt();
}

void vt_Exit(int status) {
  run_handlers(status);
  msg_error_printf(0, 0, " program called _Exit() with status %d", status);
  vt3626_halt();
}

void vt_abort(void) {
  msg_error_printf(0, 0, " real-time application aborted");
  vt3626_halt();
}

static const char *text_or_mark(const char *s) { return s ? s : "?"; }

void vt_assert(const char *expression, const char *file, int line, const char *function) {
  msg_error_printf(0, 0, " assertion '%s' failed ", text_or_mark(expression));
  msg_error_printf(0, 0, "  in function '%s' of file '%s' at line %d", text_or_mark(function), text_or_mark(file),
                   line);
  vt3626_halt();
}

/* ---- the C library's exit ------------------------------------------------------------------- */

/* Registered after the static constructors, so it runs before the C library destroys
 * anything; the stop leaves it by the start point, and the process's exit then goes on
 * with the rest when the process ends. */
static void exit_bridge(int status, void *argument) {
  (void)argument;
  if (sim_on_cpu() && vt3626_application_running) vt_exit(status);
}

void vt3626_exit_bridge_install(void) {
  static int installed;
  if (installed) return;
  installed = 1;
  on_exit(exit_bridge, NULL);
}

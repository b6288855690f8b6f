/* The background hook table: grown by one slot per registration and walked from the
 * newest hook down. The table is read afresh before each call, so a hook may register
 * another one (which runs from the next pass on). */
#include "background.h"

#include <stdlib.h>

static torlib_background_fn *volatile hook_table;
static volatile int hook_count;

int torlib_background_hook(torlib_background_fn function) {
  int n = hook_count;
  torlib_background_fn *grown = realloc(hook_table, (size_t)(n + 1) * sizeof *grown);
  if (!grown) return 1;
  grown[n] = function;
  hook_table = grown;
  hook_count = n + 1;
  return 0;
}

void torlib_background_hook_process(void) {
  for (int i = hook_count - 1; i >= 0; --i) {
    torlib_background_fn fn = hook_table[i];
    if (fn) fn();
  }
}

int torlib_background_hook_count(void) { return hook_count; }

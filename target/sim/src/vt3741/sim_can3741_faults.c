/* The CAN module faults a unit description injects (zpr_sim_can3741.h). Every item is
 * checked, whichever slot it names: a misspelt key or a stray character would otherwise
 * leave a test running against a sound module it believes faulty. */
#include <errno.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "zpr_sim_can3741.h"

/* Parses a list such as "3:never_boots=1:ack=0x10,5:wired=1" into the firmware words of one slot.
   sim_can3741_faults splits it at commas, reads each slot number and hands every key=value to
   setting, which looks the key up in a table and stores through a field offset. Failures go
   through refuse, so the first bad item ends the parse with -1, *fw untouched and *named at 0. */
#define SLOTS 16u

struct key {
  const char *name;
  unsigned long max;
  size_t field; /* offset of the firmware word it sets */
};

/* Each field must be a uint32_t, as setting stores through the offset with that type. A new row
   also needs its name in the unknown-key message, which is written out by hand. */
static const struct key keys[] = {
    {"version", 0xFFFFu, offsetof(struct sim_can3741_firmware, version)},
    {"part", 0xFFFFu, offsetof(struct sim_can3741_firmware, part)},
    {"never_boots", 1u, offsetof(struct sim_can3741_firmware, never_boots)},
    {"go_on_stuck", 1u, offsetof(struct sim_can3741_firmware, go_on_stuck)},
    {"ack", 0xFFFFu, offsetof(struct sim_can3741_firmware, ack_state)},
    {"rings_full", 1u, offsetof(struct sim_can3741_firmware, rings_full)},
    {"wired", 1u, offsetof(struct sim_can3741_firmware, wired)},
};

/* Returns -1 on every path, so callers can return its result directly; without a buffer the
   refusal still stands, just unexplained. */
static int refuse(char *why, size_t len, const char *item, size_t item_len, const char *fmt, ...) {
  if (!why || !len) return -1;
  int n = snprintf(why, len, "ZPR_SIM_CAN3741 item \"%.*s\": ", (int)item_len, item);
  if (n < 0 || (size_t)n >= len) return -1;
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(why + n, len - (size_t)n, fmt, ap);
  va_end(ap);
  return -1;
}

/* One "key=value" of an item (text up to end, no ':' in it). */
static int setting(const char *p, const char *end, const char *item, size_t item_len, struct sim_can3741_firmware *fw,
                   char *why, size_t len) {
  const char *eq = memchr(p, '=', (size_t)(end - p));
  if (!eq) return refuse(why, len, item, item_len, "\"%.*s\" is not key=value", (int)(end - p), p);
  const struct key *k = NULL;
  for (size_t i = 0; i < sizeof keys / sizeof keys[0]; ++i)
    if (strlen(keys[i].name) == (size_t)(eq - p) && !memcmp(keys[i].name, p, (size_t)(eq - p))) k = &keys[i];
  if (!k)
    return refuse(why, len, item, item_len,
                  "unknown key \"%.*s\" (version, part, never_boots, go_on_stuck, ack, rings_full, wired)",
                  (int)(eq - p), p);
  char text[24];
  const size_t n = (size_t)(end - eq - 1);
  /* strtoul itself would skip a leading space and accept a sign, so these are turned away first.
     The length test keeps room for the terminating zero. */
  if (n == 0 || n >= sizeof text || eq[1] == '-' || eq[1] == '+' || eq[1] == ' ')
    return refuse(why, len, item, item_len, "%s needs a number", k->name);
  memcpy(text, eq + 1, n);
  text[n] = 0;
  char *stop = NULL;
  errno = 0;
  /* Base 0 accepts hex and octal as well: 0x10 is 16 and 010 is 8. */
  const unsigned long v = strtoul(text, &stop, 0);
  if (*stop) return refuse(why, len, item, item_len, "%s needs a number, not \"%s\"", k->name, text);
  if (errno || v > k->max) return refuse(why, len, item, item_len, "%s is at most %lu", k->name, k->max);
  if (fw) *(uint32_t *)((char *)fw + k->field) = (uint32_t)v;
  return 0;
}

int sim_can3741_faults(const char *spec, unsigned slot, struct sim_can3741_firmware *fw, uint32_t *named, char *why,
                       size_t len) {
  if (named) *named = 0;
  if (why && len) why[0] = 0;
  if (!spec || !*spec) return 0;
  /* Taken over only when every item is sound. */
  struct sim_can3741_firmware mine = fw ? *fw : (struct sim_can3741_firmware){0};
  uint32_t seen = 0;
  for (const char *item = spec;;) {
    const char *comma = strchr(item, ',');
    const char *end = comma ? comma : item + strlen(item);
    const size_t item_len = (size_t)(end - item);
    const char *p = item;
    unsigned s = 0;
    int digits = 0;
    /* Three digits at most keep s from overflowing; a fourth digit is then refused for not being
       ':'. */
    for (; p < end && *p >= '0' && *p <= '9' && digits < 3; ++p, ++digits) s = s * 10u + (unsigned)(*p - '0');
    if (!digits || (p < end && *p != ':'))
      return refuse(why, len, item, item_len, "begins with a slot number and ':'");
    if (s >= SLOTS) return refuse(why, len, item, item_len, "slot %u is not 0-%u", s, SLOTS - 1);
    if (p == end) return refuse(why, len, item, item_len, "names no fault");
    while (p < end) {
      const char *q = memchr(p + 1, ':', (size_t)(end - p - 1));
      if (!q) q = end;
      /* p stands on the ':' before the setting. Items for other slots pass NULL, so they are
         checked but not stored; a key repeated for this slot takes its last value. */
      if (setting(p + 1, q, item, item_len, s == slot ? &mine : NULL, why, len) != 0) return -1;
      p = q;
    }
    /* The shift relies on the range check above. Every slot in the list gets its bit, not just the
       one asked for: slots 3 and 5 give 0x28. */
    seen |= 1u << s;
    if (!comma) break;
    item = comma + 1;
  }
  if (fw) *fw = mine;
  if (named) *named = seen;
  return 0;
}

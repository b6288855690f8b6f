/* The boot firmwares' description items and files (sim_fw_desc.h). */
#include "sim_fw_desc.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

/* Splits "key = value" text and stores 32-bit numbers in a caller's record at the offsets a key
   table gives. The file reader passes lines to the caller's item callback, which can use the other
   functions; failures return -1 with the reason in why. */
const char *sim_fw_desc_skip_space(const char *s) {
  while (*s == ' ' || *s == '\t') ++s;
  return s;
}

/* key and value point into item and nothing is copied: "base = 16\n" gives key_len 4 and the value
   " 16\n", leading blank and newline included. */
int sim_fw_desc_split(const char *item, const char **key, size_t *key_len, const char **value, char *why, size_t cap) {
  const char *p = sim_fw_desc_skip_space(item);
  if (!*p || *p == '#' || *p == '\n') return 0;
  const char *eq = strchr(p, '=');
  if (!eq) {
    snprintf(why, cap, "expected key = value: %s", item);
    return -1;
  }
  *key = p;
  *key_len = strcspn(p, " \t=");
  *value = eq + 1;
  return 1;
}

int sim_fw_desc_set_word(void *desc, const struct sim_fw_desc_key *keys, size_t count, const char *key, size_t key_len,
                         const char *value, int (*number)(const char *value, uint32_t *out), char *why, size_t cap) {
  for (size_t i = 0; i < count; ++i) {
    /* key has no terminator of its own, so the lengths must match too; by strncmp alone "ba" would
       find the entry "base". */
    if (strlen(keys[i].key) != key_len || strncmp(keys[i].key, key, key_len) != 0) continue;
    uint32_t v;
    if (number(value, &v) != 0) {
      snprintf(why, cap, "%s: not a 32-bit number", keys[i].key);
      return -1;
    }
    memcpy((char *)desc + keys[i].offset, &v, 4);
    return 0;
  }
  snprintf(why, cap, "unknown key: %.*s", (int)key_len, key);
  return -1;
}

int sim_fw_desc_read_file(void *desc, int (*item)(void *desc, const char *line, char *why, size_t cap),
                          const char *path, char *why, size_t cap) {
  FILE *f = fopen(path, "r");
  if (!f) {
    snprintf(why, cap, "%s: %s", path, strerror(errno));
    return -1;
  }
  char line[256], reason[200];
  int number = 0, rc = 0;
  while (rc == 0 && fgets(line, sizeof line, f)) {
    ++number;
    if (item(desc, line, reason, sizeof reason) != 0) {
      snprintf(why, cap, "%s:%d: %s", path, number, reason);
      /* Ends the loop without returning, so the file is still closed. */
      rc = -1;
    }
  }
  fclose(f);
  return rc;
}

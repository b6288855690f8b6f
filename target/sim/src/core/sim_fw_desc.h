/* The boot firmwares' descriptions as the launcher takes them: "key = value" items, one a
 * line in a file, blank lines and '#' comments passed over. A board's parser names its own
 * keys; the 32-bit words of its description record are found by a key table. */
#ifndef ZPR_SIM_FW_DESC_H
#define ZPR_SIM_FW_DESC_H

#include <stddef.h>
#include <stdint.h>

struct sim_fw_desc_key {
  const char *key;
  size_t offset; /* of a uint32_t in the description record */
};

const char *sim_fw_desc_skip_space(const char *s);

/* 1: the item's key (key, key_len) and what follows its '=' (value); 0: a blank or comment
 * line; -1: no '=' (why says so). */
int sim_fw_desc_split(const char *item, const char **key, size_t *key_len, const char **value, char *why, size_t cap);

/* Sets the word of the table's entry named by key from value, read by number (0: one
 * 32-bit number); -1 with why for a value that is not one, or for a key not in the table. */
int sim_fw_desc_set_word(void *desc, const struct sim_fw_desc_key *keys, size_t count, const char *key, size_t key_len,
                         const char *value, int (*number)(const char *value, uint32_t *out), char *why, size_t cap);

/* Every line of the file through item(desc, line); the first failure as "path:line: why". */
int sim_fw_desc_read_file(void *desc, int (*item)(void *desc, const char *line, char *why, size_t cap),
                          const char *path, char *why, size_t cap);

#endif

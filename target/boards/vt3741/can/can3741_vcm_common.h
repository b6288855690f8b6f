/* The board library's registry as the CAN driver's registry reaches it (can3741_vcm_common.c):
 * plain types only, since the driver's sources see the registry's names renamed. */
#ifndef ZPR_CAN3741_VCM_COMMON_H
#define ZPR_CAN3741_VCM_COMMON_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* What the driver's entry copies of a board library entry it found. */
struct can3741_common_view {
  uint32_t status, user_word;
  uint8_t version_major, version_minor, version_sub, version_type;
  uint32_t *data;
  uint32_t data_words;
  char name[40];
};

/* A new entry under parent (null: top level); a data block of data_words zeroed words in the
 * configuration section when asked for (*data, null without). */
void *can3741_common_register(int32_t id, void *parent, const char *name, unsigned major, unsigned minor,
                              unsigned sub, unsigned type, unsigned type_number, unsigned patch, uint32_t user_word,
                              uint32_t data_words, uint32_t **data);
/* The first entry with the id after `after` (null: from the start), described into view. */
void *can3741_common_find(int32_t id, const void *after, struct can3741_common_view *view);
int can3741_common_status_set(void *entry, uint32_t status);
uint32_t can3741_common_status_get(const void *entry);

#ifdef __cplusplus
}
#endif
#endif

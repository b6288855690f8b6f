/* The CAN driver's registry entries in the board library's registry, the one the host reads:
 * what can3741_vcm.c forwards to when an image links this file's library. Apart from the
 * driver's other sources, which see the driver's own registry under the same names. */
#include <string.h>

#include "can3741_vcm_common.h"
#include "vtvcm.h"

void *can3741_common_register(int32_t id, void *parent, const char *name, unsigned major, unsigned minor,
                              unsigned sub, unsigned type, unsigned type_number, unsigned patch, uint32_t user_word,
                              uint32_t data_words, uint32_t **data) {
  vcm_module_descriptor_struct *e =
      vcm_module_register(id, parent, name, major, minor, sub, type, type_number, patch, user_word, 0);
  *data = NULL;
  if (!e || !data_words) return e;
  uint32_t *block = vcm_cfg_malloc(4u * data_words);
  if (block && vcm_memory_ptr_set(e, block, 4u * data_words) == 0) {
    memset(block, 0, 4u * data_words);
    *data = block;
  }
  return e;
}

void *can3741_common_find(int32_t id, const void *after, struct can3741_common_view *view) {
  vcm_module_descriptor_struct *e = vcm_module_find(id, after);
  if (!e) return NULL;
  view->status = e->status;
  view->user_word = e->user_word;
  view->version_major = e->version_major, view->version_minor = e->version_minor;
  view->version_sub = e->version_sub, view->version_type = e->version_type;
  view->data = vcm_memory_ptr_get(e);
  view->data_words = view->data ? e->data_size / 4u : 0;
  for (unsigned i = 0; i < sizeof view->name - 1; ++i) view->name[i] = i < VCM_NAME_LENGTH ? e->name[i] : 0;
  view->name[sizeof view->name - 1] = 0;
  return e;
}

int can3741_common_status_set(void *entry, uint32_t status) { return vcm_module_status_set(entry, status); }
uint32_t can3741_common_status_get(const void *entry) { return vcm_module_status_get(entry); }

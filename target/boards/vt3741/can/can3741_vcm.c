/* The driver's version registry: entries in registration order, each with its id, parent,
 * name, version, status, user word and an optional data block. */
#include <stdlib.h>
#include <string.h>

#include "vtvcm.h"

#define ENTRIES 64

static vcm_module_descriptor_struct entries[ENTRIES];
static unsigned used;

vcm_module_descriptor_struct *vcm_module_register(int32_t id, vcm_module_descriptor_struct *parent, const char *name,
                                                  uint8_t major, uint8_t minor, uint8_t sub, uint8_t type,
                                                  uint16_t type_number, uint16_t patch, uint32_t user_word,
                                                  uint32_t data_words) {
  if (used == ENTRIES) return NULL;
  vcm_module_descriptor_struct *e = &entries[used];
  memset(e, 0, sizeof *e);
  if (data_words && !(e->data = calloc(data_words, sizeof *e->data))) return NULL;
  used++;
  e->id = id;
  e->parent = parent;
  strncpy(e->name, name ? name : "", sizeof e->name - 1);
  e->version_major = major;
  e->version_minor = minor;
  e->version_sub = sub;
  e->version_type = type;
  e->version_type_number = type_number;
  e->version_patch = patch;
  e->data_words = data_words;
  e->user_word = user_word;
  return e;
}

vcm_module_descriptor_struct *can3741_vcm_next(const vcm_module_descriptor_struct *e) {
  unsigned at = e ? (unsigned)(e - entries) + 1u : 0u;
  return at < used ? &entries[at] : NULL;
}

vcm_module_descriptor_struct *vcm_module_find(int32_t id, const vcm_module_descriptor_struct *after) {
  for (vcm_module_descriptor_struct *e = can3741_vcm_next(after); e; e = can3741_vcm_next(e))
    if (e->id == id) return e;
  return NULL;
}

uint32_t vcm_module_status_get(const vcm_module_descriptor_struct *e) { return e ? e->status : 0; }

int vcm_module_status_set(vcm_module_descriptor_struct *e, uint32_t status) {
  if (!e) return 1;
  e->status = status;
  return 0;
}

void can3741_vcm_clear(void) {
  for (unsigned k = 0; k < used; ++k) free(entries[k].data);
  used = 0;
}

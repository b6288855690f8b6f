/* The driver's version registry: entries in registration order, each with its id, parent,
 * name, version, status, user word and an optional data block. In an image that links the
 * forwarding (can3741_vcm_common.c) the board library's registry, which the host reads, is the
 * one that counts: every registration is made there too (a data block lies there), finds
 * search it and hand out the driver's twin of what they found, and status goes both ways. */
#include <stdlib.h>
#include <string.h>

#include "can3741_vcm_common.h"
#include "vtvcm.h"

#define ENTRIES 64

static vcm_module_descriptor_struct entries[ENTRIES];
static unsigned used;

#pragma weak can3741_common_register
#pragma weak can3741_common_find
#pragma weak can3741_common_status_set
#pragma weak can3741_common_status_get
static int forwarding(void) { return can3741_common_register != NULL; }

/* The driver's twin of a board library entry, made on first sight. */
static vcm_module_descriptor_struct *twin_of(void *common, const struct can3741_common_view *v, int32_t id) {
  for (unsigned k = 0; k < used; ++k)
    if (entries[k].common == common) return &entries[k];
  if (used == ENTRIES) return NULL;
  vcm_module_descriptor_struct *e = &entries[used++];
  memset(e, 0, sizeof *e);
  e->id = id;
  e->status = v->status;
  e->version_major = v->version_major, e->version_minor = v->version_minor;
  e->version_sub = v->version_sub, e->version_type = v->version_type;
  e->user_word = v->user_word;
  e->data = v->data, e->data_words = v->data_words, e->data_shared = 1;
  memcpy(e->name, v->name, sizeof e->name);
  e->common = common;
  return e;
}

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
  if (forwarding()) {
    uint32_t *block = NULL;
    e->common = can3741_common_register(id, parent ? parent->common : NULL, e->name, major, minor, sub, type,
                                        type_number, patch, user_word, data_words, &block);
    if (block) {
      free(e->data);
      e->data = block;
      e->data_shared = 1;
    }
  }
  return e;
}

vcm_module_descriptor_struct *can3741_vcm_next(const vcm_module_descriptor_struct *e) {
  unsigned at = e ? (unsigned)(e - entries) + 1u : 0u;
  return at < used ? &entries[at] : NULL;
}

vcm_module_descriptor_struct *vcm_module_find(int32_t id, const vcm_module_descriptor_struct *after) {
  if (forwarding()) {
    struct can3741_common_view v;
    void *c = can3741_common_find(id, after ? after->common : NULL, &v);
    return c ? twin_of(c, &v, id) : NULL;
  }
  for (vcm_module_descriptor_struct *e = can3741_vcm_next(after); e; e = can3741_vcm_next(e))
    if (e->id == id) return e;
  return NULL;
}

uint32_t vcm_module_status_get(const vcm_module_descriptor_struct *e) {
  if (e && e->common) return can3741_common_status_get(e->common);
  return e ? e->status : 0;
}

int vcm_module_status_set(vcm_module_descriptor_struct *e, uint32_t status) {
  if (!e) return 1;
  e->status = status;
  if (e->common) can3741_common_status_set(e->common, status);
  return 0;
}

void can3741_vcm_clear(void) {
  for (unsigned k = 0; k < used; ++k)
    if (!entries[k].data_shared) free(entries[k].data);
  used = 0;
}

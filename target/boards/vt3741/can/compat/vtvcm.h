/* The version registry as the CAN driver's sources see it: these names reach the driver's own
 * (can3741_vcm.c), renamed so that they never meet the board library's registry's symbols in
 * one image; an image forwards the driver's entries to that registry (can3741_vcm_common.c). */
#ifndef ZPR_CAN3741_COMPAT_VCM_H
#define ZPR_CAN3741_COMPAT_VCM_H

#ifdef __cplusplus
extern "C" {
#endif

#include <stdint.h>

#define VCM_ID_TORLIB 4357
enum { VCM_TYPE_ALPHA = 10, VCM_TYPE_BETA = 11, VCM_TYPE_RELEASE = 15 };

typedef struct vcm_module_descriptor_struct {
  int32_t id;
  uint32_t status;
  uint8_t version_major, version_minor, version_sub, version_type;
  uint16_t version_patch, version_type_number;
  uint32_t user_word;
  uint32_t *data; /* a data block of data_words 32-bit words, or null */
  uint32_t data_words;
  const struct vcm_module_descriptor_struct *parent;
  char name[40];
  void *common;    /* its twin in the board library's registry, when the image forwards */
  int data_shared; /* data is the twin's block, not the driver's own */
} vcm_module_descriptor_struct;

#define vcm_module_register can3741_vcm_register
#define vcm_module_find can3741_vcm_find
#define vcm_module_status_get can3741_vcm_status_get
#define vcm_module_status_set can3741_vcm_status_set

vcm_module_descriptor_struct *vcm_module_register(int32_t id, vcm_module_descriptor_struct *parent, const char *name,
                                                  uint8_t major, uint8_t minor, uint8_t sub, uint8_t type,
                                                  uint16_t type_number, uint16_t patch, uint32_t user_word,
                                                  uint32_t data_words);
/* The first entry with the id after `after` (null: from the start), in registration order. */
vcm_module_descriptor_struct *vcm_module_find(int32_t id, const vcm_module_descriptor_struct *after);
uint32_t vcm_module_status_get(const vcm_module_descriptor_struct *entry);
int vcm_module_status_set(vcm_module_descriptor_struct *entry, uint32_t status);
/* Next entry after e in registration order, whatever its id (null: the first). */
vcm_module_descriptor_struct *can3741_vcm_next(const vcm_module_descriptor_struct *e);
void can3741_vcm_clear(void);

#ifdef __cplusplus
}
#endif
#endif

/* Version registry: a tree of 88-byte entries in host-shared global memory, anchored in
 * the configuration block (header at offset 0x458). Every link and data-block reference
 * is a byte offset from the configuration block base, taken modulo 2^32 (global memory
 * lies below the block); 0 means none. */
#ifndef ZPR_VTVCM_H
#define ZPR_VTVCM_H

#include <stddef.h>
#include <stdint.h>

#include "vtvcm_board.h" /* the board library's root entry, VCM_ID_TORLIB */

#ifdef __cplusplus
extern "C" {
#endif

#define VCM_ID_REGISTRY 1001
#define VCM_ID_FIRMWARE 4160
#define VCM_VALID 0xA56BDCE7u
#define VCM_FORMAT_WORD 0x0107000Fu
#define VCM_NAME_LENGTH 32

/* Ascending with maturity, which matters because the type is the lowest byte of version_word on a
   little-endian processor: with equal major, minor and sub, a release (15) gives a larger word
   than a beta (11). */
enum { VCM_TYPE_ALPHA = 10, VCM_TYPE_BETA = 11, VCM_TYPE_RELEASE = 15 };
enum { VCM_KIND_MODULE = 0, VCM_KIND_REGISTRY = 1, VCM_KIND_ENGINE = 2, VCM_KIND_TOOL = 4, VCM_KIND_GROUP = 6 };
/* Separate bits, so one int can hold several relations: VCM_EQUAL | VCM_NEWER is 6. */
enum { VCM_OLDER = 1, VCM_EQUAL = 2, VCM_NEWER = 4 };

typedef struct vcm_header_struct {
  volatile uint32_t format_word;
  volatile uint32_t format_word2;
  volatile uint32_t entry_count;
  volatile uint32_t name_length;
  volatile uint32_t valid;
  volatile uint32_t root_offset;
} vcm_header_struct;

/* The field order and widths are the shared layout: 14 words (56 bytes) and the 32-byte name make
   the 88 bytes of an entry, so a new field or a longer name would shift what the host reads. */
typedef struct vcm_module_descriptor_struct {
  volatile int32_t id;
  volatile uint32_t status;
  /* On a little-endian processor such as x86 the major number lands in the top byte, so
     version_word orders by major, minor, sub, then type. Version 2.1.0 of type 15 reads as
     0x0201000F. */
  union {
    struct {
      volatile uint8_t version_type, version_sub, version_minor, version_major;
    };
    volatile uint32_t version_word;
  };
  /* Here the type number is the upper half on a little-endian processor and outweighs the patch:
     type number 3 with patch 5 reads as 0x00030005. */
  union {
    struct {
      volatile uint16_t version_patch, version_type_number;
    };
    volatile uint32_t version_word2;
  };
  volatile uint32_t reserved1;
  volatile uint32_t reserved2;
  volatile uint32_t next_sibling;
  volatile uint32_t first_child;
  volatile uint32_t chain_next;
  volatile uint32_t user_word;
  volatile uint32_t data_offset;
  volatile uint32_t data_size;
  volatile uint32_t entry_kind;
  volatile uint32_t reserved3;
  volatile char name[VCM_NAME_LENGTH];
} vcm_module_descriptor_struct;

typedef struct vcm_version_struct {
  uint32_t version_word;
  uint32_t version_word2;
} vcm_version_struct;

vcm_header_struct *vcm_header(void);
vcm_module_descriptor_struct *vcm_entry_at(uint32_t offset); /* null for 0 */
/* The difference wraps for addresses below the block: with a base of 0x00800000, address
   0x00700000 gives 0xFFF00000, and adding the base in 32 bits leads back to it. */
uint32_t vcm_offset_of(const volatile void *address);

/* The version parts come as unsigned but are stored narrower: major, minor, sub and type have 8
   bits each (up to 255), type_number and patch 16 bits (up to 65535). */
vcm_module_descriptor_struct *vcm_module_register(int32_t id, vcm_module_descriptor_struct *parent, const char *name,
                                                  unsigned major, unsigned minor, unsigned sub, unsigned type,
                                                  unsigned type_number, unsigned patch, uint32_t user_word,
                                                  uint32_t kind);
vcm_module_descriptor_struct *vcm_module_find(int32_t id, const vcm_module_descriptor_struct *after);
uint32_t vcm_module_status_get(const vcm_module_descriptor_struct *entry);
int vcm_module_status_set(vcm_module_descriptor_struct *entry, uint32_t status);
vcm_version_struct vcm_version_get(const vcm_module_descriptor_struct *entry);
int vcm_version_update(vcm_module_descriptor_struct *entry, unsigned major, unsigned minor, unsigned sub, unsigned type,
                       unsigned type_number, unsigned patch);
int vcm_version_compare(const vcm_module_descriptor_struct *entry, int flags, unsigned major, unsigned minor,
                        unsigned sub, unsigned type, unsigned type_number, unsigned patch);
/* text must hold VCM_VERSION_TEXT_MAX bytes. */
#define VCM_VERSION_TEXT_MAX 24
int vcm_version_print(char *text, unsigned major, unsigned minor, unsigned sub, unsigned type, unsigned type_number,
                      unsigned patch);
int vcm_module_version_print(char *text, const vcm_module_descriptor_struct *entry);
int vcm_memory_ptr_set(vcm_module_descriptor_struct *entry, void *address, uint32_t size);
void *vcm_memory_ptr_get(const vcm_module_descriptor_struct *entry);
int vcm_memory_update(vcm_module_descriptor_struct *entry, const void *source, uint32_t size);
void *vcm_cfg_malloc(size_t size);
void vcm_entry_changed(void);
void vcm_init(void);

#ifdef __cplusplus
}
#endif
#endif

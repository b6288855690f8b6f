/* The I/O board scan: identifies the board in one slot by its id register, puts it into
 * its start state and, when recording, writes its type (and firmware record) into the
 * scanner's slot list and its registry entries under the given parent. The exit path calls
 * it with recording off for every slot the core owns: only the start state is written. */
#ifndef ZPR_XPBSCAN_H
#define ZPR_XPBSCAN_H

#include <stdint.h>

#include "vtvcm.h"

#ifdef __cplusplus
extern "C" {
#endif

#define XPBSCAN_FW_RECORD_SIZE 12

/* The 32-byte firmware information of the CAN boards' readers. */
typedef struct xpbscan_fw_info {
  uint8_t version[4];  /* major, minor, sub, type as the registry packs them (type in byte 0) */
  uint32_t type_patch; /* type number << 16 | patch */
  uint32_t slave;      /* 1: the standard slave firmware */
  uint32_t extra;
  uint32_t user_major, user_minor, user_sub;
  uint32_t custom;
} xpbscan_fw_info;

int vIoBoardInitOrVcmRegister(uint32_t record, uint32_t slot_offset, uint32_t slot_list, uint32_t parent);
void init_icu_level_triggered(uint32_t slot_offset);
void generate_id_string(char *out, const char *prefix, uint32_t w1, uint32_t w2, uint32_t w3);
void generate_module_string(char *out, const char *prefix, uint32_t number);
/* Decodes a 16-bit slave firmware version word into version bytes {type, sub, minor,
 * major} (registry order) and gives the minor version. */
int xpbscan_dpmem_version_convert(uint32_t word, uint8_t version[4]);
int xpbscan_get_vt6230_fw_info(uint32_t slot_base, xpbscan_fw_info *out); /* 0 read, 1 time-out */
int xpbscan_get_vt6231_fw_info(uint32_t slot_base, xpbscan_fw_info *out);
int xpbscan_get_vt6222_fw_info(uint32_t slot_base, xpbscan_fw_info *out);
/* The VT6450's LIN firmware (version, slave flag, extra word = its burn count): 0 read,
 * 1 time-out. */
int xpbscan_get_vt6450_fw_info(uint32_t slot_base, xpbscan_fw_info *out);
/* The VT6442's and VT6461's firmware version words (0: no answer), and their 12-byte
 * firmware records in host-shared memory (null: no answer or no memory). */
uint32_t xpbscan_get_6442fw_version(uint32_t slot_base);
uint32_t xpbscan_get_6461fw_version(uint32_t slot_base);
uint32_t *xpbscan_6442_vcm_entry(uint32_t slot_base);
uint32_t *xpbscan_6461_vcm_entry(uint32_t slot_base);
/* A record's offset for the slot list (0 for none). */
int32_t xpbscan_record_offset(const uint32_t *record);
/* The id register read field by field until stable (unstable fields all ones). */
uint32_t xpbscan_stable_id(unsigned slot);

#ifdef __cplusplus
}
#endif
#endif

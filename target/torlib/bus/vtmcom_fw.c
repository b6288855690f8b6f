/* The slave firmware's 16-bit version word: printed, and published in the version
 * registry with a data block of the caller's values. */
#include <stdio.h>

#include "vtmcom.h"
#include "vtvcm.h"

/* Unpacks the version word into its fields, then prints them or registers them as a module that
   carries a five-word data block. Both public registration calls go through register_fw and
   attach_block, and they set a module's status to 1 only after both have succeeded. */
struct fw_version {
  unsigned major, minor, third, kind; /* kind: 1 beta, 2 alpha, else release */
};

/* Bits 11-15 hold major, 7-10 minor, 3-6 third and 1-2 kind; bit 0 is left out. 0x1192 gives 2, 3,
   2 and kind 1, which prints as 2.3.b2. */
static struct fw_version decode(uint32_t v) {
  return (struct fw_version){(v >> 11) & 0x1Fu, (v >> 7) & 0xFu, (v >> 3) & 0xFu, (v >> 1) & 0x3u};
}

int vtmcom_fw_version_print(char *buf, uint32_t version) {
  struct fw_version f = decode(version);
  /* The mask spans third and kind together, so a release with third 0 prints 2.3, while a beta
     with third 0 still prints 2.3.b0. */
  if (version & 0x7Eu)
    sprintf(buf, "%u.%u.%s%u", f.major, f.minor, f.kind == 1 ? "b" : f.kind == 2 ? "a" : "", f.third);
  else sprintf(buf, "%u.%u", f.major, f.minor);
  return (version & 1u) ? 0 : 1;
}

static vcm_module_descriptor_struct *register_fw(int32_t id, vcm_module_descriptor_struct *parent, const char *name,
                                                 uint32_t version) {
  struct fw_version f = decode(version);
  /* A beta or alpha passes 0 as the third version number and hands f.third over after the type
     code instead. */
  if (f.kind == 1 || f.kind == 2)
    return vcm_module_register(id, parent, name, f.major, f.minor, 0, f.kind == 1 ? 11 : 10, f.third, 0, 0, 0);
  return vcm_module_register(id, parent, name, f.major, f.minor, f.third, 15, 0, 0, 0, 0);
}

static int attach_block(vcm_module_descriptor_struct *e, uint32_t standard, uint8_t b3, uint8_t b2, uint8_t b1,
                        uint8_t b0, uint8_t h, uint8_t l, uint32_t value1, uint32_t value2) {
  uint32_t *block = vcm_cfg_malloc(20);
  if (!block) return 1;
  block[0] = standard;
  block[1] = value1;
  block[2] = value2;
  /* The casts come before the shifts because a uint8_t promotes to int, which 0x80 << 24 would
     overflow. */
  block[3] = (uint32_t)b3 << 24 | (uint32_t)b2 << 16 | (uint32_t)b1 << 8 | b0;
  block[4] = (uint32_t)h << 16 | l;
  vcm_memory_ptr_set(e, block, 20);
  return 0;
}

int vtmcom_fw_register_vcm(uint32_t version, int32_t id, const char *name, uint8_t b3, uint8_t b2, uint8_t b1,
                           uint8_t b0, uint8_t h, uint8_t l, uint32_t value1, uint32_t value2) {
  vcm_module_descriptor_struct *e = register_fw(id, NULL, name, version);
  if (!e || attach_block(e, 1, b3, b2, b1, b0, h, l, value1, value2)) return 1;
  vcm_module_status_set(e, 1);
  return 0;
}

int vtmcom_user_fw_register_vcm(uint32_t version, int32_t id, const char *name, unsigned user_major,
                                unsigned user_minor, unsigned user_sub, uint8_t b3, uint8_t b2, uint8_t b1, uint8_t b0,
                                uint8_t h, uint8_t l, uint32_t value1, uint32_t value2) {
  vcm_module_descriptor_struct *e =
      vcm_module_register(id, NULL, name, user_major, user_minor, user_sub, 0, 0, 0, 0, 0);
  if (!e) return 1;
  /* The firmware is registered as a child of the user's module, but the block hangs on the user's
     module. */
  vcm_module_descriptor_struct *base = register_fw(13311, e, "based on Vantor Firmware", version);
  if (!base || attach_block(e, 0, b3, b2, b1, b0, h, l, value1, value2)) return 1;
  vcm_module_status_set(e, 1);
  vcm_module_status_set(base, 1);
  return 0;
}

/* I/O board scan and start state: identification, the start-state writes per board type,
 * and (recording) the slot list pair and the registry entries with the CAN boards'
 * firmware. Every wait polls with a one-second time-out and ends the same way on a board
 * clock that stands still; a time-out only marks the entry (version 0, status 2). */
#include "xpbscan.h"

#include <stdio.h>
#include <string.h>

#include "vt583.h"
#include "vtstd.h"
#include "xpb.h"
#include "zpr_sim.h"

/* Finds out which board sits in one bus slot, puts it into its start state and, when recording,
   describes it in the slot list and the module registry. vIoBoardInitOrVcmRegister() fills a
   struct scan, decodes the type from the ID and hands the struct to the routine for that board
   family. Those routines write the registers first and register entries afterwards, so the same
   path serves a call that does not record. Registry helpers pass a null descriptor along quietly,
   which lets a failed or skipped parent drop its children without extra tests. */
#define ID_REG 0x3Cu
#define SHARED_BASE 0x07FF0000u

/* One slot's context for a single scan. base and fast are the slot's two address windows, and id
   is the filtered ID word. list and parent may be used only while record is set, because otherwise
   they can be null. */
struct scan {
  unsigned slot;
  uint32_t base, fast, id;
  int record;
  volatile int32_t *list;
  vcm_module_descriptor_struct *parent;
};

static uint32_t rd(const struct scan *s, uint32_t off) { return sim_reg_read32(s->base + off); }
/* The fence keeps later accesses behind this write, which matters where one register selects what
   the next access reaches, as with an address at +0x08 and its data at +0x04. */
static void wr(const struct scan *s, uint32_t off, uint32_t v) {
  sim_reg_write32(s->base + off, v);
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
}
/* Bits missing from the mask are cleared and none is ever set: a mask of 0x8 leaves at most bit 3. */
static void and_(const struct scan *s, uint32_t off, uint32_t mask) { wr(s, off, rd(s, off) & mask); }
static uint32_t fast_rd(const struct scan *s, uint32_t off) { return sim_reg_read32(s->fast + off); }

/* The slot offset selects both the address and one of the values: offset 0x30 is slot 3, giving
   base 0x110000C0 and slot * 8 = 24 as the second write. */
void init_icu_level_triggered(uint32_t slot_offset) {
  uint32_t base = 0x11000000u + (slot_offset & 0xF0u) * 4u;
  unsigned slot = (slot_offset >> 4) & 0xFu;
  /* Four writes in a row go to +0x1C, so only their position tells them apart; keep the order and
     the fence between them. */
  const uint32_t seq[][2] = {{0x18, 25}, {0x1C, slot * 8u}, {0x1C, 0}, {0x1C, 9}, {0x1C, 255}, {0x18, 10}};
  for (unsigned i = 0; i < 6; ++i) {
    sim_reg_write32(base + seq[i][0], seq[i][1]);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
  }
}

/* ---- identification ------------------------------------------------------------------ */

static uint32_t stable_field(unsigned slot, uint32_t mask) {
  /* A field that changes during the 20 repeated reads is returned as all ones. If both top nibbles
     are unsteady, the ID therefore starts with 0xFF, which the caller treats as an empty slot. */
  uint32_t first = xpb_id_register_read(slot) & mask;
  for (int i = 0; i < 20; ++i)
    if ((xpb_id_register_read(slot) & mask) != first) return mask;
  return first;
}

/* The three upper fields are tested separately, so one unsteady field leaves the others usable:
   0xED with a changing third byte becomes 0xEDFF and ends as an unknown fast-form board. The low
   16 bits are taken from a single read. */
uint32_t xpbscan_stable_id(unsigned slot) {
  uint32_t top = stable_field(slot, 0xF0000000u), second = stable_field(slot, 0x0F000000u);
  uint32_t third = stable_field(slot, 0x00FF0000u);
  return top | second | third | (xpb_id_register_read(slot) & 0xFFFFu);
}

/* ---- waits ----------------------------------------------------------------------------- */

/* 1 when (the register at addr & mask) became `want` within a second, else 0. */
static int wait_at(uint32_t addr, uint32_t mask, int want_set) {
  ts_timestamp_struct start, now, last;
  ts_timestamp_read(&start);
  last = start;
  /* The counter of polls without clock movement is the second way out: after 2^20 such polls in a
     row the wait fails even though no second was measured. One step of the clock resets it. */
  for (uint32_t still = 0; still < (1u << 20);) {
    uint32_t v = sim_reg_read32(addr) & mask;
    /* The register is tested before the time, so a condition that already holds succeeds at once.
       With several mask bits, a single set bit is enough for want_set; callers that need an exact
       pattern must check the value again. */
    if (want_set ? v != 0 : v == 0) return 1;
    ts_timestamp_read(&now);
    if (ts_timestamp_interval(&start, &now) > 1.0) return 0;
    if (now.macro == last.macro && now.micro == last.micro) ++still;
    else still = 0, last = now;
  }
  return 0;
}

static int wait_bits(const struct scan *s, uint32_t off, uint32_t mask, int want_set) {
  return wait_at(s->base + off, mask, want_set);
}

/* ---- names and versions -------------------------------------------------------------- */

static const char hexdigit[] = "0123456789ABCDEF";

/* The text always fits a registry name (32 bytes with the terminator). */
void generate_id_string(char *out, const char *prefix, uint32_t w1, uint32_t w2, uint32_t w3) {
  char text[VCM_NAME_LENGTH + 8];
  snprintf(text, sizeof text, "%.31s, ID 0x", prefix ? prefix : "");
  size_t n = strlen(text);
  /* The four digits are added only if they fit whole. ID 0xEDFF1234 with prefix "VTxxxx" gives
     "VTxxxx, ID 0xEDFF", the digits being bits 31 to 16. */
  if (n < 27) {
    text[n++] = hexdigit[w1 >> 28 & 0xFu];
    text[n++] = hexdigit[w2 >> 24 & 0xFu];
    text[n++] = hexdigit[w3 >> 20 & 0xFu];
    text[n++] = hexdigit[w3 >> 16 & 0xFu];
    text[n] = 0;
  }
  snprintf(out, VCM_NAME_LENGTH, "%s", text);
}

/* Prefix "COM Module" and number 6455 give "COM Module VT6455"; a null prefix counts as empty. */
void generate_module_string(char *out, const char *prefix, uint32_t number) {
  snprintf(out, VCM_NAME_LENGTH, "%.24s VT%u", prefix ? prefix : "", (unsigned)(number & 0xFFFFu));
}

/* Unpacks bits 11-15 as major, 7-10 as minor, 3-6 as the low number and 1-2 as the kind; bit 0 is
   left to the callers as the slave flag. Word 0x1299 gives 2.5.3 of kind 0. The low number is kept
   for kind 0 alone. The bytes are stored with major last, the order the firmware records are
   packed in. */
int xpbscan_dpmem_version_convert(uint32_t word, uint8_t version[4]) {
  unsigned kind = word >> 1 & 3u, low = word >> 3 & 0xFu;
  unsigned minor = word >> 7 & 0xFu, major = word >> 11 & 0x1Fu;
  version[3] = (uint8_t)major;
  version[2] = (uint8_t)minor;
  if (kind == 0) {
    version[1] = (uint8_t)low;
    version[0] = VCM_TYPE_RELEASE;
  } else {
    version[1] = 0;
    if (kind == 1) version[0] = VCM_TYPE_BETA;
    else if (kind == 2) version[0] = VCM_TYPE_ALPHA;
  }
  return (int)minor;
}

/* Bit 0 belongs to neither number: 0x0604 yields major 3 and minor 2. */
static void revision(uint32_t id, unsigned *major, unsigned *minor) {
  *major = (id & 0xFE00u) >> 9;
  *minor = (id & 0x1FEu) >> 1;
}

/* ---- registry ------------------------------------------------------------------------ */

static vcm_module_descriptor_struct *entry(const struct scan *s, int32_t id, const char *name, unsigned major,
                                           unsigned minor, unsigned sub, unsigned kind, uint32_t user) {
  /* This is where a non-recording scan stops short of the registry, so callers have to expect
     null. Kind 4 entries get the release type, others type 0. */
  if (!s->record) return NULL;
  return vcm_module_register(id, s->parent, name, major, minor, sub, kind == 4 ? VCM_TYPE_RELEASE : 0, 0, 0, user,
                             kind);
}

/* A data block for an entry; nothing is copied when either allocation failed. */
static void attach(vcm_module_descriptor_struct *e, const void *data, uint32_t size) {
  if (!e) return;
  void *block = vcm_cfg_malloc(size);
  if (!block) return;
  /* Callers pass local variables, so the entry has to point at this copy and not at data. */
  memcpy(block, data, size);
  vcm_memory_ptr_set(e, block, size);
}

static void plain_entry(const struct scan *s, int32_t id, const char *name) {
  vcm_module_descriptor_struct *e = entry(s, id, name, 0, 0, 0, 6, s->base);
  if (e) vcm_module_status_set(e, 1);
}

/* Status 1 is set here as the normal case; a caller that saw a time-out overwrites it with 2
   afterwards. */
static vcm_module_descriptor_struct *revision_entry(const struct scan *s, int32_t id, const char *name) {
  unsigned major, minor;
  revision(s->id, &major, &minor);
  vcm_module_descriptor_struct *e = entry(s, id, name, major, minor, 0, 4, s->fast);
  if (e) vcm_module_status_set(e, 1);
  return e;
}

/* ---- CAN firmware readers ------------------------------------------------------------- */

static uint32_t dp_read(uint32_t base, uint32_t address) {
  /* The address register is shared by all cell accesses, so the select and the read belong
     together; another access in between would redirect the read. */
  sim_reg_write32(base + 0x08, address);
  return sim_reg_read32(base + 0x04);
}

/* Restarts the CAN firmware and waits for it to publish its version. It returns 0 with out filled,
   or 1 if no version came. On both ways out bit 22 of +0x0C is cleared again, so the firmware does
   not go on running after the call. */
static int can_fw_info(uint32_t base, xpbscan_fw_info *out) {
  struct scan s = {.base = base};
  wr(&s, ID_REG, 1);
  wr(&s, 0x08, 0x8005F);
  wr(&s, 0x04, 0x5A000000u);
  for (int i = 0; i < 30; ++i) (void)rd(&s, 0x00);
  wr(&s, 0x0C, 0);
  /* The cells are cleared while the run bit is off; otherwise a version left from an earlier run
     would be taken for a fresh answer. */
  for (uint32_t a = 0x40002; a <= 0x40008; ++a) {
    wr(&s, 0x08, a);
    wr(&s, 0x04, 0);
  }
  memset(out, 0, sizeof *out);
  /* Preset for the time-out path, where the version stays 0; a real answer replaces it with bit 0
     of the version word. */
  out->slave = 1;
  wr(&s, 0x0C, rd(&s, 0x0C) | 0x400000u);
  uint32_t word = 0;
  int got = 0;
  for (int i = 0; i < 200000 && !got; ++i) {
    /* Two equal, nonzero reads are required, so a word caught while it is changing is not
       accepted. The limit here is a number of polls and not a time. */
    uint32_t a = dp_read(base, 0x40002) & 0xFFFFu, b = dp_read(base, 0x40002) & 0xFFFFu;
    if (a == b && a != 0) word = a, got = 1;
  }
  if (!got) {
    wr(&s, 0x0C, rd(&s, 0x0C) & ~0x400000u);
    return 1;
  }
  /* These cells are read before the run bit is cleared below. The last value joins two 16-bit
     cells, with 0x40008 as the upper half: 1 and 2 give 0x00010002. */
  out->user_major = dp_read(base, 0x40003) & 0xFFFFu;
  out->user_minor = dp_read(base, 0x40004) & 0xFFFFu;
  out->user_sub = dp_read(base, 0x40005) & 0xFFFFu;
  out->custom = dp_read(base, 0x40006) & 0xFFFFu;
  out->extra = (dp_read(base, 0x40008) & 0xFFFFu) << 16 | (dp_read(base, 0x40007) & 0xFFFFu);
  wr(&s, 0x0C, rd(&s, 0x0C) & ~0x400000u);
  xpbscan_dpmem_version_convert(word, out->version);
  out->slave = word & 1u;
  return 0;
}

/* The three boards use the same cells and the same run bit, so one reader serves them all; what
   differs is the naming in can_boards. */
int xpbscan_get_vt6230_fw_info(uint32_t base, xpbscan_fw_info *out) { return can_fw_info(base, out); }
int xpbscan_get_vt6231_fw_info(uint32_t base, xpbscan_fw_info *out) { return can_fw_info(base, out); }
int xpbscan_get_vt6222_fw_info(uint32_t base, xpbscan_fw_info *out) { return can_fw_info(base, out); }

struct can_names {
  int32_t board_id;
  const char *board;
  int32_t slave_id, user_id, custom_id;
  const char *slave, *user, *custom;
};

/* The order is fixed by the caller, which picks index 0, 1 or 2 from the third ID field: 0x00,
   0x06 and 0x09. */
static const struct can_names can_boards[] = {
    {16392, "VT6230", 13057, 13057, 13057, "VT6230 CAN slave firmware", "VT6230 CAN user firmware",
     "VT6230 CAN custom firmware"},
    {16417, "VT6231", 13062, 13063, 13064, "VT6231 CAN slave firmware", "VT6231 CAN user firmware",
     "VT6231 CAN custom firmware"},
    {16419, "VT6222", 13066, 13067, 13068, "VT6222 CAN slave firmware", "VT6222 CAN user firmware",
     "VT6222 CAN custom firmware"},
};

static vcm_module_descriptor_struct *child(vcm_module_descriptor_struct *parent, int32_t id, const char *name,
                                           const uint8_t v[4], uint32_t type_number, uint32_t user) {
  /* A null parent ends the chain here, so entries below a board that was not registered are
     dropped and not hung elsewhere. */
  if (!parent) return NULL;
  vcm_module_descriptor_struct *e =
      vcm_module_register(id, parent, name, v[3], v[2], v[1], v[0], type_number, 0, user, 4);
  if (e) vcm_module_status_set(e, 1);
  return e;
}

static void can_board(struct scan *s, const struct can_names *n) {
  /* Clears the low three bits and keeps the rest, before the ICU is programmed. */
  and_(s, 0x0C, ~7u);
  init_icu_level_triggered(s->slot * 16u);
  /* At exit only the start state: the firmware keeps running undisturbed. */
  if (!s->record) return;
  xpbscan_fw_info info;
  int timed_out = can_fw_info(s->base, &info);
  vcm_module_descriptor_struct *board = revision_entry(s, n->board_id, n->board);
  /* The firmware record the host reads through the slot list. */
  uint32_t *rec = vcm_cfg_malloc(XPBSCAN_FW_RECORD_SIZE);
  /* Byte 3 of the first word is the major version and byte 0 the release type. The list holds two
     cells per slot, so slot 3 uses cells 6 and 7; the second gets the record's distance from
     SHARED_BASE and stays 0 if there was no memory. */
  if (rec) {
    rec[0] = (uint32_t)info.version[3] << 24 | (uint32_t)info.version[2] << 16 | (uint32_t)info.version[1] << 8 |
             info.version[0];
    rec[1] = info.type_patch;
    rec[2] = info.slave;
    s->list[2 * s->slot + 1] = (int32_t)((uint32_t)(uintptr_t)rec - SHARED_BASE);
  }
  uint32_t block[5] = {info.slave, s->fast, info.extra, 0, 0};
  vcm_module_descriptor_struct *fw;
  /* The time-out must be tested first, since info.slave is also 1 in that case and would pass for
     a real slave firmware. */
  if (timed_out) {
    static const uint8_t none[4] = {0, 0, 0, 0};
    fw = child(board, n->slave_id, n->slave, none, 0, 0);
    if (fw) vcm_module_status_set(fw, 2);
  } else if (info.slave) {
    fw = child(board, n->slave_id, n->slave, info.version, 0, 0);
  } else if (info.custom == 0) {
    /* User firmware shows its own version from the user cells, and the firmware it was built on
       goes below it as a child. */
    const uint8_t user[4] = {VCM_TYPE_RELEASE, (uint8_t)info.user_sub, (uint8_t)info.user_minor,
                             (uint8_t)info.user_major};
    fw = child(board, n->user_id, n->user, user, 0, 0);
    child(fw, 13311, "based on Vantor Firmware", info.version, 0, 0);
  } else {
    fw = child(board, n->custom_id, n->custom, info.version, 0, 0);
  }
  attach(fw, block, sizeof block);
}

/* The VT6442's and VT6461's slave firmware under the board entry, its record in the slot
 * list; a firmware that never answered leaves an entry with version 0 and status 2. */
static void slave_firmware(struct scan *s, vcm_module_descriptor_struct *board, int type) {
  const int can = type == XPB_VT6442;
  uint32_t *rec = can ? xpbscan_6442_vcm_entry(s->base) : xpbscan_6461_vcm_entry(s->base);
  s->list[2 * s->slot + 1] = xpbscan_record_offset(rec);
  uint8_t v[4] = {0, 0, 0, 0};
  /* Takes the packed word apart again, lowest byte first, so v[0] is the type and v[3] the major
     version. Without a record v stays 0 and the slave flag defaults to 1. */
  if (rec)
    for (int i = 0; i < 4; ++i) v[i] = (uint8_t)(rec[0] >> (8 * i));
  const uint32_t slave = rec ? rec[2] : 1u;
  vcm_module_descriptor_struct *fw =
      child(board, can ? 13058 : 13059, can ? "VT6442 CAN slave firmware" : "VT6461 slave firmware", v, 0,
            can || !rec ? 0u : rec[2]);
  if (fw && !rec) vcm_module_status_set(fw, 2);
  const uint32_t block[5] = {slave, s->base, 0, 0, 0};
  attach(fw, block, sizeof block);
}

/* ---- the start state per board ------------------------------------------------------- */

static void icu(const struct scan *s) { init_icu_level_triggered(s->slot * 16u); }

static void vt6511_entry(const struct scan *s, int32_t id, const char *name) {
  /* A zero byte in ID bits 16-23 means fixed version 2.0 and no wait. Otherwise that byte is the
     major version, and +0x38 supplies the rest once bit 6 of +0x14 is set: 0x0105 gives minor 1,
     sub 5. */
  if ((s->id >> 16 & 0xFFu) == 0) {
    vcm_module_descriptor_struct *e = entry(s, id, name, 2, 0, 0, 4, s->base);
    if (e) vcm_module_status_set(e, 1);
    return;
  }
  int ready = wait_bits(s, 0x14, 1u << 6, 1);
  uint32_t v = ready ? rd(s, 0x38) : 0;
  vcm_module_descriptor_struct *e = entry(s, id, name, s->id >> 16 & 0xFFu, v >> 8 & 0xFFu, v & 0xFFu, 4, s->base);
  uint32_t block = (s->id >> 1) & 0xFFu;
  attach(e, &block, sizeof block);
  if (e) vcm_module_status_set(e, ready ? 1 : 2);
}

static void vt6242_entry(const struct scan *s, int32_t id, const char *name) {
  uint32_t c = rd(s, 0x0C);
  /* A version byte below 3 or an all-ones read carries no usable version, so the board gets an
     entry without one. With 0x00020400 the major version is 4 and the sub version 2. */
  if ((c >> 8 & 0xFFu) < 3 || c == 0xFFFFFFFFu) {
    plain_entry(s, id, name);
    return;
  }
  and_(s, 0x08, 0xFFF8FFFFu);
  vcm_module_descriptor_struct *e =
      entry(s, id, name, c >> 8 & 0xFFu, (s->id >> 1) & 0xFFu, c >> 16 & 0xFFu, 4, s->base);
  uint32_t block = rd(s, 0x24);
  attach(e, &block, sizeof block);
  if (e) vcm_module_status_set(e, 1);
}

/* The switch runs on every call and the entries follow only when recording. The masks name the
   bits that survive, so a bit added to a board's start state has to be written and not merely
   added to its mask. */
static void slot_board(struct scan *s, int type, int32_t entry_id) {
  char name[XPB_NAME_LENGTH];
  xpb_board_name_from_type_get(type, name);
  switch (type) {
    case XPB_VT6411: and_(s, 0x10, 0x8), icu(s); break;
    case XPB_VT6201: and_(s, 0x14, 0xFFFFF), icu(s); break;
    case XPB_VT6301:
      wr(s, 0x14, (rd(s, 0x14) & 0x3FF7FFFu) | 0x1F0000u);
      wr(s, 0x20, 0x8000000u);
      icu(s);
      break;
    case XPB_VT6202: and_(s, 0x0C, 0xFF), icu(s); break;
    case XPB_VT6401: and_(s, 0x04, 0xFF), icu(s); break;
    case XPB_VT6221:
      and_(s, 0x14, 0x830000u);
      /* The sweep zeroes 0x00-0x0C and 0x20-0x2C. It leaves out 0x14, masked just before, and
         0x10, which gets its own value next. */
      for (uint32_t off = 0x00; off <= 0x2C; off += 4)
        if (off != 0x10 && off != 0x14 && off != 0x18 && off != 0x1C) wr(s, off, 0);
      wr(s, 0x10, 0x600000u);
      icu(s);
      break;
    case XPB_VT6441: and_(s, 0x20, 0x1FFF), icu(s); break;
    case XPB_VT6203: wr(s, 0x0C, 0), icu(s); break;
    case XPB_VT6461: and_(s, 0x30, 0xFFF8), icu(s); break;
    case XPB_VT6420: and_(s, 0x0C, 0xF8), icu(s); break;
    case XPB_VT6501: and_(s, 0x28, 0x8), icu(s); break;
    case XPB_VT6511: and_(s, 0x14, 0x18), icu(s); break;
    case XPB_VT6213:
      wr(s, 0x0C, rd(s, 0x0C) | 0xFFu);
      wr(s, 0x10, 0x100);
      /* Writes 0x30 to 0x3D to the same register, followed by 0xBF. This board is the one case
         with start-state writes that leaves the ICU alone. */
      for (uint32_t n = 0; n <= 13; ++n) wr(s, 0x14, n | 0x30u);
      wr(s, 0x14, 0xBF);
      for (int i = 0; i < 16; ++i) wr(s, 0x00, 0);
      wr(s, 0x04, 0xFF);
      break;
    case XPB_VT6242:
      wr(s, ID_REG, 1);
      and_(s, 0x0C, 0x18);
      icu(s);
      break;
    case XPB_VT6402: and_(s, 0x0C, 0x18), icu(s); break;
    /* Within the low byte just bits 3-5 survive, and the upper bits are untouched: 0x12FF becomes
       0x1238. */
    case XPB_VT6403: wr(s, 0x10, (rd(s, 0x10) & ~0xFFu) | (rd(s, 0x10) & 0x38u)), icu(s); break;
    case XPB_VT6442: and_(s, 0x10, 0x78), icu(s); break;
    case XPB_VT6521: icu(s); break;
    case XPB_VT6471: wr(s, 0x38, 0), icu(s); break;
    default: break; /* no start state */
  }
  if (!s->record) return;
  if (type == XPB_VT6511) {
    vt6511_entry(s, entry_id, name);
    return;
  }
  if (type == XPB_VT6242) {
    vt6242_entry(s, entry_id, name);
    return;
  }
  /* Kind 6 with version 0 is the default; a board whose registers reveal a version switches to
     kind 4 below. */
  unsigned major = 0, minor = 0, kind = 6;
  if (type == XPB_VT6401 && !(s->id >> 24 & 3u)) major = 3, kind = 4;
  if (type == XPB_VT6212) {
    /* 0xF is excluded because it is also what stable_field() returns for an unsteady nibble; 0
       means no version is given. */
    unsigned second = s->id >> 24 & 0xFu;
    if (second != 0 && second != 0xF) major = second, minor = s->id >> 16 & 0x3Fu, kind = 4;
  }
  if (type == XPB_VT6501 && (s->id & 0xFu) == 6) major = 6, kind = 4;
  if (type == XPB_VT6402) {
    unsigned top = rd(s, 0x0C) >> 28;
    if (top == 8 || top == 9) major = top == 8 ? 4 : 5, kind = 4;
  }
  vcm_module_descriptor_struct *e = entry(s, entry_id, name, major, minor, 0, kind, s->base);
  if (e) vcm_module_status_set(e, 1);
  /* Must come after the entry, which becomes the parent of the firmware's entry. */
  if (type == XPB_VT6442 || type == XPB_VT6461) slave_firmware(s, e, type);
}

static void vt6430(struct scan *s) {
  wr(s, 0x34, 4);
  int simple = 1;
  /* One register with any of bits 5-7 set is enough to make this the full VT6430; all four must
     have them clear for the S type. The type in the slot list is then written again to match. */
  for (uint32_t off = 0; off <= 0x0C; off += 4) simple &= (rd(s, off) & 0xE0u) == 0;
  if (simple) wr(s, 0x38, 0);
  icu(s);
  if (s->record) s->list[2 * s->slot] = simple ? XPB_VT6430S : XPB_VT6430;
  plain_entry(s, simple ? 16406 : 16405, simple ? "VT6430S" : "VT6430");
}

static void unknown(struct scan *s, int fast, int start_state) {
  if (start_state) and_(s, 0x0C, ~7u), icu(s);
  if (!s->record) return;
  /* 0 marks a board that is there but not recognised, as opposed to the -1 that an empty slot
     keeps. */
  s->list[2 * s->slot] = 0;
  char name[VCM_NAME_LENGTH];
  generate_id_string(name, "VTxxxx", s->id, s->id, s->id);
  unsigned major, minor;
  revision(s->id, &major, &minor);
  vcm_module_descriptor_struct *e =
      fast ? entry(s, 16384, name, major, minor, 0, 4, s->fast) : entry(s, 16384, name, 0, 0, 0, 6, s->base);
  if (e) vcm_module_status_set(e, 1);
}

/* The LIN board's firmware under its entry; the driver rewrites the block when it starts
 * the board. */
static void lin_firmware(const struct scan *s, vcm_module_descriptor_struct *board) {
  xpbscan_fw_info info;
  /* On a time-out the reader has already zeroed info, so the entry is made with version 0 and then
     given status 2. */
  const int timed_out = xpbscan_get_vt6450_fw_info(s->base, &info);
  vcm_module_descriptor_struct *fw = child(board, 13060, "VT6450 LIN slave firmware", info.version, 0, 0);
  if (fw && timed_out) vcm_module_status_set(fw, 2);
  const uint32_t block[5] = {info.slave, s->fast, info.extra, 0, 0};
  attach(fw, block, sizeof block);
}

/* The top byte is ignored: 0x00010203 becomes release 1.2.3. */
static void version_bytes(uint32_t w, uint8_t v[4]) {
  v[0] = VCM_TYPE_RELEASE;
  v[1] = (uint8_t)w;
  v[2] = (uint8_t)(w >> 8);
  v[3] = (uint8_t)(w >> 16);
}

/* The VT6522's FPGA: its board entry waits for the configuration to end; once it has, the
 * FPGA's version and description and the piggy-back module's version below it. */
static void vt6522_entry(const struct scan *s, int32_t id, const char *name) {
  static const uint8_t none[4] = {0, 0, 0, 0};
  /* Here the wait is for the bit to clear. If it does not, the entry keeps version 0.0 and status
     2, and the fast window is not read. */
  const int ready = wait_bits(s, 0x0C, 1u << 4, 0);
  unsigned major = 0, minor = 0;
  if (ready) revision(s->id, &major, &minor);
  vcm_module_descriptor_struct *e = entry(s, id, name, major, minor, 0, 4, s->fast);
  char fpga[16] = "XC3S4000";
  attach(e, fpga, sizeof fpga);
  if (!e) return;
  vcm_module_status_set(e, ready ? 1 : 2);
  if (!ready) return;
  /* The fast-form reads below are bracketed by writing 0 and then 1 to this register; a return
     added in between would leave the board switched over. */
  wr(s, ID_REG, 0);
  uint8_t v[4];
  version_bytes(fast_rd(s, 0x210810), v);
  uint32_t text[64];
  for (unsigned i = 0; i < 64; ++i) text[i] = fast_rd(s, 0x210700 + 4 * i);
  attach(child(e, 16422, "FPGA Firmware Version", v, 0, 0), text, sizeof text);
  /* The wait ends as soon as one of the two bits is set, so the value is read again and counts as
     a module only if both are. */
  const int fitted = wait_at(s->fast + 0x21080C, 3u << 28, 1);
  const uint32_t piggy = fast_rd(s, 0x21080C);
  wr(s, ID_REG, 1);
  if (fitted && (piggy >> 28 & 3u) == 3u) version_bytes(piggy, v);
  child(e, 16421, "Piggy-Back Module", fitted && (piggy >> 28 & 3u) == 3u ? v : none, 0, 0);
}

/* A child with a version word's bytes 16-23, 8-15, 0-7 and patch 24-29 (all 0 for none). */
static vcm_module_descriptor_struct *versioned(vcm_module_descriptor_struct *parent, int32_t id, const char *name,
                                               const uint32_t *w, uint32_t kind) {
  if (!parent) return NULL;
  const uint32_t v = w ? *w : 0;
  vcm_module_descriptor_struct *e = vcm_module_register(id, parent, name, v >> 16 & 0xFFu, v >> 8 & 0xFFu, v & 0xFFu,
                                                        kind == 4 ? VCM_TYPE_RELEASE : 0, 0, v >> 24 & 0x3Fu, 0, kind);
  if (e) vcm_module_status_set(e, 1);
  return e;
}

/* The VT6523: its FPGA's configuration (+0x20: bit 0 busy, bit 7 a fault, bit 8 loaded),
 * the application's version and description once loaded, and its piggy-back module. */
static void vt6523_entry(const struct scan *s, int32_t id, const char *name) {
  /* busy means that bit 0 was still set after the wait. The fault and loaded tests are chained
     behind it, so a busy or faulty board does not cost another second of waiting for bit 8. */
  const int busy = !wait_bits(s, 0x20, 1u, 0);
  unsigned major, minor;
  revision(s->id, &major, &minor);
  vcm_module_descriptor_struct *e = entry(s, id, name, major, minor, 0, 4, s->fast);
  char part[16] = "unknown";
  if (major == 1) snprintf(part, sizeof part, "XC5VLX85T");
  else if (major == 2 || major == 3) snprintf(part, sizeof part, "XC5VSX95T");
  else if (major == 4) snprintf(part, sizeof part, "XC5VLX50T");
  attach(e, part, sizeof part);
  if (!e) return;
  vcm_module_status_set(e, busy ? 2 : 1);
  const int fault = !busy && (rd(s, 0x20) & 0x80u);
  const int loaded = !busy && !fault && wait_bits(s, 0x20, 1u << 8, 1);
  /* 256 bytes of description followed by 20 for the "0x" and 16 digits, which need 19 with the
     terminator. */
  char app[276];
  memset(app, 0, sizeof app);
  if (loaded) {
    wr(s, ID_REG, 0);
    const uint32_t v = fast_rd(s, 0x200);
    versioned(e, 16428, "FPGA Firmware Version", &v, 4);
    for (unsigned i = 0; i < 64; ++i) {
      const uint32_t w = fast_rd(s, 4 * i);
      memcpy(app + 4 * i, &w, 4);
    }
    snprintf(app + 256, 20, "0x%08X%08X", (unsigned)fast_rd(s, 0x1C0), (unsigned)fast_rd(s, 0x1C4));
    wr(s, ID_REG, 1);
  } else {
    versioned(e, 16428, "FPGA Firmware Version", NULL, 4);
    if (!busy && !fault) vcm_module_status_set(e, 2);
    snprintf(app, 256, "No FPGA application loaded.");
    snprintf(app + 256, 20, "0x%08X%08X", 0u, 0u);
  }
  attach(versioned(e, 16429, "FPGA Application", NULL, 6), app, sizeof app);
  const int answered = wait_bits(s, 0x34, 3u << 30, 1);
  const uint32_t piggy = rd(s, 0x34);
  /* Either top bit ends the wait, but only the pattern 2 counts as a fitted module; 1 and 3 are
     registered with version 0. */
  const int fitted = answered && (piggy >> 30) == 2u;
  versioned(e, 16427, "Piggy-Back Module", fitted ? &piggy : NULL, 4);
}

#define COM_MODULE_VT6455 6455u

/* The VT6475's four module positions, each selected by its bit of +0x0C while probed; the
 * probe runs at exit too (it leaves every position deselected), entries only when recording. */
static void com_modules(const struct scan *s, vcm_module_descriptor_struct *board) {
  wr(s, ID_REG, 0);
  for (uint32_t p = 0; p < 4; ++p) {
    /* Positions are 0x10000 apart: p = 2 is probed at 0x2FFF0 and selected by bit 5. */
    const uint32_t at = 0xFFF0u + p * 0x10000u;
    wr(s, 0x0C, rd(s, 0x0C) | 1u << (3 + p));
    /* Writing 0xFFFF first makes sure that a later 6455 is the module's own answer and not a value
       left over from the write. */
    sim_reg_write16(s->fast + at, 0xFFFF);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    const uint32_t module = sim_reg_read16(s->fast + at), v = sim_reg_read16(s->fast + at + 8);
    /* Deselected before the test below can skip the rest, so no position stays selected while the
       next is probed. */
    wr(s, 0x0C, rd(s, 0x0C) & ~(1u << (3 + p)));
    if (!board || module != COM_MODULE_VT6455) continue;
    char name[VCM_NAME_LENGTH];
    generate_module_string(name, "COM Module", module);
    /* A version of 0x0123 reads as 1.2.3. The user value below carries the position above the
       module number: 6455 at position 2 gives 0x21937. */
    const uint8_t version[4] = {VCM_TYPE_RELEASE, (uint8_t)(v & 0xFu), (uint8_t)(v >> 4 & 0xFu), (uint8_t)(v >> 8)};
    child(board, 16425, name, version, 0, module | p << 16);
  }
  wr(s, ID_REG, 1);
}

/* Fast-form boards (0xED00 ..): +0x0C low bits cleared, ICU inactive, revision entry. */
static void fast_board(struct scan *s, int type, int32_t entry_id) {
  char name[XPB_NAME_LENGTH];
  xpb_board_name_from_type_get(type, name);
  if (type == XPB_VT6421) and_(s, 0x0C, 0x770);
  else if (type == XPB_VT6450) and_(s, 0x0C, 0x78);
  else and_(s, 0x0C, ~7u);
  icu(s);
  if (type == XPB_VT6404) {
    /* The sub version lies in the fast window, so it is fetched between the two writes to ID_REG;
       bits 16-22 are used. */
    wr(s, ID_REG, 0);
    uint32_t w = fast_rd(s, 0x51C);
    wr(s, ID_REG, 1);
    unsigned major, minor;
    revision(s->id, &major, &minor);
    vcm_module_descriptor_struct *e = entry(s, entry_id, name, major, minor, w >> 16 & 0x7Fu, 4, s->fast);
    if (e) vcm_module_status_set(e, 1);
    return;
  }
  if (type == XPB_VT6522 || type == XPB_VT6523) {
    if (s->record) (type == XPB_VT6522 ? vt6522_entry : vt6523_entry)(s, entry_id, name);
    return;
  }
  if (type == XPB_VT6474 || type == XPB_VT6204) {
    /* This wait also runs when nothing is recorded; its result just changes the status of an
       entry. */
    int ready = wait_bits(s, 0x0C, 1u << 4, 1);
    vcm_module_descriptor_struct *e = revision_entry(s, entry_id, name);
    if (e && !ready) vcm_module_status_set(e, 2);
    return;
  }
  vcm_module_descriptor_struct *e = revision_entry(s, entry_id, name);
  /* e is null when not recording, which keeps the LIN firmware from being restarted on such a
     call. */
  if (type == XPB_VT6450 && e) lin_firmware(s, e);
  if (type == XPB_VT6475) com_modules(s, e);
}

struct fast_row {
  uint32_t key;
  int type;
  int32_t entry;
};

/* key is the upper half of the ID. A board not listed here ends in unknown(), so a new one needs a
   row and, if its start state differs, a case in fast_board(). */
static const struct fast_row fast_rows[] = {
    {0xED01, XPB_VT6421, 16404}, {0xED03, XPB_VT6450, 16414}, {0xED04, XPB_VT6472, 16416}, {0xED05, XPB_VT6473, 16415},
    {0xED08, XPB_VT6204, 16418}, {0xED0A, XPB_VT6474, 16423}, {0xED0C, XPB_VT6522, 16420}, {0xED0D, XPB_VT6475, 16424},
    {0xED0E, XPB_VT6404, 16430}, {0xED0F, XPB_VT6523, 16426},
};

/* Indexed directly by type number, so the positions must not shift; 0, 14 and 15 are fillers. It
   has to reach up to XPB_VT6521, the highest type looked up here. */
static const int32_t slot_entries[] = {0,     16401, 16385, 16396, 16388, 16386, 16398, 16391, 16402,
                                       16389, 16393, 16407, 16387, 16409, 0,     0,     16403, 16411,
                                       16412, 16390, 16395, 16394, 16399, 16397, 16400, 16408, 16413};

/* Scans one slot; offset 0x30 means slot 3. Recording needs both record and slot_list to be
   nonzero, otherwise just the start state is written. The result is 0 on every path, so problems
   show up in the entries and not in the return value. */
int vIoBoardInitOrVcmRegister(uint32_t record, uint32_t slot_offset, uint32_t slot_list, uint32_t parent) {
  struct scan s = {.slot = (slot_offset >> 4) & 0xFu, .record = record != 0 && slot_list != 0};
  s.base = xpb_slot_form_base(s.slot);
  s.fast = xpb_fast_form_base(s.slot);
  s.list = (volatile int32_t *)(uintptr_t)slot_list;
  s.parent = (vcm_module_descriptor_struct *)(uintptr_t)parent;
  /* Preset before the ID is read, so an empty slot leaves with -1 and no firmware record. */
  if (s.record) s.list[2 * s.slot] = -1, s.list[2 * s.slot + 1] = 0;
  s.id = xpbscan_stable_id(s.slot);
  unsigned top = s.id >> 28, second = s.id >> 24 & 0xFu, third = s.id >> 16 & 0xFFu;
  /* A leading 0 or 0xFF means no board; nothing is written to the slot. */
  if (top == 0 || (top == 0xF && second == 0xF)) return 0;
  int type = 0;
  /* Top nibbles 1 to 0xD are the type itself. Under 0xE the second nibble decides: 0xE3 gives
     XPB_VT6420 + 3, and 0xED goes on to the third field. */
  if (top >= 1 && top <= 0xD) type = (int)top;
  else if (top == 0xF) type = XPB_VT6430;
  else if (second <= 0xA) type = XPB_VT6420 + (int)second;
  else if (second == 0xC) type = XPB_VT6471;
  if (s.record && type > 0) s.list[2 * s.slot] = type;
  if (type == XPB_VT6430) {
    vt6430(&s);
  } else if (type > 0 && type <= XPB_VT6521) {
    slot_board(&s, type, slot_entries[type]);
  } else if (type == XPB_VT6471) {
    slot_board(&s, type, 16410);
  } else if (top == 0xE && second == 0xD) {
    if (third == 0x00 || third == 0x06 || third == 0x09) {
      int t = third == 0 ? XPB_VT6230 : third == 6 ? XPB_VT6231 : XPB_VT6222;
      if (s.record) s.list[2 * s.slot] = t;
      can_board(&s, &can_boards[third == 0 ? 0 : third == 6 ? 1 : 2]);
      return 0;
    }
    if (third == 0x10) {
      /* This board has no start state, so a call without recording has nothing to do. */
      if (!s.record) return 0;
      s.list[2 * s.slot] = XPB_VT583;
      uint32_t ports[VT583_PORT_INFO_WORDS] = {0};
      vt583_get_port_info(s.fast, ports);
      attach(revision_entry(&s, 16431, "VT583"), ports, sizeof ports);
      return 0;
    }
    for (size_t i = 0; i < sizeof fast_rows / sizeof fast_rows[0]; ++i)
      if (fast_rows[i].key == (s.id >> 16)) {
        if (s.record) s.list[2 * s.slot] = fast_rows[i].type;
        fast_board(&s, fast_rows[i].type, fast_rows[i].entry);
        return 0;
      }
    unknown(&s, 1, 1);
  } else if (top == 0xE && second == 0xE) {
    unknown(&s, 1, 1);
  } else {
    /* For IDs that fit no known form no register is touched, since their layout is not known; the
       board is merely listed. */
    unknown(&s, 0, 0);
  }
  return 0;
}

/* The VT3741 boot firmware's stand-in: the unit description and the configuration section
 * it fills before reset. */
#include "zpr_fw3741.h"
#include "zpr_sim_fpga3741.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "sim_fw_desc.h"
#include "zpr_board_abi.h"

/* Slots, keywords and the words not set here stay zero from the memset. A zero slot type means an
   empty slot, and a zero end_of_prog is later replaced by the image's own end, so the zeroes carry
   meaning. */
void sim_fw3741_desc_init(struct sim_fw3741_desc *d) {
  memset(d, 0, sizeof *d);
  d->version = 2;
  d->revision = 8;
  d->serial = 374101u;
  d->bus_clock = 100000000u;
  d->cpu_clock = 400000000u;
  d->local_ram_size = 0x01000000u;
  d->global_ram_size = ZPR_VT3741_GLOBAL_RAM_MAX;
  d->l2_cache_size = 0x00100000u;
  d->hostmem_start = ZPR_VT3741_GLOBAL_RAM + 0x00010000u;
  /* With end_of_prog left at zero, a value other than 1 here makes the board code add 0x2000 to
     the image's end. */
  d->sel_flag = 2;
  d->loader_filler = 4;
  d->bfw = 0x1380u; /* 2.7 */
  d->system_pld = 0x0102u;
  d->host_pld = d->host_fw = 0x0101u;
}

/* Single-word settings, matched by field name. The parser handed over with this table stores a
   uint32_t, so a field listed here must be 32 bits wide; slots and keyword take several numbers
   and are parsed apart. */
static const struct sim_fw_desc_key keys[] = {
#define K(name) \
  { #name, offsetof(struct sim_fw3741_desc, name) }
    K(version),       K(revision),       K(sub_version),     K(serial),        K(bus_clock),
    K(cpu_clock),     K(local_ram_size), K(global_ram_size), K(l2_cache_size), K(end_of_prog),
    K(hostmem_start), K(sel_flag),       K(host_subint),     K(loader_filler), K(iabr),
    K(bfw),           K(system_pld),     K(system_pld_mode), K(host_pld),      K(host_fw),
#undef K
};

/* Up to `max` numbers of 32 bits, blank-separated; the count read, or -1. */
static int numbers(const char *v, uint32_t *out, int max) {
  int n = 0;
  /* A newline or a # at the start of a word ends the list, so a trailing remark is allowed and a
     blank value gives 0 numbers. */
  for (v = sim_fw_desc_skip_space(v); *v && *v != '\n' && *v != '#'; v = sim_fw_desc_skip_space(v)) {
    /* The count is tested before the store, so one number too many fails instead of running past
       `out`. A minus is refused here because strtoull would accept it and wrap the value to a
       positive one. */
    if (n == max || *v == '-') return -1;
    char *end = NULL;
    errno = 0;
    /* Base 0 takes decimal, 0x hex and leading-zero octal: "010" reads as 8. */
    unsigned long long value = strtoull(v, &end, 0);
    /* The number must end at a blank, a newline or the end of the string, so "12 # x" gives 12 but
       "12#x" fails. errno is cleared beforehand since strtoull leaves it alone on success. */
    if (errno || end == v || value > 0xFFFFFFFFull || (*end && *end != ' ' && *end != '\t' && *end != '\n')) return -1;
    out[n++] = (uint32_t)value;
    v = end;
  }
  return n;
}

/* Exactly one number. */
static int number(const char *v, uint32_t *out) { return numbers(v, out, 1) == 1 ? 0 : -1; }

/* Applies one key and value to the descriptor. The key is p with length n, not a terminated
   string, hence the length tests before the comparisons. A split result of zero or less goes back
   to the caller unchanged. */
int sim_fw3741_desc_item(struct sim_fw3741_desc *d, const char *item, char *why, size_t cap) {
  const char *p, *value;
  size_t n;
  int split = sim_fw_desc_split(item, &p, &n, &value, why, cap);
  if (split <= 0) return split;
  if (n > 4 && strncmp(p, "slot", 4) == 0) {
    char *end = NULL;
    unsigned long s = strtoul(p + 4, &end, 10);
    uint32_t v[7] = {0};
    int got = numbers(value, v, 7);
    /* The digits must reach the key's end, so "slot3x" is refused. Six numbers are refused too:
       cpu and subtype come together or not at all. The slot is written after these tests, so a bad
       item leaves it as it was. */
    if (end != p + n || s >= ZPR_VT3741_SLOTS || (got != 5 && got != 7)) {
      snprintf(why, cap, "%.*s: expected slot0-slot15 = type variant map access features [cpu subtype]", (int)n, p);
      return -1;
    }
    /* The five-number form means cpu 1, subtype 0. */
    d->slot[s] = (struct sim_fw3741_slot){v[0], v[1], v[2], v[3], v[4], got == 7 ? v[5] : 1, got == 7 ? v[6] : 0};
    return 0;
  }
  if (n == 7 && strncmp(p, "keyword", 7) == 0) {
    if (numbers(value, d->keyword, 4) != 4) {
      snprintf(why, cap, "keyword: four 32-bit numbers");
      return -1;
    }
    return 0;
  }
  return sim_fw_desc_set_word(d, keys, sizeof keys / sizeof keys[0], p, n, value, number, why, cap);
}

static int item(void *d, const char *line, char *why, size_t cap) { return sim_fw3741_desc_item(d, line, why, cap); }

int sim_fw3741_desc_file(struct sim_fw3741_desc *d, const char *path, char *why, size_t cap) {
  return sim_fw_desc_read_file(d, item, path, why, cap);
}

/* Checks rules that span several settings, so it belongs after the last item and before the
   power-up, which does not repeat them. */
int sim_fw3741_desc_check(const struct sim_fw3741_desc *d, char *why, size_t cap) {
  uint32_t used = 0, classes[ZPR_VT3741_SLOTS];
  unsigned nclasses = 0;
  const uint32_t lines = zpr_vt3741_is_newer(d->version, d->revision) ? 0xFFFFFFu : 0xFFFFu;
  for (unsigned s = 0; s < ZPR_VT3741_SLOTS; ++s) {
    const struct sim_fw3741_slot *m = &d->slot[s];
    if (m->map & 0x8u) {
      snprintf(why, cap, "slot%u: line 4 is the power-down line", s);
      return -1;
    }
    if (m->map & ~lines) {
      snprintf(why, cap, "slot%u: the interrupt map names lines this hardware does not have", s);
      return -1;
    }
    /* A line belongs to one slot at most: with map 0x3 in slot 0, map 0x2 in slot 1 is refused.
       Maps of empty slots count as well, since the type is looked at further down. */
    if (m->map & used) {
      snprintf(why, cap, "slot%u: its interrupt map overlaps another slot's", s);
      return -1;
    }
    used |= m->map;
    if (m->type == 0) continue;
    unsigned k = 0;
    while (k < nclasses && classes[k] != m->access) ++k;
    /* Collects the distinct access values of occupied slots. A slot adds one at most, so the array
       cannot overflow. */
    if (k == nclasses) classes[nclasses++] = m->access;
  }
  if (nclasses > 2) {
    snprintf(why, cap, "more than two access classes");
    return -1;
  }
  /* The lower bound keeps the configuration section inside the global RAM. */
  if (d->global_ram_size > ZPR_VT3741_GLOBAL_RAM_MAX || d->global_ram_size < ZPR_VT3741_CFG_SIZE) {
    snprintf(why, cap, "global_ram_size: at most 8 MiB");
    return -1;
  }
  if (d->local_ram_size < 2 * ZPR_VT3741_LOCAL_BASE || d->local_ram_size > ZPR_VT3741_GLOBAL_RAM - 0x01000000u) {
    snprintf(why, cap, "local_ram_size: from 8 MiB to 32 MiB");
    return -1;
  }
  return 0;
}

/* Registry entries as the board library lays them out: 88 bytes, links as offsets from
 * the section, each followed by its 20-byte data block. */
#define ENTRY_SIZE 88u
#define BLOCK_SIZE 20u
#define VCM_VALID 0xA56BDCE7u

/* Copying bytes lets the target be unaligned; the word keeps the process's own byte order. */
static void put32(uint8_t *at, uint32_t v) { memcpy(at, &v, 4); }

static void firmware_records(uint8_t *phys, struct zpr_vt3741_cfg *c, const struct sim_fw3741_desc *d) {
  c->system_pld_fw_version[0] = (uint16_t)(d->system_pld >> 8), c->system_pld_fw_version[1] = (uint16_t)(d->system_pld & 0xFFu);
  c->system_pld_fw_version[3] = (uint16_t)d->system_pld_mode;
  c->host_pld_fw_version[0] = (uint16_t)(d->host_pld >> 8), c->host_pld_fw_version[1] = (uint16_t)(d->host_pld & 0xFFu);
  c->host_fw_version[0] = (uint16_t)(d->host_fw >> 8), c->host_fw_version[1] = (uint16_t)(d->host_fw & 0xFFu);
  put32(phys + SIM_FW3741_BFW_WORD, d->bfw);
  uint32_t end = ZPR_VT3741_GLOBAL_RAM + d->global_ram_size;
  /* The heap's end is capped at the start of the extended memory, however large the global RAM. */
  c->MallocSecEnd = end < ZPR_VT3741_EXT_MEM ? end : ZPR_VT3741_EXT_MEM;
  /* Major is bits 11 to 15, minor bits 7 to 10: 0x1380 gives 2 and 7. */
  const unsigned major = (d->bfw >> 11) & 0x1Fu, minor = (d->bfw >> 7) & 0xFu;
  /* Up to 1.1 there is no registry: vcm_first_entry stays zero, which also makes the FPGA records
     return early, and config_version keeps the value set at power-up. */
  if (!(major > 1 || (major == 1 && minor > 1))) return;
  static const struct {
    uint32_t id;
    const char *name;
    uint32_t version;
  } own[] = {{4128, "Boot Firmware", 0}, {4130, "System PLD Firmware", 0}, {4131, "Host IF PLD Firmware", 0},
             {4132, "Host IF Firmware", 0}};
  /* Same order as own[]. Firmware 2.7 becomes 0x0207000F, and a PLD word 0x0102 becomes
     0x0102000F. */
  const uint32_t versions[4] = {major << 24 | minor << 16 | 15u, (d->system_pld & 0xFFFFu) << 16 | 15u,
                                (d->host_pld & 0xFFFFu) << 16 | 15u, (d->host_fw & 0xFFFFu) << 16 | 15u};
  const unsigned n = sizeof own / sizeof own[0];
  for (unsigned i = 0; i < n; ++i) {
    /* `at` is a board address and indexes phys; `off` is the same place counted from the section,
       the form the links need. Entries lie 108 bytes apart. */
    const uint32_t at = SIM_FW3741_RECORDS + i * (ENTRY_SIZE + BLOCK_SIZE), off = at - ZPR_VT3741_CFG;
    uint8_t *e = phys + at;
    memset(e, 0, ENTRY_SIZE + BLOCK_SIZE);
    put32(e + 0x00, own[i].id);
    put32(e + 0x04, 1);
    put32(e + 0x08, versions[i]);
    /* The last entry's links stay zero, which is where the FPGA code's walk stops before it
       appends its own. */
    if (i + 1 < n) {
      put32(e + 0x18, off + ENTRY_SIZE + BLOCK_SIZE); /* next sibling */
      put32(e + 0x20, off + ENTRY_SIZE + BLOCK_SIZE); /* chain */
    }
    put32(e + 0x28, off + ENTRY_SIZE); /* data block */
    put32(e + 0x2C, BLOCK_SIZE);
    strcpy((char *)e + 0x38, own[i].name);
  }
  c->vcm_version_high = 0x0107000Fu;
  c->vcm_num_modules = n;
  c->vcm_max_name_length = 32;
  c->vcm_first_entry = SIM_FW3741_RECORDS - ZPR_VT3741_CFG;
  c->vcm_valid_word = VCM_VALID;
  c->config_version = 0x00020000u; /* a section with a registry, as host readers check */
  /* The heap starts behind the four records, 432 bytes on. The FPGA records begin at this pointer
     and then move it past themselves. */
  c->MallocSecStart = c->MallocSecPtr = SIM_FW3741_RECORDS + n * (ENTRY_SIZE + BLOCK_SIZE);
}

/* Fills the section from a descriptor that has passed the check. phys is the base that board
   addresses are added to. */
void sim_fw3741_power_up(uint8_t *phys, const struct sim_fw3741_desc *d) {
  struct zpr_vt3741_cfg *c = (struct zpr_vt3741_cfg *)(phys + ZPR_VT3741_CFG);
  memset(c, 0, sizeof *c);
  /* A board address for the image to follow, not a host pointer. */
  c->io_config_addr = ZPR_VT3741_CFG + (uint32_t)offsetof(struct zpr_vt3741_cfg, io_config);
  c->host_subint = d->host_subint;
  c->config_version = 0x00010000u;
  c->pic_version = 0x13;
  c->serial_nr = d->serial;
  c->version = d->version;
  c->revision = d->revision;
  c->sub_version = d->sub_version;
  c->cpu_clock = d->cpu_clock;
  c->bus_clock = d->bus_clock;
  c->global_ram_size = d->global_ram_size;
  c->local_ram_size = d->local_ram_size;
  c->end_of_prog = d->end_of_prog;
  c->hostmem_start = d->hostmem_start;
  c->sel_flag = d->sel_flag;
  c->l2_cache_size = d->l2_cache_size;
  c->loader_filler = (uint16_t)d->loader_filler;
  c->iabr = d->iabr;
  for (int i = 0; i < 4; ++i) c->kw_iabr[i] = d->keyword[i];
  c->keyprom[16] = (uint8_t)d->version;
  c->keyprom[18] = (uint8_t)d->revision;
  c->ppc_temp_max = c->board_temp_max = 200;
  c->vol_max = 60;
  for (unsigned s = 0; s < ZPR_VT3741_SLOTS; ++s) {
    const struct sim_fw3741_slot *m = &d->slot[s];
    uint16_t *io = c->io_config;
    io[ZPR_VT3741_IO_TYPE + s] = (uint16_t)m->type;
    io[ZPR_VT3741_IO_VARIANT + s] = (uint16_t)m->variant;
    /* An empty slot shows cpu 0 even though the short slot form stores 1. */
    io[ZPR_VT3741_IO_CPU + s] = (uint16_t)(m->type ? m->cpu : 0);
    io[ZPR_VT3741_IO_SUBTYPE + s] = (uint16_t)m->subtype;
    /* The 24-bit map is spread over three tables, a byte in each: 0x123456 gives 0x56, 0x34 and
       0x12. */
    io[ZPR_VT3741_IO_MAP_LO + s] = (uint16_t)(m->map & 0xFFu);
    io[ZPR_VT3741_IO_MAP_MID + s] = (uint16_t)((m->map >> 8) & 0xFFu);
    io[ZPR_VT3741_IO_MAP_HI + s] = (uint16_t)((m->map >> 16) & 0xFFu);
    io[ZPR_VT3741_IO_ACCESS + s] = (uint16_t)m->access;
    io[ZPR_VT3741_IO_FEATURES + s] = (uint16_t)m->features;
  }
  /* The simulator's shared time models read the bus clock from their own block. */
  memcpy(phys + ZPR_VT3626_CFG_BLOCK + 0x09Cu, &d->bus_clock, 4);
  /* This order matters: the FPGA records read the io_config filled above and extend the registry
     and heap pointer that firmware_records sets. */
  firmware_records(phys, c, d);
  sim_fw3741_fpga_records(phys, c);
}

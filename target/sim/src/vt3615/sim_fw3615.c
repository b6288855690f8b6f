/* The VT3615 boot firmware's stand-in: description, power-up fill of the configuration
 * section and the image start. Plain C over a pointer to the memory object, so the
 * launcher (a host program) and a board process share it. */
#include "zpr_fw3615.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "sim_fw_desc.h"

/* Builds a board description and writes it into the configuration section of the memory at phys.
   The defaults come first, because setting them zeroes the whole description, the flash path
   included; single items or a file of them then override fields one at a time. The power-up step
   clears the kept part of the section and copies the description in. The image start clears a
   second range and adds the application location, the core count and, where it fits, the
   firmware's registry entry. */
void sim_fw3615_desc_init(struct sim_fw3615_desc *d) {
  memset(d, 0, sizeof *d);
  d->bus_clock = 100000000u;
  d->cpu_clock = 400000000u;
  d->mem_size = ZPR_VT3615_MEM_SIZE;
  d->cache_size = 0x00100000u;
  d->cache_init_code = 0x3A000000u;
  d->flash_size = 0x01000000u;
  d->flash_block_size = 0x00040000u;
  d->board_version = 10;
  d->board_revision = 2;
  d->board_subversion = 0;
  d->serial = 361501u;
  d->firmware_version = 0x0205000Fu; /* 2.5.0, release: what the board library requires */
  d->overtemp_level = 95;
  d->temp_sensor_comp = 0;
  d->temp_corr_offs = 0;
  d->hostmem_start = 0x27000000u;
  /* Counts from local address 0x07000000 up to the configuration section; an item that changes
     hostmem_start does not recompute it. */
  d->hostmem_size = ZPR_VT3615_CFG - 0x07000000u;
  d->appl_location = 2; /* RAM */
}

/* The text name of an item is the member's own name, so renaming a member changes the accepted
   input. The flash path is not a number and is handled apart. */
static const struct sim_fw_desc_key keys[] = {
#define K(name) \
  { #name, offsetof(struct sim_fw3615_desc, name) }
    K(bus_clock),   K(cpu_clock),        K(mem_size),       K(cache_size),       K(cache_init_code),
    K(flash_size),  K(flash_block_size), K(board_version),  K(board_revision),   K(board_subversion),
    K(serial),      K(firmware_version), K(overtemp_level), K(temp_sensor_comp), K(temp_corr_offs),
    K(program_end), K(hostmem_start),    K(hostmem_size),   K(appl_location),    K(restarts),
    K(hold),        K(cut),
#undef K
};

/* One number, then nothing but blanks or a comment. */
static int number(const char *v, uint32_t *out) {
  /* Blanks go first so that the sign test below sees the first real character: strtoull accepts a
     minus and wraps, turning -18446744073709551615 into 1. */
  v = sim_fw_desc_skip_space(v);
  char *end = NULL;
  errno = 0;
  /* Base 0 takes decimal, 0x hexadecimal and leading-zero octal, so 010 is 8. */
  unsigned long long value = strtoull(v, &end, 0);
  end = (char *)sim_fw_desc_skip_space(end);
  /* With no digits end still equals v, since v already stands past the blanks. "10 # note" passes,
     "10 x" fails, and a failure leaves *out untouched. */
  if (errno || end == v || (*end && *end != '\n' && *end != '#') || value > 0xFFFFFFFFull || *v == '-') return -1;
  *out = (uint32_t)value;
  return 0;
}

int sim_fw3615_desc_item(struct sim_fw3615_desc *d, const char *item, char *why, size_t cap) {
  const char *p, *value;
  size_t n;
  int split = sim_fw_desc_split(item, &p, &n, &value, why, cap);
  if (split <= 0) return split;
  /* The length test keeps flash_size and flash_block_size from matching this prefix. */
  if (n == 5 && strncmp(p, "flash", 5) == 0) {
    const char *v = sim_fw_desc_skip_space(value);
    /* The path runs to the end of the line less trailing blanks, so unlike in a number, a #
       belongs to it. */
    size_t len = strcspn(v, "\n");
    while (len && (v[len - 1] == ' ' || v[len - 1] == '\t')) --len;
    if (len == 0 || len >= sizeof d->flash) {
      snprintf(why, cap, "flash: a file path of 1 to %zu characters", sizeof d->flash - 1);
      return -1;
    }
    memcpy(d->flash, v, len);
    d->flash[len] = 0;
    return 0;
  }
  return sim_fw_desc_set_word(d, keys, sizeof keys / sizeof keys[0], p, n, value, number, why, cap);
}

static int item(void *d, const char *line, char *why, size_t cap) { return sim_fw3615_desc_item(d, line, why, cap); }

int sim_fw3615_desc_file(struct sim_fw3615_desc *d, const char *path, char *why, size_t cap) {
  return sim_fw_desc_read_file(d, item, path, why, cap);
}

static struct zpr_vt3615_cfg *cfg_of(uint8_t *phys) { return (struct zpr_vt3615_cfg *)(phys + ZPR_VT3615_CFG); }

void sim_fw3615_power_up(uint8_t *phys, const struct sim_fw3615_desc *d) {
  struct zpr_vt3615_cfg *c = cfg_of(phys);
  memset(c, 0, ZPR_VT3615_KEPT_END); /* the flash driver's RAM area is the driver's */
  c->bs_boot_state = ZPR_VT3615_BS_FIRMWARE;
  c->memptr_program_end = d->program_end;
  c->memptr_hostmem_start = d->hostmem_start;
  c->hostmem_size = d->hostmem_size;
  c->serial_nr = d->serial;
  c->board_version = d->board_version;
  c->board_revision = d->board_revision;
  c->board_subversion = d->board_subversion;
  c->cpu_clock = d->cpu_clock;
  c->bus_clock = d->bus_clock;
  c->mem_size = d->mem_size;
  c->cache_size = d->cache_size;
  c->cache_init_code = d->cache_init_code;
  c->flash_size = d->flash_size;
  c->flash_block_size = d->flash_block_size;
  c->config_version = 0x00010000u;
  c->overtemp_level = d->overtemp_level;
  /* Seven bytes are the six letters and the terminating zero. */
  memcpy(c->processor_name, "PPC750", 7);
  c->temp_sensor_comp = d->temp_sensor_comp;
  c->temp_corr_offs = d->temp_corr_offs;
}

/* Registry records as the VT3626's firmware lays them out: an 88-byte entry whose links
 * are offsets from the configuration section. */
#define ENTRY_SIZE 88u
#define E_ID 0x00u
#define E_STATUS 0x04u
#define E_VERSION 0x08u
#define E_KIND 0x30u
#define E_NAME 0x38u
#define REGISTRY_VALID 0xA56BDCE7u

/* Copies in host byte order, with no alignment demanded of the target. */
static void put32(uint8_t *at, uint32_t v) { memcpy(at, &v, 4); }

void sim_fw3615_image_start(uint8_t *phys, const struct sim_fw3615_desc *d) {
  struct zpr_vt3615_cfg *c = cfg_of(phys);
  uint8_t *section = (uint8_t *)c;
  /* Clearing comes before the writes below, which would be lost wherever they fall in this range. */
  memset(section + ZPR_VT3615_ERASE_FIRST, 0, ZPR_VT3615_ERASE_END - ZPR_VT3615_ERASE_FIRST);
  c->bs_appl_location = d->appl_location;
  put32(section + ZPR_VT3615_CFG_CORES, 1);

  /* The firmware's entry in front of the image's global memory. */
  const uint32_t records = (d->hostmem_start - ZPR_VT3615_HOST_WINDOW) & 0x0FFFFFF0u;
  /* The whole record area must fit between local memory's base and the configuration section;
     otherwise the registry and malloc fields are not filled in here. */
  uint8_t *entry =
      records >= ZPR_VT3615_LOCAL_BASE && records + SIM_FW3615_RECORDS <= ZPR_VT3615_CFG ? phys + records : NULL;
  if (entry) {
    memset(entry, 0, ENTRY_SIZE);
    put32(entry + E_ID, SIM_FW3615_ENTRY_ID);
    put32(entry + E_STATUS, 1);
    put32(entry + E_VERSION, d->firmware_version);
    put32(entry + E_KIND, 0);
    /* Takes 21 bytes with its zero, of the 32 left between offset 0x38 and the entry's end. */
    strcpy((char *)entry + E_NAME, "VT3615 Boot Firmware");
    c->vcm_version_high = 0x0107000Fu;
    c->vcm_num_modules = 1;
    c->vcm_max_name_length = 32;
    /* The entry lies below the section, so the offset wraps as a negative one: 0x100 bytes below
       gives 0xFFFFFF00. */
    c->vcm_first_entry = records - ZPR_VT3615_CFG;
    c->vcm_valid_word = REGISTRY_VALID;
    /* Start and current pointer are equal while nothing is allocated; the area runs from behind
       the records to the section. */
    c->memptr_malloc_start = c->memptr_malloc_ptr = records + SIM_FW3615_RECORDS;
    c->memptr_malloc_end = ZPR_VT3615_CFG;
  }
  c->bs_boot_state = ZPR_VT3615_BS_FIRMWARE;
}

void sim_fw3615_idle(uint8_t *phys) { cfg_of(phys)->bs_boot_state = ZPR_VT3615_BS_FIRMWARE; }

/* VT3741 module addressing and dual-port memory access. */
#include "vt3741_modaddr.h"

#include "vt3741.h"
#include "zpr_sim.h"
#include "zpr_sim_modwin3741.h"

/* Indexed by a module's number within its kind, counted from 0 in slot order. An entry without a
   module holds its own index: with two modules of a kind, entries 2 to 15 read 2 to 15. */
uint32_t adc_tp1_address_table[16], adc_tp3_address_table[16], adc_tp4_address_table[16];
uint32_t can_tp1_address_table[16];
uint32_t dac_tp1_address_table[16], dac_tp3_address_table[16];
uint32_t dio_tp1_address_table[16], dio_tp3_address_table[16];
uint32_t ecu_tp1_address_table[16], ip_tp1_address_table[16], fpga_tp1_address_table[16];

static const struct {
  uint16_t type, variant;
  uint32_t *table;
} kinds[] = {
    {16, 1, adc_tp1_address_table}, {16, 3, adc_tp3_address_table},   {16, 4, adc_tp4_address_table},
    {64, 1, can_tp1_address_table}, {32, 1, dac_tp1_address_table},   {32, 3, dac_tp3_address_table},
    {48, 1, dio_tp1_address_table}, {48, 3, dio_tp3_address_table},   {80, 1, ecu_tp1_address_table},
    {96, 1, ip_tp1_address_table},  {112, 1, fpga_tp1_address_table},
};
#define KINDS (sizeof kinds / sizeof kinds[0])

static uint32_t slot_address[ZPR_VT3741_SLOTS];

static uint16_t io(unsigned element) { return vt3741_IO_cfg_section[element]; }

/* Classes 0 and 1 both mean the first window. */
static unsigned wanted_window(uint16_t access_class) { return access_class > 1 ? access_class : 1; }

/* Counts the distinct windows of the occupied slots and gives up at the third. Classes 0, 1 and 3
   need windows 1 and 3 and fit; classes 1, 2 and 3 do not. */
static int windows_fit(void) {
  unsigned seen[2] = {0, 0}, n = 0;
  for (unsigned s = 0; s < ZPR_VT3741_SLOTS; ++s) {
    if (io(ZPR_VT3741_IO_TYPE + s) == 0) continue;
    unsigned w = wanted_window(io(ZPR_VT3741_IO_ACCESS + s));
    if ((n > 0 && seen[0] == w) || (n > 1 && seen[1] == w)) continue;
    if (n == 2) return 0;
    seen[n++] = w;
  }
  return 1;
}

/* Maps a window one to one by putting the address's top seven bits into both halves of the
   register pair, so the window starts on a 32 MiB boundary. The low 17 bits, with block length and
   access attributes, stay as they were read. */
static void set_dat(unsigned n, uint32_t address) {
  uint32_t upper, lower;
  sim_vt3741_dbat_read(n, &upper, &lower);
  sim_vt3741_dbat_write(n, (address & 0xFE000000u) | (upper & 0x0001FFFFu),
                        (address & 0xFE000000u) | (lower & 0x0001FFFFu));
  __atomic_thread_fence(__ATOMIC_SEQ_CST); /* the instruction-stream synchronisation */
}

void vt3741_set_dat2(uint32_t address) { set_dat(2, address); }
void vt3741_set_dat3(uint32_t address) { set_dat(3, address); }

void vt3741_init_module_address(void) {
  if (!windows_fit()) {
    vt3741_msg_error(5, 1002, "piggy-back modules: more than two access classes, the modules do not fit two windows");
    vt3741_exit(1);
    /* vt3741_exit is a replaceable pointer; should the function behind it come back, the tables
       and the address registers stay untouched. */
    return;
  }
  for (unsigned k = 0; k < KINDS; ++k)
    for (unsigned n = 0; n < 16; ++n) kinds[k].table[n] = n;
  uint32_t low = 1, high = 2;
  for (unsigned s = 0; s < ZPR_VT3741_SLOTS; ++s) {
    uint32_t c = io(ZPR_VT3741_IO_ACCESS + s);
    if (c > high) {
      low = high;
      high = c;
    }
  }
  unsigned next[KINDS] = {0};
  for (unsigned s = 0; s < ZPR_VT3741_SLOTS; ++s) {
    uint32_t window = io(ZPR_VT3741_IO_ACCESS + s) > low ? high : low;
    slot_address[s] = VT3741_MODULE_ADDRESS(window, s);
    for (unsigned k = 0; k < KINDS; ++k)
      if (io(ZPR_VT3741_IO_TYPE + s) == kinds[k].type && io(ZPR_VT3741_IO_VARIANT + s) == kinds[k].variant)
        kinds[k].table[next[k]++] = slot_address[s];
  }
  /* Slot 0 stands for the whole window here, because set_dat uses only the top seven address bits. */
  vt3741_set_dat2(VT3741_MODULE_ADDRESS(low, 0));
  vt3741_set_dat3(VT3741_MODULE_ADDRESS(high, 0));
}

/* Returns 0 for a slot that does not exist. Before vt3741_init_module_address has run, the zero
   entry falls back to the slot's address in window 2. */
uint32_t vt3741_slot_module_address(unsigned slot) {
  if (slot >= ZPR_VT3741_SLOTS) return 0;
  return slot_address[slot] ? slot_address[slot] : VT3741_MODULE_ADDRESS(2, slot);
}

static uint32_t addr(void *module) { return (uint32_t)(uintptr_t)module; }

/* An index step is 4 bytes and a bank step 8, so index 1 in bank 3 lies at offset 28, and index 2
   in bank 0 is the same cell as index 0 in bank 1. Only the low 16 bits of value are written. */
void vt3741_dpm_write_fcn(void *module, uint32_t index, uint32_t bank, uint32_t value) {
  sim_reg_write16(addr(module) + 4u * index + 8u * bank, (uint16_t)value);
}

uint32_t vt3741_dpm_read_fcn(void *module, uint32_t index, uint32_t bank) {
  return sim_reg_read16(addr(module) + 4u * index + 8u * bank);
}

/* dest[k] receives what vt3741_dpm_read_fcn returns for bank k at the same index. Six words take
   one round of four and two single reads; a count of 0 reads nothing. */
void vt3741_dpm_block_read_fcn(void *module, uint32_t index, uint32_t count, uint16_t *dest, uint32_t unused) {
  (void)unused;
  uint32_t a = addr(module) + 4u * index, k = 0;
  for (; k + 4 <= count; k += 4) {
    dest[k] = sim_reg_read16(a + 8u * k);
    dest[k + 1] = sim_reg_read16(a + 8u * (k + 1));
    dest[k + 2] = sim_reg_read16(a + 8u * (k + 2));
    dest[k + 3] = sim_reg_read16(a + 8u * (k + 3));
  }
  for (; k < count; ++k) dest[k] = sim_reg_read16(a + 8u * k);
}

void vt3741_dpm_block_write_fcn(void *module, uint32_t index, uint32_t count, const uint16_t *src) {
  uint32_t a = addr(module) + 4u * index, k = 0;
  for (; k + 4 <= count; k += 4) {
    sim_reg_write16(a + 8u * k, src[k]);
    sim_reg_write16(a + 8u * (k + 1), src[k + 1]);
    sim_reg_write16(a + 8u * (k + 2), src[k + 2]);
    sim_reg_write16(a + 8u * (k + 3), src[k + 3]);
  }
  for (; k < count; ++k) sim_reg_write16(a + 8u * k, src[k]);
}

static uint32_t slot_map(unsigned slot, unsigned *last_line) {
  const int newer = vt3741_is_newer_hw();
  uint32_t map = (io(ZPR_VT3741_IO_MAP_MID + slot) & 0xFFu) << 8 | (io(ZPR_VT3741_IO_MAP_LO + slot) & 0xFFu);
  if (newer) map |= (uint32_t)(io(ZPR_VT3741_IO_MAP_HI + slot) & 0xFFu) << 16;
  *last_line = newer ? 24 : 16;
  return map;
}

/* Lines from 4: the lines below are the board's own. */
static unsigned nth_line(uint32_t module_address, unsigned n) {
  unsigned last, seen = 0;
  uint32_t map = slot_map(VT3741_MODULE_SLOT(module_address), &last);
  for (unsigned l = 4; l <= last; ++l)
    if ((map & (1u << (l - 1))) && ++seen == n) return l;
  return 0;
}

/* On failure the line is set to 0 and 5 returned; the call by index leaves the caller's line as it
   was. */
int vt3741_get_hw_interrupt(uint32_t module_address, uint16_t type, uint16_t variant, uint16_t *line) {
  (void)type;
  (void)variant;
  *line = (uint16_t)nth_line(module_address, 1);
  return *line ? 0 : 5;
}

int vt3741_get_hw_interrupt_by_index(uint32_t module_address, unsigned n, uint16_t *line) {
  unsigned l = n ? nth_line(module_address, n) : 0;
  if (!l) return 5;
  *line = (uint16_t)l;
  return 0;
}

int vt3741_get_hw_interrupt_count(uint32_t module_address, uint16_t *count) {
  unsigned last, c = 0;
  uint32_t map = slot_map(VT3741_MODULE_SLOT(module_address), &last);
  for (unsigned l = 4; l <= last; ++l) c += (map >> (l - 1)) & 1u;
  *count = (uint16_t)c;
  return c ? 0 : 5;
}

/* Numbers a module from 1 by counting its kind in the slots before it: called with slots = 3, it
   looks at slots 0 to 2. Types are compared by their low byte only. */
uint16_t vt3741_get_current_module_number(uint16_t type, uint16_t variant, unsigned slots) {
  uint16_t n = 1;
  for (unsigned s = 0; s < slots && s < ZPR_VT3741_SLOTS; ++s)
    if ((io(ZPR_VT3741_IO_TYPE + s) & 0xFFu) == (type & 0xFFu) && io(ZPR_VT3741_IO_VARIANT + s) == variant) ++n;
  return n;
}

int vt3741_virtual_class_set(uint32_t module_address, uint16_t class_value, uint16_t variant) {
  uint16_t line;
  int rc = vt3741_get_hw_interrupt(module_address, 0, 0, &line);
  if (rc != 0) return rc;
  VtIntDescriptor *d = vt3741_get_int_descriptor_ptr(line);
  /* The descriptor has to hold the plain low byte of the class: for 0x0110 it must hold 0x10 and
     the same variant, else the result is 7. */
  if (!d || d->module_type != (class_value & 0xFFu) || d->variant != variant) return 7;
  d->module_type = class_value;
  return 0;
}

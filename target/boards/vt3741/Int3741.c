/* The unit's interrupt lines: mask, acknowledge and test in the register form of the
 * hardware generation, the vector and system-management tables, the descriptor table
 * from the I/O configuration, and the external and system-management entries. */
#include "vt3741.h"

#include "vt3741_modaddr.h"
#include "zpr_sim.h"
#include "zpr_sim_ppc.h"
#include "zpr_sim_vt3741.h"

vt3741_int_handler VecTable[VT3741_VECTORS];
int SaveRegTable[VT3741_VECTORS] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
                                    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
vt3741_int_handler SmiTable[1];
int SmiSaveRegTable[1] = {1};
volatile uint32_t vt3741_last_int_vector, vt3741_spurious_vectors;
volatile uint32_t vt3741_interrupt_mask = 0xFFFFFFFFu;
uint32_t vt3741_interrupt_mask_register32 = VT3741_INT_MASK32, vt3741_interrupt_mask_register = VT3741_INT_MASK16;
volatile int VT3741_Dec_Int_Enable_Flag;
VtIntDescriptor vt3741_int_descriptor_table[32];
void (*vt3741_isr_host_reset_hook)(void);

static uint32_t bit_of(unsigned line) { return line >= 1 && line <= 32 ? 1u << (line - 1) : 0; }

static void mask_store(void) {
  if (vt3741_is_newer_hw()) sim_reg_write32(VT3741_INT_MASK32, vt3741_interrupt_mask);
  else sim_reg_write16(VT3741_INT_MASK16, (uint16_t)vt3741_interrupt_mask);
}

int vt3741_enable_hardware_int(unsigned line) {
  if (line == 0) {
    VT3741_Dec_Int_Enable_Flag = 1;
    return 0;
  }
  uint32_t s = vt3741_lock();
  vt3741_interrupt_mask &= ~bit_of(line);
  mask_store();
  vt3741_unlock(s);
  return 0;
}

void vt3741_disable_hardware_int(unsigned line) {
  if (line == 0) {
    VT3741_Dec_Int_Enable_Flag = 0;
    return;
  }
  uint32_t s = vt3741_lock();
  vt3741_interrupt_mask |= bit_of(line);
  mask_store();
  vt3741_unlock(s);
}

void vt3741_reset_interrupt_flag(unsigned line) {
  if (line == 0) return;
  if (vt3741_is_newer_hw()) sim_reg_write32(VT3741_INT_FLAG32, bit_of(line));
  else sim_reg_write16(VT3741_INT_FLAG16, (uint16_t)bit_of(line));
}

int vt3741_get_interrupt_flag(unsigned line) {
  if (line == 0) return 0;
  uint32_t flags = vt3741_is_newer_hw() ? sim_reg_read32(VT3741_INT_FLAG32) : sim_reg_read16(VT3741_INT_FLAG16);
  return (flags & bit_of(line)) != 0;
}

static unsigned last_line(void) { return vt3741_is_newer_hw() ? 31u : 16u; }

vt3741_int_handler vt3741_set_interrupt_vector(unsigned line, vt3741_int_handler handler, int save) {
  if (line > last_line()) return 0;
  vt3741_int_handler old = VecTable[line];
  VecTable[line] = handler;
  SaveRegTable[line] = save;
  return old;
}

vt3741_int_handler vt3741_get_interrupt_vector(unsigned line) { return line > last_line() ? 0 : VecTable[line]; }

static uint32_t smi_read(void) {
  return vt3741_is_newer_hw() ? sim_reg_read32(VT3741_INT_SMI32) : sim_reg_read16(VT3741_INT_SMI16);
}
static void smi_write(uint32_t v) {
  if (vt3741_is_newer_hw()) sim_reg_write32(VT3741_INT_SMI32, v);
  else sim_reg_write16(VT3741_INT_SMI16, (uint16_t)v);
}

void vt3741_enable_smi(void) {
  uint32_t s = vt3741_lock();
  smi_write((smi_read() & (vt3741_is_newer_hw() ? 0x3Fu : 0x1Fu)) | 0x10u);
  vt3741_unlock(s);
}

void vt3741_disable_smi(void) {
  uint32_t s = vt3741_lock();
  smi_write(smi_read() & (vt3741_is_newer_hw() ? 0x2Fu : 0xFu));
  vt3741_unlock(s);
}

vt3741_int_handler vt3741_set_smi_vector(unsigned n, vt3741_int_handler handler, int save) {
  if (n < 1 || n > last_line()) return 0;
  uint32_t k = n - 1, c = smi_read();
  if (vt3741_is_newer_hw()) smi_write((c & 0x10u) | (k & 0xFu) | ((k & 0x10u) << 1));
  else smi_write((c & 0x10u) | k);
  vt3741_int_handler old = SmiTable[0];
  SmiTable[0] = handler;
  SmiSaveRegTable[0] = save;
  return old;
}

vt3741_int_handler vt3741_get_smi_vector(void) { return SmiTable[0]; }

unsigned vt3741_get_smi_number(void) {
  uint32_t c = smi_read();
  return vt3741_is_newer_hw() ? ((c & 0xFu) | ((c & 0x20u) >> 1)) + 1u : (c & 0xFu) + 1u;
}

/* ---- descriptors ------------------------------------------------------------------------ */

static const uint16_t pairs[11][2] = {{16, 1}, {16, 3}, {16, 4}, {64, 1}, {32, 1}, {32, 3},
                                      {48, 1}, {48, 3}, {80, 1}, {96, 1}, {112, 1}};

static uint32_t slot_map(unsigned slot, int newer) {
  const uint16_t *io = vt3741_IO_cfg_section;
  uint32_t map = (io[ZPR_VT3741_IO_MAP_LO + slot] & 0xFFu) | (uint32_t)(io[ZPR_VT3741_IO_MAP_MID + slot] & 0xFFu) << 8;
  if (newer) map |= (uint32_t)(io[ZPR_VT3741_IO_MAP_HI + slot] & 0xFFu) << 16;
  return map;
}

void vt3741_init_int_descriptor(void) {
  const int newer = vt3741_is_newer_hw();
  for (unsigned j = 0; j < 32; ++j) {
    void *keep = vt3741_int_descriptor_table[j].word_receiver;
    vt3741_int_descriptor_table[j] = (VtIntDescriptor){0};
    vt3741_int_descriptor_table[j].word_receiver = keep;
  }
  int digital = 0;
  const unsigned bound = newer ? 25u : 17u;
  for (unsigned slot = 0; slot < ZPR_VT3741_SLOTS; ++slot) {
    uint16_t counters[11] = {0};
    const uint16_t type = vt3741_IO_cfg_section[ZPR_VT3741_IO_TYPE + slot];
    const uint16_t variant = vt3741_IO_cfg_section[ZPR_VT3741_IO_VARIANT + slot];
    if (type == 48 && variant == 1) digital = 1;
    const uint32_t map = slot_map(slot, newer);
    for (unsigned j = 5; j < bound; ++j) {
      if (!(map & (1u << (j - 1)))) continue;
      VtIntDescriptor *d = &vt3741_int_descriptor_table[j];
      d->module_type = type;
      d->variant = variant;
      d->slot = slot;
      /* The slot's one address, the one its drivers use (the address tables). */
      d->module_address = vt3741_slot_module_address(slot);
      for (unsigned p = 0; p < 11; ++p)
        if (pairs[p][0] == type && pairs[p][1] == variant) d->instance = counters[p]++;
    }
  }
  if (!newer || digital) {
    uint16_t free_lines = 0;
    for (unsigned j = 5; j <= 16; ++j) {
      VtIntDescriptor *d = &vt3741_int_descriptor_table[j];
      if (d->module_type != 0) continue;
      d->module_type = 255;
      d->variant = 1;
      d->instance = free_lines++;
    }
  }
}

/* Lines outside 0-31 have no descriptor. */
VtIntDescriptor *vt3741_get_int_descriptor_ptr(uint16_t line) {
  return line < 32 ? &vt3741_int_descriptor_table[line] : 0;
}

/* ---- entries ------------------------------------------------------------------------------ */

/* The host process keeps every register across a handler; the save flag is kept for code
 * that reads it. */
static void call(vt3741_int_handler h) {
  if (h) h();
}

void vt3741_external_entry(void) {
  const int newer = vt3741_is_newer_hw();
  uint32_t v = newer ? sim_reg_read32(VT3741_INT_VECTOR32) & 0x3Fu : sim_reg_read16(VT3741_INT_VECTOR16) & 0x1Fu;
  if (v == 0) return;
  /* The table has 32 entries: a number beyond it is no line of this unit. */
  if (v > 31) {
    ++vt3741_spurious_vectors;
    return;
  }
  vt3741_last_int_vector = v;
  if (newer) sim_reg_write32(VT3741_INT_FLAG32, 1u << (v - 1));
  else sim_reg_write16(VT3741_INT_FLAG16, (uint16_t)(1u << (v - 1)));
  if (v == 3 && vt3741_cfg_section->host_subint == 1) {
    call(vt3741_isr_host_reset_hook);
    return;
  }
  call(VecTable[v]);
}

void vt3741_smi_entry(void) {
  unsigned n;
  if (vt3741_is_newer_hw()) {
    uint32_t c = sim_reg_read32(VT3741_INT_SMI32);
    n = (c & 0xFu) | ((c & 0x20u) >> 1);
    sim_reg_write32(VT3741_INT_FLAG32, 1u << n);
  } else {
    n = sim_reg_read16(VT3741_INT_SMI16) & 0xFu;
    sim_reg_write16(VT3741_INT_FLAG16, (uint16_t)(1u << n));
  }
  call(SmiTable[0]);
}

/* The processor takes a machine check first, then the system management interrupt, the
 * external interrupt and the decrementer. It has no in-service state: the in-service bit
 * of the simulator's entry ends at once, and only the external-interrupt enable, still
 * off here, gates the next exception. Each entry takes its cause before any handler can
 * turn the enable on, so a task the scheduler runs with interrupts on is interrupted by
 * the next tick (an overrun of the timer task) or a higher-priority release, not held
 * off until the handler returns. */
void vt3741_interrupt_entry(void) {
  sim_lapic_eoi();
  if (sim_vt3741_mcp_take()) vt3741_machine_check_entry();
  else if (sim_vt3741_smi_pending()) vt3741_smi_entry();
  else if (sim_vt3741_external_asserted()) vt3741_external_entry();
  else if (sim_ppc_dec_take()) vt3741_decrementer_entry();
}

void vt3741_int_tables_init(void) {
  for (int i = 0; i < VT3741_VECTORS; ++i) VecTable[i] = default_int_handler;
  SmiTable[0] = default_int_handler;
}

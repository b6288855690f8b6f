/* VT6442 CAN board: access layer, start-up of the slave with its version word, the
 * master-slave channels and sub-interrupts, the board's interrupt handler and its
 * register helpers. */
#include "vt6442.h"

#include <stdlib.h>
#include <string.h>

#include "int3626.h"
#include "vtmcom_fxpb.h"
#include "vtmsg.h"
#include "vtstd.h"
#include "vtvcm.h"
#include "xpb.h"
#include "xpbcheck.h"
#include "xpbint.h"
#include "zpr_sim.h"

/* Brings a CAN board's slave processor up and carries the traffic between it and the master. State
   lies in tables indexed by slot, or by slot times a count plus channel or queue. vt6442_init has
   to come first: it picks the fast window or the address and data port, releases the slave and
   waits for its version word. vt6442_can_communication_init then builds the channel set, the
   sub-interrupt pair and the time base on that choice. Later commands go through the vt6442_vtmcom
   wrappers, while slave events reach the slot's interrupt handler, which calls the buffer warning
   or the user function. */
vtmcom_set vt6442_task_list[VT6442_SLOTS];
/* 1 once vt6442_can_communication_init has set the slot up, which makes a second call return at
   once; vt6442_init puts it back to 0. */
int vt6442_init_table[VT6442_SLOTS];
uint32_t vt6442_revision[VT6442_SLOTS];
uint32_t vt6442_can_firmware_version[VT6442_SLOTS];
/* 1 sends the slot's memory accesses through the fast window, 0 through the address and data port;
   vt6442_init decides from the revision. */
int vt6442_use_xpbpp_array[VT6442_SLOTS];
vtsint_receiver_struct *vt6442_sint_master_receiver[VT6442_SLOTS];
vtsint_sender_struct *vt6442_sint_master_sender[VT6442_SLOTS];
vt6442_subint_handler vt6442_can_subint_handler[VT6442_SLOTS];
uint32_t vt6442_can_ioerr[VT6442_SLOTS];
uint32_t vt6442_msg_no[VT6442_SLOTS];
/* Highest entry number in the matching vt6442_msg_map array, so that array holds this many
   pointers plus one. */
uint32_t vt6442_max_idx[VT6442_SLOTS * VT6442_QUEUES];
void **vt6442_msg_map[VT6442_SLOTS * VT6442_QUEUES];

/* Bit 0 stands for a chosen transceiver, bit 1 for bit timing already sent to the slave; a channel
   start looks at both. */
uint32_t vt6442_trans_sel_init[VT6442_SLOTS * VT6442_CHANNELS];
uint32_t vt6442_can_channel_started[VT6442_SLOTS * VT6442_CHANNELS];
uint32_t vt6442_rm_msg_no[VT6442_SLOTS * VT6442_CHANNELS];
/* Remote identifiers of a channel with the format in bit 31; the first vt6442_rm_msg_no places are
   in use. */
uint32_t *vt6442_can_rm_id_list[VT6442_SLOTS * VT6442_CHANNELS];
struct vt6442_can_channel_struct *vt6442_ch_map[VT6442_SLOTS * VT6442_CHANNELS];
uint32_t vt6442_can_glob_no[VT6442_SLOTS * VT6442_CHANNELS];
uint32_t vt6442_can_glob_id[VT6442_SLOTS * VT6442_CHANNELS];
/* Starts as all ones; a bit drops to 0 when two identifiers received through the mask differ in
   it. */
uint32_t vt6442_can_glob_mask[VT6442_SLOTS * VT6442_CHANNELS];
/* A non-zero place marks a sub-interrupt number as taken, which vt6442_check_subint answers with
   142. */
uint32_t vt6442_subints[VT6442_SLOTS][32];

#define REV_FAST_WINDOW 7u
#define VERSION_WAIT_S 1.0
#define FIFO_BUDGET 65535u
#define CMD_START 85u
#define CMD_SUBINT_REQUEST 92u

unsigned vt6442_slot(uint32_t base) { return xpb_address_slot(base); }
static uint32_t regs(uint32_t base) { return xpb_slot_form_base(vt6442_slot(base)); }
static uint32_t fast(uint32_t base) { return xpb_fast_form_base(vt6442_slot(base)); }
/* A full fence after a register access keeps the order of the program; the port needs it, since
   the address has to arrive before the data. */
static void fence(void) { __atomic_thread_fence(__ATOMIC_SEQ_CST); }

static void reg_write(uint32_t address, uint32_t value) {
  sim_reg_write32(address, value);
  fence();
}
static uint32_t reg_read(uint32_t address) {
  uint32_t v = sim_reg_read32(address);
  fence();
  return v;
}

/* ---- access layer ------------------------------------------------------------------------- */

int vt6442_use_xpbpp(uint32_t base) { return vt6442_use_xpbpp_array[vt6442_slot(base)]; }

/* The index counts 32-bit words, so the fast window multiplies it by 4: index 3 lies 12 bytes in.
   The port takes the index unchanged. */
void vt6442_DPMEM_write(uint32_t base, uint32_t index, uint32_t value) {
  if (vt6442_use_xpbpp(base)) {
    reg_write(fast(base) + 4u * index, value);
    return;
  }
  /* Address and data are two accesses. An interrupt handler that uses the same port between them
     would move the address, so code that shares the board with one holds the interrupt lock around
     the call. */
  reg_write(regs(base) + VT6442_REG_ADDRESS, index);
  reg_write(regs(base) + VT6442_REG_DATA, value);
}

uint32_t vt6442_DPMEM_read(uint32_t base, uint32_t index) {
  if (vt6442_use_xpbpp(base)) return reg_read(fast(base) + 4u * index);
  reg_write(regs(base) + VT6442_REG_ADDRESS, index);
  return reg_read(regs(base) + VT6442_REG_DATA);
}

void vt6442_DPMEM_write_block(uint32_t base, uint32_t index, uint32_t count, const uint32_t *words) {
  if (vt6442_use_xpbpp(base)) {
    for (uint32_t i = 0; i < count; ++i) reg_write(fast(base) + 4u * (index + i), words[i]);
    return;
  }
  /* The address is written once; the auto-increment register moves it on with every word, so
     nothing else may touch the port until the loop ends. */
  reg_write(regs(base) + VT6442_REG_ADDRESS, index);
  for (uint32_t i = 0; i < count; ++i) reg_write(regs(base) + VT6442_REG_AUTOINC, words[i]);
}

void vt6442_DPMEM_read_block(uint32_t base, uint32_t index, uint32_t count, uint32_t *words) {
  if (vt6442_use_xpbpp(base)) {
    for (uint32_t i = 0; i < count; ++i) words[i] = reg_read(fast(base) + 4u * (index + i));
    return;
  }
  reg_write(regs(base) + VT6442_REG_ADDRESS, index);
  for (uint32_t i = 0; i < count; ++i) words[i] = reg_read(regs(base) + VT6442_REG_AUTOINC);
}

/* The four MSTCOM functions are the callbacks given to vtmcom_init. Their user word is already the
   address of the window or of the registers, unlike the DPMEM functions, which take the board's
   base and look the path up. */
void vt6442_MSTCOM_XPBPP_write(uint32_t user, uint32_t area, uint32_t index, uint32_t value) {
  reg_write(user + 4u * (area + index), value);
}
uint32_t vt6442_MSTCOM_XPBPP_read(uint32_t user, uint32_t area, uint32_t index) {
  return reg_read(user + 4u * (area + index));
}
void vt6442_MSTCOM_DPMEM_write(uint32_t user, uint32_t area, uint32_t index, uint32_t value) {
  reg_write(user + VT6442_REG_ADDRESS, area + index);
  reg_write(user + VT6442_REG_DATA, value);
}
uint32_t vt6442_MSTCOM_DPMEM_read(uint32_t user, uint32_t area, uint32_t index) {
  reg_write(user + VT6442_REG_ADDRESS, area + index);
  return reg_read(user + VT6442_REG_DATA);
}

/* The set's first channel tells the path: its user word is the fast address or the port. */
static int set_fast(vtmcom_set set) { return set && set[0] && set[0]->write == vt6442_MSTCOM_XPBPP_write; }
/* Without a channel the answer is 0, which leads to the port version of the call. */
static int ch_fast(const vtmcom_channel_struct *ch) { return ch && ch->write == vt6442_MSTCOM_XPBPP_write; }

/* The port and the fast window have separate channel libraries, so a set has to be used with the
   one that matches its callbacks. This wrapper and the ones below make that choice from the set
   itself. */
int vt6442_vtmcom_send(vtmcom_set set, uint32_t channel, uint32_t command, uint32_t n, const uint32_t *args) {
  return set_fast(set) ? vtmcom_send(set, channel, command, n, args) : vtmcom_fxpb_send(set, channel, command, n, args);
}
int vt6442_vtmcom_var_send(vtmcom_set set, uint32_t channel, uint32_t command, uint32_t n, const uint32_t *words) {
  return set_fast(set) ? vtmcom_var_send(set, channel, command, n, words)
                       : vtmcom_fxpb_var_send(set, channel, command, n, words);
}
int vt6442_vtmcom_data_read_varlen(vtmcom_set set, uint32_t channel, int32_t entry, uint32_t *dst) {
  return set_fast(set) ? vtmcom_data_read_varlen(set, channel, entry, dst)
                       : vtmcom_fxpb_data_read_varlen(set, channel, entry, dst);
}
/* Works on a single channel, so the path comes from that channel's own write callback and not from
   the set's first one. */
int vt6442_vtmcom_vardata_update(vtmcom_channel_struct *ch) {
  return ch_fast(ch) ? vtmcom_vardata_update(ch) : vtmcom_fxpb_vardata_update(ch);
}
int vt6442_vtmcom_get_entry_varlen(vtmcom_set set, uint32_t channel, uint32_t capacity, uint32_t *dst,
                                   int32_t *entry_out) {
  return set_fast(set) ? vtmcom_get_entry_varlen(set, channel, capacity, dst, entry_out)
                       : vtmcom_fxpb_get_entry_varlen(set, channel, capacity, dst, entry_out);
}

/* ---- control register --------------------------------------------------------------------- */

static void control_bit(uint32_t base, uint32_t bit, uint32_t value) {
  const uint32_t a = regs(base) + VT6442_REG_CONTROL;
  /* The I/O error bit is written as 0 here. Writing it back as read would hand a pending error to
     the register just as vt6442_ioerror_state_get does on purpose, and the error would be lost to
     that function. */
  reg_write(a, ((reg_read(a) & ~VT6442_CTRL_IOERR) & ~bit) | (value & bit));
}

/* The value is masked with the bit, so these four take the bit's own constant to set it and 0 to
   clear it; a plain 1 has no effect unless the bit is bit 0. */
void vt6442_select_DSP_boot_device(uint32_t base, uint32_t value) { control_bit(base, VT6442_CTRL_BOOT, value); }
void vt6442_reset_DSP(uint32_t base, uint32_t value) { control_bit(base, VT6442_CTRL_DSP, value); }
void vt6442_reset_FIFO(uint32_t base, uint32_t value) { control_bit(base, VT6442_CTRL_FIFO, value); }
void vt6442_reset_on_IOERR(uint32_t base, uint32_t value) { control_bit(base, VT6442_CTRL_RESET_ON_IOERR, value); }

int vt6442_ioerror_state_get(uint32_t base) {
  const unsigned slot = vt6442_slot(base);
  /* Revisions up to 7 report no I/O error at all; the register is not even read. */
  if (vt6442_revision[slot] <= REV_FAST_WINDOW) return 0;
  const uint32_t a = regs(base) + VT6442_REG_CONTROL, v = reg_read(a);
  if (!(v & VT6442_CTRL_IOERR)) return 0;
  /* Writing the word back with the error bit still set acknowledges the error, so that one error
     is reported once. */
  reg_write(a, v);
  return 1;
}

void vt6442_board_reset(uint32_t base) {
  torlib_int_lock_t l = torlib_int_lock();
  /* With 0 both bits hold their part in reset. The lock covers the read and write back of the
     control register as well as the shared xpb_peripheral_init word. */
  vt6442_reset_DSP(base, 0);
  vt6442_reset_FIFO(base, 0);
  xpb_peripheral_init &= ~(1u << vt6442_slot(base));
  torlib_int_unlock(l);
}

/* The slave's loader is not ours to have: a block that keeps the processor idle. */
void vt6442_preloader(uint32_t base) {
  /* The block is loaded while processor and FIFO are held in reset and the boot device is switched
     over. The processor is released last, so it can't start on a half-written block. */
  uint32_t block[274];
  for (uint32_t i = 0; i < 274; ++i) block[i] = i == 0 ? 0x0000A5A5u : 0;
  vt6442_reset_DSP(base, 0);
  vt6442_reset_FIFO(base, 0);
  vt6442_select_DSP_boot_device(base, VT6442_CTRL_BOOT);
  vt6442_DPMEM_write_block(base, 0, 274, block);
  vt6442_reset_FIFO(base, VT6442_CTRL_FIFO);
  vt6442_reset_DSP(base, VT6442_CTRL_DSP);
}

/* Returns an error code and not a truth value: 0 when the top byte of the ID register is 0xE9, 100
   otherwise. */
int vt6442_present(uint32_t registers) { return reg_read(registers + VT6442_REG_ID) >> 24 == 0xE9u ? 0 : 100; }

int vt6442_FIFO_write(uint32_t base, uint32_t value) {
  /* Does not wait: status bit 2 means no room, and the caller gets 201 with nothing written. */
  if (reg_read(regs(base) + VT6442_REG_FIFO_STATUS) & 4u) return 201;
  reg_write(regs(base) + VT6442_REG_FIFO_DATA, value);
  return 0;
}

int vt6442_FIFO_read(uint32_t base, uint32_t *out) {
  /* Status bit 1 means nothing to read: 200 comes back and the output stays as it was. Otherwise
     the low 18 bits of the data register are handed out. */
  if (reg_read(regs(base) + VT6442_REG_FIFO_STATUS) & 2u) return 200;
  *out = reg_read(regs(base) + VT6442_REG_FIFO_DATA) & 0x3FFFFu;
  return 0;
}

int vt6442_FIFO_write32(uint32_t base, uint32_t value) {
  /* One budget of polls serves both halves. 65535 means that nothing was written; 202 means that
     the upper half is already in the FIFO and the lower one is missing. */
  uint32_t budget = FIFO_BUDGET;
  while (reg_read(regs(base) + VT6442_REG_FIFO_STATUS) & 4u)
    if (--budget == 0) return 65535;
  reg_write(regs(base) + VT6442_REG_FIFO_DATA, value >> 16);
  while (reg_read(regs(base) + VT6442_REG_FIFO_STATUS) & 4u)
    if (--budget == 0) return 202;
  reg_write(regs(base) + VT6442_REG_FIFO_DATA, value & 0xFFFFu);
  return 0;
}

/* ---- version ------------------------------------------------------------------------------- */

void vt6442_print_version(uint32_t base, const uint32_t *record) {
  /* The version word packs major in bits 11 to 15, minor in 7 to 10, a third number in 3 to 6, a
     letter in 1 and 2 and the firmware kind in bit 0. For example, 0x893 gives major 1, minor 1,
     letter b and third number 2, printed as 1.1.b2. Words 1 to 3 of the record are read when bit 0
     is 0 and the word is not 0. */
  const unsigned slot = vt6442_slot(base);
  const uint32_t v = record[0], major = (v >> 11) & 0x1Fu, minor = (v >> 7) & 0xFu, third = (v >> 3) & 0xFu;
  const uint32_t kind = (v >> 1) & 3u;
  const char *letter = kind == 1 ? "b" : kind == 2 ? "a" : "";
  const int rev = (int)vt6442_revision[slot];
  if (v == 0) {
    msg_info_printf(VT6442_MODULE, 400, "VT6442 (%X,%d): No firmware detected.", slot, rev);
  } else if (v & 1u) {
    /* Letter and third number are printed when at least one of them is not 0. */
    if (v & 0x7Eu)
      msg_info_printf(VT6442_MODULE, 400, "VT6442 (%X,%d): Vantor firmware rev. %d.%d.%s%d detected.", slot, rev,
                      (int)major, (int)minor, letter, (int)third);
    else
      msg_info_printf(VT6442_MODULE, 400, "VT6442 (%X,%d): Vantor firmware rev. %d.%d detected.", slot, rev, (int)major,
                      (int)minor);
  } else if (v & 0x7Eu) {
    msg_info_printf(VT6442_MODULE, 400,
                    "VT6442 (%X,%d): User firmware %d.%d.%d based on Vantor firmware rev. %d.%d.%s%d detected.", slot,
                    rev, (int)record[1], (int)record[2], (int)record[3], (int)major, (int)minor, letter, (int)third);
  } else {
    msg_info_printf(VT6442_MODULE, 400,
                    "VT6442 (%X,%d): User firmware %d.%d.%d based on Vantor firmware rev. %d.%d detected.", slot, rev,
                    (int)record[1], (int)record[2], (int)record[3], (int)major, (int)minor);
  }
}

/* Until two consecutive reads agree and are not 0, for 1 s of board time; 0 when the
 * slave stayed silent (the last value in *out). A clock nobody moves ends it too. */
static int version_wait(uint32_t base, uint32_t *out) {
  const double start = ts_time_read();
  double last = start;
  /* Agreement guards against a word caught while the slave writes it: reads of 0, 5 and 5 return 1
     with 5. */
  uint32_t still = 0, prev = vt6442_DPMEM_read(base, VT6442_DP_VERSION);
  for (;;) {
    const uint32_t v = vt6442_DPMEM_read(base, VT6442_DP_VERSION);
    *out = v;
    if (v != 0 && v == prev) return 1;
    prev = v;
    const double now = ts_time_read();
    /* Counts equal clock readings in a row; a clock that moves sets it back to 0, and more than
       2^20 of them end the wait without the second having passed. */
    still = now == last ? still + 1 : 0;
    last = now;
    if (now - start > VERSION_WAIT_S || still > (1u << 20)) return 0;
  }
}

static void firmware_record(uint32_t base, uint32_t version) {
  /* The record is optional: a missing parent, board or firmware module, or one with fewer than
     five words, ends the function quietly and start-up goes on. */
  if (!vcm_module_find(4097, NULL)) return;
  vcm_module_descriptor_struct *board = vcm_module_find(VT6442_SCAN_VCM_ID, vcm_module_find(4097, NULL));
  while (board && board->user_word != base) board = vcm_module_find(VT6442_SCAN_VCM_ID, board);
  if (!board) return;
  vcm_module_descriptor_struct *fw = vcm_module_find(VT6442_FW_VCM_ID, board);
  if (!fw || fw->data_size < 5 * sizeof(uint32_t)) return;
  volatile uint32_t *w = vcm_memory_ptr_get(fw);
  if (!w) return;
  w[0] = version & 1u;
  w[1] = base;
  w[2] = 0;
  w[3] = 0x0209080Fu;
  w[4] = 0;
}

/* ---- interrupts ---------------------------------------------------------------------------- */

void vt6442_can_dummy_fcn(void *slot_number, int n) {
  (void)slot_number;
  (void)n;
}

void vt6442_can_interrupt_handler(int slot) {
  /* A slot whose sub-interrupts were not set up has no receiver, and the interrupt is dropped. */
  vtsint_receiver_struct *r = vt6442_sint_master_receiver[slot];
  if (!r) return;
  vtsint_acknowledge(r);
  vt6442_subint_handler user = vt6442_can_subint_handler[slot] ? vt6442_can_subint_handler[slot] : vt6442_can_dummy_fcn;
  int any = 0, n;
  while ((n = vtsint_decode(r)) >= 0) {
    /* Buffer warnings are served here and kept from the user function; they don't count towards
       the closing call either. */
    if (n == VT6442_SUBINT_BUFFERWARN) {
      vt6442_can_bufferwarn_handler(slot);
    } else {
      /* The user function gets a pointer to this call's own slot variable, so the pointer must not
         be kept after it returns. */
      user(&slot, n);
      any = 1;
    }
  }
  /* A final call with -1 tells the user function that the batch is over; it is left out when there
     were just buffer warnings. */
  if (any) user(&slot, -1);
}

/* The vector takes a function without arguments, so each slot needs its own. Pasting a 1 in front
   avoids octal constants: 08 would not compile, whereas 108 - 100 gives 8. */
#define HANDLER(k) \
  static void vt6442_can_int_handler##k(void) { vt6442_can_interrupt_handler(1##k - 100); }
HANDLER(00)
HANDLER(01)
HANDLER(02)
HANDLER(03) HANDLER(04) HANDLER(05) HANDLER(06) HANDLER(07) HANDLER(08) HANDLER(09) HANDLER(10) HANDLER(11) HANDLER(12)
    HANDLER(13) HANDLER(14) HANDLER(15)
#undef HANDLER

        void (*const vt6442_can_int_functions[VT6442_SLOTS])(void) = {
            vt6442_can_int_handler00, vt6442_can_int_handler01, vt6442_can_int_handler02, vt6442_can_int_handler03,
            vt6442_can_int_handler04, vt6442_can_int_handler05, vt6442_can_int_handler06, vt6442_can_int_handler07,
            vt6442_can_int_handler08, vt6442_can_int_handler09, vt6442_can_int_handler10, vt6442_can_int_handler11,
            vt6442_can_int_handler12, vt6442_can_int_handler13, vt6442_can_int_handler14, vt6442_can_int_handler15};

/* Returns the handler in force before, or the dummy if there was none, so the result can be called
   or installed again without a null test. A null handler installs the dummy. */
vt6442_subint_handler vt6442_can_subinth_install(uint32_t base, vt6442_subint_handler handler) {
  const unsigned slot = vt6442_slot(base);
  vt6442_subint_handler old = vt6442_can_subint_handler[slot] ? vt6442_can_subint_handler[slot] : vt6442_can_dummy_fcn;
  vt6442_can_subint_handler[slot] = handler ? handler : vt6442_can_dummy_fcn;
  return old;
}

/* For use without the interrupt handler: one sub-interrupt number per call, negative when none is
   left or the slot has no receiver. */
int vt6442_can_subint_get(uint32_t base) {
  vtsint_receiver_struct *r = vt6442_sint_master_receiver[vt6442_slot(base)];
  return r ? vtsint_decode(r) : -1;
}

void vt6442_can_subint_acknowledge(uint32_t base) {
  vtsint_receiver_struct *r = vt6442_sint_master_receiver[vt6442_slot(base)];
  if (r) vtsint_acknowledge(r);
}

int vt6442_can_subint_request(uint32_t base, int n) {
  if (n < 0 || n >= 31) return 141; /* 31 is the buffer warning, the slave's alone */
  const uint32_t arg = (uint32_t)n;
  return vt6442_vtmcom_send(vt6442_task_list[vt6442_slot(base)], 0, CMD_SUBINT_REQUEST, 1, &arg);
}

/* The user pointer carries the board's base address as a number and is never dereferenced; the
   path is looked up again on each access. */
static void sint_write(void *user, uint32_t area, uint32_t index, uint32_t value) {
  vt6442_DPMEM_write((uint32_t)(uintptr_t)user, area + index, value);
}
static uint32_t sint_read(void *user, uint32_t area, uint32_t index) {
  return vt6442_DPMEM_read((uint32_t)(uintptr_t)user, area + index);
}

int vt6442_sint_init(uint32_t base) {
  const unsigned slot = vt6442_slot(base);
  void *user = (void *)(uintptr_t)base;
  vtsint_receiver_struct *r =
      vtsint_define_int_receiver_fcn(32, VT6442_DP_S2M_FLAG, VT6442_DP_S2M_ACK, VT6442_DP_S2M_TRIGGER, user, 32,
                                     sint_write, sint_read, VTSINT_MODE_CLEAR);
  vtsint_sender_struct *s =
      vtsint_define_int_sender_fcn(32, VT6442_DP_M2S_FLAG, VT6442_DP_M2S_ACK, VT6442_DP_M2S_TRIGGER, user, 32,
                                   sint_write, sint_read, VTSINT_MODE_CLEAR);
  /* Both objects are stored together or not at all, so a slot does not end up with a receiver and
     no sender. */
  if (!r || !s) return 105;
  for (uint32_t n = 0; n < 32; ++n) vtsint_subint_enable(r, n);
  vt6442_sint_master_receiver[slot] = r;
  vt6442_sint_master_sender[slot] = s;
  return 0;
}

/* ---- time ---------------------------------------------------------------------------------- */

void vt6442_can_slave_timer_sync(uint32_t base, uint32_t hi, uint32_t lo) {
  /* Both words are in place before sub-interrupt 0 tells the slave to look at them. The lock keeps
     the two writes and the signal together. */
  torlib_int_lock_t l = torlib_int_lock();
  vt6442_DPMEM_write(base, VT6442_DP_SYNC_LO, lo);
  vt6442_DPMEM_write(base, VT6442_DP_SYNC_HI, hi);
  vtsint_sender_struct *s = vt6442_sint_master_sender[vt6442_slot(base)];
  if (s) vtsint_interrupt(s, 0);
  torlib_int_unlock(l);
}

void vt6442_can_timecount_set(uint32_t base, double seconds) {
  /* The low word counts 31 bits, not 32: 2147483653 ticks become high 1 and low 5. The time must
     not be negative, because the conversion to unsigned is undefined then. */
  const double ticks = seconds / VT6442_TICK;
  const uint64_t hi = (uint64_t)(ticks / 2147483648.0);
  const uint64_t lo = (uint64_t)ticks - hi * 2147483648ull;
  vt6442_can_slave_timer_sync(base, (uint32_t)hi, (uint32_t)lo);
}

int vt6442_channels_reset(unsigned slot) {
  for (unsigned c = 0; c < VT6442_CHANNELS; ++c) {
    const unsigned k = slot * VT6442_CHANNELS + c;
    vt6442_trans_sel_init[k] = 0;
    vt6442_rm_msg_no[k] = 0;
    vt6442_ch_map[k] = NULL;
    /* The identifier list is allocated on the first pass and reused afterwards, just cleared. The
       empty channel map makes the next channel init build a new object and clear its started flag. */
    if (!vt6442_can_rm_id_list[k] && !(vt6442_can_rm_id_list[k] = calloc(VT6442_RM_MAX, sizeof(uint32_t)))) return 101;
    memset(vt6442_can_rm_id_list[k], 0, VT6442_RM_MAX * sizeof(uint32_t));
  }
  return 0;
}

/* ---- start-up ------------------------------------------------------------------------------ */

static void fatal(int code) {
  /* Returns when xpb_avoid_exit is set, so the caller has to leave by itself afterwards. */
  if (xpb_avoid_exit) {
    xpb_exit_val = 1;
    return;
  }
  exit(code);
}

void vt6442_init(uint32_t base) {
  static const char name[] = "vt6442_init";
  if (xpb_check_if_invalid_base_address(base, name) || xpb_check_if_board_not_exist(base, VT6442_ID, name)) {
    fatal(1);
    return;
  }
  /* A second call on a running board changes nothing, which keeps the slave from being started
     anew. */
  if (xpb_check_if_already_initialized(base, XPB_VT6442)) return;
  const unsigned slot = vt6442_slot(base);
  vcm_module_descriptor_struct *e =
      vcm_module_register(VT6442_VCM_ID, vcm_module_find(VT6442_VCM_PARENT, NULL), "VT6442 CAN Interface", 2, 9, 0,
                          VCM_TYPE_RELEASE, 0, 0, base, 0);
  const uint32_t id = reg_read(regs(base) + VT6442_REG_ID);
  vt6442_revision[slot] = id & 0x1FFFu;
  vt6442_use_xpbpp_array[slot] = 0;
  /* Revisions above 7 have the fast window. The flag has to be right before the first DPMEM access
     below, which chooses its path by it. */
  if (vt6442_revision[slot] > REV_FAST_WINDOW) {
    reg_write(regs(base) + VT6442_REG_ID, 0);
    vt6442_use_xpbpp_array[slot] = 1;
  }

  torlib_int_lock_t l = torlib_int_lock();
  uint32_t control = 0xCCCC00u;
  if (vt6442_can_ioerr[slot] == VT6442_CTRL_RESET_ON_IOERR) control |= VT6442_CTRL_RESET_ON_IOERR;
  reg_write(regs(base) + VT6442_REG_CONTROL, control);
  /* The old version word is wiped before the processor is released; otherwise version_wait could
     take the word of an earlier start for an answer. */
  vt6442_DPMEM_write(base, VT6442_DP_VERSION, 0);
  vt6442_DPMEM_write(base, VT6442_DP_STARTUP, 0x22);
  vt6442_reset_FIFO(base, VT6442_CTRL_FIFO);
  vt6442_reset_DSP(base, VT6442_CTRL_DSP);
  (void)vt6442_DPMEM_read(base, VT6442_DP_S2M_TRIGGER);
  vt6442_timerticks = 8.0e-8f;
  vt6442_init_table[slot] = 0;
  vt6442_can_firmware_version[slot] = 0;
  /* A handler installed before start-up is kept. */
  if (!vt6442_can_subint_handler[slot]) vt6442_can_subint_handler[slot] = vt6442_can_dummy_fcn;

  uint32_t version = 0;
  const int answered = version_wait(base, &version);
  vt6442_can_firmware_version[slot] = version;
  if (!answered) {
    /* The lock is given back before the error handler runs, here and in the version check below. */
    torlib_int_unlock(l);
    vt6442_can_error_handler((int)slot, 7, name);
    return;
  }
  /* The user part of the record is 0 here, so user firmware is printed as 0.0.0. */
  const uint32_t record[4] = {version, 0, 0, 0};
  vt6442_print_version(base, record);
  firmware_record(base, version);
  const int rc = vt6442_check_version(version);
  if (rc) {
    torlib_int_unlock(l);
    vt6442_can_error_handler((int)slot, rc, name);
    return;
  }
  if (e) vcm_module_status_set(e, 1);
  /* The interrupt vector and the initialized mark come last, after the version has passed; the
     error paths above leave without them. */
  if (!xpb_slot_is_virtual(slot)) xpbint_install_slave_int_vector(base, 2, vt6442_can_int_functions[slot]);
  xpb_board_initialized(base, XPB_VT6442, name);
  torlib_int_unlock(l);
}

void vt6442_can_communication_init(uint32_t base, int start) {
  const unsigned slot = vt6442_slot(base);
  torlib_int_lock_t l = torlib_int_lock();
  if (vt6442_init_table[slot] == 1) {
    torlib_int_unlock(l);
    return;
  }
  vtmcom_set set = NULL;
  const int fast_path = vt6442_use_xpbpp_array[slot];
  /* The callbacks chosen here stay with the set, and set_fast later recognises the path by the
     write callback. */
  int rc = vtmcom_init(&set, 0, fast_path ? fast(base) : regs(base), 7, 512, 1, 1,
                       fast_path ? vt6442_MSTCOM_XPBPP_write : vt6442_MSTCOM_DPMEM_write,
                       fast_path ? vt6442_MSTCOM_XPBPP_read : vt6442_MSTCOM_DPMEM_read);
  if (!rc) {
    vt6442_task_list[slot] = set;
    vt6442_DPMEM_write(base, VT6442_DP_VERSION, 0);
    rc = vtmcom_slave_acknowledge_check(set, 0);
  }
  if (!rc) {
    for (unsigned q = 0; q < VT6442_QUEUES; ++q) {
      vt6442_max_idx[slot * VT6442_QUEUES + q] = 0;
      vt6442_msg_map[slot * VT6442_QUEUES + q] = NULL;
    }
    vt6442_msg_no[slot] = 0;
    rc = vt6442_channels_reset(slot);
  }
  /* Has to come before the time count is set, because vt6442_can_slave_timer_sync signals the
     slave through the sender made here. */
  if (!rc) rc = vt6442_sint_init(base);
  if (!rc) {
    vt6442_can_timecount_set(base, 0.0);
    vt6442_init_table[slot] = 1;
    if (start == 1) rc = vt6442_vtmcom_send(set, 0, CMD_START, 0, NULL);
  }
  torlib_int_unlock(l);
  /* Called on success too, with code 0, and after the lock has been given back. */
  vt6442_can_error_handler((int)slot, rc, "vt6442_can_communication_init");
}

/* CAN module start-up: boot, start handshake, version report and check, registry record,
 * the seven master/slave channels, go-on handshake, sub-interrupts and the module's
 * interrupt dispatcher. Every start-up failure is fatal. */
#include <stdlib.h>
#include <string.h>

#include "can3741_priv.h"
#include "vtvcm.h"

/* Brings one CAN module from reset to a running, interrupt-driven state and then routes its
   interrupts. State is held per slot in global arrays, so a module address is first reduced to its
   slot. can_tp1_communication_init drives the order: boot with the chosen clock, read the start
   words from dual-port memory, set up the command channels, let the module go on, then connect
   sub-interrupts and enable the line last. Clock and firmware choices count only before the boot,
   because init_done locks the clock. From then on can_tp1_int_handler drains sub-interrupts to the
   installed handlers until can_tp1_slot_forget resets the slot. */
#define START_WAIT_S 1.0
#define BOOT_WAIT_S 0.5
#define GO_ON_WAIT_S 0.01

/* Set once the module has booted. While it is non-zero, the clock functions accept only the
   running frequency and can_tp1_communication_init does not boot again. */
uint16_t init_done[16];
/* Zero means no frequency was requested; can_tp1_default_frequency_set then takes the highest one
   the processor allows. */
uint32_t can_tp1_cpu_freq[16];
/* 15 means undecided. The first valid can_tp1_firmware_select replaces it with 0 or 1, and later
   calls leave it alone. */
uint32_t can_tp1_firmware[16] = {15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15};
uint32_t can_tp1_firmware_version[16];
/* Seconds per timer tick, eight clock periods: 125 ns at 64 MHz. */
double can_tp1_timerticks[16];
vtmcom_set can_tp1_task_list[16];
/* Never null, since can_tp1_subint_handler_install turns null into the dummy, so the dispatcher
   calls entries unchecked. */
can_tp1_subint_handler can_tp1_subint_handler_table[16] = {
    can_tp1_callback_dummy_fcn, can_tp1_callback_dummy_fcn, can_tp1_callback_dummy_fcn, can_tp1_callback_dummy_fcn,
    can_tp1_callback_dummy_fcn, can_tp1_callback_dummy_fcn, can_tp1_callback_dummy_fcn, can_tp1_callback_dummy_fcn,
    can_tp1_callback_dummy_fcn, can_tp1_callback_dummy_fcn, can_tp1_callback_dummy_fcn, can_tp1_callback_dummy_fcn,
    can_tp1_callback_dummy_fcn, can_tp1_callback_dummy_fcn, can_tp1_callback_dummy_fcn, can_tp1_callback_dummy_fcn};
/* Null until the slot's start succeeds in reaching its last steps, so the dispatcher tests each
   entry before calling it. */
can_tp1_subint_handler ser_tp1_subint_handler[16];
/* The kernel's interrupt families own the table; this one serves images without them. */
__attribute__((weak)) uint16_t vt3741_module_descriptor_table[16];
/* Both stay null until can_tp1_sint_init has defined the pair. */
vtsint_sender_struct *can_tp1_sender[16];
vtsint_receiver_struct *can_tp1_receiver[16];
uint32_t can_tp1_debug_word;

void can_tp1_callback_dummy_fcn(uint32_t address, int number) { (void)address, (void)number; }
void ser_tp1_callback_dummy_fcn(uint32_t address, int number) { (void)address, (void)number; }

/* Here user carries the module address and address the ring's base inside its dual-port memory.
   Entries are 16 bits wide, hence the doubled index: entry 3 of a ring at 200 is written at 206.
   Bits above 15 of the value are dropped. */
void can3741_mcom_write(uint32_t user, uint32_t address, uint32_t index, uint32_t value) {
  can3741_dpm_write(user, address + 2u * index, value);
}
uint32_t can3741_mcom_read(uint32_t user, uint32_t address, uint32_t index) {
  return can3741_dpm_read(user, address + 2u * index);
}

static double now_s(void) { return vt3741_timebase_fltread(); }

/* ---- control register and clock --------------------------------------------------------- */

static void control_set(uint32_t address, uint16_t set, uint16_t clear) {
  /* Clear is applied before set, so a bit named in both ends up set. The barrier keeps later
     memory accesses behind the register write. */
  can3741_control_write(address, (uint16_t)((can3741_control_read(address) & ~clear) | set));
  can3741_barrier();
}

/* Derived from the slot's I/O configuration: CPU code 1 gives type 1, code 2 gives 3 or 2 for
   subtype 1 or 0, and every other combination gives 0. */
int can_tp1_get_processor_type(uint32_t address) {
  const unsigned s = VT3741_MODULE_SLOT(address);
  const uint16_t cpu = vt3741_IO_cfg_section[ZPR_VT3741_IO_CPU + s];
  if (cpu == 1) return 1;
  if (cpu == 2)
    return vt3741_IO_cfg_section[ZPR_VT3741_IO_SUBTYPE + s] == 1   ? 3
           : vt3741_IO_cfg_section[ZPR_VT3741_IO_SUBTYPE + s] == 0 ? 2
                                                                   : 0;
  return 0;
}

static uint32_t highest_clock(uint32_t address) {
  switch (can_tp1_get_processor_type(address)) {
    case 1: return 24000000u;
    case 2: return 36000000u;
    /* Type 3 lands here, and so does type 0, the unrecognised processor. */
    default: return 64000000u;
  }
}

int can_tp1_is_frequency_supported(uint32_t address, uint32_t hz) {
  const int slot = CAN3741_SLOT(address);
  /* A booted module cannot change its clock, so only the running frequency counts as supported. */
  if (init_done[slot]) return hz == can_tp1_cpu_freq[slot];
  if (hz != 24000000u && hz != 36000000u && hz != 64000000u) return 0;
  return hz <= highest_clock(address);
}

/* Only records the wish; the control register is untouched until can_tp1_default_frequency_set
   applies it during boot. A call after the boot returns 157 without going through the error
   handler, while an unsupported value is reported. */
int can_tp1_set_frequency(uint32_t address, uint32_t hz) {
  const int slot = CAN3741_SLOT(address);
  if (init_done[slot]) return 157;
  if (!can_tp1_is_frequency_supported(address, hz)) return can_tp1_error_handler(slot, 157, "can_tp1_frequency_set");
  can_tp1_cpu_freq[slot] = hz;
  return 0;
}

/* Unlike can_tp1_set_frequency this also programs the clock bits at once, and it reports a call
   made after the boot. */
int can_tp1_frequency_select(uint32_t address, uint32_t hz) {
  const int slot = CAN3741_SLOT(address);
  if (init_done[slot] || !can_tp1_is_frequency_supported(address, hz))
    return can_tp1_error_handler(slot, 157, "can_tp1_frequency_select");
  can_tp1_cpu_freq[slot] = hz;
  /* The two bits encode the clock: both set is 64 MHz, CLK_FAST alone 36 MHz, neither 24 MHz.
     can_tp1_frequency_get decodes the same scheme. */
  if (hz == 64000000u) control_set(address, CAN3741_CTRL_CLK_FAST | CAN3741_CTRL_CLK_64, 0);
  else if (hz == 36000000u) control_set(address, CAN3741_CTRL_CLK_FAST, CAN3741_CTRL_CLK_64);
  else control_set(address, 0, CAN3741_CTRL_CLK_FAST | CAN3741_CTRL_CLK_64);
  return 0;
}

/* Called by can_tp1_init while the module is halted. It applies the recorded request or, without
   one, the processor's highest clock, and returns the value from which the clock code and tick
   length are derived. */
uint32_t can_tp1_default_frequency_set(uint32_t address) {
  const int slot = CAN3741_SLOT(address);
  if (init_done[slot]) return can_tp1_cpu_freq[slot];
  const uint32_t hz = can_tp1_cpu_freq[slot] ? can_tp1_cpu_freq[slot] : highest_clock(address);
  can_tp1_frequency_select(address, hz);
  return hz;
}

uint32_t can_tp1_max_frequency_get(uint32_t address) {
  const int slot = CAN3741_SLOT(address);
  return init_done[slot] ? can_tp1_cpu_freq[slot] : highest_clock(address);
}

/* Reads the hardware, not the recorded value. With CLK_FAST clear the CLK_64 bit is ignored. */
uint32_t can_tp1_frequency_get(uint32_t address) {
  const uint16_t c = can3741_control_read(address);
  if (!(c & CAN3741_CTRL_CLK_FAST)) return 24000000u;
  return (c & CAN3741_CTRL_CLK_64) ? 64000000u : 36000000u;
}

/* The first valid call decides for the slot; afterwards the argument is ignored and the earlier
   choice returned. So can_tp1_init can pass 0 as a default without overriding a variant 1 selected
   beforehand. */
int can_tp1_firmware_select(uint32_t address, int variant) {
  const int slot = CAN3741_SLOT(address);
  if (can_tp1_firmware[slot] == 15) {
    if (variant != 0 && variant != 1) return can_tp1_error_handler(slot, 158, "can_tp1_firmware_select");
    can_tp1_firmware[slot] = (uint32_t)variant;
  }
  return (int)can_tp1_firmware[slot];
}

uint32_t can_tp1_fw_variant_get(uint32_t address) { return can3741_dpm_read(address, CAN3741_DPM_FW_VARIANT); }

int can_tp1_freq_info(uint32_t address) {
  const int slot = CAN3741_SLOT(address);
  /* Ring entries hold 16 bits, so the frequency goes as high word, then low word: 64000000 is sent
     as 0x03D0, 0x9000. */
  const uint32_t hz = can_tp1_cpu_freq[slot], w[2] = {hz >> 16, hz & 0xFFFFu};
  int rc = vtmcom_send(can_tp1_task_list[slot], 0, 91, 2, w);
  if (rc) can_tp1_error_handler(slot, rc, "can_tp1_freq_info");
  return rc;
}

/* ---- boot and handshakes ---------------------------------------------------------------- */

int can_tp1_init(uint32_t address, int line) {
  (void)line;
  const int slot = CAN3741_SLOT(address);
  /* The module must be halted before its memory is cleared and its clock changed. */
  control_set(address, 0, CAN3741_CTRL_RUN);
  /* Zeroes 4096 words, offsets 0 to 8190. The start word has to be zero before the module runs,
     because can_tp1_communication_init takes a non-zero value there as the firmware's answer. The
     clock code and variant below must follow this loop or they would be wiped. */
  for (uint32_t w = 0; w <= 8190; w += 2) can3741_dpm_write(address, w, 0);
  const uint32_t hz = can_tp1_default_frequency_set(address);
  can3741_dpm_write(address, CAN3741_DPM_CLOCK_CODE, hz == 64000000u ? 2 : hz == 36000000u ? 1 : 0);
  can3741_dpm_write(address, CAN3741_DPM_VARIANT, can_tp1_firmware_select(address, 0) == 1 ? 1 : 0);
  /* The start bit is raised in a write of its own before the run bit, so it is already in place
     when the module is released. */
  control_set(address, CAN3741_CTRL_START, 0);
  control_set(address, CAN3741_CTRL_RUN, 0);
  const double start = now_s();
  while (!(can3741_control_read(address) & CAN3741_CTRL_BOOTED)) {
    if (now_s() - start > BOOT_WAIT_S) { return can_tp1_error_handler(slot, 106, "can_tp1_init"); }
  }
  can_tp1_timerticks[slot] = 8.0 / (double)hz;
  return 0;
}

/* Writes the go-on word and waits up to 10 ms for it to change, which is the module's answer.
   Returns 0, or the error handler's result on a timeout. */
int can_tp1_go_on(uint32_t address) {
  can3741_dpm_write(address, CAN3741_DPM_GO_ON, CAN3741_GO_ON_WORD);
  const double start = now_s();
  while (can3741_dpm_read(address, CAN3741_DPM_GO_ON) == CAN3741_GO_ON_WORD) {
    if (now_s() - start > GO_ON_WAIT_S) { return can_tp1_error_handler(CAN3741_SLOT(address), 106, "can_tp1_go_on"); }
  }
  return 0;
}

static const char *letter(uint32_t v) {
  /* Bits 1 and 2 of the version word: 1 is "b", 2 is "a", anything else prints no letter. */
  switch ((v >> 1) & 3u) {
    case 1: return "b";
    case 2: return "a";
    default: return "";
  }
}

/* Reads the user version and part number from dual-port memory itself, so it has to run before
   can_tp1_communication_init clears those words. */
void can_tp1_print_version(uint32_t address, uint32_t v) {
  int variant = 0, ordinal = 0;
  can_tp1_module_numbers(CAN3741_SLOT(address), &variant, &ordinal);
  /* The version word holds major in bits 11-15, minor in 7-10, sub in 3-6, the letter in 1-2 and
     the standard firmware flag in bit 0. For example 0x1401 is standard firmware 2.8. */
  const int major = (int)(v >> 11) & 31, minor = (int)(v >> 7) & 15, sub = (int)(v >> 3) & 15;
  const int um = (int)can3741_dpm_read(address, CAN3741_DPM_USER_MAJOR);
  const int un = (int)can3741_dpm_read(address, CAN3741_DPM_USER_MINOR);
  const int us = (int)can3741_dpm_read(address, CAN3741_DPM_USER_SUB);
  const int part = (int)can3741_dpm_read(address, CAN3741_DPM_PART);
  /* Any bit of the letter or sub fields selects the long form; with all of them zero only
     major.minor is printed. */
  const int standard = v & 1u, detailed = (v & 0x7Eu) != 0;
  if (v == 0) {
    msg_info_printf(CAN_TP1_MSG_MODULE, 401, "CAN_Tp%d_M%d: No firmware detected.", variant, ordinal);
  } else if (detailed) {
    if (standard)
      msg_info_printf(CAN_TP1_MSG_MODULE, 401, "CAN_Tp%d_M%d: Vantor firmware rev. %d.%d.%s%d detected.", variant,
                      ordinal, major, minor, letter(v), sub);
    else if (part)
      msg_info_printf(CAN_TP1_MSG_MODULE, 401, "CAN_Tp%d_M%d: Custom firmware PN %d rev. %d.%d.%s%d detected.", variant,
                      ordinal, part, major, minor, letter(v), sub);
    else
      msg_info_printf(CAN_TP1_MSG_MODULE, 401,
                      "CAN_Tp%d_M%d: User firmware %d.%d.%d based on Vantor firmware rev. %d.%d.%s%d detected.",
                      variant, ordinal, um, un, us, major, minor, letter(v), sub);
  } else if (standard) {
    msg_info_printf(CAN_TP1_MSG_MODULE, 401, "CAN_Tp%d_M%d: Vantor firmware rev. %d.%d detected.", variant, ordinal,
                    major, minor);
  } else if (part) {
    msg_info_printf(CAN_TP1_MSG_MODULE, 401, "CAN_Tp%d_M%d: Custom firmware PN %d rev. %d.%d detected.", variant,
                    ordinal, part, major, minor);
  } else {
    msg_info_printf(CAN_TP1_MSG_MODULE, 401,
                    "CAN_Tp%d_M%d: User firmware %d.%d.%d based on Vantor firmware rev. %d.%d detected.", variant,
                    ordinal, um, un, us, major, minor);
  }
}

/* Returns 0 when the firmware is acceptable, otherwise the error code that stops the start.
   Firmware without the standard flag is not checked. */
int can_tp1_check_version(uint32_t v) {
  if (!(v & 1u)) return 0;
  /* One byte for major and the minor in the next nibble makes versions comparable as numbers: 2.8
     gives 0x280 and passes, 2.7 gives 0x270 and is refused, 3.0 gives 0x300 and passes. */
  const uint32_t key = ((v >> 11) & 31u) << 8 | ((v >> 7) & 15u) << 4;
  if (key >= 0x280u) return 0;
  return vt3741_cfg_section->loader_filler >= 4 ? 124 : 109;
}

/* The registry entry of the module, and the record after the matching 12561 entry. */
static void registry(uint32_t address, uint32_t version, uint32_t ident) {
  /* A missing registry entry is not an error here: each lookup that finds nothing just skips its
     part and the start goes on. */
  vcm_module_descriptor_struct *lib = vcm_module_find(4357, NULL);
  if (lib) {
    vcm_module_descriptor_struct *e = vcm_module_register(12549, lib, "VT3741 CAN_Tp1 Module", 1, 9, 0, 15, 0, 0, 0, 0);
    if (e) vcm_module_status_set(e, 1);
  }
  const vcm_module_descriptor_struct *from = vcm_module_find(4129, NULL);
  if (!from) return;
  const vcm_module_descriptor_struct *match = NULL;
  /* The search depends on registration order: it starts after entry 4129 and walks the 12561
     entries until one's user word equals the module address in its low 25 bits. The record written
     below is the first 12548 entry after that match. */
  for (const vcm_module_descriptor_struct *e = vcm_module_find(12561, from); e && !match; e = vcm_module_find(12561, e))
    if ((e->user_word & 0x1FFFFFFu) == (address & 0x1FFFFFFu)) match = e;
  if (!match) return;
  vcm_module_descriptor_struct *rec = vcm_module_find(12548, match);
  /* Five words are written, so a record with a shorter data block or none is left alone. */
  if (!rec || !rec->data || rec->data_words < 5) return;
  rec->data[0] = version & 1u;
  rec->data[1] = address;
  rec->data[2] = ident;
  /* Packed one byte per field: 2, 8, 6, 15 gives 0x0208060F. */
  rec->data[3] = 2u << 24 | 8u << 16 | 6u << 8 | 15u;
  rec->data[4] = 0;
}

static int fail(int slot, int code) {
  can_tp1_error_handler(slot, code, "can_tp1_communication_init");
  return 1;
}

/* Returns nothing; failures go through the error handler. Should that return, every failing step
   leaves at once, so later steps never run on a half-started module. */
void can_tp1_communication_init(uint32_t address, int reinit) {
  const int slot = CAN3741_SLOT(address);
  if (!(address & (1u << 25 | 1u << 26))) {
    /* An unfitted entry of the address table holds its own index n: module n + 1 is missing. */
    can_tp1_error_handler((int)address, 110, "can_tp1_communication_init");
    return;
  }
  /* A repeated call does no start-up work; with reinit equal to 1 it only sends command 67 to the
     running module. */
  if (init_done[slot]) {
    if (reinit == 1 && can3741_failed(vtmcom_send(can_tp1_task_list[slot], 0, 67, 0, NULL))) fail(slot, 4);
    return;
  }
  /* The slot must hold this module type, compared in the low byte only, in variant 1. */
  if ((vt3741_IO_cfg_section[ZPR_VT3741_IO_TYPE + slot] & 0xFFu) != CAN_TP1_MODULE_TYPE ||
      vt3741_IO_cfg_section[ZPR_VT3741_IO_VARIANT + slot] != 1) {
    fail(slot, 100);
    return;
  }
  uint16_t line = 0;
  if (vt3741_get_hw_interrupt(address, CAN_TP1_MODULE_TYPE, 1, &line) != 0) {
    fail(slot, 200);
    return;
  }
  /* A fatal report that returns (an exit hook) ends the start here too. */
  if (can_tp1_init(address, line)) return;
  /* Set before the handshake, so the clock is fixed from here on and a fresh boot needs
     can_tp1_slot_forget first. */
  init_done[slot] = 1;
  /* The start word: two agreeing non-zero reads. */
  const double start = now_s();
  uint32_t version = 0;
  for (;;) {
    version = can3741_dpm_read(address, CAN3741_DPM_START);
    if (version && version == can3741_dpm_read(address, CAN3741_DPM_START)) break;
    if (now_s() - start > START_WAIT_S) {
      fail(slot, 7);
      return;
    }
  }
  /* The identification words must be read now, while the start word still stands; they are cleared
     below. */
  const uint32_t id_low = can3741_dpm_read(address, CAN3741_DPM_ID_LOW);
  const uint32_t id_high = can3741_dpm_read(address, CAN3741_DPM_ID_HIGH);
  (void)can3741_dpm_read(address, CAN3741_DPM_USER_MAJOR);
  (void)can3741_dpm_read(address, CAN3741_DPM_USER_MINOR);
  (void)can3741_dpm_read(address, CAN3741_DPM_USER_SUB);
  (void)can3741_dpm_read(address, CAN3741_DPM_PART);
  can_tp1_firmware_version[slot] = version;
  can_tp1_print_version(address, version);
  can3741_barrier();
  /* The start word is missing from this list on purpose: it is zeroed last, between barriers, so
     the other words are already clear when the module sees it change. */
  static const uint32_t cleared[] = {CAN3741_DPM_ID_LOW,     CAN3741_DPM_ID_HIGH,  CAN3741_DPM_USER_MAJOR,
                                     CAN3741_DPM_USER_MINOR, CAN3741_DPM_USER_SUB, CAN3741_DPM_PART,
                                     CAN3741_DPM_CLOCK_CODE, CAN3741_DPM_VARIANT};
  for (size_t k = 0; k < sizeof cleared / sizeof cleared[0]; ++k) can3741_dpm_write(address, cleared[k], 0);
  can3741_barrier();
  can3741_dpm_write(address, CAN3741_DPM_START, 0);
  registry(address, version, id_low | id_high << 16);
  int rc = can_tp1_check_version(version);
  if (rc) {
    fail(slot, rc);
    return;
  }
  vt3741_cfg_section->io_module_flag[slot] |= 1u;
  /* The channels must exist before can_tp1_go_on releases the module and before the first command,
     can_tp1_freq_info, is sent over them. */
  rc = vtmcom_init(&can_tp1_task_list[slot], 0, address, CAN3741_CHANNELS, CAN3741_RING, 2, 2, can3741_mcom_write,
                   can3741_mcom_read);
  /* Result 6 does not stop the start, here or in the later checks, because can3741_failed lets it
     pass. */
  if (can3741_failed(rc)) {
    fail(slot, rc);
    return;
  }
  if (can_tp1_go_on(address)) return;
  if (can3741_failed(rc = vtmcom_slave_acknowledge_check(can_tp1_task_list[slot], 0))) {
    fail(slot, rc);
    return;
  }
  /* No report here, since can_tp1_freq_info has already made one. */
  if (can3741_failed(rc = can_tp1_freq_info(address))) return;
  for (int c = 0; c < 2; ++c) {
    can_tp1_rm_msg_no[slot][c] = 0;
    /* A list left from an earlier start of the slot is released first; on the first start the
       pointer is null, which free accepts. */
    free(can_tp1_rm_id_list[slot][c]);
    if (!(can_tp1_rm_id_list[slot][c] = calloc(10, sizeof(uint32_t)))) {
      fail(slot, 101);
      return;
    }
  }
  for (int q = 0; q < 7; ++q) {
    can_tp1_max_idx[slot][q] = 0;
    can_tp1_msg_map[slot][q] = NULL;
    can_tp1_msg_map_slots[slot][q] = 0;
  }
  can_tp1_msg_no[slot] = 0;
  /* Creates the receiver and sender the dispatcher depends on, so it precedes enabling the line. */
  if (can3741_failed(rc = can_tp1_sint_init(address, line))) {
    fail(slot, rc);
    return;
  }
  vt3741_module_descriptor_table[slot] = line;
  if (can3741_failed(rc = vtmcom_slave_acknowledge_check(can_tp1_task_list[slot], 0))) {
    fail(slot, rc);
    return;
  }
  can_tp1_timecount_set(address, now_s());
  ser_tp1_subint_handler[slot] = ser_tp1_callback_dummy_fcn;
  /* The vector is installed before the line is enabled, and both come after the handlers and the
     receiver are in place, because an interrupt may arrive immediately. */
  vt3741_set_interrupt_vector(line, can_tp1_int_handler, 1);
  vt3741_enable_hardware_int(line);
  if (reinit == 1 && can3741_failed(vtmcom_send(can_tp1_task_list[slot], 0, 67, 0, NULL))) fail(slot, 4);
}

/* ---- sub-interrupts and dispatch ---------------------------------------------------------- */

static void sint_write(void *user, uint32_t base, uint32_t index, uint32_t value) {
  /* Forwards with the module address as user. Unlike can3741_dpm_write it does not cut the value
     to 16 bits. */
  vt3741_dpm_write_fcn(user, base, index, value);
}
static uint32_t sint_read(void *user, uint32_t base, uint32_t index) { return vt3741_dpm_read_fcn(user, base, index); }

int can_tp1_sint_init(uint32_t address, int line) {
  const int slot = CAN3741_SLOT(address);
  void *user = (void *)(uintptr_t)address;
  vtsint_receiver_struct *r =
      vtsint_define_int_receiver_fcn(32, CAN3741_DPM_M2U_FLAG, CAN3741_DPM_M2U_ACK, CAN3741_DPM_M2U_TRIGGER, user, 16,
                                     sint_write, sint_read, VTSINT_MODE_CLEAR);
  vtsint_sender_struct *s =
      vtsint_define_int_sender_fcn(32, CAN3741_DPM_U2M_FLAG, CAN3741_DPM_U2M_ACK, CAN3741_DPM_U2M_TRIGGER, user, 16,
                                   sint_write, sint_read, VTSINT_MODE_CLEAR);
  /* Nothing is stored unless both objects exist, so a slot never gets a receiver without its
     sender. */
  if (!r || !s) return 105;
  can_tp1_receiver[slot] = r;
  can_tp1_sender[slot] = s;
  VtIntDescriptor *d = vt3741_get_int_descriptor_ptr((uint16_t)line);
  /* A line without a descriptor is accepted; the slot arrays alone serve this driver. */
  if (d) {
    d->receiver = r;
    d->sender = s;
  }
  return 0;
}

/* The LIN board layer's next interrupt of a slot, when the image links that layer. */
int32_t vtlin_interrupt_decode(int32_t board_index) __attribute__((weak));

/* Returns the next pending sub-interrupt, or a negative number when there is none. The CAN
   receiver comes first; the LIN layer is asked only once that has nothing left. */
int can_tp1_subint_get(uint32_t address) {
  const int slot = CAN3741_SLOT(address);
  const int n = can_tp1_receiver[slot] ? vtsint_decode(can_tp1_receiver[slot]) : -1;
  if (n >= 0 || !vtlin_interrupt_decode) return n;
  return (int)vtlin_interrupt_decode(slot);
}

void can_tp1_subint_acknowledge(uint32_t address) {
  const int slot = CAN3741_SLOT(address);
  if (can_tp1_receiver[slot]) vtsint_acknowledge(can_tp1_receiver[slot]);
}

/* Asks the module over command channel 0 to raise sub-interrupt n. Only 0 to 15 are accepted;
   others are reported as error 141. */
int can_tp1_subint_request(uint32_t address, int n) {
  const int slot = CAN3741_SLOT(address);
  if (n < 0 || n > 15) return can_tp1_error_handler(slot, 141, "can_tp1_subint_request");
  const uint32_t w = (uint32_t)n;
  return vtmcom_send(can_tp1_task_list[slot], 0, 84, 1, &w);
}

/* Returns the previous handler so a caller can restore it. Null uninstalls by putting the dummy
   back. */
can_tp1_subint_handler can_tp1_subint_handler_install(uint32_t address, can_tp1_subint_handler handler) {
  const int slot = CAN3741_SLOT(address);
  can_tp1_subint_handler old = can_tp1_subint_handler_table[slot];
  can_tp1_subint_handler_table[slot] = handler ? handler : can_tp1_callback_dummy_fcn;
  return old;
}

/* The slot a line serves: the mask takes word 148's lines 17-24 on newer hardware as well. */
static int slot_of_line(uint32_t line) {
  for (int s = 0; s < 16; ++s) {
    uint32_t mask = (vt3741_IO_cfg_section[ZPR_VT3741_IO_MAP_MID + s] & 0xFFu) << 8 |
                    (vt3741_IO_cfg_section[ZPR_VT3741_IO_MAP_LO + s] & 0xFFu);
    if (vt3741_is_newer_hw()) mask |= (uint32_t)(vt3741_IO_cfg_section[ZPR_VT3741_IO_MAP_HI + s] & 0xFFu) << 16;
    if (line >= 1 && line <= 32 && (mask >> (line - 1) & 1u)) return s;
  }
  return -1;
}

void can_tp1_int_handler(void) {
  const int slot = slot_of_line(vt3741_last_int_vector);
  if (slot < 0) return;
  /* The address table is indexed by module number, not by slot, so the slot is translated first;
     numbers outside 1 to 16 would index past the table. */
  const uint16_t n =
      vt3741_get_current_module_number(vt3741_IO_cfg_section[ZPR_VT3741_IO_TYPE + slot],
                                       vt3741_IO_cfg_section[ZPR_VT3741_IO_VARIANT + slot], (unsigned)slot);
  if (n < 1 || n > 16) return;
  const uint32_t address = can_tp1_address_table[n - 1];
  /* Acknowledged once, before draining, so this acknowledge does not cover a sub-interrupt raised
     while the loop runs. */
  can_tp1_subint_acknowledge(address);
  int can_called = 0, ser_called = 0;
  for (;;) {
    const int k = can_tp1_subint_get(address);
    if (k < 0) {
      /* Number -1 tells a handler that the batch is over. It goes only to a family that was called
         during this interrupt. */
      if (can_called) can_tp1_subint_handler_table[slot](address, -1);
      if (ser_called && ser_tp1_subint_handler[slot]) ser_tp1_subint_handler[slot](address, -1);
      return;
    }
    /* Number 15 goes to the buffer warning and never reaches the installed handler, nor does it
       cause a closing -1 call. */
    if (k == 15) {
      can_tp1_bufferwarn_handler(address);
    } else if (k >= 16 && k <= 31) {
      /* The validity hook is optional; a number it rejects is dropped and draining continues.
         Serial handlers see numbers from 0, so 16 arrives as 0 and 31 as 15. */
      if ((!ser_tp1_subint_valid || ser_tp1_subint_valid(address, k)) && ser_tp1_subint_handler[slot]) {
        ser_tp1_subint_handler[slot](address, k - 16);
        ser_called = 1;
      }
    } else {
      can_tp1_subint_handler_table[slot](address, k);
      can_called = 1;
    }
  }
}

/* Puts the slot back to its values before the first start, so the next can_tp1_communication_init
   boots the module in full. It does not touch the hardware. The receive identifier lists stay
   allocated, and the next start replaces them. */
void can_tp1_slot_forget(uint32_t address) {
  const int slot = CAN3741_SLOT(address);
  init_done[slot] = 0;
  can_tp1_cpu_freq[slot] = 0;
  can_tp1_firmware[slot] = 15;
  can_tp1_firmware_version[slot] = 0;
  can_tp1_task_list[slot] = NULL;
  can_tp1_receiver[slot] = NULL;
  can_tp1_sender[slot] = NULL;
  can_tp1_subint_handler_table[slot] = can_tp1_callback_dummy_fcn;
  for (int c = 0; c < 2; ++c) can_tp1_channel_started[slot][c] = 0;
  for (int k = 0; k < 16; ++k) can_tp1_subints[slot][k] = 0;
}

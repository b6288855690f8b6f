/* The ADC piggy-back module's driver (type 16, variant 4). Its failures are an error
 * message and the end of the application; after the exit returns (a hooked exit), the
 * operation does nothing more. */
#include <stdlib.h>
#include <string.h>

#include "adcconv.h"
#include "vt3741.h"
#include "vt3741_modaddr.h"
#include "vtmsg.h"
#include "vtsint.h"
#include "vtsint3615.h"
#include "vtvcm.h"
#include "zpr_vt3741_abi.h"

/* Operates the converter module in one of sixteen slots; the slot is derived from the module
   address and selects the record and the done flag. Initialisation confirms the address and the
   configured type, prepares the record, attaches the interrupt receiver, resets the board and
   evaluates its selftest, and sets the flag last. The set-ups test that flag, some also the
   channel's selftest bit, and then call the shared converter functions. The reads, channel
   control, software trigger and interrupt functions make no such test, so initialisation must come
   first. Because the exit may return, each failing path also leaves by its own return. */
#define M ADC3741_MSG_MODULE

/* Allocated by the first initialisation that gets that far and kept from then on; NULL until then.
   An attempt after a failure reuses the same memory. */
adc_tp_params_struct *AdcTp4pp[16];
int InitDone[16];

static unsigned slot_of(uint32_t module) { return VT3741_MODULE_SLOT(module); }
static adc_tp_params_struct *params(uint32_t module) { return AdcTp4pp[slot_of(module)]; }

/* The comma operator makes this one expression and puts the message before the exit. It does not
   leave the calling function, so a return has to follow wherever later steps must not run. */
#define FAIL(number, ...) (msg_error_printf(M, number, __VA_ARGS__), vt3741_exit(1))

/* Used only to name the module in messages. */
static int ordinal(uint32_t module) { return vt3741_get_current_module_number(16, 4, slot_of(module)); }

/* Passes its arguments through unchanged; it exists to give the receiver a callback of the form it
   takes. */
static void sint_write(void *user, uint32_t base, uint32_t index, uint32_t value) {
  vt3741_dpm_write_fcn(user, base, index, value);
}
static uint32_t sint_read(void *user, uint32_t base, uint32_t index) { return vt3741_dpm_read_fcn(user, base, index); }

/* Returns 1 after a failure that has already been reported and sent to the exit, so adc_tp4_init()
   only has to return. */
static int receiver_init(uint32_t module) {
  /* The module address itself travels as the user pointer, so the callbacks need no separately
     allocated context. */
  vtsint_receiver_struct *r = vtsint_define_int_receiver_function(
      ADCCONV_INT_SOURCES, ADCCONV_SUBINT_FLAG_WORD, ADCCONV_SUBINT_ACK_WORD, ADCCONV_SUBINT_FLAG_WORD,
      (void *)(uintptr_t)module, 16, sint_write, sint_read, VTSINT_MODE_CLEAR, VTSINT_ACK_FPGA);
  if (!r) {
    msg_error_printf(M, 311, "TP%d_M%d Sub-interrupt receiver allocation error", 4, ordinal(module));
    vt3741_exit(1);
    return 1;
  }
  uint16_t line = 0;
  if (vt3741_get_hw_interrupt_by_index(module, 1, &line) != 0) {
    msg_error_printf(M, 312, "%s: Hardware Interrupt line not found .", "adc_tp4_receiver_init");
    vt3741_exit(1);
    return 1;
  }
  /* The receiver is hooked in only once the line is known, so a failed lookup leaves the line's
     descriptor untouched. */
  VtIntDescriptor *d = vt3741_get_int_descriptor_ptr(line);
  if (d) d->receiver = r;
  return 0;
}

static void register_entry(uint32_t module) {
  /* A character list gets no terminator of its own, hence the explicit 0 at the end. */
  static const char name[] = {'A', 'D', 'C', ' ', 'T', 'y', 'p', 'e',        ' ', (char)0xA2, ' ',
                              'M', 'o', 'd', 'u', 'l', 'e', ' ', (char)0xE6, ' ', 0};
  vcm_module_descriptor_struct *parent = vcm_module_find(0x3000, NULL);
  vcm_module_descriptor_struct *e = vcm_module_register(0x3114, parent, name, 1, 0, 0, 15, 0, 0, module + 1, 0);
  /* The entry is optional: if registration gives none, the status is skipped and initialisation
     still completes. */
  if (e) vcm_module_status_set(e, 1);
}

void adc_tp4_init(uint32_t module) {
  const unsigned slot = slot_of(module);
  /* A finished slot is left alone, so a repeated call neither clears the record nor resets a
     running board. */
  if (InitDone[slot]) return;
  /* At least one of address bits 25 and 26 must be set. */
  if (!(module & 0x6000000u)) {
    FAIL(305, "ADC TP4 Init: no %d. ADC TP4 module available", (int)module + 1);
    return;
  }
  /* Only the low byte of the type entry counts, so 0x0110 would pass as 16, while the variant
     entry must be exactly 4. */
  if ((vt3741_IO_cfg_section[ZPR_VT3741_IO_TYPE + slot] & 0xFFu) != 16 ||
      vt3741_IO_cfg_section[ZPR_VT3741_IO_VARIANT + slot] != 4) {
    FAIL(304, "ADC TP4 Init: no such module at position %d", (int)slot);
    return;
  }
  if (!AdcTp4pp[slot] && !(AdcTp4pp[slot] = malloc(sizeof *AdcTp4pp[slot]))) {
    FAIL(306, "Memory allocation error!");
    return;
  }
  /* Needed on both paths: malloc leaves the memory undefined, and a reused record may still hold
     defect bits, which the OR below would otherwise keep. */
  memset(AdcTp4pp[slot], 0, sizeof *AdcTp4pp[slot]);
  if (receiver_init(module)) return;
  if (adcconv_reset(module)) {
    FAIL(307, "Board %ld is not responding! Hardware reset failed.!", (long)module + 1);
    return;
  }
  const uint32_t status = adcconv_selftest(module);
  if (status) {
    /* Status 0x00810000 has bits 16 and 23 set, so c = 1 and c = 8 match and the mask becomes
       0x0081. */
    for (int c = 1; c <= 16; ++c)
      if (status >> (16 + c - 1) & 1u) AdcTp4pp[slot]->defect_mask |= (uint16_t)(1u << (c - 1));
    /* A converter failure ends initialisation. If only other bits are set, a warning follows and
       the module stays in use; usable() then refuses the failed channels one by one. */
    if (status & ADCCONV_SELFTEST_CONVERTER) {
      FAIL(308, "Power-on selftest of ADC_TP4 0x%08x board failed!", module);
      return;
    }
    msg_warning_printf(M, 308, "Power-on selftest of ADC_TP4 0x%08x board failed!", module);
  }
  register_entry(module);
  InitDone[slot] = 1;
  if (adcconv_debug()) msg_info_printf(M, 302, "ADC TP%d_M%d Init: ADC initialized", 4, ordinal(module));
}

/* ---- checks ---------------------------------------------------------------------------------- */

static int initialised(uint32_t module) {
  if (InitDone[slot_of(module)]) return 1;
  /* If the exit comes back, the 0 below keeps the caller away from the hardware. */
  FAIL(309, "Board %d not initialized!", (int)module + 1);
  return 0;
}

/* Reads the selftest register afresh on each call instead of using the record's defect mask;
   channel 2 is tested at bit 17. A channel out of range skips the bit test and yields 1, so the
   result says nothing about the range. */
static int usable(uint32_t module, int channel) {
  if (!initialised(module)) return 0;
  if (adcconv_in_range(channel) && (adcconv_rd32(module, ADCCONV_SELFTEST) >> (16 + channel - 1) & 1u)) {
    FAIL(310, "Power-on selftest of channel %ld failed!", (long)channel);
    return 0;
  }
  return 1;
}

/* ---- set-ups ------------------------------------------------------------------------------- */

void adc_tp4_conversion_trigger_source_set(uint32_t module, int channel, int source) {
  /* The trigger source, timer, burst size and burst trigger need only the done flag. The burst
     mode and the two combined set-ups go through usable() and so also refuse a channel that failed
     its selftest. */
  if (initialised(module)) adcconv_source_set(module, channel, source);
}
void adc_tp4_timer_period_set(uint32_t module, int channel, double period) {
  if (initialised(module)) adcconv_timer_set(module, channel, period);
}
void adc_tp4_burst_mode_set(uint32_t module, int channel, int mode) {
  if (usable(module, channel)) adcconv_burst_mode_set(module, channel, mode);
}
void adc_tp4_burst_size_set(uint32_t module, int channel, int size) {
  /* The done flag is set only after the record was allocated, so params() is not NULL here. */
  if (initialised(module)) adcconv_burst_size_set(module, channel, size, params(module));
}
void adc_tp4_burst_trigger_set(uint32_t module, int channel, int trigger) {
  if (initialised(module)) adcconv_burst_trigger_set(module, channel, trigger);
}
void adc_tp4_channel_control(uint32_t module, uint16_t mask, int operation) {
  adcconv_channel_control(module, mask, operation);
}
void adc_tp4_sw_trigger(uint32_t module, uint32_t mask) { adcconv_wr32(module, ADCCONV_SW_TRIGGER, mask); }
void adc_tp4_no_of_converted_values_read(uint32_t module, int channel, int selector, uint16_t *count) {
  /* The register is read even with a null count, and a nonzero selector takes the second counter. */
  const uint16_t v = (uint16_t)adcconv_rd(module, adcconv_ch(channel, selector ? ADCCONV_CH_COUNT2 : ADCCONV_CH_COUNT));
  if (count) *count = v;
}
int adc_tp4_data_ready(uint32_t module, int channel) {
  return (int)(adcconv_rd(module, adcconv_ch(channel, ADCCONV_CH_READY)) & 1u);
}
void adc_tp4_single_init(uint32_t module, int channel, int source, double period) {
  if (usable(module, channel)) adcconv_single_init(module, channel, source, period, params(module));
}
void adc_tp4_burst_init(uint32_t module, int channel, int mode, int size, int trigger, int source, double period) {
  if (usable(module, channel)) adcconv_burst_init(module, channel, mode, size, trigger, source, period, params(module));
}

/* ---- reads ---------------------------------------------------------------------------------- */

static int ready_within(uint32_t module, int channel) {
  /* Here 1 means ready and 0 a timeout, the reverse of the FPGA block's function of the same name. */
  if (adcconv_wait_ready(module, channel)) return 1;
  msg_error_printf(M, 313, "ADC TP%d_M%d: no data ready on channel %d within 1 s!", 4, ordinal(module), channel);
  vt3741_exit(1);
  return 0;
}

void adc_tp4_single_new_read(uint32_t module, int channel, double *value) {
  /* After a timeout *value keeps its old content. */
  if (!ready_within(module, channel)) return;
  const double v = adcconv_value(adcconv_rd(module, adcconv_ch(channel, ADCCONV_CH_LAST)));
  if (value) *value = v;
}

void adc_tp4_single_current_read(uint32_t module, int channel, int *ready, double *value) {
  /* The flag is taken before the value and does not hold the read back, so with *ready at 0 the
     value may be an earlier one. */
  const int r = adc_tp4_data_ready(module, channel);
  const double v = adcconv_value(adcconv_rd(module, adcconv_ch(channel, ADCCONV_CH_LAST)));
  if (ready) *ready = r;
  if (value) *value = v;
}

int adc_tp4_burst_new_read(uint32_t module, int channel, uint16_t ack, uint16_t count, double *values,
                           unsigned capacity) {
  /* A timeout is returned as 0 values moved, and the array is not written. */
  if (!ready_within(module, channel)) return 0;
  return (int)adcconv_burst_take(module, channel, ack, count, values, capacity);
}

int adc_tp4_burst_current_read(uint32_t module, int channel, uint16_t ack, uint16_t count, int *ready, double *values,
                               unsigned capacity) {
  const int r = adc_tp4_data_ready(module, channel);
  if (ready) *ready = r;
  /* Takes the burst whatever the flag said; the caller judges the result by *ready and the
     returned number. */
  return (int)adcconv_burst_take(module, channel, ack, count, values, capacity);
}

int adc_tp4_burst_immediate_read(uint32_t module, int channel, uint16_t *count, double *values, unsigned capacity) {
  /* The burst must be ended before the wait, which otherwise would be for its regular end. Channel
     16 gives mask 0x8000, and a channel out of range gives 0 instead of an invalid shift. */
  adcconv_channel_control(module, adcconv_in_range(channel) ? (uint16_t)(1u << (channel - 1)) : 0, ADC_TP_CH_END_NOW);
  /* On this path *count is not written, so the caller should go by the returned 0. */
  if (!ready_within(module, channel)) return 0;
  return (int)adcconv_immediate_take(module, channel, count, values, capacity);
}

/* ---- interrupt sources --------------------------------------------------------------------- */

#define ADC_TP4_INT_DEFS(src, k)                                                                      \
  void adc_tp4_##src##_int_enable(uint32_t module, int channel) {                                     \
    adcconv_int_switch(module, k, channel, params(module), 1);                                        \
  }                                                                                                   \
  void adc_tp4_##src##_int_disable(uint32_t module, int channel) {                                    \
    adcconv_int_switch(module, k, channel, params(module), 0);                                        \
  }                                                                                                   \
  void adc_tp4_##src##_int_ack(uint32_t module) { adcconv_int_ack(module, k, params(module)); }       \
  int adc_tp4_##src##_int_pending(uint32_t module) { return adcconv_int_pending(k, params(module)); } \
  void adc_tp4_##src##_int_read(uint32_t module, uint16_t *status) {                                  \
    const uint16_t v = (uint16_t)adcconv_rd(module, adcconv_int_status(k));                           \
    if (status) *status = v;                                                                          \
  }
/* The second argument selects the source in the shared functions and must follow the order of the
   record's irq array. The generated functions do not test the done flag, and before initialisation
   params() gives NULL. */
ADC_TP4_INT_DEFS(burst_start, 0)
ADC_TP4_INT_DEFS(data_ready, 1)
ADC_TP4_INT_DEFS(data_lost, 2)
ADC_TP4_INT_DEFS(conv_trigger_ovfl, 3)

/* The converter block of the extended I/O FPGA application: the caller's record per index,
 * failures reported and returned as codes. Every check of an operation reports its message;
 * the first failing one's code is returned (ORed decimal codes would name no failure). */
#include <stddef.h>

#include "adcconv.h"
#include "vtmsg.h"

/* Serves up to sixteen converter blocks, each reached by a block address for its registers and by
   an index for its record. Initialisation binds the caller's record to the index, resets the
   block, reads its selftest and sets the done flag last. The set-up functions for one channel go
   through a shared check of that flag, the channel and their arguments before they write to the
   hardware. Channel control, the software trigger, the reads and the interrupt functions skip the
   check and rely on the caller having initialised the block. */
#define M ADC3741_MSG_MODULE
#define INDICES 16

/* Only the pointer is kept, so the caller's struct must stay alive for as long as the index is in
   use. */
adc_tp_params_struct *FpgaAdcTp1Params[INDICES];
/* Becomes 1 only at the end of a successful initialisation. A non-null record alone does not prove
   that the block is ready. */
int FpgaAdcTp1InitDone[INDICES];

/* Gives NULL both for an index outside 0 to 15 and for one never bound. It does not look at the
   done flag, so the record of a failed initialisation is still returned. */
static adc_tp_params_struct *record(int index) {
  return index >= 0 && index < INDICES ? FpgaAdcTp1Params[index] : NULL;
}

static void done(const char *operation) {
  if (adcconv_debug()) msg_info_printf(M, 1, "FPGA ADC Type 1 Init: %s done", operation);
}

/* A repeated call for a finished index returns 0 at once and keeps the first record, even if
   another one is passed. After a failure the flag stays 0, so the call can be repeated. */
int fpga_adc_tp1_init(uint32_t block, int index, adc_tp_params_struct *params) {
  if (index < 0 || index >= INDICES || !params) return FPGA_ADC_TP1_NOT_INITIALISED;
  if (FpgaAdcTp1InitDone[index]) return 0;
  /* Bound before the hardware is tried, so after a failed start check() can still test channels
     against this record. */
  FpgaAdcTp1Params[index] = params;
  /* The channel count is the caller's one input and is saved because the assignment below zeroes
     each member it does not name. A count of 0 would make check() refuse every channel. */
  const uint16_t channels = params->channels;
  *params = (adc_tp_params_struct){.channels = channels};
  if (adcconv_reset(block)) {
    msg_error_printf(M, FPGA_ADC_TP1_RESET_TIMEOUT, "Timeout occured during FPGA reset!");
    return FPGA_ADC_TP1_RESET_TIMEOUT;
  }
  const uint32_t status = adcconv_selftest(block);
  if (status) {
    /* Bit 16 stands for channel 1 and bit 31 for channel 16. With status 0x00040000 the test holds
       at c = 3 (shift 18), which sets mask bit 2, 0x0004. All sixteen bits are scanned, whatever
       the channel count. */
    for (int c = 1; c <= 16; ++c)
      if (status >> (16 + c - 1) & 1u) {
        params->defect_mask |= (uint16_t)(1u << (c - 1));
        msg_warning_printf(M, FPGA_ADC_TP1_CHANNEL_SELFTEST, "Power-on selftest of channel %d failed!", c);
      }
    /* Tested after the loop, so the channel defects are already recorded and reported. Channel
       failures alone are warnings: initialisation goes on and check() refuses those channels
       later. */
    if (status & ADCCONV_SELFTEST_CONVERTER) {
      msg_error_printf(M, FPGA_ADC_TP1_SELFTEST, "Power-on selftest of the FPGA failed!");
      return FPGA_ADC_TP1_SELFTEST;
    }
  }
  FpgaAdcTp1InitDone[index] = 1;
  done("fpga_adc_tp1_init");
  return 0;
}

/* Passed to check() by operations that have no such argument; -1 is neither a valid source nor a
   valid mode. */
enum { NO_SOURCE = -1, NO_MODE = -1 };

/* Keeps the earlier code: first(0, 105) is 105, while first(106, 105) stays 106. The order of the
   tests in check() is therefore the priority of the codes. */
static int first(int rc, int code) { return rc ? rc : code; }

/* Accepts 0, 2 and 4 to 11. */
static int valid_source(int s) { return s == 0 || (s >= 2 && s <= 11 && s != 3); }

/* Does not stop at a failure, so one call can print several messages. For an index never bound and
   source 1 it reports 106 and 108 and returns 106; the two channel tests are skipped because there
   is no record. */
static int check(int index, int channel, int source, int mode) {
  int rc = 0;
  const adc_tp_params_struct *p = record(index);
  if (index < 0 || index >= INDICES || !FpgaAdcTp1InitDone[index]) {
    msg_error_printf(M, FPGA_ADC_TP1_NOT_INITIALISED, "ADC not initialized yet!");
    rc = first(rc, FPGA_ADC_TP1_NOT_INITIALISED);
  }
  /* The range guard must come before the shift, since channel 0 would give a shift count of -1,
     which is undefined in C. When a channel is both defective and above the count, the defect code
     is the one returned. */
  if (p && adcconv_in_range(channel) && (p->defect_mask >> (channel - 1) & 1u)) {
    msg_error_printf(M, FPGA_ADC_TP1_DEFECT_CHANNEL, "The defect channel = %d can not be used!", channel);
    rc = first(rc, FPGA_ADC_TP1_DEFECT_CHANNEL);
  }
  /* Without a record there is no channel count to check against. */
  if (p && (channel < 1 || channel > p->channels)) {
    msg_error_printf(M, FPGA_ADC_TP1_CHANNEL_RANGE, "Channel = %d is out of range has to be between %d to %d!", channel,
                     1, p->channels);
    rc = first(rc, FPGA_ADC_TP1_CHANNEL_RANGE);
  }
  if (source != NO_SOURCE && !valid_source(source)) {
    msg_error_printf(M, FPGA_ADC_TP1_TRIGGER,
                     "The chosen trigger mode = %d is invalid. See Torlib documentation for more information!", source);
    rc = first(rc, FPGA_ADC_TP1_TRIGGER);
  }
  if (mode != NO_MODE && mode != 0 && mode != 1) {
    msg_error_printf(M, FPGA_ADC_TP1_BURST_MODE, "The chosen burst mode = %d is invalid. Chose one of %d or %d!", mode,
                     0, 1);
    rc = first(rc, FPGA_ADC_TP1_BURST_MODE);
  }
  return rc;
}

/* ---- set-ups ------------------------------------------------------------------------------- */

int fpga_adc_tp1_conversion_trigger_source_set(uint32_t block, int index, int channel, int source) {
  const int rc = check(index, channel, source, NO_MODE);
  if (rc) return rc;
  adcconv_source_set(block, channel, source);
  done("fpga_adc_tp1_conversion_trigger_source_set");
  return 0;
}

int fpga_adc_tp1_timer_period_set(uint32_t block, int index, int channel, double period) {
  /* With both placeholders only the initialisation and the channel are tested; the period is
     passed on as given. */
  const int rc = check(index, channel, NO_SOURCE, NO_MODE);
  if (!rc) adcconv_timer_set(block, channel, period);
  return rc;
}

int fpga_adc_tp1_burst_mode_set(uint32_t block, int index, int channel, int mode) {
  const int rc = check(index, channel, NO_SOURCE, mode);
  if (!rc) adcconv_burst_mode_set(block, channel, mode);
  return rc;
}

int fpga_adc_tp1_burst_size_set(uint32_t block, int index, int channel, int size) {
  const int rc = check(index, channel, NO_SOURCE, NO_MODE);
  /* A zero code implies the done flag, which is set only after a non-null record was stored, so
     the record can be handed on here. */
  if (!rc) adcconv_burst_size_set(block, channel, size, record(index));
  return rc;
}

int fpga_adc_tp1_burst_trigger_set(uint32_t block, int index, int channel, int trigger) {
  const int rc = check(index, channel, NO_SOURCE, NO_MODE);
  if (!rc) adcconv_burst_trigger_set(block, channel, trigger);
  return rc;
}

int fpga_adc_tp1_channel_control(uint32_t block, int index, uint16_t mask, int operation) {
  (void)index;
  /* The mask can address several channels in one call, with bit 0 for channel 1. The index plays
     no part and the result is always 0. */
  adcconv_channel_control(block, mask, operation);
  return 0;
}

int fpga_adc_tp1_sw_trigger(uint32_t block, int index, uint32_t mask) {
  (void)index;
  adcconv_wr32(block, ADCCONV_SW_TRIGGER, mask);
  return 0;
}

int fpga_adc_tp1_no_of_converted_values_read(uint32_t block, int index, int channel, int selector, uint16_t *count) {
  (void)index;
  /* A nonzero selector picks the second count register. The register is read even if count is
     null; only the store is skipped. */
  const uint16_t v = (uint16_t)adcconv_rd(block, adcconv_ch(channel, selector ? ADCCONV_CH_COUNT2 : ADCCONV_CH_COUNT));
  if (count) *count = v;
  return 0;
}

int fpga_adc_tp1_data_ready(uint32_t block, int index, int channel) {
  (void)index;
  /* The result is the ready bit, 0 or 1, and not one of the failure codes. */
  return (int)(adcconv_rd(block, adcconv_ch(channel, ADCCONV_CH_READY)) & 1u);
}

int fpga_adc_tp1_single_init(uint32_t block, int index, int channel, int source, double period) {
  const int rc = check(index, channel, source, NO_MODE);
  if (rc) return rc;
  adcconv_single_init(block, channel, source, period, record(index));
  done("fpga_adc_tp1_single_init");
  return 0;
}

int fpga_adc_tp1_burst_init(uint32_t block, int index, int channel, int mode, int size, int trigger, int source,
                            double period) {
  /* One check covers channel, source and mode together, so a bad mode stops the whole set-up
     before anything is written. */
  const int rc = check(index, channel, source, mode);
  if (!rc) adcconv_burst_init(block, channel, mode, size, trigger, source, period, record(index));
  return rc;
}

/* ---- reads ---------------------------------------------------------------------------------- */

static int ready_within(uint32_t block, int channel) {
  /* Turns the wait's nonzero "ready" into 0 for success, so the reads can return this result
     directly. */
  if (adcconv_wait_ready(block, channel)) return 0;
  msg_error_printf(M, FPGA_ADC_TP1_NOT_READY, "Channel = %d: no data ready within 1 s!", channel);
  return FPGA_ADC_TP1_NOT_READY;
}

int fpga_adc_tp1_single_new_read(uint32_t block, int index, int channel, double *value) {
  (void)index;
  const int rc = ready_within(block, channel);
  if (rc) return rc;
  const double v = adcconv_value(adcconv_rd(block, adcconv_ch(channel, ADCCONV_CH_LAST)));
  if (value) *value = v;
  return 0;
}

int fpga_adc_tp1_single_current_read(uint32_t block, int index, int channel, int *ready, double *value) {
  /* The flag is sampled before the value, so it describes the moment just before the value was
     read. Nothing waits here. */
  const int r = fpga_adc_tp1_data_ready(block, index, channel);
  const double v = adcconv_value(adcconv_rd(block, adcconv_ch(channel, ADCCONV_CH_LAST)));
  if (ready) *ready = r;
  if (value) *value = v;
  return 0;
}

int fpga_adc_tp1_burst_new_read(uint32_t block, int index, int channel, uint16_t ack, uint16_t count, double *values,
                                unsigned capacity, unsigned *moved) {
  (void)index;
  const int rc = ready_within(block, channel);
  /* After a timeout no values are taken and *moved becomes 0, so the caller gets a defined count
     on both paths. */
  const unsigned n = rc ? 0 : adcconv_burst_take(block, channel, ack, count, values, capacity);
  if (moved) *moved = n;
  return rc;
}

int fpga_adc_tp1_burst_current_read(uint32_t block, int index, int channel, uint16_t ack, uint16_t count, int *ready,
                                    double *values, unsigned capacity, unsigned *moved) {
  const int r = fpga_adc_tp1_data_ready(block, index, channel);
  if (ready) *ready = r;
  /* The take does not depend on the flag; *ready only tells the caller what the state was
     beforehand. */
  const unsigned n = adcconv_burst_take(block, channel, ack, count, values, capacity);
  if (moved) *moved = n;
  return 0;
}

int fpga_adc_tp1_burst_immediate_read(uint32_t block, int index, int channel, uint16_t *count, double *values,
                                      unsigned capacity) {
  (void)index;
  /* Ends the running burst first, so that the wait below is for what has been gathered so far.
     Channel 5 gives mask 0x0010; a channel out of range gives 0, which selects none and avoids a
     bad shift. */
  adcconv_channel_control(block, adcconv_in_range(channel) ? (uint16_t)(1u << (channel - 1)) : 0, ADC_TP_CH_END_NOW);
  /* Cleared before the wait, so a timeout leaves 0 rather than an old count. */
  if (count) *count = 0;
  const int rc = ready_within(block, channel);
  if (!rc) adcconv_immediate_take(block, channel, count, values, capacity);
  return rc;
}

/* ---- interrupt sources --------------------------------------------------------------------- */

#define FPGA_ADC_TP1_INT_DEFS(src, k)                                            \
  int fpga_adc_tp1_##src##_int_enable(uint32_t block, int index, int channel) {  \
    adcconv_int_switch(block, k, channel, record(index), 1);                     \
    return 0;                                                                    \
  }                                                                              \
  int fpga_adc_tp1_##src##_int_disable(uint32_t block, int index, int channel) { \
    adcconv_int_switch(block, k, channel, record(index), 0);                     \
    return 0;                                                                    \
  }                                                                              \
  int fpga_adc_tp1_##src##_int_ack(uint32_t block, int index) {                  \
    adcconv_int_ack(block, k, record(index));                                    \
    return 0;                                                                    \
  }                                                                              \
  int fpga_adc_tp1_##src##_int_pending(uint32_t block, int index) {              \
    (void)block;                                                                 \
    return adcconv_int_pending(k, record(index));                                \
  }                                                                              \
  int fpga_adc_tp1_##src##_int_read(uint32_t block, uint16_t *status) {          \
    const uint16_t v = (uint16_t)adcconv_rd(block, adcconv_int_status(k));       \
    if (status) *status = v;                                                     \
    return 0;                                                                    \
  }
/* Each line generates five functions for one interrupt source, and the number must follow the
   order given for the record's irq array. The pending function works from the record and is given
   no block address, while the read function fetches the source's status register. */
FPGA_ADC_TP1_INT_DEFS(burst_start, 0)
FPGA_ADC_TP1_INT_DEFS(data_ready, 1)
FPGA_ADC_TP1_INT_DEFS(data_lost, 2)
FPGA_ADC_TP1_INT_DEFS(conv_trigger_ovfl, 3)

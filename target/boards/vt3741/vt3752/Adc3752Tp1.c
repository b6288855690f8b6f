/* The VT3752 layer's ADC part: the slot's block address and record (8 channels at + 0x2000),
 * and every set-up failure turned into the end of the application. */
#include "vt3741.h"
#include "vt3741_modaddr.h"
#include "vt3752.h"
#include "vtmsg.h"

#define M VT3752_MSG_MODULE

/* Filled by adc_3752_tp1_init and read by BLOCK without a further check, so that call has to come
   before the operations of the same slot. */
uint32_t Adc3752Tp1StartAddress[16];
/* The block driver keeps a pointer to the slot's record (the tests compare FpgaAdcTp1Params with
   it), so these need static storage. */
adc_tp_params_struct Adc3752Tp1Params[16];

static unsigned slot_of(uint32_t module) { return VT3741_MODULE_SLOT(module); }

/* Returns 1 once vt_3752_init has completed for the slot. Otherwise it reports message 4, calls
   the exit hook and returns 0, so the caller can stop even when the hook itself returns, as the
   one in the tests does. */
static int ready(uint32_t module, const char *operation) {
  if (Vt3752InitDone[slot_of(module)]) return 1;
  msg_error_printf(M, 4,
                   "Failed to execute %s function because the VT3752 board is not initialized yet. Please execute the "
                   "vt_3752_init() function first.",
                   operation);
  vt3741_exit(1);
  return 0;
}

/* Zero means success. A nonzero driver code is not passed on: it becomes message 201 with the
   operation's name and exit status 1. Channel 9 of 8, for example, gives the driver's own message
   105 first and then this one. */
static void checked(int rc, const char *operation, uint32_t module) {
  if (!rc) return;
  msg_error_printf(M, 201, "Failed to execute %s function at ModuleAddr = 0x%08x", operation, module);
  vt3741_exit(1);
}

/* The address and channel count are stored before fpga_adc_tp1_init, because the driver receives
   both through its arguments. */
void adc_3752_tp1_init(uint32_t module) {
  if (!ready(module, "adc_3752_tp1_init")) return;
  const unsigned slot = slot_of(module);
  Adc3752Tp1StartAddress[slot] = module + VT3752_ADC_OFFSET;
  Adc3752Tp1Params[slot].channels = 8;
  checked(fpga_adc_tp1_init(Adc3752Tp1StartAddress[slot], (int)slot, &Adc3752Tp1Params[slot]), "adc_3752_tp1_init",
          module);
}

uint32_t adc_3752_tp1_addr_offset_get(uint32_t module) {
  (void)module;
  return VT3752_ADC_OFFSET;
}

/* Both macros derive the slot from the module address: BLOCK gives the stored register base, INDEX
   the number under which the driver was initialised. */
#define BLOCK(module) Adc3752Tp1StartAddress[slot_of(module)]
#define INDEX(module) ((int)slot_of(module))

/* This and the next two are set-up calls, so a refused argument ends the application through
   checked. */
void adc_3752_tp1_conversion_trigger_source_set(uint32_t module, int channel, int source) {
  checked(fpga_adc_tp1_conversion_trigger_source_set(BLOCK(module), INDEX(module), channel, source),
          "adc_3752_tp1_conversion_trigger_source_set", module);
}
void adc_3752_tp1_timer_period_set(uint32_t module, int channel, double period) {
  checked(fpga_adc_tp1_timer_period_set(BLOCK(module), INDEX(module), channel, period), "adc_3752_tp1_timer_period_set",
          module);
}
void adc_3752_tp1_single_init(uint32_t module, int channel, int source, double period) {
  checked(fpga_adc_tp1_single_init(BLOCK(module), INDEX(module), channel, source, period), "adc_3752_tp1_single_init",
          module);
}
/* From here on the driver's return code goes back to the caller and nothing ends the application,
   so the caller has to look at it. */
int adc_3752_tp1_channel_control(uint32_t module, uint16_t mask, int operation) {
  return fpga_adc_tp1_channel_control(BLOCK(module), INDEX(module), mask, operation);
}
int adc_3752_tp1_sw_trigger(uint32_t module, uint32_t mask) {
  return fpga_adc_tp1_sw_trigger(BLOCK(module), INDEX(module), mask);
}
int adc_3752_tp1_data_ready(uint32_t module, int channel) {
  return fpga_adc_tp1_data_ready(BLOCK(module), INDEX(module), channel);
}
int adc_3752_tp1_single_new_read(uint32_t module, int channel, double *value) {
  return fpga_adc_tp1_single_new_read(BLOCK(module), INDEX(module), channel, value);
}
int adc_3752_tp1_single_current_read(uint32_t module, int channel, int *ready_bit, double *value) {
  return fpga_adc_tp1_single_current_read(BLOCK(module), INDEX(module), channel, ready_bit, value);
}

/* Pastes src into both names, so data_ready yields adc_3752_tp1_data_ready_int_enable calling
   fpga_adc_tp1_data_ready_int_enable. The read variant passes no slot index, since the driver's
   function takes just the base and the destination. */
#define ADC_3752_INT(src)                                                           \
  int adc_3752_tp1_##src##_int_enable(uint32_t module, int channel) {               \
    return fpga_adc_tp1_##src##_int_enable(BLOCK(module), INDEX(module), channel);  \
  }                                                                                 \
  int adc_3752_tp1_##src##_int_disable(uint32_t module, int channel) {              \
    return fpga_adc_tp1_##src##_int_disable(BLOCK(module), INDEX(module), channel); \
  }                                                                                 \
  int adc_3752_tp1_##src##_int_ack(uint32_t module) {                               \
    return fpga_adc_tp1_##src##_int_ack(BLOCK(module), INDEX(module));              \
  }                                                                                 \
  int adc_3752_tp1_##src##_int_pending(uint32_t module) {                           \
    return fpga_adc_tp1_##src##_int_pending(BLOCK(module), INDEX(module));          \
  }                                                                                 \
  int adc_3752_tp1_##src##_int_read(uint32_t module, uint16_t *status) {            \
    return fpga_adc_tp1_##src##_int_read(BLOCK(module), status);                    \
  }
/* A further source needs five driver functions following the same naming pattern. */
ADC_3752_INT(burst_start)
ADC_3752_INT(data_ready)
ADC_3752_INT(data_lost)
ADC_3752_INT(conv_trigger_ovfl)

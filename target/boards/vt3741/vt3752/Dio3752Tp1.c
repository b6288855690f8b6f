/* The VT3752 layer's digital I/O part: the slot's block address and record, port 1, and
 * every set-up failure turned into the end of the application. */
#include "vt3752_dio.h"

#include "vt3741.h"
#include "vt3741_modaddr.h"
#include "vt3752.h"
#include "vtmsg.h"

#define M VT3752_MSG_MODULE
/* The record below declares a single port, so the layer's functions take no port argument and this
   value is filled in for them. */
#define PORT 1

/* Set by dio_3752_tp1_init. BLOCK reads the entry as it stands, so that call must precede the
   other operations on the slot. */
uint32_t Dio3752Tp1StartAddress[16];
/* The driver holds a pointer to the slot's record and writes the channel functions and interrupt
   modes into it, so it has to outlive the init call. */
dio_tp_params_struct Dio3752Tp1Params[16];

static unsigned slot_of(uint32_t module) { return VT3741_MODULE_SLOT(module); }
#define BLOCK(module) Dio3752Tp1StartAddress[slot_of(module)]
#define INDEX(module) ((int)slot_of(module))

/* Turns a nonzero driver code into message 401 and exit status 1. The code itself is dropped, and
   control comes back here if the exit hook returns. */
static void checked(int rc, const char *operation, uint32_t module) {
  if (!rc) return;
  msg_error_printf(M, 401, "Failed to execute %s function at ModuleAddr = 0x%08x", operation, module);
  vt3741_exit(1);
}

/* Needs vt_3752_init to have completed for this slot; otherwise message 4 is reported and the
   driver is not touched. */
void dio_3752_tp1_init(uint32_t module) {
  const unsigned slot = slot_of(module);
  if (!Vt3752InitDone[slot]) {
    msg_error_printf(M, 4,
                     "Failed to execute %s function because the VT3752 board is not initialized yet. Please execute "
                     "the vt_3752_init() function first.",
                     "dio_3752_tp1_init");
    vt3741_exit(1);
    /* The exit hook can return, as it does in the tests, and without this the block would still be
       initialised. */
    return;
  }
  Dio3752Tp1StartAddress[slot] = module + VT3752_DIO_OFFSET;
  /* Sixteen channels on one port is the range given to the driver: channel 17, or mask bit 16, is
     refused by the set-up calls. */
  Dio3752Tp1Params[slot].channels = 16;
  Dio3752Tp1Params[slot].ports = 1;
  checked(fpga_dio_tp1_init(Dio3752Tp1StartAddress[slot], (int)slot, &Dio3752Tp1Params[slot]), "dio_3752_tp1_init",
          module);
}

uint32_t dio_3752_tp1_addr_offset_get(uint32_t module) {
  (void)module;
  return VT3752_DIO_OFFSET;
}

/* Channels count from 1 here, while the set-up calls below take masks in which bit 0 is channel 1.
   Channel 3 is therefore mask 0x4. The mode for channel 1 lands in element 0 of the record's
   array. */
void dio_3752_tp1_int_mode_set(uint32_t module, int channel, int side, int mode) {
  checked(fpga_dio_tp1_multi_source_int_mode_set(BLOCK(module), INDEX(module), PORT, channel, side, mode),
          "dio_3752_tp1_int_mode_set", module);
}
void dio_3752_tp1_digin_init(uint32_t module, uint32_t mask) {
  checked(fpga_dio_tp1_digin_init(BLOCK(module), INDEX(module), PORT, mask), "dio_3752_tp1_digin_init", module);
}
void dio_3752_tp1_pwm2d_init(uint32_t module, uint32_t mask, int range, int mode) {
  checked(fpga_dio_tp1_pwm2d_init(BLOCK(module), INDEX(module), PORT, mask, range, mode), "dio_3752_tp1_pwm2d_init",
          module);
}
void dio_3752_tp1_f2d_init(uint32_t module, uint32_t mask, int range) {
  checked(fpga_dio_tp1_f2d_init(BLOCK(module), INDEX(module), PORT, mask, range), "dio_3752_tp1_f2d_init", module);
}
/* No PORT is passed, as the driver's output mode call has no port argument. */
void dio_3752_tp1_digout_mode_set(uint32_t module, int mode) {
  checked(fpga_dio_tp1_digout_mode_set(BLOCK(module), INDEX(module), mode), "dio_3752_tp1_digout_mode_set", module);
}
void dio_3752_tp1_digout_init(uint32_t module, uint32_t mask, int high_side, int low_side) {
  checked(fpga_dio_tp1_digout_init(BLOCK(module), INDEX(module), PORT, mask, high_side, low_side),
          "dio_3752_tp1_digout_init", module);
}
/* The checks on mask, range and mode are left to the driver; a refusal comes back as a nonzero
   code and ends the application through checked. */
void dio_3752_tp1_pwm_init(uint32_t module, uint32_t mask, int high_side, int low_side, int range, int mode) {
  checked(fpga_dio_tp1_pwm_init(BLOCK(module), INDEX(module), PORT, mask, high_side, low_side, range, mode),
          "dio_3752_tp1_pwm_init", module);
}
void dio_3752_tp1_freq_init(uint32_t module, uint32_t mask, int high_side, int low_side, int range, int mode) {
  checked(fpga_dio_tp1_freq_init(BLOCK(module), INDEX(module), PORT, mask, high_side, low_side, range, mode),
          "dio_3752_tp1_freq_init", module);
}

/* The level reads and writes pass neither a slot index nor an error code back, so a caller gets no
   failure indication from them. */
uint16_t dio_3752_tp1_digin_read(uint32_t module, uint16_t mask) {
  return fpga_dio_tp1_digin_read(BLOCK(module), PORT, mask);
}
uint16_t dio_3752_tp1_digin_read16(uint32_t module) { return fpga_dio_tp1_digin_read16(BLOCK(module), PORT); }
/* The return value is the driver's code and the results travel through the two pointers, unlike
   f2d_read below, which returns its result directly. */
int dio_3752_tp1_pwm2d_read(uint32_t module, int channel, double *frequency, double *duty) {
  return fpga_dio_tp1_pwm2d_read(BLOCK(module), INDEX(module), PORT, channel, frequency, duty);
}
double dio_3752_tp1_f2d_read(uint32_t module, int channel) {
  return fpga_dio_tp1_f2d_read(BLOCK(module), INDEX(module), PORT, channel);
}
void dio_3752_tp1_digout_write(uint32_t module, uint16_t mask, uint16_t value) {
  fpga_dio_tp1_digout_write(BLOCK(module), PORT, mask, value);
}
void dio_3752_tp1_digout_write16(uint32_t module, uint16_t value) {
  fpga_dio_tp1_digout_write16(BLOCK(module), PORT, value);
}
/* The updates return the driver's code instead of ending the application, so a rejected period,
   duty or frequency is for the caller to handle. The channel has to be set up by the matching init
   first. */
int dio_3752_tp1_pwm_update(uint32_t module, int channel, double period, double duty) {
  return fpga_dio_tp1_pwm_update(BLOCK(module), INDEX(module), PORT, channel, period, duty);
}
int dio_3752_tp1_freq_update(uint32_t module, int channel, double frequency) {
  return fpga_dio_tp1_freq_update(BLOCK(module), INDEX(module), PORT, channel, frequency);
}

/* Pastes side into both names: input gives dio_3752_tp1_input_int_enable calling
   fpga_dio_tp1_input_int_enable. Enable and disable work on one channel, while ack and pending
   address the whole port. */
#define DIO_3752_INT(side)                                                                  \
  int dio_3752_tp1_##side##_int_enable(uint32_t module, int channel) {                      \
    return fpga_dio_tp1_##side##_int_enable(BLOCK(module), INDEX(module), PORT, channel);   \
  }                                                                                         \
  int dio_3752_tp1_##side##_int_disable(uint32_t module, int channel) {                     \
    return fpga_dio_tp1_##side##_int_disable(BLOCK(module), INDEX(module), PORT, channel);  \
  }                                                                                         \
  int dio_3752_tp1_##side##_int_ack(uint32_t module) {                                      \
    return fpga_dio_tp1_##side##_int_ack(BLOCK(module), INDEX(module), PORT);               \
  }                                                                                         \
  int dio_3752_tp1_##side##_int_pending(uint32_t module) {                                  \
    return fpga_dio_tp1_##side##_int_pending(BLOCK(module), INDEX(module), PORT);           \
  }
DIO_3752_INT(input)
DIO_3752_INT(output)

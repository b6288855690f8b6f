/* Temperature supervision of the VT3626: the ADT7475 (second-generation boards) and the
 * ADM1030 (older boards, with the fan) over the kernel's SMBus, the published words in
 * the configuration block and the over-temperature flag. */
#include "temp3626.h"

#include "crt0_c.h"
#include "info3626.h"
#include "init3626.h"
#include "int3626.h"
#include "vtmsg.h"

/* Reads the processor temperature from one of two SMBus sensors and publishes it in configuration
   words that other code can read. An attach function must first give its client an adapter. Each
   reading function then claims its sensor's state, filters the raw value against the previous one,
   publishes it, checks it against the maximum and releases the state. The value returned is taken
   from the published word, not from the raw reading. */
struct i2c_driver adt7475_driver = {"ADT7475", 0, 0, adt7475_attach_adapter, adt7475_detach_client};
struct i2c_driver adm1030_driver = {"ADM1030", 0, 0, adm1030_attach_adapter, adm1030_detach_client};
struct i2c_client new_adt7475_client, new_client;

/* Per chip: a reading is running, the previous raw reading, the warning was given. */
struct sensor_state {
  volatile int busy;
  int32_t previous;
  int warned;
};
static struct sensor_state adt, adm;

/* Forgets the previous readings and lets the over-temperature warning be given once more for each
   chip. */
void vt3626_temperature_reset(void) {
  adt = (struct sensor_state){0, 0, 0};
  adm = (struct sensor_state){0, 0, 0};
}

int adt7475_attach_adapter(struct i2c_adapter *adapter) {
  new_adt7475_client.addr = ADT7475_ADDRESS;
  new_adt7475_client.adapter = adapter;
  new_adt7475_client.driver = &adt7475_driver;
  return 0;
}

int adm1030_attach_adapter(struct i2c_adapter *adapter) {
  new_client.addr = ADM1030_ADDRESS;
  new_client.adapter = adapter;
  new_client.driver = &adm1030_driver;
  return 0;
}

int adt7475_detach_client(struct i2c_client *client) {
  (void)client;
  return 0;
}

int adm1030_detach_client(struct i2c_client *client) {
  (void)client;
  return 0;
}

int32_t vt3626_read_byte_adt7475(uint8_t reg) {
  struct i2c_client *c = &new_adt7475_client;
  /* No adapter means that the attach function has not supplied one; the -1 is handled by the
     caller as a failed reading. */
  if (!c->adapter) {
    msg_warning_printf(0, 0, "vt3626_read_byte_adt7475() &new_adt7475_client        =0x%08X", sim_ptr_to_board(c));
    msg_warning_printf(0, 0, "vt3626_read_byte_adt7475() new_adt7475_client.addr    =0x%08X", c->addr);
    msg_warning_printf(0, 0, "vt3626_read_byte_adt7475() new_adt7475_client.adapter =0x%08X",
                       sim_ptr_to_board(c->adapter));
    msg_warning_printf(0, 0, "vt3626_read_byte_adt7475() new_adt7475_client.driver  =0x%08X",
                       sim_ptr_to_board(c->driver));
    return -1;
  }
  return i2c_smbus_read_byte_data(c, reg);
}

int32_t vt3626_read_byte_adm1030(uint8_t reg) { return i2c_smbus_read_byte_data(&new_client, reg); }

/* ---- the shared frame ------------------------------------------------------------------------ */

static volatile uint32_t *cfg(uint32_t offset) { return vt3626_cfg_word(offset); }

/* Tests and sets the flag under one lock, so only one caller gets 1. A caller that gets 0 must not
   call end(), which would release the other's reading. */
static int begin(struct sensor_state *s) {
  torlib_int_lock_t l = torlib_int_lock();
  int busy = s->busy;
  s->busy = 1;
  torlib_int_unlock(l);
  return !busy;
}

static void end(struct sensor_state *s) {
  torlib_int_lock_t l = torlib_int_lock();
  s->busy = 0;
  torlib_int_unlock(l);
}

/* Only the low byte counts, taken as signed: 0x37 gives 55 and 0x80 gives -128. */
static int current(void) { return (int8_t)(uint8_t)*cfg(VT3626_CFG_CPU_TEMPERATURE); }

/* A maximum of 0 means none was set: nothing is an over-temperature then. */
static void supervise(struct sensor_state *s) {
  /* The limit itself is still allowed: with a maximum of 85, 85 passes and 86 sets the flag. The
     flag is set on each such check, the message given once until a reset. */
  uint32_t t = *cfg(VT3626_CFG_CPU_TEMPERATURE), max = *cfg(VT3626_CFG_MAX_TEMPERATURE);
  if (t == VT3626_TEMPERATURE_INVALID || max == 0 || t <= max) return;
  if (!s->warned) {
    s->warned = 1;
    msg_warning_printf(5, 0, "Overtemperature occured! Current temperature is: %d, maximum temperature allowed is: %d",
                       (int)t, (int)max);
  }
  *cfg(VT3626_CFG_OVERTEMPERATURE) = 1;
}

/* ---- the readings ------------------------------------------------------------------------------ */

int vt3626_info_cpu_temperature_get_adt4745(void) {
  if (vt3626_info_core_id_get() != 0) {
    msg_info_printf(5, 0, "vt3626_info_cpu_temperature_get_adt4745() called from wrong core!");
    vt_exit(1);
  }
  /* A reading already under way is not waited for; the last published value is returned. */
  if (!begin(&adt)) return current();
  int32_t raw = vt3626_read_byte_adt7475(0x27);
  if (raw < 0) raw = 0; /* no reading: as invalid as a 0 */
  /* Publishes only a value read twice running, which keeps out single odd readings: 50, 51, 51
     publishes 51 on the third call. One failure after a good reading leaves the old value
     standing, a second marks it invalid. */
  if (raw == adt.previous)
    *cfg(VT3626_CFG_CPU_TEMPERATURE) = raw == 0 || raw >= 128 ? VT3626_TEMPERATURE_INVALID : (uint32_t)raw;
  adt.previous = raw;
  supervise(&adt);
  end(&adt);
  return current();
}

int vt3626_info_cpu_temperature_get_adm1030(void) {
  if (!begin(&adm)) return current();
  int32_t tach = vt3626_read_byte_adm1030(0x08);
  /* The top two bits give a power of two that divides the fan speed: 0x40 gives 2, so a tachometer
     reading of 100 yields 675000 / 200 = 3375. */
  int32_t characteristics = vt3626_read_byte_adm1030(0x20);
  int32_t raw = vt3626_read_byte_adm1030(0x0B);
  /* Unlike on the other chip, one failed reading invalidates the temperature at once. A first good
     reading, with previous still 0, is published without waiting for a second. */
  if (raw < 0) {
    *cfg(VT3626_CFG_CPU_TEMPERATURE) = VT3626_TEMPERATURE_INVALID;
  } else if (raw == adm.previous || adm.previous == 0) {
    /* The diode offset is taken off before publishing: 60 with an offset of 5 gives 55. A raw
       value below the offset is marked invalid, as the unsigned word could not hold the negative
       result. */
    int32_t offset = (int32_t)*cfg(VT3626_CFG_CPU_DIODE_OFFSET);
    *cfg(VT3626_CFG_CPU_TEMPERATURE) = raw < offset ? VT3626_TEMPERATURE_INVALID : (uint32_t)(raw - offset);
  }
  /* Failures are not remembered, so the next good reading is compared with the last good one. */
  if (raw >= 0) adm.previous = raw;
  int32_t reg0a = vt3626_read_byte_adm1030(0x0A);
  if (reg0a >= 0) *cfg(VT3626_CFG_ADM1030_REG_0A) = (uint32_t)reg0a;
  /* A tachometer reading of 0 (or none) gives no speed: 0. */
  if (tach > 0 && characteristics >= 0)
    *cfg(VT3626_CFG_FAN_SPEED) = 675000u / ((1u << ((uint32_t)characteristics >> 6)) * (uint32_t)tach);
  else *cfg(VT3626_CFG_FAN_SPEED) = 0;
  /* Checks the published word, which may still be the older value if this reading was not
     confirmed. */
  supervise(&adm);
  end(&adm);
  return current();
}

void vt3626_overtemperature_shutdown(void) { printk("(vt3626_overtemperature_shutdown) Not implemented\n"); }

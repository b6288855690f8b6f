/* Temperature supervision: the processor temperature (and on older boards the fan speed)
 * read from the board's sensor chip over the kernel's I2C layer, published in the
 * configuration block, and the over-temperature flag that makes the exit handler power
 * the board down. */
#ifndef ZPR_TEMP3626_H
#define ZPR_TEMP3626_H

#include <stdint.h>

#include "zpr_linux.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VT3626_TEMPERATURE_INVALID 0xFFFF0000u
#define ADT7475_ADDRESS 0x2Eu
#define ADM1030_ADDRESS 0x2Cu

extern struct i2c_driver adt7475_driver, adm1030_driver;
extern struct i2c_client new_adt7475_client, new_client;

int adt7475_attach_adapter(struct i2c_adapter *adapter);
int adm1030_attach_adapter(struct i2c_adapter *adapter);
int adt7475_detach_client(struct i2c_client *client);
int adm1030_detach_client(struct i2c_client *client);

/* The register's byte, or a negative value when the bus could not be read. */
int32_t vt3626_read_byte_adt7475(uint8_t reg);
int32_t vt3626_read_byte_adm1030(uint8_t reg);

/* One reading each: the accepted temperature as a signed 8-bit value. */
int vt3626_info_cpu_temperature_get_adt4745(void);
int vt3626_info_cpu_temperature_get_adm1030(void);
void vt3626_overtemperature_shutdown(void);

/* Tests: forget the readings (previous values, warnings given). */
void vt3626_temperature_reset(void);

#ifdef __cplusplus
}
#endif
#endif

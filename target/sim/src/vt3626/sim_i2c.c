/* The kernel's I2C layer on a VT3626 board: one SMBus adapter with the two sensor chips
 * the board generations carry (ADT7475 at 0x2E, ADM1030 at 0x2C), each a register file
 * that tests set. Reads come from the background and from interrupt context and never
 * block. */
#include "sim_internal.h"
#include "zpr_linux.h"
#include "zpr_sim_board.h"

#include <errno.h>
#include <string.h>

#define MAX_DRIVERS 8

struct chip {
  unsigned address;
  volatile uint8_t regs[256];
  volatile uint32_t reads;
};

static struct chip chips[2] = {{SIM_ADT7475_ADDR, {0}, 0}, {SIM_ADM1030_ADDR, {0}, 0}};
static struct i2c_adapter smbus = {"SMBus adapter (board)", 0, 0};
static struct i2c_driver *volatile drivers[MAX_DRIVERS];
static sim_sensor_hook_fn volatile read_hook;

static struct chip *chip_at(unsigned address) {
  for (unsigned i = 0; i < sizeof chips / sizeof chips[0]; ++i)
    if (chips[i].address == address) return &chips[i];
  return NULL;
}

void sim_sensor_set(unsigned address, uint8_t reg, uint8_t value) {
  struct chip *c = chip_at(address);
  if (c) __atomic_store_n(&c->regs[reg], value, __ATOMIC_RELEASE);
}

uint8_t sim_sensor_get(unsigned address, uint8_t reg) {
  struct chip *c = chip_at(address);
  return c ? __atomic_load_n(&c->regs[reg], __ATOMIC_ACQUIRE) : 0;
}

uint32_t sim_sensor_reads(unsigned address) {
  struct chip *c = chip_at(address);
  return c ? __atomic_load_n(&c->reads, __ATOMIC_ACQUIRE) : 0;
}

void sim_sensor_set_hook(sim_sensor_hook_fn hook) { read_hook = hook; }

int i2c_add_driver(struct i2c_driver *driver) {
  if (!driver || !driver->attach_adapter) return -EINVAL;
  int free_slot = -1;
  for (int i = 0; i < MAX_DRIVERS; ++i) {
    if (drivers[i] == driver) return -EBUSY;
    if (!drivers[i] && free_slot < 0) free_slot = i;
  }
  if (free_slot < 0) return -ENOMEM;
  drivers[free_slot] = driver;
  (void)driver->attach_adapter(&smbus); /* the kernel registers the driver either way */
  return 0;
}

int i2c_del_driver(struct i2c_driver *driver) {
  for (int i = 0; i < MAX_DRIVERS; ++i) {
    if (drivers[i] == driver) {
      drivers[i] = NULL;
      return 0;
    }
  }
  return -ENODEV;
}

int sim_i2c_driver_registered(const char *name) {
  for (int i = 0; i < MAX_DRIVERS; ++i) {
    struct i2c_driver *d = drivers[i];
    if (d && name && strncmp(d->name, name, sizeof d->name) == 0) return 1;
  }
  return 0;
}

int32_t i2c_smbus_read_byte_data(struct i2c_client *client, uint8_t command) {
  if (!client || client->adapter != &smbus) return -ENODEV;
  struct chip *c = chip_at(client->addr);
  if (!c) return -ENXIO;
  sim_sensor_hook_fn hook = read_hook;
  if (hook) hook(client->addr, command);
  __atomic_add_fetch(&c->reads, 1u, __ATOMIC_RELEASE);
  return __atomic_load_n(&c->regs[command], __ATOMIC_ACQUIRE);
}

/* The rest of what the Linux kernel gives a VT3626 image, by the names the image calls:
 * the start of its thread, the timed sleep, the global interrupt flag, the module record,
 * the kernel's own processor-exception handlers and the I2C layer with the board's
 * sensor chips. In a board process the simulator answers them (see zpr_sim_board.h for
 * the models behind them). */
#ifndef ZPR_LINUX_H
#define ZPR_LINUX_H

#include <stdint.h>

#include "zpr_base.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- threads, sleeping and the global interrupt flag -------------------------------- */

#ifndef CLONE_VM
#define CLONE_VM 0x00000100 /* as <sched.h> has it */
#endif
#define HZ 1000 /* the simulated kernel's tick: one jiffy is a millisecond */

/* The CPU thread of a board process is the kernel thread of the image: the function runs
 * on the calling thread, and kernel_thread returns once it has returned (its process id). */
long kernel_thread(int (*function)(void *), void *argument, unsigned long flags);

typedef struct wait_queue_head {
  volatile uint32_t sleepers;
} wait_queue_head_t;
/* Sleeps the given number of jiffies in real time; returns 0 (the time ran out). */
long interruptible_sleep_on_timeout(wait_queue_head_t *queue, long ticks);

unsigned long __global_save_flags(void);
void __global_cli(void);
void __global_restore_flags(unsigned long flags);

/* The loaded module: its size gives the end of the image's code, which starts at
 * sim_module_start(). Filled before the image's entry runs. */
struct module {
  unsigned long size_of_struct;
  const char *name;
  unsigned long size;
};
extern struct module __this_module;
uintptr_t sim_module_start(void);

/* ---- the kernel's exception handlers ------------------------------------------------ */

/* Vectors 0 to 19 (7 stays with the kernel). Installed as a vector's handler with
 * vSetExceptionVector, they give the exception back to the process as the kernel would
 * (its previous signal disposition). */
void do_divide_error(void);
void do_debug(void);
void do_nmi(void);
void do_int3(void);
void do_overflow(void);
void do_bounds(void);
void do_invalid_op(void);
void do_double_fault(void);
void do_coprocessor_segment_overrun(void);
void do_invalid_TSS(void);
void do_segment_not_present(void);
void do_stack_segment(void);
void do_general_protection(void);
void do_page_fault(void);
void do_spurious_interrupt_bug(void);
void do_coprocessor_error(void);
void do_alignment_check(void);
void do_machine_check(void);
void do_simd_coprocessor_error(void);
/* The kernel's handler of a vector (0 to 19), null for 7 and beyond. */
exc_vector_fn sim_kernel_exception_handler(unsigned vector);

/* ---- I2C ---------------------------------------------------------------------------- */

struct i2c_client;

struct i2c_adapter {
  char name[32];
  unsigned id;
  int nr;
};

struct i2c_driver {
  char name[32];
  int id;
  unsigned flags;
  int (*attach_adapter)(struct i2c_adapter *adapter);
  int (*detach_client)(struct i2c_client *client);
};

struct i2c_client {
  char name[32];
  unsigned id;
  unsigned flags;
  unsigned addr;
  struct i2c_adapter *adapter;
  struct i2c_driver *driver;
  void *data;
};

/* Registers the driver and offers it the board's SMBus adapter (attach_adapter); 0, or
 * -16 when it is registered already, -22 for a driver without attach function. */
int i2c_add_driver(struct i2c_driver *driver);
/* 0, or -19 when the driver was not registered. */
int i2c_del_driver(struct i2c_driver *driver);
/* The register's byte (0..255), or a negative errno: -19 without adapter, -6 when no chip
 * answers at the client's address. */
int32_t i2c_smbus_read_byte_data(struct i2c_client *client, uint8_t command);

#ifdef __cplusplus
}
#endif
#endif

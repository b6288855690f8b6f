/* Cell access, messages, ends and waits shared by the FPGA module's sources. */
#ifndef ZPR_FPGA3741_PRIV_H
#define ZPR_FPGA3741_PRIV_H

#include <stdint.h>

#include "fpga3741tp1.h"
#include "vt3741.h"
#include "vt3741_modaddr.h"
#include "vtmsg.h"
#include "zpr_sim.h"
#include "zpr_sim_fpga3741.h"

/* The window's 16-bit cells through the simulator's register access, each followed by an
 * I/O ordering barrier as on the unit. */
static inline uint16_t fpga_rd(uint32_t address, uint32_t off) {
  const uint16_t v = sim_reg_read16(address + off);
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  return v;
}
static inline void fpga_wr(uint32_t address, uint32_t off, uint16_t v) {
  sim_reg_write16(address + off, v);
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
}
/* 32-bit registers: low half at off, high half 8 bytes on, low first both ways. */
static inline uint32_t fpga_rd32(uint32_t address, uint32_t off) {
  const uint32_t lo = fpga_rd(address, off);
  return lo | (uint32_t)fpga_rd(address, off + FPGA3741_HIGH) << 16;
}
static inline void fpga_wr32(uint32_t address, uint32_t off, uint32_t v) {
  fpga_wr(address, off, (uint16_t)v);
  fpga_wr(address, off + FPGA3741_HIGH, (uint16_t)(v >> 16));
}

/* The module's ordinal among the FPGA modules, for messages. */
static inline int fpga_module_number(uint32_t address) {
  return vt3741_get_current_module_number(FPGA3741_TYPE, FPGA3741_VARIANT, VT3741_MODULE_SLOT(address));
}
/* A module address and an FPGA module in its slot of the I/O configuration. */
int fpga_tp1_is_module(uint32_t address);

/* Seconds on the processor time base since start (the board's time stamps count it too). */
uint64_t fpga_tp1_ticks(void);
double fpga_tp1_seconds_since(uint64_t start);
void fpga_tp1_busy_wait(double seconds);

#define FPGA_FAIL(number, ...)                                  \
  do {                                                          \
    msg_error_printf(FPGA_TP1_MSG_MODULE, number, __VA_ARGS__); \
    vt3741_exit(1);                                             \
  } while (0)

#endif

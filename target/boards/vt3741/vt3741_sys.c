/* System services of the unit: the system controller's mailbox protocol, the blocking
 * operations, the background cycle that keeps the section's readings one step per call,
 * the real-time clock and the key PROM's operation time. */
#include "vt3741.h"

#include "zpr_sim.h"

#define REG VT3741_SYSCTL

/* Set when a cycle command is written, cleared when finish takes its answer. The blocking calls do
   not look at it, so a pending step has to be ended through vt3741_clr_sys_service before they use
   the mailbox. */
static volatile uint16_t pic_active;
static unsigned step, after_wdt, kp_index;
static int first_call = 1;
uint32_t sys3741_operation_time_count, sys3741_operation_time_count_temp;
int sys3741_wdt_enabled;

void vt3741_sys_service_reset(void) {
  pic_active = 0;
  step = kp_index = 0;
  first_call = 1;
  sys3741_operation_time_count = sys3741_operation_time_count_temp = 0;
  sys3741_wdt_enabled = 0;
}

static uint16_t reg(void) { return sim_reg_read16(REG); }
static unsigned high(void) { return reg() >> 8; }

static void wait_high(unsigned code) {
  while (high() != code) {}
}

/* The controller echoes the command's high byte with the answer in the low byte. Writing 0 then
   ends the exchange, and the wait for idle keeps the next command from meeting an old echo. Both
   waits are unbounded. */
uint8_t vt3741_pic_access(uint16_t command) {
  sim_reg_write16(REG, command);
  uint16_t r;
  while (((r = reg()) >> 8) != (unsigned)(command >> 8)) {}
  sim_reg_write16(REG, 0);
  wait_high(0);
  return (uint8_t)r;
}

/* A second of board time, or as many polls when the clock cannot move while the CPU waits. */
static int bounded_wait(unsigned code) {
  const uint32_t start = vt3741_timebase_low_read();
  const uint32_t limit = (uint32_t)vt3741_decr_frq;
  const int moves = sim_tsc_moves_while_waiting();
  for (uint32_t polls = 0;; ++polls) {
    if ((unsigned)(reg() >> 8) == code) return 0;
    /* The unsigned difference stays right when the low word wraps: from 0xFFFFFFF0 to 0x10 is 0x20
       ticks. */
    if (moves ? vt3741_timebase_low_read() - start >= limit : polls >= 1000000u) break;
  }
  return -1;
}

int vt3741_pic_access_bounded(uint16_t command, uint8_t *answer) {
  sim_reg_write16(REG, command);
  if (bounded_wait((unsigned)(command >> 8)) != 0) {
    vt3741_msg_error(5, 1001, "system controller: no answer within 1 s");
    return -1;
  }
  *answer = (uint8_t)reg();
  sim_reg_write16(REG, 0);
  if (bounded_wait(0) != 0) {
    vt3741_msg_error(5, 1001, "system controller: not idle within 1 s");
    return -1;
  }
  return 0;
}

static double temperature(uint8_t r) { return r * 0.7366 - 67.86; }
static double voltage(uint8_t r) { return r * 0.32227; }
/* 255 is the end of the byte's range and is reported as the largest float instead of a measured
   value. Its counterpart turns 0 into the smallest normal positive float, not into a large
   negative number. */
static double highest(uint8_t r, double v) { return r == 255 ? 3.4028234663852886e38 : v; }
static double lowest(uint8_t r, double v) { return r == 0 ? 1.1754943508222875e-38 : v; }

double vt3741_read_temp_ppc(void) { return temperature(vt3741_pic_access(0x3000)); }
double vt3741_read_temp_ppc_max(void) {
  uint8_t r = vt3741_pic_access(0x3200);
  return highest(r, temperature(r));
}
double vt3741_read_temp_ppc_min(void) {
  uint8_t r = vt3741_pic_access(0x3400);
  return lowest(r, temperature(r));
}
double vt3741_read_temp_krbx(void) { return temperature(vt3741_pic_access(0x2000)); }
double vt3741_read_temp_krbx_max(void) {
  uint8_t r = vt3741_pic_access(0x2200);
  return highest(r, temperature(r));
}
double vt3741_read_temp_krbx_min(void) {
  uint8_t r = vt3741_pic_access(0x2400);
  return lowest(r, temperature(r));
}
double vt3741_read_supply_vol(void) { return voltage(vt3741_pic_access(0x4000)); }
double vt3741_read_supply_vol_max(void) {
  uint8_t r = vt3741_pic_access(0x4200);
  return highest(r, voltage(r));
}
double vt3741_read_supply_vol_min(void) {
  uint8_t r = vt3741_pic_access(0x4400);
  return lowest(r, voltage(r));
}

/* A raw value below 0 is no byte either: refused like one of 256 or more. */
static int set_min(uint16_t code, double raw, uint32_t max) {
  /* Written as a negation so that a NaN is refused as well, before the cast could meet it. The
     limit is compared as a raw value, and a minimum equal to it is refused. */
  if (!(raw >= 0.0) || raw >= 256.0 || (uint32_t)raw >= max) return 1;
  /* For the processor, 20 degrees give 119.22, cut to 119 or 0x77, and so the command 0x3377. */
  vt3741_pic_access((uint16_t)(code << 8 | (uint32_t)raw));
  return 0;
}
int vt3741_set_temp_ppc_min(double c) { return set_min(0x33, c * 1.357 + 92.08, vt3741_cfg_section->ppc_temp_max); }
int vt3741_set_temp_krbx_min(double c) { return set_min(0x23, c * 1.357 + 92.08, vt3741_cfg_section->board_temp_max); }
int vt3741_set_supply_vol_min(double v) { return set_min(0x43, v * 3.103, vt3741_cfg_section->vol_max); }

void vt3741_enable_wdt(uint8_t code) {
  vt3741_pic_access(VT3741_WDT_UNLOCK);
  vt3741_pic_access((uint16_t)(0x5C00u | code));
  /* From here on step 6 of the cycle sends the watchdog clear, so vt3741_sys_service has to keep
     being called. */
  sys3741_wdt_enabled = 1;
  /* Interrupts are on afterwards, whatever the caller's state was. */
  sim_irq_enable();
}

uint8_t vt3741_clear_wdt(void) { return vt3741_pic_access(0x5A00); }
uint8_t vt3741_reset_flash(void) { return vt3741_pic_access(0x1000); }
uint8_t vt3741_reset_io(void) { return vt3741_pic_access(0x1400); }
uint8_t vt3741_start_io(void) { return vt3741_pic_access(0x1500); }
uint8_t vt3741_power_hold_on(void) { return vt3741_pic_access(0x1800); }
uint8_t vt3741_read_mcp_status(void) { return vt3741_pic_access(0x6100); }
uint8_t vt3741_read_hw_reset_status(void) { return vt3741_pic_access(0x7100); }
uint8_t vt3741_read_pic_version(void) { return vt3741_pic_access(0xF000); }

void vt3741_power_hold_off(void) {
  /* A pending cycle step still owns the mailbox; the new command would overwrite its answer. */
  vt3741_clr_sys_service();
  wait_high(0);
  vt3741_pic_access(0x1900);
}

void vt3741_clr_sys_service(void) {
  if (!pic_active) return;
  /* Only finish, inside the cycle, acknowledges the answer, so waiting without calling the cycle
     would not bring the register back to 0. */
  do vt3741_sys_service();
  while (high() != 0);
}

int vt3741_reset_io_bounded(void) {
  uint8_t answer;
  return vt3741_pic_access_bounded(0x1400, &answer);
}

/* Up to four waits follow one another, each with its own limit, and the first that fails ends the
   call with -1. */
int vt3741_power_hold_off_bounded(void) {
  uint8_t answer;
  if (vt3741_clr_sys_service_bounded() != 0) return -1;
  if (bounded_wait(0) != 0) {
    vt3741_msg_error(5, 1001, "system controller: not idle within 1 s");
    return -1;
  }
  return vt3741_pic_access_bounded(0x1900, &answer);
}

int vt3741_clr_sys_service_bounded(void) {
  if (!pic_active) return 0;
  const uint32_t start = vt3741_timebase_low_read();
  const int moves = sim_tsc_moves_while_waiting();
  for (uint32_t polls = 0;; ++polls) {
    vt3741_sys_service();
    if (high() == 0) return 0;
    if (moves ? vt3741_timebase_low_read() - start >= (uint32_t)vt3741_decr_frq : polls >= 1000000u) break;
  }
  vt3741_msg_error(5, 1001, "system controller: the pending cycle step did not end within 1 s");
  return -1;
}

void vt3741_remote_in_init(void) {
  if (vt3741_is_newer_hw()) return;
  vt3741_msg_error(5, 1000, "The hardware version does not support remote in");
  vt3741_exit(1);
}

/* The input is active low: a clear bit reads as 1. */
int vt3741_remote_in_read(void) { return (sim_reg_read32(VT3741_REMOTE_IN) & 0x10000000u) == 0; }

static uint8_t rtc_reg(uint8_t r) {
  sim_reg_write16(VT3741_RTC_INDEX, r);
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  return (uint8_t)sim_reg_read16(VT3741_RTC_DATA);
}

/* The RAM is registers 0x50 to 0x5F. Offset 12 with 4 bytes just fits, with 5 bytes it gives 3; an
   offset above 15 gives 2. */
static int rtc_range(unsigned o, unsigned n) {
  if (o > 15) return 2;
  if (0x50u + o + n > 0x60u) return 3;
  return 0;
}

int vt3741_rtc_ram_read(unsigned o, unsigned n, uint8_t *buffer) {
  int rc = rtc_range(o, n);
  if (rc) return rc;
  for (unsigned i = 0; i < n; ++i) buffer[i] = rtc_reg((uint8_t)(0x50u + o + i));
  return 0;
}

int vt3741_rtc_ram_write(unsigned o, unsigned n, const uint8_t *buffer) {
  int rc = rtc_range(o, n);
  if (rc) return rc;
  for (unsigned i = 0; i < n; ++i) {
    sim_reg_write16(VT3741_RTC_INDEX, (uint16_t)(0x50u + o + i));
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    sim_reg_write16(VT3741_RTC_DATA, buffer[i]);
  }
  return 0;
}

uint16_t vt3741_read_rtc(uint16_t record[9]) {
  for (uint16_t r = 0; r < 3; ++r) {
    sim_reg_write16(VT3741_RTC_INDEX, r);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    sim_reg_write16(VT3741_RTC_DATA, 0);
  }
  (void)rtc_reg(0xF1);
  for (unsigned k = 0; k < 9; ++k) {
    uint8_t v = rtc_reg((uint8_t)(0x20u + k));
    /* The clock's registers are binary-coded decimal: 0x59 becomes 5 * 10 + 9 = 59. */
    record[k] = (uint16_t)((v >> 4) * 10u + (v & 0xFu));
  }
  return record[8];
}

void vt3741_keyprom_data_read(unsigned b, uint8_t *out) {
  /* For b = 244 the address is 0x50F4, which gives the device byte 0xA0 and the offset byte 0xF4.
     The device byte goes out twice, the second time with bit 0 set. From b = 256 on it becomes
     0xA2. */
  const unsigned a = b + 0x5000u;
  const uint16_t device = (uint16_t)((a & 0x7F00u) >> 7);
  sim_reg_write16(REG, (uint16_t)(0x8000u | device));
  sim_reg_write16(REG, (uint16_t)(0x8100u | (a & 0xFFu)));
  sim_reg_write16(REG, (uint16_t)(0x8000u | device | 1u));
  wait_high(0x80);
  sim_reg_write16(REG, 0x8300);
  wait_high(0x83);
  *out = (uint8_t)reg();
  sim_reg_write16(REG, 0);
  wait_high(0);
}

/* Blocks on the mailbox for the key PROM bytes 244 to 247, lowest first, so 0x10, 0x27, 0, 0 read
   as 10000. Older hardware returns 0 without an access. */
uint32_t vt3741_operation_time_read(void) {
  if (!vt3741_is_newer_hw()) return 0;
  uint32_t t = 0;
  for (unsigned k = 0; k < 4; ++k) {
    uint8_t byte;
    vt3741_keyprom_data_read(244 + k, &byte);
    t |= (uint32_t)byte << (8 * k);
  }
  return t;
}

/* The machine state's external-interrupt (0x8000) and machine-check (0x1000) enables;
 * the simulated CPU has the first only, the second always reads set. */
uint32_t vt3741_get_mc_ext_int_status(void) { return (sim_irq_enabled() ? 0x8000u : 0) | 0x1000u; }

/* Only turns interrupts on. A status saved inside an outer lock has 0x8000 clear, so an inner
   section leaves that lock in place. */
void vt3741_set_mc_ext_int_status(uint32_t bits) {
  if (bits & 0x8000u) sim_irq_enable();
}

static void cycle_write(uint16_t word) {
  uint32_t s = vt3741_get_mc_ext_int_status();
  sim_irq_disable();
  sim_reg_write16(REG, word);
  vt3741_set_mc_ext_int_status(s);
}

static int idle(void) { return high() == 0; }

/* A command's answer ready: the register with its code in the high byte. */
static int answered(unsigned code, uint8_t *value) {
  uint16_t r = reg();
  if ((r >> 8) != code) return 0;
  *value = (uint8_t)r;
  return 1;
}

/* The command and the mark that it is pending in one locked section: an interrupt
 * service that finishes pending cycles (the host reset) must not find an answer waiting
 * with no cycle marked, or its wait for an idle controller never ends. */
static void start(uint16_t word, unsigned next) {
  if (!idle()) return;
  uint32_t s = vt3741_get_mc_ext_int_status();
  sim_irq_disable();
  sim_reg_write16(REG, word);
  pic_active = 1;
  step = next;
  vt3741_set_mc_ext_int_status(s);
}

/* Without a matching answer nothing changes and the next call of the cycle polls again. A NULL
   target drops the answer, as for the watchdog. */
static void finish(unsigned code, volatile uint32_t *into, unsigned next) {
  uint8_t v;
  if (!answered(code, &v)) return;
  cycle_write(0);
  pic_active = 0;
  if (into) *into = v;
  step = next;
}

/* Even steps up to 6 send a command and the odd step after each collects its answer, so a call
   does not wait for those. The readings go into the section as raw bytes. */
void vt3741_sys_service(void) {
  struct zpr_vt3741_cfg *c = vt3741_cfg_section;
  if (first_call) {
    first_call = 0;
    /* Step 8, the key PROM's operation time, is for newer hardware only; elsewhere the cycle
       returns to step 0 and the counter is cleared once. */
    after_wdt = vt3741_is_newer_hw() ? 8 : 0;
    if (!after_wdt) c->operation_time_counter = 0;
  }
  switch (step) {
    case 0: start(0x3000, 1); break;
    case 1: finish(0x30, &c->ppc_temp, 2); break;
    case 2: start(0x2000, 3); break;
    case 3: finish(0x20, &c->board_temp, 4); break;
    case 4: start(0x4000, 5); break;
    case 5: finish(0x40, &c->vol, 6); break;
    case 6:
      if (!sys3741_wdt_enabled) {
        /* With no watchdog to clear, the call goes straight on to the next step; that is 0 or 8,
           so it nests only once. */
        step = after_wdt;
        vt3741_sys_service();
        break;
      }
      start(0x5A00, 7);
      break;
    case 7: finish(0x5A, NULL, after_wdt); break;
    case 8: {
      /* The key PROM read takes several commands with pic_active clear, so interrupts stay off
         until the mailbox is idle again. */
      uint32_t s = vt3741_get_mc_ext_int_status();
      sim_irq_disable();
      uint8_t byte;
      vt3741_keyprom_data_read(244 + kp_index, &byte);
      vt3741_set_mc_ext_int_status(s);
      sys3741_operation_time_count_temp |= (uint32_t)byte << (8 * kp_index);
      if (++kp_index == 4) {
        kp_index = 0;
        /* Each call reads one byte, so the count may change between bytes. A value is published
           only when two readings in a row agree; the first non-zero reading therefore waits for
           the next round. */
        if (sys3741_operation_time_count_temp == sys3741_operation_time_count)
          c->operation_time_counter = sys3741_operation_time_count_temp;
        sys3741_operation_time_count = sys3741_operation_time_count_temp;
        sys3741_operation_time_count_temp = 0;
        step = 0;
      }
      break;
    }
    default: step = 0; break;
  }
}

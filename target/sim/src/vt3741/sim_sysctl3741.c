/* VT3741 system controller behind its mailbox (0x03800016), the real-time clock's index
 * and data registers (0x03800006, 0x0380000E) and the key PROM the controller reaches.
 * Everything is touched on the CPU (register accesses) except the watchdog's expiry. */
#include "sim_internal.h"
#include "zpr_sim_ppc.h"
#include "zpr_sim_vt3741.h"

/* Models a controller that is spoken to in 16-bit words, command in the high byte and argument in
   the low. sysctl_write logs the word, has perform carry it out at once and keeps the answer;
   sysctl_read hands it over after the set number of busy reads. Watchdog expiry and injected
   causes go out through sim_vt3741_mcp_signal, and command 0x61 reads the cause. All state sits in
   pic, which the setters change directly. */
#define WINDOW 0x03800000u
#define WINDOW_SIZE 0x20u
#define LOG_SIZE 4096u

void sim_vt3741_mcp_signal(void);

static struct {
  uint16_t reg;     /* what a read gives */
  uint16_t pending; /* command waiting for its answer */
  unsigned reads_left, delay;
  int silent;
  /* Answers indexed by command code, used by commands that perform does not handle itself; 0x5C
     also holds the watchdog time. */
  uint8_t result[256];
  uint16_t log[LOG_SIZE];
  unsigned logged;
  uint16_t previous; /* the command before: the unlock check */
  uint8_t answer;
  uint8_t keyprom[256];
  /* kp_step is 0 before a transfer, 1 after the first device byte and 2 after the second. */
  unsigned kp_device, kp_address, kp_step;
  struct sim_vt3741_sysctl_state state;
  volatile uint32_t mcp_status;
  uint8_t rtc[256], rtc_index;
} pic = {.result = {[0x20] = 120, [0x30] = 130, [0x40] = 38, [0x22] = 255, [0x32] = 255, [0x42] = 255, [0xF0] = 0x13}};

void sim_vt3741_sysctl_delay(unsigned reads) { pic.delay = reads; }
void sim_vt3741_sysctl_set(uint8_t command, uint8_t result) { pic.result[command] = result; }
void sim_vt3741_sysctl_silent(int silent) { pic.silent = silent; }
void sim_vt3741_keyprom_set(unsigned address, uint8_t value) { pic.keyprom[address & 0xFFu] = value; }
void sim_vt3741_sysctl_state(struct sim_vt3741_sysctl_state *out) { *out = pic.state; }
void sim_vt3741_sysctl_log_clear(void) { pic.logged = 0; }
/* Returns the number of words written since the last clear, which can exceed both cap and
   LOG_SIZE; only the earliest LOG_SIZE words are kept. */
unsigned sim_vt3741_sysctl_log(uint16_t *out, unsigned cap) {
  unsigned n = pic.logged < LOG_SIZE ? pic.logged : LOG_SIZE;
  for (unsigned i = 0; i < n && i < cap; ++i) out[i] = pic.log[i];
  return pic.logged;
}

void sim_vt3741_mcp_inject(uint8_t cause) {
  /* The cause is stored before the signal, so whoever answers the signal finds it. A new cause
     replaces the old one. */
  __atomic_store_n(&pic.mcp_status, cause, __ATOMIC_SEQ_CST);
  sim_vt3741_mcp_signal();
}

#define WDT_TIMER SIM_TIMER_WD

static void wdt_expired(unsigned id) {
  (void)id;
  sim_vt3741_mcp_inject(64);
}

static void wdt_arm(void) {
  sim_timer_set_expiry(WDT_TIMER, wdt_expired);
  /* The time is in hundredths of a second: 50 gives half a second, and 0 is taken as 1. */
  uint64_t code = pic.result[0x5C] ? pic.result[0x5C] : 1;
  sim_timer_start(WDT_TIMER, code * sim_tsc_hz() / 100u, 0, 31); /* no line: the expiry */
}

static uint8_t keyprom_byte(uint16_t word) {
  uint8_t arg = (uint8_t)word;
  switch (word >> 8) {
    case 0x80:
      /* The second device byte only turns the transfer round to reading; the device and address
         already set stay in force. */
      if (pic.kp_step == 1) pic.kp_step = 2; /* the read's device byte */
      else {
        pic.kp_device = arg;
        pic.kp_step = 1;
      }
      return arg;
    case 0x81: pic.kp_address = arg; return 0;
    case 0x83: {
      /* Bytes 0-255 sit behind device byte 0xA0, the address's high bit in the device byte's low bits. */
      unsigned b = (((pic.kp_device & 0xFEu) << 7) | pic.kp_address) - 0x5000u;
      pic.kp_step = 0;
      /* Device 0xA0 with address 0x12 gives 0x5012 - 0x5000, byte 0x12. Device 0xA2 lands at 256
         or above, and one below 0xA0 wraps to a huge unsigned value; both read 0xFF. */
      return b < 256u ? pic.keyprom[b] : 0xFFu;
    }
    default: return 0;
  }
}

static uint8_t perform(uint16_t word) {
  uint8_t code = (uint8_t)(word >> 8), arg = (uint8_t)word;
  switch (code) {
    case 0x10: ++pic.state.flash_resets; return 0;
    case 0x14: ++pic.state.io_resets; return 0;
    case 0x15: pic.state.io_started = 1; return 0;
    case 0x18: pic.state.power_hold = 1; return 0;
    case 0x19: pic.state.power_hold = 0; return 0;
    /* The argument becomes the answer to the next command code, so 0x2350 makes 0x2400 answer
       0x50. */
    case 0x23: pic.result[0x24] = arg; return 0;
    case 0x33: pic.result[0x34] = arg; return 0;
    case 0x43: pic.result[0x44] = arg; return 0;
    case 0x5A:
      /* Serving the watchdog restarts its full time, but counts only once 0x5C has enabled it. */
      if (pic.state.wdt_enabled) {
        ++pic.state.wdt_served;
        wdt_arm();
      }
      return 0;
    case 0x5C:
      if (pic.previous != SIM_VT3741_WDT_UNLOCK) return 0xFF; /* not unlocked: refused */
      pic.result[0x5C] = arg;
      pic.state.wdt_enabled = 1;
      wdt_arm();
      return 0;
    case 0x61: return (uint8_t)__atomic_load_n(&pic.mcp_status, __ATOMIC_SEQ_CST);
    case 0x80:
    case 0x81:
    case 0x83: return keyprom_byte(word);
    default: return pic.result[code];
  }
}

static void sysctl_write(uint16_t word) {
  if (pic.logged < LOG_SIZE) pic.log[pic.logged] = word;
  ++pic.logged;
  /* A zero word clears the mailbox and returns before previous is touched, so it does not undo an
     unlock. */
  if (word == 0) {
    pic.reg = 0;
    pic.pending = 0;
    return;
  }
  pic.pending = word;
  pic.reads_left = pic.delay;
  /* 0xFF00 is the busy value that sysctl_read looks for. A silent controller stays on it, though
     the command has been carried out. */
  pic.reg = 0xFF00u;
  pic.answer = perform(word); /* fixed when the command comes */
  /* Set after perform, which must still see the command before this one for its unlock check. */
  pic.previous = word;
  if (pic.delay == 0 && !pic.silent) pic.reg = (uint16_t)(word & 0xFF00u) | pic.answer;
}

static uint16_t sysctl_read(void) {
  if (pic.pending && !pic.silent && pic.reg == 0xFF00u) {
    /* With a delay of 2, two reads give 0xFF00 and the third the answer: 0x2000 then reads 0x2078,
       the command byte over 120. */
    if (pic.reads_left == 0) pic.reg = (uint16_t)(pic.pending & 0xFF00u) | pic.answer;
    else --pic.reads_left;
  }
  return pic.reg;
}

void sim_vt3741_rtc_set(uint8_t reg, uint8_t value) { pic.rtc[reg] = value; }
uint8_t sim_vt3741_rtc_get(uint8_t reg) { return pic.rtc[reg]; }

static uint32_t window_read(void *ctx, uint32_t off, unsigned width) {
  (void)ctx;
  (void)width;
  switch (off) {
    case 0x16: return sysctl_read();
    case 0x06: return pic.rtc_index;
    /* The index does not advance by itself, and as a byte it cannot leave the 256-entry array. */
    case 0x0E: return pic.rtc[pic.rtc_index];
    default: sim_log_unmodelled("vt3741 controller read", off); return 0;
  }
}

static void window_write(void *ctx, uint32_t off, uint32_t value, unsigned width) {
  (void)ctx;
  (void)width;
  switch (off) {
    case 0x16: sysctl_write((uint16_t)value); break;
    case 0x06: pic.rtc_index = (uint8_t)value; break;
    case 0x0E: pic.rtc[pic.rtc_index] = (uint8_t)value; break;
    default: sim_log_unmodelled("vt3741 controller write", off); break;
  }
}

static const sim_device_ops window_ops = {.read = window_read, .write = window_write};

void sim_sysctl3741_init(void) {
  static const uint8_t clock[9] = {0x00, 0x30, 0x12, 0x24, 0x12, 0x26, 0x04, 0x00, 0x20};
  /* Presets registers 0x20 to 0x28 and leaves the others alone; each init puts these nine values
     back. */
  for (unsigned i = 0; i < 9; ++i) pic.rtc[0x20 + i] = clock[i];
  sim_dev_register(WINDOW, WINDOW_SIZE, &window_ops, NULL, "vt3741-sysctl");
}

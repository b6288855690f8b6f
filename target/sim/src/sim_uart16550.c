/* The on-board UART: a 16550-compatible register set whose line is a pseudo-terminal.
 * Bytes written to the transmitter go to the pseudo-terminal at once (no line time);
 * bytes a peer writes fill the 16-byte receive FIFO, which register reads top up from the
 * pseudo-terminal so that the board sees data as soon as it looks. A thread watches the
 * pseudo-terminal for what arrives unasked and for room to send, and drives line 17 as a
 * level: up while an enabled cause is pending. The simulator keeps its own handle on the
 * pseudo-terminal's far side, set raw, so that the line stays up without a peer. */
#define _GNU_SOURCE
#include "sim_internal.h"
#include "vt3626_regs.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#define FIFO VT3626_UART_FIFO
#define LSR_DR VT3626_UART_LSR_DR
#define LSR_THRE VT3626_UART_LSR_THRE
#define LSR_TEMT VT3626_UART_LSR_TEMT
#define IER_RX VT3626_UART_IER_RX
#define IER_THRE VT3626_UART_IER_THRE
#define IER_LS VT3626_UART_IER_LS
#define IER_MS VT3626_UART_IER_MS
#define LCR_DLAB VT3626_UART_LCR_DLAB
#define MSR_LINES 0xB0u /* CTS, DSR and carrier: a peer is always "there" */

static struct {
  volatile int spin;
  int master, peer, wake;
  char path[64];
  uint8_t rx[FIFO];
  unsigned rx_head, rx_count;
  uint8_t tx[FIFO];
  unsigned tx_count;
  uint8_t ier, lcr, mcr, scr, dll, dlm, fcr;
  uint8_t lsr_errors, msr;
  int thre_pending;
  pthread_t thread;
  int thread_started;
  volatile int quit;
} u = {.master = -1, .peer = -1, .wake = -1, .msr = MSR_LINES};

const char *sim_uart_pty_path(void) { return u.path; }

static unsigned long ulock(void) {
  unsigned long f = sim_irq_save();
  while (__atomic_exchange_n(&u.spin, 1, __ATOMIC_ACQUIRE)) __builtin_ia32_pause();
  return f;
}
static void uunlock(unsigned long f) {
  __atomic_store_n(&u.spin, 0, __ATOMIC_RELEASE);
  sim_irq_restore(f);
}

static void wake_thread(void) {
  if (u.wake < 0) return;
  uint64_t one = 1;
  ssize_t w = write(u.wake, &one, sizeof one);
  (void)w;
}

static unsigned rx_trigger(void) {
  static const unsigned level[4] = {1, 4, 8, 14};
  return (u.fcr & VT3626_UART_FCR_ENABLE) ? level[u.fcr >> VT3626_UART_FCR_TRIGGER_SHIFT] : 1u;
}

/* The interrupt identification code of the most urgent enabled cause. */
static uint8_t pending_cause(void) {
  if ((u.ier & IER_LS) && u.lsr_errors) return VT3626_UART_IIR_LINE_STATUS;
  if ((u.ier & IER_RX) && u.rx_count)
    return u.rx_count >= rx_trigger() ? VT3626_UART_IIR_RX_DATA : VT3626_UART_IIR_RX_TIMEOUT;
  if ((u.ier & IER_THRE) && u.thre_pending) return VT3626_UART_IIR_THRE;
  if ((u.ier & IER_MS) && (u.msr & VT3626_UART_MSR_DELTAS)) return VT3626_UART_IIR_MODEM;
  return VT3626_UART_IIR_NONE;
}

/* Raised again on every change while high: a flag cleared behind the device's back
 * comes back, as it would for a level. */
static void drive_line(void) {
  if (pending_cause() != VT3626_UART_IIR_NONE) sim_intc_raise(VT3626_INT_UART);
  else sim_intc_lower(VT3626_INT_UART);
}

/* Tops the receive FIFO up from the pseudo-terminal (never blocks). */
static void refill(void) {
  if (u.master < 0 || u.rx_count >= FIFO) return;
  uint8_t buf[FIFO];
  ssize_t n = read(u.master, buf, FIFO - u.rx_count);
  for (ssize_t i = 0; i < n; ++i) u.rx[(u.rx_head + u.rx_count++) % FIFO] = buf[i];
}

/* Sends what the transmit FIFO holds as far as the pseudo-terminal takes it. */
static void flush_tx(void) {
  if (!u.tx_count) return;
  if (u.master < 0) {
    u.tx_count = 0;
  } else {
    ssize_t n = write(u.master, u.tx, u.tx_count);
    if (n > 0) {
      memmove(u.tx, u.tx + n, u.tx_count - (unsigned)n);
      u.tx_count -= (unsigned)n;
    }
    if (u.tx_count) wake_thread(); /* the thread waits for room */
  }
  if (!u.tx_count) u.thre_pending = 1;
}

static uint8_t reg_read(unsigned reg) {
  switch (reg) {
    case VT3626_UART_RBR:
      if (u.lcr & LCR_DLAB) return u.dll;
      if (!u.rx_count) refill();
      if (u.rx_count) {
        uint8_t b = u.rx[u.rx_head];
        u.rx_head = (u.rx_head + 1) % FIFO;
        u.rx_count--;
        refill();
        return b;
      }
      return 0;
    case VT3626_UART_IER: return (u.lcr & LCR_DLAB) ? u.dlm : u.ier;
    case VT3626_UART_IIR: {
      refill();
      uint8_t cause = pending_cause();
      if (cause == VT3626_UART_IIR_THRE) u.thre_pending = 0; /* reading it answers the transmitter */
      return (uint8_t)(cause | ((u.fcr & VT3626_UART_FCR_ENABLE) ? VT3626_UART_IIR_FIFOS : 0u));
    }
    case VT3626_UART_LCR: return u.lcr;
    case VT3626_UART_MCR: return u.mcr;
    case VT3626_UART_LSR: {
      refill();
      uint8_t lsr = (uint8_t)(u.lsr_errors | (u.rx_count ? LSR_DR : 0u) | (u.tx_count ? 0u : LSR_THRE | LSR_TEMT));
      u.lsr_errors = 0;
      return lsr;
    }
    case VT3626_UART_MSR: {
      uint8_t msr = u.msr;
      u.msr &= VT3626_UART_MSR_STATES;
      return msr;
    }
    default: return u.scr;
  }
}

static void reg_write(unsigned reg, uint8_t value) {
  switch (reg) {
    case VT3626_UART_RBR:
      if (u.lcr & LCR_DLAB) {
        u.dll = value;
      } else {
        if (u.tx_count < FIFO) u.tx[u.tx_count++] = value;
        u.thre_pending = 0;
        flush_tx();
      }
      break;
    case VT3626_UART_IER:
      if (u.lcr & LCR_DLAB) {
        u.dlm = value;
      } else {
        /* Enabling the transmitter interrupt with nothing to send raises it at once. */
        if ((value & IER_THRE) && !(u.ier & IER_THRE) && !u.tx_count) u.thre_pending = 1;
        u.ier = value & VT3626_UART_IER_ALL;
      }
      break;
    case VT3626_UART_IIR: /* FIFO control */
      u.fcr = value & (VT3626_UART_FCR_TRIGGER | VT3626_UART_FCR_ENABLE);
      if (value & VT3626_UART_FCR_RX_RESET) u.rx_head = u.rx_count = 0;
      if (value & VT3626_UART_FCR_TX_RESET) {
        u.tx_count = 0;
        u.thre_pending = 1;
      }
      if (value & VT3626_UART_FCR_RX_RESET) wake_thread();
      break;
    case VT3626_UART_LCR: u.lcr = value; break;
    case VT3626_UART_MCR: u.mcr = value; break;
    case VT3626_UART_SCR: u.scr = value; break;
    default: break; /* line and modem status are read-only */
  }
}

static uint32_t uart_read(void *ctx, uint32_t offset, unsigned width) {
  (void)ctx;
  (void)width;
  unsigned long f = ulock();
  unsigned rx_before = u.rx_count;
  uint8_t v = reg_read(VT3626_UART_REG_OF(offset));
  drive_line();
  if (rx_before == FIFO && u.rx_count < FIFO) wake_thread();
  uunlock(f);
  return v;
}

static void uart_write(void *ctx, uint32_t offset, uint32_t value, unsigned width) {
  (void)ctx;
  (void)width;
  unsigned long f = ulock();
  reg_write(VT3626_UART_REG_OF(offset), (uint8_t)value);
  drive_line();
  uunlock(f);
}

static const sim_device_ops uart_ops = {.read = uart_read, .write = uart_write};

static void *uart_main(void *arg) {
  (void)arg;
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, NULL);
  while (!u.quit) {
    struct pollfd p[2] = {{u.master, 0, 0}, {u.wake, POLLIN, 0}};
    unsigned long f = ulock();
    if (u.rx_count < FIFO) p[0].events |= POLLIN;
    if (u.tx_count) p[0].events |= POLLOUT;
    uunlock(f);
    if (poll(p, 2, 200) < 0 && errno != EINTR) break;
    if (p[1].revents & POLLIN) {
      uint64_t n;
      ssize_t r = read(u.wake, &n, sizeof n);
      (void)r;
    }
    if (p[0].revents & (POLLIN | POLLOUT)) {
      f = ulock();
      refill();
      flush_tx();
      drive_line();
      uunlock(f);
    }
  }
  return NULL;
}

static int open_pty(void) {
  int m = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (m < 0) return -1;
  if (grantpt(m) != 0 || unlockpt(m) != 0 || ptsname_r(m, u.path, sizeof u.path) != 0) {
    close(m);
    return -1;
  }
  int peer = open(u.path, O_RDWR | O_NOCTTY | O_CLOEXEC);
  struct termios tio;
  if (peer < 0 || tcgetattr(peer, &tio) != 0) {
    if (peer >= 0) close(peer);
    close(m);
    return -1;
  }
  cfmakeraw(&tio);
  tcsetattr(peer, TCSANOW, &tio);
  fcntl(m, F_SETFL, fcntl(m, F_GETFL) | O_NONBLOCK);
  u.master = m;
  u.peer = peer;
  return 0;
}

void sim_uart_init(void) {
  if (sim_dev_register(VT3626_UART_BASE, VT3626_UART_SIZE, &uart_ops, NULL, "vt3626-uart") != 0) return;
  if (open_pty() != 0) {
    u.path[0] = 0;
    sim_log("sim: no pseudo-terminal for the on-board UART (%s)", strerror(errno));
    return;
  }
  u.wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (u.wake >= 0 && pthread_create(&u.thread, NULL, uart_main, NULL) == 0) u.thread_started = 1;
}

void sim_uart_shutdown(void) {
  if (!u.thread_started) return;
  u.quit = 1;
  wake_thread();
  pthread_join(u.thread, NULL);
  u.thread_started = 0;
}

/* The 16550 UARTs of the bus boards and the board's own. Time-dependent state is brought
 * up to date at every register access and by one board timer, armed for the earliest event
 * of all instances (a character leaving, one arriving, a character time-out); a thread
 * moves bytes between the pseudo-terminals and the instances' line queues and serves the
 * control sockets.
 *
 * Control socket (abstract Unix stream socket, its name in the directory entry): one
 * command per line, one answer line each: "cts|dsr|ri|dcd 0|1", "break", "stuck 0|1" and
 * "frame 8N1" (the peer's size, parity N/O/E/M/S and stop bits; "frame -" forgets it)
 * answer "ok"; "mcr" answers "mcr <value>"; anything else "error". */
#define _GNU_SOURCE
#include "zpr_sim_ser16550.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include "sim_internal.h"

#define MAX_UARTS 64
#define FIFO_DEPTH 16
#define LINE_QUEUE 4096 /* bytes of the peer waiting for their line time, and ours for the pty */
#define SERIAL_TIMER 4  /* the board timer this model arms */
#define MAX_CLIENTS 4

enum { RBR = 0, IER = 1, IIR = 2, LCR = 3, MCR = 4, LSR = 5, MSR = 6, SCR = 7 };
enum { LSR_DR = 0x01, LSR_OE = 0x02, LSR_PE = 0x04, LSR_FE = 0x08, LSR_BI = 0x10, LSR_THRE = 0x20, LSR_TEMT = 0x40 };
enum { IIR_NONE = 0x01, IIR_MODEM = 0x00, IIR_THRE = 0x02, IIR_RX = 0x04, IIR_LINE = 0x06, IIR_TIMEOUT = 0x0C };
#define LCR_DLAB 0x80u
#define MCR_LOOP 0x10u
#define ERR_SHIFT 8 /* line errors of a received byte, above its 8 bits */

struct ring {
  uint16_t data[LINE_QUEUE];
  unsigned head, count;
};

struct sim_ser16550 {
  char label[16], pty[64], ctl[64];
  uint32_t clock_hz;
  sim_ser16550_irq_fn irq;
  void *ctx;
  int master, slave, listener, clients[MAX_CLIENTS];
  char client_line[MAX_CLIENTS][64];
  unsigned client_len[MAX_CLIENTS];
  uint8_t ier, lcr, mcr, scr, dll, dlm, fcr;
  uint8_t lsr_errors, msr_states, msr_deltas;
  uint16_t rx[FIFO_DEPTH];
  unsigned rx_head, rx_count;
  uint8_t tx[FIFO_DEPTH];
  unsigned tx_head, tx_count;
  int shifting, stuck, thre_pending;
  uint8_t shift_byte;
  uint64_t shift_done;   /* the character in the shifter is out */
  struct ring incoming;  /* the peer's bytes, each arriving one character time after the last */
  uint64_t arrival_next; /* when the head of `incoming` is in */
  uint64_t rx_last;      /* last arrival or read: the character time-out counts from it */
  struct ring outgoing;  /* sent characters the pty has not taken yet */
  struct termios own;    /* what the model last set on the line; the peer's when they differ */
  tcflag_t peer_frame;   /* the frame the peer declared, when has_peer_frame */
  int level;             /* an enabled cause was pending at the last look */
  sim_ser16550_irq_fn again;
  sim_ser16550_level_fn level_out;
  uint64_t rechecked;
  int has_peer_frame;
};

static sim_ser16550 *uarts[MAX_UARTS];
static unsigned uart_count;
static volatile int spin;
static volatile pid_t spin_owner;
static int wake_fd = -1;
static pthread_t thread;
static int thread_started;
static volatile int quitting;

static pid_t self_tid(void) { return (pid_t)syscall(SYS_gettid); }

static unsigned long lock(void) {
  unsigned long f = sim_irq_save();
  while (__atomic_exchange_n(&spin, 1, __ATOMIC_ACQUIRE)) __builtin_ia32_pause();
  spin_owner = self_tid();
  return f;
}
static void unlock(unsigned long f) {
  spin_owner = 0;
  __atomic_store_n(&spin, 0, __ATOMIC_RELEASE);
  sim_irq_restore(f);
}

static void wake(void) {
  uint64_t one = 1;
  if (wake_fd >= 0 && write(wake_fd, &one, sizeof one) < 0) {}
}

/* ---- line timing ----------------------------------------------------------------------- */

static uint32_t divisor(const sim_ser16550 *u) {
  uint32_t d = (uint32_t)u->dlm << 8 | u->dll;
  return d ? d : 65536u;
}

static uint32_t baud(const sim_ser16550 *u) { return u->clock_hz / (16u * divisor(u)); }

/* Board ticks (ns) of one character: start, data, parity and stop bits. */
static uint64_t char_ticks(const sim_ser16550 *u) {
  unsigned data = 5u + (u->lcr & 3u), parity = (u->lcr & 0x08u) ? 1u : 0u;
  unsigned half_stops = !(u->lcr & 0x04u) ? 2u : data == 5 ? 3u : 4u;
  uint64_t half_bits = 2u * (1u + data + parity) + half_stops;
  return half_bits * 16ull * divisor(u) * 1000000000ull / (2ull * u->clock_hz);
}

static unsigned fifo_depth(const sim_ser16550 *u) { return (u->fcr & 1u) ? FIFO_DEPTH : 1u; }

static unsigned trigger(const sim_ser16550 *u) {
  static const unsigned level[4] = {1, 4, 8, 14};
  return (u->fcr & 1u) ? level[u->fcr >> 6] : 1u;
}

static int ring_put(struct ring *r, uint16_t v) {
  if (r->count == LINE_QUEUE) return -1;
  r->data[(r->head + r->count++) % LINE_QUEUE] = v;
  return 0;
}
static uint16_t ring_take(struct ring *r) {
  uint16_t v = r->data[r->head];
  r->head = (r->head + 1) % LINE_QUEUE;
  r->count--;
  return v;
}

/* ---- the peer's line settings --------------------------------------------------------- */

static speed_t speed_code(uint32_t rate) {
  static const struct {
    uint32_t rate;
    speed_t code;
  } table[] = {{50, B50},         {75, B75},         {110, B110},        {134, B134},       {150, B150},
               {200, B200},       {300, B300},       {600, B600},        {1200, B1200},     {1800, B1800},
               {2400, B2400},     {4800, B4800},     {9600, B9600},      {19200, B19200},   {38400, B38400},
               {57600, B57600},   {115200, B115200}, {230400, B230400},  {460800, B460800}, {500000, B500000},
               {576000, B576000}, {921600, B921600}, {1000000, B1000000}};
  speed_t best = B0;
  uint32_t best_gap = UINT32_MAX;
  for (size_t i = 0; i < sizeof table / sizeof table[0]; ++i) {
    uint32_t gap = table[i].rate > rate ? table[i].rate - rate : rate - table[i].rate;
    if (gap < best_gap) best_gap = gap, best = table[i].code;
  }
  /* A rate within 5 % of a standard one is that one: a receiver samples each bit in its
   * middle, so it keeps up with such a difference over a character. */
  return best_gap * 100u <= rate * 5u ? best : B0;
}

static tcflag_t frame_flags(const sim_ser16550 *u) {
  static const tcflag_t sizes[4] = {CS5, CS6, CS7, CS8};
  tcflag_t f = sizes[u->lcr & 3u] | ((u->lcr & 0x04u) ? CSTOPB : 0);
  if (u->lcr & 0x08u) f |= PARENB | ((u->lcr & 0x10u) ? 0 : PARODD) | ((u->lcr & 0x20u) ? CMSPAR : 0);
  return f;
}
#define FRAME_MASK (CSIZE | CSTOPB | PARENB | PARODD | CMSPAR)

static int same_line(const struct termios *a, const struct termios *b) {
  return (a->c_cflag & FRAME_MASK) == (b->c_cflag & FRAME_MASK) && cfgetospeed(a) == cfgetospeed(b);
}

/* The line follows the UART's settings until a peer sets its own. */
static void follow_settings(sim_ser16550 *u) {
  if (u->slave < 0) return;
  struct termios now;
  if (tcgetattr(u->slave, &now) != 0 || !same_line(&now, &u->own)) return;
  speed_t code = speed_code(baud(u));
  now.c_cflag = (now.c_cflag & ~FRAME_MASK) | frame_flags(u);
  if (code != B0) cfsetspeed(&now, code);
  if (tcsetattr(u->slave, TCSANOW, &now) == 0) tcgetattr(u->slave, &u->own);
}

/* Line errors a byte of the peer gets against the UART's settings. A pseudo-terminal keeps
 * the speed and the stop bits a peer sets, but forces 8 bits without parity: the peer's
 * frame is what it declared on the control socket, else ours with its own stop bits. */
static uint16_t peer_errors(const sim_ser16550 *u) {
  struct termios t;
  if (u->slave < 0 || tcgetattr(u->slave, &t) != 0) return 0;
  tcflag_t ours = frame_flags(u);
  tcflag_t theirs = u->has_peer_frame ? u->peer_frame : (t.c_cflag & CSTOPB) | (ours & (FRAME_MASK & ~CSTOPB));
  speed_t code = speed_code(baud(u));
  int speed_differs = code == B0 || cfgetospeed(&t) != code;
  const tcflag_t frame = CSIZE | CSTOPB, parity = PARENB | PARODD | CMSPAR;
  uint16_t e = 0;
  if (speed_differs || (ours & frame) != (theirs & frame)) e |= LSR_FE;
  if ((ours & parity) != (theirs & parity)) e |= LSR_PE;
  return (uint16_t)(e << ERR_SHIFT);
}

/* ---- state ------------------------------------------------------------------------------ */

static void rx_push(sim_ser16550 *u, uint16_t v, uint64_t at) {
  u->rx_last = at;
  if (u->rx_count >= fifo_depth(u)) {
    u->lsr_errors |= LSR_OE; /* the byte is lost */
    return;
  }
  u->rx[(u->rx_head + u->rx_count++) % FIFO_DEPTH] = v;
  u->lsr_errors |= (uint8_t)(v >> ERR_SHIFT);
}

static void load_shifter(sim_ser16550 *u, uint64_t start) {
  if (u->shifting || !u->tx_count) return;
  u->shift_byte = u->tx[u->tx_head];
  u->tx_head = (u->tx_head + 1) % FIFO_DEPTH;
  u->tx_count--;
  u->shifting = 1;
  u->shift_done = start + char_ticks(u);
  if (!u->tx_count) u->thre_pending = 1;
}

/* On the real-time clock a busy host serves the board's interrupts far later than a real
 * board would (each one is a signal; a slot's lowest slave interrupts come first), which
 * would turn a burst into overruns no real board sees: a byte that finds the receive FIFO
 * full waits for room up to HOLD_NS (10 s) before it is lost. The stepped clock is exact and
 * loses it at once. */
#define HOLD_NS 10000000000ull

static uint64_t hold_until(const sim_ser16550 *u) { return u->arrival_next + HOLD_NS; }

static int held(const sim_ser16550 *u, uint64_t now) {
  return u->incoming.count && u->rx_count >= fifo_depth(u) && !sim_clock_is_stepped() && now < hold_until(u);
}

/* Everything due by `now`; 1 when an event happened. */
static int advance(sim_ser16550 *u, uint64_t now) {
  int events = 0;
  for (;;) {
    int tx_due = u->shifting && !u->stuck && u->shift_done <= now;
    int rx_due = u->incoming.count && u->arrival_next <= now && !held(u, now);
    if (!tx_due && !rx_due) break;
    if (tx_due && (!rx_due || u->shift_done <= u->arrival_next)) {
      uint8_t b = u->shift_byte;
      if (u->mcr & MCR_LOOP) {
        rx_push(u, b, u->shift_done);
      } else if (ring_put(&u->outgoing, b) != 0) {
        break; /* the pty takes nothing more: the line stands still */
      }
      u->shifting = 0;
      load_shifter(u, u->shift_done);
    } else {
      /* A byte that waited for room is in when it got it. */
      uint64_t at = u->arrival_next;
      if (u->rx_count < fifo_depth(u) && at < u->rx_last) at = u->rx_last;
      rx_push(u, ring_take(&u->incoming), at);
      u->arrival_next = at + char_ticks(u);
    }
    events = 1;
  }
  return events;
}

static int timed_out(const sim_ser16550 *u, uint64_t now) {
  return u->rx_count && (u->fcr & 1u) && now >= u->rx_last + 4 * char_ticks(u);
}

static uint8_t cause(const sim_ser16550 *u, uint64_t now) {
  if ((u->ier & 0x04u) && (u->lsr_errors & (LSR_OE | LSR_PE | LSR_FE | LSR_BI))) return IIR_LINE;
  if ((u->ier & 0x01u) && u->rx_count) {
    if (u->rx_count >= trigger(u)) return IIR_RX;
    if (timed_out(u, now)) return IIR_TIMEOUT;
  }
  if ((u->ier & 0x02u) && u->thre_pending) return IIR_THRE;
  if ((u->ier & 0x08u) && u->msr_deltas) return IIR_MODEM;
  return IIR_NONE;
}

static uint64_t next_event(const sim_ser16550 *u, uint64_t now) {
  uint64_t next = UINT64_MAX;
  if (u->shifting && !u->stuck) next = u->shift_done;
  if (u->incoming.count) {
    uint64_t t = held(u, now) ? hold_until(u) : u->arrival_next;
    if (t < next) next = t;
  }
  if (u->rx_count && (u->fcr & 1u) && !timed_out(u, now)) {
    uint64_t t = u->rx_last + 4 * char_ticks(u);
    if (t < next) next = t;
  }
  return next;
}

/* The interrupt output as a level: a request goes out each time it rises, whoever's
 * access or whichever event made it rise. (Asking again while it stays up would have the
 * slot's lowest slave interrupt served again and again before the others.) */
static void signal_cause_as(sim_ser16550 *u, uint64_t now, int again) {
  int level = cause(u, now) != IIR_NONE, rose = level && !u->level;
  if (rose && u->irq) u->irq(u->ctx);
  /* A level output follows every access and event, and any change: a flag the board
   * cleared while the cause stays comes back. Not merely with time, though. */
  if (u->level_out && (again || level != u->level)) u->level_out(u->ctx, level);
  u->level = level;
}
static void signal_cause(sim_ser16550 *u, uint64_t now) { signal_cause_as(u, now, 1); }

/* A request the board lost (taken away by an acknowledge that raced with it, say) must
 * not silence the UART for good: while the output stays up, the board model is asked again
 * now and then. Seldom, so that the slot's lowest slave interrupts do not crowd out the
 * others. */
#define RECHECK_NS 5000000ull

static void recheck(sim_ser16550 *u, uint64_t now) {
  if (!u->level || !u->again || now - u->rechecked < RECHECK_NS) return;
  u->rechecked = now;
  u->again(u->ctx);
}

static void on_timer(unsigned id);

/* Under the lock: the timer for the earliest event of every instance. */
static void rearm(uint64_t now) {
  uint64_t next = UINT64_MAX;
  for (unsigned i = 0; i < uart_count; ++i) {
    uint64_t t = next_event(uarts[i], now);
    if (t < next) next = t;
  }
  if (next == UINT64_MAX) {
    sim_timer_stop(SERIAL_TIMER);
    return;
  }
  sim_timer_set_expiry(SERIAL_TIMER, on_timer);
  sim_timer_start(SERIAL_TIMER, next > now ? next - now : 1, 0, 1);
}

static void update_all(uint64_t now) {
  for (unsigned i = 0; i < uart_count; ++i) {
    sim_ser16550 *u = uarts[i];
    int events = advance(u, now);
    if (u->outgoing.count) wake();
    signal_cause_as(u, now, events);
  }
  rearm(now);
}

static void on_timer(unsigned id) {
  (void)id;
  /* The timer's signal may interrupt the CPU inside a register access, even between the
   * lock's exchange and its owner record: a lock not had after a short try is the line
   * thread's to serve, never waited for here. */
  unsigned long f = sim_irq_save();
  pid_t me = self_tid();
  for (int tries = 0; tries < 1000; ++tries) {
    if (__atomic_load_n(&spin_owner, __ATOMIC_ACQUIRE) == me) break;
    if (!__atomic_exchange_n(&spin, 1, __ATOMIC_ACQUIRE)) {
      spin_owner = me;
      update_all(sim_clock_now());
      unlock(f);
      return;
    }
    __builtin_ia32_pause();
  }
  sim_irq_restore(f);
  wake();
}

/* ---- registers -------------------------------------------------------------------------- */

static uint8_t msr_value(const sim_ser16550 *u) {
  if (!(u->mcr & MCR_LOOP)) return u->msr_states;
  /* Loopback: RTS -> CTS, DTR -> DSR, OUT1 -> RI, OUT2 -> DCD. */
  return (uint8_t)(((u->mcr & 0x02u) << 3) | ((u->mcr & 0x01u) << 5) | ((u->mcr & 0x04u) << 4) |
                   ((u->mcr & 0x08u) << 4));
}

static void set_states(sim_ser16550 *u, uint8_t states) {
  uint8_t old = u->msr_states, diff = (uint8_t)(old ^ states);
  u->msr_states = states & 0xF0u;
  if (diff & 0x10u) u->msr_deltas |= 0x01u;
  if (diff & 0x20u) u->msr_deltas |= 0x02u;
  if ((old & 0x40u) && !(states & 0x40u)) u->msr_deltas |= 0x04u; /* trailing edge of RI */
  if (diff & 0x80u) u->msr_deltas |= 0x08u;
}

uint8_t sim_ser16550_read(sim_ser16550 *u, unsigned reg) {
  unsigned long f = lock();
  uint64_t now = sim_clock_now();
  advance(u, now);
  uint8_t v = 0;
  switch (reg & 7u) {
    case RBR:
      if (u->lcr & LCR_DLAB) {
        v = u->dll;
      } else if (u->rx_count) {
        v = (uint8_t)u->rx[u->rx_head];
        u->rx_head = (u->rx_head + 1) % FIFO_DEPTH;
        u->rx_count--;
        u->rx_last = now;
      }
      break;
    case IER: v = (u->lcr & LCR_DLAB) ? u->dlm : u->ier; break;
    case IIR: {
      uint8_t c = cause(u, now);
      if (c == IIR_THRE) u->thre_pending = 0; /* reading it answers the transmitter */
      v = (uint8_t)(c | ((u->fcr & 1u) ? 0xC0u : 0u));
      break;
    }
    case LCR: v = u->lcr; break;
    case MCR: v = u->mcr; break;
    case LSR: {
      int fifo_error = 0;
      for (unsigned i = 0; i < u->rx_count; ++i) fifo_error |= u->rx[(u->rx_head + i) % FIFO_DEPTH] >> ERR_SHIFT;
      v = (uint8_t)(u->lsr_errors | (u->rx_count ? LSR_DR : 0) | (u->tx_count ? 0 : LSR_THRE) |
                    (u->tx_count || u->shifting ? 0 : LSR_TEMT) | (fifo_error ? 0x80u : 0));
      u->lsr_errors = 0;
      break;
    }
    case MSR:
      v = (uint8_t)(msr_value(u) | u->msr_deltas);
      u->msr_deltas = 0;
      break;
    default: v = u->scr; break;
  }
  int was_full = u->incoming.count == LINE_QUEUE;
  signal_cause(u, now);
  rearm(now);
  unlock(f);
  if (was_full) wake();
  return v;
}

void sim_ser16550_write(sim_ser16550 *u, unsigned reg, uint8_t value) {
  unsigned long f = lock();
  uint64_t now = sim_clock_now();
  advance(u, now);
  int settings = 0;
  switch (reg & 7u) {
    case RBR:
      if (u->lcr & LCR_DLAB) {
        u->dll = value;
        settings = 1;
      } else if (u->tx_count < fifo_depth(u)) {
        u->tx[(u->tx_head + u->tx_count++) % FIFO_DEPTH] = value;
        u->thre_pending = 0;
        load_shifter(u, now);
      }
      break;
    case IER:
      if (u->lcr & LCR_DLAB) {
        u->dlm = value;
        settings = 1;
      } else {
        /* Enabling the transmitter interrupt with an empty holding register raises it. */
        if ((value & 0x02u) && !(u->ier & 0x02u) && !u->tx_count) u->thre_pending = 1;
        u->ier = value & 0x0Fu;
      }
      break;
    case IIR:
      if ((value & 1u) != (u->fcr & 1u) || (value & 0x02u)) u->rx_head = u->rx_count = 0;
      if ((value & 1u) != (u->fcr & 1u) || (value & 0x04u)) {
        u->tx_count = 0;
        u->thre_pending = 1;
      }
      u->fcr = value & 0xC1u;
      break;
    case LCR:
      settings = (value & 0x3Fu) != (u->lcr & 0x3Fu) || ((u->lcr & LCR_DLAB) && !(value & LCR_DLAB));
      u->lcr = value;
      break;
    case MCR: {
      uint8_t before = msr_value(u);
      u->mcr = value & 0x3Fu;
      if (msr_value(u) != before && (u->mcr & MCR_LOOP)) {
        uint8_t states = msr_value(u);
        u->msr_states = before;
        set_states(u, states);
        u->msr_states = before; /* the peer's own lines stay */
      }
      break;
    }
    case SCR: u->scr = value; break;
    default: break;
  }
  if (settings && !(u->lcr & LCR_DLAB)) follow_settings(u);
  signal_cause(u, now);
  rearm(now);
  unlock(f);
}

int sim_ser16550_pending(sim_ser16550 *u) {
  unsigned long f = lock();
  uint64_t now = sim_clock_now();
  advance(u, now);
  int p = cause(u, now) != IIR_NONE;
  signal_cause_as(u, now, 0);
  unlock(f);
  return p;
}

/* ---- control ---------------------------------------------------------------------------- */

void sim_ser16550_modem_inputs(sim_ser16550 *u, uint8_t states) {
  unsigned long f = lock();
  uint64_t now = sim_clock_now();
  advance(u, now);
  set_states(u, states);
  signal_cause(u, now);
  unlock(f);
}

void sim_ser16550_send_break(sim_ser16550 *u) {
  unsigned long f = lock();
  uint64_t now = sim_clock_now();
  advance(u, now);
  rx_push(u, (uint16_t)((LSR_BI | LSR_FE) << ERR_SHIFT), now);
  signal_cause(u, now);
  rearm(now);
  unlock(f);
}

void sim_ser16550_stuck(sim_ser16550 *u, int stuck) {
  unsigned long f = lock();
  uint64_t now = sim_clock_now();
  if (u->stuck && !stuck && u->shifting && u->shift_done < now) u->shift_done = now + char_ticks(u);
  u->stuck = stuck;
  advance(u, now);
  signal_cause(u, now);
  rearm(now);
  unlock(f);
}

uint8_t sim_ser16550_mcr(sim_ser16550 *u) {
  unsigned long f = lock();
  uint8_t v = u->mcr;
  unlock(f);
  return v;
}

const char *sim_ser16550_pty(const sim_ser16550 *u) { return u->pty; }
const char *sim_ser16550_ctl(const sim_ser16550 *u) { return u->ctl; }
const char *sim_ser16550_label(const sim_ser16550 *u) { return u->label; }
sim_ser16550 *sim_ser16550_at(unsigned index) { return index < uart_count ? uarts[index] : NULL; }

static const char *control(sim_ser16550 *u, const char *line, char *answer, size_t size) {
  static const struct {
    const char *name;
    uint8_t bit;
  } lines[] = {{"cts", 0x10}, {"dsr", 0x20}, {"ri", 0x40}, {"dcd", 0x80}};
  char word[16];
  int arg = -1;
  if (sscanf(line, "%15s %d", word, &arg) < 1) return "error";
  for (size_t i = 0; i < sizeof lines / sizeof lines[0]; ++i) {
    if (strcmp(word, lines[i].name) != 0) continue;
    if (arg != 0 && arg != 1) return "error";
    unsigned long f = lock();
    uint8_t states = arg ? (uint8_t)(u->msr_states | lines[i].bit) : (uint8_t)(u->msr_states & ~lines[i].bit);
    unlock(f);
    sim_ser16550_modem_inputs(u, states);
    return "ok";
  }
  if (strcmp(word, "frame") == 0) {
    char frame[8];
    if (sscanf(line, "%*s %7s", frame) != 1) return "error";
    if (strcmp(frame, "-") == 0) {
      u->has_peer_frame = 0;
      return "ok";
    }
    static const tcflag_t sizes[4] = {CS5, CS6, CS7, CS8};
    static const char parities[] = "NOEMS";
    const char *p = frame[0] ? strchr(parities, frame[1]) : NULL;
    if (strlen(frame) != 3 || frame[0] < '5' || frame[0] > '8' || !p || (frame[2] != '1' && frame[2] != '2'))
      return "error";
    static const tcflag_t parity_flags[5] = {0, PARENB | PARODD, PARENB, PARENB | PARODD | CMSPAR, PARENB | CMSPAR};
    u->peer_frame = sizes[frame[0] - '5'] | parity_flags[p - parities] | (frame[2] == '2' ? CSTOPB : 0);
    u->has_peer_frame = 1;
    return "ok";
  }
  if (strcmp(word, "break") == 0) {
    sim_ser16550_send_break(u);
    return "ok";
  }
  if (strcmp(word, "stuck") == 0 && (arg == 0 || arg == 1)) {
    sim_ser16550_stuck(u, arg);
    return "ok";
  }
  if (strcmp(word, "mcr") == 0) {
    snprintf(answer, size, "mcr %u", sim_ser16550_mcr(u));
    return answer;
  }
  return "error";
}

/* ---- the line thread -------------------------------------------------------------------- */

static void pty_io(sim_ser16550 *u) {
  uint8_t buf[256];
  unsigned long f = lock();
  uint64_t now = sim_clock_now();
  advance(u, now);
  unsigned room = LINE_QUEUE - u->incoming.count;
  unlock(f);
  ssize_t n = room ? read(u->master, buf, room < sizeof buf ? room : sizeof buf) : 0;
  /* Settings are looked at outside the lock: tcgetattr is a system call. */
  uint16_t errors = n > 0 ? peer_errors(u) : 0;
  f = lock();
  now = sim_clock_now();
  for (ssize_t i = 0; i < n; ++i) {
    if (!u->incoming.count && !(u->arrival_next > now)) u->arrival_next = now + char_ticks(u);
    ring_put(&u->incoming, (uint16_t)(buf[i] | errors));
  }
  uint8_t out[256];
  unsigned k = 0;
  while (k < sizeof out && k < u->outgoing.count) {
    out[k] = (uint8_t)u->outgoing.data[(u->outgoing.head + k) % LINE_QUEUE];
    ++k;
  }
  unlock(f);
  ssize_t w = k ? write(u->master, out, k) : 0;
  f = lock();
  for (ssize_t i = 0; i < w; ++i) ring_take(&u->outgoing);
  update_all(sim_clock_now());
  unlock(f);
}

static void accept_client(sim_ser16550 *u) {
  int c = accept4(u->listener, NULL, NULL, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (c < 0) return;
  for (int i = 0; i < MAX_CLIENTS; ++i)
    if (u->clients[i] < 0) {
      u->clients[i] = c;
      u->client_len[i] = 0;
      return;
    }
  close(c);
}

static void serve_client(sim_ser16550 *u, int i) {
  char buf[64];
  ssize_t n = read(u->clients[i], buf, sizeof buf);
  if (n <= 0) {
    close(u->clients[i]);
    u->clients[i] = -1;
    return;
  }
  for (ssize_t k = 0; k < n; ++k) {
    if (buf[k] != '\n') {
      if (u->client_len[i] < sizeof u->client_line[i] - 1) u->client_line[i][u->client_len[i]++] = buf[k];
      continue;
    }
    u->client_line[i][u->client_len[i]] = 0;
    u->client_len[i] = 0;
    char answer[32], reply[40];
    int len = snprintf(reply, sizeof reply, "%s\n", control(u, u->client_line[i], answer, sizeof answer));
    if (write(u->clients[i], reply, (size_t)len) < 0) {}
  }
}

static void *line_main(void *arg) {
  (void)arg;
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, NULL);
  struct pollfd p[1 + MAX_UARTS * (2 + MAX_CLIENTS)];
  sim_ser16550 *owner[sizeof p / sizeof p[0]];
  int client_of[sizeof p / sizeof p[0]];
  while (!quitting) {
    unsigned n = 0;
    p[n++] = (struct pollfd){wake_fd, POLLIN, 0};
    unsigned long f = lock();
    for (unsigned i = 0; i < uart_count; ++i) {
      sim_ser16550 *u = uarts[i];
      short ev = (short)((u->incoming.count < LINE_QUEUE ? POLLIN : 0) | (u->outgoing.count ? POLLOUT : 0));
      owner[n] = u, client_of[n] = -2, p[n++] = (struct pollfd){u->master, ev, 0};
      if (u->listener >= 0) owner[n] = u, client_of[n] = -1, p[n++] = (struct pollfd){u->listener, POLLIN, 0};
      for (int c = 0; c < MAX_CLIENTS; ++c)
        if (u->clients[c] >= 0) owner[n] = u, client_of[n] = c, p[n++] = (struct pollfd){u->clients[c], POLLIN, 0};
    }
    unlock(f);
    /* Bounded: a peer's termios change alone wakes nobody. */
    if (poll(p, n, 20) < 0 && errno != EINTR) break;
    if (p[0].revents & POLLIN) {
      uint64_t v;
      if (read(wake_fd, &v, sizeof v) < 0) {}
    }
    for (unsigned i = 1; i < n; ++i) {
      if (!p[i].revents) continue;
      if (client_of[i] == -2) pty_io(owner[i]);
      else if (client_of[i] == -1) accept_client(owner[i]);
      else serve_client(owner[i], client_of[i]);
    }
    f = lock();
    uint64_t now = sim_clock_now();
    update_all(now);
    for (unsigned i = 0; i < uart_count; ++i) recheck(uarts[i], now);
    unlock(f);
  }
  return NULL;
}

/* ---- creation ---------------------------------------------------------------------------- */

static int open_line(sim_ser16550 *u) {
  int m = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (m < 0) return -1;
  if (grantpt(m) != 0 || unlockpt(m) != 0 || ptsname_r(m, u->pty, sizeof u->pty) != 0) {
    close(m);
    return -1;
  }
  /* Our own handle keeps the line up without a peer, and is where the settings are read. */
  int s = open(u->pty, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  struct termios t;
  if (s < 0 || tcgetattr(s, &t) != 0) {
    if (s >= 0) close(s);
    close(m);
    return -1;
  }
  cfmakeraw(&t);
  tcsetattr(s, TCSANOW, &t);
  tcgetattr(s, &u->own);
  fcntl(m, F_SETFL, fcntl(m, F_GETFL) | O_NONBLOCK);
  u->master = m;
  u->slave = s;
  return 0;
}

static void open_control(sim_ser16550 *u) {
  u->listener = -1;
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s < 0) return;
  snprintf(u->ctl, sizeof u->ctl, "@zpr.uart.%ld.%s", (long)getpid(), u->label);
  struct sockaddr_un a = {.sun_family = AF_UNIX};
  size_t len = strlen(u->ctl);
  memcpy(a.sun_path, u->ctl, len);
  a.sun_path[0] = 0; /* abstract: gone with the process */
  if (bind(s, (struct sockaddr *)&a, (socklen_t)(offsetof(struct sockaddr_un, sun_path) + len)) != 0 ||
      listen(s, 4) != 0) {
    close(s);
    u->ctl[0] = 0;
    return;
  }
  u->listener = s;
}

void sim_ser16550_set_again(sim_ser16550 *u, sim_ser16550_irq_fn again) {
  unsigned long f = lock();
  u->again = again;
  unlock(f);
}

void sim_ser16550_set_level(sim_ser16550 *u, sim_ser16550_level_fn level) {
  unsigned long f = lock();
  u->level_out = level;
  unlock(f);
}

sim_ser16550 *sim_ser16550_create(const char *label, uint32_t clock_hz, sim_ser16550_irq_fn irq, void *ctx) {
  if (uart_count >= MAX_UARTS || clock_hz == 0) return NULL;
  sim_ser16550 *u = calloc(1, sizeof *u);
  if (!u) return NULL;
  snprintf(u->label, sizeof u->label, "%s", label);
  u->clock_hz = clock_hz;
  u->irq = irq;
  u->ctx = ctx;
  u->msr_states = 0xB0u; /* CTS, DSR and DCD: a peer is there until told otherwise */
  u->thre_pending = 0;
  for (int i = 0; i < MAX_CLIENTS; ++i) u->clients[i] = -1;
  if (open_line(u) != 0) {
    sim_log("sim: no pseudo-terminal for UART %s (%s)", label, strerror(errno));
    free(u);
    return NULL;
  }
  open_control(u);
  if (wake_fd < 0) wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  unsigned long f = lock();
  uarts[uart_count++] = u;
  unlock(f);
  if (!thread_started && pthread_create(&thread, NULL, line_main, NULL) == 0) thread_started = 1;
  wake();
  return u;
}

void sim_ser16550_shutdown(void) {
  if (!thread_started) return;
  quitting = 1;
  wake();
  pthread_join(thread, NULL);
  thread_started = 0;
  sim_timer_stop(SERIAL_TIMER);
}

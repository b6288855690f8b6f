/* The VT3741's USB controller with its stick: a thread that polls the recorder's areas in
 * board memory and appends to the stick image file. It takes records at its rate of board
 * time (on the stepped clock only the host's steps give it time), writes a chunk's payload
 * before the header's `used` that makes it part of the stick, and holds the file's lock for
 * each pass, so the host tool reads or empties the stick between passes, never inside one. */
#include "zpr_sim_usbstick.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "../../abi/zpr_usbflrec_abi.h"
#include "../../abi/zpr_vt3741_abi.h"
#include "sim_internal.h"
#include "zpr_sim.h"

#define POLL_NS 1000000L
#define TAKE_MAX 4096u /* records per chunk */
#define HELD_MAX 8u     /* controller messages waiting for the message FIFO */

static struct {
  pthread_t thread;
  int started;
  volatile int stop;
  char path[512];
  uint32_t size;
  double rate;
  volatile int state;
  volatile uint64_t records;
  VtFlrecUsbAdmin admin;
  uint32_t variables_written; /* table entries on the stick in this recording */
  uint32_t recording_end;     /* `used` after our last write: less means an emptied stick */
  uint64_t taken_ns;          /* board time the rate has paid for */
  int said_full, said_removed, said_no_image;
  struct zpr_usbflrec_msg held[HELD_MAX]; /* said, not yet in the message FIFO */
  uint32_t held_count;
} ctl;

static uint32_t rd32(uint32_t address) {
  return __atomic_load_n((volatile uint32_t *)sim_board_to_ptr(address), __ATOMIC_ACQUIRE);
}

/* ---- the board's side ------------------------------------------------------------------ */

/* The admin record of entry 0x1210: 0 once found. */
static int find_admin(void) {
  const uint32_t header = ZPR_VT3741_CFG + ZPR_VT3741_VCM_HEADER;
  if (rd32(header + 4 * ZPR_VCM_HDR_VALID) != ZPR_VCM_VALID) return -1;
  uint32_t limit = rd32(header + 4 * ZPR_VCM_HDR_COUNT) + 2;
  for (uint32_t off = rd32(header + 4 * ZPR_VCM_HDR_ROOT); off && limit; --limit) {
    const uint32_t e = ZPR_VT3741_CFG + off;
    if (!sim_mem_is_board(sim_board_to_ptr(e), 4 * ZPR_VCM_E_WORDS)) return -1;
    if (rd32(e + 4 * ZPR_VCM_E_ID) == ZPR_USBFLREC_VCM_ID) {
      const uint32_t data = rd32(e + 4 * ZPR_VCM_E_DATA);
      if (!data || rd32(e + 4 * ZPR_VCM_E_SIZE) < sizeof ctl.admin) return -1;
      memcpy(&ctl.admin, sim_board_to_ptr(ZPR_VT3741_CFG + data), sizeof ctl.admin);
      return 0;
    }
    off = rd32(e + 4 * ZPR_VCM_E_CHAIN);
  }
  return -1;
}

static struct zpr_fixedsize_fifo *fifo_at(uint32_t address, uint32_t area, uint32_t element) {
  struct zpr_fixedsize_fifo *f = sim_board_to_ptr(address);
  uint32_t w = __atomic_load_n(&f->write_count, __ATOMIC_ACQUIRE), r = f->read_count;
  if (f->element_size != element || f->capacity != (area - ZPR_FIFO_HEADER_SIZE) / element || w - r > f->capacity)
    return NULL;
  return f;
}

/* The controller only writes into the message FIFO and advances its write count: the
 * processor lays the FIFO on its first background pass (and would lay it over one laid by
 * the controller, losing what was in it). Messages said before then, or while the FIFO is
 * full, wait here and go out on a later poll, oldest first. */
static struct zpr_fixedsize_fifo *msg_fifo(void) {
  struct zpr_fixedsize_fifo *f = sim_board_to_ptr(ZPR_USBFLREC_MSG_FIFO);
  /* The capacity first: the processor stores it last, after the counts. */
  if (__atomic_load_n(&f->capacity, __ATOMIC_ACQUIRE) !=
      (ZPR_USBFLREC_MSG_FIFO_SIZE - ZPR_FIFO_HEADER_SIZE) / ZPR_USBFLREC_MSG_SIZE)
    return NULL;
  return fifo_at(ZPR_USBFLREC_MSG_FIFO, ZPR_USBFLREC_MSG_FIFO_SIZE, ZPR_USBFLREC_MSG_SIZE);
}

static void deliver_held(void) {
  struct zpr_fixedsize_fifo *f = msg_fifo();
  if (!f) return;
  while (ctl.held_count) {
    uint32_t w = f->write_count;
    if (w - __atomic_load_n(&f->read_count, __ATOMIC_ACQUIRE) >= f->capacity) return;
    memcpy((uint8_t *)f + ZPR_FIFO_HEADER_SIZE + (size_t)(w % f->capacity) * ZPR_USBFLREC_MSG_SIZE, &ctl.held[0],
           sizeof ctl.held[0]);
    __atomic_store_n(&f->write_count, w + 1, __ATOMIC_RELEASE);
    memmove(&ctl.held[0], &ctl.held[1], (size_t)(--ctl.held_count) * sizeof ctl.held[0]);
  }
}

static void say(uint32_t message_class, uint32_t number, const char *text) {
  if (ctl.held_count == HELD_MAX) { /* a processor that never takes any: the oldest goes */
    memmove(&ctl.held[0], &ctl.held[1], (HELD_MAX - 1) * sizeof ctl.held[0]);
    --ctl.held_count;
  }
  struct zpr_usbflrec_msg *m = &ctl.held[ctl.held_count++];
  memset(m, 0, sizeof *m);
  m->message_class = message_class;
  m->number = number;
  snprintf(m->text, ZPR_USBFLREC_MSG_TEXT_MAX + 1, "%s", text);
  m->text[ZPR_USBFLREC_MSG_TEXT - 2] = '~';
  deliver_held();
}

/* ---- the stick ------------------------------------------------------------------------- */

int sim_usbstick_format(int fd, uint32_t size) {
  if (size < sizeof(struct zpr_usbstick_header) + 64u) return -1;
  struct zpr_usbstick_header h = {
      .magic = ZPR_USBSTICK_MAGIC, .version = ZPR_USBSTICK_VERSION, .size = size, .used = sizeof h, .recordings = 0};
  if (ftruncate(fd, size) != 0) return -1;
  return pwrite(fd, &h, sizeof h, 0) == (ssize_t)sizeof h ? 0 : -1;
}

static int header_get(int fd, struct zpr_usbstick_header *h) {
  if (pread(fd, h, sizeof *h, 0) != (ssize_t)sizeof *h) return -1;
  if (h->magic != ZPR_USBSTICK_MAGIC || h->version != ZPR_USBSTICK_VERSION || h->used < sizeof *h || h->used > h->size)
    return -1;
  return 0;
}

/* Appends one chunk: 0, or 1 when it does not fit (nothing written). */
static int append(int fd, struct zpr_usbstick_header *h, uint32_t kind, const void *payload, uint32_t length) {
  struct zpr_usbstick_chunk c = {.kind = kind, .length = length};
  if ((uint64_t)h->used + sizeof c + length > h->size) return 1;
  if (pwrite(fd, &c, sizeof c, h->used) != (ssize_t)sizeof c ||
      pwrite(fd, payload, length, h->used + sizeof c) != (ssize_t)length)
    return -1;
  h->used += (uint32_t)sizeof c + length;
  if (kind == ZPR_USBSTICK_RECORDING) ++h->recordings;
  if (pwrite(fd, h, sizeof *h, 0) != (ssize_t)sizeof *h) return -1;
  ctl.recording_end = h->used;
  return 0;
}

/* The clock as a device sees it: reading never moves a stepped clock. */
static uint64_t board_ns(void) { return (uint64_t)((unsigned __int128)sim_clock_now() * 1000000000u / sim_tsc_hz()); }

static void full(void) {
  ctl.state = SIM_USBSTICK_FULL;
  if (!ctl.said_full) say(ZPR_USBFLREC_MSG_WARNING, ZPR_USBSTICK_MSG_FULL, "USB stick full: recording stopped");
  ctl.said_full = 1;
}

/* The rate left when the controller has caught up: at most one chunk's worth. An idle
 * controller so saves little for later, yet what the processor writes at the very board
 * time it caught up (a stepped clock may then stand still) is taken without waiting for the
 * next step, whichever side ran first within that instant. */
static void caught_up(uint64_t now, double per_record_ns) {
  const uint64_t keep = (uint64_t)(TAKE_MAX * per_record_ns);
  const uint64_t from = now > keep ? now - keep : 0;
  if (ctl.taken_ns < from) ctl.taken_ns = from;
}

/* One pass over an open stick, under its lock. */
static void pass(int fd) {
  struct zpr_usbstick_header h;
  if (header_get(fd, &h) != 0) {
    /* Nothing is written to it; said once until a stick image is found again. */
    ctl.state = SIM_USBSTICK_NO_IMAGE;
    if (!ctl.said_no_image)
      say(ZPR_USBFLREC_MSG_WARNING, ZPR_USBSTICK_MSG_NO_IMAGE, "USB stick holds no stick image: recording stopped");
    ctl.said_no_image = 1;
    ctl.recording_end = 0; /* a stick image written there gets a recording of its own */
    return;
  }
  if (ctl.state == SIM_USBSTICK_NO_IMAGE) ctl.state = SIM_USBSTICK_TAKING;
  ctl.said_no_image = 0;
  const int emptied = h.used < ctl.recording_end || h.used == sizeof h;
  if (emptied || ctl.recording_end == 0) {
    if (append(fd, &h, ZPR_USBSTICK_RECORDING, &ctl.admin, sizeof ctl.admin) != 0) {
      full();
      return;
    }
    ctl.variables_written = 0;
    if (ctl.state == SIM_USBSTICK_FULL)
      say(ZPR_USBFLREC_MSG_INFO, ZPR_USBSTICK_MSG_RESUMED, "USB stick has room: recording goes on");
    ctl.state = SIM_USBSTICK_TAKING;
    ctl.said_full = 0;
  }
  if (ctl.state == SIM_USBSTICK_FULL) return;
  /* Entries the processor has filled since the last pass: their id word is no longer 0xFF. */
  uint32_t n = ctl.variables_written;
  while (n < ZPR_USBFLREC_ENTRIES) {
    uint16_t type_id;
    memcpy(&type_id,
           (const uint8_t *)sim_board_to_ptr(ZPR_USBFLREC_TABLE) + n * ZPR_USBFLREC_ENTRY_SIZE +
               ZPR_USBFLREC_ENTRY_TYPE_ID,
           2);
    if ((type_id & 0xFFu) != ((n + 1) & 0xFFu)) break;
    ++n;
  }
  if (n > ctl.variables_written) {
    const void *from =
        (const uint8_t *)sim_board_to_ptr(ZPR_USBFLREC_TABLE) + ctl.variables_written * ZPR_USBFLREC_ENTRY_SIZE;
    if (append(fd, &h, ZPR_USBSTICK_VARIABLES, from, (n - ctl.variables_written) * ZPR_USBFLREC_ENTRY_SIZE) != 0) {
      full();
      return;
    }
    ctl.variables_written = n;
  }
  struct zpr_fixedsize_fifo *f = fifo_at(ctl.admin.data_fifo, ZPR_USBFLREC_DATA_FIFO_SIZE, 8);
  if (!f) return;
  const uint64_t now = board_ns();
  uint32_t held = __atomic_load_n(&f->write_count, __ATOMIC_ACQUIRE) - f->read_count;
  const double per_record_ns = 1e9 / ctl.rate;
  if (held == 0) {
    caught_up(now, per_record_ns);
    return;
  }
  uint64_t due = now > ctl.taken_ns ? (uint64_t)((double)(now - ctl.taken_ns) / per_record_ns) : 0;
  uint32_t take = held < due ? held : (uint32_t)due;
  if (take > TAKE_MAX) take = TAKE_MAX;
  const uint32_t room = h.size - h.used > sizeof(struct zpr_usbstick_chunk)
                            ? (h.size - h.used - (uint32_t)sizeof(struct zpr_usbstick_chunk)) / 8u
                            : 0;
  if (room == 0) {
    full();
    return;
  }
  if (take > room) take = room;
  if (take == 0) return;
  static uint32_t words[2 * TAKE_MAX];
  const uint32_t r = f->read_count;
  for (uint32_t i = 0; i < take; ++i)
    memcpy(&words[2 * i], (const uint8_t *)f + ZPR_FIFO_HEADER_SIZE + (size_t)((r + i) % f->capacity) * 8u, 8);
  if (append(fd, &h, ZPR_USBSTICK_RECORDS, words, take * 8u) != 0) return;
  __atomic_store_n(&f->read_count, r + take, __ATOMIC_RELEASE);
  ctl.records += take;
  ctl.taken_ns += (uint64_t)(take * per_record_ns);
  if (take == held) caught_up(now, per_record_ns);
}

static void *controller(void *unused) {
  (void)unused;
  /* The board's signals are the processor's, as for every device thread. */
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, NULL);
  int fd = -1;
  while (!__atomic_load_n(&ctl.stop, __ATOMIC_ACQUIRE)) {
    struct timespec nap = {0, POLL_NS};
    nanosleep(&nap, NULL);
    deliver_held();
    if (ctl.state == SIM_USBSTICK_SEARCHING) {
      if (find_admin() != 0) continue;
      ctl.state = SIM_USBSTICK_TAKING;
      ctl.taken_ns = 0;
      caught_up(board_ns(), 1e9 / ctl.rate);
    }
    struct stat st;
    if (stat(ctl.path, &st) != 0) { /* pulled out */
      if (fd >= 0) close(fd);
      fd = -1;
      if (!ctl.said_removed)
        say(ZPR_USBFLREC_MSG_WARNING, ZPR_USBSTICK_MSG_REMOVED, "USB stick removed: recording stopped");
      ctl.said_removed = 1;
      ctl.state = SIM_USBSTICK_REMOVED;
      ctl.recording_end = 0; /* a stick put back gets a recording of its own */
      continue;
    }
    if (fd < 0 && (fd = open(ctl.path, O_RDWR | O_CLOEXEC)) < 0) continue;
    if (ctl.state == SIM_USBSTICK_REMOVED) ctl.state = SIM_USBSTICK_TAKING;
    ctl.said_removed = 0;
    if (flock(fd, LOCK_EX) != 0) continue;
    pass(fd);
    flock(fd, LOCK_UN);
  }
  if (fd >= 0) close(fd);
  return NULL;
}

int sim_usbstick_start(const char *path, uint32_t size, double rate) {
  if (ctl.started || !path || strlen(path) >= sizeof ctl.path || rate <= 0) return -1;
  int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd >= 0) {
    int ok = sim_usbstick_format(fd, size ? size : ZPR_USBSTICK_DEFAULT_SIZE) == 0;
    close(fd);
    if (!ok) return -1;
  } else if (errno != EEXIST) {
    return -1;
  }
  strcpy(ctl.path, path);
  ctl.size = size;
  ctl.rate = rate;
  ctl.stop = 0;
  ctl.state = SIM_USBSTICK_SEARCHING;
  ctl.recording_end = 0;
  if (pthread_create(&ctl.thread, NULL, controller, NULL) != 0) return -1;
  ctl.started = 1;
  sim_directory_note("usbstick", ctl.path);
  return 0;
}

int sim_usbstick_configure(const char *items) {
  if (!items || !*items) return 0;
  char path[512] = "";
  uint32_t size = 0;
  double rate = ZPR_USBSTICK_DEFAULT_RATE;
  for (const char *p = items; *p;) {
    size_t n = strcspn(p, ",");
    char item[600];
    if (n >= sizeof item) n = sizeof item - 1;
    memcpy(item, p, n);
    item[n] = 0;
    char *end = NULL;
    if (strncmp(item, "file=", 5) == 0 && strlen(item + 5) < sizeof path) strcpy(path, item + 5);
    else if (strncmp(item, "size=", 5) == 0) size = (uint32_t)strtoul(item + 5, &end, 0);
    else if (strncmp(item, "rate=", 5) == 0) rate = strtod(item + 5, &end);
    else end = item; /* unknown */
    if (end && *end) {
      sim_log("%s: bad item \"%s\"", ZPR_USBSTICK_ENV, item);
      return -1;
    }
    p += n + (p[n] == ',');
  }
  if (!*path || sim_usbstick_start(path, size, rate) != 0) {
    sim_log("%s: cannot start the USB controller on \"%s\"", ZPR_USBSTICK_ENV, path);
    return -1;
  }
  return 0;
}

void sim_usbstick_stop(void) {
  if (!ctl.started) return;
  __atomic_store_n(&ctl.stop, 1, __ATOMIC_RELEASE);
  pthread_join(ctl.thread, NULL);
  ctl.started = 0;
}

int sim_usbstick_state(void) { return ctl.state; }
uint64_t sim_usbstick_records(void) { return ctl.records; }

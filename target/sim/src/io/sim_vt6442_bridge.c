/* A VT6442's CAN channels as socketcand buses on 127.0.0.1: a thread of the board process
 * accepts clients, which open bus "s<slot>c<channel>" and switch to raw mode; frames they
 * send queue up for the firmware, which takes them at its next step on the board's clock;
 * frames the board sends go to every raw client of that channel. A client's frame goes on
 * the wire like the board's own: the channels wired to its channel take it, and every other
 * client of those channels hears it (its sender does not). Frames wait in the inbox until
 * their channel's wire is free; while the inbox is full the bridge stops reading the clients
 * that send, so that TCP holds their senders back and nothing is lost.
 *
 * Greetings stand alone ("< hi >", then "< ok >" only after "< open >" and "< rawmode >"):
 * a client reads each as one message. The raw mode's "< ok >" goes at once; frames to a
 * client start once it has sent its first frame, or 200 ms after that "< ok >" went out, so
 * that they never run into it.
 *
 * In raw mode every message to a client is one unit of 64 bytes, the message behind blanks:
 * a reader that takes 1024 bytes at a time (python-can's) then always ends on a whole
 * message, and a reader that drops one character after its last message (python-can 4.1
 * does) drops a blank. Error frames go as frames in the SocketCAN form: the error flag
 * 0x20000000 and the class in the identifier, eight data bytes. A "< send >" with a length
 * but no data bytes is a remote frame (python-can sends one so). */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "sim_internal.h"
#include "sim_vt6442_bridge.h"

#define CLIENTS 8
#define LINE_MAX 512
#define IN_MAX 4096
#define OUT_MAX 16384
#define UNIT 64
#define INBOX 512
#define QUIET_NS 200000000ull

enum phase { GREETED, OPENED, RAW };

struct client {
  int fd;
  uint32_t serial; /* tells a sender apart from a later client in its place */
  enum phase phase;
  unsigned slot, channel;
  int sending;    /* frames to it have started */
  size_t urgent;  /* bytes at the head of out that go at once: the raw mode's "< ok >" */
  uint64_t ok_at; /* when its raw mode's confirmation had gone out */
  char in[IN_MAX]; /* bytes read and not yet taken as commands */
  size_t in_len;
  int blocked; /* its next command is a frame the full inbox has no room for */
  int eof;     /* it has closed its end: what it sent is still taken */
  char out[OUT_MAX];
  size_t out_len;
};

struct inbound {
  unsigned slot, channel;
  uint32_t from;
  struct sim_vt6442_frame f;
};

struct bridge {
  int listen_fd, wake[2];
  unsigned port;
  uint32_t slots; /* boards that answer */
  pthread_t thread;
  pthread_mutex_t lock;
  struct client clients[CLIENTS];
  struct inbound inbox[INBOX];
  unsigned inbox_head, inbox_count;
  uint64_t dropped;
  uint32_t serials;
};

/* Its clients' buffers and the inbox are large: they live in the simulator's own memory, not
 * in the image's data window, which board memory bounds. */
static struct bridge *br;

__attribute__((constructor)) static void bridge_state_map(void) {
  void *p = mmap(NULL, sizeof *br, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) sim_fatal("cannot map the CAN bridge's state");
  br = p;
  br->listen_fd = br->wake[0] = br->wake[1] = -1;
  pthread_mutex_init(&br->lock, NULL);
}

/* Under the lock. */
static void queue_out(struct client *c, const char *text) {
  const size_t n = strlen(text);
  if (c->out_len + n > OUT_MAX) {
    br->dropped++;
    return;
  }
  memcpy(c->out + c->out_len, text, n);
  c->out_len += n;
}

/* A raw-mode message in its unit (under the lock). */
static void queue_unit(struct client *c, const char *text) {
  char unit[UNIT + 1];
  const size_t n = strlen(text);
  if (n > UNIT) return;
  memset(unit, ' ', UNIT - n);
  memcpy(unit + UNIT - n, text, n + 1);
  queue_out(c, unit);
}

static void drop(struct client *c) {
  close(c->fd);
  memset(c, 0, sizeof *c);
  c->fd = -1;
}

/* Sends what may go: all of out, or only its urgent head while frames must wait. */
static void flush(struct client *c) {
  while (c->out_len) {
    const int held = c->phase == RAW && !c->sending;
    if (held && !c->urgent) return;
    ssize_t n = send(c->fd, c->out, held ? c->urgent : c->out_len, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n <= 0) {
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
      drop(c);
      return;
    }
    memmove(c->out, c->out + n, c->out_len - (size_t)n);
    c->out_len -= (size_t)n;
    if (c->urgent) {
      c->urgent = (size_t)n < c->urgent ? c->urgent - (size_t)n : 0;
      if (!c->urgent) c->ok_at = sim_mono_ns();
    }
  }
}

/* "< send <id> <dlc> <byte>... >": the id in hex, extended above 0x7FF or with 8 digits; no
 * bytes after a length above 0: a remote frame of that length. */
static int parse_send(const char *line, struct sim_vt6442_frame *f) {
  char id_text[16];
  unsigned dlc = 0;
  int used = 0;
  if (sscanf(line, "< send %15[0-9A-Fa-f] %x%n", id_text, &dlc, &used) != 2 || dlc > 8) return -1;
  memset(f, 0, sizeof *f);
  f->id = (uint32_t)strtoul(id_text, NULL, 16);
  f->ext = strlen(id_text) == 8 || f->id > 0x7FFu;
  if (f->id > 0x1FFFFFFFu) return -1;
  f->dlc = dlc;
  const char *p = line + used;
  while (*p == ' ') ++p;
  if (dlc > 0 && strcmp(p, ">") == 0) {
    f->rtr = 1;
    return 0;
  }
  for (unsigned k = 0; k < dlc; ++k) {
    unsigned byte = 0;
    int n = 0;
    if (sscanf(p, " %2x%n", &byte, &n) != 1) return -1;
    f->data[k] = (uint8_t)byte;
    p += n;
  }
  while (*p == ' ') ++p;
  return strcmp(p, ">") == 0 ? 0 : -1;
}

/* 1 when the line is a frame that the full inbox cannot take yet, else 0 (done). */
static int command(struct client *c, const char *line) {
  unsigned slot = 0, channel = 0;
  char tail = 0;
  if (c->phase == GREETED) {
    if (sscanf(line, "< open s%uc%u %c", &slot, &channel, &tail) == 3 && tail == '>' && slot < 16 && channel < 4 &&
        (br->slots >> slot & 1u)) {
      c->slot = slot;
      c->channel = channel;
      c->phase = OPENED;
      queue_out(c, "< ok >");
    } else {
      queue_out(c, "< error unknown bus >");
      flush(c);
      drop(c);
    }
    return 0;
  }
  if (c->phase == OPENED) {
    if (strcmp(line, "< rawmode >") == 0) {
      /* The confirmation goes at once and alone: the client waits for it before it reads
       * frames, which the board may already be sending. */
      c->phase = RAW;
      c->urgent = c->out_len + strlen("< ok >");
      queue_out(c, "< ok >");
      flush(c);
    } else {
      queue_out(c, "< error >");
    }
    return 0;
  }
  struct sim_vt6442_frame f;
  if (strncmp(line, "< send", 6) != 0 || parse_send(line, &f) != 0) {
    queue_unit(c, "< error >");
    return 0;
  }
  c->sending = 1;
  if (br->inbox_count == INBOX) return 1;
  struct inbound *in = &br->inbox[(br->inbox_head + br->inbox_count++) % INBOX];
  in->slot = c->slot;
  in->channel = c->channel;
  in->from = c->serial;
  in->f = f;
  return 0;
}

/* Takes the complete commands read from the client, up to the first frame the inbox has no
 * room for. Under the lock. */
static void consume(struct client *c) {
  size_t at = 0;
  c->blocked = 0;
  while (c->fd >= 0 && !c->blocked) {
    while (at < c->in_len && c->in[at] != '<') ++at;
    const char *end = memchr(c->in + at, '>', c->in_len - at);
    if (!end) break;
    const size_t n = (size_t)(end - (c->in + at)) + 1;
    if (n < LINE_MAX) { /* an endless line is thrown away */
      char line[LINE_MAX];
      memcpy(line, c->in + at, n);
      line[n] = 0;
      if (command(c, line)) {
        c->blocked = 1;
        break;
      }
    }
    at += n;
  }
  if (c->fd < 0) return;
  if (at == 0 && !c->blocked && c->in_len == IN_MAX) at = c->in_len; /* one line without an end fills it */
  memmove(c->in, c->in + at, c->in_len - at);
  c->in_len -= at;
  if (c->eof && !c->blocked) drop(c);
}

static void receive(struct client *c) {
  ssize_t n = recv(c->fd, c->in + c->in_len, IN_MAX - c->in_len, MSG_DONTWAIT);
  if (n == 0) c->eof = 1;
  else if (n < 0 && errno != EAGAIN && errno != EINTR) {
    drop(c);
    return;
  }
  if (n > 0) c->in_len += (size_t)n;
  consume(c);
}

static void *bridge_main(void *arg) {
  (void)arg;
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, NULL);
  for (;;) {
    struct pollfd p[CLIENTS + 2];
    int idx[CLIENTS + 2];
    nfds_t n = 0;
    p[n] = (struct pollfd){br->listen_fd, POLLIN, 0};
    idx[n++] = -1;
    p[n] = (struct pollfd){br->wake[0], POLLIN, 0};
    idx[n++] = -2;
    pthread_mutex_lock(&br->lock);
    for (int i = 0; i < CLIENTS; ++i) {
      struct client *c = &br->clients[i];
      if (c->fd < 0) continue;
      if (c->blocked && br->inbox_count < INBOX) consume(c);
      if (c->fd < 0) continue;
      if (c->phase == RAW && !c->sending && !c->urgent && sim_mono_ns() - c->ok_at > QUIET_NS) c->sending = 1;
      const int reading = !c->blocked && !c->eof && c->in_len < IN_MAX;
      const int writing = c->out_len && (c->phase != RAW || c->sending || c->urgent);
      p[n] = (struct pollfd){c->fd, (short)((reading ? POLLIN : 0) | (writing ? POLLOUT : 0)), 0};
      idx[n++] = i;
    }
    pthread_mutex_unlock(&br->lock);
    if (poll(p, n, 50) < 0 && errno != EINTR) break;
    pthread_mutex_lock(&br->lock);
    for (nfds_t k = 0; k < n; ++k) {
      if (!p[k].revents) continue;
      if (idx[k] == -2) {
        char sink[64];
        while (read(br->wake[0], sink, sizeof sink) > 0) {}
      } else if (idx[k] == -1) {
        int fd = accept4(br->listen_fd, NULL, NULL, SOCK_CLOEXEC | SOCK_NONBLOCK);
        struct client *c = NULL;
        for (int i = 0; i < CLIENTS && fd >= 0 && !c; ++i)
          if (br->clients[i].fd < 0) c = &br->clients[i];
        if (!c) {
          if (fd >= 0) close(fd);
          continue;
        }
        memset(c, 0, sizeof *c);
        c->fd = fd;
        c->serial = ++br->serials;
        c->phase = GREETED;
        queue_out(c, "< hi >");
      } else {
        struct client *c = &br->clients[idx[k]];
        if (c->fd < 0) continue;
        if ((p[k].revents & (POLLIN | POLLHUP | POLLERR)) && !c->blocked && !c->eof) receive(c);
      }
    }
    for (int i = 0; i < CLIENTS; ++i) {
      struct client *c = &br->clients[i];
      if (c->fd >= 0 && c->out_len) flush(c);
    }
    pthread_mutex_unlock(&br->lock);
  }
  return NULL;
}

int sim_vt6442_bridge_start(uint32_t slots) {
  pthread_mutex_lock(&br->lock);
  br->slots |= slots;
  if (br->listen_fd >= 0) {
    pthread_mutex_unlock(&br->lock);
    return (int)br->port;
  }
  for (int i = 0; i < CLIENTS; ++i) br->clients[i].fd = -1;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = 0, .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
  socklen_t len = sizeof a;
  if (fd < 0 || bind(fd, (struct sockaddr *)&a, sizeof a) != 0 || listen(fd, 8) != 0 ||
      getsockname(fd, (struct sockaddr *)&a, &len) != 0 || pipe2(br->wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    if (fd >= 0) close(fd);
    pthread_mutex_unlock(&br->lock);
    return -1;
  }
  br->listen_fd = fd;
  br->port = ntohs(a.sin_port);
  if (pthread_create(&br->thread, NULL, bridge_main, NULL) != 0) sim_fatal("cannot start the CAN bridge thread");
  pthread_mutex_unlock(&br->lock);
  char port[16];
  snprintf(port, sizeof port, "%u", br->port);
  sim_directory_note("socketcand", port);
  return (int)br->port;
}

static void to_clients(unsigned slot, unsigned channel, const char *line, uint32_t except) {
  pthread_mutex_lock(&br->lock);
  for (int i = 0; i < CLIENTS; ++i) {
    struct client *c = &br->clients[i];
    if (c->fd >= 0 && c->phase == RAW && c->slot == slot && c->channel == channel && c->serial != except)
      queue_unit(c, line);
  }
  pthread_mutex_unlock(&br->lock);
  if (br->wake[1] >= 0) (void)!write(br->wake[1], "", 1);
}

/* "< frame <id> <seconds>.<us> <bytes> >": the bytes in hex without blanks between them. */
static void frame_line(char *line, size_t size, uint32_t id, int ext, uint64_t ticks, const uint8_t *data,
                       uint32_t dlc) {
  /* Extended identifiers in 8 digits, standard ones in 3: the digits tell the format. */
  int n = snprintf(line, size, ext ? "< frame %08X %llu.%06llu " : "< frame %03X %llu.%06llu ", id,
                   (unsigned long long)(ticks / 12500000u), (unsigned long long)(ticks % 12500000u * 80u / 1000u));
  for (uint32_t k = 0; k < dlc && k < 8; ++k) n += snprintf(line + n, size - (size_t)n, "%02X", data[k]);
  snprintf(line + n, size - (size_t)n, " >");
}

void sim_vt6442_bridge_frame(unsigned slot, unsigned channel, const struct sim_vt6442_frame *f, uint64_t ticks,
                             uint32_t except) {
  /* The frame line has no remote flag: remote frames stay on the board's wires. */
  if (br->listen_fd < 0 || f->rtr) return;
  char line[UNIT];
  frame_line(line, sizeof line, f->id, f->ext, ticks, f->data, f->dlc);
  to_clients(slot, channel, line, except);
}

/* SocketCAN error classes: a protocol violation (a destroyed frame, its type a bit error in
 * data byte 2) or bus-off. */
void sim_vt6442_bridge_error(unsigned slot, unsigned channel, uint32_t error_class, uint64_t ticks) {
  if (br->listen_fd < 0) return;
  const uint8_t data[8] = {0, 0, error_class & SIM_CAN_ERR_PROT ? SIM_CAN_ERR_PROT_BIT : 0, 0, 0, 0, 0, 0};
  char line[UNIT];
  frame_line(line, sizeof line, SIM_CAN_ERR_FLAG | error_class, 1, ticks, data, 8);
  to_clients(slot, channel, line, 0);
}

int sim_vt6442_bridge_take(unsigned slot, uint32_t channels, unsigned *channel, struct sim_vt6442_frame *f,
                           uint32_t *from) {
  int got = 0, was_full;
  pthread_mutex_lock(&br->lock);
  was_full = br->inbox_count == INBOX;
  for (unsigned k = 0; k < br->inbox_count && !got; ++k) {
    struct inbound *in = &br->inbox[(br->inbox_head + k) % INBOX];
    if (in->slot != slot || !(channels >> in->channel & 1u)) continue;
    *channel = in->channel;
    *f = in->f;
    *from = in->from;
    got = 1;
    /* Keep the others in order: move the ones before it up by one. */
    for (unsigned j = k; j > 0; --j)
      br->inbox[(br->inbox_head + j) % INBOX] = br->inbox[(br->inbox_head + j - 1) % INBOX];
    br->inbox_head = (br->inbox_head + 1) % INBOX;
    br->inbox_count--;
  }
  pthread_mutex_unlock(&br->lock);
  if (got && was_full && br->wake[1] >= 0) (void)!write(br->wake[1], "", 1); /* read the held clients again */
  return got;
}

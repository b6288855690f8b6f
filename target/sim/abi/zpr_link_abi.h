/* The simulated fibre between two link ports: a shared-memory object of its own, named
 * after its two endpoints, that both board processes map. Each endpoint has a register
 * page; each direction carries the 16 channels written by one end and read by the other.
 * The end with the lower name ("board:port", byte order) is end 0. Shared by the board
 * simulator and the host tools (zprlink). */
#ifndef ZPR_LINK_ABI_H
#define ZPR_LINK_ABI_H

#include <stdint.h>

#define ZPR_FIBRE_MAGIC 0x45524246u /* "FBRE" */
#define ZPR_FIBRE_VERSION 3u
#define ZPR_FIBRE_PREFIX "/zpr.fibre."
#define ZPR_FIBRE_NAME_MAX 128
#define ZPR_LINK_ENV "ZPR_LINK" /* ZPR_LINK0 .. ZPR_LINK3 = "board:port" of the partner */
#define ZPR_LINK_MODULE_ENV "ZPR_LINK_MODULE" /* "none": a board without the physical link module */

#define ZPR_LINK_CHANNEL_WORDS 2048u
#define ZPR_LINK_BUFFERED 8u
#define ZPR_LINK_MODULE_ID (591u << 16)
#define ZPR_LINK_STATUS_SIGNAL 0x100u
#define ZPR_LINK_NEWER 0x4u /* in a switch's middle word, beside the buffer index */

/* Triple buffer of a channel 0-7: the writer fills write_buf and swaps it with the middle
 * (marking it newer); the reader swaps read_buf with a newer middle. */
struct zpr_fibre_switch {
  uint32_t write_buf; /* the writer's own */
  uint32_t read_buf;  /* the reader's own */
  uint32_t middle;    /* buffer index | ZPR_LINK_NEWER, exchanged atomically */
  uint32_t pad;
};

struct zpr_fibre_dir {
  struct zpr_fibre_switch sw[ZPR_LINK_BUFFERED];
  uint32_t buffered[ZPR_LINK_BUFFERED][3][ZPR_LINK_CHANNEL_WORDS];
  uint32_t shared[16 - ZPR_LINK_BUFFERED][ZPR_LINK_CHANNEL_WORDS]; /* channels 8-15 */
};

/* One endpoint's register page and presence. */
struct zpr_fibre_end {
  uint32_t pid;                /* attached board process, 0 none */
  uint32_t start_lo, start_hi; /* its start time (/proc stat field 22) */
  uint32_t control;            /* last control word written */
  uint32_t line_config;        /* 2 bits per line */
  uint32_t mask;               /* set bit: line masked */
  uint32_t pending;            /* lines raised by the partner, not yet acknowledged */
  uint32_t doorbell;           /* futex: counts raises towards this end and plug changes */
  uint64_t stamp;              /* the partner's time-stamp counter at its latest raise */
  uint32_t raises;
  uint32_t start_line;  /* latest start-line generation the partner passed on, 0 none */
  uint32_t route_in;    /* lines raised towards this end that its routes have not seen */
  uint32_t macro_ticks; /* pulses of line 15 raised towards this end (they must not merge) */
  char name[40];        /* "board:port" */
};

struct zpr_fibre {
  uint32_t magic, version, size;
  uint32_t plugged; /* 1: light passes (the default), 0: unplugged */
  uint32_t reserved[12];
  struct zpr_fibre_end end[2];
  struct zpr_fibre_dir dir[2]; /* dir[e]: written by end e */
};

#endif

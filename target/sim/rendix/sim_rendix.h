/* The firmware of an attached Rendix unit as a VT3615 board meets it on a VT6421 channel:
 * presence word, the restarts its control word asks for, the start handshake and
 * synchronisation (on the slave library of sim_ecuslave.h) with its information list, the
 * initialisation commands and their verdict, the run-time commands (simulation state,
 * sleep, power-down acknowledge, load and master time-out values), the values it sends
 * (CPU load, alive counters, diagnosis data), a pending error at exit, and a boot firmware
 * that burns what the board streams into a flash store. Plain C over two word accessors;
 * a pass never waits. */
#ifndef ZPR_SIM_RENDIX_H
#define ZPR_SIM_RENDIX_H

#include <stdint.h>

#include "sim_ecuslave.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SIM_RENDIX_INFO_WORDS 256
#define SIM_RENDIX_LOG 256
#define SIM_RENDIX_FLASH 0x10000u /* bytes of the flash store, from the lowest address burned */

typedef struct sim_rendix_desc {
  uint16_t topology;      /* reported topology identifier */
  uint16_t protocol[2];   /* type-1 protocol major and minor (default 1.11) */
  uint32_t clock_hz;      /* clock record; 0: none */
  uint16_t verdict;       /* on the initialisation commands; 0 accepted */
  uint16_t pending_error; /* at 0x3FC2 */
  int no_presence;        /* never shows its presence word */
  int no_power_down_ack;  /* takes the power-down command without answering */
  uint16_t custom_major;  /* custom firmware major (slave block word 18); 0 none */
  uint16_t project;       /* custom project number (word 31) */
  /* Records of the information list; with info_words 0 the standard list is made. */
  uint16_t info[SIM_RENDIX_INFO_WORDS];
  uint32_t info_words;
  /* Boot firmware: burn protocol major.minor (0: 1.0), error code 8 or 9 after the last
   * block (0: none), and no answer to block number late_block (0: all answered). */
  uint16_t burn_version;
  int16_t crc_error;
  uint32_t late_block;
  int no_run_flag;         /* restarted from flash, never shows its run flag */
  uint32_t stuck_word;     /* a DPM word (1-0x3FDF) that keeps a value of its own; 0 none */
  uint32_t presence_delay; /* passes before the presence word shows */
  /* Each layer answers an alive request with its next counter: answer alive_skip (from 1)
   * steps by two, and after alive_silent_after answers the layer is silent (0: never). */
  uint32_t alive_skip, alive_silent_after;
  uint16_t load; /* a CPU load the unit reports at every pass once measuring (0: none) */
} sim_rendix_desc;

enum sim_rendix_mode {
  SIM_RENDIX_APPLICATION = 0, /* the flash application */
  SIM_RENDIX_BURN_MODE,       /* boot firmware, application burn */
  SIM_RENDIX_DPM_PROGRAM,     /* the burn application loaded into the DPM */
};

typedef struct sim_rendix_cmd {
  uint16_t code, count, values[16];
} sim_rendix_cmd;

typedef struct sim_rendix_block {
  uint32_t address, length;
  uint16_t number;
  uint16_t first_word, last_word; /* first and last data word of the block in the DPM */
  uint16_t dpm_word;              /* where it was placed */
} sim_rendix_block;

typedef struct sim_rendix {
  sim_ecuslave slave;
  sim_rendix_desc desc;
  int mode;
  int waiting;               /* restarted: waiting for the master's presence and its cleared signature */
  int running;               /* the run flag answered */
  uint16_t control, command; /* last values seen */
  uint32_t restarts[3];      /* application, burn mode, DPM program */
  uint32_t init_cursor;
  int init_taken;
  /* what the board sent */
  uint32_t init_count;
  sim_rendix_cmd init[64];
  uint32_t cmd_count;
  uint16_t cmds[SIM_RENDIX_LOG]; /* the last ones, [n % LOG] */
  uint16_t sim_state;
  int sleeping;
  uint32_t load_values, timeout_values;
  uint16_t last_load, last_timeout;
  /* the unit's sets (slave side) */
  sim_ecuslave_set load_read, load_write, pd_ack, master_timeout, alive[15], diag[48];
  uint16_t alive_next[15];
  uint32_t alive_answers[15];
  uint32_t diag_sets;
  /* burn */
  uint16_t block_seen;
  uint32_t block_count;
  sim_rendix_block blocks[SIM_RENDIX_LOG];
  uint32_t flash_base;
  uint8_t flash[SIM_RENDIX_FLASH];
  uint32_t flash_bytes; /* bytes burned into the store */
  int programmed;
} sim_rendix;

void sim_rendix_init(sim_rendix *r, const sim_ecuslave_ops *ops, void *ctx, const sim_rendix_desc *d);
void sim_rendix_serve(sim_rendix *r);
/* The standard information list of a unit (topology, clock, one control unit). */
uint32_t sim_rendix_standard_info(uint16_t *out, uint32_t max, uint16_t topology, uint32_t clock_hz);
/* What the unit sends: 1 when the set took it. */
int sim_rendix_load_put(sim_rendix *r, uint16_t value);
int sim_rendix_alive_put(sim_rendix *r, unsigned layer, uint16_t counter);
/* A description from text: "topology 0x12 clock 40000000 protocol 1.7 verdict 0xF808 ..." (0, -1). */
int sim_rendix_desc_parse(sim_rendix_desc *d, const char *text);

#ifdef __cplusplus
}
#endif
#endif

/* The CAN side of the VT6442 firmware stand-in: registered message entries, channel
 * set-up, frames sent and received with their records, and the buffer warning of a full
 * data ring. Driven by the board model (sim_xpb_vt6442.c) from its command hook and its
 * steps; frames between channels go over the model's wires. */
#ifndef SIM_VT6442_FW_H
#define SIM_VT6442_FW_H

#include <stdint.h>

#include "sim_mslave.h"
#include "zpr_xpb_vt6442.h"

#define VT6442_FW_QUEUES 6 /* message queues; queue 6 carries services and notifications */
#define VT6442_FW_ENTRY_QUEUES 7
#define VT6442_FW_ENTRIES SIM_MSLAVE_ENTRIES
#define VT6442_FW_CHANNELS 4
#define VT6442_FW_BACKLOG 256
#define VT6442_FW_RECORD 8
#define VT6442_FW_TXQUEUE 64 /* queued frames counted per channel and format */

struct vt6442_fw_entry {
  uint32_t function; /* 23 TX, 26 RM, 30 RX, 33 RQTX, 61 RQRX; 0 none */
  uint32_t channel, id, format, flags, subint, msg_no;
  uint32_t dlc, data[2]; /* RM: the answer to a remote frame (97); TX: its written data (58) */
  uint32_t processed;    /* frames sent or received for the entry, and the time of the last */
  uint64_t processed_ticks;
  uint32_t address, count; /* data RAM read (21) and write (22) */
  uint32_t select;         /* service values (101), or the raw form's selector (42) */
  /* TX and RQTX: sent on their own from start after the registration, then every
   * repetition (none when both are 0; once when only the start is given). */
  uint32_t timed;
  uint64_t next_ns, repetition_ns;
  /* Put to sleep (message or channel command): sends, answers and takes nothing; its timed
   * sends due meanwhile are skipped. */
  uint32_t asleep;
};

struct vt6442_fw_record {
  uint32_t entry, n, words[VT6442_FW_RECORD];
};

enum { VT6442_FW_ACTIVE, VT6442_FW_PASSIVE, VT6442_FW_BUS_OFF };

struct vt6442_fw_channel {
  uint32_t clock, btr0, btr1, format, started;
  int32_t busoff_subint;
  uint32_t busoff_notify;   /* command 84 asked for the bus-off sub-interrupt */
  uint32_t tec, rec, state; /* error counters by the CAN rules */
  uint32_t errors;          /* frames destroyed on this channel */
  uint64_t recover_at_ns;   /* bus-off return: 128 x 11 recessive bits after command 47 */
  uint32_t sent, received;  /* frames through on this channel */
};

#define VT6442_FW_RAM 4096   /* words of the slave's data RAM the master may read and write */
#define VT6442_FW_DELAYED 64 /* sends waiting for their delay */

struct vt6442_fw_delayed {
  uint64_t due_ns;
  uint32_t queue, number, id, len, rtr, data[2];
};


struct vt6442_fw {
  sim_mslave *slave;
  struct vt6442_fw_entry entry[VT6442_FW_ENTRY_QUEUES][VT6442_FW_ENTRIES];
  struct vt6442_fw_channel ch[VT6442_FW_CHANNELS];
  struct vt6442_fw_record (*backlog)[VT6442_FW_BACKLOG]; /* per queue; the board model's memory */
  uint32_t backlog_head[VT6442_FW_QUEUES], backlog_count[VT6442_FW_QUEUES];
  uint64_t lost;                            /* records that found neither ring nor backlog room */
  uint64_t timer_base;                      /* ticks at the last synchronisation */
  uint64_t synced_at_ns;                    /* board time of it */
  uint32_t wire[VT6442_FW_CHANNELS];        /* bit c: frames of this channel reach channel c */
  uint64_t bus_free_ns[VT6442_FW_CHANNELS]; /* when the frame on a channel ends */
  /* Frames of the transmit queue (command 105) not yet through, by channel and format:
   * their ends; the levels go to words 8080 + 2 x channel (+1 extended). */
  uint64_t queued_end[VT6442_FW_CHANNELS][2][VT6442_FW_TXQUEUE];
  uint32_t queued[VT6442_FW_CHANNELS][2];
  uint32_t queued_changed;
  uint64_t last_end_ns; /* end of the last frame that got through */
  uint32_t ram[VT6442_FW_RAM];
  struct vt6442_fw_delayed delayed[VT6442_FW_DELAYED];
  uint32_t delayed_count;
  /* Frames the board sent (the model hands them to whoever listens). */
  void (*on_transmit)(void *ctx, uint32_t channel, const struct sim_vt6442_frame *f, uint64_t ticks);
  /* An error on a channel of the board: a destroyed frame (bus_off 0) or bus-off (1). */
  void (*on_error)(void *ctx, uint32_t channel, int bus_off, uint64_t ticks);
  void *ctx;
  /* Raises a sub-interrupt to the master: 0, or 1 while its last one is unacknowledged. */
  int (*raise)(void *ctx, unsigned n);
  /* Writes a word of the dual-port memory the slave owns (error counters). */
  void (*word)(void *ctx, uint32_t index, uint32_t value);
};

void vt6442_fw_reset(struct vt6442_fw *fw, sim_mslave *slave);
/* A registration block (entry, function, n, params) seen on a queue at board time now. */
void vt6442_fw_register(struct vt6442_fw *fw, uint32_t queue, const uint32_t *block, uint32_t n, uint64_t now_ns);
/* A service's answer, the stand-in's own values: the controller's status word (bit 7
 * bus-off, bit 6 error passive), its counters (TEC | REC << 8), then for each selected bit
 * 1 TEC, 2 REC, 3 frames sent, 4 frames received, 5 frames destroyed, 6 state (0 active,
 * 1 passive, 2 bus-off), 7 bit rate, the other bits up to 24 a 0 word, and for bit 25 the
 * low 16 bits of frames sent and received. The raw form (42) answers the first two. */
/* An entry started by the master, its words from command-ring position pos on: a processed
 * notification (functions 43 and 69) answers with {count, time low, time high} of its
 * message, a service (101, 42) with its channel's values, a data RAM read (21) with the
 * words, a data RAM write (22) takes its words. Returns the words it took after the header. */
uint32_t vt6442_fw_execute(struct vt6442_fw *fw, uint32_t queue, uint32_t entry, uint32_t pos);
/* A board command with its words; the words of a variable-length one follow its length. */
void vt6442_fw_command(struct vt6442_fw *fw, uint32_t queue, uint32_t command, const uint32_t *words, uint32_t n,
                       uint64_t now_ns);
/* A frame that arrived on a channel, complete at ticks: records for the RX entries it
 * matches. */
void vt6442_fw_receive(struct vt6442_fw *fw, uint32_t channel, const struct sim_vt6442_frame *f, uint64_t ticks);
/* A frame from the bus that starts now or when the channel is free: it ends its bit time
 * later, which is its time stamp (returned, in ticks). The channel and the channels wired to
 * it receive it. */
uint64_t vt6442_fw_arrive(struct vt6442_fw *fw, uint32_t channel, const struct sim_vt6442_frame *f, uint64_t now_ns);
/* Whether the channel's wire is free at now: a frame from outside waits until it is. */
int vt6442_fw_bus_free(const struct vt6442_fw *fw, uint32_t channel, uint64_t now_ns);
/* Delayed and timed sends that are due; backlogged records into the rings as far as they have room;
 * the buffer warning again while one stays full. */
void vt6442_fw_step(struct vt6442_fw *fw, uint64_t now_ns);
uint64_t vt6442_fw_ticks(const struct vt6442_fw *fw, uint64_t now_ns);
void vt6442_fw_sync(struct vt6442_fw *fw, uint64_t ticks, uint64_t now_ns);

#endif

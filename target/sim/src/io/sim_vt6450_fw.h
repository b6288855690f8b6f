/* The VT6450 firmware stand-in and the simulated LIN bus it masters (sim_vt6450_fw.c). */
#ifndef ZPR_SIM_VT6450_FW_H
#define ZPR_SIM_VT6450_FW_H

#include <stdint.h>
#include <stdio.h>

#define SIM_LIN_CHANNELS 4
#define SIM_LIN_SCHEDULE 64
#define SIM_VT6450_FW_MEMORY 65536u
#define SIM_VT6450_TRACE_FRAMES 100000u

enum { LIN_OK, LIN_NONE, LIN_BADSUM, LIN_LATE };

struct sim_lin_frame {
  int defined, kind;
  int published; /* the board itself sends the response (replies 5 and 7) */
  char node[24];
  unsigned length;
  uint8_t data[8];
};

struct sim_lin_channel {
  unsigned baud;
  uint64_t slot_ns;
  struct sim_lin_frame frame[64];
  uint8_t schedule[SIM_LIN_SCHEDULE];
  unsigned schedule_length;
};

struct sim_vt6450_bus {
  unsigned channels;
  struct sim_lin_channel channel[SIM_LIN_CHANNELS];
};

struct sim_vt6450_fw {
  volatile uint32_t *dp;
  struct sim_vt6450_bus bus;
  FILE *trace;
  uint8_t memory[SIM_VT6450_FW_MEMORY];
  uint64_t next_time_request, next_frame[SIM_LIN_CHANNELS];
  unsigned position[SIM_LIN_CHANNELS];
  int busy;
  uint32_t traced_frames;
  /* Board interrupts: raised only while the driver allows them; `raise` asserts the
   * board's slave interrupt once a code is in the ring. */
  int interrupts_on;
  struct sim_vt6450_arm {
    uint16_t code;
    uint8_t reply, channel;
  } arm[64];
  unsigned arms;
  void (*raise)(void *context);
  void *raise_context;
  uint32_t runs[SIM_LIN_CHANNELS], fails[SIM_LIN_CHANNELS], passes[SIM_LIN_CHANNELS];
};

/* 0, or -1 when the file cannot be read or has a statement it does not know. */
int sim_vt6450_bus_load(struct sim_vt6450_bus *bus, const char *path);
uint8_t sim_lin_protected_id(uint8_t id);
uint8_t sim_lin_checksum(uint8_t pid, const uint8_t *data, unsigned length);
void sim_vt6450_fw_start(struct sim_vt6450_fw *fw, volatile uint32_t *dp);
void sim_vt6450_fw_step(struct sim_vt6450_fw *fw);

#endif

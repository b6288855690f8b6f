/* The CAN board VT6442 behind one slot, in the board process: its register window (+0x00
 * data, +0x04 data with auto-increment, +0x08 dual-port-memory word address, +0x10 control,
 * +0x14 FIFO status, +0x20 FIFO data, +0x3C id and revision from the slot's id) and 8192
 * words of dual-port memory in the fast window. The firmware stand-in runs on the board's
 * clock, stepped at each access: released by the control register's DSP bit, it writes its
 * version word (0 stays silent) after the boot time; a 0 written over the version word
 * starts the communication (the channels start over and channel 0 acknowledges). It then
 * serves the master-slave channels, takes the board commands and answers sub-interrupt
 * requests through the sub-interrupt words on slave interrupt 2. */
#ifndef ZPR_XPB_VT6442_H
#define ZPR_XPB_VT6442_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SIM_VT6442_WORDS 8192u
#define SIM_VT6442_LOG 64u

struct sim_vt6442_firmware {
  uint32_t version;             /* the version word; 0: silent */
  uint64_t boot_ns;             /* board time from the release to the version word */
  uint32_t io_error_at_release; /* 1: the board latches an I/O error as the DSP starts */
};

/* A command or a registration as the firmware took it from a channel. */
struct sim_vt6442_command {
  uint32_t channel, header; /* header: command | 0x8000, or 0x8002 for a registration */
  uint32_t n;               /* words after the header (a registration: entry, function, n, params) */
  uint32_t words[16];
};

/* One frame on a CAN channel. */
struct sim_vt6442_frame {
  uint32_t id, ext, rtr, dlc;
  uint8_t data[8];
};

/* Plugs the board into a slot of this process (0, or -1 for a bad slot). */
int sim_xpb_vt6442_set(unsigned slot, const struct sim_vt6442_firmware *fw);
/* At the bus's start: every slot the description gave a VT6442 gets the model, with the
 * firmware version of ZPR_SIM_VT6442_FW="slot:version,..." (else standard 2.9). */
void sim_xpb_vt6442_start(void);
volatile uint32_t *sim_xpb_vt6442_dpmem(unsigned slot);
uint32_t sim_xpb_vt6442_control(unsigned slot);
/* The board latches an I/O error (control bit 10) until the control register is written
 * with that bit set (the driver writes back what it read). */
void sim_xpb_vt6442_io_error(unsigned slot);
/* Commands taken so far (the last SIM_VT6442_LOG), oldest first; count copied. */
unsigned sim_xpb_vt6442_commands(unsigned slot, struct sim_vt6442_command *out, unsigned max);
void sim_xpb_vt6442_commands_clear(unsigned slot);
/* The firmware's timer as the last synchronisation set it (ticks of 80 ns). */
uint64_t sim_xpb_vt6442_timer_base(unsigned slot);
/* The firmware raises a sub-interrupt (0-31) to the master: 0, or 1 while the last toggle of
 * that number is not acknowledged. */
int sim_xpb_vt6442_subint(unsigned slot, unsigned n);

/* A frame arrives on a channel from the bus now: 0, or -1 when the firmware does not run. */
int sim_xpb_vt6442_receive(unsigned slot, unsigned channel, const struct sim_vt6442_frame *f);
/* Frames of channel a also reach channel b (and back), as on one wire. */
void sim_xpb_vt6442_wire(unsigned slot, unsigned a, unsigned b);
/* Who hears the frames the board sends: ticks is the slave's time stamp of the frame's end. */
typedef void (*sim_vt6442_listener)(void *ctx, unsigned slot, unsigned channel, const struct sim_vt6442_frame *f,
                                    uint64_t ticks);
void sim_xpb_vt6442_listen(unsigned slot, sim_vt6442_listener fn, void *ctx);
/* The socketcand bridge for the boards in these slots (bit per slot): the port on
 * 127.0.0.1, also the board's directory line "socketcand"; -1 when it cannot listen.
 * Boards of the bus description get it at start. */
int sim_xpb_vt6442_bridge(uint32_t slots);
/* A CAN channel's controller: 0 error active, 1 passive, 2 bus-off (-1 bad arguments), with
 * its transmit and receive error counters. */
int sim_xpb_vt6442_channel_state(unsigned slot, unsigned channel, uint32_t *tec, uint32_t *rec);
/* The firmware's clock in ticks now, and records it could not keep. */
uint64_t sim_xpb_vt6442_ticks(unsigned slot);
uint64_t sim_xpb_vt6442_lost(unsigned slot);

#ifdef __cplusplus
}
#endif
#endif

/* The VT3741's CAN piggy-back module as the simulator models it: 8192 words of dual-port
 * memory behind the slot's module window (word i at module + 4 x i) and the control
 * register at module + 0x60000, with a stand-in of the module processor's firmware that
 * runs on the board's clock, stepped at every access.
 *
 * Released by control bit 0, the firmware sets bit 2 (booted), writes its user version,
 * part number and identification words and the start word (16) last. A 0 written over the
 * start word is the unit's acknowledge; the firmware then waits for the go-on word 0x1E1E at
 * 8160, clears it, lays out its seven master/slave channels (base 0, 256 entries, stride 2,
 * divider 2) and acknowledges on channel 0. It serves the registrations and the commands of
 * the CAN driver, sends and receives frames on its two channels, writes the received and
 * processed entries tagged with their entry index, answers services and module memory
 * requests, keeps its time count (ticks of 8 / clock, 31 bits and an overflow count, set
 * from 8160-8164 on the unit's sub-interrupt 0), its alive counter at 8144, and raises the
 * buffer warning (queue number in channel 0's state cell, sub-interrupt 15) when a data ring
 * has no room. Frames reach the process's socketcand bridge as bus "s<slot>c<channel>". */
#ifndef ZPR_SIM_CAN3741_H
#define ZPR_SIM_CAN3741_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SIM_CAN3741_WORDS 8192u
#define SIM_CAN3741_CONTROL 0x60000u
#define SIM_CAN3741_LOG 128u

/* The module's dual-port memory map (word indices) and control bits, named once for the
 * model and the driver. */
enum {
  CAN3741_DPM_START = 16,
  CAN3741_DPM_USER_MAJOR = 18,
  CAN3741_DPM_USER_MINOR = 20,
  CAN3741_DPM_USER_SUB = 22,
  CAN3741_DPM_PART = 24,
  CAN3741_DPM_ID_LOW = 26,
  CAN3741_DPM_ID_HIGH = 28,
  CAN3741_DPM_CLOCK_CODE = 30,
  CAN3741_DPM_VARIANT = 32,
  CAN3741_DPM_STATE0 = 7196,
  CAN3741_DPM_TXLEVEL = 7936, /* + 4 x channel, +2 for extended identifiers */
  CAN3741_DPM_ALIVE = 8144,
  CAN3741_DPM_FW_VARIANT = 8158,
  CAN3741_DPM_GO_ON = 8160, /* also the time count's low word */
  CAN3741_DPM_TIME_HIGH = 8162,
  CAN3741_DPM_TIME_OVERFLOW = 8164,
  CAN3741_DPM_U2M_FLAG = 8172,
  CAN3741_DPM_U2M_ACK = 8176,
  CAN3741_DPM_M2U_FLAG = 8180,
  CAN3741_DPM_M2U_ACK = 8184,
  CAN3741_DPM_M2U_TRIGGER = 8188,
  CAN3741_DPM_U2M_TRIGGER = 8190,
};
/* The UARTs of firmware variant 0: transmit rings at 7296 + 128 x UART, receive rings at
 * 7552 + 128 x UART (a byte at every second word), control cell n of UART u at
 * 7808 + 4n + 2u. Their lines are pseudo-terminals "uart <slot>.<u>" of the directory entry. */
#define SIM_CAN3741_UART_TX 7296u
#define SIM_CAN3741_UART_RX 7552u
#define SIM_CAN3741_UART_CELLS 7808u
#define CAN3741_GO_ON_WORD 0x1E1Eu
#define CAN3741_CTRL_RUN 0x01u
#define CAN3741_CTRL_START 0x02u
#define CAN3741_CTRL_BOOTED 0x04u
#define CAN3741_CTRL_CLK_FAST 0x08u
#define CAN3741_CTRL_LINQ1 0x10u
#define CAN3741_CTRL_CLK_64 0x20u
#define CAN3741_CHANNELS 7u
#define CAN3741_RING 256u

struct sim_can3741_firmware {
  uint32_t version;       /* start word; 0: the firmware starts but the word stays 0 */
  uint32_t user[3], part; /* words 18-22, 24 */
  uint32_t ident;         /* words 26 (low) and 28 (high) */
  uint32_t never_boots;   /* control bit 2 never sets */
  uint32_t go_on_stuck;   /* 0x1E1E is never cleared */
  uint32_t ack_state;     /* acknowledge answer: 0 = 12; 10, 11 or 13 an error */
  uint32_t rings_full;    /* the data rings never have room: every entry is lost */
  uint32_t wired;         /* frames of channel 0 reach channel 1 and back */
};

/* A command or a registration as the firmware took it from a channel. */
struct sim_can3741_command {
  uint32_t queue, header; /* command | 0x8000; 0x8002 a registration; an entry index */
  uint32_t n;             /* words after the header (a variable one: after its length) */
  uint32_t words[16];
};

struct sim_can3741_frame {
  uint32_t id, ext, rtr, dlc;
  uint8_t data[8];
};

/* Plugs the module into a slot (0, or -1 for a bad slot); null fw: the standard 2.9. */
int sim_can3741_set(unsigned slot, const struct sim_can3741_firmware *fw);
/* At start: every slot of type 64 and variant 1 in the I/O configuration gets the model,
 * with faults from ZPR_SIM_CAN3741, and the socketcand bridge. A fault text that does not
 * parse, or that names a slot without the module, ends the process with its message. */
void sim_can3741_start(void);
/* Faults as the description gives them: "slot:key=value[:key=value]...[,slot:...]", keys
 * version, part, ack (0-0xFFFF), never_boots, go_on_stuck, rings_full, wired (0 or 1),
 * values decimal, 0x hex or 0 octal. The items of `slot` go into fw (may be null), the slots
 * named into `named`. 0; or -1, fw untouched, with a message naming the bad item in why. */
int sim_can3741_faults(const char *spec, unsigned slot, struct sim_can3741_firmware *fw, uint32_t *named, char *why,
                       size_t len);
volatile uint16_t *sim_can3741_dpm(unsigned slot);
uint32_t sim_can3741_control(unsigned slot);
/* Writes to dual-port words (index, value) in order since the last clear, and commands. */
unsigned sim_can3741_writes(unsigned slot, uint32_t (*out)[2], unsigned max);
unsigned sim_can3741_commands(unsigned slot, struct sim_can3741_command *out, unsigned max);
void sim_can3741_log_clear(unsigned slot);
/* The module's time count now (ticks of 8 / clock, overflow << 31 | count). */
uint64_t sim_can3741_time(unsigned slot);
/* A frame arrives on a channel from the bus: 0, or -1 when the channel is not started. */
int sim_can3741_receive(unsigned slot, unsigned channel, const struct sim_can3741_frame *f);
/* Frames the module sent, oldest first (the last SIM_CAN3741_LOG). */
unsigned sim_can3741_sent(unsigned slot, unsigned *channels, struct sim_can3741_frame *out, unsigned max);
/* Raises a sub-interrupt to the unit: 0, or 1 while its last toggle is unacknowledged. */
int sim_can3741_subint(unsigned slot, unsigned n);
/* Entries lost because a data ring was full, and buffer warnings raised. */
uint32_t sim_can3741_lost(unsigned slot);
uint32_t sim_can3741_warnings(unsigned slot);

/* The UART's line (its pseudo-terminal's path, and the 16550 model behind it). */
const char *sim_can3741_uart_pty(unsigned slot, unsigned uart);
struct sim_ser16550 *sim_can3741_uart(unsigned slot, unsigned uart);
/* A variable-length record of an entry the firmware puts into a channel's data ring (as a
 * LIN reply on channels 4 and 5): 0, or -1 when the ring has no room. */
int sim_can3741_record(unsigned slot, unsigned queue, unsigned entry, unsigned n, const uint32_t *words);
/* The LIN bus of firmware variant 1 from a description in the VT6450 stand-in's form
 * (channels, frames of the slave nodes, schedules); its schedules run from now on, each
 * frame a reply 4 or 6 on channel 4 + LIN channel. Null forgets it. 0, or -1. */
int sim_can3741_lin_bus(unsigned slot, const char *path);
/* The UARTs' status service takes requests and never answers while silent. */
void sim_can3741_uart_silent(unsigned slot, int silent);
/* A faulty firmware: the steps-th step that finds the unit holding the receive semaphore
 * takes it (2) all the same, once. */
void sim_can3741_uart_steal(unsigned slot, unsigned uart, unsigned steps);
/* Keeps the UART's receive semaphore at 2 (held by the module) while held. */
void sim_can3741_uart_hold(unsigned slot, unsigned uart, int held);

#ifdef __cplusplus
}
#endif
#endif

/* The VT6442 CAN board: register window, dual-port memory and its slave firmware's start,
 * board commands and sub-interrupts (see zpr_xpb_vt6442.h). The firmware is stepped at
 * each access against the board's clock, without moving it. */
#include "sim_internal.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include "sim_mslave.h"
#include "sim_vt6442_bridge.h"
#include "sim_vt6442_fw.h"
#include "zpr_bus_desc.h"
#include "zpr_xpb_icu.h"
#include "zpr_xpb_sim.h"
#include "zpr_xpb_vt6442.h"

#define REG_PLAIN 0x00u
#define REG_DATA 0x04u
#define REG_ADDRESS 0x08u
#define REG_CONTROL 0x10u
#define REG_FIFO_STATUS 0x14u
#define REG_FIFO_DATA 0x20u
/* The firmware runs while this bit is set in the control word. The first step that sees it clear
   puts the model back in FW_RESET. */
#define CTRL_DSP 0x10u
/* This bit is kept in the board's ioerr field and not in the shared control word, so reads of the
   register have to OR it in. */
#define CTRL_IOERR 0x400u
#define FIFO_RX_EMPTY 0x2u
#define FIFO_TX_FULL 0x4u
#define FIFO_DEPTH 64u

/* These are word indexes into the dual-port memory, not byte offsets: the fast window reaches word
   8162 at byte offset 32648. */
#define DP_VERSION 8162u
#define DP_SYNC_LO 8160u
#define DP_SYNC_HI 8161u
#define DP_M2S_FLAG 8180u
#define DP_M2S_ACK 8182u
#define DP_S2M_FLAG 8184u
#define DP_S2M_ACK 8186u
#define DP_S2M_TRIGGER 8190u
#define SLAVE_LINE 2u
#define CMD_FLAG 0x8000u
#define CMD_REGISTER 2u
#define CMD_SUBINT_REQUEST 92u
#define CMD_TRANSCEIVER 80u

/* FW_RESET must stay the zero value, because sim_xpb_vt6442_set clears the whole state with
   memset. A firmware whose version is 0 stays in FW_BOOTING for good. */
enum fw_state { FW_RESET, FW_BOOTING, FW_RUNNING };

struct vt6442 {
  unsigned slot;
  struct sim_vt6442_firmware fw;
  /* port_addr is a word index that the master may set to any value; dp_get and dp_put check it
     against the memory's size at each access. */
  uint32_t port_addr, ioerr;
  /* A ring: the oldest word is at fifo_head and the next one goes to (fifo_head + fifo_count) %
     FIFO_DEPTH. */
  uint32_t fifo[FIFO_DEPTH], fifo_head, fifo_count;
  /* NULL until sim_xpb_vt6442_set first plugs the board in, then kept for good, so its presence
     also tells whether the slot has a board. */
  volatile uint32_t *dp;
  enum fw_state state;
  uint64_t released;
  int communicating; /* the master started the communication */
  int stepping;      /* the firmware is writing: its own accesses do not step it again */
  sim_mslave slave;
  /* Sub-interrupts are signalled by toggling a bit, not by setting it. m2s_seen is the last master
     flag word served, s2m_flag the board's own flag word, whose bits are pending while they differ
     from the master's acknowledge. */
  uint32_t m2s_seen, s2m_flag;
  uint64_t timer_base;
  struct sim_vt6442_command log[SIM_VT6442_LOG];
  unsigned logged;
  struct vt6442_fw can;
  sim_vt6442_listener listener;
  void *listener_ctx;
  uint64_t bridge_at_ns; /* board time of the last look at the bridge */
  uint32_t acks_due;     /* acknowledges still to give on channel 0 */
};

/* The slots' model state is large (command logs, the firmware's CAN side): it lives in the
 * simulator's own memory, not in the image's data window, which board memory bounds. */
static struct vt6442 *boards;

/* Runs before main, so the slots are there for whoever asks first. The anonymous mapping is
   zero-filled, which leaves each slot without memory, listener or wires until it is set up. */
__attribute__((constructor)) static void vt6442_state_map(void) {
  void *p = mmap(NULL, sizeof *boards * ZPR_XPB_SLOTS, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) sim_fatal("cannot map the VT6442 models' state");
  boards = p;
}

/* The control register is the slot's shared register word: its bits 0-2 are the line the
 * board's interrupt controller drives, which the bus reads from there. */
static volatile uint32_t *control_word(unsigned slot) {
  /* The address is worked out at each access from the base module's object, the slot's stride and
     the register's offset, so the model holds no copy of the word that could differ from what the
     bus reads. */
  return (volatile uint32_t *)((char *)sim_basemod_object() + ZPR_BM_SLOT_REGS + slot * ZPR_BM_SLOT_REGS_STRIDE +
                               REG_CONTROL);
}
static uint32_t control_get(const struct vt6442 *b) { return __atomic_load_n(control_word(b->slot), __ATOMIC_ACQUIRE); }

/* Memory access for the slave protocol and its commands. It goes straight to the words without
   stepping the firmware, which is already in the middle of a step here; words out of range read as
   0. */
static uint32_t mem_read(void *ctx, uint32_t w) {
  struct vt6442 *b = ctx;
  return w < SIM_VT6442_WORDS ? __atomic_load_n(&b->dp[w], __ATOMIC_ACQUIRE) : 0;
}
static void mem_write(void *ctx, uint32_t w, uint32_t v) {
  struct vt6442 *b = ctx;
  if (w < SIM_VT6442_WORDS) __atomic_store_n(&b->dp[w], v, __ATOMIC_RELEASE);
}

/* Words after the header of each board command; -1 for the variable-length ones (a length
 * word first), 0 for commands the firmware does not know. */
static int command_words(uint32_t command) {
  switch (command) {
    /* Zero is a real length: this command is a header alone, and it is still logged and executed. */
    case 85: return 0;
    case 36:
    case 37:
    case 46:
    case 47:
    case 84:
    case 92:
    case 107:
    case 24:
    case 25:
    case 27:
    case 28:
    case 31:
    case 32:
    case 34:
    case 35:
    case 66:
    case 67: return 1;
    case 73:
    case 83:
    case 93:
    case 94:
    case 103: return 2;
    case 80:
    case 98:
    case 104:
    case 106: return 3;
    case 60: return 6;
    case 58:
    case 90:
    case 97:
    case 99:
    case 100:
    case 105: return -1;
    /* A command not listed here gives -2, which on_command turns into -1 before anything is logged
       or passed on. */
    default: return -2;
  }
}

/* Records a command in the ring, over the oldest entry once it is full. n keeps the full length
   while at most 16 words are copied, so a command of 23 words shows n = 23 with its first 16.
   Entries are reused without clearing: words past n are left from an earlier command. */
static void log_command(struct vt6442 *b, uint32_t channel, uint32_t header, sim_mslave *s, uint32_t pos, uint32_t n) {
  struct sim_vt6442_command *c = &b->log[b->logged++ % SIM_VT6442_LOG];
  c->channel = channel;
  c->header = header;
  c->n = n;
  for (uint32_t k = 0; k < n && k < 16; ++k) c->words[k] = sim_mslave_command_word(s, channel, pos + k);
}

/* Raises sub-interrupt n towards the master. Returns 0 when raised, 1 when the master has not yet
   acknowledged the previous one on that bit, and -1 for a bad number or an empty slot. With flag
   and acknowledge both 0, n = 3 makes the flag 8; the bit is free again once the acknowledge reads
   8, and the next raise takes the flag back to 0. */
int sim_xpb_vt6442_subint(unsigned slot, unsigned n) {
  if (slot >= ZPR_XPB_SLOTS || n > 31 || !boards[slot].dp) return -1;
  struct vt6442 *b = &boards[slot];
  const uint32_t bit = 1u << n, ack = b->dp[DP_S2M_ACK];
  if ((b->s2m_flag ^ ack) & bit) return 1;
  b->s2m_flag ^= bit;
  b->dp[DP_S2M_FLAG] = b->s2m_flag;
  /* The flag word is stored before the request, so whoever answers the interrupt finds the new bit
     there. Reading DP_S2M_TRIGGER takes the request back. */
  sim_xpb_slave_request(slot, SLAVE_LINE);
  return 0;
}

/* Called by the slave layer for each header it meets; pos is the first word after the header. For
   a known board command the result is the number of words that follow the header, so a wrong
   length here would misplace the next header. */
static int on_command(void *ctx, sim_mslave *s, uint32_t channel, uint32_t header, uint32_t pos, double now) {
  struct vt6442 *b = ctx;
  (void)now;
  uint32_t words[16] = {0};
  if (header == (CMD_FLAG | CMD_REGISTER)) {
    /* The register command carries its own count in its third word. A count of 4 makes 7 words in
       all; a count of 20 makes 23, of which the firmware gets the first 16. */
    uint32_t n = sim_mslave_command_word(s, channel, pos + 2);
    log_command(b, channel, header, s, pos, 3 + n);
    for (uint32_t k = 0; k < 3 + n && k < 16; ++k) words[k] = sim_mslave_command_word(s, channel, pos + k);
    vt6442_fw_register(&b->can, channel, words, 3 + n < 16 ? 3 + n : 16, sim_clock_now());
    return -1;
  }
  if (!(header & CMD_FLAG)) { /* an entry started: the channel layer serves the rest later */
    return (int)vt6442_fw_execute(&b->can, channel, header, pos);
  }
  const uint32_t command = header & ~CMD_FLAG;
  int n = command_words(command);
  if (n == -2) return -1;
  const uint64_t now_ns = sim_clock_now();
  if (n == -1) {
    /* Here the first word is the length of the rest. With 5 data words the log shows 6, the
       firmware gets the 5 without the length, and 6 is returned. */
    const uint32_t len = sim_mslave_command_word(s, channel, pos);
    log_command(b, channel, header, s, pos, 1 + len);
    for (uint32_t k = 0; k < len && k < 16; ++k) words[k] = sim_mslave_command_word(s, channel, pos + 1 + k);
    vt6442_fw_command(&b->can, channel, command, words, len < 16 ? len : 16, now_ns);
    return (int)(1 + len);
  }
  log_command(b, channel, header, s, pos, (uint32_t)n);
  for (int k = 0; k < n; ++k) words[k] = sim_mslave_command_word(s, channel, pos + (uint32_t)k);
  vt6442_fw_command(&b->can, channel, command, words, (uint32_t)n, now_ns);
  /* The command's one word is the sub-interrupt number. The result is dropped, so a request for a
     bit still pending is lost and not queued. */
  if (command == CMD_SUBINT_REQUEST) (void)sim_xpb_vt6442_subint(b->slot, sim_mslave_command_word(s, channel, pos));
  if (command == CMD_TRANSCEIVER) b->acks_due += 2; /* the driver waits for two */
  return n;
}

/* Master-to-slave sub-interrupts: 0 is the timer synchronisation. */
static void m2s_serve(struct vt6442 *b) {
  const uint32_t flag = b->dp[DP_M2S_FLAG], toggled = flag ^ b->m2s_seen;
  if (!toggled) return;
  if (toggled & 1u) {
    /* The time comes as two words, the lower one giving 31 bits: a high word of 1 and a low word
       of 5 make 2147483653. The cast comes before the shift, which would otherwise lose the upper
       bits. */
    b->timer_base = (uint64_t)b->dp[DP_SYNC_HI] << 31 | (b->dp[DP_SYNC_LO] & 0x7FFFFFFFu);
    vt6442_fw_sync(&b->can, b->timer_base, sim_clock_now());
  }
  b->m2s_seen = flag;
  /* Acknowledged last, so a master that sees the answer can count on the new time base being in
     force. */
  b->dp[DP_M2S_ACK] = flag;
}

static int raise_subint(void *ctx, unsigned n) { return sim_xpb_vt6442_subint(((struct vt6442 *)ctx)->slot, n); }

/* Clients of every channel on the sender's wire are on its bus; the sending client (serial
 * from, 0 for the board) does not hear itself. */
static void on_wire(struct vt6442 *b, uint32_t channel, const struct sim_vt6442_frame *f, uint64_t ticks,
                    uint32_t from) {
  /* The sender's own channel is tested apart because its wire mask need not contain its own bit.
     With wire[0] = 0x2, a frame on channel 0 goes to the clients of channels 0 and 1. */
  for (uint32_t c = 0; c < VT6442_FW_CHANNELS; ++c)
    if (c == channel || (b->can.wire[channel] >> c & 1u)) sim_vt6442_bridge_frame(b->slot, c, f, ticks, from);
}

/* Called for frames the board itself sends: first the registered listener gets the frame, then the
   bridge's clients, with sender 0 so that none of them is left out. */
static void heard(void *ctx, uint32_t channel, const struct sim_vt6442_frame *f, uint64_t ticks) {
  struct vt6442 *b = ctx;
  if (b->listener) b->listener(b->listener_ctx, b->slot, channel, f, ticks);
  on_wire(b, channel, f, ticks, 0);
}

static void bridge_frames(struct vt6442 *b, uint64_t now) {
  for (;;) {
    /* The free channels are looked up again on each pass, because the frame just taken may occupy
       its wire. The loop ends when no channel is free or the bridge has nothing for those that
       are. */
    uint32_t free = 0, from;
    for (uint32_t c = 0; c < VT6442_FW_CHANNELS; ++c)
      if (vt6442_fw_bus_free(&b->can, c, now)) free |= 1u << c;
    unsigned channel;
    struct sim_vt6442_frame f;
    if (!free || !sim_vt6442_bridge_take(b->slot, free, &channel, &f, &from)) return;
    /* The frame goes to the board first, since the time it arrives there is the one the other
       clients are told. */
    on_wire(b, channel, &f, vt6442_fw_arrive(&b->can, channel, &f, now), from);
  }
}

static void slave_word(void *ctx, uint32_t index, uint32_t value) {
  struct vt6442 *b = ctx;
  if (index < SIM_VT6442_WORDS) b->dp[index] = value;
}

/* An error frame is on the whole wire. */
static void errored(void *ctx, uint32_t channel, int bus_off, uint64_t ticks) {
  struct vt6442 *b = ctx;
  for (uint32_t c = 0; c < VT6442_FW_CHANNELS; ++c)
    if (c == channel || (b->can.wire[channel] >> c & 1u))
      sim_vt6442_bridge_error(b->slot, c, bus_off ? SIM_CAN_ERR_BUSOFF : SIM_CAN_ERR_PROT, ticks);
}

/* Starts the slave protocol and the CAN side afresh. The hooks and callbacks are in place before
   vt6442_fw_reset, and communicating is set near the end; until then firmware_step leaves the
   channels alone. */
static void start_communication(struct vt6442 *b) {
  sim_mslave_init(&b->slave, &(sim_mslave_ops){mem_read, mem_write}, b, 0, 7, 512, 1, 1);
  b->slave.command_hook = on_command;
  b->slave.hook_ctx = b;
  sim_mslave_reset(&b->slave);
  b->dp[sim_mslave_state_cell(&b->slave, 0)] = 12;
  b->can.on_transmit = heard;
  b->can.raise = raise_subint;
  b->can.word = slave_word;
  b->can.on_error = errored;
  b->can.ctx = b;
  vt6442_fw_reset(&b->can, &b->slave);
  vt6442_fw_sync(&b->can, 0, sim_clock_now());
  b->communicating = 1;
  /* The flag words are taken as they stand, so toggles left in the memory from before the start
     are not served as new requests. */
  b->m2s_seen = b->dp[DP_M2S_FLAG];
  b->s2m_flag = b->dp[DP_S2M_FLAG];
}

/* Moves the firmware up to the present board time. Accesses to the dual-port memory, writes to the
   control register and some of the query functions call it; nothing runs between them. The
   stepping flag stops callbacks from entering it again. */
static void firmware_step(struct vt6442 *b) {
  if (b->stepping) return;
  b->stepping = 1;
  const uint64_t now = sim_clock_now();
  if (!(control_get(b) & CTRL_DSP)) {
    b->state = FW_RESET;
    /* A later release must not go on with old channels: the master has to clear the version word
       again before they are served. */
    b->communicating = 0;
  } else {
    if (b->state == FW_RESET) {
      b->state = FW_BOOTING;
      b->released = now;
      if (b->fw.io_error_at_release) b->ioerr = CTRL_IOERR;
    }
    /* With boot_ns 0 the firmware runs in the same step that saw the release. With 1000000 and a
       release at 5000000, the version word appears at the first access from 6000000 on. */
    if (b->state == FW_BOOTING && b->fw.version != 0 && now - b->released >= b->fw.boot_ns) {
      b->dp[DP_VERSION] = b->fw.version;
      b->state = FW_RUNNING;
    }
    if (b->state == FW_RUNNING && b->communicating) {
      /* Sub-interrupts come before the commands, so a time base set by the master already holds
         for the commands served in the same step. */
      m2s_serve(b);
      sim_mslave_serve(&b->slave, (double)now / 1e9);
      /* Frames from the bridge come in as the board's time moves, not in the middle of
       * what the board does at one time, and each only once its wire is free: the rest wait
       * in the bridge, which holds their senders back. */
      if (now != b->bridge_at_ns) bridge_frames(b, now);
      b->bridge_at_ns = now;
      vt6442_fw_step(&b->can, now);
      const uint32_t state0 = sim_mslave_state_cell(&b->slave, 0);
      /* One acknowledge per step, and only into a cell that reads 0, so a value the master has not
         cleared is not overwritten. Two due acknowledges thus need the cell to be cleared in
         between. */
      if (b->acks_due && b->dp[state0] == 0) {
        b->dp[state0] = 12;
        b->acks_due--;
      }
    }
  }
  b->stepping = 0;
}

/* Steps before reading, so a master that polls a word sees the firmware's progress. Reading the
   trigger word also takes the interrupt request back. */
static uint32_t dp_get(struct vt6442 *b, uint32_t w) {
  firmware_step(b);
  if (w == DP_S2M_TRIGGER) sim_xpb_slave_drop(b->slot, SLAVE_LINE);
  return w < SIM_VT6442_WORDS ? b->dp[w] : 0;
}

/* The word is stored before the step, so the firmware can act on it within the same access. Writes
   beyond the memory are dropped without a step. */
static void dp_put(struct vt6442 *b, uint32_t w, uint32_t v) {
  if (w >= SIM_VT6442_WORDS) return;
  b->dp[w] = v;
  /* The firmware took its version word back: the master has laid out the channels. */
  if (w == DP_VERSION && v == 0 && b->state == FW_RUNNING) start_communication(b);
  firmware_step(b);
}

/* Picks the bytes a narrow access asked for: word 0x11223344 at offset 2 with width 16 gives
   0x1122. Width 32 has its own mask because shifting a 32-bit value by 32 is undefined in C. */
static uint32_t narrow(uint32_t word, uint32_t offset, unsigned width) {
  const uint32_t mask = width >= 32 ? 0xFFFFFFFFu : (1u << width) - 1u;
  return (word >> ((offset & 3u) * 8u)) & mask;
}

static uint32_t regs_read(void *ctx, uint32_t off, unsigned width) {
  struct vt6442 *b = ctx;
  uint32_t v;
  /* The interrupt controller is asked first; a register it takes never reaches the switch below. */
  if (sim_xpb_icu_read(b->slot, off & ~3u, &v)) return narrow(v, off, width);
  switch (off & ~3u) {
    case REG_PLAIN: v = dp_get(b, b->port_addr); break;
    /* This port moves the address on by one word after each access, so a block is read with one
       address write. REG_PLAIN stays on its word. */
    case REG_DATA: v = dp_get(b, b->port_addr++); break;
    case REG_ADDRESS: v = b->port_addr; break;
    case REG_CONTROL: v = control_get(b) | b->ioerr; break;
    case REG_FIFO_STATUS:
      v = (b->fifo_count == 0 ? FIFO_RX_EMPTY : 0u) | (b->fifo_count == FIFO_DEPTH ? FIFO_TX_FULL : 0u);
      break;
    case REG_FIFO_DATA:
      v = 0;
      if (b->fifo_count) {
        v = b->fifo[b->fifo_head];
        b->fifo_head = (b->fifo_head + 1) % FIFO_DEPTH;
        b->fifo_count--;
      }
      break;
    case SIM_XPB_ID_REG: v = sim_xpb_id_register(b->slot); break;
    default: v = 0; break;
  }
  return narrow(v, off, width);
}

static void regs_write(void *ctx, uint32_t off, uint32_t value, unsigned width) {
  struct vt6442 *b = ctx;
  (void)width;
  if (sim_xpb_icu_write(b->slot, off & ~3u, value)) return;
  switch (off & ~3u) {
    case REG_PLAIN: dp_put(b, b->port_addr, value); break;
    /* The address moves on even when the word is out of range and the write is dropped. */
    case REG_DATA: dp_put(b, b->port_addr++, value); break;
    case REG_ADDRESS: b->port_addr = value; break;
    case REG_CONTROL:
      /* The error bit is masked out, so the latch lives in ioerr alone and cannot linger in the
         word the bus reads. */
      __atomic_store_n(control_word(b->slot), value & ~CTRL_IOERR, __ATOMIC_RELEASE);
      if (value & CTRL_IOERR) b->ioerr = 0; /* writing the register back clears the latch */
      /* Stepping at once makes the write itself the moment of reset or release; the boot time
         counts from here and not from the next access. */
      firmware_step(b);
      break;
    case REG_FIFO_DATA: /* the FIFO loops back: what goes out comes in again */
      /* A write to a full FIFO is dropped; otherwise the low 18 bits are kept. */
      if (b->fifo_count < FIFO_DEPTH) {
        b->fifo[(b->fifo_head + b->fifo_count) % FIFO_DEPTH] = value & 0x3FFFFu;
        b->fifo_count++;
      }
      break;
    default: break; /* the id register takes the revision reset without effect */
  }
}

static uint32_t fast_read(void *ctx, uint32_t off, unsigned width) { return narrow(dp_get(ctx, off >> 2), off, width); }

static void fast_write(void *ctx, uint32_t off, uint32_t value, unsigned width) {
  struct vt6442 *b = ctx;
  const uint32_t w = off >> 2;
  /* The dual-port memory holds whole words, so a narrow write is merged into the old one: a byte
     at offset 5 replaces bits 8-15 of word 1. The old word is read directly, because dp_get would
     step the firmware and could drop the interrupt. */
  if (width < 32 && w < SIM_VT6442_WORDS) {
    const uint32_t shift = (off & 3u) * 8u, mask = ((1u << width) - 1u) << shift;
    value = (b->dp[w] & ~mask) | ((value << shift) & mask);
  }
  dp_put(b, w, value);
}

static const sim_device_ops regs = {.read = regs_read, .write = regs_write};
static const sim_device_ops fast = {.read = fast_read, .write = fast_write};

/* Plugs a board into the slot or starts it anew. The memory, the backlog, the wires and the
   listener outlive the call; the rest goes back to zero, with the firmware in reset. Returns -1
   for a bad slot, no firmware or no memory. */
int sim_xpb_vt6442_set(unsigned slot, const struct sim_vt6442_firmware *fw) {
  if (slot >= ZPR_XPB_SLOTS || !fw) return -1;
  struct vt6442 *b = &boards[slot];
  /* The old memory is used again when there is one, so pointers given out by sim_xpb_vt6442_dpmem
     stay valid. */
  volatile uint32_t *dp = b->dp;
  if (!dp && !(dp = calloc(SIM_VT6442_WORDS, sizeof *dp))) return -1;
  uint32_t wire[VT6442_FW_CHANNELS];
  memcpy(wire, b->can.wire, sizeof wire);
  sim_vt6442_listener listener = b->listener;
  void *listener_ctx = b->listener_ctx;
  struct vt6442_fw_record(*backlog)[VT6442_FW_BACKLOG] = b->can.backlog;
  if (!backlog && !(backlog = calloc(VT6442_FW_QUEUES, sizeof *backlog))) return -1;
  memset(b, 0, sizeof *b);
  b->can.backlog = backlog;
  memcpy(b->can.wire, wire, sizeof wire); /* the wiring is the bus's, not the board's */
  b->listener = listener;
  b->listener_ctx = listener_ctx;
  b->dp = dp;
  for (uint32_t i = 0; i < SIM_VT6442_WORDS; ++i) b->dp[i] = 0;
  b->slot = slot;
  b->fw = *fw;
  __atomic_store_n(control_word(slot), 0u, __ATOMIC_RELEASE);
  return sim_xpb_model_set(slot, &regs, &fast, b);
}

volatile uint32_t *sim_xpb_vt6442_dpmem(unsigned slot) { return slot < ZPR_XPB_SLOTS ? boards[slot].dp : NULL; }
uint32_t sim_xpb_vt6442_control(unsigned slot) {
  return slot < ZPR_XPB_SLOTS ? control_get(&boards[slot]) | boards[slot].ioerr : 0;
}
/* Sets the error latch, which stays until the master writes the control register with that bit
   set. */
void sim_xpb_vt6442_io_error(unsigned slot) {
  if (slot < ZPR_XPB_SLOTS) boards[slot].ioerr = CTRL_IOERR;
}
uint64_t sim_xpb_vt6442_timer_base(unsigned slot) { return slot < ZPR_XPB_SLOTS ? boards[slot].timer_base : 0; }

/* Copies the logged commands oldest first and returns how many. It steps first, so commands
   already waiting in memory are included. When max is smaller than what is kept, the newest ones
   are left out. */
unsigned sim_xpb_vt6442_commands(unsigned slot, struct sim_vt6442_command *out, unsigned max) {
  if (slot >= ZPR_XPB_SLOTS) return 0;
  struct vt6442 *b = &boards[slot];
  firmware_step(b);
  const unsigned kept = b->logged < SIM_VT6442_LOG ? b->logged : SIM_VT6442_LOG;
  unsigned n = 0;
  /* logged counts on past the ring's size: with three commands more than it holds, the copy starts
     at k = 3, the oldest still kept. */
  for (unsigned k = b->logged - kept; k < b->logged && n < max; ++k) out[n++] = b->log[k % SIM_VT6442_LOG];
  return n;
}

void sim_xpb_vt6442_commands_clear(unsigned slot) {
  if (slot < ZPR_XPB_SLOTS) boards[slot].logged = 0;
}

int sim_xpb_vt6442_bridge(uint32_t slots) { return sim_vt6442_bridge_start(slots); }

void sim_xpb_vt6442_start(void) {
  const char *spec = getenv("ZPR_SIM_VT6442_FW");
  uint32_t slots = 0;
  for (unsigned slot = 0; slot < ZPR_XPB_SLOTS; ++slot) {
    if (sim_xpb_slot_id(slot) >> 24 != 0xE9u) continue;
    /* On the stepped clock board time stands still while the image starts: a boot time
     * would never pass and the driver would find the slave silent. */
    struct sim_vt6442_firmware fw = {.version = 2u << 11 | 9u << 7 | 1u,
                                     .boot_ns = sim_clock_is_stepped() ? 0 : 1000000};
    /* Entries have the form slot:version, split by commas, and the last one for a slot wins. %i
       takes decimal or 0x values; "1:0" gives slot 1 a firmware that never finishes booting. */
    for (const char *p = spec; p && *p;) {
      unsigned s = 0;
      int v = 0;
      if (sscanf(p, "%u:%i", &s, &v) == 2 && s == slot) fw.version = (uint32_t)v;
      p = strchr(p, ',');
      if (p) ++p;
    }
    if (sim_xpb_vt6442_set(slot, &fw) != 0) sim_fatal("VT6442: no memory for the board model");
    slots |= 1u << slot;
  }
  /* The description's wires between channels of a board ("s.a=s.b,..."). */
  for (const char *p = getenv(ZPR_CAN_WIRES_ENV); p && *p;) {
    unsigned s1, a, s2, b;
    /* Both ends must name the same slot, and one set up above: "1.0=1.2" joins channels 0 and 2 of
       slot 1, while "1.0=2.0" is passed over. The channel numbers are checked in
       sim_xpb_vt6442_wire. */
    if (sscanf(p, "%u.%u=%u.%u", &s1, &a, &s2, &b) == 4 && s1 == s2 && s1 < ZPR_XPB_SLOTS && (slots >> s1 & 1u))
      sim_xpb_vt6442_wire(s1, a, b);
    p = strchr(p, ',');
    if (p) ++p;
  }
  if (slots && sim_vt6442_bridge_start(slots) < 0) sim_log("VT6442: the socketcand bridge cannot listen");
}

/* Puts a frame on a channel from outside, without the wait for a free wire that bridge_frames
   keeps. Returns -1 until the master has started the communication. */
int sim_xpb_vt6442_receive(unsigned slot, unsigned channel, const struct sim_vt6442_frame *f) {
  if (slot >= ZPR_XPB_SLOTS || channel >= VT6442_FW_CHANNELS || !f) return -1;
  struct vt6442 *b = &boards[slot];
  if (!b->dp || !b->communicating) return -1;
  /* Marks the firmware as busy, so callbacks during the arrival do not start a step in the middle
     of it. */
  b->stepping = 1;
  vt6442_fw_arrive(&b->can, channel, f, sim_clock_now());
  b->stepping = 0;
  return 0;
}

void sim_xpb_vt6442_wire(unsigned slot, unsigned a, unsigned b) {
  if (slot >= ZPR_XPB_SLOTS || a >= VT6442_FW_CHANNELS || b >= VT6442_FW_CHANNELS) return;
  /* Set both ways, so either channel reaches the other. on_wire does not follow chains: three
     channels on one wire need a call for each pair. */
  boards[slot].can.wire[a] |= 1u << b;
  boards[slot].can.wire[b] |= 1u << a;
}

/* One listener per slot: a new one replaces the old, and NULL removes it. */
void sim_xpb_vt6442_listen(unsigned slot, sim_vt6442_listener fn, void *ctx) {
  if (slot >= ZPR_XPB_SLOTS) return;
  boards[slot].listener = fn;
  boards[slot].listener_ctx = ctx;
}

uint64_t sim_xpb_vt6442_ticks(unsigned slot) {
  return slot < ZPR_XPB_SLOTS ? vt6442_fw_ticks(&boards[slot].can, sim_clock_now()) : 0;
}
uint64_t sim_xpb_vt6442_lost(unsigned slot) { return slot < ZPR_XPB_SLOTS ? boards[slot].can.lost : 0; }

int sim_xpb_vt6442_channel_state(unsigned slot, unsigned channel, uint32_t *tec, uint32_t *rec) {
  if (slot >= ZPR_XPB_SLOTS || channel >= VT6442_FW_CHANNELS) return -1;
  struct vt6442 *b = &boards[slot];
  /* Steps first, so the state and error counters belong to the present board time. Either counter
     pointer may be NULL. */
  firmware_step(b);
  const struct vt6442_fw_channel *c = &b->can.ch[channel];
  if (tec) *tec = c->tec;
  if (rec) *rec = c->rec;
  return (int)c->state;
}

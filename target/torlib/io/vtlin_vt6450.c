/* The VT6450's LIN driver over the firmware's rings: commands go into the command ring and
 * ring the firmware; replies are taken from the reply ring, the codes of the board's
 * interrupts from the interrupt ring. Ring indices are big-endian, data bytes packed four
 * to a word with the first byte highest. */
#include "vtlin_vt6450.h"

#include <string.h>

#include "vt6450.h"
#include "zpr_vt6450_abi.h"

/* Moves LIN commands, replies and interrupt codes through rings in the VT6450's dual-ported memory
   and supplies the callbacks that the generic board code calls. Each ring has a write index and a
   read index; equal indices mean empty. The side that fills a slot advances the write index after
   the contents are in place, and the side that empties it advances the read index after copying.
   vtlin_vt6450_board_new ties a board to its base address and registers it, after which interrupt
   objects can be added and armed. */
typedef struct {
  uint32_t base;
} driver_data;

static uint32_t base_of(const vtlin_board_struct *board) { return ((const driver_data *)board->driver_data)->base; }
/* Swaps the bytes for indices, slot heads and interrupt codes. The packed data words are read and
   written without this swap. */
static uint32_t rd(uint32_t base, uint32_t word) { return __builtin_bswap32(vt6450_dpmem_read(base, word)); }
static void wr(uint32_t base, uint32_t word, uint32_t v) { vt6450_dpmem_write(base, word, __builtin_bswap32(v)); }

/* Command 33 says n + 256 for its n data bytes behind the 8-byte head. */
int vtlin_vt6450_send(vtlin_board_struct *board, int32_t channel, int32_t command, int32_t length, const void *data) {
  const uint32_t base = base_of(board);
  /* Undoes the offset that vtlin_board_mem_write adds and includes the 8-byte head: a length of
     260 means 4 data bytes and 12 bytes in the slot. */
  const int32_t bytes = command == VTLIN_CMD_MEM_WRITE ? length - 256 + 8 : length;
  if (bytes < 0 || bytes > (int32_t)ZPR_VT6450_DATA_MAX || (bytes && !data)) return VTLIN_INTERNAL;
  const uint32_t w = rd(base, ZPR_VT6450_CMD_WRITE) % ZPR_VT6450_CMD_SLOTS;
  /* One slot always stays empty, since a completely filled ring would have equal indices and look
     empty. The modulo keeps whatever stands in the index words inside the ring. */
  if ((w + 1) % ZPR_VT6450_CMD_SLOTS == rd(base, ZPR_VT6450_CMD_READ) % ZPR_VT6450_CMD_SLOTS) return VTLIN_OVERLOAD;
  const uint32_t slot = ZPR_VT6450_CMD_RING + w * ZPR_VT6450_SLOT_WORDS;
  const uint8_t *d = data;
  wr(base, slot, (uint32_t)channel << 16 | ((uint32_t)command & 0xFFFFu));
  wr(base, slot + 1, (uint32_t)bytes);
  /* Rounds up to whole words and fills the last one with zeros. The five bytes 01 02 03 04 05
     become 0x01020304 and 0x05000000. */
  for (int32_t i = 0; i < (bytes + 3) / 4; ++i) {
    uint32_t word = 0;
    for (int32_t k = 0; k < 4; ++k) word |= (uint32_t)(4 * i + k < bytes ? d[4 * i + k] : 0) << (24 - 8 * k);
    vt6450_dpmem_write(base, slot + 2 + (uint32_t)i, word);
  }
  /* Advanced only after head and data are written, so the firmware doesn't find a half-filled
     slot; the interrupt follows last. */
  wr(base, ZPR_VT6450_CMD_WRITE, (w + 1) % ZPR_VT6450_CMD_SLOTS);
  vt6450_dpmem_interrupt_trigger(base, 1);
  return 0;
}

int vtlin_vt6450_read(vtlin_board_struct *board, int32_t channel, int32_t max_length, int32_t *id, int32_t *length,
                      void *buffer) {
  (void)channel;
  const uint32_t base = base_of(board);
  const uint32_t r = rd(base, ZPR_VT6450_RPL_READ) % ZPR_VT6450_RPL_SLOTS;
  if (r == rd(base, ZPR_VT6450_RPL_WRITE) % ZPR_VT6450_RPL_SLOTS) return VTLIN_NO_DATA;
  const uint32_t slot = ZPR_VT6450_RPL_RING + r * ZPR_VT6450_SLOT_WORDS;
  uint32_t count = rd(base, slot + 1);
  /* The count comes from the shared memory, so it is cut to the slot's size and then to the
     caller's buffer. Bytes beyond the buffer are lost, because the read index moves past the whole
     slot. */
  if (count > ZPR_VT6450_DATA_MAX) count = ZPR_VT6450_DATA_MAX;
  if (max_length >= 0 && count > (uint32_t)max_length) count = (uint32_t)max_length;
  uint8_t *out = buffer;
  /* The handlers read fixed offsets without looking at the length. Clearing the buffer makes the
     missing bytes of a short reply read as zero and not as leftovers of the reply before it. */
  memset(out, 0, (size_t)max_length);
  for (uint32_t i = 0; i < count; ++i) {
    /* Work is done at every fourth byte only. With a count of 6, i = 0 unpacks four bytes and i =
       4 the remaining two. */
    if (i % 4 == 0) {
      const uint32_t word = vt6450_dpmem_read(base, slot + 2 + i / 4);
      for (uint32_t k = 0; k < 4 && i + k < count; ++k) out[i + k] = (uint8_t)(word >> (24 - 8 * k));
    }
  }
  *id = (int32_t)rd(base, slot);
  *length = (int32_t)count;
  /* Gives the slot back to the firmware, so it has to come after the copy. */
  wr(base, ZPR_VT6450_RPL_READ, (r + 1) % ZPR_VT6450_RPL_SLOTS);
  return 0;
}

/* The next code of the firmware's interrupt ring, 0 when none is waiting. */
int vtlin_vt6450_interrupt_read(vtlin_board_struct *board, uint16_t *code) {
  const uint32_t base = base_of(board);
  const uint32_t r = rd(base, ZPR_VT6450_INT_READ) % ZPR_VT6450_INT_SLOTS;
  *code = 0;
  if (r == rd(base, ZPR_VT6450_INT_WRITE) % ZPR_VT6450_INT_SLOTS) return 0;
  *code = (uint16_t)rd(base, ZPR_VT6450_INT_RING + r);
  wr(base, ZPR_VT6450_INT_READ, (r + 1) % ZPR_VT6450_INT_SLOTS);
  return 0;
}

/* ---- interrupt objects ---------------------------------------------------------------------- */

typedef struct {
  /* Must stay the first member: arm receives a pointer to it and casts that back to the whole
     reply_interrupt. */
  vtlin_interrupt_struct object;
  uint8_t reply, channel;
} reply_interrupt;

/* Tells the firmware which reply id and channel should raise this interrupt. The code sent is the
   number plus one, the form in which it comes back through the interrupt ring. */
static int arm(vtlin_board_struct *board, vtlin_interrupt_struct *object) {
  const reply_interrupt *ri = (const reply_interrupt *)object;
  const uint16_t code = (uint16_t)(object->number + 1);
  const uint8_t block[4] = {(uint8_t)(code >> 8), (uint8_t)code, ri->reply, ri->channel};
  return vtlin_board_cmd_send(board, 0, ZPR_VT6450_CMD_ARM, (int32_t)sizeof block, block);
}

static int disarm(vtlin_board_struct *board, vtlin_interrupt_struct *object) {
  const uint16_t code = (uint16_t)(object->number + 1);
  const uint8_t block[2] = {(uint8_t)(code >> 8), (uint8_t)code};
  return vtlin_board_cmd_send(board, 0, ZPR_VT6450_CMD_DISARM, (int32_t)sizeof block, block);
}

vtlin_interrupt_struct *vtlin_vt6450_reply_interrupt_new(vtlin_board_struct *board, int32_t number, uint8_t reply_id,
                                                         uint8_t channel) {
  /* The number stays below 0xFFFF so that number plus one fits in 16 bits; 65535 would wrap to 0,
     the code for no interrupt. Call this after vtlin_board_init, which resets interrupt_count. */
  if (!board || number < 0 || number >= 0xFFFF || board->interrupt_count >= VTLIN_INTERRUPTS) return NULL;
  reply_interrupt *ri =
      (reply_interrupt *)vtlin_obj_new(&board->head, sizeof *ri, "reply interrupt", VTLIN_OBJ_INTERRUPT);
  if (!ri) return NULL;
  ri->object.number = number;
  ri->object.enable = arm;
  ri->object.disable = disarm;
  ri->reply = reply_id;
  ri->channel = channel;
  /* The new object is only listed here. The firmware hears of it when vtlin_interrupt_enable finds
     it by number and calls arm. */
  board->interrupts[board->interrupt_count++] = &ri->object;
  return &ri->object;
}

int vtlin_vt6450_channel_info_request(vtlin_board_struct *board, uint8_t channel) {
  return vtlin_board_cmd_send(board, 0, ZPR_VT6450_CMD_CHANNEL_INFO, 1, &channel);
}

int vtlin_vt6450_baudscan_request(vtlin_board_struct *board, uint8_t channel) {
  return vtlin_board_cmd_send(board, 0, ZPR_VT6450_CMD_BAUDSCAN, 1, &channel);
}

/* Applies the same test for a free slot as vtlin_vt6450_send and yields exactly 1 or 0, as
   vtlin_board_is_ready compares with 1. */
int vtlin_vt6450_ready(vtlin_board_struct *board) {
  const uint32_t base = base_of(board);
  const uint32_t w = rd(base, ZPR_VT6450_CMD_WRITE) % ZPR_VT6450_CMD_SLOTS;
  return (w + 1) % ZPR_VT6450_CMD_SLOTS != rd(base, ZPR_VT6450_CMD_READ) % ZPR_VT6450_CMD_SLOTS;
}

vtlin_board_struct *vtlin_vt6450_board_new(uint32_t base, const char *name) {
  vtlin_board_struct *b = (vtlin_board_struct *)vtlin_obj_new(NULL, sizeof(vtlin_board_struct) + sizeof(driver_data),
                                                              name, VTLIN_OBJ_BOARD);
  if (!b) return NULL;
  /* The driver's data sits directly behind the board in the same allocation, so it needs no
     release of its own. */
  driver_data *d = (driver_data *)(b + 1);
  d->base = base;
  b->driver_data = d;
  b->send = vtlin_vt6450_send;
  b->read = vtlin_vt6450_read;
  b->interrupt_read = vtlin_vt6450_interrupt_read;
  b->ready = vtlin_vt6450_ready;
  /* The board index is bits 23 to 26 of the base address, so 0x01800000 gives index 3. The
     callbacks are set beforehand, because the board can be found through the registry as soon as
     this succeeds. */
  if (vtlin_board_init(b, (int32_t)((base >> 23) & 0xFu), VTLIN_VT6450_CHANNELS, VTLIN_VT6450_TICK) != 0) {
    vtlin_obj_destroy(&b->head);
    return NULL;
  }
  return b;
}

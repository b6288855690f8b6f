/* Programming an FPGA module: the bitstream, plain or packed, into the module flash (from
 * where autoboot loads it at power-up), straight into the FPGA, or both; the version
 * registry follows the direct load. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "fpga3741_priv.h"
#include "fpga3741_stream.h"
#include "vtvcm.h"

/* Loads a bitstream into the module flash, into the FPGA itself, or both. fpga_tp1_program checks
   the module, the format, the hardware and the sizes, has the stream made ready, then resets,
   unlocks, erases and writes the flash before any direct load. Both targets receive the same
   sequence: the header word, then the stream as big-endian data with the bits of each byte
   reversed. The direct load also keeps the version registry in step, marking the module as empty
   first and filling in the new identity after success. */
#define FLASH_POLLS 0xFFFFFu
#define UNLOCK_POLLS 0xFFFu
#define ERASE_POLLS 0x7FFFFFu
#define DONE_POLLS 255u
#define PIECE_WORDS (FPGA3741_FLASH_PIECE / 2u)
#define FLASH_RESET_WAIT_S 0.1
#define LOAD_SETTLE_S 0.005
#define READY_WAIT_S 1.0
#define HEADER_BYTES 4u
#define ERASE_EXTRA 0x404u

/* Mirrors the bits within each byte and leaves the bytes in place: 0x0102 becomes 0x8040. Applying
   it twice gives the word back. */
uint16_t fpga_tp1_program_swapbits(uint16_t w) {
  uint16_t r = 0;
  for (unsigned b = 0; b < 8; ++b) {
    if (w & (1u << b)) r |= (uint16_t)(1u << (7 - b));
    if (w & (1u << (b + 8))) r |= (uint16_t)(1u << (15 - b));
  }
  return r;
}

/* Sets the byte offset in the flash which the next accesses to the flash port refer to; callers
   set it again before each command sequence. */
static void flash_address(uint32_t address, uint32_t at) {
  fpga_wr(address, FPGA3741_FLASH_ADDR_HI, (uint16_t)(at >> 16));
  fpga_wr(address, FPGA3741_FLASH_ADDR_LO, (uint16_t)at);
}

/* Polls the ready bit up to 0xFFFFF times. It issues no read-status command, so the flash must
   already be answering with status, as it does after a write-buffer command or its confirm. */
void fpga_tp1_flsh_chk_busy(uint32_t address) {
  for (uint32_t k = 0; k < FLASH_POLLS; ++k)
    if (fpga_rd(address, FPGA3741_FLASH_PORT) & FPGA3741_FL_READY) return;
  FPGA_FAIL(310, "fpga_tp1_flsh_chk_busy (Module %d): Timeout error! Flash memory busy! Programming aborted!",
            fpga_module_number(address));
}

void fpga_tp1_flsh_rst(uint32_t address) {
  fpga_wr(address, FPGA3741_FLASH_RESET, 4);
  fpga_wr(address, FPGA3741_FLASH_RESET, 0);
  fpga_tp1_busy_wait(FLASH_RESET_WAIT_S);
}

/* Clears the lock of the block at this byte offset, then reads the lock state back until it shows
   unlocked, up to 4095 times. */
void fpga_tp1_flsh_unlock_blk(uint32_t address, uint32_t block) {
  flash_address(address, block);
  fpga_wr(address, FPGA3741_FLASH_PORT, FPGA3741_FL_LOCK_SETUP);
  fpga_wr(address, FPGA3741_FLASH_PORT, FPGA3741_FL_CONFIRM);
  for (uint32_t k = 0; k < UNLOCK_POLLS; ++k) {
    /* The command goes to block + 2 and the read to the block itself, so the address is switched
       twice a round. */
    flash_address(address, block + 2);
    fpga_wr(address, FPGA3741_FLASH_PORT, FPGA3741_FL_READ_ID);
    flash_address(address, block);
    if (!(fpga_rd(address, FPGA3741_FLASH_PORT) & FPGA3741_FL_ID_LOCKED)) return;
  }
  FPGA_FAIL(337,
            "fpga_tp1_flsh_unlock_blk (Module %d): Timeout error! Flash memory could not be unlocked! Programming "
            "aborted!",
            fpga_module_number(address));
}

/* Starts the erase of one block and polls its status, up to 0x7FFFFF times. The loop breaks rather
   than returns, because the flash must still be put back into array reading. */
void fpga_tp1_flsh_erase_blk(uint32_t address, uint32_t block) {
  flash_address(address, block);
  fpga_wr(address, FPGA3741_FLASH_PORT, FPGA3741_FL_ERASE);
  fpga_wr(address, FPGA3741_FLASH_PORT, FPGA3741_FL_CONFIRM);
  uint32_t k = 0;
  for (; k < ERASE_POLLS; ++k) {
    flash_address(address, block + 2);
    fpga_wr(address, FPGA3741_FLASH_PORT, FPGA3741_FL_READ_STATUS);
    flash_address(address, block);
    if (fpga_rd(address, FPGA3741_FLASH_PORT) & FPGA3741_FL_READY) break;
  }
  /* k reaches the limit only when no read showed ready; a break leaves it below. */
  if (k == ERASE_POLLS) {
    FPGA_FAIL(338,
              "fpga_tp1_flsh_erase_blk (Module %d): Timeout error! Flash memory could not be erased! Programming "
              "aborted!",
              fpga_module_number(address));
    return;
  }
  flash_address(address, block);
  fpga_wr(address, FPGA3741_FLASH_PORT, FPGA3741_FL_READ_ARRAY);
}

void fpga_tp1_flsh_unlock(uint32_t address, uint32_t size) {
  flash_address(address, 0);
  /* A 64-bit counter cannot wrap when the block size is added near the top of the 32-bit range. A
     partly covered last block is included. */
  for (uint64_t b = 0; b < size; b += FPGA3741_FLASH_BLOCK) fpga_tp1_flsh_unlock_blk(address, (uint32_t)b);
}

/* Erases the blocks that size touches, the last one whole even if partly covered, and reports
   progress when verbose. */
void fpga_tp1_flsh_erase(uint32_t address, uint32_t size, uint32_t flags) {
  /* Size rounded down to full blocks, used for the progress marks alone: one and a half blocks
     erase two but give a whole of one. */
  const uint64_t whole = size / FPGA3741_FLASH_BLOCK * FPGA3741_FLASH_BLOCK;
  const int number = fpga_module_number(address);
  flash_address(address, 0);
  for (uint64_t b = 0; b < size; b += FPGA3741_FLASH_BLOCK) {
    fpga_tp1_flsh_erase_blk(address, (uint32_t)b);
    const uint64_t next = b + FPGA3741_FLASH_BLOCK;
    if (!(flags & FPGA_TP1_VERBOSE)) continue;
    static const struct { unsigned num, den, percent; } marks[] = {{1, 8, 12}, {1, 4, 25}, {1, 2, 50}, {3, 4, 75}};
    /* A mark prints when the end of the block just erased meets it exactly. With 8 whole blocks 12
       percent comes after the first; with 6 only the 50 percent mark falls on a block end. */
    for (unsigned k = 0; k < sizeof marks / sizeof marks[0]; ++k)
      if (next == whole * marks[k].num / marks[k].den)
        msg_info_printf(FPGA_TP1_MSG_MODULE, 322, "fpga_tp1_flsh_erase (Module %d): %i percent erased ...", number,
                        (int)marks[k].percent);
  }
}

/* Byte k of the flash image: the header (bits 16-31 first), the stream, then 0xFF. */
static uint8_t image_byte(const uint8_t *image, uint32_t size, uint32_t header, uint64_t k) {
  /* Byte 0 is bits 24-31 of the header, byte 3 bits 0-7, the order in which config_word sends it
     to the FPGA. */
  if (k < HEADER_BYTES) return (uint8_t)(header >> (8 * (3 - k)));
  k -= HEADER_BYTES;
  /* Filler of 0xFF leaves erased flash cells as they are, so the tail of the last piece stays
     blank. */
  return k < size ? image[k] : 0xFFu;
}

/* Writes header, stream and filler in pieces of FPGA3741_FLASH_PIECE bytes through the flash's
   write buffer. The area must be unlocked and erased beforehand, as programming cannot turn a 0
   bit back into 1. */
static void flash_program(uint32_t address, const uint8_t *image, uint32_t size, uint32_t header, uint32_t flags) {
  const int number = fpga_module_number(address);
  const uint64_t total = (uint64_t)size + HEADER_BYTES;
  /* Rounded down to a piece boundary, so that the loop offset meets it exactly and the halfway
     message appears once. */
  const uint64_t half = (uint64_t)size / 2 / FPGA3741_FLASH_PIECE * FPGA3741_FLASH_PIECE;
  for (uint64_t at = 0; at < total; at += FPGA3741_FLASH_PIECE) {
    flash_address(address, (uint32_t)at);
    fpga_wr(address, FPGA3741_FLASH_PORT, FPGA3741_FL_WRITE_BUFFER);
    fpga_tp1_flsh_chk_busy(address);
    /* The flash expects the number of words less one, and exactly PIECE_WORDS words have to follow
       before the confirm. */
    fpga_wr(address, FPGA3741_FLASH_PORT, PIECE_WORDS - 1u);
    flash_address(address, (uint32_t)at);
    for (uint32_t w = 0; w < PIECE_WORDS; ++w) {
      const uint64_t k = at + 2u * w;
      const uint16_t word =
          (uint16_t)(image_byte(image, size, header, k) << 8 | image_byte(image, size, header, k + 1));
      fpga_wr(address, FPGA3741_FLASH_PORT, fpga_tp1_program_swapbits(word));
    }
    flash_address(address, (uint32_t)at);
    /* The confirm starts the actual programming of the buffered words; the wait after it keeps the
       next piece from being sent while the flash is busy. */
    fpga_wr(address, FPGA3741_FLASH_PORT, FPGA3741_FL_CONFIRM);
    fpga_tp1_flsh_chk_busy(address);
    if (at == half && (flags & FPGA_TP1_VERBOSE))
      msg_info_printf(FPGA_TP1_MSG_MODULE, 309, "fpga_tp1_program (Module %d): %i percent programmed ...", number, 50);
  }
}

/* The registry record: 256-byte name and 20-byte id text, four characters a word. */
static int write_record(vcm_module_descriptor_struct *memory, const char *name, uint32_t high, uint32_t low) {
  char *rec = calloc(1, FPGA_TP1_RECORD_SIZE);
  if (!rec) return -1;
  /* At most 255 characters go into the zeroed record, so byte 255 stays 0 and the name is
     terminated whatever its length. */
  strncpy(rec, name, 255);
  /* Two characters of prefix and at most eight digits for each word make 18, which fits the 20
     bytes with the terminator. */
  snprintf(rec + 256, 20, "0x%06X%08X", (unsigned)high, (unsigned)low);
  vcm_memory_update(memory, rec, FPGA_TP1_RECORD_SIZE);
  free(rec);
  return 0;
}

struct registry {
  vcm_module_descriptor_struct *module, *version, *memory;
};

/* Walks the module entries under the board entry until one has the same module ordinal as the
   address, then takes the version and memory entries found from it. Gives -1 if no entry matches
   or the matching one lacks either; r is complete only on 0. */
static int find_registry(uint32_t address, struct registry *r) {
  const int number = fpga_module_number(address);
  const vcm_module_descriptor_struct *board = vcm_module_find(FPGA_TP1_VCM_BOARD, NULL);
  if (!board) return -1;
  for (vcm_module_descriptor_struct *e = vcm_module_find(FPGA_TP1_VCM_MODULE, board); e;
       e = vcm_module_find(FPGA_TP1_VCM_MODULE, e)) {
    if (e->user_word == 0 ||
        vt3741_get_current_module_number(FPGA3741_TYPE, FPGA3741_VARIANT, VT3741_MODULE_SLOT(e->user_word)) != number)
      continue;
    r->module = e;
    r->version = vcm_module_find(FPGA_TP1_VCM_VERSION, e);
    r->memory = vcm_module_find(FPGA_TP1_VCM_MEMORY, e);
    return r->version && r->memory ? 0 : -1;
  }
  return -1;
}

/* Sends the upper half first, each half bit-mirrored within its bytes: 0x01020304 goes out as
   0x8040, then 0xC020. */
static void config_word(uint32_t address, uint32_t word) {
  fpga_wr(address, FPGA3741_CONFIG_PORT, fpga_tp1_program_swapbits((uint16_t)(word >> 16)));
  fpga_wr(address, FPGA3741_CONFIG_PORT, fpga_tp1_program_swapbits((uint16_t)word));
}

/* 0, or -1 after the failure's end. */
static int sram_program(uint32_t address, const uint8_t *image, uint32_t size, uint32_t header) {
  const int number = fpga_module_number(address);
  msg_info_printf(FPGA_TP1_MSG_MODULE, 317, "fpga_tp1_program (Module %d): Programming FPGA ...", number);
  struct registry reg;
  /* Looked up before the reset, so a module missing from the registry fails with its running
     application untouched. */
  if (find_registry(address, &reg) != 0) {
    FPGA_FAIL(300, "fpga_tp1_program (Module %d): FPGA module type 1 not found!", number);
    return -1;
  }
  /* The registry is emptied before the FPGA is reset. If a later step fails, it already says that
     no application is loaded instead of naming the old one. */
  if (write_record(reg.memory, "No FPGA application loaded.", 0, 0) != 0) {
    FPGA_FAIL(15, "fpga_3741_program: Memory allocation error.");
    return -1;
  }
  vcm_module_status_set(reg.module, 2);
  vcm_version_update(reg.version, 0, 0, 0, 0, 0, 0);
  fpga_wr(address, FPGA3741_RESET, FPGA3741_RESET_ASSERT);
  fpga_wr(address, FPGA3741_RESET, FPGA3741_RESET_RELEASE);
  const uint64_t start = fpga_tp1_ticks();
  /* The configuration port takes data once the FPGA reports ready after its reset; the wait is
     limited to a second. */
  while (!(fpga_rd(address, FPGA3741_STATUS) & FPGA3741_ST_READY)) {
    if (fpga_tp1_seconds_since(start) > READY_WAIT_S) {
      FPGA_FAIL(301, "fpga_tp1_program (Module %d): FPGA module type 1 is not responding! Hardware reset failed.",
                number);
      return -1;
    }
  }
  config_word(address, header);
  /* Checked right after the header word and before the stream, so a header the FPGA does not
     accept stops the load early. */
  if (!(fpga_rd(address, FPGA3741_STATUS) & FPGA3741_ST_CONFIG_MODE)) {
    FPGA_FAIL(331,
              "fpga_tp1_program (Module %d): FPGA is in wrong Mode (not-Configuration). Perhaps you tried to download "
              "a bitstream, which was not built for the hardware platform you use. Programming failed.",
              number);
    return -1;
  }
  /* Big-endian words; a last word cut short by the size takes 0xFF, as the flash pads. */
  for (uint64_t k = 0; k < size; k += 4) {
    uint32_t w = 0;
    /* Six bytes 01 to 06 make 0x01020304 and 0x0506FFFF. The bound is tested byte by byte, so
       nothing is read past the image. */
    for (unsigned b = 0; b < 4; ++b) w = w << 8 | (k + b < size ? image[k + b] : 0xFFu);
    config_word(address, w);
  }
  fpga_tp1_busy_wait(LOAD_SETTLE_S);
  uint32_t k = 0;
  while (k < DONE_POLLS && !(fpga_rd(address, FPGA3741_STATUS) & FPGA3741_ST_DONE)) ++k;
  /* All 255 status reads passed without DONE, so the FPGA did not start from the data it was
     given. */
  if (k == DONE_POLLS) {
    FPGA_FAIL(308, "fpga_tp1_program (Module %d): Programming of FPGA failed!", number);
    return -1;
  }
  vcm_module_status_set(reg.module, 1);
  const uint32_t fw = fpga_rd32(address, FPGA3741_FW_ID);
  /* Splits the 14-bit framework family into its upper 6 and lower 8 bits, followed by revision and
     sub-revision. */
  vcm_version_update(reg.version, (fw >> 24) & 0x3Fu, (fw >> 16) & 0xFFu, (fw >> 8) & 0xFFu, fw & 0xFFu, 0, 0);
  char name[256];
  uint32_t id[2];
  /* Name and ID are read from the FPGA just started, so the record shows what is really running. */
  fpga_tp1_get_appl_id_string(address, name);
  fpga_tp1_get_appl_id(address, id);
  if (write_record(reg.memory, name, id[1], id[0]) != 0) {
    FPGA_FAIL(15, "fpga_3741_program: Memory allocation error.");
    return -1;
  }
  msg_info_printf(FPGA_TP1_MSG_MODULE, 319, "fpga_tp1_program (Module %d): Programming of FPGA successful!", number);
  return 0;
}

/* Looks for the identification word of the module's slot in the list passed with the bitstream. A
   null or empty list accepts nothing. */
static int hw_id_accepted(uint32_t address, const fpga_tp1_program_struct *p) {
  const uint16_t id = vt3741_IO_cfg_section[ZPR_VT3741_IO_CPU + VT3741_MODULE_SLOT(address)];
  const uint32_t *ids = (const uint32_t *)(uintptr_t)p->hw_ids;
  for (uint32_t k = 0; ids && k < p->hw_id_count; ++k)
    if (ids[k] == id) return 1;
  return 0;
}

/* An expression rather than an if statement, so it can stand before or after an else without
   braces. */
#define REPORT(flags, number, ...) \
  ((flags)&FPGA_TP1_VERBOSE ? (void)msg_info_printf(FPGA_TP1_MSG_MODULE, number, __VA_ARGS__) : (void)0)

void fpga_tp1_program(uint32_t address, const fpga_tp1_program_struct *p) {
  const uint32_t flags = p->flags;
  const int number = fpga_module_number(address);
  REPORT(flags, 312, "fpga_tp1_program (Module %d): Compress: %u; SRAM: %u; FLASH: %u", number,
         (unsigned)(flags >> 2 & 1u), (unsigned)(flags >> 1 & 1u), (unsigned)(flags & 1u));
  if (!fpga_tp1_is_module(address)) {
    FPGA_FAIL(300, "fpga_tp1_program (Module %d): FPGA module type 1 not found!", number);
    return;
  }
  /* FPGA_TP1_NO_CHECKS skips the format and hardware comparison below; the module check above and
     the size checks still apply. */
  if (!(flags & FPGA_TP1_NO_CHECKS)) {
    if (p->format_version != 2 || p->format_subversion > 1) {
      FPGA_FAIL(333,
                "fpga_tp1_program (Module %d): The model ini-File you use is incompatible to the Torlib Version you "
                "use!",
                number);
      return;
    }
    if (!hw_id_accepted(address, p)) {
      FPGA_FAIL(332, "fpga_tp1_program (Module %d): The model ini-File you use is incompatible to your Hardware!",
                number);
      return;
    }
  }
  /* The sizes before any byte of the stream is read or memory taken for it. */
  const int packed = (flags & FPGA_TP1_COMPRESS) != 0;
  switch (fpga_stream_check(p->bitstream_size, p->image_size, packed, FPGA3741_FLASH_SIZE, HEADER_BYTES)) {
    case FPGA_STREAM_OK: break;
    case FPGA_STREAM_BAD_SIZE:
      FPGA_FAIL(329, "fpga_tp1_program (Module %d): Invalid Size of decompressed Bitstream entered!", number);
      return;
    default:
      FPGA_FAIL(320, "fpga_tp1_program (Module %d): Bitstream of %lu bytes does not fit the module flash of %lu bytes!",
                number, (unsigned long)p->image_size, (unsigned long)FPGA3741_FLASH_SIZE);
      return;
  }
  if (packed) REPORT(flags, 313, "fpga_tp1_program (Module %d): DeCompressing Bitstream ...", number);
  fpga_stream stream;
  /* The sizes have passed above, so what is left to fail here is memory or the unpacking itself,
     and the default case can report the unpacked byte count. */
  switch (fpga_stream_prepare((const uint8_t *)(uintptr_t)p->bitstream, p->bitstream_size, p->image_size, packed,
                              FPGA3741_FLASH_SIZE, HEADER_BYTES, &stream)) {
    case FPGA_STREAM_OK: break;
    case FPGA_STREAM_NO_MEMORY: FPGA_FAIL(15, "fpga_tp1_program Memory allocation error."); return;
    default:
      FPGA_FAIL(330, "fpga_tp1_program (Module %d): DeCompressing of Bitstream failed! %ld bytes of %lu unpacked.",
                number, (long)stream.unpacked_bytes, (unsigned long)p->image_size);
      return;
  }
  if (packed) REPORT(flags, 314, "fpga_tp1_program (Module %d): DeCompressing of Bitstream successful!", number);
  else REPORT(flags, 315, "fpga_tp1_program (Module %d): No DeCompression of Bitstream selected!", number);
  const uint8_t *image = stream.image;
  uint8_t *unpacked = stream.unpacked;

  if (flags & FPGA_TP1_FLASH) {
    const uint64_t erase = (uint64_t)p->image_size + ERASE_EXTRA;
    /* Capped at the flash size, since the extra 0x404 bytes could reach past its end: an image of
       0x10000 bytes asks for 0x10404. */
    const uint32_t erase_size = erase > FPGA3741_FLASH_SIZE ? FPGA3741_FLASH_SIZE : (uint32_t)erase;
    msg_info_printf(FPGA_TP1_MSG_MODULE, 323, "fpga_tp1_program (Module %d): Erasing flash memory ...", number);
    /* The order matters: the reset brings the flash to a known state, and a block has to be
       unlocked before its erase can succeed. */
    fpga_tp1_flsh_rst(address);
    fpga_tp1_flsh_unlock(address, erase_size);
    fpga_tp1_flsh_erase(address, erase_size, flags);
    REPORT(flags, 324, "fpga_tp1_program (Module %d): Erasing of flash memory finished!", number);
    REPORT(flags, 318, "fpga_tp1_program (Module %d): Programming Flash ...", number);
    flash_program(address, image, p->image_size, p->header_word, flags);
    msg_info_printf(FPGA_TP1_MSG_MODULE, 327, "fpga_tp1_program (Module %d): Programming of Flash Succeeded!", number);
  } else REPORT(flags, 328, "fpga_tp1_program (Module %d): Programming of Flash not executed!", number);

  if (flags & FPGA_TP1_SRAM) {
    /* Runs after the flash work and uses the same image, so the unpacked copy has to live until
       here and is released on both ways out. */
    if (sram_program(address, image, p->image_size, p->header_word) != 0) {
      free(unpacked);
      return;
    }
  } else REPORT(flags, 316, "fpga_tp1_program (Module %d): No programming of FPGA selected!", number);
  free(unpacked);
}

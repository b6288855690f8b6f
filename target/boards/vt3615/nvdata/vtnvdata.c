/* Non-volatile data in the NVDA block. The section is kept in RAM as the bytes it has in
 * flash (big-endian fields, item data in memory order), so that the CRC over the image and
 * the CRC over the flash read back are the same computation. */
#include "vtnvdata.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vtcrc.h"
#include "vtflash.h"
#include "vtflash_cmd.h"
#include "vtflash_port.h"
#include "vtvcm.h"

/* Keeps named data items in a section of the NVDA flash block and takes them through rounds of
   reading, writing and transfer. vtnvdata_init opens the stored section or allocates a block;
   vtnvdata_read then delivers a stored item or its default, and a default reserves room for a new
   entry. The first vtnvdata_write sets up a RAM image of the section, further writes fill it, and
   vtnvdata_flashtransfer programs it with a new header and CRC. vtnvdata_reinit starts the next
   round. The calls share one handle, whose phase enforces this order and whose state says whether
   the stored contents can be used. */
#define MODULE 5
#define SECTION_OFFSET 0x60u
#define FIRST_ENTRY_OFFSET 0x78u
/* An entry starts with 10 name bytes and a 16-bit big-endian length, 12 bytes together; its data
   follows, filled up to a multiple of 4. */
#define ENTRY_HEAD 12u
#define FORMAT_MAJOR 1u
#define FORMAT_MINOR 0u
#define VCM_ID 4388
#define VCM_STRUCTURE_ID 4389
#define VCM_PARENT VTFLASH_VCM_PARENT

/* Weak, so the module links without the message functions; each call tests the pointer first. */
extern int msg_error_printf(int module, int number, const char *format, ...) __attribute__((weak, format(printf, 3, 4)));
extern int msg_warning_printf(int module, int number, const char *format, ...)
    __attribute__((weak, format(printf, 3, 4)));

VTNVDataHandle VTNVDataHandleVar;
static VTNVDataHandle *const nv = &VTNVDataHandleVar;

static void warning(int number, const char *text) {
  if (msg_warning_printf) msg_warning_printf(MODULE, number, "%s", text);
}

/* A code of 0 or more is formatted into the text; a negative one, such as the -1 of callers
   without a code, prints the text as it stands. The program ends either way, so callers need no
   error path. */
__attribute__((noreturn)) static void fatal(int number, const char *text, int code) {
  if (msg_error_printf) {
    if (code >= 0) msg_error_printf(MODULE, number, text, code);
    else msg_error_printf(MODULE, number, "%s", text);
  }
  exit(1);
}

/* An entry once, below its parent when the parent is registered. */
static void vcm(int32_t id, int32_t parent, const char *name, unsigned major, unsigned minor, unsigned sub) {
  if (vcm_module_find(id, NULL)) return;
  const vcm_module_descriptor_struct *e =
      vcm_module_register(id, vcm_module_find(parent, NULL), name, major, minor, sub, VCM_TYPE_RELEASE, 0, 0, 0, 0);
  if (!e) {
    if (msg_error_printf) msg_error_printf(MODULE, 15, "Memory allocation error.");
    exit(1);
  }
}

void vtnvdata_vcm_register(void) { vcm(VCM_ID, VCM_PARENT, "Non-volatile Data Module", 1, 0, 3); }

/* Rounds up to a multiple of 4: 5 gives 8, 8 stays 8. Lengths above 0xFFFFFFFC would wrap to 0;
   the limit of 0xFFFF in vtnvdata_read and vtnvdata_write keeps them out of the section. */
static uint32_t padded(uint32_t length) { return (length + 3u) & ~3u; }
static uint32_t block_payload(void) { return vtflash_block_size() - VTFLASH_HEADER_SIZE; }

/* Bytes of flash in their flash order; the chip's result. */
static int flash_bytes(uint32_t address, uint32_t length, uint8_t *out) {
  uint32_t w[16];
  for (uint32_t done = 0; done < length;) {
    /* At most 16 words a turn, the rest rounded up to whole words: 70 bytes take 16 words, then 2,
       of which the last 2 bytes are dropped. */
    const uint32_t words = (length - done + 3u) / 4u > 16u ? 16u : (length - done + 3u) / 4u;
    const int rc = vtflash_block_read32(address + done, words, w);
    if (rc) return rc;
    /* The first byte in flash is the top byte of its word, so shifting by 24, 16, 8 and 0 gives
       flash order whatever the host's byte order. */
    for (uint32_t i = 0; i < words && done < length; ++i)
      for (unsigned k = 0; k < 4 && done < length; ++k) out[done++] = (uint8_t)(w[i] >> (24 - 8 * k));
  }
  return 0;
}

static void read_or_die(uint32_t address, uint32_t length, uint8_t *out) {
  const int rc = flash_bytes(address, length, out);
  if (rc) fatal(550, "VtNVData: Flash read access failed (error: %d)", rc);
}

/* Whether a header whose CRC holds describes the bytes it covers: its entries from the
 * first place on, as many as it counts, ending at its size. A CRC proves only that the
 * bytes are as written; a section whose header says otherwise would be rewritten from the
 * wrong place and lose its items. */
static int header_describes_section(const VTNVDataHeader *h) {
  if (h->size < VTNVDATA_HEADER_SIZE || h->size % 4u || h->first_entry != nv->section + VTNVDATA_HEADER_SIZE)
    return 0;
  uint32_t at = VTNVDATA_HEADER_SIZE;
  for (uint32_t i = 0; i < h->count; ++i) {
    /* The offset stays at or below the size, so these unsigned subtractions cannot wrap. An entry
       with 5 data bytes advances it by 12 + 8 = 20. */
    if (h->size - at < ENTRY_HEAD) return 0;
    uint8_t head[ENTRY_HEAD];
    read_or_die(nv->section + at, ENTRY_HEAD, head);
    const uint32_t length = (uint32_t)head[10] << 8 | head[11];
    if (h->size - at - ENTRY_HEAD < padded(length)) return 0;
    at += ENTRY_HEAD + padded(length);
  }
  /* Bytes left over after the counted entries also fail the check, since count and size then
     disagree. */
  return at == h->size;
}

/* The stored header's checks; the state they leave. The format is not checked again on
 * a re-initialisation. */
static void header_check(int check_format) {
  uint8_t b[VTNVDATA_HEADER_SIZE];
  nv->state = VTNVDATA_VALID;
  read_or_die(nv->section, sizeof b, b);
  vtnvdata_header_decode(b, &nv->header);
  const VTNVDataHeader *h = &nv->header;
  if (h->crc == VTFLASH_NONE && h->first_entry == VTFLASH_NONE) {
    /* Allocated but never transferred: an empty section, used as a new one. */
    nv->state = VTNVDATA_NO_SECTION;
    return;
  }
  /* The order of the tests matters: the size is bounded before it sets the length of the CRC run,
     and the entries are walked once the CRC holds. The CRC starts at byte 4 because the first word
     is the CRC itself. */
  if (h->size > block_payload() || h->size < 4u || vtflash_crc_generation(nv->section + 4u, h->size - 4u) != h->crc ||
      !header_describes_section(h)) {
    warning(550, "VtNVData: Corrupt NVData section found. Default values are used.");
    nv->state = VTNVDATA_UNUSABLE;
  }
  /* Format 1.0 and lower ones pass; 1.1 and 2.0 do not. */
  if (check_format && (h->major > FORMAT_MAJOR || (h->major == FORMAT_MAJOR && h->minor > FORMAT_MINOR))) {
    warning(552, "VtNVData: Unknown NVData section format found. Default values are used.");
    nv->state = VTNVDATA_UNUSABLE;
  }
}

static void new_section(void) {
  /* The first entry lies 0x78 - 0x60 = 24 bytes into the section. The CRC stays 0 until the
     transfer computes it. */
  nv->header = (VTNVDataHeader){.first_entry = nv->section - SECTION_OFFSET + FIRST_ENTRY_OFFSET,
                                .size = VTNVDATA_HEADER_SIZE,
                                .major = FORMAT_MAJOR,
                                .minor = FORMAT_MINOR,
                                .type = 15};
  /* The size the section will have after the transfer; reads that fall back to a default add to
     it. */
  nv->reserved = VTNVDATA_HEADER_SIZE;
  nv->count = 0;
}

/* The directory of the stored entries, walked no further than the section's end whatever
 * the count says. */
static void directory_build(void) {
  const VTNVDataHeader *h = &nv->header;
  nv->reserved = h->size;
  nv->count = h->count;
  nv->directory_count = 0;
  /* An allocation of 0 elements may return NULL, which would look like a lack of memory, so an
     empty section still asks for one. */
  nv->directory = calloc(h->count ? h->count : 1u, sizeof *nv->directory);
  if (!nv->directory) fatal(552, "VtNVData: Memory allocation error", -1);
  const uint32_t end = nv->section + h->size;
  uint32_t at = h->first_entry;
  for (uint16_t i = 0; i < h->count; ++i) {
    if (at < nv->section + VTNVDATA_HEADER_SIZE || at > end || end - at < ENTRY_HEAD) break;
    uint8_t head[ENTRY_HEAD];
    read_or_die(at, ENTRY_HEAD, head);
    const uint32_t length = (uint32_t)head[10] << 8 | head[11];
    if (end - at - ENTRY_HEAD < padded(length)) break;
    VTNVDataDirEntry *d = &nv->directory[nv->directory_count++];
    memcpy(d->name, head, VTNVDATA_NAME_MAX);
    d->name[VTNVDATA_NAME_MAX] = 0;
    /* Relative to the first entry, because vtnvdata_read adds header.first_entry back. */
    d->offset = at - h->first_entry;
    at += ENTRY_HEAD + padded(length);
  }
}

static void section_open(int check_format) {
  nv->state = VTNVDATA_NO_SECTION;
  const uint32_t block = VTFLASH_HANDLE.nvdata;
  if (block != VTFLASH_NONE && block != 0) {
    nv->section = block + SECTION_OFFSET;
    header_check(check_format);
  }
}

static void section_prepare(void) {
  if (nv->state == VTNVDATA_NO_SECTION) {
    /* The block is allocated at opening, before an item is written, since new_section derives its
       addresses from it. A result of 0 means failure. */
    const uint32_t block = vtflash_chain_malloc(&VTFLASH_HANDLE, VTFLASH_HANDLE.payload, VTFLASH_TAG_NVDA, 0, 0);
    if (!block) {
      vtflash_error_handler();
      exit(1);
    }
    nv->section = block + SECTION_OFFSET;
    new_section();
  } else if (nv->state == VTNVDATA_VALID) {
    directory_build();
  } else {
    /* In this state reads hand out defaults, while writes and transfers return without effect. */
    warning(551, "VtNVData: To save new NVData values, please clear NVData section first.");
  }
}

void vtnvdata_init(void) {
  /* A repeated call must not discard a round in progress. */
  if (nv->initialised) return;
  *nv = (VTNVDataHandle){.phase = VTNVDATA_READING};
  section_open(1);
  vcm(VCM_STRUCTURE_ID, VCM_ID, "Dataset Flash Structure", 1, 0, 0);
  section_prepare();
  nv->initialised = 1;
}

static void check_initialised(void) {
  if (!nv->initialised) fatal(560, "VtNVData: The module wasn't initialized.", -1);
}

/* The name as stored: up to 10 characters padded with spaces. */
static void stored_name(const char *name, char out[VTNVDATA_NAME_MAX + 1]) {
  const size_t n = strlen(name);
  /* Checked before the copy, which would otherwise run past the buffer. */
  if (n > VTNVDATA_NAME_MAX) fatal(559, "VtNVData: Only 10 characters for dataname length allowed.", -1);
  /* Comparisons cover all 10 characters, so "abc" is stored and looked up as "abc" and seven
     spaces. */
  memset(out, ' ', VTNVDATA_NAME_MAX);
  memcpy(out, name, n);
  out[VTNVDATA_NAME_MAX] = 0;
}

static const VTNVDataDirEntry *directory_find(const char *padded_name) {
  for (uint16_t i = 0; i < nv->directory_count; ++i)
    if (memcmp(nv->directory[i].name, padded_name, VTNVDATA_NAME_MAX) == 0) return &nv->directory[i];
  return NULL;
}

/* Returns 0 when the destination was filled from flash and 1 when it got the default. A default
   also reserves an entry, which a write of the same name has to fill before the transfer. Read a
   missing name once per round: the directory does not learn of it, so a second read reserves a
   second place. */
int vtnvdata_read(const char *name, void *destination, uint32_t length, const void *default_value) {
  check_initialised();
  if (nv->phase != VTNVDATA_READING) fatal(561, "VtNVData: Invalid sequence of accesses to NVData section.", -1);
  char key[VTNVDATA_NAME_MAX + 1];
  stored_name(name, key);
  const VTNVDataDirEntry *d = nv->state == VTNVDATA_VALID ? directory_find(key) : NULL;
  if (d) {
    const uint32_t at = nv->header.first_entry + d->offset;
    uint8_t head[ENTRY_HEAD];
    read_or_die(at, ENTRY_HEAD, head);
    if (((uint32_t)head[10] << 8 | head[11]) != length)
      fatal(553, "VtNVData: Data which should be read and stored data differ in length.", -1);
    read_or_die(at + ENTRY_HEAD, length, destination);
    return 0;
  }
  memcpy(destination, default_value, length);
  /* Summed in 64 bits so that the total cannot wrap below the limit. From 24 reserved bytes, a
     5-byte item leads to 24 + 12 + 8 = 44. The length limit comes from the two-byte length field. */
  const uint64_t reserved = (uint64_t)nv->reserved + ENTRY_HEAD + padded(length);
  if (length > 0xFFFFu || reserved > block_payload())
    fatal(558, "VtNVData: Required size of non-volatile data exceeds size of NVData section.", -1);
  nv->reserved = (uint32_t)reserved;
  ++nv->count;
  return 1;
}

/* An entry of the image by name: the stored ones and those appended in this round. */
static uint8_t *image_find(const char *key) {
  uint32_t at = VTNVDATA_HEADER_SIZE;
  while (at + ENTRY_HEAD <= nv->image_size) {
    uint8_t *e = nv->image + at;
    const uint32_t next = at + ENTRY_HEAD + padded((uint32_t)e[10] << 8 | e[11]);
    if (next > nv->image_size) break; /* an entry running past the section is no entry */
    if (memcmp(e, key, VTNVDATA_NAME_MAX) == 0) return e;
    at = next;
  }
  return NULL;
}

static void image_begin(void) {
  /* From here on reads are refused, because the image gets the size reserved so far and does not
     grow. */
  nv->phase = VTNVDATA_WRITING;
  nv->image = calloc(nv->reserved, 1);
  if (!nv->image) fatal(552, "VtNVData: Memory allocation error", -1);
  nv->image_size = VTNVDATA_HEADER_SIZE;
  if (nv->state == VTNVDATA_VALID) {
    if (VTFlashGlobalInit == 1)
      while (vtflash_background_service() != 1) {
      }
    /* The stored section fits into the image: the reserved size began as header.size and reads
       only add to it. */
    const int rc = flash_bytes(nv->section, nv->header.size, nv->image);
    if (rc) fatal(550, "VtNVData: Flash read access failed (error: %d)", rc);
    nv->image_size = nv->header.size;
  }
}

void vtnvdata_write(const char *name, const void *source, uint32_t length) {
  check_initialised();
  if (nv->state == VTNVDATA_UNUSABLE) return;
  if (nv->phase == VTNVDATA_TRANSFERRED) fatal(561, "VtNVData: Invalid sequence of accesses to NVData section.", -1);
  char key[VTNVDATA_NAME_MAX + 1];
  stored_name(name, key);
  if (nv->phase == VTNVDATA_READING) image_begin();
  uint8_t *e = image_find(key);
  if (e) {
    /* Entries lie back to back, so a stored one is overwritten in place and must keep its length. */
    if (((uint32_t)e[10] << 8 | e[11]) != length)
      fatal(554, "VtNVData: Data which should be written and stored data differ in length.", -1);
    memcpy(e + ENTRY_HEAD, source, length);
    return;
  }
  const uint64_t size = (uint64_t)nv->image_size + ENTRY_HEAD + padded(length);
  /* There is room for what the reads reserved. An item that was not read first uses up another's
     share or ends the program here. */
  if (length > 0xFFFFu || size > nv->reserved)
    fatal(555, "VtNVData: Data to safe and data which has been read differ in length.", -1);
  e = nv->image + nv->image_size;
  memcpy(e, key, VTNVDATA_NAME_MAX);
  e[10] = (uint8_t)(length >> 8), e[11] = (uint8_t)length;
  memcpy(e + ENTRY_HEAD, source, length);
  /* The fill bytes are under the CRC and go to flash too, so they get a fixed value. */
  memset(e + ENTRY_HEAD + length, 0, padded(length) - length);
  nv->image_size = (uint32_t)size;
}

static void program_or_die(void) {
  uint32_t w[16];
  /* The header and the entries are multiples of 4 bytes, so the division loses nothing. An image
     of 100 bytes is 25 words, written as 16 and 9. */
  const uint32_t words = nv->image_size / 4u;
  for (uint32_t done = 0; done < words;) {
    const uint32_t n = words - done > 16u ? 16u : words - done;
    for (uint32_t i = 0; i < n; ++i) w[i] = vtnvdata_be32(nv->image + 4u * (done + i));
    const int rc = vtflash_block_write32(nv->section + 4u * done, n, w);
    if (rc) fatal(551, "VtNVData: Flash write access failed (error: %d)", rc);
    done += n;
  }
}

void vtnvdata_flashtransfer(void) {
  check_initialised();
  if (nv->state == VTNVDATA_UNUSABLE) return;
  if (nv->phase == VTNVDATA_READING) fatal(556, "VtNVData: Function vtnvdata_write() must be called at least one time.", -1);
  if (nv->phase == VTNVDATA_TRANSFERRED) fatal(557, "VtNVData: Function vtnvdata_flashtransfer() called more than one time.", -1);
  /* Each reserved entry must have been written by now. After defaults for two 5-byte items in a
     new section 64 bytes are reserved; with one of them written the image has 44, and the program
     ends. */
  if (nv->image_size != nv->reserved) fatal(555, "VtNVData: Data to safe and data which has been read differ in length.", -1);
  nv->phase = VTNVDATA_TRANSFERRED;
  if (VTFlashGlobalInit == 1)
    while (vtflash_background_service() != 1) {
    }
  nv->header.count = nv->count;
  nv->header.size = nv->image_size;
  nv->header.first_entry = nv->section + VTNVDATA_HEADER_SIZE;
  if (nv->state == VTNVDATA_VALID) {
    /* The old contents are cleared before the same addresses are programmed again. Success is
       judged by the error state afterwards. */
    vtflash_nvdata_clear(&VTFLASH_HANDLE);
    if (vtflash_cfg()->vtflash_error_state) {
      vtflash_error_handler();
      exit(1);
    }
  }
  vtnvdata_header_encode(&nv->header, nv->image);
  /* Needs the encoded header in place, as it covers the bytes from 4 on. The CRC word is left out
     and filled in next, which matches the range header_check verifies. */
  nv->header.crc = vtcrc_generation((uint32_t)(uintptr_t)(nv->image + 4), nv->image_size - 4u);
  vtnvdata_put32(nv->image, nv->header.crc);
  program_or_die();
  free(nv->directory);
  free(nv->image);
  /* The phase bars reads and writes until vtnvdata_reinit, so the released buffers are not used in
     between. */
  nv->directory = NULL, nv->image = NULL;
  nv->directory_count = 0;
}

void vtnvdata_reinit(void) {
  check_initialised();
  /* Before a transfer the call has no effect, so a started round is kept. Afterwards the section
     is opened from flash again, and the items just written become the stored ones. */
  if (nv->phase != VTNVDATA_TRANSFERRED) return;
  nv->phase = VTNVDATA_READING;
  section_open(0);
  section_prepare();
}

/* The recorder's interface: configuration header and variable table in slot 4 of the
 * HEAD block, and the 8-byte records of the stream. Lost values are marked by a record at
 * the start of the next unit filled, never in a unit the machine may be programming: the
 * unit that stopped recording because every unit was pending is already queued, so a mark
 * written over its last record could reach the flash or not, and the loss go unmarked.
 * Since no stored record is replaced, the mark counts the records refused, every one of
 * them, and nothing else. */
#include <stdlib.h>
#include <string.h>

#include "vtflash_port.h"
#include "vtflrec.h"
#include "vtvcm.h"

/* Sets up the flight recorder's flash areas, registers variables, and appends their values to the
   stream as two-word records. vtflrec_initialize must run first, since vtflrec_add_variable takes
   the table's address from the header it builds; until vtflrec_start has run, writes are refused.
   The typed writers pass raw bits to vtflrec_write, which runs write_locked under the flash lock.
   That function puts whatever a reader needs ahead of the value: the block's opening words, a mark
   for lost records, a new time base. The state handle, the last time base and the lost count are
   shared by these steps. */
#define MODULE 5
#define DEBUG_INFO 0x1u
#define VCM_ID 4612
#define VCM_PARENT VTFLASH_VCM_PARENT

extern int msg_error_printf(int module, int number, const char *format, ...) __attribute__((weak, format(printf, 3, 4)));
extern int msg_warning_printf(int module, int number, const char *format, ...)
    __attribute__((weak, format(printf, 3, 4)));
extern int msg_info_printf(int module, int number, const char *format, ...) __attribute__((weak, format(printf, 3, 4)));

uint32_t VtFlRecConfigHeader[32];
/* Indexed by id: ids begin at 1, so entry 0 stays unused and the array is one longer than the
   variable limit. */
VtFlRecVariableEntry VtFlRecInitTable[VTFLREC_VARIABLES + 1];
VtFlRecTimeStamp VTFlRecInitTbStamp, VTFlRecRefTbStamp, VTFlRecLastTbStamp;
uint32_t VtFlRecRTCStamp[2];
int VtFlRecInitDone, VtFlRecFirstCall;

static uint32_t lost_records; /* waiting for a unit to be marked in */
static int started;

/* A code of 0 or more makes text a format with one %d; a negative code prints text through "%s".
   The message function is a weak reference and may be null, but the exit happens either way. */
__attribute__((noreturn)) static void fatal(int number, const char *text, int code) {
  if (msg_error_printf) {
    if (code >= 0) msg_error_printf(MODULE, number, text, code);
    else msg_error_printf(MODULE, number, "%s", text);
  }
  exit(1);
}

__attribute__((noreturn)) static void flash_fatal(void) {
  vtflash_error_handler();
  exit(1);
}

static void info(int number, const char *text) {
  if ((vtflash_debug_flags() & DEBUG_INFO) && msg_info_printf) msg_info_printf(MODULE, number, "%s", text);
}

void vtflrec_vcm_register(void) {
  if (vcm_module_find(VCM_ID, NULL)) return;
  const vcm_module_descriptor_struct *e = vcm_module_register(VCM_ID, vcm_module_find(VCM_PARENT, NULL), "Flight Recorder",
                                                        2, 1, 1, VCM_TYPE_RELEASE, 0, 0, 0, 0);
  if (!e) {
    if (msg_error_printf) msg_error_printf(MODULE, 15, "Memory allocation error.");
    exit(1);
  }
}


/* Ticks since initialization plus the reference stamp, which vtflrec_initialize sets to 0. */
VtFlRecTimeStamp vtflrec_time_stamp(double t) {
  return vtflrec_stamp_since(vtflrec_absolute_stamp(t), VTFlRecInitTbStamp, VTFlRecRefTbStamp);
}

static uint32_t config_address(void) { return VTFLASH_HANDLE.flrec_head + VTFLREC_CONFIG_OFFSET; }

void vtflrec_initialize(uint32_t mode, uint32_t blocks) {
  if (VtFlRecInitDone) return;
  /* Set before the checks, so a second call returns at once, whatever mode or size it asks for. */
  VtFlRecInitDone = 1;
  if (mode > VTFLREC_RING) fatal(501, "Flight recorder init: illegal mode specified", -1);
  if (blocks < 4) fatal(506, "Flight recorder init: illegal number of blocks specified", -1);
  if (vtflash_board_recorder_old_layout())
    fatal(504, "Flight recorder init: old flight rec. data struct. found. First clear flash", -1);
  vtflash_handle_type *h = &VTFLASH_HANDLE;
  if (h->flrec_head == VTFLASH_NONE && !vtflash_chain_malloc(h, h->payload, VTFLASH_TAG_HEAD, 0, 0)) flash_fatal();
  /* The size counts only when the area is first allocated; an existing recording keeps its area. */
  if (h->data[VTFLREC_SLOT] == VTFLASH_NONE &&
      !vtflash_chain_malloc(h, blocks * h->payload, VTFLASH_TAG_DATA, VTFLREC_SLOT, 0))
    flash_fatal();
  uint32_t *c = VtFlRecConfigHeader;
  memset(c, 0, sizeof VtFlRecConfigHeader);
  c[0] = VTFLASH_FLREC_MAGIC;
  c[1] = config_address() + VTFLREC_TABLE_OFFSET;
  c[2] = h->data[VTFLREC_SLOT];
  c[5] = 2u << 16 | 1u;
  c[6] = 1u << 16;
  c[7] = mode;
  c[9] = VTFLREC_VERSION;
  uint32_t stored[32];
  int rc = vtflash_block_read32(config_address(), 32, stored);
  if (rc) fatal(500, "Flight recorder init: error during flash access (error: %d)", rc);
  if (stored[0] == VTFLASH_NONE) {
    if ((rc = vtflash_block_write32(config_address(), 32, c)))
      fatal(500, "Flight recorder init: error during flash access (error: %d)", rc);
  } else if (stored[0] == VTFLASH_FLREC_MAGIC) {
    if (stored[7] != mode) fatal(502, "Flight recorder init: it is illegal to mix modes. First clear flash", -1);
    if ((stored[9] & 0x00FFFF00u) > VTFLREC_VERSION)
      fatal(505, "Flight recorder init: unknown flight rec. data struct. found. First clear flash", -1);
  }
  if (!vtflash_flight_rec_init(h, &VTFlRecStateHandle)) flash_fatal();
  /* The clock stamps stay unset on this path; write_locked tests full before it uses them. */
  if (VTFlRecStateHandle.full) {
    if (msg_warning_printf) msg_warning_printf(MODULE, 500, "Flight recorder flash buffer is full");
    return;
  }
  VTFlRecRefTbStamp = (VtFlRecTimeStamp){0, 0};
  VTFlRecInitTbStamp = vtflrec_absolute_stamp(vtflash_time());
  vtflash_board_recorder_clock(VtFlRecRTCStamp);
  vtflash_board_recorder_lines();
  info(500, "Flight recorder init: initialization completed");
}



/* Searches the table from id 1 and returns 0 for a new entry, 4 for a name already stored with the
   same type, and 3 with id 0 when the table is full. Names are cut to VTFLREC_NAME_MAX characters,
   so two that differ only after that are one variable. */
int vtflrec_add_variable(const char *name, uint8_t type, uint8_t *id) {
  char wanted[VTFLREC_NAME_MAX + 1] = {0};
  strncpy(wanted, name, VTFLREC_NAME_MAX);
  const uint32_t table = VtFlRecConfigHeader[1];
  for (uint32_t i = 1; i <= VTFLREC_VARIABLES; ++i) {
    uint32_t w[32];
    /* An entry is 32 words, 128 bytes: id 3 lies at table + 256. */
    const uint32_t at = table + (i - 1u) * 128u;
    int rc = vtflash_block_read32(at, 32, w);
    if (rc) fatal(500, "Flight recorder init: error during flash access (error: %d)", rc);
    /* A written entry has 0 in this byte, so 0xFF means a free one. Entries are filled in order,
       so no later one can hold the name. */
    if (((w[0] >> 16) & 0xFFu) == 0xFFu) {
      vtflrec_entry_words(type, (uint8_t)i, wanted, w);
      if ((rc = vtflash_block_write32(at, 32, w)))
        fatal(500, "Flight recorder init: error during flash access (error: %d)", rc);
      VtFlRecInitTable[i] = (VtFlRecVariableEntry){.used = 0, .type = type, .id = (uint8_t)i};
      memcpy(VtFlRecInitTable[i].name, wanted, sizeof wanted);
      VTFlRecStateHandle.demand = (uint16_t)(VTFlRecStateHandle.demand + 2u);
      *id = (uint8_t)i;
      return 0;
    }
    char stored[VTFLREC_NAME_MAX + 1];
    vtflrec_entry_name(w, stored);
    if (strcmp(stored, wanted) != 0) continue;
    if ((uint8_t)(w[1] >> 24) != type)
      fatal(503, "Flight recorder add variable: variable already exists with different data type", -1);
    VtFlRecInitTable[i] = (VtFlRecVariableEntry){.used = 0, .type = type, .id = (uint8_t)i};
    memcpy(VtFlRecInitTable[i].name, wanted, sizeof wanted);
    VTFlRecStateHandle.demand = (uint16_t)(VTFlRecStateHandle.demand + 2u);
    *id = (uint8_t)i;
    return 4;
  }
  *id = 0;
  info(501, "Flight recorder add variable: cannot add more variables (table full)");
  return 3;
}

void vtflrec_start(void) {
  vtflash_command_init();
  started = 1;
  vtflash_board_interrupts_on();
  info(502, "Flight recorder start: flight recorder started");
}

static int put(VtFlRecState *s, uint32_t w0, uint32_t w1) {
  const uint32_t w[2] = {w0, w1};
  return vtflash_flight_rec_write32(s, 2, w);
}

static int at_block_start(const VtFlRecState *s) {
  return !s->full && s->offset == s->first_offset && s->word_position == 0;
}

/* Opens a block with the clock pair and the last time base, so its records can be dated without
   the block before. */
static int block_start(VtFlRecState *s) {
  const VtFlRecTimeStamp tb = VTFlRecLastTbStamp;
  const uint32_t w[4] = {VtFlRecRTCStamp[0], VtFlRecRTCStamp[1],
                         tb.high, vtflrec_timebase_word1(tb)};
  return vtflash_flight_rec_write32(s, 4, w);
}

static int block_start_if_reached(VtFlRecState *s) { return at_block_start(s) ? block_start(s) : 0; }


/* One record; a record that found no unit is counted for the next lost-values mark. */
static int record(VtFlRecState *s, uint32_t w0, uint32_t w1) {
  /* A record that just fills a block also makes the next block's opening words due, which
     block_start_if_reached writes at once. */
  const int rc = put(s, w0, w1);
  if (rc == VTFLREC_NOT_STORED) {
    ++lost_records;
    return VTFLREC_LOST;
  }
  return rc ? rc : block_start_if_reached(s);
}

static int write_locked(VtFlRecState *s, uint32_t id, uint32_t value) {
  if (s->full) return VTFLREC_FULL;
  const VtFlRecTimeStamp ts = vtflrec_time_stamp(vtflash_time());
  int rc;
  if (!VtFlRecFirstCall) {
    /* The block's own pair first, so that every block opens with it. */
    if (at_block_start(s) && (rc = block_start(s))) return rc == VTFLREC_NOT_STORED ? VTFLREC_LOST : rc;
    /* The kind replaces the top byte of the second clock word: 0x12345678 keeps 0x345678.
       VtFlRecFirstCall is set only once this is stored, so a failed attempt is repeated by the
       next write. */
    if ((rc = put(s, VtFlRecRTCStamp[0], (VtFlRecRTCStamp[1] & 0xFFFFFFu) | (uint32_t)VTFLREC_KIND_START << 24)))
      return rc == VTFLREC_NOT_STORED ? VTFLREC_LOST : rc;
    VtFlRecFirstCall = 1;
  }
  if ((rc = vtflash_flight_rec_exec_check(s))) return rc;
  if (at_block_start(s) && (rc = block_start(s))) return rc;
  if (lost_records && s->stop == VTFLREC_RUNNING) {
    const uint32_t n = lost_records;
    if ((rc = put(s, n, vtflrec_value_word1(VTFLREC_KIND_LOST, ts)))) {
      /* The mark was refused and this call's value goes with it: 5 waiting become 6. The count is
         cleared only after a mark is stored. */
      if (rc == VTFLREC_NOT_STORED) ++lost_records;
      return rc == VTFLREC_NOT_STORED ? VTFLREC_LOST : rc;
    }
    lost_records = 0;
    if ((rc = block_start_if_reached(s))) return rc;
  }
  const VtFlRecTimeStamp last = VTFlRecLastTbStamp;
  /* A value record carries only bits 30-7 of the low word, so a change in bit 31 or the high word
     needs a time-base record first. From 0x7FFFFF80 to 0x80000000 the 24-bit field falls from
     0xFFFFFF to 0, and only the new time base tells the two apart. */
  if (ts.high != last.high || (ts.low & 0x80000000u) != (last.low & 0x80000000u)) {
    VTFlRecLastTbStamp = (VtFlRecTimeStamp){ts.high, ts.low & 0x80000000u};
    rc = put(s, ts.high, vtflrec_timebase_word1(ts));
    if (rc == VTFLREC_NOT_STORED) {
      /* Put back so that the next write sees the change again and retries the time base; otherwise
         later values would be dated by the old one. */
      VTFlRecLastTbStamp = last;
      ++lost_records;
      return VTFLREC_LOST;
    }
    if (rc || (rc = block_start_if_reached(s))) return rc;
  }
  /* Id 3 at low word 0x480 gives 0x03000009, a step of 128 ticks. */
  return record(s, value, vtflrec_value_word1(id, ts));
}

int vtflrec_write(VtFlRecState *s, uint32_t id, const uint32_t *value) {
  /* Ids outside 1-250 would put a record kind into the top byte: nothing is recorded. */
  if (id == 0 || id > VTFLREC_VARIABLES || !started || !s->units) return VTFLREC_LOST;
  /* Held over the whole sequence, so another caller's records cannot come between a time base and
     its value. */
  vtflash_lock_t lock = vtflash_lock();
  const int rc = write_locked(s, id, *value);
  vtflash_unlock(lock);
  return rc;
}

int vtflrec_write_int32(uint32_t id, int32_t value) {
  uint32_t v;
  /* Copies the bits unchanged: -1 is stored as 0xFFFFFFFF. */
  memcpy(&v, &value, sizeof v);
  return vtflrec_write(&VTFlRecStateHandle, id, &v);
}

int vtflrec_write_float32(uint32_t id, float value) {
  uint32_t v;
  memcpy(&v, &value, sizeof v);
  return vtflrec_write(&VTFlRecStateHandle, id, &v);
}

/* The bus's board catalogue and the reader of board descriptions (cores and slots). */
#include "zpr_bus_desc.h"

#include <ctype.h>
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

/* The pattern holds just the id bits that tell the board type, with the rest 0, so it also serves
   as the id of a slot described by name alone. */
struct catalogue_row {
  const char *name;
  uint32_t pattern;
};

/* Indexed by board type; row 0 is the unknown board. */
static const struct catalogue_row catalogue[42] = {
    {"unknown", 0x00000000u}, {"VT6411", 0x10000000u}, {"VT6201", 0x20000000u},  {"VT6301", 0x30000000u},
    {"VT6211", 0x40000000u},  {"VT6202", 0x50000000u}, {"VT6401", 0x60000000u},  {"VT6221", 0x70000000u},
    {"VT6412", 0x80000000u},  {"VT6212", 0x90000000u}, {"VT6241", 0xA0000000u},  {"VT6441", 0xB0000000u},
    {"VT6203", 0xC0000000u},  {"VT6461", 0xD0000000u}, {"VT6430S", 0xF0000000u}, {"VT6430", 0xF0000000u},
    {"VT6420", 0xE0000000u},  {"VT6501", 0xE1000000u}, {"VT6511", 0xE2000000u},  {"VT6213", 0xE3000000u},
    {"VT6251", 0xE4000000u},  {"VT6242", 0xE5000000u}, {"VT6402", 0xE6000000u},  {"VT6302", 0xE7000000u},
    {"VT6403", 0xE8000000u},  {"VT6442", 0xE9000000u}, {"VT6521", 0xEA000000u},  {"VT6450", 0xED030000u},
    {"VT6471", 0xEC000000u},  {"VT6230", 0xED000000u}, {"VT6421", 0xED010000u},  {"VT6472", 0xED040000u},
    {"VT6473", 0xED050000u},  {"VT6231", 0xED060000u}, {"VT6204", 0xED080000u},  {"VT6222", 0xED090000u},
    {"VT6522", 0xED0C0000u},  {"VT6474", 0xED0A0000u}, {"VT6475", 0xED0D0000u},  {"VT6523", 0xED0F0000u},
    {"VT6404", 0xED0E0000u},  {"VT583", 0xED100000u},
};

/* Row numbers in the catalogue, which must move with the rows. Both rows share the pattern
   0xF0000000, so an id alone cannot tell these two boards apart. */
#define TYPE_VT6430S 14
#define TYPE_VT6430 15

/* Case does not matter. The search starts at row 1, so "unknown" is not accepted as a board name.
   A null name finds nothing, and either output may be null. */
int sim_xpb_catalogue_find(const char *name, int32_t *type, uint32_t *id_pattern) {
  for (int32_t t = 1; t < 42; ++t)
    if (name && strcasecmp(name, catalogue[t].name) == 0) {
      if (type) *type = t;
      if (id_pattern) *id_pattern = catalogue[t].pattern;
      return 0;
    }
  return -1;
}

const char *sim_xpb_catalogue_name(int32_t type) { return type >= 1 && type < 42 ? catalogue[type].name : NULL; }

/* The board's own identification: fields of the id register by its top nibble, then its
 * second nibble, then bits 16 to 23. */
int32_t sim_xpb_scan_type(uint32_t id) {
  /* A top nibble of 0 or a top byte of 0xFF means no board (-1), while an id that fits no row
     gives 0, the unknown board. */
  uint32_t top = id >> 28, top_byte = id >> 24;
  if (top == 0 || top_byte == 0xFFu) return -1;
  uint32_t key;
  /* The more crowded the id range, the more bits count. 0x1234ABCD is reduced to 0x10000000 and
     gives type 1, 0xE9000012 to 0xE9000000 and type 25, and 0xED030007 to 0xED030000 and type 27.
     The 0xED to 0xEF test must come first, or those ids would lose bits 16 to 23 in the last
     branch. */
  if (top_byte >= 0xEDu && top_byte <= 0xEFu) key = id & 0xFFFF0000u;
  else if (id < 0xE0000000u) key = id & 0xF0000000u;
  else if (top == 0xFu) key = 0xF0000000u;
  else key = id & 0xFF000000u;
  /* The first matching row wins, so an id of 0xF0000000 gives 14 and never 15; slot_item makes
     allowance for that. */
  for (int32_t t = 1; t < 42; ++t)
    if (catalogue[t].pattern == key) return t;
  return 0;
}

/* Must run before the first item is read: the items test given, the slot types and the wire
   string, and add to what is already there. The zeroed strings stand for no links, wires or units. */
void sim_bus_desc_init(struct sim_bus_desc *d) {
  memset(d, 0, sizeof *d);
  d->cores = 1;
  for (unsigned s = 0; s < 16; ++s) {
    d->slot[s].id = SIM_XPB_EMPTY_ID;
    d->slot[s].type = -1;
  }
}

/* Returns -1 so that callers can report and leave in one statement. The message is cut to the
   buffer, and a null or empty buffer just drops it. The attribute lets the compiler check the
   arguments against the format. */
static int fail(char *err, size_t len, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
static int fail(char *err, size_t len, const char *fmt, ...) {
  if (err && len) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(err, len, fmt, ap);
    va_end(ap);
  }
  return -1;
}

/* Splits at blanks and '=' into at most max words; -1 when there are more. */
static int split(char *text, char **words, int max) {
  /* Works in place: the words point into text, whose separators are overwritten with terminators,
     so text must be writable and outlive them. A '#' starts a comment even directly behind a word. */
  int n = 0;
  for (char *p = text;;) {
    while (*p == ' ' || *p == '\t' || *p == '=' || *p == '\r' || *p == '\n') ++p;
    if (!*p || *p == '#') return n;
    /* Tested only when a further word begins, so blanks or a comment after the last allowed word
       do no harm. */
    if (n == max) return -1;
    words[n++] = p;
    while (*p && *p != ' ' && *p != '\t' && *p != '=' && *p != '\r' && *p != '\n' && *p != '#') ++p;
    if (!*p) return n;
    if (*p == '#') {
      *p = 0;
      return n;
    }
    *p++ = 0;
  }
}

/* Base 0 takes decimal, 0x for hexadecimal and a leading 0 for octal, so "010" is 8. Signs are
   refused up front because strtoull would turn "-1" into a huge value instead of failing. Trailing
   characters and values above 32 bits fail too, and out is then left alone. */
static int number(const char *text, uint32_t *out) {
  if (!text || !*text || *text == '-' || *text == '+') return -1;
  char *end;
  errno = 0;
  unsigned long long v = strtoull(text, &end, 0);
  if (errno || *end || v > 0xFFFFFFFFull) return -1;
  *out = (uint32_t)v;
  return 0;
}

/* Takes the words after the optional "slot": slot number, board name or id, and at times an extra
   such as slave, unstable or a full id. A failed item leaves d unchanged, because the slot is
   built in a local and copied in at the end. */
static int slot_item(struct sim_bus_desc *d, char **w, int n, char *err, size_t len) {
  uint32_t slot, id;
  /* The rate is checked before the slot is stored, so a bad rate leaves nothing behind. The inner
     call with two words does the usual slot checks, after which the slot number can be parsed
     again in the same base without further tests. */
  if (n == 4 && strcasecmp(w[1], "VT6421") == 0 && strcasecmp(w[2], "drain") == 0) {
    uint32_t rate;
    if (number(w[3], &rate) != 0) return fail(err, len, "drain '%s' is not a number of stores a second", w[3]);
    if (slot_item(d, w, 2, err, len) != 0) return -1;
    d->slot[strtoul(w[0], NULL, 0)].drain = rate;
    return 0;
  }
  if (n < 2 || n > 3) return fail(err, len, "a slot needs a board name or an id register value");
  if (number(w[0], &slot) != 0 || slot > 15) return fail(err, len, "slot '%s' is not 0 to 15", w[0]);
  /* The given bits last as long as d does, so a slot described in one file cannot be described
     again by a later item or file. */
  if (d->given & (1u << slot)) return fail(err, len, "slot %u is described twice", (unsigned)slot);
  struct sim_bus_slot s = {SIM_XPB_EMPTY_ID, -1, 0, 0, 0, 0, 0};
  int32_t type;
  uint32_t pattern;
  /* The name is tried first; only a word that is not in the catalogue is read as an id value. */
  if (sim_xpb_catalogue_find(w[1], &type, &pattern) == 0) {
    s.type = type;
    s.id = pattern;
    if (n == 3 && strcasecmp(w[2], "slave") == 0) {
      if (strcasecmp(catalogue[type].name, "VT6442") != 0)
        return fail(err, len, "no slave processor model for %s", catalogue[type].name);
      s.slave = 1;
    } else if (n == 3 && strcasecmp(w[2], "unstable") == 0) {
      s.flags = 1;
    } else if (n == 3) {
      if (number(w[2], &id) != 0) return fail(err, len, "'%s' is not an id register value", w[2]);
      int32_t seen = sim_xpb_scan_type(id);
      /* An id starting with 0xF scans as VT6430S, so it must also be accepted for a board named
         VT6430. The type stays the named one, 15. */
      int fits = seen == type || (seen == TYPE_VT6430S && type == TYPE_VT6430);
      if (!fits) return fail(err, len, "id 0x%08X is not a %s", (unsigned)id, catalogue[type].name);
      s.id = id;
    }
    /* The scan tells a VT6430 from a VT6430S by bits 5 to 7 of its first registers. */
    if (type == TYPE_VT6430) s.reg0 = 0x20u;
  } else {
    if (n == 3) return fail(err, len, "unknown board '%s'", w[1]);
    if (number(w[1], &id) != 0) return fail(err, len, "unknown board '%s'", w[1]);
    s.id = id;
    /* A bare id is not refused when no row fits: the type is then 0 or -1, as the scan itself
       would report it. */
    s.type = sim_xpb_scan_type(id);
  }
  d->slot[slot] = s;
  d->given |= (uint16_t)(1u << slot);
  return 0;
}

/* "P = BOARD:Q": the board name as the launcher accepts it, ports 0 to 3. */
static int link_item(struct sim_bus_desc *d, char **w, int n, char *err, size_t len) {
  uint32_t port;
  if (n != 2 || number(w[0], &port) != 0 || port > 3)
    return fail(err, len, "a link needs a port 0 to 3 and board:port");
  /* The last colon splits name from port, as in "rack-2:1". A colon left in the name fails the
     character check below, and colon[2] must be the terminator, so the port is exactly one digit. */
  const char *colon = strrchr(w[1], ':');
  size_t name = colon ? (size_t)(colon - w[1]) : 0;
  if (!colon || name == 0 || name > 30 || colon[1] < '0' || colon[1] > '3' || colon[2])
    return fail(err, len, "link partner '%s' is not board:port (port 0 to 3)", w[1]);
  for (size_t i = 0; i < name; ++i) {
    char c = w[1][i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
          c == '.'))
      return fail(err, len, "link partner '%s' is not a board name", w[1]);
  }
  /* Describing the same port again replaces its partner without an error. */
  snprintf(d->link[port], sizeof d->link[port], "%s", w[1]);
  return 0;
}

/* "S.C": a slot 0 to 15 and a CAN channel 0 to 3. */
static int can_end(const char *text, unsigned *slot, unsigned *channel) {
  /* Filled only when something follows the channel: "3.1x" makes sscanf return 3 instead of 2 and
     is refused. */
  char extra;
  return sscanf(text, "%u.%u%c", slot, channel, &extra) == 2 && *slot <= 15 && *channel <= 3 ? 0 : -1;
}

static int can_item(struct sim_bus_desc *d, char **w, int n, char *err, size_t len) {
  unsigned s1, c1, s2, c2;
  if (n != 2 || can_end(w[0], &s1, &c1) != 0 || can_end(w[1], &s2, &c2) != 0)
    return fail(err, len, "a CAN wire is slot.channel = slot.channel (channels 0 to 3)");
  if (s1 != s2) return fail(err, len, "a CAN wire joins two channels of one board");
  if (c1 == c2) return fail(err, len, "a CAN wire needs two channels");
  /* The wires are kept as one string such as "3.0=3.1,5.2=5.3", where k wires have k-1 commas. The
     increment in the test below turns the commas into the number of wires present, so an item is
     refused once the limit is reached. An empty string skips the test. */
  unsigned wires = 0;
  for (const char *p = d->can_wires; *p; ++p) wires += *p == ',';
  if (d->can_wires[0] && ++wires >= SIM_BUS_CAN_WIRES) return fail(err, len, "at most %d CAN wires", SIM_BUS_CAN_WIRES);
  size_t at = strlen(d->can_wires);
  snprintf(d->can_wires + at, sizeof d->can_wires - at, "%s%u.%u=%u.%u", at ? "," : "", s1, c1, s2, c2);
  return 0;
}

/* "S.C": a slave on channel C of the VT6421 described in slot S. */
static int ecu_item(struct sim_bus_desc *d, char **w, int n, char *err, size_t len) {
  unsigned slot, channel;
  char extra;
  if (n != 1 || sscanf(w[0], "%u.%u%c", &slot, &channel, &extra) != 2 || slot > 15 || channel < 1 || channel > 2)
    return fail(err, len, "an ECU is slot.channel (channels 1 and 2)");
  int32_t type;
  /* The slot must already hold a VT6421, so the order of items matters: the board first, then its
     channels. */
  if (sim_xpb_catalogue_find("VT6421", &type, NULL) != 0 || d->slot[slot].type != type)
    return fail(err, len, "slot %u has no VT6421 (describe the board first)", slot);
  /* Channel 1 is bit 0 and channel 2 is bit 1. Clearing the Rendix text keeps the two kinds of
     slave exclusive on a channel; the later item wins, as it does in rendix_item. */
  d->slot[slot].ecu |= 1u << (channel - 1);
  d->rendix[slot][channel - 1][0] = 0;
  return 0;
}

/* "rendix S.C = UNIT": the unit's description is the rest of the line, checked by the
 * launcher against the unit's own parser. */
static int rendix_item(struct sim_bus_desc *d, const char *text, char *err, size_t len) {
  unsigned slot, channel;
  int at = 0;
  /* %n is not counted in the result, so two conversions could also mean that the '=' is missing;
     at, still 0 in that case, tells the difference. */
  if (sscanf(text, " %u.%u = %n", &slot, &channel, &at) != 2 || at == 0 || slot > 15 || channel < 1 || channel > 2)
    return fail(err, len, "a Rendix unit is 'rendix slot.channel = description' (channels 1 and 2)");
  const char *unit = text + at;
  size_t n = strlen(unit);
  while (n && isspace((unsigned char)unit[n - 1])) --n;
  if (n == 0) return fail(err, len, "the Rendix unit on %u.%u has no description", slot, channel);
  /* A text exactly as long as the buffer is refused as well, since the terminator needs the last
     byte. */
  if (n >= sizeof d->rendix[0][0]) return fail(err, len, "the Rendix unit's description is too long");
  int32_t type;
  if (sim_xpb_catalogue_find("VT6421", &type, NULL) != 0 || d->slot[slot].type != type)
    return fail(err, len, "slot %u has no VT6421 (describe the board first)", slot);
  memcpy(d->rendix[slot][channel - 1], unit, n);
  d->rendix[slot][channel - 1][n] = 0;
  d->slot[slot].ecu &= ~(1u << (channel - 1)); /* one process per channel: the unit's */
  return 0;
}

/* Handles one line or argument. The first word picks the reader, and an item without a known
   keyword is taken as a slot, so "3 = VT6450" means the same as "slot 3 = VT6450". Blank and
   comment-only lines succeed without changing anything. */
int sim_bus_desc_item(struct sim_bus_desc *d, const char *text, char *err, size_t err_len) {
  char copy[256];
  if (!text || strlen(text) >= sizeof copy) return fail(err, err_len, "item too long");
  while (isspace((unsigned char)*text)) ++text;
  /* Caught before the split, because the unit's description may itself hold blanks, '=' or '#',
     which split would treat as separators or a comment. */
  if (strncasecmp(text, "rendix", 6) == 0 && isspace((unsigned char)text[6]))
    return rendix_item(d, text + 6, err, err_len);
  strcpy(copy, text);
  /* Five words fit the longest item, "slot 3 = VT6421 drain 1000". */
  char *w[5];
  int n = split(copy, w, 5);
  if (n < 0) return fail(err, err_len, "too many words in '%s'", text);
  if (n == 0) return 0;
  if (strcasecmp(w[0], "cores") == 0) {
    uint32_t cores;
    if (n != 2 || number(w[1], &cores) != 0 || cores < 1 || cores > 4)
      return fail(err, err_len, "cores must be 1 to 4");
    d->cores = cores;
    return 0;
  }
  if (strcasecmp(w[0], "revision") == 0) {
    unsigned major, minor, sub;
    char extra;
    if (n != 2 || sscanf(w[1], "%u.%u.%u%c", &major, &minor, &sub, &extra) != 3 || major > 255 || minor > 255 ||
        sub > 255)
      return fail(err, err_len, "revision must be major.minor.sub");
    /* One byte per part and 15 in the lowest: 1.4.0 becomes 0x0104000F, the form of the registry's
       version words. Even 0.0.0 gives a value other than 0, which sim_scanner_firmware would take
       as no revision. */
    d->revision = major << 24 | minor << 16 | sub << 8 | 15u;
    return 0;
  }
  if (strcasecmp(w[0], "slot") == 0) return slot_item(d, w + 1, n - 1, err, err_len);
  if (strcasecmp(w[0], "link") == 0) return link_item(d, w + 1, n - 1, err, err_len);
  if (strcasecmp(w[0], "can") == 0) return can_item(d, w + 1, n - 1, err, err_len);
  if (strcasecmp(w[0], "ecu") == 0) return ecu_item(d, w + 1, n - 1, err, err_len);
  return slot_item(d, w, n, err, err_len);
}

/* Adds to d, which must already be initialised, and stops at the first bad line; the items before
   it stay in d. */
int sim_bus_desc_file(struct sim_bus_desc *d, const char *path, char *err, size_t err_len) {
  FILE *f = fopen(path, "r");
  if (!f) return fail(err, err_len, "%s: %s", path, strerror(errno));
  /* The item's reason gets its own buffer, so that it can be put behind the path and line number,
     as in "bus.txt:3: slot 4 is described twice". */
  char line[256], why[160];
  int rc = 0;
  for (unsigned no = 1; rc == 0 && fgets(line, sizeof line, f); ++no) {
    size_t len = strlen(line);
    /* fgets hands out a long line in pieces. Without this test the rest of such a line would be
       read as an item of its own. */
    if (len == sizeof line - 1 && line[len - 1] != '\n' && !feof(f)) {
      rc = fail(err, err_len, "%s:%u: line too long", path, no);
    } else if (sim_bus_desc_item(d, line, why, sizeof why) != 0) {
      rc = fail(err, err_len, "%s:%u: %s", path, no, why);
    }
  }
  /* fgets also returns null on a read error, so without this check a file read only in part would
     count as complete. */
  if (rc == 0 && ferror(f)) rc = fail(err, err_len, "%s: read error", path);
  fclose(f);
  return rc;
}

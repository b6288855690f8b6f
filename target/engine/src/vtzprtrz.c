/* The TRZ image reader. The image is outside input: every offset, count and name in it is
 * checked against the image and its own section before it is used, and a lookup keeps its
 * position in locals, so lookups from the background and the timer task may interleave. */
#include "vtzprtrz.h"

#include <limits.h>
#include <stdio.h>
#include <string.h>

const char *const vtzpr_trz_constant_names[VTZPR_TRZ_CONSTANT_COUNT] = {
    "ELEMENTS",        "GROUPS",        "FLAG_MASK",    "NODE_TYPE_MASK", "GROUP_LENGTH_MASK",
    "TRC_HEADER_SIZE", "TRC_INFO_SIZE", "MAGIC_NUMBER", "TRZ_VERSION"};

/* Built byte by byte, so it works at any alignment and host byte order: 01 02 00 00 gives 513. It
   does no bounds check; the caller must know that four bytes are there. */
static uint32_t le32(const uint8_t *p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

/* The low word comes first; memcpy carries the bit pattern over into the double without a numeric
   conversion. */
static double le_double(const uint8_t *p) {
  uint64_t u = (uint64_t)le32(p) | (uint64_t)le32(p + 4) << 32;
  double d;
  memcpy(&d, &u, sizeof d);
  return d;
}

/* Returns -1 so that callers can return it directly. It sets two values only; the rest of the
   record keeps the zeros written when the public function began. */
static int fail(vtzpr_trz_error *err, int status, int64_t v0, int64_t v1) {
  err->status = status;
  err->v[0] = v0;
  err->v[1] = v1;
  return -1;
}

int vtzpr_trz_constants_check(const vtzpr_trz_constants *k, const char **reason) {
  const char *why = NULL;
  /* Later code leans on these limits. The header must cover the word at byte 20 that the open
     reads, the length mask must stay clear of the array flag in bit 23, and separate bits for
     ELEMENTS and GROUPS let a listing select either kind alone. The first failed test supplies the
     reason. */
  if (k->info_size != VTZPR_TRZ_RECORD_SIZE) why = "TRC_INFO_SIZE must be 20";
  else if (k->header_size < VTZPR_TRZ_MIN_HEADER) why = "TRC_HEADER_SIZE must be 24 or more";
  else if (k->node_type_mask == 0 || k->node_type_mask > 0xFFu) why = "NODE_TYPE_MASK must select bits of the top byte";
  else if (k->flag_mask != 1u) why = "FLAG_MASK must be 1";
  else if (k->group_length_mask == 0 || k->group_length_mask > 0x7FFFFFu)
    why = "GROUP_LENGTH_MASK must select bits below bit 23";
  else if (k->elements == 0 || k->groups == 0 || (k->elements & k->groups) != 0)
    why = "ELEMENTS and GROUPS must be distinct bits";
  if (reason) *reason = why;
  return why ? -1 : 0;
}

int vtzpr_trz_open(vtzpr_trz *t, const uint8_t *image, size_t size, const vtzpr_trz_constants *k,
                   vtzpr_trz_error *err) {
  memset(err, 0, sizeof *err);
  /* Cleared first, with the image pointer set only after the last check: a failed open leaves it
     NULL, and lookups then answer that there is no image. */
  memset(t, 0, sizeof *t);
  if (vtzpr_trz_constants_check(k, &err->reason) < 0) return fail(err, VTZPR_TRZ_E_CONSTANTS, 0, 0);
  if (!image) return fail(err, VTZPR_TRZ_E_NO_IMAGE, 0, 0);
  if (size < k->header_size) return fail(err, VTZPR_TRZ_E_SHORT, (int64_t)size, k->header_size);
  uint32_t magic = le32(image);
  if (magic != k->magic) return fail(err, VTZPR_TRZ_E_MAGIC, magic, k->magic);
  uint32_t version = le32(image + 4);
  size_t w2 = le32(image + 8), w3 = le32(image + 12), w4 = le32(image + 16), w5 = le32(image + 20);
  /* The older layout has no sampling table. Setting sampling equal to nodes makes it an empty
     section, so the order check below serves both layouts. */
  if (version <= VTZPR_TRZ_LAST_VERSION_WITHOUT_SAMPLING) {
    t->sampling = t->nodes = w2;
    t->strings = w3;
    t->arrays = w4;
  } else {
    t->has_sampling = 1;
    t->sampling = w2;
    t->nodes = w3;
    t->strings = w4;
    t->arrays = w5;
  }
  /* This order is what keeps the later subtractions of section starts from wrapping below zero.
     Equal offsets are allowed and mean an empty section. The sampling table must hold whole
     records, so that a walk through it ends exactly at the node table. */
  if (!(k->header_size <= t->sampling && t->sampling <= t->nodes && t->nodes <= t->strings && t->strings <= t->arrays &&
        t->arrays <= size) ||
      (t->nodes - t->sampling) % VTZPR_TRZ_SAMPLING_SIZE != 0) {
    /* Filled by hand because fail() carries two values and this message prints five. */
    err->status = VTZPR_TRZ_E_SECTIONS;
    err->v[0] = (int64_t)t->sampling;
    err->v[1] = (int64_t)t->nodes;
    err->v[2] = (int64_t)t->strings;
    err->v[3] = (int64_t)t->arrays;
    err->v[4] = (int64_t)size;
    return -1;
  }
  /* The root is a group record at the start of the node table. */
  if (t->strings - t->nodes < VTZPR_TRZ_RECORD_SIZE || ((le32(image + t->nodes + 4) >> 24) & k->node_type_mask) != 0)
    return fail(err, VTZPR_TRZ_E_NO_ROOT, 0, 0);
  /* The image is borrowed, not copied, and must outlive t; the constants are copied. */
  t->image = image;
  t->size = size;
  t->magic = magic;
  t->version = version;
  t->k = *k;
  return 0;
}

/* ---- records, runs and names ------------------------------------------------------ */

typedef struct node {
  /* info packs three things: the type in the top byte, the array flag in bit 23 and a number below
     it. For a group that number counts the members and value is the image offset of the first. For
     an array element it selects the array description, while value is passed on as the address. */
  uint32_t name, info, value, offset, flags;
} node;

typedef struct run {
  /* A byte offset into the image, not a record index. */
  size_t first;
  uint32_t count;
} run;

/* Does no bounds check: at must come from the root checked in vtzpr_trz_open or from a run
   accepted by members_of. */
static void read_node(const vtzpr_trz *t, size_t at, node *n) {
  const uint8_t *p = t->image + at;
  n->name = le32(p);
  n->info = le32(p + 4);
  n->value = le32(p + 8);
  n->offset = le32(p + 12);
  n->flags = le32(p + 16);
}

/* Zero marks a group, and an element stores its data type plus one. With a type mask of 0xFF, info
   0x05800003 reads as type 5 (data type 4), array flag set, number 3. */
static uint32_t node_type(const vtzpr_trz *t, const node *n) { return (n->info >> 24) & t->k.node_type_mask; }
static int node_is_array(const vtzpr_trz *t, const node *n) { return ((n->info >> 23) & t->k.flag_mask) != 0; }

/* A group's members: a run of whole records inside the node table. */
static int members_of(const vtzpr_trz *t, const node *group, run *r, vtzpr_trz_error *err) {
  r->first = group->value;
  r->count = group->info & t->k.group_length_mask;
  /* An empty group passes whatever its first offset says, since no record of it will be read. */
  if (r->count == 0) return 0;
  /* The range tests come before the subtractions, which are unsigned and would wrap. The count is
     compared by division, so nothing can overflow. With a node table from 1000 to 1100 and 20-byte
     records, a run at 1040 has 60 bytes left: 3 members pass, 4 fail. */
  if (r->first < t->nodes || r->first > t->strings || (r->first - t->nodes) % VTZPR_TRZ_RECORD_SIZE != 0 ||
      r->count > (t->strings - r->first) / VTZPR_TRZ_RECORD_SIZE)
    return fail(err, VTZPR_TRZ_E_READ, group->value, 0);
  return 0;
}

/* A name inside the string table: its first byte and the bytes up to the table's end. */
static int name_start(const vtzpr_trz *t, uint32_t offset, const char **name, size_t *room, vtzpr_trz_error *err) {
  /* Success means at least one readable byte, not a terminated name; finding the terminator is
     left to the caller. */
  if (offset >= t->arrays - t->strings) return fail(err, VTZPR_TRZ_E_READ, offset, 0);
  *name = (const char *)t->image + t->strings + offset;
  *room = t->arrays - t->strings - offset;
  return 0;
}

/* A whole name: it must end inside the string table. */
static int name_whole(const vtzpr_trz *t, uint32_t offset, const char **name, size_t *len, vtzpr_trz_error *err) {
  size_t room;
  if (name_start(t, offset, name, &room, err) < 0) return -1;
  /* The search stops at the table's end, so an unterminated last name is an error and not a read
     into the array section. */
  const char *end = memchr(*name, 0, room);
  if (!end) return fail(err, VTZPR_TRZ_E_READ, offset, 0);
  *len = (size_t)(end - *name);
  return 0;
}

/* Node name against one component (comp_len bytes, where "//" stands for one '/'),
 * bytewise unsigned: -1, 0 or 1 as the name is below, equal to or above it. */
static int compare_name(const vtzpr_trz *t, uint32_t offset, const char *comp, size_t comp_len, int *result,
                        vtzpr_trz_error *err) {
  const char *name;
  size_t room;
  if (name_start(t, offset, &name, &room, err) < 0) return -1;
  /* i walks the node name and j the component. They drift apart at a slash: for name "a/b" and
     component "a//b", after the match at 1 and 1 the next pair is 2 and 3. */
  size_t i = 0, j = 0;
  for (;;) {
    if (i >= room) return fail(err, VTZPR_TRZ_E_READ, offset, 0);
    unsigned char n = (unsigned char)name[i];
    /* With the component used up, the name is equal only if it ends here too; a longer name counts
       as above its own prefix. */
    if (j >= comp_len) {
      *result = n == 0 ? 0 : 1;
      return 0;
    }
    unsigned char c = (unsigned char)comp[j];
    if (n == 0) {
      *result = -1;
      return 0;
    }
    if (n != c) {
      *result = n > c ? 1 : -1;
      return 0;
    }
    ++i;
    /* The lookup splits the path at single slashes, so a slash inside a component is the first of
       a pair and both are stepped over. */
    j += c == '/' ? 2 : 1;
  }
}

/* ---- the lookup --------------------------------------------------------------------- */

enum want { WANT_GROUP, WANT_ELEMENT, WANT_LISTING };
/* The outcomes other than FOUND pick the caller's error: not found, an error during the search, or
   a path that cannot be listed. */
enum found { FOUND_NONE = 0, FOUND = 1, FOUND_MATCH_AT_END = 2, FOUND_ARRAY_FOR_LISTING = 3 };

/* An index demands an array, while without one scalars and arrays both fit. Group steps and
   listings accept only a group and ignore the index. */
static int fits(const vtzpr_trz *t, const node *n, int want, int has_index) {
  uint32_t type = node_type(t, n);
  if (want == WANT_ELEMENT) return type != 0 && (!has_index || node_is_array(t, n));
  return type == 0;
}

/* Binary search of one run. FOUND with the record, or how the search ended; -1 on a read
 * outside the image. */
static int search(const vtzpr_trz *t, const run *r, const char *comp, size_t comp_len, int want, int has_index,
                  node *out, vtzpr_trz_error *err) {
  /* Signed, so that an empty run gives hi = -1 and skips the loop. */
  long lo = 0, hi = (long)r->count - 1;
  int match_at_end = 0;
  while (lo <= hi) {
    long mid = lo + (hi - lo) / 2;
    node n;
    int c;
    read_node(t, r->first + (size_t)mid * VTZPR_TRZ_RECORD_SIZE, &n);
    if (compare_name(t, n.name, comp, comp_len, &c, err) < 0) return -1;
    /* Reset at each probe, so the mark survives only if the very last probe hit a group of this
       name in the run's last record. */
    match_at_end = 0;
    if (c < 0) {
      lo = mid + 1;
      continue;
    }
    if (c > 0) {
      hi = mid - 1;
      continue;
    }
    if (fits(t, &n, want, has_index)) {
      *out = n;
      return FOUND;
    }
    if (want == WANT_ELEMENT && node_type(t, &n) == 0) {
      /* An element of the same name lies right after the group. */
      lo = mid + 1;
      /* With 3 records and the group at index 2, lo becomes 3 and the loop ends: the path names a
         group where an element was wanted. */
      match_at_end = mid == (long)r->count - 1;
      continue;
    }
    if (want == WANT_LISTING && node_is_array(t, &n)) return FOUND_ARRAY_FOR_LISTING;
    /* A group of the same name lies right before the element; never before the run. */
    for (long k = mid - 1; k >= 0 && k >= mid - VTZPR_TRZ_MAX_RETREATS; --k) {
      node prev;
      read_node(t, r->first + (size_t)k * VTZPR_TRZ_RECORD_SIZE, &prev);
      if (compare_name(t, prev.name, comp, comp_len, &c, err) < 0) return -1;
      /* Names are sorted, so the first different one ends the stretch of equal names. */
      if (c != 0) return FOUND_NONE;
      if (fits(t, &prev, want, has_index)) {
        *out = prev;
        return FOUND;
      }
    }
    return FOUND_NONE;
  }
  return match_at_end ? FOUND_MATCH_AT_END : FOUND_NONE;
}

/* "[%d,%d%c" with ']' as the character, from the last '[' of [start, end). */
static const char *skip_space(const char *p, const char *end) {
  while (p < end && (*p == ' ' || (*p >= '\t' && *p <= '\r'))) ++p;
  return p;
}

static const char *parse_int(const char *p, const char *end, long *out) {
  p = skip_space(p, end);
  int neg = 0;
  /* Leading blanks and one sign are accepted, but at least one digit must follow. */
  if (p < end && (*p == '+' || *p == '-')) neg = *p++ == '-';
  if (p >= end || *p < '0' || *p > '9') return NULL;
  long v = 0;
  /* Saturates at LONG_MAX instead of overflowing; once there, v stays above the threshold for any
     further digits. The negated maximum is still a valid long. */
  for (; p < end && *p >= '0' && *p <= '9'; ++p) v = v > (LONG_MAX - 9) / 10 ? LONG_MAX : v * 10 + (*p - '0');
  *out = neg ? -v : v;
  return p;
}

static const char *index_suffix(const char *start, const char *end, long *row, long *col) {
  /* The last bracket counts, so "a[1][2,3]" leaves the name "a[1]" with row 2 and column 3. NULL
     means that the whole component is the name; row may already have been written then, so the
     caller must not use it. */
  const char *b = NULL;
  for (const char *p = start; p < end; ++p)
    if (*p == '[') b = p;
  if (!b) return NULL;
  const char *p = parse_int(b + 1, end, row);
  if (!p || p >= end || *p != ',') return NULL;
  p = parse_int(p + 1, end, col);
  if (!p || p >= end || *p != ']') return NULL;
  return b;
}

/* Not the same table as vtzpr_trz_type_size, which answers 0 for 12, 13, 20 and 21 where this one
   gives 8. The default of 4 would also take unknown types, so element_result rejects those above
   21 first. */
static int element_size(uint32_t type) {
  switch (type) {
    case 4:
    case 5:
    case 12:
    case 13:
    case 20:
    case 21: return 8;
    case 8:
    case 9:
    case 14:
    case 15: return 1;
    case 10:
    case 11:
    case 16:
    case 17: return 2;
    default: return 4;
  }
}

static int element_result(const vtzpr_trz *t, const node *n, int has_index, long row, long col, vtzpr_trz_info *info,
                          vtzpr_trz_error *err) {
  memset(info, 0, sizeof *info);
  /* Cannot wrap: the search hands over only records with a nonzero type as elements. */
  info->data_type = node_type(t, n) - 1;
  info->address = n->value;
  info->offset = n->offset;
  info->flags = n->flags;
  /* A scalar needs no array description, and index [0,0] asks for the array's own base offset, so
     neither reads the array section. */
  if (!node_is_array(t, n) || (has_index && row == 0 && col == 0)) return 0;
  /* The number counts 32-bit words from the start of the array section: 10 means byte 40. The sum
     is made in 64 bits and the whole description must fit in the image before a word of it is
     read. */
  uint64_t index = n->info & t->k.group_length_mask;
  uint64_t at = (uint64_t)t->arrays + 4 * index;
  if (at + 4 * VTZPR_TRZ_ARRAY_WORDS > t->size) return fail(err, VTZPR_TRZ_E_READ, (int64_t)(4 * index), 0);
  const uint8_t *w = t->image + at;
  /* Without an index the caller gets the base offset together with words 2 to 5 of the description
     as bounds. */
  if (!has_index) {
    for (int i = 0; i < 4; ++i) info->bounds[i] = le32(w + 4 * (2 + i));
    info->has_bounds = 1;
    return 0;
  }
  if (info->data_type > 21) return fail(err, VTZPR_TRZ_E_ELEMENT_TYPE, info->data_type, 0);
  uint64_t size = (uint64_t)element_size(info->data_type);
  if (le32(w) > 5) return fail(err, VTZPR_TRZ_E_DIMENSIONS, 0, 0);
  /* Both words are zero-based last indices, while row and col count from 1: a last_row of 2 admits
     rows 1 to 3. Testing for values below 1 first keeps the casts to unsigned from wrapping. */
  uint64_t last_row = le32(w + 12), last_col = le32(w + 20);
  if (row < 1 || col < 1 || (uint64_t)(row - 1) > last_row || (uint64_t)(col - 1) > last_col)
    return fail(err, VTZPR_TRZ_E_WRONG_DIMS, 0, 0);
  /* In column-major order a column holds last_row + 1 elements. For last_row 2, row 2 and column 3
     this gives 2 * 3 + 1 = 7, which is 56 bytes on for an 8-byte type. Even the largest 32-bit
     bounds keep the product within 64 bits. */
  uint64_t element = (n->flags & VTZPR_TRZ_COLUMN_MAJOR) ? (uint64_t)(col - 1) * (last_row + 1) + (uint64_t)(row - 1)
                                                         : (uint64_t)(row + col - 2);
  /* Written as a division so that the check cannot overflow itself; past it, the new offset fits
     in 32 bits. */
  if (element > (UINT32_MAX - (uint64_t)n->offset) / size) return fail(err, VTZPR_TRZ_E_WRONG_DIMS, 0, 0);
  info->offset = (uint32_t)(n->offset + size * element);
  return 0;
}

static int list_members(const vtzpr_trz *t, const node *group, unsigned mode, vtzpr_trz_name_fn list, void *ctx,
                        vtzpr_trz_error *err) {
  run r;
  if (members_of(t, group, &r, err) < 0) return -1;
  for (uint32_t i = 0; i < r.count; ++i) {
    node n;
    read_node(t, r.first + (size_t)i * VTZPR_TRZ_RECORD_SIZE, &n);
    unsigned bits = node_type(t, &n) == 0 ? t->k.groups : t->k.elements;
    /* A member that was not asked for is skipped before its name is read, so a bad name there does
       not fail the listing. */
    if (!(mode & bits)) continue;
    const char *name;
    size_t len;
    if (name_whole(t, n.name, &name, &len, err) < 0) return -1;
    /* A nonzero return ends the listing with an error. Names handed over before this or a bad
       record are not taken back, so the receiver may hold a partial list. */
    if (list(ctx, name, len) != 0) return fail(err, VTZPR_TRZ_E_CALLBACK, 0, 0);
  }
  return 0;
}

int vtzpr_trz_lookup(const vtzpr_trz *t, const char *path, size_t path_len, unsigned mode, vtzpr_trz_info *info,
                     vtzpr_trz_name_fn list, void *ctx, vtzpr_trz_error *err) {
  memset(err, 0, sizeof *err);
  if (!t->image) return fail(err, VTZPR_TRZ_E_NO_IMAGE, 0, 0);
  if (!path) return fail(err, VTZPR_TRZ_E_SEARCH, 0, 0);
  if (mode != 0 && !list) return fail(err, VTZPR_TRZ_E_NO_LIST, 0, 0);
  /* Starts at the root; each pass of the loop replaces this local copy with the next group down
     the path. */
  node group;
  read_node(t, t->nodes, &group);
  size_t pos = 0;
  for (;;) {
    /* Finds the end of one component, taking "//" as part of the name: "a//b/c" splits into "a//b"
       and "c". A zero byte ends the path early. */
    size_t start = pos, j = pos;
    while (j < path_len && path[j] != '\0') {
      if (path[j] == '/') {
        if (j + 1 < path_len && path[j + 1] == '/') {
          j += 2;
          continue;
        }
        break;
      }
      ++j;
    }
    /* Only a stop at a slash means that more follows. A path ending in a single '/' therefore gets
       one more, empty component. */
    int last = !(j < path_len && path[j] == '/');
    size_t comp_end = j;
    int has_index = 0;
    long row = 0, col = 0;
    /* Brackets in earlier components always belong to the name. Here a valid suffix is cut off
       before the search, unless the mode bit turns that off. */
    if (last && !(mode & VTZPR_TRZ_INDEX_MODE_OFF)) {
      const char *b = index_suffix(path + start, path + j, &row, &col);
      if (b) {
        has_index = 1;
        comp_end = (size_t)(b - path);
      }
    }
    int want = !last ? WANT_GROUP : mode == 0 ? WANT_ELEMENT : WANT_LISTING;
    run r;
    if (members_of(t, &group, &r, err) < 0) return -1;
    node n;
    int s = search(t, &r, path + start, comp_end - start, want, has_index, &n, err);
    if (s < 0) return -1;
    if (s == FOUND_NONE) {
      err->status = VTZPR_TRZ_E_NOT_FOUND;
      /* Marks where the unmatched component begins, for the error text: in "a/b/c" with b missing
         it is 2, which splits the path into "a/" and "b/c". */
      err->found = start;
      return -1;
    }
    if (s == FOUND_MATCH_AT_END) return fail(err, VTZPR_TRZ_E_SEARCH, 0, 0);
    if (s == FOUND_ARRAY_FOR_LISTING) return fail(err, VTZPR_TRZ_E_NO_LIST, 0, 0);
    if (want == WANT_GROUP) {
      /* Goes down one level and past the slash; pos grows on each pass, so the loop ends. */
      group = n;
      pos = j + 1;
      continue;
    }
    if (want == WANT_LISTING) return list_members(t, &n, mode, list, ctx, err);
    return element_result(t, &n, has_index, row, col, info, err);
  }
}

int vtzpr_trz_sampling_periods(const vtzpr_trz *t, vtzpr_trz_sampling_fn fn, void *ctx, vtzpr_trz_error *err) {
  memset(err, 0, sizeof *err);
  if (!t->image) return fail(err, VTZPR_TRZ_E_NO_IMAGE, 0, 0);
  if (!t->has_sampling) return fail(err, VTZPR_TRZ_E_NO_SAMPLING_TABLE, t->version, 0);
  if (t->nodes == t->sampling) return fail(err, VTZPR_TRZ_E_NO_SAMPLING, 0, 0);
  /* The open made sure that the table holds whole records, so each step starts a complete one. The
     name offset refers to the same string table as the node names. */
  for (size_t at = t->sampling; at < t->nodes; at += VTZPR_TRZ_SAMPLING_SIZE) {
    const uint8_t *p = t->image + at;
    const char *name;
    size_t len;
    if (name_whole(t, le32(p), &name, &len, err) < 0) return -1;
    if (fn(ctx, name, len, (int32_t)le32(p + 4), le_double(p + 8)) != 0) return fail(err, VTZPR_TRZ_E_CALLBACK, 0, 0);
  }
  return 0;
}

/* ---- texts -------------------------------------------------------------------------- */

size_t vtzpr_trz_error_text(const vtzpr_trz_error *err, const char *path, size_t path_len, char *buf, size_t cap) {
  if (!path) path_len = 0;
  /* The precision of "%.*s" is an int, so a longer path is clamped to what it can carry. */
  if (path_len > INT_MAX) path_len = INT_MAX;
  int pl = (int)path_len;
  /* Clamped to the path length so that pl - fl is never negative; printf would treat a negative
     precision as none and print up to a terminator that the path may lack. */
  int fl = (int)(err->found < path_len ? err->found : path_len);
  const char *p = path ? path : "";
  const int64_t *v = err->v;
  int n;
  switch (err->status) {
    case VTZPR_TRZ_E_CONSTANTS:
      n = snprintf(buf, cap, "The constants of zprlib.variablemanager_const are missing or invalid: %s.",
                   err->reason ? err->reason : "not read");
      break;
    case VTZPR_TRZ_E_NO_IMAGE: n = snprintf(buf, cap, "No TRZ image has been received from the host."); break;
    case VTZPR_TRZ_E_SHORT:
      n = snprintf(buf, cap, "TRC file is invalid. The image has %lld bytes, fewer than its header of %lld.",
                   (long long)v[0], (long long)v[1]);
      break;
    case VTZPR_TRZ_E_MAGIC:
      n = snprintf(buf, cap, "TRC file is invalid. (%x, %x)", (unsigned)v[0], (unsigned)v[1]);
      break;
    case VTZPR_TRZ_E_SECTIONS:
      n = snprintf(buf, cap,
                   "TRC file is invalid. Its tables at %lld, %lld, %lld and %lld do not lie in this "
                   "order inside the image of %lld bytes.",
                   (long long)v[0], (long long)v[1], (long long)v[2], (long long)v[3], (long long)v[4]);
      break;
    case VTZPR_TRZ_E_NO_ROOT: n = snprintf(buf, cap, "TRC file is invalid. Its node table has no root group."); break;
    case VTZPR_TRZ_E_READ:
      n = snprintf(buf, cap, "Reading from TRZ array failed. Position index: '%lld' ", (long long)v[0]);
      break;
    case VTZPR_TRZ_E_NOT_FOUND:
      n = snprintf(buf, cap,
                   "No information for variable '%.*s' found.\nAlready found part of the name: '%.*s', "
                   "not found: '%.*s'.\nPossible reasons:\nThere is a mistake in the variable name. "
                   "\nThe path name could be the name of a group and not of an element.",
                   pl, p, fl, p, pl - fl, p + fl);
      break;
    case VTZPR_TRZ_E_SEARCH: n = snprintf(buf, cap, "Error during search for variable '%.*s'.", pl, p); break;
    case VTZPR_TRZ_E_DIMENSIONS: n = snprintf(buf, cap, "Only two dimensions supported. %.*s", pl, p); break;
    case VTZPR_TRZ_E_WRONG_DIMS:
      n = snprintf(buf, cap, "Error. The variable '%.*s' has wrong dimensions.", pl, p);
      break;
    case VTZPR_TRZ_E_ELEMENT_TYPE:
      n = snprintf(buf, cap, "Error. The TRC element type '%lld' is not supported.", (long long)v[0]);
      break;
    case VTZPR_TRZ_E_NO_SAMPLING_TABLE: {
      /* One byte per part, highest first: 0x01010002 prints as 1.1.0.2. */
      uint32_t ver = (uint32_t)v[0];
      n = snprintf(buf, cap,
                   "Error. The sampling period information is available from TRZ file version 1.1.0.2 "
                   "(current version: %u.%u.%u.%u).",
                   ver >> 24, (ver >> 16) & 0xFFu, (ver >> 8) & 0xFFu, ver & 0xFFu);
      break;
    }
    case VTZPR_TRZ_E_NO_SAMPLING: n = snprintf(buf, cap, "Error. No sampling periods found."); break;
    case VTZPR_TRZ_E_NO_LIST: n = snprintf(buf, cap, "Path name '%.*s' is not a path to a TRC node.", pl, p); break;
    default: n = snprintf(buf, cap, "%s", ""); break;
  }
  /* Like snprintf, this is the length of the full text: a result of cap or more means that buf
     holds a shortened one. */
  return n < 0 ? 0 : (size_t)n;
}

/* ---- data types --------------------------------------------------------------------- */

int vtzpr_trz_type_size(uint32_t data_type) {
  /* Three kinds of answer: a size in bytes, 0 for 12, 13 and 20 to 25, which have no size here,
     and -1 for numbers above 25. */
  switch (data_type) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 6:
    case 7:
    case 18:
    case 19: return 4;
    case 4:
    case 5: return 8;
    case 8:
    case 9:
    case 14:
    case 15: return 1;
    case 10:
    case 11:
    case 16:
    case 17: return 2;
    default: return data_type <= 25 ? 0 : -1;
  }
}

/* Types come in pairs, and clearing the lowest bit gives the even one: 9 becomes 8 and 19 becomes
   18. The first four all map to 0; 12, 13 and everything above 19 give -1. */
int vtzpr_trz_non_ptr_type(uint32_t data_type) {
  if (data_type <= 3) return 0;
  if (data_type == 12 || data_type == 13 || data_type > 19) return -1;
  return (int)(data_type & ~1u);
}

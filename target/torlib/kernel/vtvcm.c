/* Version registry. Host tools walk it at any time from the configuration block, so an
 * entry is complete before it is linked, the count follows the links and the change
 * counter comes last. Registration runs under a measured interrupt lock; a walk is
 * bounded, so a damaged chain cannot hold the board. */
#include "vtvcm.h"

#include <string.h>

#include "torlib_cfg.h"
#include "vtmem.h"
#include "zpr_sim.h"

/* Keeps a registry of module entries in board memory, joined by offsets from the configuration
   block instead of pointers. The header's root_offset leads to the first entry; chain_next runs
   through the entries in order of registration, while first_child and next_sibling arrange the
   same entries as a tree. The setters for status, version and memory end in vcm_entry_changed,
   which raises a counter that the registry keeps as its own data. vcm_init must come first, as it
   empties the header and registers the registry itself. */
_Static_assert(sizeof(vcm_module_descriptor_struct) == 88, "registry entries are 88 bytes");
_Static_assert(sizeof(vcm_header_struct) == 24, "the registry header is 24 bytes");

/* Cached on the first counted change; NULL means that it has to be looked up through the
   registry's own entry. */
static volatile uint32_t *change_counter;

vcm_header_struct *vcm_header(void) { return (vcm_header_struct *)(torlib_cfg_base() + TORLIB_CFG_VCM_HEADER); }

uint32_t vcm_offset_of(const volatile void *address) {
  return sim_ptr_to_board((const void *)address) - torlib_cfg_board_address();
}

vcm_module_descriptor_struct *vcm_entry_at(uint32_t offset) {
  /* Offset 0 ends a chain. An offset outside board memory gives NULL below and ends the walk too,
     instead of being followed. */
  if (!offset) return NULL;
  void *p = sim_board_to_ptr(torlib_cfg_board_address() + offset);
  return sim_mem_is_board(p, sizeof(vcm_module_descriptor_struct)) ? p : NULL;
}

/* Entries that a walk may visit: the count lags a registration by at most one. */
static uint32_t walk_limit(void) { return vcm_header()->entry_count + 2; }

static int id_equal(const vcm_module_descriptor_struct *e, int32_t id) { return e->id == id; }

vcm_module_descriptor_struct *vcm_module_find(int32_t id, const vcm_module_descriptor_struct *after) {
  /* Passing the last hit as after continues behind it, so repeated calls reach further entries
     with the same id. */
  vcm_module_descriptor_struct *e = after ? vcm_entry_at(after->chain_next) : vcm_entry_at(vcm_header()->root_offset);
  for (uint32_t n = walk_limit(); e && n; --n, e = vcm_entry_at(e->chain_next))
    if (id_equal(e, id)) return e;
  return NULL;
}

void vcm_entry_changed(void) {
  volatile uint32_t *counter = change_counter;
  if (!counter) {
    vcm_module_descriptor_struct *own = vcm_module_find(VCM_ID_REGISTRY, NULL);
    /* While vcm_init registers the registry's own entry there is no counter yet, and that change
       goes uncounted. */
    if (!own || !own->data_offset) return;
    counter =
        (volatile uint32_t *)sim_board_to_ptr(torlib_cfg_board_address() + own->data_offset);
    change_counter = counter;
  }
  /* Release order makes the changed entry visible before the new count. */
  __atomic_add_fetch(counter, 1u, __ATOMIC_RELEASE);
}

void *vcm_cfg_malloc(size_t size) { return malloc_global(size); }

static uint32_t pack_version(unsigned major, unsigned minor, unsigned sub, unsigned type) {
  /* Major sits highest, so comparing the words as integers orders the versions. Version 1.7.0 of
     type 15 packs to 0x0107000F; a field of 256 would wrap to 0. */
  return (major & 0xFFu) << 24 | (minor & 0xFFu) << 16 | (sub & 0xFFu) << 8 | (type & 0xFFu);
}

static uint32_t pack_version2(unsigned type_number, unsigned patch) {
  return (type_number & 0xFFFFu) << 16 | (patch & 0xFFFFu);
}

/* The last entry of a next_sibling chain (bounded). */
static vcm_module_descriptor_struct *last_sibling(vcm_module_descriptor_struct *e) {
  for (uint32_t n = walk_limit(); n; --n) {
    vcm_module_descriptor_struct *next = vcm_entry_at(e->next_sibling);
    if (!next) break;
    e = next;
  }
  return e;
}

static vcm_module_descriptor_struct *last_in_chain(vcm_module_descriptor_struct *e) {
  for (uint32_t n = walk_limit(); n; --n) {
    vcm_module_descriptor_struct *next = vcm_entry_at(e->chain_next);
    if (!next) break;
    e = next;
  }
  return e;
}

vcm_module_descriptor_struct *vcm_module_register(int32_t id, vcm_module_descriptor_struct *parent, const char *name,
                                                  unsigned major, unsigned minor, unsigned sub, unsigned type,
                                                  unsigned type_number, unsigned patch, uint32_t user_word,
                                                  uint32_t kind) {
  vcm_module_descriptor_struct *e = vcm_cfg_malloc(sizeof *e);
  if (!e) return NULL;
  /* The 22 words are the 88 bytes of an entry, built here and copied whole. Zeroing them leaves
     the links empty and the name terminated. */
  uint32_t words[22];
  memset(words, 0, sizeof words);
  words[0] = (uint32_t)id;
  words[2] = pack_version(major, minor, sub, type);
  words[3] = pack_version2(type_number, patch);
  words[9] = user_word;
  words[12] = kind;
  /* At most 31 characters; a shorter name is not read beyond its end. */
  char *text = (char *)&words[14];
  for (size_t i = 0; name && i < VCM_NAME_LENGTH - 1 && name[i]; ++i) text[i] = name[i];
  vt_memcpyx(e, words, sizeof words);

  uint32_t self = vcm_offset_of(e);
  vcm_header_struct *h = vcm_header();
  /* The search for the chain ends and the linking share one lock, or two registrations could
     append to the same entry and lose one. */
  torlib_int_lock_t l = torlib_int_lock();
  __atomic_thread_fence(__ATOMIC_RELEASE);
  /* Read before linking, so it stays NULL for the first entry. Reading it afterwards would chain
     that entry to itself. */
  vcm_module_descriptor_struct *root = vcm_entry_at(h->root_offset);
  if (parent) {
    vcm_module_descriptor_struct *child = vcm_entry_at(parent->first_child);
    if (!child) parent->first_child = self;
    else last_sibling(child)->next_sibling = self;
  } else if (!root) {
    h->root_offset = self;
  } else {
    last_sibling(root)->next_sibling = self;
  }
  if (root) last_in_chain(root)->chain_next = self;
  __atomic_thread_fence(__ATOMIC_RELEASE);
  h->entry_count = h->entry_count + 1;
  torlib_int_unlock(l);
  vcm_entry_changed();
  return e;
}

uint32_t vcm_module_status_get(const vcm_module_descriptor_struct *entry) { return entry ? entry->status : 0; }

int vcm_module_status_set(vcm_module_descriptor_struct *entry, uint32_t status) {
  if (!entry) return -1;
  entry->status = status;
  vcm_entry_changed();
  return 0;
}

vcm_version_struct vcm_version_get(const vcm_module_descriptor_struct *entry) {
  vcm_version_struct v = {0, 0};
  if (entry) {
    v.version_word = entry->version_word;
    v.version_word2 = entry->version_word2;
  }
  return v;
}

int vcm_version_update(vcm_module_descriptor_struct *entry, unsigned major, unsigned minor, unsigned sub, unsigned type,
                       unsigned type_number, unsigned patch) {
  if (!entry) return -1;
  entry->version_word = pack_version(major, minor, sub, type);
  entry->version_word2 = pack_version2(type_number, patch);
  vcm_entry_changed();
  return 0;
}

int vcm_version_compare(const vcm_module_descriptor_struct *entry, int flags, unsigned major, unsigned minor,
                        unsigned sub, unsigned type, unsigned type_number, unsigned patch) {
  if (!entry) return 0;
  uint32_t w1 = pack_version(major, minor, sub, type), w2 = pack_version2(type_number, patch);
  uint32_t e1 = entry->version_word, e2 = entry->version_word2;
  /* The relation is that of the entry to the given version; type number and patch decide when the
     first words are equal. Flags of VCM_NEWER | VCM_EQUAL ask for at least the given version. */
  int relation = e1 != w1   ? (e1 < w1 ? VCM_OLDER : VCM_NEWER)
                 : e2 != w2 ? (e2 < w2 ? VCM_OLDER : VCM_NEWER)
                            : VCM_EQUAL;
  return flags & relation;
}

static int put_number(char *text, int at, unsigned value) {
  char digits[12];
  int n = 0;
  /* Digits come out lowest first and are copied back in reverse. The loop runs once even for 0,
     which prints as one digit. */
  do {
    digits[n++] = (char)('0' + value % 10u);
    value /= 10u;
  } while (value);
  while (n) text[at++] = digits[--n];
  return at;
}

/* The arguments 2, 3, 0, VCM_TYPE_BETA, 4, 1 print as 2.3b4p1. The longest text,
   255.255.255b65535p65535, needs 24 bytes with its terminator. */
int vcm_version_print(char *text, unsigned major, unsigned minor, unsigned sub, unsigned type, unsigned type_number,
                      unsigned patch) {
  int n = put_number(text, 0, major & 0xFFu);
  text[n++] = '.';
  n = put_number(text, n, minor & 0xFFu);
  if (sub & 0xFFu) {
    text[n++] = '.';
    n = put_number(text, n, sub & 0xFFu);
  }
  type &= 0xFFu;
  if (type == VCM_TYPE_ALPHA || type == VCM_TYPE_BETA) {
    text[n++] = type == VCM_TYPE_ALPHA ? 'a' : 'b';
    n = put_number(text, n, type_number & 0xFFFFu);
  }
  if (patch & 0xFFFFu) {
    text[n++] = 'p';
    n = put_number(text, n, patch & 0xFFFFu);
  }
  text[n] = 0;
  return n;
}

int vcm_module_version_print(char *text, const vcm_module_descriptor_struct *entry) {
  if (!entry) return 0;
  uint32_t w = entry->version_word, w2 = entry->version_word2;
  /* The shifted words still carry the higher fields; vcm_version_print masks them off. */
  return vcm_version_print(text, w >> 24, w >> 16, w >> 8, w, w2 >> 16, w2);
}

int vcm_memory_ptr_set(vcm_module_descriptor_struct *entry, void *address, uint32_t size) {
  if (!entry) return -1;
  entry->data_size = size;
  entry->data_offset = address ? vcm_offset_of(address) : 0;
  vcm_entry_changed();
  return 0;
}

void *vcm_memory_ptr_get(const vcm_module_descriptor_struct *entry) {
  if (!entry || !entry->data_offset) return NULL;
  return sim_board_to_ptr(torlib_cfg_board_address() + entry->data_offset);
}

int vcm_memory_update(vcm_module_descriptor_struct *entry, const void *source, uint32_t size) {
  if (!entry) return -1;
  if (size > entry->data_size) return -3;
  volatile uint32_t *to = vcm_memory_ptr_get(entry);
  for (uint32_t i = 0; to && i < size / 4; ++i) {
    uint32_t word;
    /* memcpy lets the source have any alignment, while the board side gets whole 32-bit stores. */
    memcpy(&word, (const char *)source + 4 * i, 4);
    to[i] = word;
  }
  vcm_entry_changed();
  return 0;
}

void vcm_init(void) {
  vcm_header_struct *h = vcm_header();
  /* Cleared first and set last, so a host that checks valid does not take a half-built header for
     a registry. */
  h->valid = 0;
  h->root_offset = 0;
  h->name_length = VCM_NAME_LENGTH;
  h->format_word = VCM_FORMAT_WORD;
  h->format_word2 = 0;
  h->entry_count = 0;
  /* A pointer kept from an earlier vcm_init would count into the old registry's data. */
  change_counter = NULL;
  vcm_module_descriptor_struct *own =
      vcm_module_register(VCM_ID_REGISTRY, NULL, "Version Control Module", 1, 7, 0, 15, 0, 0, 0, VCM_KIND_REGISTRY);
  uint32_t *counter = vcm_cfg_malloc(4);
  if (own && counter) {
    *counter = 0;
    vcm_memory_ptr_set(own, counter, 4);
    vcm_module_status_set(own, 1);
  }
  __atomic_thread_fence(__ATOMIC_RELEASE);
  h->valid = VCM_VALID;
}

/* The common modules' messages, registry and background hooks as the FPGA driver calls
 * them, for test images of a unit that does not build those modules yet: messages kept in
 * a ring the tests read, registry entries in registration order with their parents and
 * data blocks. */
#include "fpga3741_common_standin.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Messages, registry entries and hooks live in fixed static arrays, so nothing has to be set up
   before the first call. Parents, data blocks and block sizes run parallel to the entries array,
   and index_of turns an entry pointer into the index they share. What one test leaves behind stays
   until the matching clear function is called; messages, registry and hooks are cleared
   separately. */
static struct standin_msg ring[STANDIN_MSG_LOG];
/* Messages reported since the last clear, not messages held: it runs on past STANDIN_MSG_LOG. */
static unsigned count;

static int report(int cls, int module, int number, const char *format, va_list ap) {
  struct standin_msg *m = &ring[count++ % STANDIN_MSG_LOG];
  m->message_class = cls, m->module = module, m->number = number;
  /* Longer text is cut to the slot, and the length returned is that of the cut text. */
  vsnprintf(m->text, sizeof m->text, format, ap);
  return (int)strlen(m->text);
}

/* A macro rather than a function because va_start has to run in the variadic function itself; it
   relies on the parameter names module, number and format. */
#define REPORT(cls)                                 \
  va_list ap;                                       \
  va_start(ap, format);                             \
  int rc = report(cls, module, number, format, ap); \
  va_end(ap);                                       \
  return rc

int msg_info_printf(int module, int number, const char *format, ...) { REPORT(1); }
int msg_warning_printf(int module, int number, const char *format, ...) { REPORT(2); }
int msg_error_printf(int module, int number, const char *format, ...) { REPORT(3); }

unsigned standin_msg_log(struct standin_msg *out, unsigned max) {
  const unsigned held = count < STANDIN_MSG_LOG ? count : STANDIN_MSG_LOG;
  unsigned k = 0;
  /* Oldest first: after 130 messages 128 are held and copying starts at slot 130 - 128 = 2, since
     slots 0 and 1 were overwritten. */
  for (; k < held && k < max; ++k) out[k] = ring[(count - held + k) % STANDIN_MSG_LOG];
  return k;
}
void standin_msg_clear(void) { count = 0; }

/* ---- registry ---------------------------------------------------------------------------- */

#define ENTRIES 64
static vcm_module_descriptor_struct entries[ENTRIES];
static vcm_module_descriptor_struct *parents[ENTRIES];
static void *blocks[ENTRIES];
static uint32_t block_sizes[ENTRIES];
static unsigned used;

/* Gives -1 for an entry not in use, such as one kept across standin_vcm_clear with nothing
   registered since. */
static int index_of(const vcm_module_descriptor_struct *e) {
  return e >= entries && e < entries + used ? (int)(e - entries) : -1;
}

vcm_module_descriptor_struct *vcm_module_register(int32_t id, vcm_module_descriptor_struct *parent, const char *name,
                                                  unsigned major, unsigned minor, unsigned sub, unsigned type,
                                                  unsigned type_number, unsigned patch, uint32_t user_word,
                                                  uint32_t kind) {
  if (used == ENTRIES) return NULL;
  vcm_module_descriptor_struct *e = &entries[used];
  /* Slots are reused after a clear, so fields not set below must not keep old values; strncpy also
     relies on these zeroes to end a cut name. */
  memset((void *)e, 0, sizeof *e);
  parents[used] = parent;
  used++;
  e->id = id;
  strncpy((char *)e->name, name ? name : "", VCM_NAME_LENGTH - 1);
  vcm_version_update(e, major, minor, sub, type, type_number, patch);
  e->user_word = user_word;
  e->entry_kind = kind;
  return e;
}

/* Ids may repeat: passing the last hit as after steps to the next one in registration order,
   whatever its parent. */
vcm_module_descriptor_struct *vcm_module_find(int32_t id, const vcm_module_descriptor_struct *after) {
  for (unsigned k = after ? (unsigned)(index_of(after) + 1) : 0u; k < used; ++k)
    if (entries[k].id == id) return &entries[k];
  return NULL;
}

int vcm_module_status_set(vcm_module_descriptor_struct *e, uint32_t status) {
  if (!e) return -1;
  e->status = status;
  return 0;
}

int vcm_version_update(vcm_module_descriptor_struct *e, unsigned major, unsigned minor, unsigned sub, unsigned type,
                       unsigned type_number, unsigned patch) {
  if (!e) return -1;
  e->version_major = (uint8_t)major, e->version_minor = (uint8_t)minor, e->version_sub = (uint8_t)sub;
  e->version_type = (uint8_t)type, e->version_type_number = (uint16_t)type_number, e->version_patch = (uint16_t)patch;
  return 0;
}

/* Stores the pointer without copying. The registry owns the block from then on, because
   standin_vcm_clear frees it, so it must come from the malloc family. */
int vcm_memory_ptr_set(vcm_module_descriptor_struct *e, void *address, uint32_t size) {
  const int k = index_of(e);
  if (k < 0) return -1;
  blocks[k] = address, block_sizes[k] = size;
  e->data_size = size;
  return 0;
}

void *vcm_memory_ptr_get(const vcm_module_descriptor_struct *e) {
  const int k = index_of(e);
  return k < 0 ? NULL : blocks[k];
}

int vcm_memory_update(vcm_module_descriptor_struct *e, const void *source, uint32_t size) {
  const int k = index_of(e);
  if (k < 0) return -1;
  if (size > block_sizes[k]) return -3;
  /* Copies whole four-byte words: a size of 10 moves 8 bytes. */
  memcpy(blocks[k], source, size / 4 * 4);
  return 0;
}

void *vcm_cfg_malloc(size_t size) { return calloc(1, size); }

const vcm_module_descriptor_struct *standin_vcm_parent(const vcm_module_descriptor_struct *e) {
  const int k = index_of(e);
  return k < 0 ? NULL : parents[k];
}

void standin_vcm_clear(void) {
  for (unsigned k = 0; k < used; ++k) free(blocks[k]), blocks[k] = NULL;
  used = 0;
}

/* ---- background hooks --------------------------------------------------------------------- */

static torlib_background_fn hooks[16];
static int nhooks;

int torlib_background_hook(torlib_background_fn f) {
  if (nhooks == 16) return 1;
  hooks[nhooks++] = f;
  return 0;
}
/* Runs the newest hook first; one added during the pass waits for the next pass. */
void torlib_background_hook_process(void) {
  for (int k = nhooks - 1; k >= 0; --k) hooks[k]();
}
int torlib_background_hook_count(void) { return nhooks; }
void standin_background_clear(void) { nhooks = 0; }

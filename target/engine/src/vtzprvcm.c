/* The engine's registry entries. What the board decides with (which entries are the
 * sequences', which are withdrawn, which pipes belong to them, the order of the module
 * entry's children, the shape of each queue) is kept in board-private slots: the registry
 * and the queue headers lie in memory the host can write, so their links, data blocks and
 * header words are only ever written from here, never followed or trusted. */
#include "vtzprvcm.h"

#include <string.h>

#include "mpipe.h"
#include "vtzpr_kernel.h"
#include "vtzprmalloc.h"
#include "vtzprmpipe.h"
#include "vtzprsequencelist.h"
#include "zpr_base.h"

vcm_module_descriptor_struct *zpr_mod_vcm_entry;
/* Registry offset of the oldest withdrawn sequence entry (0: none), as the host could
 * follow it through next_sibling; the board itself goes by the slots. */
uint32_t recycled_sequence_vcms;

enum { PIPE_COMMAND, PIPE_STDOUT, PIPE_BACKANNOTATION, PIPE_COUNT };

static const struct {
  int32_t id;
  const char *name;
} child_entries[PIPE_COUNT] = {
    {VTZPR_VCM_ID_SCRIPT_CONTROL, "Script Control"},
    {VTZPR_VCM_ID_STANDARD_OUT, "Standard Out"},
    {VTZPR_VCM_ID_BACKANNOTATION, "Backannotation"},
};

enum { QUEUE_OUT, QUEUE_IN, QUEUE_COUNT };

typedef struct vcm_slot {
  struct vcm_slot *next;                  /* every sequence entry ever made */
  struct vcm_slot *next_recycled;         /* withdrawn ones, first in first out */
  struct vcm_slot *prev_live, *next_live; /* in use, in the module entry's child order */
  vcm_module_descriptor_struct *entry;
  vcm_module_descriptor_struct *child[PIPE_COUNT];
  uint32_t *block[PIPE_COUNT];
  mpipe_struct *pipe[PIPE_COUNT];
  uint32_t queue_kind[PIPE_COUNT][QUEUE_COUNT]; /* as made; the bounds are the descriptors' */
  uint32_t generation;
  int withdrawn;
} vcm_slot;

static vcm_slot *slots;
static vcm_slot *recycled_head, *recycled_tail;
static vcm_slot *live_tail; /* the last child; the others through prev_live */
static vcm_module_descriptor_struct *global_entry, *hostcalls_entry;

static uint32_t board_address(const volatile void *p) { return (uint32_t)(uintptr_t)p; }

/* ---- registry writes ------------------------------------------------------------------- */

/* Host-shared memory is written with aligned 32-bit stores only. */
static void store_words(volatile void *to, const void *from, size_t bytes) {
  volatile uint32_t *w = to;
  for (size_t i = 0; i < bytes / 4; ++i) {
    uint32_t v;
    memcpy(&v, (const char *)from + 4 * i, 4);
    w[i] = v;
  }
}

static void write_pipe_block(uint32_t *block, const mpipe_struct *pipe) {
  uint32_t words[4];
  mpipe_save_address(pipe, words);
  words[3] = board_address(pipe);
  store_words(block, words, sizeof words);
}

uint32_t *vtzpr_vcm_add_info_to_additional_mem(vcm_module_descriptor_struct *entry, const mpipe_struct *pipe) {
  if (!entry || !pipe) return NULL;
  uint32_t *block = vcm_cfg_malloc(VTZPR_VCM_PIPE_BLOCK_SIZE);
  if (!block) return NULL;
  write_pipe_block(block, pipe);
  vcm_memory_ptr_set(entry, block, VTZPR_VCM_PIPE_BLOCK_SIZE);
  return block;
}

/* The whole 32-byte name field, so nothing of a longer old name stays behind it. */
static void write_name(vcm_module_descriptor_struct *entry, const char *name) {
  char text[VCM_NAME_LENGTH];
  memset(text, 0, sizeof text);
  for (size_t i = 0; name && i < VCM_NAME_LENGTH - 1 && name[i]; ++i) text[i] = name[i];
  store_words(entry->name, text, sizeof text);
}

static void link_to(vcm_module_descriptor_struct *entry, const vcm_module_descriptor_struct *next) {
  entry->next_sibling = next ? vcm_offset_of(next) : 0;
}

/* The module entry's children as the board keeps them: "Global Control", "HostCalls",
 * then the sequences in use in the order they were appended. Written from the end, so
 * each entry is linked to one whose own link is already right and first_child comes
 * last; nothing a host wrote into the links is read, and the time under the lock grows
 * only with the board's own sequences. */
static void write_module_children(void) {
  vtzpr_irq_section lock;
  vtzpr_irq_lock(&lock);
  vcm_module_descriptor_struct *next = NULL;
  for (vcm_slot *s = live_tail; s; s = s->prev_live) {
    link_to(s->entry, next);
    next = s->entry;
  }
  if (hostcalls_entry) {
    link_to(hostcalls_entry, next);
    next = hostcalls_entry;
  }
  if (global_entry) {
    link_to(global_entry, next);
    next = global_entry;
  }
  zpr_mod_vcm_entry->first_child = next ? vcm_offset_of(next) : 0;
  vtzpr_irq_unlock(&lock);
}

static void live_append(vcm_slot *slot) {
  slot->next_live = NULL;
  slot->prev_live = live_tail;
  if (live_tail) live_tail->next_live = slot;
  live_tail = slot;
}

static void live_remove(vcm_slot *slot) {
  if (slot->prev_live) slot->prev_live->next_live = slot->next_live;
  if (slot->next_live) slot->next_live->prev_live = slot->prev_live;
  else if (live_tail == slot) live_tail = slot->prev_live;
  slot->prev_live = slot->next_live = NULL;
}

/* Out of the module entry's children, its own link cleared after its predecessor's. */
static void unlink_sequence(vcm_slot *slot) {
  live_remove(slot);
  write_module_children();
  slot->entry->next_sibling = 0;
  vcm_entry_changed();
}

static void set_status(vcm_slot *slot, uint32_t status) {
  for (int i = 0; i < PIPE_COUNT; ++i) vcm_module_status_set(slot->child[i], status);
  vcm_module_status_set(slot->entry, status);
}

/* ---- start -------------------------------------------------------------------------------- */

/* 1, or 0 when the entry (*made null) or its data block could not be had. */
static int register_pipe(int32_t id, vcm_module_descriptor_struct *parent, const char *name, const mpipe_struct *pipe,
                         vcm_module_descriptor_struct **made, uint32_t **block) {
  vcm_module_descriptor_struct *e = vcm_module_register(id, parent, name, 1, 0, 0, 0, 0, 0, 0, VCM_KIND_ENGINE);
  *made = e;
  if (!e) return 0;
  uint32_t *b = vtzpr_vcm_add_info_to_additional_mem(e, pipe);
  if (block) *block = b;
  if (!b) return 0;
  vcm_module_status_set(e, VTZPR_VCM_STATUS_IN_USE);
  return 1;
}

static void withdraw_record(vtzpr_sequence *record) { vtzpr_vcm_remove_sequence(vtzpr_vcm_handle_of(record)); }

int vtzpr_vcm_add_zpr(void) {
  if (zpr_mod_vcm_entry) return 0;
  vtzpr_sequencelist_withdraw_hook = withdraw_record;
  vcm_module_descriptor_struct *torlib = vcm_module_find(VCM_ID_TORLIB, NULL);
  if (!torlib) return 1;
  vcm_module_descriptor_struct *module = vcm_module_register(VTZPR_VCM_ID_MODULE, torlib, "Zephrun Module", 1, 8, 0,
                                                             VCM_TYPE_RELEASE, 0, 0, 0, VCM_KIND_MODULE);
  if (!module) return 1;
  zpr_mod_vcm_entry = module;
  if (!register_pipe(VTZPR_VCM_ID_GLOBAL_CONTROL, module, "Global Control", global_sequence_control, &global_entry,
                     NULL))
    return 1;
  if (!register_pipe(VTZPR_VCM_ID_HOSTCALLS, module, "HostCalls", hostcall_mpipe, &hostcalls_entry, NULL)) return 1;
  vcm_module_status_set(module, 0);
  vtzpr_vcm_print_version();
  return 0;
}

void vtzpr_vcm_set_initialized(void) { vcm_module_status_set(zpr_mod_vcm_entry, 1); }
void vtzpr_vcm_set_uninitialized(void) { vcm_module_status_set(zpr_mod_vcm_entry, 0); }

void vtzpr_vcm_print_version(void) {
  char version[VCM_VERSION_TEXT_MAX] = "";
  vcm_module_version_print(version, zpr_mod_vcm_entry);
  vtzpr_info(VTZPR_MSG_MODULE_ENGINE, 107, " VTZPR Version %s ", version);
  vtzpr_info(VTZPR_MSG_MODULE_ENGINE, 108, " VTZPR Build Date: %s, Time %s ", __DATE__, __TIME__);
  printk(" VTZPR Version %s \n", version);
  printk(" VTZPR Build Date: %s, Time %s \n", __DATE__, __TIME__);
}

/* ---- sequences ------------------------------------------------------------------------------ */

static vcm_slot *slot_of_entry(const void *entry) {
  for (vcm_slot *s = slots; s && entry; s = s->next)
    if (s->entry == entry) return s;
  return NULL;
}

static void next_generation(vcm_slot *slot) {
  if (++slot->generation == 0) slot->generation = 1;
}

static void give_to(vcm_slot *slot, vtzpr_sequence *record) {
  record->vcm_entry = slot->entry;
  record->command_pipe = slot->pipe[PIPE_COMMAND];
  record->stdout_pipe = slot->pipe[PIPE_STDOUT];
  record->backannotation_pipe = slot->pipe[PIPE_BACKANNOTATION];
}

/* An empty queue with the board's own header: whatever a host left in the old one, also
 * indices or length words no receive would get past, must not reach the new sequence.
 * The indices go last. */
static void reset_queue(mqueue_struct *queue, uint32_t kind) {
  mqueue_header_struct *h = queue->region;
  h->start = queue->start;
  h->end = queue->end;
  h->queue_kind = kind;
  for (int i = 0; i < 3; ++i) h->reserved[i] = 0;
  __atomic_store_n((uint32_t *)&h->read_index, 0u, __ATOMIC_RELEASE);
  __atomic_store_n((uint32_t *)&h->write_index, 0u, __ATOMIC_RELEASE);
}

static int reuse(vtzpr_sequence *record) {
  vcm_slot *slot = recycled_head;
  recycled_head = slot->next_recycled;
  if (!recycled_head) recycled_tail = NULL;
  recycled_sequence_vcms = recycled_head ? vcm_offset_of(recycled_head->entry) : 0;
  slot->next_recycled = NULL;
  slot->withdrawn = 0;
  live_append(slot);
  write_module_children();
  vcm_entry_changed();
  for (int i = 0; i < PIPE_COUNT; ++i) {
    reset_queue(slot->pipe[i]->out_queue, slot->queue_kind[i][QUEUE_OUT]);
    reset_queue(slot->pipe[i]->in_queue, slot->queue_kind[i][QUEUE_IN]);
    /* The block is host-writable: the board's own copy is put back. */
    write_pipe_block(slot->block[i], slot->pipe[i]);
  }
  write_name(slot->entry, record->name);
  next_generation(slot);
  give_to(slot, record);
  set_status(slot, VTZPR_VCM_STATUS_IN_USE);
  return 1;
}

static int fresh(vtzpr_sequence *record, int *error) {
  mpipe_struct *saved[PIPE_COUNT];
  if (!vtzpr_mpipe_create_sequence(record, error)) return 0;
  saved[PIPE_COMMAND] = record->command_pipe;
  saved[PIPE_STDOUT] = record->stdout_pipe;
  saved[PIPE_BACKANNOTATION] = record->backannotation_pipe;
  vcm_slot *slot = vtzpr_malloc(sizeof *slot);
  vcm_module_descriptor_struct *entry = NULL;
  if (slot) {
    memset(slot, 0, sizeof *slot);
    /* The registration appends by walking the module entry's children: they are put
     * back first, and again after it. */
    write_module_children();
    entry = vcm_module_register(VTZPR_VCM_ID_SEQUENCE, zpr_mod_vcm_entry, record->name, 1, 0, 0, 0, 0, 0, 0,
                                VCM_KIND_ENGINE);
  }
  if (!entry) {
    /* Nothing published: the pipes go again. */
    for (int i = 0; i < PIPE_COUNT; ++i) mpipe_destroy(saved[i]);
    vtzpr_free(slot);
    record->command_pipe = record->stdout_pipe = record->backannotation_pipe = NULL;
    *error = VTZPR_ERR_NO_MEMORY;
    return 0;
  }
  slot->entry = entry;
  live_append(slot);
  write_module_children();
  for (int i = 0; i < PIPE_COUNT; ++i) {
    slot->pipe[i] = saved[i];
    slot->queue_kind[i][QUEUE_OUT] = saved[i]->out_queue->region->queue_kind;
    slot->queue_kind[i][QUEUE_IN] = saved[i]->in_queue->region->queue_kind;
  }
  for (int i = 0; i < PIPE_COUNT; ++i) {
    if (!register_pipe(child_entries[i].id, entry, child_entries[i].name, saved[i], &slot->child[i], &slot->block[i])) {
      /* A half-made sequence is taken out of the host's sight; its published pipes stay. */
      unlink_sequence(slot);
      vcm_module_status_set(entry, VTZPR_VCM_STATUS_WITHDRAWN);
      vtzpr_free(slot);
      record->command_pipe = record->stdout_pipe = record->backannotation_pipe = NULL;
      *error = VTZPR_ERR_NO_MEMORY;
      return 0;
    }
  }
  next_generation(slot);
  slot->next = slots;
  slots = slot;
  give_to(slot, record);
  vcm_module_status_set(entry, VTZPR_VCM_STATUS_IN_USE);
  return 1;
}

int vtzpr_vcm_create_sequence(vtzpr_sequence *record, int *error) {
  int ignored;
  if (!error) error = &ignored;
  if (!zpr_mod_vcm_entry || !record) {
    *error = VTZPR_ERR_NO_MEMORY;
    return 0;
  }
  return recycled_head ? reuse(record) : fresh(record, error);
}

int vtzpr_vcm_remove_sequence(uint32_t handle) {
  const uint32_t address = handle & ~VTZPR_HANDLE_BIT;
  vcm_slot *slot = NULL;
  for (vcm_slot *s = slots; s && !slot; s = s->next)
    if (!s->withdrawn && (board_address(s->entry) & ~VTZPR_HANDLE_BIT) == address) slot = s;
  if (!slot) return 0;
  unlink_sequence(slot);
  set_status(slot, VTZPR_VCM_STATUS_WITHDRAWN);
  slot->entry->name[0] = 0;
  slot->withdrawn = 1;
  /* The host-visible form of the recycled list, through next_sibling. */
  if (recycled_tail) recycled_tail->entry->next_sibling = vcm_offset_of(slot->entry);
  if (recycled_tail) recycled_tail->next_recycled = slot;
  else recycled_head = slot;
  recycled_tail = slot;
  recycled_sequence_vcms = vcm_offset_of(recycled_head->entry);
  vcm_entry_changed();
  return 1;
}

uint32_t vtzpr_vcm_handle_of(const vtzpr_sequence *record) {
  if (!record || !record->vcm_entry) return VTZPR_NO_HANDLE;
  return board_address(record->vcm_entry) | VTZPR_HANDLE_BIT;
}

vtzpr_sequence *vtzpr_vcm_find_sequence(uint32_t handle) {
  if (handle == VTZPR_NO_HANDLE) return NULL;
  for (vtzpr_sequence *s = vtzpr_sequencelist_get(); s; s = s->next)
    if (s->vcm_entry && ((vtzpr_vcm_handle_of(s) ^ handle) & ~VTZPR_HANDLE_BIT) == 0) return s;
  return NULL;
}

int vtzpr_vcm_get_sequence(uint32_t handle, vtzpr_sequence *block) {
  vtzpr_sequence *s = block ? vtzpr_vcm_find_sequence(handle) : NULL;
  if (!s) return -1;
  memcpy(block, s, sizeof *block);
  return 0;
}

uint32_t vtzpr_vcm_generation_of(const vtzpr_sequence *record) {
  vcm_slot *slot = record ? slot_of_entry(record->vcm_entry) : NULL;
  return slot ? slot->generation : 0;
}

int vtzpr_vcm_is_current(uint32_t handle, uint32_t generation) {
  vtzpr_sequence *s = vtzpr_vcm_find_sequence(handle);
  return s && generation != 0 && vtzpr_vcm_generation_of(s) == generation;
}

void vtzpr_vcm_for_each_withdrawn_pipe(void (*fn)(mpipe_struct *command_pipe)) {
  if (!fn) return;
  for (vcm_slot *s = recycled_head; s; s = s->next_recycled) fn(s->pipe[PIPE_COMMAND]);
}

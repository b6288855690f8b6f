/* FlexRay communication module: controllers, their operations, the module's memory and its
 * errors. Each operation is the driver's slot called with a block of arguments; the module
 * adds the checks, the clamping of wake-up values and the bookkeeping around it. Lists that
 * interrupts may walk change under the interrupt lock. */
#include "vtflexray.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "int3626.h"
#include "vtmsg.h"
#include "vtvcm.h"

/* Holds the controllers in order of creation. vtflexray_ctrl_init adds to it and
   vtflexray_free_all empties it; the array comes from realloc, so its address may change whenever
   a controller is added. */
vtflexray_ctrl_struct **vtflexray_ctrl_map;
uint32_t vtflexray_no_of_ctrl;
vtflexray_ctrl_struct *vtfr_time_src_ctrl;

/* Lists each block vtflexray_malloc has handed out. The blocks have no release of their own and
   live until vtflexray_free_all. */
static void **vtflexray_malloc_table;
static uint32_t vtflexray_malloc_count;
/* Sub-interrupts wait here until a controller with the same index and cluster is initialized. */
static vtflexray_subint_struct *vtflexray_subint_list;
static uint32_t vtflexray_subint_count;

/* ---- errors ----------------------------------------------------------------------------- */

static const char *error_text(int code) {
  switch (code) {
    case VTFLEXRAY_ERR_MEMORY: return "memory: Allocation error on master.";
    case VTFLEXRAY_ERR_CTRL: return "Parameter 'ctrl' is not initialized.";
    case VTFLEXRAY_ERR_SUBINT: return "Subinterrupt: Creation of entry failed.";
    default: return "Unknown error occured!"; /* sic: the text the host's tools know */
  }
}

/* Does not return. Callers rely on this and go on without a check of their own, as after a failed
   allocation or in checked(). */
void vtflexray_error_handler(long id, int code, const char *function) {
  const char *text = error_text(code);
  /* The 32 extra bytes cover the brackets, dots and space, a 64-bit number of up to 20 characters
     and the final zero, 27 in total. */
  const size_t size = strlen(function) + strlen(text) + 32;
  char *buffer = malloc(size);
  if (!buffer) {
    msg_error_printf(VTFLEXRAY_MODULE, VTFLEXRAY_ERR_MEMORY,
                     "vtflexray_error_handler(0x%x,...) memory: Allocation error on master.", (unsigned)id);
    exit(1);
  }
  snprintf(buffer, size, "%s(%ld,..) %s", function, id, text);
  msg_error_set(VTFLEXRAY_MODULE, code, buffer);
  free(buffer);
  exit(1);
}

/* For operations where a missing controller must end the program. Those that call the driver
   without it return -1 instead. */
static vtflexray_ctrl_struct *checked(vtflexray_ctrl_struct *ctrl, const char *function) {
  if (!ctrl) vtflexray_error_handler(0, VTFLEXRAY_ERR_CTRL, function);
  return ctrl;
}

/* ---- memory ----------------------------------------------------------------------------- */

void *vtflexray_malloc(size_t size) {
  torlib_int_lock_t l = torlib_int_lock();
  /* The table grows before the block is allocated, so a block that exists has a place in it and
     cannot be missed by vtflexray_free_all. */
  void **table = realloc(vtflexray_malloc_table, (vtflexray_malloc_count + 1) * sizeof *table);
  if (!table) {
    /* The lock is released before the error handler, which ends the program and would otherwise do
       so with interrupts still locked. */
    torlib_int_unlock(l);
    vtflexray_error_handler(0, VTFLEXRAY_ERR_MEMORY, "vtflexray_malloc (1)");
  }
  /* Stored at once, because realloc may have freed the old table, and the count stays as it was if
     the next allocation fails. */
  vtflexray_malloc_table = table;
  /* A size of zero still allocates one byte, so that a NULL result can only mean a lack of memory.
     The block starts zeroed. */
  void *block = calloc(1, size ? size : 1);
  if (!block) {
    torlib_int_unlock(l);
    vtflexray_error_handler(0, VTFLEXRAY_ERR_MEMORY, "vtflexray_malloc (2)");
  }
  table[vtflexray_malloc_count++] = block;
  torlib_int_unlock(l);
  return block;
}

void vtflexray_free_all(void) {
  torlib_int_lock_t l = torlib_int_lock();
  vtflexray_ctrl_struct **map = vtflexray_ctrl_map;
  const uint32_t n = vtflexray_no_of_ctrl;
  /* The globals are emptied under the lock first, so an interrupt that walks the map finds no
     controllers while the local copy is taken apart. */
  vtflexray_ctrl_map = NULL;
  vtflexray_no_of_ctrl = 0;
  vtfr_time_src_ctrl = NULL;
  for (uint32_t i = 0; i < n; ++i) {
    vtflexray_cluster_struct *cluster = map[i]->cluster;
    /* Controllers of one cluster share this array. The first one frees it and sets the pointer to
       NULL, so the next ones skip it instead of freeing it twice. It came from realloc and is not
       in the malloc table. */
    if (cluster && cluster->ctrls) {
      free(cluster->ctrls);
      cluster->ctrls = NULL;
      cluster->ctrl_count = 0;
    }
  }
  free(vtflexray_subint_list);
  vtflexray_subint_list = NULL;
  vtflexray_subint_count = 0;
  torlib_int_unlock(l);

  /* The controllers are the driver's: deleted before the clusters they point to go. */
  for (uint32_t i = 0; i < n; ++i) {
    vtflexray_ctrl_struct *ctrl = map[i];
    const vtflexray_driver_struct *driver = ctrl->driver;
    if (driver && driver->slot[VTFLEXRAY_DRV_CREATE_DELETE]) {
      /* The driver gets the same slot as for creation, with the first value telling it to delete,
         and the address of a local pointer to the controller. */
      vtflexray_args_struct args = {.value = {VTFLEXRAY_DRV_DELETE}};
      driver->slot[VTFLEXRAY_DRV_CREATE_DELETE](driver, &args, &ctrl);
    }
  }
  free(map);

  l = torlib_int_lock();
  /* Last step, since the driver may still need blocks from vtflexray_malloc while it deletes its
     controllers. Any pointer such a block was known by is invalid from here on. */
  for (uint32_t i = 0; i < vtflexray_malloc_count; ++i) free(vtflexray_malloc_table[i]);
  free(vtflexray_malloc_table);
  vtflexray_malloc_table = NULL;
  vtflexray_malloc_count = 0;
  torlib_int_unlock(l);
}

/* ---- operations ------------------------------------------------------------------------- */

int vtflexray_op_call(vtflexray_ctrl_struct *ctrl, int slot, vtflexray_args_struct *args) {
  /* Slot 0 is not a valid operation. A missing controller, table or entry gives -1 without a call,
     and the argument block keeps what the caller put in. */
  if (!ctrl || !ctrl->ops || slot <= 0 || slot >= VTFLEXRAY_OP_SLOTS || !ctrl->ops[slot]) return -1;
  /* The driver's function receives a block in each case, zeroed if the caller has no arguments, so
     it need not test for NULL. */
  vtflexray_args_struct none = {{0}, NULL};
  return ctrl->ops[slot](ctrl, args ? args : &none);
}

/* The first value serves as both input and output. If the operation is missing, the caller gets
   its own input back: a read that passes 0 returns -1 and sets the output to 0. */
static int op1(vtflexray_ctrl_struct *ctrl, int slot, uint32_t v0, uint32_t *out) {
  vtflexray_args_struct a = {.value = {v0}};
  int st = vtflexray_op_call(ctrl, slot, &a);
  if (out) *out = a.value[0];
  return st;
}

/* ---- controllers ------------------------------------------------------------------------ */

static void register_module(void) {
  /* Set once for the life of the program. vtflexray_free_all does not reset it, so controllers
     created afterwards do not register the module again. */
  static int done;
  if (done) return;
  done = 1;
  vcm_module_descriptor_struct *e = vcm_module_register(VTFLEXRAY_VCM_ID, vcm_module_find(VTFLEXRAY_VCM_PARENT, NULL),
                                                        "FlexRay Communication Module", 2, 5, 0, 15, 0, 0, 0, 0);
  if (e) vcm_module_status_set(e, 1);
}

int vtflexray_subint_comp(const vtflexray_subint_struct *pending, int32_t ctrl_index,
                          const vtflexray_cluster_struct *cluster) {
  return pending->ctrl_index == ctrl_index && pending->cluster == cluster;
}

uint32_t vtflexray_subint_pending(void) { return vtflexray_subint_count; }

/* Only stores the request; the driver hears of it when vtflexray_ctrl_init next runs for this
   index and cluster. For a controller that is already up, the entry therefore stays pending. The
   entry pointer is kept as it is and must remain valid until then. */
void vtflexray_subint_register(int32_t ctrl_index, vtflexray_cluster_struct *cluster, void *entry) {
  torlib_int_lock_t l = torlib_int_lock();
  vtflexray_subint_struct *list =
      realloc(vtflexray_subint_list, (vtflexray_subint_count + 1) * sizeof *vtflexray_subint_list);
  if (!list) {
    torlib_int_unlock(l);
    /* The code tells the two failures apart: with no list yet it is a memory error, with an
       existing list the creation of a further entry failed. */
    vtflexray_error_handler(ctrl_index, vtflexray_subint_list ? VTFLEXRAY_ERR_SUBINT : VTFLEXRAY_ERR_MEMORY,
                            "vtflexray_subint_register");
  }
  vtflexray_subint_list = list;
  list[vtflexray_subint_count++] = (vtflexray_subint_struct){ctrl_index, cluster, entry};
  torlib_int_unlock(l);
}

/* Every pending sub-interrupt of this controller goes to the driver once and leaves the list. */
static void replay_subints(vtflexray_ctrl_struct *ctrl, vtflexray_cluster_struct *cluster) {
  uint32_t i = 0;
  while (i < vtflexray_subint_count) {
    /* Worked on as a copy, because the driver call below runs without the lock, and a registration
       made meanwhile may move the list. */
    vtflexray_subint_struct p = vtflexray_subint_list[i];
    if (!vtflexray_subint_comp(&p, ctrl->index, cluster)) {
      /* The index advances only past entries that stay. After a removal the next entry has moved
         to the same place: in a list of match, other, match, the first goes, the other is then at
         0 and passed over, and the last is found at 1. */
      ++i;
      continue;
    }
    vtflexray_args_struct a = {.pointer = p.entry};
    vtflexray_op_call(ctrl, VTFLEXRAY_OP_SUBINT_REGISTER, &a);
    torlib_int_lock_t l = torlib_int_lock();
    /* Closes the gap under the lock and keeps the order of the remaining entries. For the last
       entry the length is zero and nothing moves. */
    memmove(&vtflexray_subint_list[i], &vtflexray_subint_list[i + 1],
            (vtflexray_subint_count - i - 1) * sizeof *vtflexray_subint_list);
    --vtflexray_subint_count;
    torlib_int_unlock(l);
  }
}

/* The driver creates the controller, its own initialization and the waiting sub-interrupts follow,
   and only then does it enter the map and the cluster's list. Code that walks those lists thus
   meets controllers that are already set up. NULL is returned if the driver cannot create it or a
   list cannot grow. */
vtflexray_ctrl_struct *vtflexray_ctrl_init(const vtflexray_driver_struct *driver, vtflexray_cluster_struct *cluster,
                                           int32_t index) {
  register_module();
  if (!driver || !driver->slot[VTFLEXRAY_DRV_CREATE_DELETE]) return NULL;
  vtflexray_ctrl_struct *ctrl = NULL;
  vtflexray_args_struct create = {.value = {VTFLEXRAY_DRV_CREATE, (uint32_t)index}, .pointer = cluster};
  if (driver->slot[VTFLEXRAY_DRV_CREATE_DELETE](driver, &create, &ctrl) != 0 || !ctrl) return NULL;
  /* These fields must be set before the first operation, as the driver may use them, and the
     replay compares the index. */
  ctrl->driver = driver;
  ctrl->cluster = cluster;
  ctrl->index = index;
  vtflexray_op_call(ctrl, VTFLEXRAY_OP_CTRL_INIT, NULL);
  replay_subints(ctrl, cluster);

  torlib_int_lock_t l = torlib_int_lock();
  vtflexray_ctrl_struct **map = realloc(vtflexray_ctrl_map, (vtflexray_no_of_ctrl + 1) * sizeof *map);
  /* The new address is kept even if the cluster's array then fails to grow, since the old map may
     be gone. The count is unchanged, so the additional place stays unseen. */
  if (map) vtflexray_ctrl_map = map;
  /* NULL here means either no cluster or a failed allocation; the check below tells them apart by
     looking at the cluster. */
  vtflexray_ctrl_struct **members =
      map && cluster ? realloc(cluster->ctrls, (cluster->ctrl_count + 1) * sizeof *members) : NULL;
  if (!map || (cluster && !members)) {
    torlib_int_unlock(l);
    msg_error_set(VTFLEXRAY_MODULE, VTFLEXRAY_ERR_MEMORY, "vtflexray_ctrl_init");
    return NULL;
  }
  map[vtflexray_no_of_ctrl++] = ctrl;
  if (cluster) {
    cluster->ctrls = members;
    members[cluster->ctrl_count++] = ctrl;
    /* True only while the cluster has exactly one controller; the second one to join turns it off. */
    cluster->single_ctrl = cluster->ctrl_count == 1;
  }
  ctrl->status_word = 0;
  torlib_int_unlock(l);
  return ctrl;
}

void vtflexray_ctrl_idx_set(vtflexray_ctrl_struct *ctrl, int32_t index) {
  /* Changes the number alone. Sub-interrupts waiting for the new index are not replayed by this. */
  checked(ctrl, "vtflexray_ctrl_idx_set")->index = index;
}

uint32_t vtflexray_ctrl_cluster_id_get(const vtflexray_ctrl_struct *ctrl) { return ctrl ? ctrl->cluster_id : 0; }

int vtflexray_ctrl_start(vtflexray_ctrl_struct *ctrl) {
  return op1(checked(ctrl, "vtflexray_ctrl_start"), VTFLEXRAY_OP_CTRL_START, 0, NULL);
}

int vtflexray_ctrl_start_cmde(vtflexray_ctrl_struct *ctrl, uint32_t command) {
  return op1(checked(ctrl, "vtflexray_ctrl_start_cmde"), VTFLEXRAY_OP_CTRL_START_CMDE, command, NULL);
}

int vtflexray_ctrl_reset(vtflexray_ctrl_struct *ctrl) {
  /* The remembered status is cleared before the reset, so vtflexray_get_last_protstatus gives 0
     until the next real read. */
  checked(ctrl, "vtflexray_ctrl_reset")->last_protstatus = 0;
  return vtflexray_op_call(ctrl, VTFLEXRAY_OP_CTRL_RESET, NULL);
}

uint16_t vtflexray_protstatus_read(vtflexray_ctrl_struct *ctrl) {
  uint32_t status = 0;
  /* If the driver lacks the operation, the status comes back as 0 and that is remembered too. Only
     the low 16 bits are kept. */
  op1(checked(ctrl, "vtflexray_protstatus_read"), VTFLEXRAY_OP_PROTSTATUS_READ, 0, &status);
  ctrl->last_protstatus = (uint16_t)status;
  return ctrl->last_protstatus;
}

/* Returns the value of the last read without calling the driver. */
uint16_t vtflexray_get_last_protstatus(const vtflexray_ctrl_struct *ctrl) { return ctrl ? ctrl->last_protstatus : 0; }

int vtflexray_cycle_time_read(vtflexray_ctrl_struct *ctrl, uint32_t *value) {
  return op1(ctrl, VTFLEXRAY_OP_CYCLE_TIME_READ, 0, value);
}

int vtflexray_cycle_counter_read(vtflexray_ctrl_struct *ctrl, uint32_t *value) {
  return op1(ctrl, VTFLEXRAY_OP_CYCLE_COUNTER_READ, 0, value);
}

static int global_time(vtflexray_ctrl_struct *ctrl, int slot, uint16_t *cycle, uint16_t *macrotick) {
  vtflexray_args_struct a = {{0}, NULL};
  int st = vtflexray_op_call(ctrl, slot, &a);
  /* Cycle and macrotick come from one driver call, in values 0 and 1, so they belong together.
     Both are 0 if the operation is missing. */
  if (cycle) *cycle = (uint16_t)a.value[0];
  if (macrotick) *macrotick = (uint16_t)a.value[1];
  return st;
}

int vtflexray_global_time_read(vtflexray_ctrl_struct *ctrl, uint16_t *cycle, uint16_t *macrotick) {
  return global_time(ctrl, VTFLEXRAY_OP_GLOBAL_TIME_READ, cycle, macrotick);
}

int vtflexray_global_time_rd_fast(vtflexray_ctrl_struct *ctrl, uint16_t *cycle, uint16_t *macrotick) {
  return global_time(ctrl, VTFLEXRAY_OP_GLOBAL_TIME_RD_FAST, cycle, macrotick);
}

int vtflexray_int_status_read(vtflexray_ctrl_struct *ctrl, uint32_t *value) {
  return op1(ctrl, VTFLEXRAY_OP_INT_STATUS_READ, 0, value);
}
int vtflexray_int_status_clear(vtflexray_ctrl_struct *ctrl, uint16_t mask) {
  return op1(ctrl, VTFLEXRAY_OP_INT_STATUS_CLEAR, mask, NULL);
}
int vtflexray_int_enable(vtflexray_ctrl_struct *ctrl, uint16_t mask) {
  return op1(ctrl, VTFLEXRAY_OP_INT_ENABLE, mask, NULL);
}
int vtflexray_int_disable(vtflexray_ctrl_struct *ctrl, uint16_t mask) {
  return op1(ctrl, VTFLEXRAY_OP_INT_DISABLE, mask, NULL);
}

vtflexray_status_info_struct *vtflexray_status_info_register(vtflexray_ctrl_struct *ctrl) {
  checked(ctrl, "vtflexray_status_info_register");
  /* Needs no NULL check, as a failed allocation ends the program. The block belongs to the module:
     callers must not free it, nor use it after vtflexray_free_all. */
  vtflexray_status_info_struct *info = vtflexray_malloc(sizeof *info);
  info->ctrl = ctrl;
  return info;
}

uint32_t vtflexray_status_info_read(vtflexray_status_info_struct *info) {
  if (!info) vtflexray_error_handler(0, VTFLEXRAY_ERR_CTRL, "vtflexray_status_info_read");
  vtflexray_args_struct a = {.pointer = info};
  /* The driver gets the structure itself through the pointer and fills it in place. Without that
     operation the previous status stays and is returned again. */
  vtflexray_op_call(checked(info->ctrl, "vtflexray_status_info_read"), VTFLEXRAY_OP_STATUS_INFO_READ, &a);
  info->ctrl->status_word = info->status;
  return info->status;
}

int vtflexray_slotcount_read(vtflexray_ctrl_struct *ctrl, uint32_t *value) {
  return op1(ctrl, VTFLEXRAY_OP_SLOTCOUNT_READ, 0, value);
}

/* Writing a counter's condition back restarts it from that condition. */
static int slotcount_rewrite(vtflexray_ctrl_struct *ctrl, uint32_t counter) {
  /* The lock spans the read and the write, so an interrupt cannot change the condition in between
     and have its change overwritten by the old one. */
  torlib_int_lock_t l = torlib_int_lock();
  uint32_t condition = 0;
  int st = vtflexray_slotcount_condition_get(ctrl, counter, &condition);
  /* After a failed read nothing is written, since the condition would be the initial 0 and not the
     counter's own. */
  if (st == 0) st = vtflexray_slotcount_condition_set(ctrl, counter, condition);
  torlib_int_unlock(l);
  return st;
}

int vtflexray_slotcount_reset(vtflexray_ctrl_struct *ctrl, uint32_t counter) {
  return slotcount_rewrite(ctrl, counter);
}
int vtflexray_slotcount_restart(vtflexray_ctrl_struct *ctrl, uint32_t counter) {
  return slotcount_rewrite(ctrl, counter);
}

int vtflexray_ctrl_read16(vtflexray_ctrl_struct *ctrl, uint32_t address, uint16_t *data) {
  vtflexray_args_struct a = {.value = {address}};
  int st = vtflexray_op_call(ctrl, VTFLEXRAY_OP_CTRL_READ16, &a);
  /* The address goes in as value 0 and the data comes back in value 1, which is 0 if the operation
     is missing. The 32-bit read works the same way. */
  if (data) *data = (uint16_t)a.value[1];
  return st;
}
int vtflexray_ctrl_write16(vtflexray_ctrl_struct *ctrl, uint32_t address, uint16_t data) {
  vtflexray_args_struct a = {.value = {address, data}};
  return vtflexray_op_call(ctrl, VTFLEXRAY_OP_CTRL_WRITE16, &a);
}
int vtflexray_ctrl_read32(vtflexray_ctrl_struct *ctrl, uint32_t address, uint32_t *data) {
  vtflexray_args_struct a = {.value = {address}};
  int st = vtflexray_op_call(ctrl, VTFLEXRAY_OP_CTRL_READ32, &a);
  if (data) *data = a.value[1];
  return st;
}
int vtflexray_ctrl_write32(vtflexray_ctrl_struct *ctrl, uint32_t address, uint32_t data) {
  vtflexray_args_struct a = {.value = {address, data}};
  return vtflexray_op_call(ctrl, VTFLEXRAY_OP_CTRL_WRITE32, &a);
}

/* A buffer that cannot be locked leaves the model without its data: the end. */
int vtflexray_buffer_lock(vtflexray_ctrl_struct *ctrl, uint32_t number) {
  vtflexray_args_struct a = {.value = {number}};
  vtflexray_op_call(checked(ctrl, "vtflexray_buffer_lock"), VTFLEXRAY_OP_BUFFER_LOCK, &a);
  /* The driver reports success as a nonzero value 1, so the call's own status is not needed: a
     missing operation also leaves 0 and ends the program. */
  const int result = (int)a.value[1];
  if (result == 0) {
    msg_error_printf(VTFLEXRAY_MODULE, VTFLEXRAY_ERR_LOCK,
                     "vtflexray_buffer_lock(0x%x,...): Locking of buffer %d on module %d failed.", ctrl->cluster_id,
                     (int)number, ctrl->index + 1);
    exit(1);
  }
  return result;
}

/* Unlike the lock, a failure here does not end the program: the result is the driver's value 1, or
   0 if there was no call. */
int vtflexray_buffer_unlock(vtflexray_ctrl_struct *ctrl, uint32_t number) {
  vtflexray_args_struct a = {.value = {number}};
  vtflexray_op_call(ctrl, VTFLEXRAY_OP_BUFFER_UNLOCK, &a);
  return (int)a.value[1];
}

static uint32_t clamp(uint32_t v, uint32_t lo, uint32_t hi) { return v < lo ? lo : v > hi ? hi : v; }

int vtflexray_ctrl_wup_send(vtflexray_ctrl_struct *ctrl, uint32_t channel, uint32_t count, uint32_t idle, uint32_t low,
                            int clamp_values) {
  /* With clamping, a count of 100, idle of 10 and low of 200 become 63, 15 and 180. Without it the
     values pass unchanged. The driver is told which case applies in value 4 and answers in value
     5. */
  if (clamp_values) {
    count = clamp(count, 2, 63);
    idle = clamp(idle, 15, 60);
    low = clamp(low, 45, 180);
  }
  vtflexray_args_struct a = {.value = {channel, count, idle, low, (uint32_t)clamp_values}};
  vtflexray_op_call(ctrl, VTFLEXRAY_OP_CTRL_WUP_SEND, &a);
  return (int)a.value[5];
}

int vtflexray_ctrl_wup_rxparam_set(vtflexray_ctrl_struct *ctrl, uint32_t idle, uint32_t low, uint32_t window) {
  /* Here the limits apply on each call: idle 400, low 5 and window 30 become 301, 14 and 30. The
     answer is in value 3, behind the three inputs. */
  vtflexray_args_struct a = {.value = {clamp(idle, 76, 301), clamp(low, 14, 59), clamp(window, 11, 59)}};
  vtflexray_op_call(ctrl, VTFLEXRAY_OP_CTRL_WUP_RXPARAM_SET, &a);
  return (int)a.value[3];
}

void vtflexray_ctrl_wup_int_enable(void) {
  for (uint32_t i = 0; i < vtflexray_no_of_ctrl; ++i) {
    vtflexray_ctrl_struct *ctrl = vtflexray_ctrl_map[i];
    uint16_t mask = 0;
    /* The flags hold two independent half-bytes, and only the value 1 asks for the interrupt: the
       low half for bit 0 of the mask, the high half for bit 1. Flags of 0x11 give mask 3 and
       become 0; 0x21 gives mask 1 and leaves 0x20. */
    if ((ctrl->wup_flags & 0x0F) == 1) {
      mask |= 1u << 0;
      ctrl->wup_flags &= 0xF0;
    }
    if ((ctrl->wup_flags >> 4) == 1) {
      mask |= 1u << 1;
      ctrl->wup_flags &= 0x0F;
    }
    /* Enabled only after the flags are cleared, so a request is served once and a flag set after
       the enabling is not wiped out. */
    if (mask) vtflexray_int_enable(ctrl, mask);
  }
}

int vtflexray_ch_status_read(vtflexray_ctrl_struct *ctrl, uint32_t *flag) {
  return op1(ctrl, VTFLEXRAY_OP_CH_STATUS_READ, 0, flag);
}
/* A missing controller or operation gives -1 here and does not end the program, as these calls go
   to vtflexray_op_call unchecked. */
int vtflexray_halt_set(vtflexray_ctrl_struct *ctrl) { return vtflexray_op_call(ctrl, VTFLEXRAY_OP_HALT_SET, NULL); }
int vtflexray_ready_set(vtflexray_ctrl_struct *ctrl) { return vtflexray_op_call(ctrl, VTFLEXRAY_OP_READY_SET, NULL); }

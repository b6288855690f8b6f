/* DAQ objects: the manager (one per board, reachable through VtDaq_Init and entry 4404),
 * applications, servers and lists, their creation, deletion and (de)activation, and the
 * variables of a list. All of it runs in the background; what the per-step service reads
 * is handed over through the list's flags, and chain changes it walks are made with
 * interrupts off. */
#include <string.h>

#include "vtdaq.h"
#include "vtmem.h"
#include "vtvcm.h"
#include "zpr_sim.h"

/* Set once by create_manager and not cleared in this file. Most entry points test it and return an
   error when VtDaq_Init has not run. */
static vtdaq_manager *daq_manager;

vtdaq_manager *VtDaq_Manager(void) { return daq_manager; }

/* Allocates the host's handle and a database entry that points back to it, keyed by the object's
   board address. The database then owns both: VtDaq_DeleteKey frees them together, so a caller
   must not free the returned handle itself. */
static VtDaq_ObjectHandle *new_handle(uint32_t owner, uint32_t object, uint32_t kind) {
  VtDaq_ObjectHandle *h = torlib_malloc(sizeof *h);
  vtdaq_entry *e = torlib_malloc(sizeof *e);
  if (!h || !e || !daq_manager) goto fail;
  *h = (VtDaq_ObjectHandle){.owner = owner, .object = object, .kind = kind};
  *e = (vtdaq_entry){.object = object, .kind = kind, .handle = h};
  if (VtDaq_InsertKey(daq_manager->db, object, e) != 0) goto fail;
  return h;
fail:
  torlib_free(h);
  torlib_free(e);
  return 0;
}

/* Looks the object up by handle->object alone. The kind and owner inside the handle are not
   consulted, so a caller acts on the kind the database recorded. */
static int entry_of(const VtDaq_ObjectHandle *handle, vtdaq_entry *e) {
  if (!handle || !daq_manager) return VTDAQ_E_OBJECT;
  return VtDaq_FindKey(daq_manager->db, handle->object, e) == 0 ? 0 : VTDAQ_E_OBJECT;
}

/* Returns null for an unknown handle and also for one of another kind, so callers can use it as a
   type test. VtDaq_ActivateObject tries the server form first and then this one. */
vtdaq_list *VtDaq_ListOf(const VtDaq_ObjectHandle *handle) {
  vtdaq_entry e;
  return entry_of(handle, &e) == 0 && e.kind == VTDAQ_KIND_LIST ? sim_board_to_ptr(e.object) : 0;
}

vtdaq_server *VtDaq_ServerOf(const VtDaq_ObjectHandle *handle) {
  vtdaq_entry e;
  return entry_of(handle, &e) == 0 && e.kind == VTDAQ_KIND_SERVER ? sim_board_to_ptr(e.object) : 0;
}

void VtDaq_PublishStatus(vtdaq_list *list) {
  /* Five words are built, but the copy takes just words[4], so host_status is the one value that
     reaches the host's block. */
  uint32_t words[5] = {list->events | list->status, 0, 0, 0, list->host_status};
  vt_memcpyx((void *)&list->block->host_status, &words[4], 4);
}

/* ---- Applications ------------------------------------------------------------------- */

static void remove_application(vtdaq_application **link) {
  vtdaq_application *a = *link;
  /* The link is changed with interrupts off because the per-step service may be walking the chain.
     The freeing below comes after the unlink, when the application can no longer be reached from
     it. */
  unsigned long flag = sim_irq_save();
  *link = a->next;
  sim_irq_restore(flag);
  for (int s = 0; s < VTDAQ_MAX_SERVICES; ++s) {
    vtdaq_service_entry *e = a->service[s];
    if (!e) continue;
    /* Lists outlive the application, so their back pointer to the service entry is cleared before
       that entry is freed. Otherwise unlink_from_service would later follow a dangling pointer. */
    for (vtdaq_list *l = e->lists; l; l = l->next_of_service) l->entry = 0;
    torlib_free(e);
  }
  /* Servers stay as well, but without an application. Code that uses s->application has to test it
     for null. */
  for (vtdaq_server *s = daq_manager->servers; s; s = s->next)
    if (s->application == a) s->application = 0;
  torlib_free(a);
}

static void remove_first_application(void) {
  vtdaq_application *a = daq_manager->applications;
  if (!a) return;
  /* The server is matched by the id the host wrote into it. The signed cast makes a stored
     0xFFFFFFFF match the default application's id of -1. */
  for (vtdaq_server *s = daq_manager->servers; s; s = s->next)
    if ((int32_t)s->application_id == a->id) {
      VtDaq_ObjectHandle h = {.object = sim_ptr_to_board(s)};
      VtDaq_DeleteObject(0, 0, &h);
      /* Leaving the loop here is required: s has just been freed, so s->next can no longer be
         read. */
      break;
    }
  remove_application(&daq_manager->applications);
}

int VtDaq_CreateApplication(int32_t id, uint32_t base, uint32_t value, int flag) {
  if (!daq_manager) return VTDAQ_E_NULL;
  /* The first application gives way to the new one, together with the first server that carries
     its id. Repeated calls therefore replace the application rather than pile them up. */
  remove_first_application();
  vtdaq_application *a = torlib_calloc(1, sizeof *a);
  if (!a) return VTDAQ_E_NULL;
  a->id = id;
  /* The same argument lands in one of two fields. With flag 0, base 0x1000 gives base_word 0x1000
     and address_base 0; with flag 1 it is the reverse, and 0x1000 is then added to variable
     addresses. */
  a->base_word = flag == 0 ? base : 0;
  a->address_base = flag == 0 ? 0 : base;
  a->value = value;
  a->manager = daq_manager;
  vtdaq_application **p = &daq_manager->applications;
  while (*p) p = &(*p)->next;
  *p = a;
  return 0;
}

int VtDaq_ClearApplication(int32_t id) {
  if (!daq_manager) return VTDAQ_E_APPLICATION;
  /* Id 0 means whichever application is first, and also deletes its matching server. Any other id
     removes the application alone and leaves its servers detached. */
  if (id == 0) {
    remove_first_application();
    return 0;
  }
  for (vtdaq_application **p = &daq_manager->applications; *p; p = &(*p)->next)
    if ((*p)->id == id) {
      remove_application(p);
      return 0;
    }
  return VTDAQ_E_APPLICATION;
}

/* ---- Manager ------------------------------------------------------------------------ */

static vtdaq_manager *create_manager(void) {
  /* The registry entry has to exist before VtDaq_HostCommunicationInit runs, since that function
     looks it up as the parent of the call channel. */
  vcm_module_descriptor_struct *entry =
      vcm_module_register(VTDAQ_ID_DAQ, vcm_module_find(VCM_ID_TORLIB, 0), "Data Acquisition Module", 1, 1, 0,
                          VCM_TYPE_ALPHA, 3, 0, 0, VCM_KIND_MODULE);
  VtDaq_ObjectHandle *block = malloc_global(sizeof *block);
  vtdaq_manager *m = torlib_calloc(1, sizeof *m);
  vtdaq_database *db = VtDaq_CreateDatabase(VTDAQ_BUCKETS);
  if (!block || !m || !db) {
    free_global(block);
    torlib_free(m);
    torlib_free(db);
    return 0;
  }
  m->version = VTDAQ_VERSION_WORD;
  m->db = db;
  /* Must be set before new_handle, which refuses to work without a manager and inserts into its
     database. */
  daq_manager = m;
  VtDaq_ObjectHandle *own = new_handle((uint32_t)-1, sim_ptr_to_board(m), VTDAQ_KIND_MANAGER);
  if (own) m->handle = *own;
  *block = m->handle;
  if (entry) vcm_memory_ptr_set(entry, block, sizeof *block);
  m->pipe = VtDaq_HostCommunicationInit();
  return m;
}

void *VtDaq_Init(int unused1, int unused2, int unused3) {
  (void)unused1, (void)unused2, (void)unused3;
  /* Repeated calls return the same manager, so callers need not track whether it was already
     created. */
  if (daq_manager) return daq_manager;
  if (!create_manager()) return 0;
  VtDaq_CreateApplication(-1, 0, 0, 0);
  daq_manager->ready = 1;
  return daq_manager;
}

int VtDaq_InitMP(void) { return 0; }

/* ---- Servers and lists -------------------------------------------------------------- */

static int create_server(VtDaq_ObjectHandle **out, uint32_t owner) {
  vtdaq_server *s = torlib_calloc(1, sizeof *s);
  if (!s) return VTDAQ_E_NULL;
  /* Blocks create_list until VtDaq_ApplyConfiguration has run on this server, and keeps the
     server's words writable until then. */
  s->not_applied = 1;
  s->shm_size = 0x8000;
  s->manager = daq_manager;
  VtDaq_ObjectHandle *h = new_handle(owner, sim_ptr_to_board(s), VTDAQ_KIND_SERVER);
  if (!h) {
    torlib_free(s);
    return VTDAQ_E_NULL;
  }
  vtdaq_server **p = &daq_manager->servers;
  while (*p) p = &(*p)->next;
  *p = s;
  *out = h;
  return 0;
}

static void init_trigger(vtdaq_trigger *t, uint32_t owner) {
  memset(t, 0, sizeof *t);
  t->owner = owner;
  t->minus_one = -1.0;
}

static int create_list(const VtDaq_ObjectHandle *parent, VtDaq_ObjectHandle **out) {
  vtdaq_server *server = VtDaq_ServerOf(parent);
  if (!server) return VTDAQ_E_OBJECT;
  /* A list needs a server that has been applied, because the apply is what binds the server to its
     application. */
  if (server->not_applied) return VTDAQ_E_NULL;
  vtdaq_list *l = torlib_calloc(1, sizeof *l);
  vtdaq_status_block *block = malloc_global(sizeof *block);
  if (!l || !block) {
    torlib_free(l);
    free_global(block);
    return VTDAQ_E_NULL;
  }
  memset((void *)block, 0, sizeof *block);
  l->block = block;
  l->object = sim_ptr_to_board(l);
  l->run_state = VTDAQ_RUN_STOPPED;
  l->not_configured = 1;
  init_trigger(&l->start, parent->owner);
  init_trigger(&l->stop, parent->owner);
  /* Without an application both configurations stay zeroed from the calloc, with no default
     equations. Freeing them on the error path below relies on that zeroed state. */
  if (server->application) {
    VtDaq_CreateListConfiguration(&l->active);
    VtDaq_CreateListConfiguration(&l->pending);
  }
  l->status = VTDAQ_ST_STOPPED | VTDAQ_ST_WAITING;
  /* Starting as stopped makes the first activate_list take its status branch and publish the
     change. */
  l->host_status = VTDAQ_ST_STOPPED;
  l->server = server;
  VtDaq_ObjectHandle *h = new_handle(parent->owner, l->object, VTDAQ_KIND_LIST);
  if (!h) {
    VtDaq_FreeListConfiguration(&l->active);
    VtDaq_FreeListConfiguration(&l->pending);
    free_global(block);
    torlib_free(l);
    return VTDAQ_E_NULL;
  }
  vtdaq_list **p = &server->lists;
  while (*p) p = &(*p)->next_of_server;
  *p = l;
  *out = h;
  return 0;
}

/* Clears *out before anything can fail, so on error the caller holds a null handle. A server may
   be made without a parent, taking owner 0, while a list needs one. */
int VtDaq_CreateObject(int u1, int u2, uint32_t kind, const VtDaq_ObjectHandle *parent, VtDaq_ObjectHandle **out) {
  (void)u1, (void)u2;
  if (!out) return VTDAQ_E_NULL;
  *out = 0;
  if (!daq_manager) return VTDAQ_E_NULL;
  switch (kind) {
    case VTDAQ_KIND_SERVER: return create_server(out, parent ? parent->owner : 0);
    case VTDAQ_KIND_LIST: return parent ? create_list(parent, out) : VTDAQ_E_OBJECT;
    case VTDAQ_KIND_MANAGER:
    case VTDAQ_KIND_CLIENT: *out = new_handle(0, (uint32_t)-1, kind); return *out ? 0 : VTDAQ_E_NULL;
    default: return VTDAQ_E_KIND;
  }
}

static void unlink_from_service(vtdaq_list *l) {
  if (!l->entry) return;
  /* The per-step service walks this chain, so the list is taken out with interrupts off;
     afterwards it can be freed. */
  unsigned long flag = sim_irq_save();
  for (vtdaq_list **p = &l->entry->lists; *p; p = &(*p)->next_of_service)
    if (*p == l) {
      *p = l->next_of_service;
      break;
    }
  l->entry = 0;
  sim_irq_restore(flag);
}

static void clear_list(vtdaq_list *l) {
  vtdaq_list_buffer *bufs[3] = {l->read_buf, l->write_buf, l->new_buf};
  /* The three pointers may name the same buffer, so one is destroyed just at its first appearance.
     With read and write both A and new B, i=1 finds A already seen, and A and B are destroyed once
     each. */
  for (int i = 0; i < 3; ++i) {
    int seen = 0;
    for (int j = 0; j < i; ++j) seen |= bufs[j] == bufs[i];
    if (bufs[i] && !seen) VtDaq_DestroyListBuffer(bufs[i]);
  }
  l->read_buf = l->write_buf = l->new_buf = 0;
  VtDaq_FreeListConfiguration(&l->active);
  VtDaq_FreeListConfiguration(&l->pending);
  torlib_free(l->retired_vars);
  l->retired_vars = 0;
  VtDaq_DeleteDataChannel(l->channel);
  l->channel = 0;
}

/* Unlinks and frees a list; its handle stays for the caller to remove. */
static void delete_list_internal(vtdaq_list *l) {
  l->run_state = VTDAQ_RUN_STOPPED;
  /* Has to precede clear_list: the service must not reach the list while its buffers and
     configuration are being freed. */
  unlink_from_service(l);
  clear_list(l);
  free_global((void *)l->block);
  torlib_free(l);
}

static int delete_list(vtdaq_list *l) {
  vtdaq_server *s = l->server;
  for (vtdaq_list **p = &s->lists; *p; p = &(*p)->next_of_server)
    if (*p == l) {
      *p = l->next_of_server;
      break;
    }
  /* The key is saved first because the list's memory is gone by the time the database node is
     deleted. */
  uint32_t key = l->object;
  delete_list_internal(l);
  return VtDaq_DeleteKey(daq_manager->db, key) == 0 ? 0 : VTDAQ_E_OBJECT;
}

static int delete_server(vtdaq_server *s) {
  /* Done before any change, so if the shared buffer cannot be destroyed the server, its lists and
     their handles all remain usable. */
  if (s->shm && VtDaq_ServerShmBufferDestroy(s->shm) != 0) return VTDAQ_E_SHM_DESTROY;
  s->shm = 0;
  for (vtdaq_server **p = &daq_manager->servers; *p; p = &(*p)->next)
    if (*p == s) {
      *p = s->next;
      break;
    }
  while (s->lists) {
    vtdaq_list *l = s->lists;
    s->lists = l->next_of_server;
    uint32_t key = l->object;
    delete_list_internal(l);
    VtDaq_DeleteKey(daq_manager->db, key);
  }
  uint32_t key = sim_ptr_to_board(s);
  torlib_free(s);
  return VtDaq_DeleteKey(daq_manager->db, key) == 0 ? 0 : VTDAQ_E_OBJECT;
}

/* Frees the handle the host was given along with the object, so that pointer is dead after
   success. For a server, the handles of its lists go too. */
int VtDaq_DeleteObject(int u1, int u2, const VtDaq_ObjectHandle *handle) {
  (void)u1, (void)u2;
  vtdaq_entry e;
  if (entry_of(handle, &e) != 0) return VTDAQ_E_OBJECT;
  switch (e.kind) {
    case VTDAQ_KIND_SERVER: return delete_server(sim_board_to_ptr(e.object));
    case VTDAQ_KIND_LIST: return delete_list(sim_board_to_ptr(e.object));
    default: return VtDaq_DeleteKey(daq_manager->db, e.object) == 0 ? 0 : VTDAQ_E_OBJECT;
  }
}

/* ---- Activation --------------------------------------------------------------------- */

static int activate_list(vtdaq_list *l) {
  if (l->not_configured) return VTDAQ_E_NEVER_CONFIGURED;
  if (l->host_status & VTDAQ_ST_STOPPED) {
    /* Filling ahead of the trigger applies when it is enabled and the start delay is negative, for
       example -50 samples; otherwise the list becomes active at once. */
    if (l->active.pretrigger_fill && l->start.delay_samples < 0) l->host_status |= VTDAQ_ST_PRETRIGGER_FILL;
    else l->host_status |= VTDAQ_ST_ACTIVE;
    l->host_status &= ~0x73010000u;
    VtDaq_PublishStatus(l);
  }
  l->activation_count++;
  /* Set even when the list was not stopped, so a repeated activation still counts and still
     reaches the service as a request. */
  l->request = VTDAQ_REQ_ACTIVATE;
  return 0;
}

static void deactivate_list(vtdaq_list *l) {
  l->request = VTDAQ_REQ_DEACTIVATE;
  if (!(l->host_status & VTDAQ_ST_STOPPED)) {
    l->host_status = (l->host_status & 0x337FFFFFu) | VTDAQ_ST_STOPPED;
    VtDaq_PublishStatus(l);
  }
}

int VtDaq_ActivateObject(int u1, int u2, const VtDaq_ObjectHandle *handle) {
  (void)u1, (void)u2;
  vtdaq_server *s = VtDaq_ServerOf(handle);
  if (s) {
    /* All lists are checked before any is asked to start, so one unconfigured list leaves the
       whole server unchanged. This path sets requests alone and does not touch host_status or
       activation_count. */
    for (vtdaq_list *l = s->lists; l; l = l->next_of_server)
      if (l->not_configured) return VTDAQ_E_NEVER_CONFIGURED;
    for (vtdaq_list *l = s->lists; l; l = l->next_of_server) l->request = VTDAQ_REQ_ACTIVATE;
    return 0;
  }
  vtdaq_list *l = VtDaq_ListOf(handle);
  return l ? activate_list(l) : VTDAQ_E_OBJECT;
}

int VtDaq_DeactivateObject(int u1, int u2, const VtDaq_ObjectHandle *handle) {
  (void)u1, (void)u2;
  vtdaq_server *s = VtDaq_ServerOf(handle);
  if (s) {
    for (vtdaq_list *l = s->lists; l; l = l->next_of_server) l->request = VTDAQ_REQ_DEACTIVATE;
    return 0;
  }
  vtdaq_list *l = VtDaq_ListOf(handle);
  if (!l) return VTDAQ_E_OBJECT;
  deactivate_list(l);
  return 0;
}

/* Reads the status and then clears the bits the caller names. The bits 0xCC800000 lie outside the
   allowed mask, so even a mask of 0xFFFFFFFF leaves them standing. The cleared value is not
   published here. */
int VtDaq_GetObjectState(int u1, int u2, const VtDaq_ObjectHandle *handle, uint32_t mask, uint32_t *out) {
  (void)u1, (void)u2;
  vtdaq_list *l = VtDaq_ListOf(handle);
  if (!l) return VTDAQ_E_OBJECT;
  if (out) *out = l->host_status;
  l->host_status &= ~(mask & 0x337FFFFFu);
  return 0;
}

/* ---- Variables ---------------------------------------------------------------------- */

int VtDaq_AddVariables(int u1, int u2, const VtDaq_ObjectHandle *handle, uint32_t count, const uint32_t *descriptors) {
  (void)u1, (void)u2;
  if (!descriptors) return VTDAQ_E_NULL;
  vtdaq_list *l = VtDaq_ListOf(handle);
  if (!l) return VTDAQ_E_OBJECT;
  uint32_t base = l->server && l->server->application ? l->server->application->address_base : 0;
  /* A variable off board memory could never be read: refuse it before anything changes. */
  for (uint32_t i = 0; i < count; ++i) {
    /* A descriptor is six words: address, size, levels of indirection, and three offsets. That is
       why levels may not exceed 3. */
    const uint32_t *w = descriptors + 6 * i;
    uint32_t address = base + w[0];
    /* With indirection the address holds a 4-byte pointer, so 4 bytes are checked whatever the
       variable's size; a direct variable is checked over its full size. */
    size_t span = w[2] ? 4 : w[1];
    if (w[2] > 3 || w[1] == 0 || !sim_mem_is_board(sim_board_to_ptr(address), span)) return VTDAQ_E_VALUE;
  }
  l->busy = 1;
  vtdaq_config *c = &l->pending;
  torlib_free(l->retired_vars);
  l->retired_vars = 0;
  /* An applied configuration the service has not taken yet is withdrawn with its variables, so
     this call starts a new set. Otherwise the calls add up: 2 variables and then 3 give var_count
     5. */
  if (l->new_config_pending) {
    l->new_config_pending = 0;
    torlib_free(c->vars);
    c->vars = 0;
    c->var_count = 0;
  }
  vtdaq_variable *grown = torlib_realloc(c->vars, (size_t)(c->var_count + count) * sizeof *grown);
  if (count && !grown) return VTDAQ_E_NULL;
  if (grown) c->vars = grown;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t *w = descriptors + 6 * i;
    c->vars[c->var_count + i] =
        (vtdaq_variable){.address = base + w[0], .size = w[1], .levels = w[2], .offset = {w[3], w[4], w[5]}};
  }
  c->var_count += count;
  /* Makes the next apply refuse a list that is neither stopped nor asked to deactivate. */
  c->needs_stop_changed = 1;
  return 0; /* busy until the apply hands the whole configuration over */
}

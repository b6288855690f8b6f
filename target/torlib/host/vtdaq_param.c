/* DAQ parameters: the server words and the pending configuration of a list that the host
 * writes before it applies it, and the apply that sizes the list's ring and hands the
 * configuration to the per-step service. */
#include <math.h>
#include <string.h>

#include "torlib_cfg.h"
#include "vtdaq.h"
#include "vtmem.h"
#include "vtrpneqn.h"
#include "zpr_sim.h"

/* The top byte of a parameter id names the type of its value: id 0x12000003 gives 0x12, TYPE_64,
   and so is handled as a double. */
#define ID_TYPE(id) ((id) >> 24)
enum { TYPE_32 = 0x06, TYPE_64 = 0x12, TYPE_PTR = 0x22, TYPE_EQN = 0xA1 };
/* Type 261 makes vtdaq_evaluate compute the default equation as an unsigned 32-bit value. */
enum { DEFAULT_EQN_TYPE = 261, DEFAULT_EQN_WORD0 = 773 };
/* Four words go ahead of an equation in the untyped calls: type code, code word, byte count, and
   one that is ignored on set and returned as 0. */
#define EQN_HEADER_BYTES 16u
/* Limits one sample of a list to 1 MiB (1048576 bytes), checked at apply. */
#define MAX_ELEMENT_SIZE 0x100000u

/* On a miss the entry comes back zeroed and *found is 0. Callers must test found before they turn
   e.object into a pointer. */
static vtdaq_entry entry(const VtDaq_ObjectHandle *handle, int *found) {
  vtdaq_entry e = {0};
  vtdaq_manager *m = VtDaq_Manager();
  *found = handle && m && VtDaq_FindKey(m->db, handle->object, &e) == 0;
  return e;
}

/* Replaces an equation with a private copy of the words. The copy is made before the old words are
   freed, so a failed allocation leaves the old equation intact. Fields not named in the new value
   become zero, which also disarms the equation until vtdaq_arm_equation runs again. */
static int set_equation(vtdaq_equation *q, uint32_t type_code, uint32_t code_word, uint32_t bytes,
                        const uint32_t *words) {
  /* An empty equation still gets 4 bytes, so that a null result can mean nothing but failure. */
  uint32_t *copy = torlib_malloc(bytes ? bytes : 4);
  if (!copy) return VTDAQ_E_NULL;
  if (bytes) memcpy(copy, words, bytes);
  torlib_free(q->words);
  *q = (vtdaq_equation){.type_code = type_code, .code_word = code_word, .bytes = bytes, .words = copy};
  return 0;
}

/* Fills raw or zeroed storage with defaults. It clears the structure without freeing anything, so
   it must not be used on a configuration that already owns variables or equations. */
void VtDaq_CreateListConfiguration(vtdaq_config *c) {
  memset(c, 0, sizeof *c);
  c->d = 1;
  c->needs_stop_changed = 1;
  static const uint32_t default_words[2] = {DEFAULT_EQN_WORD0, 0};
  set_equation(&c->start_eqn, DEFAULT_EQN_TYPE, DEFAULT_EQN_TYPE, sizeof default_words, default_words);
  set_equation(&c->stop_eqn, DEFAULT_EQN_TYPE, DEFAULT_EQN_TYPE, sizeof default_words, default_words);
  c->start_timeout = c->stop_timeout = -1.0;
  /* A period of -1 marks one the host has not set yet; the consistency check refuses it at apply. */
  c->period = -1.0;
  c->word7 = c->word8 = (uint32_t)-1;
}

/* Leaves the structure zeroed, so its pointers do not dangle and the same configuration can be
   passed here again. */
void VtDaq_FreeListConfiguration(vtdaq_config *c) {
  torlib_free(c->vars);
  torlib_free(c->start_eqn.words);
  torlib_free(c->stop_eqn.words);
  memset(c, 0, sizeof *c);
}

/* ---- Evaluating an equation once, to refuse what could never evaluate -------------- */

int vtdaq_evaluate(const vtdaq_equation *q, void *state, uint32_t base, double *value) {
  const uint32_t *w = q->words;
  uint32_t n = q->bytes;
  /* Arming holds for one base address. If the base has changed since, the ordinary evaluator is
     used instead of the armed one. */
  const int armed = q->armed && q->armed_base == base;
  int rc;
  switch (q->type_code) {
/* Evaluates in the equation's own type and then widens to double, so 64-bit integers beyond 2^53
   lose their low bits. On failure *value is left untouched. */
#define EVAL(code, T, fn)                                                      \
  case code: {                                                                 \
    T r = 0;                                                                   \
    rc = armed ? fn##Armed(w, n, state, base, &r) : fn(w, n, state, base, &r); \
    if (rc >= 0) *value = (double)r;                                           \
    break;                                                                     \
  }
    EVAL(257, uint8_t, VtRpnEqn_CalculateUInt8Value)
    EVAL(258, int8_t, VtRpnEqn_CalculateInt8Value)
    EVAL(259, uint16_t, VtRpnEqn_CalculateUInt16Value)
    EVAL(260, int16_t, VtRpnEqn_CalculateInt16Value)
    EVAL(261, uint32_t, VtRpnEqn_CalculateUInt32Value)
    EVAL(262, int32_t, VtRpnEqn_CalculateInt32Value)
    EVAL(263, uint64_t, VtRpnEqn_CalculateUInt64Value)
    EVAL(264, int64_t, VtRpnEqn_CalculateInt64Value)
    EVAL(265, float, VtRpnEqn_CalculateFloat32Value)
    EVAL(266, double, VtRpnEqn_CalculateFloat64Value)
#undef EVAL
    default: return VTDAQ_E_EQUATION;
  }
  return rc < 0 ? VTDAQ_E_EQUATION : 0;
}

/* Runs the address check once at apply, so that evaluation at each sample can take the armed form.
   It must be repeated after set_equation, which clears the result. */
void vtdaq_arm_equation(vtdaq_equation *q, uint32_t base) {
  q->armed_base = base;
  q->armed = VtRpnEqn_FixedAddressesOnBoard(q->words, q->bytes, base);
}

static int equation_usable(uint32_t type_code, uint32_t bytes, const uint32_t *words, uint32_t base) {
  if (type_code < 257 || type_code > 266 || (bytes % 4) != 0 || (bytes && !words)) return 0;
  /* The trial runs on zeroed scratch state, so it does not disturb the history of the list's real
     trigger. The buffer is static and shared, so calls must not overlap. */
  static uint64_t scratch[VTDAQ_TRIGGER_STATE_BYTES / 8];
  memset(scratch, 0, sizeof scratch);
  /* The const is cast away just to fill the structure; this local equation does not own the words
     and is not passed to anything that frees them. */
  vtdaq_equation q = {.type_code = type_code, .bytes = bytes, .words = (uint32_t *)words};
  double v;
  return vtdaq_evaluate(&q, scratch, base, &v) == 0;
}

/* ---- Servers ------------------------------------------------------------------------ */

static int server_set32(vtdaq_server *s, uint32_t id, uint32_t value) {
  uint32_t *word;
  switch (id) {
    case VTDAQ_P_OVERFLOW_BUDGET: word = &s->budget; break;
    case VTDAQ_P_SHM_SIZE: word = &s->shm_size; break;
    case VTDAQ_P_APPLICATION_ID: word = &s->application_id; break;
    case VTDAQ_P_SERVER_WORD5: word = &s->word5; break;
    case VTDAQ_P_SERVER_ONCE:
      /* This word can be written after an apply too, but locks at its first nonzero value: 0 and
         then 5 are accepted, a following 6 is refused. */
      if (s->word7 != 0) return VTDAQ_E_NOT_NOW;
      s->word7 = value;
      return 0;
    default: return VTDAQ_E_PARAMETER;
  }
  /* The remaining words are fixed by the server's first apply, which creates the shared buffer
     from shm_size. An unknown id has already been reported as such above. */
  if (!s->not_applied) return VTDAQ_E_NOT_NOW;
  if (id == VTDAQ_P_SHM_SIZE && value == 0) return VTDAQ_E_VALUE;
  *word = value;
  return 0;
}

static int server_get32(const vtdaq_server *s, uint32_t id, uint32_t *value) {
  switch (id) {
    case VTDAQ_P_MANAGER_VERSION: *value = VTDAQ_VERSION_WORD; return 0;
    case VTDAQ_P_OVERFLOW_BUDGET: *value = s->budget; return 0;
    case VTDAQ_P_SHM_SIZE: *value = s->shm_size; return 0;
    case VTDAQ_P_APPLICATION_ID: *value = s->application_id; return 0;
    case VTDAQ_P_SERVER_WORD5: *value = s->word5; return 0;
    default: return VTDAQ_E_PARAMETER;
  }
}

/* These values belong to the whole board, so no server is needed, but the manager must have
   finished VtDaq_Init. */
static int server_get64(uint32_t id, double *value) {
  vtdaq_manager *m = VtDaq_Manager();
  if (!m || !m->ready) return VTDAQ_E_VALUE;
  ts_param_block *ts = ts_parameters();
  switch (id) {
    case VTDAQ_P_CPU_PERIOD:
    case VTDAQ_P_CPU_PERIOD2: *value = torlib_tick_period(); return 0;
    case VTDAQ_P_TS_PERIOD:
    /* The stored period is scaled by 2^32: a stored 0.5 reads as 2147483648. Without a parameter
       block the answer is 0 and still a success. */
    case VTDAQ_P_TS_PERIOD2: *value = ts ? ts->ts_mit_period * 4294967296.0 : 0.0; return 0;
    default: return VTDAQ_E_PARAMETER;
  }
}

/* ---- Lists -------------------------------------------------------------------------- */

static uint32_t *list_word(vtdaq_config *c, uint32_t id, uint32_t *limit) {
  *limit = 1;
  switch (id) {
    case VTDAQ_P_IN_SAMPLES: return &c->in_samples;
    case VTDAQ_P_START_AT_ACTIVATION: return &c->start_at_activation;
    case VTDAQ_P_RETRIGGER: return &c->retrigger;
    case VTDAQ_P_BOARD_TS: return &c->board_ts;
    case VTDAQ_P_SINGLE_SHOT: return &c->single_shot;
    case VTDAQ_P_PRETRIGGER_FILL: return &c->pretrigger_fill;
    case VTDAQ_P_TS_SOURCE: *limit = 4; return &c->ts_source;
    /* The limit keeps the number a valid index into the application's service array, which
       service_entry uses without a check of its own. */
    case VTDAQ_P_SERVICE: *limit = VTDAQ_MAX_SERVICES - 1; return &c->service;
  }
  *limit = UINT32_MAX;
  switch (id) {
    case VTDAQ_P_LIST_WORD5: return &c->word5;
    case VTDAQ_P_LIST_WORD7: return &c->word7;
    case VTDAQ_P_LIST_WORD8: return &c->word8;
    case VTDAQ_P_LIST_WORD11: return &c->word11;
    case VTDAQ_P_LIST_WORD12: return &c->word12;
    case VTDAQ_P_DOWNSAMPLING: return &c->d;
  }
  return 0;
}

/* A parameter that may change while the list runs: the service must not take a half-made
 * configuration, so a pending update is withdrawn until the next apply. */
static void begin_running_change(vtdaq_list *l) {
  /* Stays nonzero until VtDaq_ApplyListConfiguration clears it, which is what marks the
     configuration as whole again. */
  l->busy = 2;
  l->new_config_pending = 0;
  l->pending.may_run_changed = 1;
}

/* Writes into the pending configuration, so nothing takes effect before the next apply.
   Downsampling is the one word here that may change on a running list; the others require it to be
   stopped. */
static int list_set32(vtdaq_list *l, uint32_t id, uint32_t value) {
  uint32_t limit;
  uint32_t *word = list_word(&l->pending, id, &limit);
  if (!word) return VTDAQ_E_PARAMETER;
  if (id == VTDAQ_P_DOWNSAMPLING) {
    /* delay_in_samples divides by this value, so zero is refused. */
    if (value == 0) return VTDAQ_E_VALUE;
    begin_running_change(l);
    *word = value;
    return 0;
  }
  if (value > limit) return VTDAQ_E_VALUE;
  *word = value;
  l->pending.needs_stop_changed = 1;
  return 0;
}

static int list_get32(vtdaq_list *l, uint32_t id, uint32_t *value) {
  uint32_t limit;
  /* Reads the pending configuration, so the host gets back what it last wrote, even if that has
     not been applied. */
  uint32_t *word = list_word(&l->pending, id, &limit);
  if (!word) return VTDAQ_E_PARAMETER;
  *value = *word;
  return 0;
}

static int list_set64(vtdaq_list *l, uint32_t id, double v) {
  vtdaq_config *c = &l->pending;
  /* Infinities and NaN are refused up front, because the range tests below would let a NaN
     through. */
  if (!isfinite(v)) return VTDAQ_E_VALUE;
  switch (id) {
    case VTDAQ_P_DURATION:
      if (v < 0) return VTDAQ_E_VALUE;
      begin_running_change(l);
      c->duration = v;
      /* Zero means no duration limit, and the consistency check then skips its comparison with the
         start delay. */
      c->duration_set = v != 0;
      return 0;
    case VTDAQ_P_START_DELAY: c->start_delay = v; break;
    case VTDAQ_P_STOP_DELAY:
      c->needs_stop_changed = 1;
      /* A negative stop delay is stored as 0 and also reported as an error, unlike the other
         values, which are left unchanged when refused. */
      c->stop_delay = v < 0 ? 0 : v;
      return v < 0 ? VTDAQ_E_VALUE : 0;
    case VTDAQ_P_PERIOD:
      if (v < 0) return VTDAQ_E_VALUE;
      c->period = v;
      break;
    /* Any negative timeout becomes -1, meaning none. copy_configuration later derives the timeout
       option bits from the sign. */
    case VTDAQ_P_START_TIMEOUT: c->start_timeout = v < 0 ? -1.0 : v; break;
    case VTDAQ_P_STOP_TIMEOUT: c->stop_timeout = v < 0 ? -1.0 : v; break;
    default: return VTDAQ_E_PARAMETER;
  }
  c->needs_stop_changed = 1;
  return 0;
}

static int list_get64(vtdaq_list *l, uint32_t id, double *v) {
  const vtdaq_config *c = &l->pending;
  switch (id) {
    case VTDAQ_P_DURATION: *v = c->duration; return 0;
    case VTDAQ_P_START_DELAY: *v = c->start_delay; return 0;
    case VTDAQ_P_STOP_DELAY: *v = c->stop_delay; return 0;
    case VTDAQ_P_PERIOD: *v = c->period; return 0;
    case VTDAQ_P_START_TIMEOUT: *v = c->start_timeout; return 0;
    case VTDAQ_P_STOP_TIMEOUT: *v = c->stop_timeout; return 0;
    default: return VTDAQ_E_PARAMETER;
  }
}

/* Gives the base that is added to addresses in equations; a list whose server has no application
   uses 0. */
static uint32_t list_base(const vtdaq_list *l) {
  return l->server && l->server->application ? l->server->application->address_base : 0;
}

/* ---- The typed setters and getters -------------------------------------------------- */

int VtDaq_Set32BitParameter(int u1, int u2, const VtDaq_ObjectHandle *handle, uint32_t id, uint32_t value) {
  (void)u1, (void)u2;
  int found;
  vtdaq_entry e = entry(handle, &found);
  if (!found) return VTDAQ_E_OBJECT;
  if (e.kind == VTDAQ_KIND_SERVER) return server_set32(sim_board_to_ptr(e.object), id, value);
  if (e.kind == VTDAQ_KIND_LIST) return list_set32(sim_board_to_ptr(e.object), id, value);
  /* Managers and clients have no parameters; setting one on them succeeds and stores nothing. */
  return 0;
}

int VtDaq_Get32BitParameter(int u1, int u2, const VtDaq_ObjectHandle *handle, uint32_t id, uint32_t *value) {
  (void)u1, (void)u2;
  int found;
  vtdaq_entry e = entry(handle, &found);
  /* The output is cleared before the lookup result is tested, so the caller reads 0 rather than
     stale data when the object is unknown. */
  if (!value) return VTDAQ_E_NULL;
  *value = 0;
  if (!found) return VTDAQ_E_OBJECT;
  if (e.kind == VTDAQ_KIND_SERVER) return server_get32(sim_board_to_ptr(e.object), id, value);
  if (e.kind == VTDAQ_KIND_LIST) return list_get32(sim_board_to_ptr(e.object), id, value);
  return 0;
}

int VtDaq_Set64BitParameter(int u1, int u2, const VtDaq_ObjectHandle *handle, uint32_t id, double value) {
  (void)u1, (void)u2;
  int found;
  vtdaq_entry e = entry(handle, &found);
  if (!found) return VTDAQ_E_OBJECT;
  if (e.kind == VTDAQ_KIND_SERVER) return VTDAQ_E_PARAMETER;
  if (e.kind == VTDAQ_KIND_LIST) return list_set64(sim_board_to_ptr(e.object), id, value);
  return 0;
}

int VtDaq_Get64BitParameter(int u1, int u2, const VtDaq_ObjectHandle *handle, uint32_t id, double *value) {
  (void)u1, (void)u2;
  int found;
  vtdaq_entry e = entry(handle, &found);
  if (!value) return VTDAQ_E_NULL;
  *value = 0;
  if (!found) return VTDAQ_E_OBJECT;
  /* Servers do have readable doubles, although VtDaq_Set64BitParameter refuses to write any. */
  if (e.kind == VTDAQ_KIND_SERVER) return server_get64(id, value);
  if (e.kind == VTDAQ_KIND_LIST) return list_get64(sim_board_to_ptr(e.object), id, value);
  return 0;
}

int VtDaq_SetRpnEqnParameter(int u1, int u2, const VtDaq_ObjectHandle *handle, uint32_t id, uint32_t type_code,
                             uint32_t code_word, uint32_t bytes, const uint32_t *words) {
  (void)u1, (void)u2;
  int found;
  vtdaq_entry e = entry(handle, &found);
  if (!found) return VTDAQ_E_OBJECT;
  if (e.kind == VTDAQ_KIND_SERVER) return VTDAQ_E_PARAMETER;
  if (e.kind != VTDAQ_KIND_LIST) return 0;
  vtdaq_list *l = sim_board_to_ptr(e.object);
  if (id != (uint32_t)VTDAQ_P_START_EQUATION && id != (uint32_t)VTDAQ_P_STOP_EQUATION) return VTDAQ_E_PARAMETER;
  /* Refused now rather than failing at every sample once the list runs. */
  if (!equation_usable(type_code, bytes, words, list_base(l))) return VTDAQ_E_VALUE;
  int start = id == (uint32_t)VTDAQ_P_START_EQUATION;
  /* The words are copied, so the caller may reuse its buffer after this returns. If the copy
     fails, the option bit stays as it was. */
  int rc = set_equation(start ? &l->pending.start_eqn : &l->pending.stop_eqn, type_code, code_word, bytes, words);
  if (rc) return rc;
  /* The default equations do not set this bit, so it tells an equation from the host apart from a
     default one. */
  l->pending.options |= start ? VTDAQ_OPT_START_EQUATION : VTDAQ_OPT_STOP_EQUATION;
  l->pending.needs_stop_changed = 1;
  return 0;
}

int VtDaq_GetRpnEqnParameter(int u1, int u2, const VtDaq_ObjectHandle *handle, uint32_t id, uint32_t *type_code,
                             uint32_t *code_word, uint32_t *bytes, uint32_t *words, uint32_t capacity) {
  (void)u1, (void)u2;
  int found;
  vtdaq_entry e = entry(handle, &found);
  if (!type_code || !code_word || !bytes) return VTDAQ_E_NULL;
  *type_code = *code_word = *bytes = 0;
  if (!found) return VTDAQ_E_OBJECT;
  if (e.kind == VTDAQ_KIND_SERVER) return VTDAQ_E_PARAMETER;
  if (e.kind != VTDAQ_KIND_LIST) return 0;
  vtdaq_list *l = sim_board_to_ptr(e.object);
  const vtdaq_equation *q;
  if (id == (uint32_t)VTDAQ_P_START_EQUATION) q = &l->pending.start_eqn;
  else if (id == (uint32_t)VTDAQ_P_STOP_EQUATION) q = &l->pending.stop_eqn;
  else return VTDAQ_E_PARAMETER;
  *type_code = q->type_code;
  *code_word = q->code_word;
  *bytes = q->bytes;
  /* The byte count is already filled in at this point, so a caller whose buffer is too small
     learns the size it needs. */
  if (q->bytes > capacity) return VTDAQ_E_SIZE;
  if (words && q->bytes) memcpy(words, q->words, q->bytes);
  return 0;
}

/* No pointer parameter exists for servers or lists, so they report an unknown parameter, while the
   other kinds accept the call and do nothing. */
int VtDaq_SetPtrParameter(int u1, int u2, const VtDaq_ObjectHandle *handle, uint32_t id, uint32_t value) {
  (void)u1, (void)u2, (void)id, (void)value;
  int found;
  vtdaq_entry e = entry(handle, &found);
  if (!found) return VTDAQ_E_OBJECT;
  return e.kind == VTDAQ_KIND_SERVER || e.kind == VTDAQ_KIND_LIST ? VTDAQ_E_PARAMETER : 0;
}

int VtDaq_GetPtrParameter(int u1, int u2, const VtDaq_ObjectHandle *handle, uint32_t id, uint32_t *value) {
  if (value) *value = 0;
  return VtDaq_SetPtrParameter(u1, u2, handle, id, 0);
}

/* Unpacks an untyped block by the type byte of its id and passes it to the typed setter. Scalars
   are copied out with memcpy, so the block need not be aligned for them. */
int VtDaq_SetParameter(int u1, int u2, const VtDaq_ObjectHandle *handle, uint32_t id, const void *block,
                       uint32_t size) {
  if (!block) return VTDAQ_E_NULL;
  switch (ID_TYPE(id)) {
    case TYPE_32: {
      uint32_t v;
      if (size != 4) return VTDAQ_E_SIZE;
      memcpy(&v, block, 4);
      return VtDaq_Set32BitParameter(u1, u2, handle, id, v);
    }
    case TYPE_64: {
      double v;
      if (size != 8) return VTDAQ_E_SIZE;
      memcpy(&v, block, 8);
      return VtDaq_Set64BitParameter(u1, u2, handle, id, v);
    }
    case TYPE_EQN: {
      uint32_t h[4];
      if (size < EQN_HEADER_BYTES) return VTDAQ_E_SIZE;
      memcpy(h, block, sizeof h);
      /* The count in the header must match the block exactly: 24 bytes in total have to announce
         8. The minimum size was tested first, so the subtraction cannot wrap. */
      if (h[2] != size - EQN_HEADER_BYTES) return VTDAQ_E_SIZE;
      return VtDaq_SetRpnEqnParameter(u1, u2, handle, id, h[0], h[1], h[2],
                                      (const uint32_t *)((const uint8_t *)block + EQN_HEADER_BYTES));
    }
    case TYPE_PTR: {
      uint32_t v = 0;
      if (size >= 4) memcpy(&v, block, 4);
      return VtDaq_SetPtrParameter(u1, u2, handle, id, v);
    }
    default: return VTDAQ_E_PARAMETER;
  }
}

int VtDaq_GetParameter(int u1, int u2, const VtDaq_ObjectHandle *handle, uint32_t id, void *buffer, uint32_t *size) {
  if (!buffer || !size) return VTDAQ_E_NULL;
  switch (ID_TYPE(id)) {
    case TYPE_32: {
      /* A wrong size is answered with the right one, so the host can ask again with a fitting
         buffer. */
      if (*size != 4) return *size = 4, VTDAQ_E_SIZE;
      uint32_t v;
      int rc = VtDaq_Get32BitParameter(u1, u2, handle, id, &v);
      memcpy(buffer, &v, 4);
      return rc;
    }
    case TYPE_64: {
      if (*size != 8) return *size = 8, VTDAQ_E_SIZE;
      double v;
      int rc = VtDaq_Get64BitParameter(u1, u2, handle, id, &v);
      memcpy(buffer, &v, 8);
      return rc;
    }
    case TYPE_EQN: {
      uint32_t h[4] = {0};
      if (*size < EQN_HEADER_BYTES) return *size = EQN_HEADER_BYTES, VTDAQ_E_SIZE;
      int rc = VtDaq_GetRpnEqnParameter(u1, u2, handle, id, &h[0], &h[1], &h[2],
                                        (uint32_t *)((uint8_t *)buffer + EQN_HEADER_BYTES), *size - EQN_HEADER_BYTES);
      /* The caller's size becomes the full need: the default equation of 8 bytes asks for 24. The
         header is copied out in that case as well, but no equation words are. */
      if (rc == VTDAQ_E_SIZE) *size = EQN_HEADER_BYTES + h[2];
      memcpy(buffer, h, sizeof h);
      return rc;
    }
    case TYPE_PTR: {
      uint32_t v = 0;
      int rc = VtDaq_GetPtrParameter(u1, u2, handle, id, &v);
      if (*size >= 4) memcpy(buffer, &v, 4);
      return rc;
    }
    default: return VTDAQ_E_PARAMETER;
  }
}

/* ---- Consistency and apply ---------------------------------------------------------- */

static vtdaq_application *first_application(void) {
  vtdaq_manager *m = VtDaq_Manager();
  return m ? m->applications : 0;
}

/* Checks what single setters cannot, since it depends on several values or on other lists. It
   changes nothing, so a refused configuration can be corrected and applied again. */
int VtDaqCheckConfigurationConsistency(const vtdaq_list *list, const vtdaq_config *c) {
  if (!c) return VTDAQ_E_NULL;
  vtdaq_application *a = list && list->server ? list->server->application : 0;
  vtdaq_service_entry *e = a && c->service < VTDAQ_MAX_SERVICES ? a->service[c->service] : 0;
  /* Lists on one service share its period, which the first list to use the number has set. A
     different period needs another service number. */
  if (e && e->period != c->period) return VTDAQ_E_INCONSISTENT;
  if (c->var_count == 0) return VTDAQ_E_INCONSISTENT;
  if (c->duration_set && !(c->start_delay < c->duration)) return VTDAQ_E_INCONSISTENT;
  if (c->period == -1.0) return VTDAQ_E_INCONSISTENT;
  return 0;
}

/* One record holds an optional 8-byte time stamp followed by the variables: with the stamp and
   sizes 4, 4 and 2 it is 18 bytes. The sum is 64 bits wide and clamped, so an oversized total
   fails the limit at apply instead of wrapping to a small number. */
uint32_t VtDaq_GetBufferElementSize(const vtdaq_config *c) {
  uint64_t size = c->board_ts ? 8 : 0;
  for (uint32_t i = 0; i < c->var_count; ++i) size += c->vars[i].size;
  return size > UINT32_MAX ? UINT32_MAX : (uint32_t)size;
}

/* About 0.4 s of samples, at most 128 KiB of them (at least 4), plus the records kept
 * ahead of a start trigger. */
uint32_t GetListBufferElements(const vtdaq_config *c, uint32_t element_size, int32_t start_delay_samples) {
  double step = (double)c->d * c->period;
  /* For d=1, a period of 0.003 and 2000-byte elements, 0.4/0.003 rounds up to 134; that is 268000
     bytes, so the cap cuts it to 65. A start delay of -50 then gives 115. The 1e9 limit keeps the
     conversion to an integer in range. */
  uint32_t n = step > 0 ? (uint32_t)fmin(ceil(0.4 / step), 1e9) : 0;
  /* The floor of 100 comes before the byte cap, so large elements can still go below it: at 40000
     bytes the cap leaves 3, which is then raised to 4. */
  if (n <= 99) n = 100;
  if ((uint64_t)n * element_size > 0x20000u) n = 131072u / element_size;
  if (n <= 3) n = 4;
  if (start_delay_samples < 0) n += (uint32_t)(-(int64_t)start_delay_samples);
  return n;
}

/* Converts a delay to recorded samples. The 0.005 absorbs rounding: 0.3/0.1 comes out just under
   3, yet floor gives 3. With d=2 that becomes 1.5 and is cut to 1. Negative delays are cut toward
   zero as well, and the result is clamped to the 32-bit range. */
static int32_t delay_in_samples(const vtdaq_config *c, double delay, double period) {
  double samples;
  if (c->in_samples) samples = delay;
  else if (period == 0) samples = 0;
  else samples = floor(delay / period + 0.005);
  samples = trunc(samples / c->d);
  if (samples > INT32_MAX) samples = INT32_MAX;
  if (samples < -INT32_MAX) samples = -INT32_MAX;
  return (int32_t)samples;
}

/* Clears what the trigger's equation remembered, so a new equation does not start from the state
   of the previous one. */
static void reset_history(vtdaq_trigger *t, uint32_t code_word) {
  t->code_word = code_word;
  memset(t->state, 0, sizeof t->state);
}

static int copy_equation(vtdaq_equation *to, const vtdaq_equation *from) {
  return set_equation(to, from->type_code, from->code_word, from->bytes, from->words);
}

static int copy_configuration(vtdaq_config *to, const vtdaq_config *from) {
  /* Both equations are duplicated first, so the active and pending configurations own separate
     words and either can be freed alone. */
  if (copy_equation(&to->start_eqn, &from->start_eqn) || copy_equation(&to->stop_eqn, &from->stop_eqn))
    return VTDAQ_E_NULL;
  /* The variables move at the service's next sample; everything else is taken here. */
  vtdaq_variable *vars = to->vars;
  uint32_t count = to->var_count;
  /* The fresh copies are kept aside because the assignment below overwrites every field with the
     pending one's pointers, which would leave two owners for the same memory. */
  vtdaq_equation se = to->start_eqn, pe = to->stop_eqn;
  *to = *from;
  to->vars = vars;
  to->var_count = count;
  to->start_eqn = se;
  to->stop_eqn = pe;
  if (to->start_timeout >= 0) to->options |= VTDAQ_OPT_START_TIMEOUT;
  else to->options &= ~VTDAQ_OPT_START_TIMEOUT;
  if (to->stop_timeout >= 0) to->options |= VTDAQ_OPT_STOP_TIMEOUT;
  else to->options &= ~VTDAQ_OPT_STOP_TIMEOUT;
  return 0;
}

/* Creates the entry when a service number is first used and fixes its period then. It stays after
   its lists leave, until the application is removed. */
static vtdaq_service_entry *service_entry(vtdaq_application *a, uint32_t number, double period) {
  if (!a->service[number]) {
    vtdaq_service_entry *e = torlib_calloc(1, sizeof *e);
    if (!e) return 0;
    e->period = period;
    e->application = a;
    a->service[number] = e;
  }
  return a->service[number];
}

/* Removal from the old chain and insertion into the new one share one stretch with interrupts off,
   so the service does not see the list half moved. A list already on this entry keeps its place. */
static void move_to_service(vtdaq_list *l, vtdaq_service_entry *e) {
  unsigned long flag = sim_irq_save();
  if (l->entry != e) {
    if (l->entry)
      for (vtdaq_list **p = &l->entry->lists; *p; p = &(*p)->next_of_service)
        if (*p == l) {
          *p = l->next_of_service;
          break;
        }
    l->next_of_service = 0;
    vtdaq_list **p = &e->lists;
    while (*p) p = &(*p)->next_of_service;
    *p = l;
    l->entry = e;
  }
  sim_irq_restore(flag);
}

/* Turns the pending configuration into the active one. The checks come first, then the
   allocations, and last the flags that let the service take it. */
int VtDaq_ApplyListConfiguration(vtdaq_list *l, const void **out_record, uint32_t *out_value) {
  if (!l) return VTDAQ_E_OBJECT;
  vtdaq_config *c = &l->pending;
  int rc = VtDaqCheckConfigurationConsistency(l, c);
  if (rc < 0) return rc;
  /* Settings that need a stopped list are also accepted once deactivation has been requested, even
     if the service has not acted on it yet. */
  if (c->needs_stop_changed && l->run_state != VTDAQ_RUN_STOPPED && l->request != VTDAQ_REQ_DEACTIVATE)
    return VTDAQ_E_NOT_STOPPED;
  /* Different read and write buffers mean an earlier switch is still under way, so a further
     buffer cannot be brought in yet. */
  if (l->read_buf != l->write_buf) return VTDAQ_E_SWITCH_PENDING;
  vtdaq_application *a = l->server->application;
  if (!a) return VTDAQ_E_NULL;
  uint32_t element = VtDaq_GetBufferElementSize(c);
  if (element > MAX_ELEMENT_SIZE) return VTDAQ_E_ELEMENT_SIZE;
  vtdaq_service_entry *e = service_entry(a, c->service, c->period);
  if (!e) return VTDAQ_E_NULL;
  if (!l->channel && !(l->channel = VtDaq_CreateDataChannel(l))) return VTDAQ_E_NULL;
  uint32_t stage = element + 16; /* record header and data */
  /* The channel and its staging area survive later applies, and the area grows but does not
     shrink. An 18-byte element needs 34 bytes. */
  if (l->channel->stage_capacity < stage) {
    uint8_t *grown = torlib_realloc(l->channel->stage, stage);
    if (!grown) return VTDAQ_E_NULL;
    l->channel->stage = grown;
    l->channel->stage_capacity = stage;
  }
  move_to_service(l, e);
  if (c->ts_source == 1) e->ts_source1 = 1;
  l->record_kind = c->board_ts ? 2 : 1;
  int32_t start_delay = delay_in_samples(c, c->start_delay, e->period);
  int32_t stop_delay = delay_in_samples(c, c->stop_delay, e->period);
  uint32_t n = GetListBufferElements(c, element ? element : 1, start_delay);
  /* A buffer left from an apply that was not taken is replaced here, unless it is already the one
     being written. */
  if (l->new_buf && l->new_buf != l->write_buf) VtDaq_DestroyListBuffer(l->new_buf);
  l->new_buf = 0;
  if (VtDaq_CreateListBuffer(l, n, element, &l->new_buf) != 0) return VTDAQ_E_LIST_BUFFER;
  l->start.delay_samples = start_delay;
  l->stop.delay_samples = stop_delay;
  l->stop_delay_seconds = c->stop_delay;
  reset_history(&l->start, c->start_eqn.code_word);
  reset_history(&l->stop, c->stop_eqn.code_word);
  if (copy_configuration(&l->active, c) != 0) return VTDAQ_E_NULL;
  /* Must follow copy_configuration, because copying the equations disarms them. */
  vtdaq_arm_equation(&l->active.start_eqn, a->address_base);
  vtdaq_arm_equation(&l->active.stop_eqn, a->address_base);
  if (out_record) *out_record = l->channel->outputs->descriptor;
  /* Tells the host the number one past the current config_count, which is not advanced here. */
  if (out_value) *out_value = l->config_count + 1;
  l->not_configured = 0;
  c->needs_stop_changed = c->may_run_changed = 0;
  l->active.needs_stop_changed = l->active.may_run_changed = 0;
  /* The new configuration is announced once all its parts are in place, and busy is released last,
     so the service does not take a half-made one. */
  l->new_config_pending = 1;
  l->busy = 0;
  return 0;
}

int VtDaq_ApplyConfiguration(int u1, int u2, const VtDaq_ObjectHandle *handle, const void **out_record,
                             uint32_t *out_value) {
  (void)u1, (void)u2;
  int found;
  vtdaq_entry en = entry(handle, &found);
  if (out_record) *out_record = 0;
  if (!found) return VTDAQ_E_OBJECT;
  if (en.kind == VTDAQ_KIND_LIST)
    return VtDaq_ApplyListConfiguration(sim_board_to_ptr(en.object), out_record, out_value);
  if (en.kind != VTDAQ_KIND_SERVER) {
    /* Kinds without a configuration succeed at once, with a null record and the value 1. */
    if (out_value) *out_value = 1;
    return 0;
  }
  vtdaq_server *s = sim_board_to_ptr(en.object);
  /* The shared buffer is created at the first apply and kept by later ones. If that fails, the
     server stays unapplied and the host may try again. */
  if (!s->shm && !(s->shm = VtDaq_ServerShmBufferCreate(s->shm_size))) return VTDAQ_E_SHM_CREATE;
  s->budget_left = s->budget;
  vtdaq_application *a = first_application();
  /* From here on, variable addresses and equations of this server's lists are resolved against
     base 0. */
  if (a) a->address_base = 0;
  s->not_applied = 0;
  /* May be null. The server then counts as applied and can hold lists, but applying such a list
     returns VTDAQ_E_NULL. */
  s->application = a;
  if (out_record) *out_record = s->shm;
  if (out_value) *out_value = 1;
  return 0;
}

/* The timeout is accepted and dropped; reading it back gives -1 whatever was set. */
int VtDaq_SetCmdTimeout(int timeout) { return (void)timeout, 0; }
int VtDaq_GetCmdTimeout(void) { return -1; }
int VtDaq_ReadData(void) { return 0; }
/* Remote triggers are not supported: these five calls answer with the same error and change
   nothing. */
int VtDaq_enableRemoteStartTrigger(void) { return VTDAQ_E_REMOTE_TRIGGER; }
int VtDaq_enableRemoteStopTrigger(void) { return VTDAQ_E_REMOTE_TRIGGER; }
int VtDaq_disableRemoteStartTrigger(void) { return VTDAQ_E_REMOTE_TRIGGER; }
int VtDaq_disableRemoteStopTrigger(void) { return VTDAQ_E_REMOTE_TRIGGER; }
int VtDaq_ackRemoteTrigger(void) { return VTDAQ_E_REMOTE_TRIGGER; }

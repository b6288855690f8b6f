/* Diagnosis of the unit's modules, diagnosis resets and alive monitoring of its layers:
 * each layer sends an 8-bit counter that must step by one, and a silence longer than the
 * slave time-out loses the layer; the board sends its own time-out to the units. Init
 * failures end the application; request and read operations return the channel status.
 * The diagnosis command carries four slot pairs: a module of more slots is refused. */
#include <stdlib.h>

#include "vtrxcu.h"

/* Registers modules and layers of a unit for diagnosis, reset and alive monitoring, then sends
   their requests and reads their answers. An init call checks its arguments, sends one init
   command and hands out a service handle, whose index later selects the request code; the global
   reset needs no handle. Flags in a per-unit state block keep a registration from being sent
   twice. Alive monitoring adds per-layer arrays shared by the read function, which judges the
   counters, and the time-out functions, which pause and restart it. The slave time-out is one
   value for all units. */
#define MAX_MODULES 47
#define SETTLE_S 2.0
/* A layer's control byte goes from CTRL_OFF to CTRL_RESTART on enable, to CTRL_SETTLING on the
   next read, and to CTRL_ON once SETTLE_S has passed. Counters are judged only in CTRL_ON. */
#define CTRL_ON 0x00
#define CTRL_OFF 0xFF
#define CTRL_RESTART 0xFE
#define CTRL_SETTLING 0xFD
enum { ALIVE_NONE = 0, ALIVE_OK = 1, ALIVE_LOST = 2 };

#define DIAG_LAYERS 14
#define DIAG_SLOTS 8

/* Flags per first slot of a module, [layer - 1][slot - 1]; alive flags by layer. */
typedef struct VtRxcuDiagState {
  /* The alive array is indexed by the layer number itself, hence its extra entry; the other two
     tables subtract 1 from layer and slot. */
  uint8_t module[DIAG_LAYERS][DIAG_SLOTS], reset[DIAG_LAYERS][DIAG_SLOTS], alive[DIAG_LAYERS + 1], global, any_alive;
} VtRxcuDiagState;

/* One node per monitored unit, made with its first alive layer. It keeps what
   vtrxcu_diag_alive_master_timeout_set needs to reach that unit. */
struct alive_node {
  VtMscParamHandle *timeout_set;
  VtRxcuHandle *unit;
  struct alive_node *next;
};

static VtRxcuDiagState *VtRxcuDiagHandle[VTRXCU_UNITS];
/* Next free index of each unit, counted separately for diagnosis and reset; it also serves as the
   count checked against MAX_MODULES. */
static uint16_t ModuleIndex[VTRXCU_UNITS], ModuleResetIndex[VTRXCU_UNITS];
uint8_t BoardAliveCounter[VTRXCU_UNITS * VTRXCU_LAYERS], BoardAliveState[VTRXCU_UNITS * VTRXCU_LAYERS],
    BoardAliveTimeoutFlag[VTRXCU_UNITS * VTRXCU_LAYERS], BoardAliveCtrl[VTRXCU_UNITS * VTRXCU_LAYERS];
/* A start time, not a duration: the first empty read of a silence, or the beginning of settling. */
static double BoardAliveTimeoutVal[VTRXCU_UNITS * VTRXCU_LAYERS];
/* In seconds; exactly -1.0 turns the silence check off. */
double VTRXCUDiagSlaveTimeOutVal = 2.0;
static struct alive_node *DAliveParamSetPtrMemRoot, *alive_tail;

/* The BoardAlive arrays keep their contents here; vtrxcu_diag_alive_init clears the entry of each
   layer it registers. */
void vtrxcu_diag_forget(void) {
  for (unsigned u = 0; u < VTRXCU_UNITS; ++u) VtRxcuDiagHandle[u] = NULL; /* never freed, as on the board */
  for (unsigned u = 0; u < VTRXCU_UNITS; ++u) ModuleIndex[u] = ModuleResetIndex[u] = 0;
  DAliveParamSetPtrMemRoot = alive_tail = NULL;
  VTRXCUDiagSlaveTimeOutVal = 2.0;
}

static uint32_t slot_of(const VtRxcuHandle *h) { return vtrxcu_slot_code(h->channel->context); }
/* Layers count from 1, so layer 1 of unit 0 is entry 0 and layer 1 of unit 1 is entry
   VTRXCU_LAYERS. */
static unsigned at(const VtRxcuHandle *h, unsigned layer) { return vtrxcu_unit_index(h) * VTRXCU_LAYERS + layer - 1; }

/* The block is made on first use, and its zeroed flags mean that nothing is registered yet. */
static VtRxcuDiagState *state(const VtRxcuHandle *h) {
  const unsigned u = vtrxcu_unit_index(h);
  if (!VtRxcuDiagHandle[u]) VtRxcuDiagHandle[u] = calloc(1, sizeof(VtRxcuDiagState));
  if (!VtRxcuDiagHandle[u])
    vtrxcu_fatal(0x7500, slot_of(h), VTRXCU_TAG " DIAG: memory allocation error", (unsigned long)slot_of(h));
  return VtRxcuDiagHandle[u];
}

/* The result 0 marks an unknown board type, which the init functions refuse. */
static unsigned max_slots(uint16_t type) { return type == 3772 ? 8 : (type == 3761 || type == 3783) ? 6 : 0; }
static int layer_ok(uint16_t type, uint16_t layer) {
  /* Layer 1 and type 3761 belong together: 3761 is refused on layer 2, and 3772 is refused on
     layer 1. */
  return layer >= 1 && layer <= DIAG_LAYERS && (layer == 1) == (type == 3761);
}

static VtMscParamHandle *set(const VtRxcuHandle *h, uint16_t type, uint16_t direction, uint16_t words) {
  VtMscParamHandle *p = NULL;
  const int rc = vtmsc_param_handle_get(h->channel, &p, type, direction, 2, 4, words);
  if (rc) vtrxcu_msc_communication_error(h->boardNumber, (uint16_t)rc);
  return p;
}

static void init_command(const VtRxcuHandle *h, uint16_t code, uint16_t count, const uint16_t *values) {
  const int rc = vtmsc_init_cmd_send(h->channel, code, count, values);
  if (rc) vtrxcu_msc_communication_error(h->boardNumber, (uint16_t)rc);
}

static VtRxcuServiceHandle *service(const VtRxcuHandle *h, int number, const char *text) {
  VtRxcuServiceHandle *s = calloc(1, sizeof *s);
  if (!s) vtrxcu_fatal(number, slot_of(h), text, (unsigned long)slot_of(h));
  return s;
}

static int command(VtRxcuHandle *h, uint16_t code) {
  const int rc = vtmsc_cmd_send(h->channel, code, 0);
  /* The trigger follows even a failed send; the caller still gets the send's return code. */
  vtrxcu_trigger(h);
  return rc;
}

#define FATAL(n, text) vtrxcu_fatal(n, slot, text, (unsigned long)slot)

/* All argument checks come before the handle and the command, so a refused call registers nothing.
   A repeated call for the same layer and first slot returns early and leaves service_out
   untouched. */
void vtrxcu_diag_init(VtRxcuHandle *h, VtRxcuServiceHandle **service_out, uint16_t board_type, uint16_t layer,
                      uint16_t slot_count, const uint16_t *slots, const uint16_t *channels, uint16_t unused1,
                      uint16_t unused2, uint16_t fixed_bytes, uint16_t bytes_per_bit) {
  (void)unused1;
  (void)unused2;
  const uint32_t slot = slot_of(h);
  const unsigned u = vtrxcu_unit_index(h), max = max_slots(board_type);
  if (ModuleIndex[u] == MAX_MODULES) FATAL(0x7510, VTRXCU_TAG " DIAG Init: maximum number of diagnosis modules exceeded");
  VtRxcuDiagState *d = state(h);
  if (!max) FATAL(0x7511, VTRXCU_TAG " Diag Init: illegal board type specified");
  if (!layer_ok(board_type, layer)) FATAL(0x7512, VTRXCU_TAG " Diag Init: illegal layer number specified");
  /* The command has room for four slot pairs. */
  if (slot_count < 1 || slot_count > max || slot_count > 4)
    FATAL(0x7513, VTRXCU_TAG " Diag Init: illegal number of module slots specified");
  unsigned sum = 0;
  for (unsigned i = 0; i < slot_count; ++i) {
    if (slots[i] < 1 || slots[i] > max) FATAL(0x7514, VTRXCU_TAG " Diag Init: illegal slot number specified");
    if (channels[i] > 8) FATAL(0x7515, VTRXCU_TAG " Diag Init: illegal number of slot channel specified");
    /* The sum over all slots sizes the answer below; a slot may contribute 0 channels. */
    sum += channels[i];
  }
  /* The first slot alone identifies the module. The loop above has checked it, so the table index
     is in range. */
  uint8_t *flag = &d->module[layer - 1u][slots[0] - 1u];
  if (*flag) return;
  /* Channel bits are rounded up to bytes and the total to an even count. With 17 channels, 1 fixed
     byte and 2 bytes per bit, (17 + 7) / 8 = 3 gives 1 + 6 = 7 bytes, rounded to 8, or 4 words. */
  const unsigned size = (fixed_bytes + bytes_per_bit * ((sum + 7) / 8) + 1) & ~1u;
  VtRxcuServiceHandle *s = service(h, 0x7500, VTRXCU_TAG " DIAG: memory allocation error");
  s->paramSet = set(h, 0x102, VTMSC_TO_MASTER, (uint16_t)(size / 2));
  /* The index is taken before the counter moves on, so the first module of a unit has index 0. */
  s->index = ModuleIndex[u];
  *service_out = s;
  /* Pair words without a slot hold 0. */
  uint16_t words[15] = {(uint16_t)s->paramSet->first,
                        (uint16_t)(s->paramSet->first >> 16),
                        layer,
                        slot_count,
                        fixed_bytes,
                        bytes_per_bit,
                        2};
  for (unsigned i = 0; i < slot_count; ++i) {
    /* The fourth pair fills words 13 and 14, the last of the 15; this is why more than four slots
       cannot be sent. */
    words[7 + 2 * i] = slots[i];
    words[8 + 2 * i] = channels[i];
  }
  init_command(h, VTRXCU_C_DIAG_INIT, 15, words);
  /* The counter and the flag change only after the command has been sent, so they describe modules
     the unit has been told about. */
  ModuleIndex[u]++;
  *flag = 1;
  if (vtrxcu_board_debug() & 1u)
    vtrxcu_msg(VTRXCU_MSG_INFO, 0x3500, slot,
               VTRXCU_TAG " Diag Init: module on slot %d on unit %d initialized for diagnosis", (unsigned long)slot,
               slots[0], layer);
}

int vtrxcu_diag_request(VtRxcuHandle *h, VtRxcuServiceHandle *s) {
  /* Request codes are consecutive: the module with index 3 is asked with VTRXCU_C_DIAG_REQ + 3. */
  return command(h, (uint16_t)(VTRXCU_C_DIAG_REQ + s->index));
}

int vtrxcu_diag_read(VtRxcuHandle *h, VtRxcuServiceHandle *s, uint16_t *data, int16_t *is_new) {
  uint16_t pending = 0;
  const int rc = vtmsc_read(h->channel, s->paramSet, &pending, data);
  /* On a channel error is_new keeps its old value, so the return code must be checked first. */
  if (rc) return rc;
  *is_new = pending != 0;
  return 0;
}

void vtrxcu_diag_global_reset_init(VtRxcuHandle *h) {
  const uint32_t slot = slot_of(h);
  if (!vtrxcu_protocol_at_least(h, 1, 4))
    FATAL(0x7530, VTRXCU_TAG " Diag Global Reset Init: wrong protocol version. Please update appl. firmware");
  VtRxcuDiagState *d = state(h);
  /* One flag per unit is enough, as the global reset has neither layer nor slot; a repeated call
     sends nothing. */
  if (d->global) return;
  init_command(h, VTRXCU_C_GRESET_INIT, 0, NULL);
  d->global = 1;
  vtrxcu_msg(VTRXCU_MSG_INFO, 0x3502, slot,
             VTRXCU_TAG " Diag Global Reset Init: global diagnosis reset initialized successfully", (unsigned long)slot);
}

int vtrxcu_diag_global_reset(VtRxcuHandle *h) { return command(h, VTRXCU_C_GRESET); }

/* Reset registration is independent of vtrxcu_diag_init, with flags and indices of its own. A
   repeated call for the same layer and first slot leaves service_out untouched. */
void vtrxcu_diag_module_reset_init(VtRxcuHandle *h, VtRxcuServiceHandle **service_out, uint16_t board_type,
                                   uint16_t layer, uint16_t slot_count, uint16_t first_slot) {
  const uint32_t slot = slot_of(h);
  const unsigned u = vtrxcu_unit_index(h), max = max_slots(board_type);
  if (!vtrxcu_protocol_at_least(h, 1, 4))
    FATAL(0x7540, VTRXCU_TAG " Diag Module Reset Init: wrong protocol version. Please update appl. firmware");
  if (ModuleResetIndex[u] == MAX_MODULES)
    FATAL(0x7541, VTRXCU_TAG " Diag Module Reset Init: maximum number of diagnosis modules exceeded");
  VtRxcuDiagState *d = state(h);
  if (!max) FATAL(0x7542, VTRXCU_TAG " Diag Module Reset Init: illegal board type specified");
  if (!layer_ok(board_type, layer)) FATAL(0x7543, VTRXCU_TAG " Diag Module Reset Init: illegal layer number specified");
  if (first_slot < 1 || first_slot > max)
    FATAL(0x7545, VTRXCU_TAG " Diag Module Reset Init: illegal first slot number specified");
  /* The module's last slot must exist too. With 8 slots and first slot 5, a count of 4 ends at
     slot 8 and passes, while 5 would end at 9. */
  if (slot_count < 1 || first_slot + slot_count - 1u > max)
    FATAL(0x7544, VTRXCU_TAG " Diag Module Reset Init: illegal number of module slots specified");
  uint8_t *flag = &d->reset[layer - 1u][first_slot - 1u];
  if (*flag) return;
  /* The handle's paramSet stays null, because a reset has no answer to read; only its index is
     used. */
  VtRxcuServiceHandle *s = service(h, 0x7500, VTRXCU_TAG " DIAG: memory allocation error");
  s->index = ModuleResetIndex[u];
  *service_out = s;
  const uint16_t words[3] = {layer, slot_count, first_slot};
  init_command(h, VTRXCU_C_MRESET_INIT, 3, words);
  ModuleResetIndex[u]++;
  *flag = 1;
  if (vtrxcu_board_debug() & 1u)
    vtrxcu_msg(VTRXCU_MSG_INFO, 0x3503, slot,
               VTRXCU_TAG " Diag Module Reset Init: module on slot %d on unit %d initialized for reset",
               (unsigned long)slot, first_slot, layer);
}

int vtrxcu_diag_module_reset(VtRxcuHandle *h, VtRxcuServiceHandle *s) {
  return command(h, (uint16_t)(VTRXCU_C_MRESET + s->index));
}

/* ---- alive monitoring --------------------------------------------------------------------- */

void vtrxcu_diag_alive_init(VtRxcuHandle *h, VtRxcuServiceHandle **service_out, uint16_t board_type, uint16_t layer) {
  const uint32_t slot = slot_of(h);
  if (!vtrxcu_protocol_at_least(h, 1, 7))
    FATAL(0x7546, VTRXCU_TAG " DIAG ALIVE Init: wrong protocol version. Please update application firmware");
  VtRxcuDiagState *d = state(h);
  if (!max_slots(board_type)) FATAL(0x7520, VTRXCU_TAG " Diag Alive Init: illegal board type specified");
  if (!layer_ok(board_type, layer)) FATAL(0x7521, VTRXCU_TAG " Diag Alive Init: illegal layer number specified");
  /* A layer already monitored keeps its handle and state, and service_out is not written. */
  if (d->alive[layer]) return;
  VtRxcuServiceHandle *s = service(h, 0x7501, VTRXCU_TAG " DIAG ALIVE Init: memory allocation error.");
  uint32_t timeout_first = 0;
  /* The unit has one time-out set for all its layers. Only the first layer creates it and sends
     its address; later layers send 0 in those two words. */
  if (!d->any_alive) {
    struct alive_node *node = calloc(1, sizeof *node);
    if (!node) FATAL(0x7501, VTRXCU_TAG " DIAG ALIVE Init: memory allocation error.");
    node->timeout_set = set(h, 1, VTMSC_TO_SLAVE, 1);
    node->unit = h;
    timeout_first = node->timeout_set->first;
    /* Appending at the tail keeps the units in order of registration, the order in which the
       master time-out is sent. */
    if (alive_tail) alive_tail->next = node;
    else DAliveParamSetPtrMemRoot = node;
    alive_tail = node;
  }
  s->paramSet = set(h, 0x102, VTMSC_TO_MASTER, 1);
  /* The index counts from 0, so the request and read functions add 1 to get the layer back. */
  s->index = (uint16_t)(layer - 1);
  *service_out = s;
  const uint16_t words[5] = {(uint16_t)s->paramSet->first, (uint16_t)(s->paramSet->first >> 16), (uint16_t)(layer - 1),
                             (uint16_t)timeout_first, (uint16_t)(timeout_first >> 16)};
  init_command(h, VTRXCU_C_ALIVE_INIT, 5, words);
  const unsigned i = at(h, layer);
  /* Zero means ALIVE_NONE and CTRL_ON: monitoring is active at once, and the first counter
     received becomes the starting point. */
  BoardAliveCounter[i] = BoardAliveState[i] = BoardAliveTimeoutFlag[i] = BoardAliveCtrl[i] = 0;
  d->alive[layer] = 1;
  d->any_alive = 1;
  /* Each newly registered layer puts the time-out shared by all units back to 2 seconds, so
     another value has to be set after the last init. */
  VTRXCUDiagSlaveTimeOutVal = 2.0;
  if (vtrxcu_board_debug() & 1u)
    vtrxcu_msg(VTRXCU_MSG_INFO, 0x3501, slot, VTRXCU_TAG " Diag Alive Init: unit %d initialized for diagnosis",
               (unsigned long)slot, layer);
}

int vtrxcu_diag_alive_request(VtRxcuHandle *h, VtRxcuServiceHandle *s) {
  /* A paused layer sends nothing and reports success, so a cyclic caller needs no special case. */
  if (BoardAliveCtrl[at(h, s->index + 1u)] == CTRL_OFF) return 0;
  return command(h, (uint16_t)(VTRXCU_C_ALIVE_REQ + s->index));
}

/* Judges one layer per call from its control byte, its state and the new value, if there is one.
   Once a layer is ALIVE_LOST, nothing in this function brings it back. */
int vtrxcu_diag_alive_read(VtRxcuHandle *h, VtRxcuServiceHandle *s, int16_t *lost, int16_t *is_new) {
  const unsigned i = at(h, s->index + 1u);
  volatile uint8_t *ctrl = &BoardAliveCtrl[i];
  uint16_t pending = 0, value = 0;
  /* While paused, the last verdict is repeated and the channel is not read. */
  if (*ctrl == CTRL_OFF) {
    *lost = BoardAliveState[i] == ALIVE_LOST;
    *is_new = 0;
    return 0;
  }
  if (*ctrl == CTRL_RESTART || *ctrl == CTRL_SETTLING) {
    if (*ctrl == CTRL_RESTART) {
      /* Settling is timed from the first read after the restart, not from the restart call itself. */
      BoardAliveTimeoutVal[i] = ts_time_read();
      *ctrl = CTRL_SETTLING;
    }
    *lost = BoardAliveState[i] == ALIVE_LOST;
    *is_new = 0;
    for (;;) { /* stale values from before the pause */
      const int rc = vtmsc_read(h->channel, s->paramSet, &pending, &value);
      if (rc) return rc;
      if (!pending) break;
    }
    /* Even the call that ends settling reports no new value; judging begins with the next one. */
    if (ts_time_read() - BoardAliveTimeoutVal[i] > SETTLE_S) *ctrl = CTRL_ON;
    return 0;
  }
  const int rc = vtmsc_read(h->channel, s->paramSet, &pending, &value);
  if (rc) return rc;
  /* The control byte is volatile and is read again here, so a pause set during the channel read
     leaves state and counter alone. */
  if (*ctrl == CTRL_ON) {
    if (pending) {
      *is_new = 1;
      BoardAliveTimeoutFlag[i] = 0;
      /* Only the low 8 bits carry the counter. */
      const uint8_t v = (uint8_t)value;
      if (BoardAliveState[i] == ALIVE_NONE) {
        BoardAliveState[i] = ALIVE_OK;
      } else if (BoardAliveState[i] == ALIVE_OK) {
        /* The cast makes 0 the successor of 255. After 7 only 8 is accepted; a repeated 7 or a
           skip to 9 loses the layer. */
        if (v != (uint8_t)(BoardAliveCounter[i] + 1u)) BoardAliveState[i] = ALIVE_LOST;
      }
      BoardAliveCounter[i] = v;
    } else {
      *is_new = 0;
      /* Silence is timed from the first empty read, not from the last value, so at least two empty
         reads are needed to lose a layer. With a limit of 2.0, a first empty read at 10.0 still
         passes at 12.0 and is lost at 12.1. */
      if (!BoardAliveTimeoutFlag[i]) {
        BoardAliveTimeoutVal[i] = ts_time_read();
        BoardAliveTimeoutFlag[i] = 1;
      } else if (VTRXCUDiagSlaveTimeOutVal != -1.0 &&
                 ts_time_read() - BoardAliveTimeoutVal[i] > VTRXCUDiagSlaveTimeOutVal) {
        /* This also applies in ALIVE_NONE, so a layer that never sends a counter is lost as well. */
        BoardAliveState[i] = ALIVE_LOST;
      }
    }
  }
  *lost = BoardAliveState[i] == ALIVE_LOST;
  return 0;
}

/* The time-out setters have no unit handle, so their range errors name the first board's slot. */
static uint32_t first_board_slot(void) { return vtrxcu_slot_code(vtrxcu_board_base(0)); }

void vtrxcu_diag_alive_master_timeout_set(double seconds) {
  const uint32_t slot = first_board_slot();
  uint16_t value = 0xFFFF;
  if (seconds != -1.0) {
    /* Written as a negated range so that NaN, which fails every comparison, is refused too. */
    if (!(seconds >= 0.0 && seconds <= 600.0))
      FATAL(0x7547, VTRXCU_TAG " DIAG ALIVE master timeout set: illegal timeout value specified");
    /* The unit gets hundredths of a second, rounded to the nearest: 1.5 becomes 150. The limit of
       600 gives 60000, which stays clear of the 0xFFFF sent for -1.0. */
    value = (uint16_t)(uint32_t)(seconds * 100.0 + 0.5);
  }
  int failed = 0;
  /* A failed send does not end the loop; the remaining units still get the new value. */
  for (struct alive_node *n = DAliveParamSetPtrMemRoot; n; n = n->next) {
    const uint16_t words[1] = {value};
    const int rc = vtmsc_send(n->unit->channel, n->timeout_set, VTRXCU_C_MASTER_TIMEOUT, 0, words);
    vtrxcu_trigger(n->unit);
    if (rc && !failed) { /* the first unit that failed is the one reported */
      failed = 1;
      const uint32_t s = vtrxcu_slot_code(n->unit->channel->context);
      vtrxcu_msg(VTRXCU_MSG_ERROR, 0x7548, s,
                 VTRXCU_TAG " DIAG ALIVE master timeout set: error during timeout value setup", (unsigned long)s);
    }
  }
}

/* Changes only the limit used by vtrxcu_diag_alive_read; nothing is sent to the units. */
void vtrxcu_diag_alive_slave_timeout_set(double seconds) {
  const uint32_t slot = first_board_slot();
  if (seconds != -1.0 && !(seconds >= 0.0 && seconds <= 600.0))
    FATAL(0x7549, VTRXCU_TAG " DIAG ALIVE slave timeout set: illegal timeout value specified");
  VTRXCUDiagSlaveTimeOutVal = seconds;
}

static int monitored(const VtRxcuHandle *h) {
  /* Looks up the state block directly, because calling state() would allocate one for a unit that
     was never registered. */
  const VtRxcuDiagState *d = VtRxcuDiagHandle[vtrxcu_unit_index(h)];
  return d && d->any_alive;
}

/* Restarts monitoring of the whole unit: the next read of each layer starts settling and discards
   old values. */
void vtrxcu_diag_alive_slave_timeout_reset(VtRxcuHandle *h) {
  if (!monitored(h)) return;
  for (unsigned layer = 1; layer <= VTRXCU_LAYERS; ++layer) {
    const unsigned i = at(h, layer);
    BoardAliveTimeoutFlag[i] = 0;
    BoardAliveCtrl[i] = CTRL_RESTART;
    /* A loss survives the restart. Other layers go back to ALIVE_NONE, so the first counter after
       the pause need not follow the last one before it. */
    if (BoardAliveState[i] != ALIVE_LOST) BoardAliveState[i] = ALIVE_NONE;
  }
}

void vtrxcu_diag_alive_slave_timeout_enable(VtRxcuHandle *h) {
  if (!monitored(h)) return;
  for (unsigned layer = 1; layer <= VTRXCU_LAYERS; ++layer)
    if (BoardAliveCtrl[at(h, layer)] == CTRL_OFF) {
      /* One paused layer is enough to restart them all; with none paused, running monitoring is
         not disturbed. */
      vtrxcu_diag_alive_slave_timeout_reset(h);
      return;
    }
}

/* Pauses requests and judgement for all layers of the unit until enable or reset is called; states
   and counters are kept. */
void vtrxcu_diag_alive_slave_timeout_disable(VtRxcuHandle *h) {
  if (!monitored(h)) return;
  for (unsigned layer = 1; layer <= VTRXCU_LAYERS; ++layer) BoardAliveCtrl[at(h, layer)] = CTRL_OFF;
}

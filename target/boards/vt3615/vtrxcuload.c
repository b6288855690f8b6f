/* The small services of an initialised unit: CPU load measurement with its shutdown
 * threshold, the model's simulation state, sleep and wake-up, power-down, and the stop of
 * every unit at exit. Init operations end the application on a failure; run-time ones
 * return the channel status. The simulation state and the sleeping flag change only when
 * the unit took the command, so a refused one is sent again by the next call. */
#include <stdlib.h>

#include "vtrxcu.h"

/* Offers run-time services on top of a unit's channel, each set up by an init command and then
   driven by short calls. An init checks protocol version or arguments, claims parameter sets where
   it needs them and sends their addresses to the unit; the later calls send commands or read those
   sets and trigger the unit. The handle carries the state the services share: the sleeping flag
   set by vtrxcu_sleep also silences the load reading. The inits need a handle from vtrxcu_init,
   and the load init also needs the clock found by the registry walk. */
#define LOAD_SILENCE_S 8.0
#define POWER_DOWN_WAIT_S 1.0

/* Time of the last sign of life in the load reading, by unit index; vtrxcu_cpu_load_read compares
   it with LOAD_SILENCE_S. */
static double CPULoadTimeoutVal[VTRXCU_UNITS];

static uint32_t slot_of(const VtRxcuHandle *h) { return vtrxcu_slot_code(h->channel->context); }

/* The handle comes back zeroed and nothing here frees it; the caller of vtrxcu_cpu_load_init keeps
   it for the later reads and updates. */
static VtRxcuServiceHandle *service(const VtRxcuHandle *h) {
  VtRxcuServiceHandle *s = calloc(1, sizeof *s);
  if (!s) vtrxcu_fatal(30786, slot_of(h), VTRXCU_TAG " CPULOAD Init: memory allocation error", (unsigned long)slot_of(h));
  return s;
}

static VtMscParamHandle *set(const VtRxcuHandle *h, uint16_t type, uint16_t direction, uint16_t sets, uint16_t words) {
  VtMscParamHandle *p = NULL;
  const int rc = vtmsc_param_handle_get(h->channel, &p, type, direction, 2, sets, words);
  if (rc) vtrxcu_msc_communication_error(h->boardNumber, (uint16_t)rc);
  return p;
}

static void init_command(const VtRxcuHandle *h, uint16_t code, uint16_t count, const uint16_t *values) {
  const int rc = vtmsc_init_cmd_send(h->channel, code, count, values);
  if (rc) vtrxcu_msc_communication_error(h->boardNumber, (uint16_t)rc);
}

/* A repeated call returns before read and write are filled in, so the caller must keep the handles
   of the first one. The state goes from 0 to 1 here and to 2 at the first read. */
void vtrxcu_cpu_load_init(VtRxcuHandle *h, VtRxcuServiceHandle **read, VtRxcuServiceHandle **write, double period,
                          double threshold) {
  const uint32_t slot = slot_of(h);
  if (!vtrxcu_protocol_at_least(h, 1, 4))
    vtrxcu_fatal(30788, slot, VTRXCU_TAG " CPULOAD Init: wrong protocol version. Please update application firmware",
                 (unsigned long)slot);
  if (h->cpuLoadState != 0) return;
  h->cpuLoadState = 1;
  h->cpuLoadGrace = 0;
  const double clock = VtRxcuUnitClockFreq[vtrxcu_unit_index(h)];
  /* The negated comparisons also reject a NaN. The lower limit of 16 / clock seconds is one tick
     of the clock divided by 16, so the tick count below is at least 1. */
  if (!(clock > 0.0) || !(period >= 16.0 / clock && period <= 2.0))
    vtrxcu_fatal(30784, slot, VTRXCU_TAG " CPULOAD Init: Illegal measurement period specified", (unsigned long)slot);
  if (!(threshold >= 50.0 && threshold <= 100.0))
    vtrxcu_fatal(30787, slot, VTRXCU_TAG " CPULOAD Init: Illegal shutdown threshold specified", (unsigned long)slot);
  /* Ticks of clock / 16, rounded: 40 MHz and 0.5 s give 1250000, which is 0x001312D0 and goes out
     as 0x12D0, then 0x0013. */
  const uint32_t ticks = (uint32_t)(clock * 0.0625 * period + 0.5);
  const uint16_t limit = (uint16_t)(threshold + 0.5);
  VtRxcuServiceHandle *r = service(h);
  r->paramSet = set(h, 1, VTMSC_TO_MASTER, 4, 1);
  VtRxcuServiceHandle *w = service(h);
  w->paramSet = set(h, 1, VTMSC_TO_SLAVE, 4, 2);
  *read = r;
  *write = w;
  /* Each 32-bit value is split with its low word first. */
  const uint16_t words[7] = {(uint16_t)r->paramSet->first,
                             (uint16_t)(r->paramSet->first >> 16),
                             (uint16_t)w->paramSet->first,
                             (uint16_t)(w->paramSet->first >> 16),
                             (uint16_t)ticks,
                             (uint16_t)(ticks >> 16),
                             limit};
  init_command(h, VTRXCU_C_LOAD_INIT, 7, words);
  if (vtrxcu_board_debug() & 1u)
    vtrxcu_msg(VTRXCU_MSG_INFO, 0x3804, slot, VTRXCU_TAG " CPULOAD Init: CPU load measurement initialized successfully",
               (unsigned long)slot);
}

int vtrxcu_cpu_load_read(VtRxcuHandle *h, VtRxcuServiceHandle *read, int16_t *load, int16_t *is_new) {
  const unsigned u = vtrxcu_unit_index(h);
  if (h->cpuLoadState == 1) {
    /* The silence time starts at the first read, so a long pause between init and the first read
       does not count as silence. */
    CPULoadTimeoutVal[u] = ts_time_read();
    h->cpuLoadState = 2;
  }
  if (h->sleeping) {
    *load = 0;
    *is_new = 0;
    /* Reading during sleep arms the grace count: after the wake-up the next two new values are
       dropped and reported as load 0, not new. */
    h->cpuLoadGrace = 2;
    return 0;
  }
  uint16_t pending = 0, value = 0;
  const int rc = vtmsc_read(h->channel, read->paramSet, &pending, &value);
  const int came = rc == 0 && pending != 0;
  *is_new = (int16_t)came;
  if (came) CPULoadTimeoutVal[u] = ts_time_read();
  if (h->cpuLoadGrace != 0) {
    /* The timer restarts on each call while the grace count runs, whether a value came or not, so
       silence cannot be reported before both values have been dropped. */
    CPULoadTimeoutVal[u] = ts_time_read();
    if (came) h->cpuLoadGrace--;
    *load = 0;
    *is_new = 0;
    return rc;
  }
  /* Without a new value the load is the set's newest one again, the last the unit sent. */
  *load = (int16_t)value;
  /* A unit silent for more than 8 s reads as a new value of 100 instead of its last figure, on
     each call until a value arrives again. */
  if (ts_time_read() - CPULoadTimeoutVal[u] > LOAD_SILENCE_S) {
    *is_new = 1;
    *load = 100;
  }
  return rc;
}

/* The value is the model's own figure for the unit, rounded to a word; the second word of
 * the set is 0. */
int vtrxcu_cpu_load_update(VtRxcuHandle *h, VtRxcuServiceHandle *write, double value) {
  /* 41.6 becomes 42. The step through int32_t keeps the conversion of a negative value to an
     unsigned word defined. */
  const uint16_t words[2] = {(uint16_t)(int32_t)(value + 0.5), 0};
  const int rc = vtmsc_send(h->channel, write->paramSet, VTRXCU_C_LOAD_VALUE, 0, words);
  vtrxcu_trigger(h);
  return rc;
}

void vtrxcu_sim_state_init(VtRxcuHandle *h, uint16_t state) {
  const uint32_t slot = slot_of(h);
  if (!vtrxcu_protocol_at_least(h, 1, 4))
    vtrxcu_fatal(30816, slot, VTRXCU_TAG " SimState Init: wrong protocol version. Please update application firmware",
                 (unsigned long)slot);
  /* A second init is ignored, even with another state; only vtrxcu_sim_state_update changes it
     from then on. */
  if (h->simStateInit) return;
  h->simStateInit = 1;
  if (state > 2)
    vtrxcu_fatal(30817, slot, VTRXCU_TAG " SimState Init: illegal initial simulation state specified",
                 (unsigned long)slot);
  h->simState = (uint8_t)state;
  init_command(h, VTRXCU_C_SIM_INIT, 1, &state);
  if (vtrxcu_board_debug() & 1u)
    vtrxcu_msg(VTRXCU_MSG_INFO, 14343, slot,
               VTRXCU_TAG " SimState Init: Simulation State update functions initialized successfully",
               (unsigned long)slot);
}

int vtrxcu_sim_state_update(VtRxcuHandle *h, uint16_t state) {
  /* An unchanged state sends nothing. The handle starts zeroed, so before the init the stored
     state already counts as 0. */
  if (state == h->simState) return 0;
  if (state > 2) return VTRXCU_SIM_STATE_ILLEGAL;
  /* The state is added to the first command code, so the three state commands must stay
     consecutive and the range test above must come first. */
  const int rc = vtmsc_cmd_send(h->channel, (uint16_t)(VTRXCU_C_SIM_0 + state), 0);
  /* Only state 2 runs with the slave alive timeout; states 0 and 1 switch it off. */
  if (state == 2) vtrxcu_diag_alive_slave_timeout_enable(h);
  else vtrxcu_diag_alive_slave_timeout_disable(h);
  vtrxcu_trigger(h);
  if (rc == 0) h->simState = (uint8_t)state;
  return rc;
}

void vtrxcu_sleep_init(VtRxcuHandle *h, uint16_t low_power_mode, uint16_t iop_mode) {
  const uint32_t slot = slot_of(h);
  /* Unlike the other inits here, a second call is fatal and not ignored. */
  if (h->sleepInit)
    vtrxcu_fatal(30800, slot, VTRXCU_TAG " Sleep Init: Sleep mode functions have already been initialized",
                 (unsigned long)slot);
  h->sleepInit = 1;
  if (low_power_mode > 2)
    vtrxcu_fatal(30801, slot, VTRXCU_TAG " Sleep Init: Illegal low power mode specified", (unsigned long)slot);
  if (iop_mode > 1) vtrxcu_fatal(0x7852, slot, VTRXCU_TAG " Sleep Init: Illegal IOP Mode specified", (unsigned long)slot);
  const uint16_t words[2] = {low_power_mode, iop_mode};
  init_command(h, VTRXCU_C_SLEEP_INIT, 2, words);
  if (vtrxcu_board_debug() & 1u)
    vtrxcu_msg(VTRXCU_MSG_INFO, 14341, slot, VTRXCU_TAG " Sleep Init: Sleep mode functions initialized successfully",
               (unsigned long)slot);
}

int vtrxcu_sleep(VtRxcuHandle *h) {
  if (h->sleeping) return 0;
  /* The lock keeps the command and its trigger together against other holders of the same lock. */
  vtrxcu_lock_t l = vtrxcu_lock();
  const int rc = vtmsc_cmd_send(h->channel, VTRXCU_C_SLEEP, 0);
  vtrxcu_trigger(h);
  vtrxcu_unlock(l);
  if (rc == 0) h->sleeping = 1;
  return rc;
}

int vtrxcu_wake_up(VtRxcuHandle *h) {
  if (!h->sleeping) return 0;
  /* The trigger comes before the command here, the reverse of vtrxcu_sleep. The alive timeout is
     reset only once the unit has taken the wake command. */
  vtrxcu_trigger(h);
  const int rc = vtmsc_cmd_send(h->channel, VTRXCU_C_WAKE, 0);
  if (rc != 0) return rc;
  h->sleeping = 0;
  vtrxcu_diag_alive_slave_timeout_reset(h);
  return rc;
}

void vtrxcu_power_down_init(VtRxcuHandle *h) {
  if (h->powerDownInit) return;
  h->powerDownInit = 1;
  const uint32_t slot = slot_of(h);
  if (!vtrxcu_protocol_at_least(h, 1, 7))
    vtrxcu_fatal(30833, slot, VTRXCU_TAG " POWER DOWN Init: wrong protocol version. Please update application firmware",
                 (unsigned long)slot);
  /* The set is kept in the handle; its presence makes vtrxcu_power_down wait for an answer. */
  h->powerDownParam = set(h, 0x102, VTMSC_TO_MASTER, 4, 1);
  const uint16_t words[2] = {(uint16_t)h->powerDownParam->first, (uint16_t)(h->powerDownParam->first >> 16)};
  init_command(h, VTRXCU_C_PD_INIT, 2, words);
}

uint32_t vtrxcu_power_down_prepare(void) { return vtrxcu_board_interrupts_off(); }

/* Without the set from the init the send status is returned at once. With it the call polls until
   the unit writes 0xFFFF or a second has passed, and returns the status of the last read in both
   cases. */
int vtrxcu_power_down(VtRxcuHandle *h) {
  int rc = vtmsc_cmd_send(h->channel, VTRXCU_C_PD, 0);
  vtrxcu_trigger(h);
  if (!h->powerDownParam) return rc;
  const double start = ts_time_read();
  for (;;) {
    uint16_t pending = 0, value = 0;
    rc = vtmsc_read(h->channel, h->powerDownParam, &pending, &value);
    if (rc == 0 && pending && value == 0xFFFF) return rc;
    if (ts_time_read() - start > POWER_DOWN_WAIT_S) return rc;
  }
}

void vtrxcu_board_reset(void) {
  if (!VtRxcuInit) return;
  for (unsigned n = 0; n < VTRXCU_BOARDS; ++n)
    for (unsigned c = 1; c <= VTRXCU_CHANNELS; ++c) {
      /* The same unit index as in vtrxcu_init: board 1, channel 2 gives 3. */
      const unsigned u = n * 2 + c - 1;
      if (!VtRxcuInitFlag[u]) continue;
      const uint32_t base = vtrxcu_board_base(n);
      if (!base) continue;
      /* Fetched and reported before the unit is restarted below. */
      const uint16_t pending = vtrxcu_dpm_read(base, c, VTRXCU_DPM_PENDING_ERROR);
      if (pending && VtRxcuAccessPtrArray[u]) vtrxcu_slave_error(VTRXCU_SLAVE_UNIT(VtRxcuAccessPtrArray[u]), pending);
      vtrxcu_dpm_write(base, c, VTRXCU_DPM_TRIGGER, 0);
      vtrxcu_barrier();
      vtrxcu_dpm_write(base, c, VTRXCU_DPM_COMMAND, VTRXCU_CMD_RESTART);
      vtrxcu_dpm_write(base, c, VTRXCU_DPM_CONTROL, 2);
      vtrxcu_barrier();
      vtrxcu_dpm_write(base, c, VTRXCU_DPM_CONTROL, 3);
    }
}

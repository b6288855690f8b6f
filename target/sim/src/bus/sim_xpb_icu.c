/* The slave interrupt controllers of the bus slots and the master vector register. Their
 * state is in the base-module object; every change of mask, mode or requests looks again
 * whether the ICU asserts its line, and raises it on this core's controller when it does
 * (the board flag latches; the kernel acknowledges it at its entry). */
#include "sim_internal.h"
#include "sim_xpb_internal.h"
#include "vt3626_regs.h"
#include "zpr_base.h"
#include "zpr_xpb_icu.h"
#include "zpr_xpb_sim.h"

#define ACTIVE 1u
#define VECTORED_SHIFT 8 /* slave interrupt + 1 that the master vector last named */

static volatile uint32_t *icu_word(unsigned slot, uint32_t field) {
  return (volatile uint32_t *)((char *)sim_basemod_object() + ZPR_BM_ICU + slot * ZPR_BM_ICU_STRIDE + field);
}

static uint32_t get(unsigned slot, uint32_t field) { return __atomic_load_n(icu_word(slot, field), __ATOMIC_ACQUIRE); }
static void put(unsigned slot, uint32_t field, uint32_t v) {
  __atomic_store_n(icu_word(slot, field), v, __ATOMIC_RELEASE);
}

/* Where each board keeps its 3-bit line field: word index and shift, -1 for none. */
struct line_field {
  int index, shift;
};

static int has_no_icu(int32_t type) {
  switch (type) {
    case 4:
    case 8:
    case 9:
    case 10:
    case 19:
    case 20:
    case 23:
    case 41: return 1;
    default: return 0;
  }
}

static struct line_field field_of(int32_t type) {
  switch (type) {
    case 1:
    case 24:
    case 25: return (struct line_field){4, 0};
    case 2:
    case 7: return (struct line_field){5, 20};
    case 3: return (struct line_field){5, 26};
    case 5:
    case 12: return (struct line_field){3, 8};
    case 6: return (struct line_field){1, 8};
    case 11: return (struct line_field){8, 13};
    case 13: return (struct line_field){12, 0};
    case 14:
    case 15: return (struct line_field){-1, -1};
    case 17: return (struct line_field){10, 0};
    case 18: return (struct line_field){5, 0};
    case 28: return (struct line_field){14, 16};
    default: return (struct line_field){3, 0};
  }
}

int sim_xpb_icu_present(unsigned slot) {
  if (slot >= ZPR_XPB_SLOTS || sim_xpb_slot_id(slot) == SIM_XPB_EMPTY_ID) return 0;
  int32_t type = sim_xpb_slot_type(slot);
  if (type < 0 || has_no_icu(type)) return 0;
  if (type == 0) {
    uint32_t top = sim_xpb_slot_id(slot) >> 24;
    return top == 0xEDu || top == 0xEEu;
  }
  return 1;
}

int sim_xpb_icu_line(unsigned slot) {
  if (!sim_xpb_icu_present(slot)) return -1;
  struct line_field f = field_of(sim_xpb_slot_type(slot));
  if (f.index < 0) return (int)(get(slot, ZPR_ICU_DATA + 4) & 7u);
  /* Through the board's model where it has one: a model keeps the word the field was written
   * into. */
  uint32_t reg = sim_xpb_board_word(slot, (uint32_t)f.index * 4u);
  return (int)(reg >> f.shift & 7u);
}

static uint32_t unmasked(unsigned slot) { return get(slot, ZPR_ICU_PENDING) & ~get(slot, ZPR_ICU_DATA + 12) & 0xFFu; }

static int asserts(unsigned slot) {
  return (get(slot, ZPR_ICU_STATE) & ACTIVE) && get(slot, ZPR_ICU_MODE) != 17u && get(slot, ZPR_ICU_MODE) != 25u &&
         unmasked(slot) != 0;
}

static void update(unsigned slot) {
  if (asserts(slot)) sim_intc_raise(VT3626_INT_BUS0 + (unsigned)sim_xpb_icu_line(slot));
}

void sim_xpb_slave_request(unsigned slot, unsigned slave) {
  if (!sim_xpb_icu_present(slot) || slave > 7) return;
  __atomic_fetch_or(icu_word(slot, ZPR_ICU_PENDING), 1u << slave, __ATOMIC_ACQ_REL);
  update(slot);
}

void sim_xpb_slave_drop(unsigned slot, unsigned slave) {
  if (slot >= ZPR_XPB_SLOTS || slave > 7) return;
  __atomic_fetch_and(icu_word(slot, ZPR_ICU_PENDING), ~(1u << slave), __ATOMIC_ACQ_REL);
}

void sim_xpb_icu_view(unsigned slot, struct sim_xpb_icu_view *out) {
  if (slot >= ZPR_XPB_SLOTS) {
    *out = (struct sim_xpb_icu_view){0};
    return;
  }
  *out = (struct sim_xpb_icu_view){
      get(slot, ZPR_ICU_MODE),     get(slot, ZPR_ICU_STATE) & ACTIVE,    get(slot, ZPR_ICU_DATA),
      get(slot, ZPR_ICU_DATA + 4), get(slot, ZPR_ICU_DATA + 12) & 0xFFu, get(slot, ZPR_ICU_PENDING)};
}

static void command(unsigned slot, uint32_t value) {
  switch (value) {
    case 17u:
    case 25u:
      put(slot, ZPR_ICU_COUNT, 0);
      put(slot, ZPR_ICU_MODE, value);
      break;
    case 10u: {
      uint32_t mode = get(slot, ZPR_ICU_MODE);
      if ((mode == 17u || mode == 25u) && get(slot, ZPR_ICU_COUNT) >= 4u) {
        uint32_t state = get(slot, ZPR_ICU_STATE) & ~ACTIVE;
        put(slot, ZPR_ICU_STATE, mode == 17u ? state | ACTIVE : state);
      }
      put(slot, ZPR_ICU_MODE, 10u);
      break;
    }
    case 11u: put(slot, ZPR_ICU_MODE, 11u); break;
    case 32u: {
      /* The request the master vector named, else the lowest unmasked one. */
      uint32_t state = get(slot, ZPR_ICU_STATE);
      uint32_t named = state >> VECTORED_SHIFT & 0xFu;
      uint32_t u = unmasked(slot);
      unsigned slave = named ? named - 1u : (u ? (unsigned)__builtin_ctz(u) : 8u);
      if (slave < 8) __atomic_fetch_and(icu_word(slot, ZPR_ICU_PENDING), ~(1u << slave), __ATOMIC_ACQ_REL);
      put(slot, ZPR_ICU_STATE, state & ACTIVE);
      /* The bus line is a level: another board's request on it, taken in the same entry as
       * this one, asserts it again once this one is acknowledged. */
      int line = sim_xpb_icu_line(slot);
      for (unsigned other = 0; other < ZPR_XPB_SLOTS; ++other)
        if (other != slot && sim_xpb_icu_line((unsigned)other) == line) update(other);
      break;
    }
    default: break;
  }
  update(slot);
}

int sim_xpb_icu_write(unsigned slot, uint32_t reg, uint32_t value) {
  if (!sim_xpb_icu_present(slot)) return 0;
  if (reg == SIM_ICU_COMMAND) {
    command(slot, value);
    return 1;
  }
  if (reg != SIM_ICU_DATA) return 0;
  uint32_t mode = get(slot, ZPR_ICU_MODE);
  if (mode == 17u || mode == 25u) {
    uint32_t n = get(slot, ZPR_ICU_COUNT);
    if (n < 4u) {
      put(slot, ZPR_ICU_DATA + 4u * n, value);
      put(slot, ZPR_ICU_COUNT, n + 1u);
    }
    return 1;
  }
  if (mode != 11u) {
    put(slot, ZPR_ICU_DATA + 12, value & 0xFFu);
    update(slot);
  }
  return 1;
}

int sim_xpb_icu_read(unsigned slot, uint32_t reg, uint32_t *value) {
  if (!sim_xpb_icu_present(slot)) return 0;
  if (reg == SIM_ICU_COMMAND) *value = get(slot, ZPR_ICU_MODE);
  else if (reg == SIM_ICU_DATA) *value = get(slot, ZPR_ICU_MODE) == 11u ? unmasked(slot) : get(slot, ZPR_ICU_DATA + 12);
  else return 0;
  return 1;
}

static volatile uint32_t withdraw_slots;

void sim_xpb_icu_withdraw_on_vector(unsigned slot) {
  if (slot < ZPR_XPB_SLOTS) __atomic_fetch_or(&withdraw_slots, 1u << slot, __ATOMIC_ACQ_REL);
}

/* The lowest unmasked request of an active ICU on a slot this core owns or nobody owns. */
uint32_t sim_xpb_master_vector(void) {
  uint32_t me = sim_core_id() + 1u;
  const volatile uint32_t *owners = (const volatile uint32_t *)((char *)sim_basemod_object() + ZPR_BM_XPB_SLOT_OWNER);
  for (unsigned slot = 0; slot < ZPR_XPB_SLOTS; ++slot) {
    uint32_t owner = __atomic_load_n(&owners[slot], __ATOMIC_ACQUIRE);
    if ((owner != 0 && owner != me) || !sim_xpb_icu_present(slot) || !asserts(slot)) continue;
    unsigned slave = (unsigned)__builtin_ctz(unmasked(slot));
    uint32_t state = get(slot, ZPR_ICU_STATE);
    put(slot, ZPR_ICU_STATE, (state & ACTIVE) | (slave + 1u) << VECTORED_SHIFT);
    if (__atomic_fetch_and(&withdraw_slots, ~(1u << slot), __ATOMIC_ACQ_REL) >> slot & 1u)
      sim_xpb_slave_drop(slot, slave);
    return (get(slot, ZPR_ICU_DATA) + slave) & 0x7Fu;
  }
  return SIM_ICU_NONE_VECTOR;
}

/* ---- access log ------------------------------------------------------------------------ */

#define LOG_SIZE 512u
static struct sim_xpb_access log_entries[LOG_SIZE];
static volatile unsigned log_count;
static volatile int logging;

void sim_xpb_log_start(void) {
  log_count = 0;
  __atomic_store_n(&logging, 1, __ATOMIC_RELEASE);
}

void sim_xpb_log_stop(void) { __atomic_store_n(&logging, 0, __ATOMIC_RELEASE); }

void sim_xpb_log_access(unsigned slot, uint32_t reg, uint32_t value, int write) {
  if (!__atomic_load_n(&logging, __ATOMIC_ACQUIRE)) return;
  unsigned n = __atomic_fetch_add(&log_count, 1u, __ATOMIC_ACQ_REL);
  if (n < LOG_SIZE)
    log_entries[n] = (struct sim_xpb_access){(uint8_t)slot, (uint8_t)(write != 0), (uint16_t)reg, value};
}

unsigned sim_xpb_log_take(struct sim_xpb_access *out, unsigned max) {
  unsigned n = __atomic_load_n(&log_count, __ATOMIC_ACQUIRE);
  if (n > LOG_SIZE) n = LOG_SIZE;
  if (n > max) n = max;
  for (unsigned i = 0; i < n; ++i) out[i] = log_entries[i];
  return n;
}

/* Slot ownership and bus spin locks shared by the images of all cores. A take claims the
 * lock's holder word and exchanges the byte; every wait ends after one second. */
#include "xpbmc.h"

#include "torlib_cfg.h"
#include "vtstd.h"
#include "vtxpb_virtual.h"
#include "zpr_base.h"

#define LOCK_TIMEOUT_S 1.0
/* A stepped clock stands still while nobody moves it: give up after this many polls
 * without any progress of time instead of spinning for ever. */
#define STANDSTILL_POLLS (1u << 22)

/* The holder record of one of the shared lock bytes; null for any other lock. */
static volatile uint32_t *holder_of(volatile uint8_t *lock) {
  if (lock == &xpb_spinlock_slot_owner) return &xpb_spinlock_holder[0];
  if (lock == &xpb_spinlock_int_line) return &xpb_spinlock_holder[1];
  if (lock == &xpb_spinlock_int_ack) return &xpb_spinlock_holder[2];
  return 0;
}

/* One attempt. For the shared locks the holder word is claimed first and the byte taken
 * second, so that from the first instant of a take another core's release finds a holder
 * on record and is refused; a claim whose byte turns out taken (written directly, with no
 * holder) is given back. */
static int try_take(volatile uint8_t *lock) {
  volatile uint32_t *holder = holder_of(lock);
  if (!holder) return __atomic_exchange_n(lock, 0, __ATOMIC_ACQUIRE) > 0;
  uint32_t none = 0;
  if (!__atomic_compare_exchange_n(holder, &none, (uint32_t)xpb_get_core_id(), 0, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED))
    return 0;
  if (__atomic_exchange_n(lock, 0, __ATOMIC_ACQUIRE) > 0) return 1;
  __atomic_store_n(holder, 0u, __ATOMIC_RELEASE);
  return 0;
}

int xpb_spin_lock(volatile uint8_t *lock) {
  ts_timestamp_struct start, now, last;
  ts_timestamp_read(&start);
  if (try_take(lock)) return 0;
  last = start;
  uint32_t still = 0;
  for (;;) {
    ts_timestamp_read(&now);
    if (ts_timestamp_interval(&start, &now) > LOCK_TIMEOUT_S) return XPB_LOCK_TIMEOUT;
    if (now.macro == last.macro && now.micro == last.micro) {
      if (++still >= STANDSTILL_POLLS) return XPB_LOCK_TIMEOUT;
    } else {
      still = 0;
      last = now;
    }
    if (try_take(lock)) return 0;
    __builtin_ia32_pause();
  }
}

/* Only the core that holds a shared lock gives it back: another core's release (or one
 * after a take that timed out) leaves the byte taken and is counted. A byte taken with no
 * holder on record (never through xpb_spin_lock) is simply written free. The byte is freed
 * before the holder word, so a holder on record always means the lock is in use. */
void xpb_spin_unlock(volatile uint8_t *lock) {
  volatile uint32_t *holder = holder_of(lock);
  if (holder) {
    uint32_t h = __atomic_load_n(holder, __ATOMIC_ACQUIRE);
    if (h != 0 && h != (uint32_t)xpb_get_core_id()) {
      __atomic_add_fetch(&xpb_spinlock_refused_unlocks, 1u, __ATOMIC_ACQ_REL);
      return;
    }
    __atomic_store_n(lock, 1, __ATOMIC_RELEASE);
    __atomic_store_n(holder, 0u, __ATOMIC_RELEASE);
    return;
  }
  __atomic_store_n(lock, 1, __ATOMIC_RELEASE);
}

/* The acknowledge lock is taken by the interrupt entry and given back by whichever bus
 * handler serves the line; a take that timed out must not turn into a release, which
 * would free the lock another core holds. */
static volatile int int_ack_held;

int xpb_int_ack_take(void) {
  int rc = xpb_spin_lock(&xpb_spinlock_int_ack);
  if (rc == 0) int_ack_held = 1;
  return rc;
}

void xpb_int_ack_release(void) {
  if (!int_ack_held) return;
  int_ack_held = 0;
  xpb_spin_unlock(&xpb_spinlock_int_ack);
}

int xpb_int_ack_is_held(void) { return int_ack_held; }

int xpb_get_core_id(void) { return (int)((apic_read(APIC_ID) >> 24) & 0xFu) + 1; }

int xpb_is_multicore(void) { return *torlib_cfg_word(0x4ACu) != 1; }

int xpb_occupy_slot(unsigned slot) {
  slot &= 0xFu;
  if (xpb_spin_lock(&xpb_spinlock_slot_owner) != 0) return XPB_LOCK_TIMEOUT;
  uint32_t me = (uint32_t)xpb_get_core_id(), owner = xpb_slot_owner[slot];
  int result = 0;
  if (owner == 0 || owner == me) xpb_slot_owner[slot] = me;
  else result = (int)owner;
  xpb_spin_unlock(&xpb_spinlock_slot_owner);
  return result;
}

int xpb_free_slot(unsigned slot) {
  int me = xpb_get_core_id();
  slot &= 0xFu;
  if (xpb_slot_owner[slot] == (uint32_t)me) xpb_slot_owner[slot] = 0;
  return me;
}

uint32_t xpb_read_slot_owner(unsigned slot) { return xpb_slot_owner[slot & 0xFu]; }

/* After the slots' boards are back in their start state: every slot of this core becomes
 * free, and this core leaves the virtual-board owners; the last one to leave switches the
 * register emulation off. */
void xpb_core_cleanup(void) {
  uint32_t me = (uint32_t)xpb_get_core_id();
  for (unsigned slot = 0; slot < 16; ++slot)
    if (xpb_slot_owner[slot] == me) xpb_slot_owner[slot] = 0;
  uint32_t bit = 1u << (me - 1u);
  if (!(xpb_virtual_owner & bit)) return;
  if (xpb_spin_lock(&xpb_spinlock_slot_owner) != 0) return;
  uint32_t owner = xpb_virtual_owner & ~bit;
  xpb_virtual_owner = owner;
  if (!(owner & XPB_VIRTUAL_CORE_MASK)) {
    xpb_emulator_control_change_locked(0, 1u << (owner >> 20 & 0xFu) | XPB_EMULATOR_GLOBAL);
  }
  xpb_spin_unlock(&xpb_spinlock_slot_owner);
}

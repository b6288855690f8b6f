/* The bus checks and exit the ECU board uses, and the message stand-in kept for callers not
 * yet moved to the common modules (vt6421_svc.h). */
#include "vt6421_svc.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include "vt3615.h"
#include "vt3615_lock.h"
#include "vtmsg.h"
#include "zpr_sim.h"

#define KEPT 32
#define SLOT_BASE 0x11000000u
#define FAST_BASE 0x08000000u
#define ID_REGISTER 0x3Cu

static struct vt6421_svc_message kept[KEPT];
static unsigned messages;

volatile uint32_t vt6421_svc_peripheral_init;
volatile int vt6421_svc_avoid_exit;
volatile int vt6421_svc_exit_val;
void (*vt6421_svc_exit_hook)(int code);

void vt6421_svc_msg(int kind, int module, int number, const char *format, ...) {
  struct vt6421_svc_message m = {kind, module, number, {0}};
  va_list ap;
  va_start(ap, format);
  vsnprintf(m.text, sizeof m.text, format, ap);
  va_end(ap);
  msg_set(kind == VT6421_MSG_ERROR ? MSG_CLASS_ERROR : kind == VT6421_MSG_WARNING ? MSG_CLASS_WARNING : MSG_CLASS_INFO,
          MSG_DIALOG_DEFAULT, module, number, m.text);
  vt3615_int_lock_t l = vt3615_int_lock();
  kept[messages % KEPT] = m;
  messages++;
  vt3615_int_unlock(l);
}

unsigned vt6421_svc_msg_count(void) { return messages; }

const struct vt6421_svc_message *vt6421_svc_msg_get(unsigned i) {
  if (i >= messages || messages - i > KEPT) return NULL;
  return &kept[i % KEPT];
}

void vt6421_svc_msg_clear(void) { messages = 0; }

/* Bus form 0x08000000 | slot << 23, or the slot's register block. */
static int valid_base(uint32_t a) {
  if (a >= SLOT_BASE && a < SLOT_BASE + 16 * 64) return (a & 63u) == 0;
  return (a & ~0x07800000u) == FAST_BASE;
}

unsigned vt6421_svc_slot_of(uint32_t a) {
  if (a >= SLOT_BASE && a <= 0x11FFFFFFu) return (a >> 6) & 0xFu;
  return (a & 0x07800000u) >> 23;
}

static int stop(int code) {
  if (!vt6421_svc_avoid_exit) vt6421_svc_exit(1);
  vt6421_svc_exit_val = 1;
  return code;
}

int vt6421_svc_check_base(uint32_t address, const char *name) {
  if (valid_base(address)) return 0;
  msg_error_printf(5, 201, "%s(0x%08lX): Invalid base address!", name, (unsigned long)address);
  return stop(201);
}

int vt6421_svc_check_board(uint32_t address, uint32_t expected_id, const char *name) {
  unsigned slot = vt6421_svc_slot_of(address);
  uint32_t id = sim_reg_read32(SLOT_BASE + 64u * slot + ID_REGISTER);
  if ((id & 0xFFFF0000u) == expected_id) return 0;
  msg_error_printf(5, 55, "%s(0x%02lX): Board not found!", name, (unsigned long)(slot * 16u));
  return stop(-55);
}

void vt6421_svc_exit(int code) {
  if (vt6421_svc_exit_hook) vt6421_svc_exit_hook(code);
  exit(code);
}

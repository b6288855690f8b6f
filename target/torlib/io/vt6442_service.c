/* VT6442 services queue: channel values on request (service objects), raw access to the
 * slave's data RAM, the slave's error state of a queue. Registrations go to the board's
 * error handler; requests and reads return codes. */
#include <stdlib.h>
#include <string.h>

#include "vt6442.h"
#include "vtmsg.h"
#include "xpb.h"

/* Work runs in steps: a function is registered with the slave once, its entry is executed, and an
   answer, if there is one, is fetched. Registration sets the entry number that later calls pass
   on, so it has to come first. A service object keeps slot, queue and entry together and receives
   the decoded values, while the data RAM calls leave the entry number with the caller. */
#define QUEUE_SERVICES 6u
#define FN_SERVICE 101u
#define FN_SERVICE_RAW 42u
#define FN_RAM_READ 21u
#define FN_RAM_WRITE 22u
#define SERVICE_RECEIVE 32u

static int verbose(void) { return (int)(xpb_peripheral_init >> 31 & 1u); }

vt6442_can_service_struct *vt6442_can_service_register(vt6442_can_channel_struct *ch, uint32_t flags) {
  static const char name[] = "vt6442_can_service_register";
  if (!ch) {
    vt6442_can_error_handler(-1, 152, name);
    return NULL;
  }
  vt6442_can_service_struct *s = calloc(1, sizeof *s);
  if (!s) {
    vt6442_can_error_handler((int)ch->slot, 101, name);
    return NULL;
  }
  s->slot = ch->slot;
  s->queue = QUEUE_SERVICES;
  s->flags = flags;
  s->entry = -1;
  const int raw = (flags & VT6442_SERVICE_RAW) != 0;
  /* In raw mode the slave gets only bits 8 to 11 of flags as a number: 0x300 there sends 3.
     Otherwise the whole flag word goes out. */
  const uint32_t params[2] = {ch->channel, raw ? (flags >> 8) & 0xFu : flags};
  const int rc = vtmcom_register(vt6442_task_list[ch->slot], QUEUE_SERVICES, &s->entry,
                                 raw ? FN_SERVICE_RAW : FN_SERVICE, raw ? 2u : SERVICE_RECEIVE, 2, 2, params);
  if (rc) {
    free(s);
    vt6442_can_error_handler((int)ch->slot, rc, name);
    return NULL;
  }
  return s;
}

int vt6442_can_service_request(vt6442_can_service_struct *s) {
  if (!s) return 5;
  return vtmcom_execute(vt6442_task_list[s->slot], s->queue, s->entry);
}

/* The answer holds the two raw words, then one word per selected value in flag-bit order,
 * then two for bit 25. */
static void distribute(vt6442_can_service_struct *s, const uint32_t *w) {
  static const uint8_t bits[18] = {1, 2, 3, 4, 5, 6, 7, 12, 13, 14, 15, 16, 17, 18, 19, 21, 22, 24};
  s->value[19] = w[0];
  s->value[20] = w[1];
  if (s->flags & VT6442_SERVICE_RAW) return;
  /* Bit 7 outranks bit 6: 0xC0 gives 2, 0x40 gives 1. The value comes from the first raw word, so
     k still starts at 2. */
  if (s->flags & 1u) s->value[0] = (w[0] & 0x80u) ? 2u : (w[0] >> 6) & 1u;
  uint32_t k = 2;
  /* k moves only for selected bits, while the target follows the table position. With bits 1 and
     12 set, w[2] goes to value[1] and w[3] to value[8]; unselected values stay as they were. */
  for (uint32_t i = 0; i < 18; ++i)
    if (s->flags >> bits[i] & 1u) s->value[1 + i] = w[k++];
  if (s->flags >> 25 & 1u) s->value[21] = (w[k] & 0xFFFFu) | (w[k + 1] & 0xFFFFu) << 16;
}

int vt6442_can_service_read(vt6442_can_service_struct *s) {
  if (!s) return 5;
  uint32_t w[SERVICE_RECEIVE] = {0};
  const int rc = vt6442_vtmcom_data_read_varlen(vt6442_task_list[s->slot], s->queue, s->entry, w);
  /* Code 6 also stores the words and is still returned. After any other failure the object keeps
     its earlier values. */
  if (rc == 0 || rc == 6) distribute(s, w);
  return rc;
}

/* ---- data RAM ------------------------------------------------------------------------------- */

int vt6442_can_mem_read_register(uint32_t base, uint32_t queue, int32_t *entry, uint32_t address, uint32_t count) {
  (void)queue;
  const unsigned slot = vt6442_slot(base);
  const uint32_t params[2] = {address, count};
  /* The queue argument is ignored here and in the request and read calls, so all three address the
     queue that holds the entry. */
  const int rc = vtmcom_register(vt6442_task_list[slot], QUEUE_SERVICES, entry, FN_RAM_READ, count, 2, 2, params);
  if (rc) vt6442_can_error_handler((int)slot, rc, "vt6442_can_mem_read_register");
  else if (verbose()) msg_info_printf(VT6442_MODULE, 0, "Data RAM read function registered.");
  return rc;
}

int vt6442_can_mem_read_request(uint32_t base, uint32_t queue, int32_t entry) {
  (void)queue;
  return vtmcom_execute(vt6442_task_list[vt6442_slot(base)], QUEUE_SERVICES, entry);
}

int vt6442_can_mem_read(uint32_t base, uint32_t queue, int32_t entry, uint32_t *dst) {
  (void)queue;
  return vt6442_vtmcom_data_read_varlen(vt6442_task_list[vt6442_slot(base)], QUEUE_SERVICES, entry, dst);
}

int vt6442_can_mem_write_register(uint32_t base, uint32_t queue, int32_t *entry, uint32_t address, uint32_t count) {
  const unsigned slot = vt6442_slot(base);
  const uint32_t params[2] = {address, count};
  /* The caller's queue counts here, so vt6442_can_mem_write needs the same one, with count words
     to send. */
  const int rc = vtmcom_register(vt6442_task_list[slot], queue, entry, FN_RAM_WRITE, 0, count, 2, params);
  if (rc) vt6442_can_error_handler((int)slot, rc, "vt6442_can_mem_write_register");
  else if (verbose()) msg_info_printf(VT6442_MODULE, 0, "Data RAM write function registered.");
  return rc;
}

int vt6442_can_mem_write(uint32_t base, uint32_t queue, int32_t entry, const uint32_t *words) {
  return vtmcom_execute_data(vt6442_task_list[vt6442_slot(base)], queue, entry, words);
}

int vt6442_can_error_read(uint32_t base, uint32_t queue) {
  vtmcom_set set = vt6442_task_list[vt6442_slot(base)];
  int code = 0;
  vtmcom_slave_error_read(set, queue, &code);
  /* Reading consumes the error: any nonzero code is cleared, even one outside 8 to 10, which the
     caller sees as 0. */
  if (code) vtmcom_slave_error_clear(set, queue);
  return code >= 8 && code <= 10 ? code : 0;
}

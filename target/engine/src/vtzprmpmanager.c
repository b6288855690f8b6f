/* Remote variables between processors: requests, replies and deletes over channel 8 of
 * the link ports, and the value slots moved each model step. The background pass runs
 * the protocol; the timer task only walks the lists, which the background changes so
 * that a walk always finds a complete chain. */
#include "vtzprmpmanager.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define LINK(n) (&(n)->link)

_Static_assert(VTZPR_MP_WORDS <= 1856, "below the words the link uses itself");

/* These wrappers go through the link's function table. rd and wr move 32-bit protocol words, rd64
   and wr64 move value slots. A write lands where the partner reads, and a read at the same offset
   returns what the partner wrote. */
static uint32_t rd(vtzpr_mp_node *n, int port, unsigned w) { return LINK(n)->read32(LINK(n)->ctx, (unsigned)port, w); }
static void wr(vtzpr_mp_node *n, int port, unsigned w, uint32_t v) {
  LINK(n)->write32(LINK(n)->ctx, (unsigned)port, w, v);
}
static uint64_t rd64(vtzpr_mp_node *n, int port, int slot) {
  return LINK(n)->read64(LINK(n)->ctx, (unsigned)port, (unsigned)slot);
}
static void wr64(vtzpr_mp_node *n, int port, int slot, uint64_t v) {
  LINK(n)->write64(LINK(n)->ctx, (unsigned)port, (unsigned)slot, v);
}
static int back(int slot) { return slot; } /* the other direction's memory */
static void fence(vtzpr_mp_node *n) {
  if (LINK(n)->fence) LINK(n)->fence(LINK(n)->ctx);
}
/* Slots lie two words apart, so the distance is halved: VTZPR_MP_SLOT_FIRST + 10 gives index 5. */
static unsigned slot_index(int slot) { return (unsigned)(slot - VTZPR_MP_SLOT_FIRST) / 2; }

/* Sends a value towards the variable's owner and steps the slot's count, by which take_back on the
   other side notices it. Because the count moves, writing the same value twice is noticed as well. */
static void send_back(vtzpr_mp_node *n, int port, int slot, uint64_t v) {
  wr64(n, port, back(slot), v);
  /* The value must be in place before the new count shows, or the partner could take the old value
     and mark it as seen. */
  fence(n);
  unsigned k = slot_index(slot), first = k & ~3u;
  n->back_count[port][k]++;
  uint32_t word = 0;
  /* Four counts share one word, so the word is rebuilt from the node's own copies. For index 5,
     first is 4 and the count sits in bits 8 to 15 of the second count word; the counts of 4, 6 and
     7 are repeated unchanged. */
  for (unsigned i = 0; i < 4; ++i) word |= (uint32_t)n->back_count[port][first + i] << (8 * i);
  wr(n, port, VTZPR_MP_W_BACK_COUNT + k / 4, word);
}

static uint32_t back_count(vtzpr_mp_node *n, int port, int slot) {
  unsigned k = slot_index(slot);
  return rd(n, port, VTZPR_MP_W_BACK_COUNT + k / 4) >> (8 * (k & 3u)) & 0xffu;
}

/* Fetches a value sent back to the element's destination slot if the partner's count differs from
   the last one seen, and returns 1 then, otherwise 0. For a routed element, changed makes
   vtzpr_mp_vl_write pass the value on towards the owner. */
static int take_back(vtzpr_mp_node *n, vtzpr_mp_element *e) {
  uint32_t c = back_count(n, e->dest_port, e->dest_slot);
  if (c == e->back_seen) return 0;
  e->back_seen = c;
  /* The count was read before the value. A write landing between the two reads is picked up now
     and once more at the next look, rather than lost. */
  e->write_back = rd64(n, e->dest_port, back(e->dest_slot));
  e->changed = 1;
  return 1;
}

static void lower(char *s) {
  for (; *s; ++s) *s = (char)tolower((unsigned char)*s);
}

/* Takes the part after the last slash or backslash, cuts its last four characters and lowers the
   rest: "dir/Slave.abc" becomes "slave". A base name of four characters or fewer gives an empty
   name, and a long one is cut to fit the field. */
void vtzpr_mp_application_name(const char *path, char out[VTZPR_MP_NAME]) {
  const char *base = path;
  for (const char *p = path; *p; ++p)
    if (*p == '/' || *p == '\\') base = p + 1;
  size_t len = strlen(base);
  len = len > 4 ? len - 4 : 0;
  if (len >= VTZPR_MP_NAME) len = VTZPR_MP_NAME - 1;
  memcpy(out, base, len);
  out[len] = 0;
  lower(out);
}

/* Names travel packed into words, zero-terminated within their field. */
static void send_text(vtzpr_mp_node *n, int port, unsigned w, const char *s, unsigned field) {
  size_t len = strlen(s);
  for (unsigned i = 0; i < field; i += 4) {
    uint32_t v = 0;
    for (unsigned b = 0; b < 4; ++b)
      if (i + b < len) v |= (uint32_t)(uint8_t)s[i + b] << (8 * b);
    wr(n, port, w + i / 4, v);
    /* Stops after the word that carries the terminating zero. Three characters need one word; four
       need a second one, which is all zero. */
    if (i + 4 > len) break;
  }
}

static void read_text(vtzpr_mp_node *n, int port, unsigned w, char *out, unsigned field) {
  for (unsigned i = 0; i < field; i += 4) {
    uint32_t v = rd(n, port, w + i / 4);
    for (unsigned b = 0; b < 4; ++b) {
      out[i + b] = (char)(v >> (8 * b));
      if (!out[i + b]) return;
    }
  }
  /* Reached only when the field held no zero; the last character is given up so that the text
     still ends. */
  out[field - 1] = 0;
}

/* ---- slots ---- */

/* The two sides of a link take slots from opposite ends, so that creations made at the
 * same time on both never give the same offset to both directions' values. */
int vtzpr_mp_get_free_vl_offset(vtzpr_mp_node *n, int port) {
  /* Returns a word offset for a slot that is free on this port, or -1 for a bad port or when none
     is left. It reserves nothing: the caller marks the slot with slot_set. */
  if (port < 0 || port >= VTZPR_MP_PORTS) return -1;
  for (unsigned i = 0; i < VTZPR_MP_SLOTS; ++i) {
    /* Offsets are even because a slot takes two words. One side tries 0, 2, 4 and so on; the other
       starts at 2 * (VTZPR_MP_SLOTS - 1) and goes down. */
    unsigned k = 2 * (n->from_top[port] ? VTZPR_MP_SLOTS - 1 - i : i);
    if (!(n->slot_bits[port][k / 32] >> (k % 32) & 1u)) return (int)(VTZPR_MP_SLOT_FIRST + k);
  }
  return -1;
}

static void slot_set(vtzpr_mp_node *n, int port, int slot, int taken) {
  /* The local end of an element has slot -1 and is ignored here, so release_element can pass both
     ends without asking which one is on a link. */
  if (port < 0 || port >= VTZPR_MP_PORTS || slot < VTZPR_MP_SLOT_FIRST) return;
  unsigned k = (unsigned)(slot - VTZPR_MP_SLOT_FIRST);
  if (taken) n->slot_bits[port][k / 32] |= 1u << (k % 32);
  else n->slot_bits[port][k / 32] &= ~(1u << (k % 32));
}

/* ---- lists ---- */

static vtzpr_mp_element *volatile *list_of(vtzpr_mp_node *n, const vtzpr_mp_element *e) {
  /* The local end decides the list: a local source means the variable lives here, a local
     destination means a sequence here uses it, and with neither the value is only passed through. */
  if (e->source_port >= VTZPR_MP_LOCAL) return &n->variable_list;
  if (e->dest_port >= VTZPR_MP_LOCAL) return &n->sequence_list;
  return &n->routing_list;
}

/* The element is complete before the timer task can see it. */
static void insert(vtzpr_mp_node *n, vtzpr_mp_element *e) {
  vtzpr_mp_element *volatile *head = list_of(n, e);
  e->prev = NULL;
  e->next = *head;
  if (e->next) e->next->prev = e;
  __atomic_store_n(head, e, __ATOMIC_RELEASE);
}

/* Unlinks the element, gives back its slots and frees it. The caller must not follow e->next
   afterwards and has to copy beforehand whatever it still wants to send. */
static void release_element(vtzpr_mp_node *n, vtzpr_mp_element *e) {
  vtzpr_mp_element *volatile *head = list_of(n, e);
  if (e->prev) __atomic_store_n(&e->prev->next, e->next, __ATOMIC_RELEASE);
  else __atomic_store_n(head, e->next, __ATOMIC_RELEASE);
  if (e->next) e->next->prev = e->prev;
  slot_set(n, e->source_port, e->source_slot, 0);
  slot_set(n, e->dest_port, e->dest_slot, 0);
  free(e);
}

static vtzpr_mp_element *new_element(vtzpr_mp_node *n) {
  vtzpr_mp_element *e = calloc(1, sizeof *e);
  if (!e) return NULL;
  /* Skips 0 when the counter wraps, because a handle of 0 in a reply means that no element was
     made. */
  e->handle = ++n->next_handle ? n->next_handle : ++n->next_handle;
  e->ref_count = 1;
  /* ref_count is the number of users still holding the element; partner_refs is how many
     references were taken at the partner for it. The second does not drop with the first, so the
     final delete can return them all at once. */
  e->partner_refs = 1;
  e->source_slot = e->dest_slot = -1;
  return e;
}

/* Finds the element a partner names in a delete. The sequence list is left out because handles of
   its elements are not sent to a partner; an unknown handle gives NULL. */
static vtzpr_mp_element *by_handle(vtzpr_mp_node *n, uint32_t handle) {
  vtzpr_mp_element *lists[2] = {n->variable_list, n->routing_list};
  for (int i = 0; i < 2; ++i)
    for (vtzpr_mp_element *e = lists[i]; e; e = e->next)
      if (e->handle == handle) return e;
  return NULL;
}

static int refs(const vtzpr_mp_element *e) { return __atomic_load_n(&e->ref_count, __ATOMIC_ACQUIRE); }

void vtzpr_mp_dealloc(vtzpr_mp_element *e) {
  /* Only the count drops here (also in an overrun): the background frees at 0. */
  int r = refs(e);
  /* A failed exchange reloads r, so the loop retries with the current count and stops at 0. A
     surplus release therefore cannot make the count negative, which the collector would not
     recognise as unused. */
  while (r > 0 && !__atomic_compare_exchange_n(&e->ref_count, &r, r - 1, 0, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {}
}

/* ---- set-up ---- */

void vtzpr_mp_node_init(vtzpr_mp_node *n, int cpu_id, int num_cpus, const int *via, const int *neighbour,
                        const char *application_path, const vtzpr_mp_link *link, vtzpr_mp_lookup lookup,
                        void *lookup_ctx) {
  /* Clearing the node also empties the lists, frees all slots and sets the serials and counts to
     0, so this must not run on a node whose elements are still in use. */
  memset(n, 0, sizeof *n);
  n->cpu_id = cpu_id;
  n->num_cpus = num_cpus > VTZPR_MP_MAX_CPUS ? VTZPR_MP_MAX_CPUS : num_cpus;
  n->link = *link;
  n->lookup = lookup;
  n->lookup_ctx = lookup_ctx;
  n->reply_wait_passes = 200000;
  n->state = 0;
  for (int i = 0; i < n->num_cpus; ++i) {
    /* Only ports that lead to some processor count as used, and the protocol leaves the others
       alone. */
    n->via[i] = i == cpu_id ? -1 : via[i];
    if (n->via[i] >= 0 && n->via[i] < VTZPR_MP_PORTS) n->port_used[n->via[i]] = 1;
  }
  /* The processor with the higher number takes slots from the top: on a link between 1 and 2,
     processor 2 does so and processor 1 starts at the bottom. */
  for (int p = 0; p < VTZPR_MP_PORTS; ++p) n->from_top[p] = neighbour[p] >= 0 && neighbour[p] < cpu_id;
  vtzpr_mp_application_name(application_path, n->local_name);
  /* Tells the neighbours that this node is up. step_ask reads this word before sending a request
     to all ports. */
  if (n->num_cpus > 1)
    for (int p = 0; p < VTZPR_MP_PORTS; ++p)
      if (n->port_used[p]) wr(n, p, VTZPR_MP_W_UP, 1);
}

/* ---- foreground ---- */

int vtzpr_mp_request_post(vtzpr_mp_node *n, const char *path) {
  const char *slash = strchr(path, '/');
  /* A path needs a slash with something after it, as in "slave/currentTime". Both parts are
     length-checked here because step_idle copies the application part into its field without a
     check of its own. */
  if (!*path || !slash || !slash[1]) return VTZPR_MP_FAILED;
  if (slash - path >= VTZPR_MP_NAME) return VTZPR_MP_NAME_LONG;
  if (strlen(slash + 1) >= VTZPR_MP_SHORT_NAME) return VTZPR_MP_SHORT_LONG;
  /* The previous request is still with the server: its result must not reach this one. */
  if (__atomic_load_n(&n->fg_flag, __ATOMIC_ACQUIRE)) return VTZPR_MP_BUSY;
  snprintf(n->fg_path, sizeof n->fg_path, "%s", path);
  n->fg_result = VTZPR_MP_PENDING;
  n->fg_element = NULL;
  /* Stored last, with release order, so the background sees the complete path once it sees the
     flag. The flag is 0 when idle or done, 1 when pending and 2 when abandoned. */
  __atomic_store_n(&n->fg_flag, 1, __ATOMIC_RELEASE);
  return VTZPR_MP_OK;
}

/* Returns 0 while the server still owns the request. After that the result is valid, and a
   returned element carries one reference that the caller gives back with vtzpr_mp_dealloc. */
int vtzpr_mp_request_done(vtzpr_mp_node *n, int *result, vtzpr_mp_element **element) {
  if (__atomic_load_n(&n->fg_flag, __ATOMIC_ACQUIRE)) return 0;
  *result = n->fg_result;
  *element = n->fg_element;
  return 1;
}

void vtzpr_mp_request_abandon(vtzpr_mp_node *n) {
  int pending = 1;
  /* While the request is pending this only marks it, and the background later drops the result and
     clears the flag. Until then vtzpr_mp_request_post answers VTZPR_MP_BUSY. */
  if (__atomic_compare_exchange_n(&n->fg_flag, &pending, 2, 0, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) return;
  /* Done meanwhile: nobody takes the result. */
  if (pending == 0 && n->fg_element) vtzpr_mp_dealloc(n->fg_element);
  n->fg_element = NULL;
}

void vtzpr_mp_result_text(int result, const char *path, char *buf, unsigned size) {
  const char *slash = strchr(path, '/');
  const char *short_name = slash ? slash + 1 : path;
  switch (result) {
    case VTZPR_MP_NO_SPACE:
      snprintf(buf, size, "Could not create remote variable '%s'. There is no free space in any Velolink buffer.",
               path);
      break;
    case VTZPR_MP_NOT_FOUND:
      snprintf(buf, size, "Variable '%s' not found on the multiprocessor node declared in the TRC-path '%s'.",
               short_name, path);
      break;
    case VTZPR_MP_NO_PROCESSOR:
      snprintf(buf, size, "No multiprocessor node runs the application named in the TRC-path '%s'.", path);
      break;
    case VTZPR_MP_NO_REPLY:
      snprintf(buf, size, "Could not create remote variable '%s'. The multiprocessor node did not answer.", path);
      break;
    case VTZPR_MP_NAME_LONG:
      snprintf(buf, size, "The application name in the TRC-path '%s' is restricted to 511 characters.", path);
      break;
    case VTZPR_MP_SHORT_LONG:
      snprintf(buf, size,
               "The length of the variable name with its full path as the specified TRC file is restricted to 2048 "
               "characters.");
      break;
    default: snprintf(buf, size, "Could not create remote variable '%s'.", path);
  }
}

/* ---- the owner's side: served at once, in any state ---- */

static void write_reply(vtzpr_mp_node *n, int port, uint32_t serial, int id, int type, int present, uint32_t handle,
                        int slot) {
  wr(n, port, VTZPR_MP_W_REPLY_ID, (uint32_t)id);
  wr(n, port, VTZPR_MP_W_REPLY_TYPE, (uint32_t)type);
  wr(n, port, VTZPR_MP_W_REPLY_ZERO, 0);
  wr(n, port, VTZPR_MP_W_REPLY_PRESENT, (uint32_t)present);
  wr(n, port, VTZPR_MP_W_REPLY_HANDLE, handle);
  wr(n, port, VTZPR_MP_W_REPLY_SLOT, (uint32_t)slot);
  fence(n);
  /* The serial goes last, behind the fence, because the requester in step_wait takes the other
     reply words as valid as soon as it matches. */
  wr(n, port, VTZPR_MP_W_REPLY, serial);
}

static void owner_reply(vtzpr_mp_node *n, int port, uint32_t serial, const char *short_name) {
  int type = -1;
  void *address = NULL;
  unsigned size = 0, flags = 0;
  /* An unknown name is answered with this processor's number but type -1. The requester can thus
     tell a missing variable from a missing processor, and from a lack of slots, where the type is
     filled in. */
  if (n->lookup(n->lookup_ctx, short_name, &type, &address, &size, &flags) != 0) {
    write_reply(n, port, serial, n->cpu_id, -1, 0, 0, -1);
    return;
  }
  /* An element is shared only for the same type, address and port, since its slot exists on one
     link. A second request for the variable over another port gets its own element. */
  for (vtzpr_mp_element *e = n->variable_list; e; e = e->next)
    if (e->data_type == type && e->variable == address && e->dest_port == port) {
      /* The requester's reference counts here too: a delete for an earlier user cannot
       * free what this reply hands out. */
      __atomic_add_fetch(&e->ref_count, 1, __ATOMIC_ACQ_REL);
      write_reply(n, port, serial, n->cpu_id, type, 1, e->handle, e->dest_slot);
      return;
    }
  int slot = vtzpr_mp_get_free_vl_offset(n, port);
  vtzpr_mp_element *e = slot >= 0 ? new_element(n) : NULL;
  if (!e) {
    write_reply(n, port, serial, n->cpu_id, type, 0, 0, -1);
    return;
  }
  e->data_type = type;
  e->variable = address;
  e->size = size > 8 ? 8 : size;
  e->flags = flags;
  e->source_port = VTZPR_MP_LOCAL;
  e->dest_port = (int8_t)port;
  e->dest_slot = (int16_t)slot;
  slot_set(n, port, slot, 1);
  /* The slot gets a current value before the reply goes out, so the requester does not read what
     an earlier user left there. */
  memcpy(&e->read_value, address, e->size);
  wr64(n, port, slot, e->read_value);
  e->write_back = rd64(n, port, back(slot));
  /* Starting from the count as it stands keeps a write made for an earlier user of this slot from
     being applied to the new variable. */
  e->back_seen = back_count(n, port, slot);
  insert(n, e);
  write_reply(n, port, serial, n->cpu_id, type, 0, e->handle, slot);
}

/* Resets everything that belongs to one request, including the state, so callers set the origin
   and the next state after it. */
static void clear_request(vtzpr_mp_node *n) {
  n->app[0] = n->short_name[0] = 0;
  n->wanted = -1;
  n->r_id = -1;
  n->r_type = -1;
  n->r_present = 0;
  n->r_handle = 0;
  n->r_slot = -1;
  n->origin_local = n->location = 0;
  n->origin_port = n->towards = VTZPR_MP_LOCAL;
  n->waited = 0;
  memset(n->asked, 0, sizeof n->asked);
  n->state = 0;
}

/* A partner's request on port: served here when it is for this processor; else left
 * for the state machine (returns 1 when it was taken there). */
static int take_link_request(vtzpr_mp_node *n, int port, int owner_only) {
  /* A serial that differs from the last one handled marks a new request. A processor number of 0
     or more addresses the request directly; a negative one means the application name decides. */
  uint32_t serial = rd(n, port, VTZPR_MP_W_REQ);
  if (serial == n->req_seen[port]) return 0;
  int id = (int)rd(n, port, VTZPR_MP_W_REQ_ID);
  char app[VTZPR_MP_NAME];
  app[0] = 0;
  if (id < 0) read_text(n, port, VTZPR_MP_W_REQ_APP, app, sizeof app);
  int mine = id >= 0 ? id == n->cpu_id : strcmp(app, n->local_name) == 0;
  if (mine) {
    char *short_name = malloc(VTZPR_MP_SHORT_NAME);
    if (!short_name) return 0; /* tried again next pass */
    read_text(n, port, VTZPR_MP_W_REQ_SHORT, short_name, VTZPR_MP_SHORT_NAME);
    n->req_seen[port] = serial;
    owner_reply(n, port, serial, short_name);
    free(short_name);
    return 0;
  }
  /* Leaving req_seen unchanged keeps the request pending, so step_idle picks it up once the
     current one is finished. */
  if (owner_only) return 0;
  n->req_seen[port] = serial;
  clear_request(n);
  n->origin_port = port;
  n->origin_serial = serial;
  n->wanted = id;
  snprintf(n->app, sizeof n->app, "%s", app);
  read_text(n, port, VTZPR_MP_W_REQ_SHORT, n->short_name, VTZPR_MP_SHORT_NAME);
  /* 2 means the processor is known and one port is asked; 3 means all other ports are asked. */
  n->location = id >= 0 && id < n->num_cpus ? 2 : 3;
  return 1;
}

static void serve_owner_requests(vtzpr_mp_node *n, int take_others) {
  for (int p = 0; p < VTZPR_MP_PORTS; ++p)
    if (n->port_used[p] && take_link_request(n, p, !take_others)) {
      /* Stops at the first request taken, because the node has room for the details of just one;
         those on other ports wait with their serials unseen. */
      n->state = 2;
      return;
    }
}

/* ---- the requester's and the relay's side ---- */

static void send_request(vtzpr_mp_node *n, int port) {
  /* The request words are filled first and the serial is written last, behind the fence, so the
     partner does not act on a half-written request. The name goes along only when the processor is
     unknown. */
  wr(n, port, VTZPR_MP_W_REQ_ID, (uint32_t)n->wanted);
  if (n->wanted < 0) send_text(n, port, VTZPR_MP_W_REQ_APP, n->app, VTZPR_MP_NAME);
  send_text(n, port, VTZPR_MP_W_REQ_SHORT, n->short_name, VTZPR_MP_SHORT_NAME);
  fence(n);
  /* A serial, not a toggle: a late echo of an abandoned request never matches. */
  n->sent_serial[port] = ++n->serial ? n->serial : ++n->serial;
  wr(n, port, VTZPR_MP_W_REQ, n->sent_serial[port]);
  n->asked[port] = 1;
}

static void read_reply(vtzpr_mp_node *n, int port) {
  n->towards = port;
  n->r_id = (int)rd(n, port, VTZPR_MP_W_REPLY_ID);
  n->r_type = (int)rd(n, port, VTZPR_MP_W_REPLY_TYPE);
  n->r_present = (int)rd(n, port, VTZPR_MP_W_REPLY_PRESENT);
  n->r_handle = rd(n, port, VTZPR_MP_W_REPLY_HANDLE);
  n->r_slot = (int)rd(n, port, VTZPR_MP_W_REPLY_SLOT);
}

static void finish_local(vtzpr_mp_node *n, int result, vtzpr_mp_element *e) {
  n->fg_element = e;
  n->fg_result = result;
  /* The result is stored before the flag is released to the waiting sequence. If the flag is no
     longer 1, the request was abandoned and the reference made for it is dropped here. */
  int pending = 1;
  if (!__atomic_compare_exchange_n(&n->fg_flag, &pending, 0, 0, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
    /* The sequence stopped waiting: its element goes again (a delete follows). */
    if (e) vtzpr_mp_dealloc(e);
    n->fg_element = NULL;
    __atomic_store_n(&n->fg_flag, 0, __ATOMIC_RELEASE);
  }
  clear_request(n);
}

static void finish_link(vtzpr_mp_node *n, vtzpr_mp_element *e) {
  /* If no processor was found the number asked for is returned, which is negative for a request by
     name. Without an element the handle is 0 and the slot -1, which the requester reads as a
     failure. */
  int id = n->r_id >= 0 ? n->r_id : n->wanted;
  write_reply(n, n->origin_port, n->origin_serial, id, n->r_type, e && n->r_present, e ? e->handle : 0,
              e ? e->dest_slot : -1);
  clear_request(n);
}

static void no_answer(vtzpr_mp_node *n, int result) {
  if (n->origin_local) finish_local(n, result, NULL);
  else finish_link(n, NULL);
}

static void step_ask(vtzpr_mp_node *n) {
  if (n->location == 2) {
    int port = n->via[n->wanted];
    if (port < 0 || port >= VTZPR_MP_PORTS || !n->port_used[port]) {
      no_answer(n, VTZPR_MP_NO_PROCESSOR);
      return;
    }
    send_request(n, port);
  } else {
    /* The port the request came from is left out so that it is not sent straight back. For a local
       request origin_port is no real port, so none is skipped. */
    for (int p = 0; p < VTZPR_MP_PORTS; ++p)
      if (n->port_used[p] && p != n->origin_port && rd(n, p, VTZPR_MP_W_UP)) send_request(n, p);
    int any = 0;
    for (int p = 0; p < VTZPR_MP_PORTS; ++p) any |= n->asked[p];
    if (!any) {
      no_answer(n, VTZPR_MP_NO_PROCESSOR);
      return;
    }
  }
  n->state = 1;
}

static void step_wait(vtzpr_mp_node *n) {
  int all = 1;
  /* All asked ports must echo their serial before any reply is used. One silent port therefore
     holds up the result until reply_wait_passes runs out, even if another has already found the
     variable. */
  for (int p = 0; p < VTZPR_MP_PORTS; ++p)
    if (n->asked[p] && rd(n, p, VTZPR_MP_W_REPLY) != n->sent_serial[p]) all = 0;
  if (!all) {
    if (++n->waited >= n->reply_wait_passes) no_answer(n, VTZPR_MP_NO_REPLY);
    return;
  }
  int found = -1;
  /* A negative number in a reply means that nobody behind that port runs the application; the
     first port with a real number wins. */
  for (int p = 0; p < VTZPR_MP_PORTS && found < 0; ++p)
    if (n->asked[p] && (int)rd(n, p, VTZPR_MP_W_REPLY_ID) >= 0) found = p;
  if (found < 0) {
    n->r_id = -1;
    no_answer(n, VTZPR_MP_NO_PROCESSOR);
    return;
  }
  read_reply(n, found);
  /* Remembers which processor runs the application, so that step_idle can address the next request
     for it directly instead of asking every port. */
  if (n->r_id < n->num_cpus && !n->learned[n->r_id][0] && n->app[0])
    snprintf(n->learned[n->r_id], VTZPR_MP_NAME, "%s", n->app);
  /* 5 builds the element for a sequence here, 4 the one that routes for a partner. */
  n->state = n->origin_local ? 5 : 4;
}

static void step_relay(vtzpr_mp_node *n) {
  vtzpr_mp_element *e = NULL;
  /* A zero handle or negative slot means the partner made no element, so finish_link passes the
     failure on with the type the partner gave. */
  if (n->r_handle && n->r_slot >= 0) {
    if (n->r_present)
      for (e = n->routing_list; e; e = e->next)
        if (e->source_port == n->towards && e->source_slot == n->r_slot && e->dest_port == n->origin_port) break;
    if (e) {
      __atomic_add_fetch(&e->ref_count, 1, __ATOMIC_ACQ_REL);
      /* The partner took another reference for this request, so it is counted here and returned
         with the final delete. */
      e->partner_refs++;
    } else {
      int slot = vtzpr_mp_get_free_vl_offset(n, n->origin_port);
      e = slot >= 0 ? new_element(n) : NULL;
      if (e) {
        e->data_type = n->r_type;
        e->address = n->r_handle;
        e->source_port = (int8_t)n->towards;
        e->source_slot = (int16_t)n->r_slot;
        e->dest_port = (int8_t)n->origin_port;
        e->dest_slot = (int16_t)slot;
        /* The source slot was chosen by the partner. Marking it here keeps this side from giving
           out the same offset on that port. */
        slot_set(n, e->source_port, e->source_slot, 1);
        slot_set(n, e->dest_port, e->dest_slot, 1);
        e->read_value = rd64(n, e->source_port, e->source_slot);
        wr64(n, e->dest_port, e->dest_slot, e->read_value);
        e->write_back = rd64(n, e->dest_port, back(e->dest_slot));
        e->back_seen = back_count(n, e->dest_port, e->dest_slot);
        insert(n, e);
      }
      /* The owner may already know the variable, but this routing element is new to the requester,
         which must build its own instead of searching for one. */
      n->r_present = 0;
    }
  }
  finish_link(n, e);
}

static void step_local_result(vtzpr_mp_node *n) {
  /* Works out why there is no element: no valid processor number, then type -1 for an unknown
     variable, and otherwise a lack of slots. */
  if (!n->r_handle || n->r_slot < 0) {
    int result = n->r_id < 0 || n->r_id >= n->num_cpus ? VTZPR_MP_NO_PROCESSOR
                 : n->r_type < 0                       ? VTZPR_MP_NOT_FOUND
                                                       : VTZPR_MP_NO_SPACE;
    finish_local(n, result, NULL);
    return;
  }
  vtzpr_mp_element *e = NULL;
  if (n->r_present)
    for (e = n->sequence_list; e; e = e->next)
      if (e->source_port == n->towards && e->source_slot == n->r_slot) break;
  if (e) {
    __atomic_add_fetch(&e->ref_count, 1, __ATOMIC_ACQ_REL);
    e->partner_refs++;
  } else if ((e = new_element(n)) != NULL) {
    e->data_type = n->r_type;
    e->address = n->r_handle;
    e->source_port = (int8_t)n->towards;
    e->source_slot = (int16_t)n->r_slot;
    e->dest_port = VTZPR_MP_LOCAL;
    slot_set(n, e->source_port, e->source_slot, 1);
    /* Nothing goes back until the sequence writes: an echo of the creation's value
     * would land steps later, over what the model or the host set in the meantime. */
    e->read_value = e->write_back = rd64(n, e->source_port, e->source_slot);
    insert(n, e);
  }
  finish_local(n, e ? VTZPR_MP_OK : VTZPR_MP_FAILED, e);
}

static void step_idle(vtzpr_mp_node *n) {
  int abandoned = 2;
  /* Clears an abandoned request that was never started. If the exchange fails, abandoned holds the
     flag's real value: 1 starts the local request, 0 leaves time for the partners' requests. */
  if (__atomic_compare_exchange_n(&n->fg_flag, &abandoned, 0, 0, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) return;
  if (abandoned == 1) {
    clear_request(n);
    const char *slash = strchr(n->fg_path, '/');
    size_t len = (size_t)(slash - n->fg_path);
    memcpy(n->app, n->fg_path, len);
    n->app[len] = 0;
    /* Local names are stored in lower case, and take_link_request compares exactly, so the name is
       lowered before it is sent. */
    lower(n->app);
    snprintf(n->short_name, sizeof n->short_name, "%s", slash + 1);
    for (int i = 0; i < n->num_cpus; ++i)
      if (i != n->cpu_id && !strcmp(n->learned[i], n->app)) n->wanted = i;
    /* A learned processor is asked directly; otherwise wanted is still -1 from clear_request and
       the name goes out on all ports. */
    n->location = n->wanted >= 0 ? 2 : 3;
    n->origin_local = 1;
    n->state = 2;
    return;
  }
  serve_owner_requests(n, 1);
}

/* ---- deletes and garbage ---- */

static void serve_deletes(vtzpr_mp_node *n) {
  for (int p = 0; p < VTZPR_MP_PORTS; ++p) {
    if (!n->port_used[p]) continue;
    uint32_t req = rd(n, p, VTZPR_MP_W_DEL_REQ);
    /* A delete is open as long as its number differs from the one last acknowledged here. */
    if (req == n->del_ack[p]) continue;
    vtzpr_mp_element *e = by_handle(n, rd(n, p, VTZPR_MP_W_DEL_HANDLE));
    uint32_t count = rd(n, p, VTZPR_MP_W_DEL_COUNT);
    /* A count of 3 drops three references; 0 is treated as 1. An unknown handle drops nothing but
       is still acknowledged, or the partner could send no further delete on this port. */
    for (uint32_t i = 0; e && i < (count ? count : 1u); ++i) vtzpr_mp_dealloc(e);
    n->del_ack[p] = req;
    wr(n, p, VTZPR_MP_W_DEL_ACK, req);
  }
}

/* The first unused element of a list that answers to a partner: freed once the port's
 * previous delete is acknowledged, with one delete for all the partner's references. */
static void collect_partnered(vtzpr_mp_node *n, vtzpr_mp_element *list) {
  for (vtzpr_mp_element *e = list; e; e = e->next) {
    if (refs(e) != 0) continue;
    int p = e->source_port;
    /* The link has room for one delete per port. If the last one is still open, the walk ends and
       this element is tried again in a later pass. */
    if (rd(n, p, VTZPR_MP_W_DEL_ACK) != n->del_toggle[p]) return;
    /* Both values are copied first because release_element frees e. address holds the handle that
       the partner gave the element. */
    uint32_t handle = e->address, count = e->partner_refs;
    release_element(n, e);
    n->del_toggle[p]++;
    wr(n, p, VTZPR_MP_W_DEL_HANDLE, handle);
    wr(n, p, VTZPR_MP_W_DEL_COUNT, count);
    fence(n);
    wr(n, p, VTZPR_MP_W_DEL_REQ, n->del_toggle[p]);
    /* The loop cannot go on from a freed element, so each list gives up at most one per pass. */
    return;
  }
}

static void collect_garbage(vtzpr_mp_node *n) {
  collect_partnered(n, n->sequence_list);
  collect_partnered(n, n->routing_list);
  /* Elements of variables that live here have no partner to inform: their references were dropped
     by the partner's own delete. */
  for (vtzpr_mp_element *e = n->variable_list; e; e = e->next)
    if (refs(e) == 0) {
      release_element(n, e);
      break;
    }
}

void vtzpr_mp_server_pass(vtzpr_mp_node *n) {
  if (n->num_cpus < 2) return;
  /* Deletes come first, then garbage, so slots given back in this pass are free before a new
     request looks for one. */
  serve_deletes(n);
  collect_garbage(n);
  switch (n->state) {
    case 0: step_idle(n); break;
    case 1:
      /* While waiting, requests for this processor's own variables are still answered, so
     * two partners asking each other both get their replies. */
      serve_owner_requests(n, 0);
      step_wait(n);
      break;
    case 2: step_ask(n); break;
    case 4: step_relay(n); break;
    case 5: step_local_result(n); break;
    default:
      /* The warning is given on the first pass in an unknown state, not repeated on each following
         one. */
      if (!n->error_passes++ && LINK(n)->warn) LINK(n)->warn(LINK(n)->ctx, "MP-Server in state ERROR.");
  }
}

/* ---- values per model step ---- */

void vtzpr_mp_vl_read(vtzpr_mp_node *n) {
  /* Fetches the step's incoming values. Sequences read their copy in read_value, routed elements
     also collect values coming back, and local variables receive what remote sequences wrote. */
  for (vtzpr_mp_element *e = __atomic_load_n(&n->sequence_list, __ATOMIC_ACQUIRE); e; e = e->next)
    e->read_value = rd64(n, e->source_port, e->source_slot);
  for (vtzpr_mp_element *e = __atomic_load_n(&n->routing_list, __ATOMIC_ACQUIRE); e; e = e->next) {
    e->read_value = rd64(n, e->source_port, e->source_slot);
    take_back(n, e);
  }
  for (vtzpr_mp_element *e = __atomic_load_n(&n->variable_list, __ATOMIC_ACQUIRE); e; e = e->next) {
    /* take_back runs first, so the count is marked as seen even when the flags forbid the write.
       The variable changes only with flag bit 4 set and bit 1 clear. */
    if (take_back(n, e) && (e->flags & 4u) && !(e->flags & 1u)) memcpy(e->variable, &e->write_back, e->size);
  }
}

void vtzpr_mp_vl_write(vtzpr_mp_node *n) {
  /* Values go back only after a write, so an untouched sequence element does not overwrite the
     owner's variable. */
  for (vtzpr_mp_element *e = __atomic_load_n(&n->sequence_list, __ATOMIC_ACQUIRE); e; e = e->next)
    if (e->changed) {
      send_back(n, e->source_port, e->source_slot, e->write_back);
      e->changed = 0;
    }
  for (vtzpr_mp_element *e = __atomic_load_n(&n->routing_list, __ATOMIC_ACQUIRE); e; e = e->next) {
    if (e->changed) {
      send_back(n, e->source_port, e->source_slot, e->write_back);
      e->changed = 0;
    }
    /* The forward value is sent at every step, changed or not. vtzpr_mp_vl_read fetched it from
       the source link, so a route passes on what the last read found. */
    wr64(n, e->dest_port, e->dest_slot, e->read_value);
  }
  for (vtzpr_mp_element *e = __atomic_load_n(&n->variable_list, __ATOMIC_ACQUIRE); e; e = e->next) {
    /* Copies no more than the size set in owner_reply, which is at most 8 bytes, so the variable
       always fits read_value. */
    memcpy(&e->read_value, e->variable, e->size);
    wr64(n, e->dest_port, e->dest_slot, e->read_value);
  }
}

/* ---- diagnostics ---- */

static void print_slot(vtzpr_mp_node *n, int port, int slot, vtzpr_mp_print_fn out, void *ctx) {
  char line[80];
  /* A local end or an invalid slot prints as 0 instead of being read from the link. The low word
     of the value is printed first. */
  const uint64_t v = port >= 0 && port < VTZPR_MP_PORTS && slot >= VTZPR_MP_SLOT_FIRST ? rd64(n, port, slot) : 0;
  snprintf(line, sizeof line, "VL %i, Offset %i, Value %08x %08x", port, slot, (unsigned)(uint32_t)v,
           (unsigned)(uint32_t)(v >> 32));
  out(ctx, line);
}

void vtzpr_mp_print_remote_variable_info(vtzpr_mp_node *n, vtzpr_mp_print_fn out, void *ctx) {
  out(ctx, "Remote variables with corresponding sequence on local node.");
  /* The lists are walked without changing them, so each element shows the slot's content on the
     link and not its stored copy. */
  for (vtzpr_mp_element *e = n->sequence_list; e; e = e->next) print_slot(n, e->source_port, e->source_slot, out, ctx);
  out(ctx, "Remote variables which are routed via local node.");
  for (vtzpr_mp_element *e = n->routing_list; e; e = e->next) {
    print_slot(n, e->source_port, e->source_slot, out, ctx);
    print_slot(n, e->dest_port, e->dest_slot, out, ctx);
  }
  out(ctx, "Remote variables with corresponding variables on local node.");
  for (vtzpr_mp_element *e = n->variable_list; e; e = e->next) print_slot(n, e->dest_port, e->dest_slot, out, ctx);
}

void vtzpr_mp_print_velolink_info(vtzpr_mp_node *n, unsigned count, vtzpr_mp_print_fn out, void *ctx) {
  char line[80];
  snprintf(line, sizeof line, "Print first %u offsets from all velolinks", count);
  out(ctx, line);
  /* A count beyond the slots would read the protocol's words and past the channel. */
  if (count > VTZPR_MP_SLOTS) count = VTZPR_MP_SLOTS;
  for (int p = 0; p < VTZPR_MP_PORTS; ++p) {
    snprintf(line, sizeof line, "VL %i %s", p, n->port_used[p] ? "used" : "not used");
    out(ctx, line);
    if (!n->port_used[p]) continue;
    for (unsigned k = 0; k < count; ++k) {
      /* Slot k starts at word 2 * k behind the first slot; for k = 3 that is VTZPR_MP_SLOT_FIRST +
         6. */
      const uint64_t v = rd64(n, p, (int)(VTZPR_MP_SLOT_FIRST + 2 * k));
      snprintf(line, sizeof line, "%08x %08x", (unsigned)(uint32_t)v, (unsigned)(uint32_t)(v >> 32));
      out(ctx, line);
    }
  }
}

/* Bounded queues on list nodes, and the consistency check of lists and queues. A queue of
 * n items is a ring of n + 1 nodes, each with an item buffer: writes go to `first` and
 * advance it, reads advance `last` and take the item there, so the live items are the
 * nodes after `last` up to before `first`; full is level n, where the two meet. */
#include "vtlist.h"

#include "torlib_cfg.h"
#include "vtmem.h"

vtlist_struct *vtlist_queue_init(uint32_t mode, uint32_t n, uint32_t size) {
  if (n == 0 || n == UINT32_MAX) return NULL;
  vtlist_struct *q = torlib_malloc(sizeof *q);
  if (!q) return NULL;
  *q = (vtlist_struct){.cursor = NULL,
                       .first = NULL,
                       .last = NULL,
                       .capacity = n,
                       .list_kind = VTLIST_KIND_QUEUE,
                       .no_overwrite = (mode & VTLIST_MODE_OVERWRITE) ? 0u : 1u,
                       .item_count = 0};
  torlib_int_lock_t l = torlib_int_lock();
  /* A chain from first to last, closed into the ring once every node exists. */
  for (uint32_t i = 0; i < n + 1u; ++i) {
    vtlist_node_struct *node = vtlist_node_malloc(size);
    if (!node) {
      torlib_int_unlock(l);
      vtlist_free(q);
      return NULL;
    }
    if (q->last) {
      q->last->next = node;
      node->prev = q->last;
    } else {
      q->first = node;
    }
    q->last = node;
  }
  q->last->next = q->first;
  q->first->prev = q->last;
  q->cursor = q->last;
  torlib_int_unlock(l);
  return q;
}

int vtlist_queue_write(vtlist_struct *q, const void *item) {
  if (!q) return 0;
  vtlist_node_struct *at = q->first;
  if (q->item_count < q->capacity) {
    if (item && at->item_size) vtlist_item_copy(at->item_data, item, at->item_size);
    q->first = at->next;
    q->item_count++;
    return 0;
  }
  if (!q->no_overwrite) {
    if (item && at->item_size) vtlist_item_copy(at->item_data, item, at->item_size);
    q->first = at->next;
    q->last = q->last->next; /* the oldest item is dropped */
  }
  return 1;
}

static vtlist_node_struct *take_oldest(vtlist_struct *q) {
  if (!q || q->item_count == 0) return NULL;
  q->last = q->last->next;
  q->cursor = q->last;
  q->item_count--;
  return q->last;
}

int vtlist_queue_read(vtlist_struct *q, void *target) {
  if (!q) return 1;
  torlib_int_lock_t l = torlib_int_lock();
  vtlist_node_struct *n = take_oldest(q);
  if (n && target && n->item_size) vtlist_item_copy(target, n->item_data, n->item_size);
  torlib_int_unlock(l);
  return n ? 0 : 1;
}

void *vtlist_queue_read_ptr(vtlist_struct *q) {
  if (!q) return NULL;
  torlib_int_lock_t l = torlib_int_lock();
  vtlist_node_struct *n = take_oldest(q);
  torlib_int_unlock(l);
  return n ? n->item_data : NULL;
}

uint32_t vtlist_queue_level(const vtlist_struct *q) { return q ? q->item_count : 0; }

void vtlist_queue_free(vtlist_struct *q) { vtlist_free(q); }

/* ---- the check ---------------------------------------------------------------------------- */

static int check_queue(const vtlist_struct *q) {
  if (!q->first || !q->last) return VTLIST_CHECK_QUEUE_POSITION;
  const vtlist_node_struct *n = q->first;
  int seen = 0;
  for (uint32_t i = 0; i <= q->capacity; ++i) {
    if (!n->next || n->next->prev != n) return VTLIST_CHECK_QUEUE_RING;
    if (n == q->cursor) seen = 1;
    n = n->next;
  }
  return seen && n == q->first ? VTLIST_CHECK_OK : VTLIST_CHECK_QUEUE_RING;
}

static int check_list(const vtlist_struct *l) {
  const vtlist_node_struct *head = l->first, *tail = l->last;
  if (!head || !head->next || head->prev) return VTLIST_CHECK_BAD_HEAD;
  if (!tail) return VTLIST_CHECK_NO_TAIL;
  if (tail->next) return VTLIST_CHECK_TAIL_NEXT;
  if (l->capacity == 0) {
    if (l->cursor != tail) return VTLIST_CHECK_EMPTY_CURSOR;
    if (head->next != tail || tail->prev != head) return VTLIST_CHECK_EMPTY_TAIL;
    return VTLIST_CHECK_OK;
  }
  if (l->cursor == tail) return VTLIST_CHECK_CURSOR_AT_TAIL;
  /* Each walk is bounded by the items counted, so a loop in the links ends. */
  const vtlist_node_struct *n = head;
  uint32_t steps = 0;
  if (l->cursor == head) return VTLIST_CHECK_HEAD_TO_CURSOR;
  while (n != l->cursor) {
    if (!n->next || n->next->prev != n || n->next == tail || ++steps > l->capacity + 1u)
      return VTLIST_CHECK_HEAD_TO_CURSOR;
    n = n->next;
  }
  while (n != tail) {
    if (!n->next || n->next->prev != n || ++steps > l->capacity + 1u) return VTLIST_CHECK_TAIL_UNREACHED;
    n = n->next;
  }
  return steps == l->capacity + 1u ? VTLIST_CHECK_OK : VTLIST_CHECK_TAIL_UNREACHED;
}

int vtlist_check(const vtlist_struct *list) {
  if (!list) return VTLIST_CHECK_NULL;
  if (list->item_count > list->capacity) return VTLIST_CHECK_COUNT;
  if (!list->cursor) return VTLIST_CHECK_NO_CURSOR;
  if (list->list_kind == VTLIST_KIND_QUEUE) return check_queue(list);
  if (list->list_kind != VTLIST_KIND_LIST) return VTLIST_CHECK_KIND;
  return check_list(list);
}

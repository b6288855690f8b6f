/* Lists of copied items between two end nodes, with a cursor. Single operations take no
 * lock of their own (the heap wrappers lock their allocations); freeing many nodes does,
 * so that a driver's interrupt does not see a list half freed. */
#include "vtlist.h"

#include <string.h>

#include "torlib_cfg.h"
#include "vtmem.h"

/* Copies whole words, then a remaining halfword, then a remaining byte: 7 bytes go as 4, 2 and 1.
   Passing through locals with memcpy allows unaligned addresses on either side. */
void vtlist_item_copy(void *target, const void *source, uint32_t size) {
  uint8_t *t = target;
  const uint8_t *s = source;
  uint32_t words = size / 4u;
  for (uint32_t i = 0; i < words; ++i, t += 4, s += 4) {
    uint32_t w;
    memcpy(&w, s, 4);
    memcpy(t, &w, 4);
  }
  if (size & 2u) {
    uint16_t h;
    memcpy(&h, s, 2);
    memcpy(t, &h, 2);
    t += 2;
    s += 2;
  }
  if (size & 1u) *t = *s;
}

/* The node comes back unlinked, with both links null, which is how the linking functions recognise
   one they may accept. Size 0 gives a node without data, as used for the end nodes. If the data
   cannot be allocated, the node is released too. */
vtlist_node_struct *vtlist_node_malloc(uint32_t size) {
  vtlist_node_struct *n = torlib_malloc(sizeof *n);
  if (!n) return NULL;
  n->next = n->prev = NULL;
  n->item_size = size;
  n->item_data = NULL;
  if (size) {
    n->item_data = torlib_malloc(size);
    if (!n->item_data) {
      torlib_free(n);
      return NULL;
    }
  }
  return n;
}

/* Does not touch neighbouring nodes, so a node in a list must be taken out first. The lock keeps
   both frees together; null is ignored. */
void vtlist_node_free(vtlist_node_struct *node) {
  if (!node) return;
  torlib_int_lock_t l = torlib_int_lock();
  torlib_free(node->item_data);
  torlib_free(node);
  torlib_int_unlock(l);
}

/* The end nodes are permanent, so a list is empty when they face each other. */
static int is_empty(const vtlist_struct *list) { return list->first->next == list->last; }

vtlist_struct *vtlist_init(uint32_t mode) {
  vtlist_struct *list = torlib_malloc(sizeof *list);
  if (!list) return NULL;
  vtlist_node_struct *head = vtlist_node_malloc(0), *tail = vtlist_node_malloc(0);
  if (!head || !tail) {
    /* Either node may be null here; vtlist_node_free accepts that, so one cleanup path serves both
       cases. */
    vtlist_node_free(head);
    vtlist_node_free(tail);
    torlib_free(list);
    return NULL;
  }
  head->next = tail;
  tail->prev = head;
  /* Only the low seven bits are kept in list_kind, which is later compared with the kind constants
     as a whole. */
  mode &= 0x7Fu;
  *list = (vtlist_struct){.cursor = tail,
                          .first = head,
                          .last = tail,
                          .capacity = 0,
                          .list_kind = mode,
                          .no_overwrite = (mode & VTLIST_MODE_OVERWRITE) ? 0u : 1u,
                          .item_count = 0};
  return list;
}

/* ---- linking ------------------------------------------------------------------------------ */

static int linked(const vtlist_node_struct *node) { return node->next || node->prev; }

/* at must have a predecessor, so it cannot be the first end node. Its old prev link is used twice
   before being overwritten in the last step. Both counters rise here and fall together when a node
   is removed. */
static void link_before(vtlist_struct *list, vtlist_node_struct *node, vtlist_node_struct *at) {
  node->next = at;
  node->prev = at->prev;
  at->prev->next = node;
  at->prev = node;
  list->item_count++;
  list->capacity++;
}

int vtlist_node_append_from(vtlist_struct *list, vtlist_node_struct *node) {
  /* A node that still has a link is refused, since linking it again would corrupt the chain it
     belongs to. The caller keeps ownership of a refused node. */
  if (!list || !node || linked(node)) return VTLIST_END;
  /* Sampled before linking, because afterwards the list is no longer empty. */
  int was_empty = is_empty(list);
  link_before(list, node, list->last);
  /* The cursor moves only if it was resting on the end node; otherwise appending leaves it on its
     current item. */
  if (was_empty || list->cursor == list->last) list->cursor = node;
  return VTLIST_OK;
}

int vtlist_node_prepend_from(vtlist_struct *list, vtlist_node_struct *node) {
  if (!list || !node || linked(node)) return VTLIST_END;
  link_before(list, node, list->first->next);
  if (list->cursor == list->last) list->cursor = node;
  return VTLIST_OK;
}

int vtlist_node_insert_from(vtlist_struct *list, vtlist_node_struct *node) {
  if (!list || !node || linked(node)) return VTLIST_END;
  /* The new node goes in front of the cursor and becomes the current one. In an empty list the
     cursor is the last end node, so the same code places the first item. */
  link_before(list, node, list->cursor);
  list->cursor = node;
  return VTLIST_OK;
}

vtlist_node_struct *vtlist_node_take(vtlist_struct *list) {
  if (!list || is_empty(list)) return NULL;
  /* A list with items has its cursor on one of them, because adding to an empty list moves it off
     the end node. The taken node therefore has neighbours on both sides. */
  vtlist_node_struct *node = list->cursor;
  node->prev->next = node->next;
  node->next->prev = node->prev;
  list->item_count--;
  list->capacity--;
  /* The cursor prefers the following item, then the preceding one. */
  if (node->next != list->last) list->cursor = node->next;
  else if (node->prev != list->first) list->cursor = node->prev;
  else list->cursor = list->last; /* the last item went: the empty list's cursor */
  /* Cleared links let the node be added to a list again. It now belongs to the caller, who must
     free it. */
  node->next = node->prev = NULL;
  return node;
}

int vtlist_node_remove(vtlist_struct *list, vtlist_node_struct *node) {
  /* node has to be in this very list: the end nodes are ruled out, but membership is not checked,
     and the counters changed are those of list. */
  if (!list || !node || !linked(node) || node == list->first || node == list->last) return VTLIST_END;
  /* Removing the current item goes through vtlist_node_take so that the cursor moves to a
     neighbour instead of keeping a detached node. */
  if (node == list->cursor) return vtlist_node_take(list) ? VTLIST_OK : VTLIST_END;
  node->prev->next = node->next;
  node->next->prev = node->prev;
  node->next = node->prev = NULL;
  list->item_count--;
  list->capacity--;
  return VTLIST_OK;
}

/* ---- items -------------------------------------------------------------------------------- */

static vtlist_node_struct *copied(const void *source, uint32_t size) {
  vtlist_node_struct *n = vtlist_node_malloc(size);
  if (n && size) vtlist_item_copy(n->item_data, source, size);
  return n;
}

typedef int (*link_fcn)(vtlist_struct *, vtlist_node_struct *);

static int add_copy(vtlist_struct *list, const void *source, uint32_t size, link_fcn link) {
  /* An empty item may come without a source; any other size needs one. */
  if (!list || (size && !source)) return VTLIST_END;
  vtlist_node_struct *n = copied(source, size);
  if (!n) return VTLIST_NO_MEMORY;
  /* The list is known to be non-null and the node is new and unlinked, so none of the three link
     functions refuses it and the copy cannot be lost. */
  return link(list, n);
}

int vtlist_item_append_from(vtlist_struct *list, const void *source, uint32_t size) {
  return add_copy(list, source, size, vtlist_node_append_from);
}

int vtlist_item_prepend_from(vtlist_struct *list, const void *source, uint32_t size) {
  return add_copy(list, source, size, vtlist_node_prepend_from);
}

int vtlist_item_insert_from(vtlist_struct *list, const void *source, uint32_t size) {
  return add_copy(list, source, size, vtlist_node_insert_from);
}

int vtlist_item_insert_from_sorted(vtlist_struct *list, const void *source, uint32_t size, vtlist_compare_fcn compare) {
  if (!list || !source || !compare) return VTLIST_END;
  for (vtlist_node_struct *n = list->first->next; n != list->last; n = n->next) {
    /* A compare result of 0 means that the new item belongs before this one. With 10, 20, 30 and a
       compare that returns 0 when the new value is smaller, 25 goes before 30 and 40 is appended. */
    if (compare(source, n->item_data) == 0) {
      /* vtlist_item_insert_from works at the cursor, so the cursor is moved here first and ends on
         the new item. */
      list->cursor = n;
      return vtlist_item_insert_from(list, source, size);
    }
  }
  return vtlist_item_append_from(list, source, size);
}

static int find_from(vtlist_struct *list, vtlist_node_struct *start, const void *key, vtlist_compare_fcn compare) {
  int result = 1;
  for (vtlist_node_struct *n = start; n != list->last; n = n->next) {
    /* The cursor follows the search. After a match it is on the item found; without one it stays
       on the last item examined, and the result is that item's nonzero compare value. */
    list->cursor = n;
    result = compare(key, n->item_data);
    if (result == 0) break;
  }
  return result;
}

int vtlist_item_find(vtlist_struct *list, const void *key, vtlist_compare_fcn compare) {
  if (!list || !compare || is_empty(list)) return 1;
  return find_from(list, list->first->next, key, compare);
}

int vtlist_item_find_next(vtlist_struct *list, const void *key, vtlist_compare_fcn compare) {
  if (!list || !compare || is_empty(list)) return 1;
  /* The search begins with the current item, not the one after it. To get past a match, the caller
     must first call vtlist_next, otherwise the same item is found again. */
  return find_from(list, list->cursor, key, compare);
}

int vtlist_item_delete(vtlist_struct *list) {
  /* A null or empty list yields null here and so VTLIST_END. */
  vtlist_node_struct *n = vtlist_node_take(list);
  if (!n) return VTLIST_END;
  vtlist_node_free(n);
  return VTLIST_OK;
}

/* ---- the cursor --------------------------------------------------------------------------- */

int vtlist_first(vtlist_struct *list) {
  if (!list || is_empty(list)) return VTLIST_END;
  list->cursor = list->first->next;
  return VTLIST_OK;
}

int vtlist_last(vtlist_struct *list) {
  if (!list || is_empty(list)) return VTLIST_END;
  list->cursor = list->last->prev;
  return VTLIST_OK;
}

int vtlist_next(vtlist_struct *list) {
  /* On the last item the cursor stays put, so a loop can run until VTLIST_END and still have a
     valid current item. */
  if (!list || is_empty(list) || list->cursor->next == list->last || list->cursor == list->last) return VTLIST_END;
  list->cursor = list->cursor->next;
  return VTLIST_OK;
}

int vtlist_prev(vtlist_struct *list) {
  if (!list || is_empty(list) || list->cursor->prev == list->first || list->cursor == list->last) return VTLIST_END;
  list->cursor = list->cursor->prev;
  return VTLIST_OK;
}

uint32_t vtlist_read(vtlist_struct *list, void *target) {
  if (!list || !list->cursor) return 0;
  vtlist_node_struct *n = list->cursor;
  /* A null target only asks for the size. Otherwise target must have room for the whole item. In
     an empty list the cursor is on an end node of size 0, so nothing is copied. */
  if (target && n->item_size) vtlist_item_copy(target, n->item_data, n->item_size);
  return n->item_size;
}

uint32_t vtlist_write(vtlist_struct *list, const void *source) {
  if (!list || !list->cursor) return 0;
  vtlist_node_struct *n = list->cursor;
  /* The stored size is fixed when the node is created, so source must supply that many bytes; a
     larger item needs a new node. */
  if (source && n->item_size) vtlist_item_copy(n->item_data, source, n->item_size);
  return n->item_size;
}

/* Points into the node's own storage and becomes invalid when that node is freed. */
void *vtlist_read_ptr(vtlist_struct *list) { return list && list->cursor ? list->cursor->item_data : NULL; }

vtlist_node_struct *vtlist_current_get(vtlist_struct *list) { return list && !is_empty(list) ? list->cursor : NULL; }

/* Reports capacity, not item_count; the two differ after vtlist_clear_data, which zeroes only
   item_count. */
uint32_t vtlist_size(const vtlist_struct *list) { return list ? list->capacity : 0; }
uint32_t vtlist_item_size(const vtlist_struct *list) { return list && list->cursor ? list->cursor->item_size : 0; }

/* ---- whole lists -------------------------------------------------------------------------- */

void vtlist_clear_data(vtlist_struct *list) {
  if (!list) return;
  if (list->list_kind == VTLIST_KIND_LIST && is_empty(list)) return;
  vtlist_node_struct *n = list->first;
  /* The walk is bounded by a count because a queue is linked as a ring and has no null end. Three
     items make five nodes with the two end nodes. */
  for (uint32_t i = 0; n && i < list->capacity + 2u; ++i, n = n->next)
    if (n->item_size) memset(n->item_data, 0, n->item_size);
  list->item_count = 0;
}

/* Takes no lock itself; both vtlist_free and vtlist_clear hold it around the whole teardown. */
static void free_node(vtlist_node_struct *n) {
  torlib_free(n->item_data);
  torlib_free(n);
}

/* Frees the chain from `from` along next up to (not including) `stop`. */
static void free_chain(vtlist_node_struct *from, const vtlist_node_struct *stop) {
  while (from && from != stop) {
    /* The link has to be saved before the node that holds it is freed. */
    vtlist_node_struct *next = from->next;
    free_node(from);
    from = next;
  }
}

void vtlist_free(vtlist_struct *list) {
  if (!list) return;
  torlib_int_lock_t l = torlib_int_lock();
  if (list->list_kind == VTLIST_KIND_QUEUE && list->last) list->last->next = NULL; /* break the ring */
  /* With no stop node the walk runs to the null link and frees both end nodes as well. */
  free_chain(list->first, NULL);
  torlib_free(list);
  torlib_int_unlock(l);
}

/* The end nodes go too: nothing can reach them once the handle is gone. */
void vtlist_clear(vtlist_struct *list) {
  /* This destroys the list, handle included, so the pointer must not be used afterwards;
     vtlist_clear_data is the call that keeps the nodes. */
  if (!list) return;
  if (list->list_kind == VTLIST_KIND_QUEUE) {
    vtlist_free(list);
    return;
  }
  torlib_int_lock_t l = torlib_int_lock();
  vtlist_node_struct *head = list->first, *tail = list->last;
  /* Stops before tail, so each end node is freed exactly once by the calls below. */
  free_chain(head->next, tail);
  free_node(head);
  free_node(tail);
  torlib_free(list);
  torlib_int_unlock(l);
}

/* Lists and bounded queues of copied items. A list is a doubly linked chain between two
 * end nodes that hold no item, with a cursor; a queue of n items is a ring of n + 1 nodes
 * with a write position (`first`) and a read position (`last`, the node before the
 * oldest item). Nodes and item buffers come from the background heap, so drivers may use
 * both from interrupt context; operations that walk or free many nodes run under the
 * interrupt lock. */
#ifndef ZPR_VTLIST_H
#define ZPR_VTLIST_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct vtlist_node_struct {
  struct vtlist_node_struct *next, *prev;
  uint32_t item_size;
  void *item_data; /* null when item_size is 0 */
} vtlist_node_struct;

typedef struct vtlist_struct {
  vtlist_node_struct *cursor;
  vtlist_node_struct *first; /* head end node; a queue's write position */
  vtlist_node_struct *last;  /* tail end node; a queue's read position */
  uint32_t capacity;         /* a list: its items; a queue: how many it holds */
  uint32_t list_kind;        /* VTLIST_KIND_* */
  uint32_t no_overwrite;     /* a full queue refuses writes */
  uint32_t item_count;
} vtlist_struct;

enum { VTLIST_KIND_LIST = 0, VTLIST_KIND_QUEUE = 1 };
#define VTLIST_MODE_OVERWRITE 0x80u /* queues: a write to a full queue drops the oldest item */

/* Results of the list operations. */
enum { VTLIST_OK = 0, VTLIST_END = 1, VTLIST_NO_MEMORY = 2 };

/* Codes of vtlist_check. */
enum {
  VTLIST_CHECK_OK = 0,
  VTLIST_CHECK_EMPTY_TAIL = 10,     /* empty, but the end nodes do not point at each other */
  VTLIST_CHECK_EMPTY_CURSOR = 11,   /* empty, but the cursor is not the tail end node */
  VTLIST_CHECK_TAIL_NEXT = 12,      /* the tail end node has a successor */
  VTLIST_CHECK_TAIL_UNREACHED = 13, /* the tail end node cannot be reached from the cursor */
  VTLIST_CHECK_NO_TAIL = 14,        /* no tail end node */
  VTLIST_CHECK_HEAD_TO_CURSOR = 15, /* broken link between the head end node and the cursor */
  VTLIST_CHECK_CURSOR_AT_TAIL = 16, /* items, but the cursor is the tail end node */
  VTLIST_CHECK_BAD_HEAD = 17,       /* head end node missing, without successor or with a predecessor */
  VTLIST_CHECK_QUEUE_RING = 18,     /* cursor not on the ring within capacity steps, or a back link wrong */
  VTLIST_CHECK_QUEUE_POSITION = 19, /* a queue position is null */
  VTLIST_CHECK_KIND = 20,           /* kind neither list nor queue */
  VTLIST_CHECK_NO_CURSOR = 21,      /* no cursor */
  VTLIST_CHECK_COUNT = 22,          /* more items counted than the list or queue holds */
  VTLIST_CHECK_NULL = 23            /* null handle */
};

typedef int (*vtlist_compare_fcn)(const void *key, const void *item);

/* ---- lists ------------------------------------------------------------------------------ */

vtlist_struct *vtlist_init(uint32_t mode); /* null when the heap is exhausted */
int vtlist_item_append_from(vtlist_struct *list, const void *source, uint32_t size);
int vtlist_item_prepend_from(vtlist_struct *list, const void *source, uint32_t size);
int vtlist_item_insert_from(vtlist_struct *list, const void *source, uint32_t size);
int vtlist_item_insert_from_sorted(vtlist_struct *list, const void *source, uint32_t size, vtlist_compare_fcn compare);
int vtlist_item_find(vtlist_struct *list, const void *key, vtlist_compare_fcn compare);
int vtlist_item_find_next(vtlist_struct *list, const void *key, vtlist_compare_fcn compare);
int vtlist_item_delete(vtlist_struct *list);

vtlist_node_struct *vtlist_node_take(vtlist_struct *list);
int vtlist_node_remove(vtlist_struct *list, vtlist_node_struct *node);
int vtlist_node_prepend_from(vtlist_struct *list, vtlist_node_struct *node);
int vtlist_node_append_from(vtlist_struct *list, vtlist_node_struct *node);
int vtlist_node_insert_from(vtlist_struct *list, vtlist_node_struct *node);
vtlist_node_struct *vtlist_node_malloc(uint32_t size);
void vtlist_node_free(vtlist_node_struct *node);

int vtlist_first(vtlist_struct *list);
int vtlist_last(vtlist_struct *list);
int vtlist_next(vtlist_struct *list);
int vtlist_prev(vtlist_struct *list);
uint32_t vtlist_read(vtlist_struct *list, void *target);
uint32_t vtlist_write(vtlist_struct *list, const void *source);
void *vtlist_read_ptr(vtlist_struct *list);
vtlist_node_struct *vtlist_current_get(vtlist_struct *list);
uint32_t vtlist_size(const vtlist_struct *list);
uint32_t vtlist_item_size(const vtlist_struct *list);

void vtlist_clear_data(vtlist_struct *list);
void vtlist_free(vtlist_struct *list);
void vtlist_clear(vtlist_struct *list);
int vtlist_check(const vtlist_struct *list);

/* Copies size bytes as whole words, then a half word, then a byte. */
void vtlist_item_copy(void *target, const void *source, uint32_t size);

/* ---- queues ----------------------------------------------------------------------------- */

vtlist_struct *vtlist_queue_init(uint32_t mode, uint32_t n, uint32_t size); /* null on no memory */
int vtlist_queue_write(vtlist_struct *queue, const void *item);
int vtlist_queue_read(vtlist_struct *queue, void *target);
void *vtlist_queue_read_ptr(vtlist_struct *queue);
uint32_t vtlist_queue_level(const vtlist_struct *queue);
void vtlist_queue_free(vtlist_struct *queue);

#ifdef __cplusplus
}
#endif
#endif

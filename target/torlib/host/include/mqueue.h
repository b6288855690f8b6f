/* Message queues in host-shared memory: a ring in board memory with one sending and one
 * receiving party, the board or the host. The region starts with a 32-byte header
 * {write_index, read_index, end, start = 32, queue_kind, reserved}; each message is a
 * length word (payload + 4) and the payload, padded to 4 bytes and split at the end of
 * the ring. Each party writes only its own index, last, with release ordering, and reads
 * the other's with acquire ordering, so a message is seen whole or not at all. */
#ifndef ZPR_MQUEUE_H
#define ZPR_MQUEUE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
  MQUEUE_EMPTY_OR_FULL = -7001,    /* nothing to receive, or no room now */
  MQUEUE_BUFFER_TOO_SMALL = -7002, /* the message stays at the head */
  MQUEUE_NEVER_FITS = -7003,       /* padded size not below the capacity */
  MQUEUE_NO_MEMORY = -7004,
  MQUEUE_NOT_SUPPORTED = -7005, /* gathered send */
  MQUEUE_BAD_HEADER = -7006     /* the region does not hold a valid queue */
};

#define MQUEUE_START 32u
#define MQUEUE_MAX_END 0x8000000u
#define MQUEUE_CREATED_MAGIC 0x12345678u
enum { MQUEUE_KIND_OUT = 1, MQUEUE_KIND_IN = 2 };

typedef struct mqueue_header_struct {
  volatile uint32_t write_index;
  volatile uint32_t read_index;
  volatile uint32_t end;
  volatile uint32_t start;
  volatile uint32_t queue_kind;
  volatile uint32_t reserved[3];
} mqueue_header_struct;

typedef struct mqueue_phys_header_struct {
  uint32_t link_layer_length; /* payload + 4 */
} mqueue_phys_header_struct;

/* Board-private descriptor: the six words, then the ring's bounds as the board made or
 * first found them. The header's start and end words lie in host-writable memory, so
 * they are only compared with these, never used; start 0 marks a region that held no
 * valid queue when it was opened. */
typedef struct mqueue_struct {
  uint32_t access1; /* MQUEUE_CREATED_MAGIC, or the first access word of an open */
  mqueue_header_struct *region;
  uint32_t access2;
  uint32_t reserved[3];
  uint32_t start, end;
} mqueue_struct;

typedef struct mqueue_properties {
  uint32_t size; /* end */
  uint32_t used; /* (write - read) mod (end - start) */
  double fill_ratio;
} mqueue_properties;

typedef struct mqueue_message_t {
  const void *data;
  uint32_t length;
} mqueue_message_t;

/* Capacity end - start for a requested size unit * count: (n + 63) & ~31 less 64. */
uint32_t mqueue_capacity_for(uint32_t unit_size, uint32_t count);

int mqueue_create(uint32_t unit_size, uint32_t count, uint32_t kind, const void *reserved1, int reserved2,
                  int reserved3, mqueue_struct **queue);
void mqueue_destroy(mqueue_struct *queue);
/* Writes nothing into the region; reads and keeps its bounds. Returns 0 also for a region
 * without a valid queue, whose operations then all give -7006. */
int mqueue_open_hlib(uint32_t access1, uint32_t access2, uint32_t region, mqueue_struct **queue);
int mqueue_send(mqueue_struct *queue, const void *data, int n);                   /* n */
int mqueue_sendv(mqueue_struct *queue, const mqueue_message_t *parts, int count); /* -7005 */
int mqueue_receive(mqueue_struct *queue, void *buffer, int size);                 /* payload bytes */
int mqueue_receive_b(mqueue_struct *queue, void *buffer, int size);               /* bytes, queue form */
int mqueue_get_properties(mqueue_struct *queue, mqueue_properties *properties);
/* Free bytes and capacity now, for callers that must know a whole call fits; 0 or -7006. */
int mqueue_room(mqueue_struct *queue, uint32_t *free_bytes, uint32_t *capacity);

/* Block copies to and from a region offset: words, then a halfword and a byte. */
int shm_buf_write_block(mqueue_struct *queue, uint32_t offset, uint32_t size, const void *source);
int shm_buf_read_block(mqueue_struct *queue, uint32_t offset, uint32_t size, void *destination);
int shm_buf_create(mqueue_struct *queue, uint32_t size);
int shm_buf_init(void);

/* Empty on this board: it never converts byte order, prints no debug output and needs
 * no cache maintenance for host-shared memory. */
void swap_endians(void *data, uint32_t size, uint32_t unit);
void debug_printf(const char *format, ...);
void dcache_and_icache_clear(void);

#ifdef __cplusplus
}
#endif
#endif

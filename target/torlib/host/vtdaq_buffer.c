/* List buffers (the ring the service writes and the background drains) and a server's
 * shared-memory request anchor. */
#include <string.h>

#include "vtdaq.h"
#include "vtmem.h"
#include "zpr_sim.h"

/* A record's data starts at byte 28; the reader sends on the 12 bytes before it together with the
   data. */
#define VTDAQ_RECORD_HEADER 28u

int VtDaq_CreateListBuffer(vtdaq_list *list, uint32_t n, uint32_t data_size, vtdaq_list_buffer **out) {
  if (!out) return VTDAQ_E_NULL;
  *out = 0;
  /* Summed in 64 bits so a large data_size cannot wrap; 101 gives 129, then 136 after rounding. */
  uint64_t element = (uint64_t)data_size + VTDAQ_RECORD_HEADER;
  element = (element + 7u) & ~(uint64_t)7u; /* keeps every 8-byte field of a record aligned */
  if (n == 0 || element * n > 0x7FFFFFFFu) return VTDAQ_E_LIST_BUFFER;
  vtdaq_list_buffer *b = torlib_calloc(1, sizeof *b);
  /* If the first allocation fails, e is null too, so one test covers both. */
  uint8_t *e = b ? torlib_calloc(n, (size_t)element) : 0;
  if (!e) {
    torlib_free(b);
    return VTDAQ_E_LIST_BUFFER;
  }
  b->n = n;
  b->element_size = (uint32_t)element;
  b->data_size = data_size;
  b->list = list;
  b->elements = e;
  *out = b;
  return 0;
}

/* The caller must stop using the buffer first: drain_list moves read_buf to write_buf before
   calling this. */
int VtDaq_DestroyListBuffer(vtdaq_list_buffer *buffer) {
  if (!buffer) return VTDAQ_E_NULL_BUFFER;
  torlib_free(buffer->elements);
  torlib_free(buffer);
  return 0;
}

vtdaq_shm_record *VtDaq_ServerShmBufferCreate(uint32_t size) {
  vtdaq_shm_record *r = torlib_malloc(sizeof *r);
  vtdaq_shm_anchor *a = malloc_global(sizeof *a);
  if (!r || !a || size == 0 || size > 0x7FFFFFE0u) {
    torlib_free(r);
    free_global(a);
    return 0;
  }
  memset((void *)a, 0, sizeof *a);
  /* Rounds up to a multiple of 32, so 33 becomes 64; the limit above keeps the result within
     0x7FFFFFE0. */
  r->size = (size + 31u) & ~31u;
  r->anchor = a;
  return r;
}

int VtDaq_ServerShmBufferDestroy(vtdaq_shm_record *record) {
  if (!record) return -1;
  /* The anchor goes first because its pointer is held in the record. */
  free_global((void *)record->anchor);
  torlib_free(record);
  return 0;
}

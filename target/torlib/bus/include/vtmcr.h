/* Multi-client ring buffer: fixed-size elements, one writer, any number of readers that
 * each read at their own pace. What a write that would overrun a slow reader does is
 * chosen per reader; the strictest choice among the overrun readers wins. */
#ifndef ZPR_VTMCR_H
#define ZPR_VTMCR_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VTMCR_VCM_ID 4391

/* Overrun policies; also the decisions a callback answers (1 to 3). */
#define VTMCR_DROP_OLDEST 1
#define VTMCR_SKIP_WRITE 2
#define VTMCR_STOP 3
#define VTMCR_CALLBACK 4

/* Results of vtmcr_write. */
#define VTMCR_WRITTEN 0
#define VTMCR_WRITTEN_DROPPED 1
#define VTMCR_SKIPPED 2
/* Results of vtmcr_read. */
#define VTMCR_READ 0
#define VTMCR_NOTHING_NEW 1
/* A buffer or client index that does not exist, given to a run-time function. */
#define VTMCR_BAD_INDEX (-1)

typedef int (*vtmcr_callback_fcn)(uint32_t buffer, uint32_t client, const void *element);

typedef struct vtmcr_client_struct {
  uint32_t read_index;
  int policy;
  vtmcr_callback_fcn callback;
  int last_write_state; /* 0 not affected by the last write, else this client's policy */
  int connected;
} vtmcr_client_struct;

typedef struct vtmcr_buffer_struct {
  uint8_t *data; /* element_size * (depth + 1) bytes */
  uint32_t write_index;
  uint32_t element_size;
  uint32_t depth; /* highest slot index */
  uint32_t num_clients;
  vtmcr_client_struct *clients;
} vtmcr_buffer_struct;

typedef struct vtmcr_table_struct {
  uint32_t num_buffers;
  vtmcr_buffer_struct *buffers;
} vtmcr_table_struct;

extern vtmcr_table_struct vtmcr_buffers;

int vtmcr_init(void);
int vtmcr_buffer(uint32_t element_size, uint32_t depth, uint32_t *buffer_index);
int vtmcr_client(uint32_t buffer, int policy, vtmcr_callback_fcn callback, uint32_t *client_index);
int vtmcr_clear(uint32_t buffer);
int vtmcr_write(uint32_t buffer, const void *element);
int vtmcr_read(uint32_t buffer, uint32_t client, void *destination);
int vtmcr_client_last_write_state(uint32_t buffer, uint32_t client);
int vtmcr_client_connect(uint32_t buffer, uint32_t client);
int vtmcr_client_disconnect(uint32_t buffer, uint32_t client);

#ifdef __cplusplus
}
#endif
#endif

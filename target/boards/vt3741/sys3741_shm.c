/* The shared-buffer administration accessors: on the unit the plain block copies. */
#include "sys3741.h"

int shm_buf_write_block_admin_data(mqueue_struct *queue, uint32_t offset, uint32_t size, const void *source) {
  return shm_buf_write_block(queue, offset, size, source);
}

int shm_buf_read_block_admin_data(mqueue_struct *queue, uint32_t offset, uint32_t size, void *destination) {
  return shm_buf_read_block(queue, offset, size, destination);
}

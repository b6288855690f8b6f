/* The file receiver: a state machine of four statics, one transfer at a time, which the
 * command server's requests step once per background pass. */
#include "vtzprfiletransfer.h"

#include <string.h>

#include "vtzpr_kernel.h"
#include "vtzprmalloc.h"
#include "vtzprmpipe.h"

uint8_t vtzpr_mpipe_receive_file_dummy_buffer[VTZPR_TRANSFER_CHUNK_MAX];

static uint8_t *tmp_file_buf;
static uint32_t recv_buffer_offset;
static int error_code;
static int download_ready;
/* The transfer has started (its buffer, or the dummy buffer, is the target). */
static int collecting;

static void *(*allocate_file)(size_t size) = vtzpr_malloc;

void vtzpr_mpipe_set_file_allocator(void *(*allocate)(size_t size)) {
  allocate_file = allocate ? allocate : vtzpr_malloc;
}

int vtzpr_transfer_length_ok(int32_t length) { return length >= 0 && (uint32_t)length <= VTZPR_TRANSFER_FILE_MAX; }

static void reset(void) {
  tmp_file_buf = NULL;
  recv_buffer_offset = 0;
  error_code = 0;
  download_ready = 0;
  collecting = 0;
}

void vtzpr_mpipe_receive_file_abort(void) {
  vtzpr_free(tmp_file_buf);
  reset();
}

static void receive_one(uint32_t length) {
  const uint32_t remaining = length - recv_buffer_offset;
  int st;
  if (tmp_file_buf) {
    /* Four bytes more than is left: a last message is accepted whatever its padding. */
    st = mpipe_receive(global_sequence_control, tmp_file_buf + recv_buffer_offset, (int)(remaining + 4u));
  } else {
    uint32_t offered = remaining + 4u < VTZPR_TRANSFER_CHUNK_MAX ? remaining + 4u : VTZPR_TRANSFER_CHUNK_MAX;
    st = mpipe_receive(global_sequence_control, vtzpr_mpipe_receive_file_dummy_buffer, (int)offered);
  }
  if (st > 0) {
    recv_buffer_offset += (uint32_t)st;
    /* A last message may run up to three bytes past the announced end. */
    if (recv_buffer_offset >= length) download_ready = 1;
  } else if (st != MQUEUE_EMPTY_OR_FULL) {
    vtzpr_warning(VTZPR_MSG_MODULE_ENGINE, 0,
                  "[vtzpr_mpipe_receive_file_state_machine] error in mpipe_receive, status = %d", st);
    error_code = -1;
    download_ready = 1;
  }
}

int vtzpr_mpipe_receive_file_state_machine(int32_t length, uint8_t **out) {
  if (out) *out = NULL;
  if (!vtzpr_transfer_length_ok(length) || !global_sequence_control) {
    vtzpr_warning(VTZPR_MSG_MODULE_ENGINE, 0, "[vtzpr_mpipe_receive_file_state_machine] refused a file of %ld bytes",
                  (long)length);
    vtzpr_mpipe_receive_file_abort();
    return -1;
  }
  const uint32_t n = (uint32_t)length;
  if (!collecting) {
    collecting = 1;
    tmp_file_buf = allocate_file((size_t)n + 4u);
    if (tmp_file_buf) {
      memset(tmp_file_buf, 0, (size_t)n + 4u);
    } else {
      vtzpr_warning(VTZPR_MSG_MODULE_ENGINE, 0, "[vtzpr_mpipe_receive_file_state_machine] %s", "Out of memory");
      error_code = VTZPR_ERR_NO_MEMORY;
    }
    /* An empty file is complete without a message. */
    if (n == 0) download_ready = 1;
  } else {
    receive_one(n);
  }
  if (!download_ready) return 1;
  uint8_t *buffer = tmp_file_buf;
  /* The file is always followed by four zero bytes, even after a long last message. */
  if (buffer) memset(buffer + n, 0, 4);
  int result = error_code < 0 ? error_code : 0;
  reset();
  if (out) *out = buffer;
  else vtzpr_free(buffer);
  return result;
}

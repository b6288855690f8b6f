/* Weak stand-ins for what the command server calls of parts not built yet: standard
 * output and data streams. Each does nothing (a sequence has no streams); the
 * module that brings the real function deletes its stand-in here. */
#include "vtzprrpcserver.h"

__attribute__((weak)) void vtzpr_send_stdout(void) {}

__attribute__((weak)) struct vtzpr_datastream *vtzpr_datastream_next(const struct vtzpr_datastream *stream) {
  (void)stream;
  return NULL;
}

__attribute__((weak)) int vtzpr_datastream_description(const struct vtzpr_datastream *stream, const uint8_t **bytes,
                                                       uint32_t *length) {
  (void)stream;
  *bytes = NULL;
  *length = 0;
  return -1;
}

__attribute__((weak)) int vtzpr_datastream_fill_pipe(vtzpr_sequence *sequence) {
  (void)sequence;
  return 0;
}

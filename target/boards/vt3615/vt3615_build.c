/* VT3615 build helpers (see vt3615_build.h). */
#include "vt3615_build.h"

#include <stdlib.h>
#include <string.h>

#include "conv3626.h"

uint32_t vt3615_conv32_ieee_to_ti(float value) { return vt3626_conv32_ieee_to_ti(value); }
float vt3615_conv32_ti_to_ieee(uint32_t word) { return vt3626_conv32_ti_to_ieee(word); }

int vtzpr_rs232_get_max_boardnumber(int board_type) { return board_type == 1 ? 1 : 0; }
int vtzpr_rs232_get_max_controller(int board_type) { return board_type == 1 ? 1 : 0; }
const char *vtzpr_rs232_get_board_name(int board_type) { return board_type == 1 ? "ONBOARD" : "UNDEFINED"; }

void vtzpr_swap_four_bytes(void *address) {
  uint8_t *b = address, t = b[0];
  b[0] = b[3], b[3] = t;
  t = b[1], b[1] = b[2], b[2] = t;
}

size_t vtzpr_swap_section(void *address, size_t count, size_t available) {
  size_t limit = count < available ? count : available;
  size_t words = limit / 4;
  for (size_t i = 0; i < words; ++i) vtzpr_swap_four_bytes((uint8_t *)address + 4 * i);
  return words;
}

/* ---- the gathered RPC send --------------------------------------------------------------- */

static vtrpc_part *vector;
static int vector_count;

static void vector_free(vtrpc_part **v, int *count) {
  if (*v)
    for (int i = 0; i < *count; ++i) free((*v)[i].data);
  free(*v);
  *v = NULL;
  *count = 0;
}

void vtrpc_message_vector_free(void) { vector_free(&vector, &vector_count); }
int vtrpc_message_vector_count(void) { return vector_count; }

int message_vector_append(vtrpc_part **out, const void *data, uint32_t bytes) {
  void *copy = data ? malloc(bytes ? bytes : 1) : NULL;
  vtrpc_part *grown = copy ? realloc(vector, (size_t)(vector_count + 1) * sizeof *vector) : NULL;
  if (!grown) {
    free(copy);
    vtrpc_message_vector_free();
    *out = NULL;
    return -1;
  }
  memcpy(copy, data, bytes);
  vector = grown;
  vector[vector_count].data = copy;
  vector[vector_count].bytes = bytes;
  *out = vector;
  return ++vector_count;
}

static int append(const void *data, uint32_t bytes) {
  vtrpc_part *v;
  return message_vector_append(&v, data, bytes) < 0 ? VTRPC_ERR_MEMORY : 0;
}

int vtrpc_identifier_and_args_parts(uint32_t w1, uint32_t w2, uint32_t w3, const char *format, va_list args,
                                    uint32_t *size) {
  vtrpc_message_vector_free();
  if (!format) return VTRPC_ERR_FORMAT;
  const uint32_t id[3] = {w1, w2, w3};
  if (append(id, sizeof id)) return VTRPC_ERR_MEMORY;
  uint32_t total = 16;
  for (const char *c = format;;) {
    while (*c == ' ') ++c;
    if (!*c) break;
    /* Items are two characters: any character in the percent sign's place, then a letter. */
    char letter = c[1];
    int rc = 0;
    if (letter == 'd' || letter == 'u') {
      uint32_t v = va_arg(args, uint32_t);
      rc = append(&v, 4);
      total += 8;
    } else if (letter == 'f') {
      double v = va_arg(args, double);
      rc = append(&v, 8);
      total += 12;
    } else if (letter == 'p') {
      const vtrpc_words *p = va_arg(args, const vtrpc_words *);
      rc = append(&p->count, 4);
      if (!rc) rc = append(p->words, 4u * p->count);
      total += 12 + 4 * p->count;
    } else if (letter == 'r') {
      const vtrpc_bytes *r = va_arg(args, const vtrpc_bytes *);
      rc = append(&r->length, 4);
      if (!rc) rc = append(r->bytes, r->length);
      total += 12 + r->length;
    } else {
      rc = VTRPC_ERR_FORMAT;
    }
    if (rc) {
      vtrpc_message_vector_free();
      return rc;
    }
    c += 2;
  }
  *size = total;
  return vector_count;
}

int vtrpc_v_send_identifier_and_args(void *pipe, uint32_t w1, uint32_t w2, uint32_t w3, const char *format,
                                     va_list args) {
  (void)pipe;
  uint32_t size = 0;
  int parts = vtrpc_identifier_and_args_parts(w1, w2, w3, format, args, &size);
  vtrpc_message_vector_free();
  return parts < 0 ? parts : VTRPC_ERR_NO_GATHER;
}

int vtrpc_send_identifier_and_args(void *pipe, uint32_t w1, uint32_t w2, uint32_t w3, const char *format, ...) {
  if (!format || *format != '%') return VTRPC_ERR_FORMAT;
  va_list args;
  va_start(args, format);
  int rc = vtrpc_v_send_identifier_and_args(pipe, w1, w2, w3, format, args);
  va_end(args);
  return rc;
}

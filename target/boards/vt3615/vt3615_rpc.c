/* The gathered RPC send of an identifier and its arguments (vt3615_build.h): the parts kept
 * in one module-wide vector, which is not reentrant, and the outgoing queue's room checked
 * against the accounted size before anything is sent. */
#include <stdlib.h>
#include <string.h>

#include "mpipe.h"
#include "vt3615_build.h"
#include "vtmsg.h"

/* Copies an identifier and format-described arguments into one shared vector of parts, then hands
   them to a pipe as one gathered send. The variadic entry wraps the va_list one, which builds the
   parts, compares their accounted size with the queue's free space, sends and empties the vector.
   Building empties it first as well, so earlier parts do not survive a new build. */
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

void *vtrpc_xrealloc(void *pointer, size_t size) {
  void *p = realloc(pointer, size);
  if (!p) {
    msg_error_printf(0, 0, " out of memory during remote procedure call (realloc) ");
    exit(1);
  }
  return p;
}

/* The vector owns a copy, so the caller may reuse its data at once. Null data or a failed copy
   drops the parts appended earlier too. The pointer in out holds until the next append, which may
   move the array. */
int message_vector_append(vtrpc_part **out, const void *data, uint32_t bytes) {
  /* Zero bytes still allocate one, so that a null copy means failure and not an empty part. */
  void *copy = data ? malloc(bytes ? bytes : 1) : NULL;
  if (!copy) {
    vtrpc_message_vector_free();
    *out = NULL;
    return -1;
  }
  memcpy(copy, data, bytes);
  vector = vtrpc_xrealloc(vector, (size_t)(vector_count + 1) * sizeof *vector);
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
  /* A part is accounted as its bytes plus four: the identifier takes 12 + 4 = 16, and "%d%f"
     brings the total to 16 + 8 + 12 = 36 in three parts. */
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
      /* A lone last character has the terminator as its letter and ends here, before the step of
         two could pass the string's end. */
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

/* The parts as the queue layer takes them, then the send; the vector is freed either way. */
static int send_parts(mpipe_struct *pipe, int parts) {
  mqueue_message_t *list = malloc((size_t)parts * sizeof *list);
  if (!list) return VTRPC_ERR_MEMORY;
  for (int i = 0; i < parts; ++i) list[i] = (mqueue_message_t){.data = vector[i].data, .length = vector[i].bytes};
  int sent = mpipe_sendv(pipe, list, parts);
  free(list);
  if (sent < 0) return sent;
  return sent < parts ? VTRPC_ERR_PARTS : sent;
}

int vtrpc_v_send_identifier_and_args(void *pipe, uint32_t w1, uint32_t w2, uint32_t w3, const char *format,
                                     va_list args) {
  uint32_t size = 0;
  int parts = vtrpc_identifier_and_args_parts(w1, w2, w3, format, args, &size);
  /* A failed build has already emptied the vector. */
  if (parts < 0) return parts;
  mpipe_struct *p = pipe;
  mqueue_properties out;
  int rc = p && p->out_queue ? mqueue_get_properties(p->out_queue, &out) : MQUEUE_BAD_HEADER;
  /* An exact fit is refused: a size of 36 needs at least 37 free. */
  if (rc == 0) rc = out.size - out.used <= size ? VTRPC_ERR_ROOM : send_parts(p, parts);
  vtrpc_message_vector_free();
  return rc;
}

int vtrpc_send_identifier_and_args(void *pipe, uint32_t w1, uint32_t w2, uint32_t w3, const char *format, ...) {
  /* Stricter than the va_list form, which accepts an empty format or leading spaces. */
  if (!format || *format != '%') return VTRPC_ERR_FORMAT;
  va_list args;
  va_start(args, format);
  int rc = vtrpc_v_send_identifier_and_args(pipe, w1, w2, w3, format, args);
  va_end(args);
  return rc;
}

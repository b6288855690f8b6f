/* The board heap's call trace for the allocator benchmark: ZPR_HEAP_TRACE names a file that
 * receives every call of the malloc family the board process makes, in order. Records are
 * written from a static buffer (the trace must not allocate), always under the heap's lock. */
#define _GNU_SOURCE
#include "sim_internal.h"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

int sim_heap_tracing;
static int trace_fd = -1;
static struct sim_heap_trace_record trace_buf[2048];
static unsigned trace_used;

static void write_all(const void *data, size_t n) {
  const char *p = data;
  while (n) {
    ssize_t w = write(trace_fd, p, n);
    if (w <= 0) {
      sim_heap_tracing = 0; /* a full disk ends the trace, not the board */
      return;
    }
    p += w;
    n -= (size_t)w;
  }
}

void sim_heap_trace_setup(const char *path) {
  if (!path || !*path) return;
  trace_fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (trace_fd < 0) return;
  write_all(SIM_HEAP_TRACE_MAGIC, 8);
  sim_heap_tracing = 1;
}

void sim_heap_trace_flush(void) {
  if (trace_fd < 0 || !trace_used) return;
  if (sim_heap_tracing) write_all(trace_buf, trace_used * sizeof trace_buf[0]);
  trace_used = 0;
}

void sim_heap_trace(unsigned kind, size_t size, const void *in, const void *out) {
  if (!sim_heap_tracing) return;
  struct sim_heap_trace_record *r = &trace_buf[trace_used++];
  r->kind = kind;
  r->size = size > UINT32_MAX ? UINT32_MAX : (uint32_t)size;
  r->in = (uint64_t)(uintptr_t)in;
  r->out = (uint64_t)(uintptr_t)out;
  if (trace_used == sizeof trace_buf / sizeof trace_buf[0]) sim_heap_trace_flush();
}

__attribute__((destructor)) static void trace_at_exit(void) { sim_heap_trace_flush(); }

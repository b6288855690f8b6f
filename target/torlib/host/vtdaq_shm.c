/* Shared-memory requests of a server: the host places a request block (sequence number,
 * variable descriptors, data for a write) and hands its address and data-area size through
 * the server's anchor; the background answers one request per step. The descriptors are
 * copied out first, so a read's data cannot overwrite descriptors not yet taken. */
#include <string.h>

#include "vtdaq.h"
#include "vtmem.h"
#include "zpr_sim.h"

#define REQUEST_HEADER 12u
#define DESCRIPTOR_BYTES 24u

static uint32_t load32(uint32_t address) {
  uint32_t v = 0;
  if (address && sim_mem_is_board(sim_board_to_ptr(address), 4)) vt_memcpyx(&v, sim_board_to_ptr(address), 4);
  return v;
}

static void store32(uint32_t address, uint32_t v) { vt_memcpyx(sim_board_to_ptr(address), &v, 4); }

/* The variable's address, or 0 where the chain meets a null or off-board pointer. The
 * request block's descriptors are relative to the address base at every level; the
 * calls' descriptors are absolute (base 0). */
static uint32_t resolve(const uint32_t *d, uint32_t base) {
  uint32_t a = base + d[0];
  for (uint32_t i = 0; i < d[2] && i < 3; ++i) {
    uint32_t p = load32(a);
    if (!p) return 0;
    a = base + p + d[3 + i];
  }
  return a;
}

static int variables(const VtDaq_ObjectHandle *handle, uint32_t count, const uint32_t *d, uint8_t *data, uint32_t size,
                     int write) {
  if (!d || !data) return VTDAQ_E_NULL;
  if (!handle || !handle->object) return VTDAQ_E_OBJECT;
  uint32_t at = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t *v = d + 6 * i;
    if ((uint64_t)at + v[1] > size) return -1;
    uint32_t address = resolve(v, 0);
    int on_board = address && sim_mem_is_board(sim_board_to_ptr(address), v[1]);
    if (write) {
      if (on_board) vt_memcpyx(sim_board_to_ptr(address), data + at, v[1]);
    } else if (on_board) {
      vt_memcpyx(data + at, sim_board_to_ptr(address), v[1]);
    } else {
      memset(data + at, 0, v[1]);
    }
    at += v[1];
  }
  return (int)at;
}

int VtDaq_ReadVariables(const VtDaq_ObjectHandle *handle, uint32_t count, const uint32_t *descriptors, void *buffer,
                        uint32_t size) {
  return variables(handle, count, descriptors, buffer, size, 0);
}

int VtDaq_WriteVariables(const VtDaq_ObjectHandle *handle, uint32_t count, const uint32_t *descriptors,
                         const void *data, uint32_t size) {
  return variables(handle, count, descriptors, (uint8_t *)data, size, 1);
}

int VtDaq_GetTimeStamp(const VtDaq_ObjectHandle *handle, ts_timestamp_struct *out) {
  if (!out) return VTDAQ_E_NULL;
  if (!VtDaq_ServerOf(handle)) return VTDAQ_E_OBJECT;
  ts_timestamp_read(out);
  return 0;
}

int VtDaq_ReadWriteVariables(vtdaq_server *s) {
  if (!s || !s->shm) return 0;
  vtdaq_shm_anchor *anchor = s->shm->anchor;
  /* The host writes the size and then hands the request over: the request is read first,
   * so that the size read after it is the one written for it. */
  const uint32_t request = __atomic_load_n(&anchor->request, __ATOMIC_ACQUIRE);
  const uint32_t last = anchor->last, size = anchor->size;
  if (!request || size > s->shm->size || !sim_mem_is_board(sim_board_to_ptr(request), REQUEST_HEADER + size)) return 0;
  uint32_t word = load32(request + 4), seq = word & 0xFFFFu;
  if (((seq - last) & 0xFFFFu) != 1) return 0;
  uint32_t count = (word >> 16) & 0x7FFFu;
  int write = (word & 0x80000000u) != 0;
  uint32_t base = s->application ? s->application->address_base : 0;
  uint8_t *area = sim_board_to_ptr(request + REQUEST_HEADER);
  int32_t result = 0;
  uint32_t *d = 0;
  if ((uint64_t)count * DESCRIPTOR_BYTES > size || !(d = torlib_malloc(count ? count * DESCRIPTOR_BYTES : 4))) {
    result = VTDAQ_E_ELEMENT_SIZE;
  } else {
    vt_memcpyx(d, area, count * DESCRIPTOR_BYTES);
    uint32_t at = write ? count * DESCRIPTOR_BYTES : 0, total = 0;
    for (uint32_t i = 0; i < count; ++i) {
      const uint32_t *v = d + 6 * i;
      if ((uint64_t)at + v[1] > size) {
        result = VTDAQ_E_ELEMENT_SIZE;
        break;
      }
      uint32_t address = resolve(v, base);
      int on_board = address && sim_mem_is_board(sim_board_to_ptr(address), v[1]);
      if (write) {
        if (on_board) vt_memcpyx(sim_board_to_ptr(address), area + at, v[1]);
      } else if (on_board) {
        vt_memcpyx(area + at, sim_board_to_ptr(address), v[1]);
      } else {
        memset(area + at, 0, v[1]);
      }
      at += v[1];
      total += v[1];
    }
    if (result == 0) result = (int32_t)total;
  }
  torlib_free(d);
  store32(request + 8, (uint32_t)result);
  uint32_t done[3] = {seq, 0, 0};
  vt_memcpyx((void *)anchor, done, sizeof done);
  store32(request, seq);
  return result;
}

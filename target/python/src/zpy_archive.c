/* In-memory ZIP reading. Every offset taken from the archive is checked against the
 * buffer before it is used, so a short or corrupt archive is refused instead of read
 * past its end. */
#include "zpy_archive.h"

#include <string.h>

#define EOCD_SIZE 22u
#define EOCD_SIG 0x06054B50u
#define CDIR_SIG 0x02014B50u
#define CDIR_SIZE 46u
#define LOCAL_SIG 0x04034B50u
#define LOCAL_SIZE 30u

static uint16_t rd16(const uint8_t *p) { return (uint16_t)(p[0] | (p[1] << 8)); }
static uint32_t rd32(const uint8_t *p) {
  return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

int zpy_zip_open(zpy_zip *z, const uint8_t *buf, size_t len) {
  memset(z, 0, sizeof *z);
  if (!buf || len < EOCD_SIZE) return ZPY_ZIP_NOT_ZIP;
  size_t eocd = len - EOCD_SIZE;
  const uint8_t *e = buf + eocd;
  if (rd32(e) != EOCD_SIG) return ZPY_ZIP_NOT_ZIP;
  size_t dir_size = rd32(e + 12);
  size_t dir_offset = rd32(e + 16);
  /* The directory ends at the end record and the archive offset is what is left in
   * front of it; neither may be negative. */
  if (dir_size > eocd || dir_offset > eocd - dir_size) return ZPY_ZIP_NOT_ZIP;
  z->buf = buf;
  z->len = len;
  z->dir_end = eocd;
  z->dir_start = eocd - dir_size;
  z->arc_offset = eocd - dir_size - dir_offset;
  return ZPY_ZIP_OK;
}

int zpy_zip_next(const zpy_zip *z, size_t *pos, zpy_zip_entry *e) {
  if (!z->buf) return 0;
  size_t at = z->dir_start + *pos;
  if (at < z->dir_start || at > z->dir_end || z->dir_end - at < CDIR_SIZE) return 0;
  const uint8_t *p = z->buf + at;
  if (rd32(p) != CDIR_SIG) return 0;
  size_t name_len = rd16(p + 28);
  size_t extra_len = rd16(p + 30);
  size_t comment_len = rd16(p + 32);
  size_t total = CDIR_SIZE + name_len + extra_len + comment_len;
  if (z->dir_end - at < total) return 0;
  size_t local = (size_t)rd32(p + 42);
  if (local > z->len - z->arc_offset) return 0;
  e->compression = rd16(p + 10);
  e->time = rd16(p + 12);
  e->date = rd16(p + 14);
  e->crc = rd32(p + 16);
  e->csize = rd32(p + 20);
  e->size = rd32(p + 24);
  e->local_offset = local + z->arc_offset;
  size_t keep = name_len > ZPY_ZIP_NAME_MAX ? ZPY_ZIP_NAME_MAX : name_len;
  memcpy(e->name, p + CDIR_SIZE, keep);
  e->name[keep] = '\0';
  e->name_len = keep;
  *pos += total;
  return 1;
}

int zpy_zip_find(const zpy_zip *z, const char *name, zpy_zip_entry *e) {
  size_t want = strlen(name);
  size_t pos = 0;
  while (zpy_zip_next(z, &pos, e))
    if (e->name_len == want && memcmp(e->name, name, want) == 0) return 1;
  return 0;
}

int zpy_zip_data(const zpy_zip *z, const zpy_zip_entry *e, const uint8_t **data, size_t *size) {
  *data = NULL;
  *size = 0;
  size_t at = e->local_offset;
  if (at > z->len || z->len - at < LOCAL_SIZE) return ZPY_ZIP_CANT_READ;
  const uint8_t *p = z->buf + at;
  if (rd32(p) != LOCAL_SIG) return ZPY_ZIP_BAD_LOCAL;
  size_t skip = LOCAL_SIZE + rd16(p + 26) + rd16(p + 28);
  if (z->len - at < skip || z->len - at - skip < e->csize) return ZPY_ZIP_CANT_READ;
  if (e->compression != 0) return ZPY_ZIP_COMPRESSED;
  *data = p + skip;
  *size = e->csize;
  return ZPY_ZIP_OK;
}

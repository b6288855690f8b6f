/* ZIP archives held in memory: the end record, the central directory and the members'
 * data, every read checked against the buffer. Only what the interpreter's module
 * lookup needs; no allocation, no interpreter. */
#ifndef ZPY_ARCHIVE_H
#define ZPY_ARCHIVE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZPY_ZIP_NAME_MAX 1024

enum {
  ZPY_ZIP_OK = 0,
  ZPY_ZIP_NOT_ZIP = -1,   /* no end record, or sizes that point outside the buffer */
  ZPY_ZIP_BAD_LOCAL = -2, /* local header signature missing */
  ZPY_ZIP_CANT_READ = -3, /* local header or data outside the buffer */
  ZPY_ZIP_COMPRESSED = -4 /* member not stored */
};

typedef struct zpy_zip {
  const uint8_t *buf;
  size_t len;
  size_t dir_start;  /* first central-directory entry */
  size_t dir_end;    /* where the directory ends (the end record) */
  size_t arc_offset; /* bytes in front of the archive proper */
} zpy_zip;

typedef struct zpy_zip_entry {
  char name[ZPY_ZIP_NAME_MAX + 1];
  size_t name_len;
  uint16_t compression;
  uint32_t csize, size, crc;
  uint16_t time, date;
  size_t local_offset; /* of the local header in the buffer */
} zpy_zip_entry;

/* Reads the end record in the last 22 bytes (no archive comment). */
int zpy_zip_open(zpy_zip *z, const uint8_t *buf, size_t len);
/* Directory walk: *pos starts at 0; 1 and the entry, or 0 at the end (a missing
 * signature or an entry that would lie outside the directory ends it). */
int zpy_zip_next(const zpy_zip *z, size_t *pos, zpy_zip_entry *e);
/* 1 and the entry if a member has exactly this name, else 0. */
int zpy_zip_find(const zpy_zip *z, const char *name, zpy_zip_entry *e);
/* The member's stored bytes, inside the buffer. */
int zpy_zip_data(const zpy_zip *z, const zpy_zip_entry *e, const uint8_t **data, size_t *size);

#ifdef __cplusplus
}
#endif
#endif

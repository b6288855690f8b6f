/* Non-volatile data: named items kept in the NVDA block across restarts. An application
 * reads every item at start-up (stored value or default), writes those it keeps, then
 * transfers the whole section in one go. Synchronous on the flash; start-up and
 * background code only. Usage errors and flash failures end the application (exit 1). */
#ifndef ZPR_VTNVDATA_H
#define ZPR_VTNVDATA_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VTNVDATA_NAME_MAX 10u
#define VTNVDATA_HEADER_SIZE 24u

enum { VTNVDATA_NO_SECTION = 0, VTNVDATA_VALID = 1, VTNVDATA_UNUSABLE = 2 };
enum { VTNVDATA_READING = 0, VTNVDATA_WRITING = 1, VTNVDATA_TRANSFERRED = 2 };

/* The 24 bytes at block + 0x60 (host byte order here; big-endian in flash). */
typedef struct VTNVDataHeader {
  uint32_t crc, first_entry, size;
  uint16_t count, zero;
  uint8_t major, minor, zero2, type;
  uint32_t reserved;
} VTNVDataHeader;

typedef struct VTNVDataDirEntry {
  char name[VTNVDATA_NAME_MAX + 1];
  uint32_t offset; /* from the first entry */
} VTNVDataDirEntry;

typedef struct VTNVDataHandle {
  uint32_t section;  /* block + 0x60 */
  uint16_t state;
  VTNVDataDirEntry *directory;
  uint16_t directory_count;
  uint8_t *image;      /* the new section from its header on, bytes as in flash */
  uint32_t image_size; /* bytes filled */
  uint32_t reserved;   /* bytes the new section needs */
  uint16_t count;      /* entries of the new section */
  uint16_t phase;
  uint16_t initialised;
  VTNVDataHeader header;
} VTNVDataHandle;

extern VTNVDataHandle VTNVDataHandleVar;

void vtnvdata_vcm_register(void);
void vtnvdata_init(void);
/* 0: the stored value was copied; 1: the default was. */
int vtnvdata_read(const char *name, void *destination, uint32_t length, const void *default_value);
void vtnvdata_write(const char *name, const void *source, uint32_t length);
void vtnvdata_flashtransfer(void);
void vtnvdata_reinit(void);

/* The section's bytes as flash holds them. */
uint32_t vtnvdata_be32(const uint8_t *p);
void vtnvdata_put32(uint8_t *p, uint32_t v);
void vtnvdata_header_decode(const uint8_t b[VTNVDATA_HEADER_SIZE], VTNVDataHeader *h);
void vtnvdata_header_encode(const VTNVDataHeader *h, uint8_t b[VTNVDATA_HEADER_SIZE]);

#ifdef __cplusplus
}
#endif
#endif

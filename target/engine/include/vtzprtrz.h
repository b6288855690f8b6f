/* The TRZ image reader: lookups in the model's variable description as the host sent it,
 * read in place with little-endian loads (so no board ever converts or writes the image).
 * Every read is checked against the image; no allocation, no interpreter. The Python
 * module variablemanager is built on it. */
#ifndef VTZPRTRZ_H
#define VTZPRTRZ_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VTZPR_TRZ_RECORD_SIZE 20   /* node record: five words */
#define VTZPR_TRZ_SAMPLING_SIZE 16 /* sampling record */
#define VTZPR_TRZ_ARRAY_WORDS 6    /* words of an array record the lookup reads */
#define VTZPR_TRZ_MIN_HEADER 24
#define VTZPR_TRZ_COLUMN_MAJOR 0x200000u /* element flag: matrix stored by columns */
#define VTZPR_TRZ_LAST_VERSION_WITHOUT_SAMPLING 0x01000001u
#define VTZPR_TRZ_INDEX_MODE_OFF 2u /* mode bit: the last component has no index */
#define VTZPR_TRZ_MAX_RETREATS 5

/* The numbers of zprlib.variablemanager_const, in the order of vtzpr_trz_constant_names. */
typedef struct vtzpr_trz_constants {
  uint32_t elements, groups, flag_mask, node_type_mask, group_length_mask;
  uint32_t header_size, info_size, magic, version;
} vtzpr_trz_constants;
#define VTZPR_TRZ_CONSTANT_COUNT 9
extern const char *const vtzpr_trz_constant_names[VTZPR_TRZ_CONSTANT_COUNT];
/* 0 when an image with these numbers can be read, else -1 and a short reason. */
int vtzpr_trz_constants_check(const vtzpr_trz_constants *k, const char **reason);

/* An opened image: the header's words and the sections' offsets. */
typedef struct vtzpr_trz {
  const uint8_t *image;
  size_t size;
  uint32_t magic, version;
  int has_sampling;
  size_t sampling, nodes, strings, arrays; /* sampling = nodes when there is no table */
  vtzpr_trz_constants k;
} vtzpr_trz;

enum vtzpr_trz_status {
  VTZPR_TRZ_OK = 0,
  VTZPR_TRZ_E_CONSTANTS, /* v: none; reason */
  VTZPR_TRZ_E_NO_IMAGE,
  VTZPR_TRZ_E_SHORT,    /* v0 image size, v1 header size */
  VTZPR_TRZ_E_MAGIC,    /* v0 word read, v1 expected */
  VTZPR_TRZ_E_SECTIONS, /* v0..v3 offsets, v4 image size */
  VTZPR_TRZ_E_NO_ROOT,
  VTZPR_TRZ_E_READ,      /* v0 position */
  VTZPR_TRZ_E_NOT_FOUND, /* found: bytes of the path before the failing component */
  VTZPR_TRZ_E_SEARCH,
  VTZPR_TRZ_E_DIMENSIONS, /* more than two */
  VTZPR_TRZ_E_WRONG_DIMS,
  VTZPR_TRZ_E_ELEMENT_TYPE,      /* v0 data type */
  VTZPR_TRZ_E_NO_SAMPLING_TABLE, /* v0 version */
  VTZPR_TRZ_E_NO_SAMPLING,
  VTZPR_TRZ_E_NO_LIST, /* a listing that gives no list */
  VTZPR_TRZ_E_CALLBACK /* a callback refused; its own error stands */
};

typedef struct vtzpr_trz_error {
  int status;
  int64_t v[5];
  size_t found;
  const char *reason;
} vtzpr_trz_error;

/* The error's text for `path` (path_len bytes), formatted like snprintf: the length the
 * whole text needs; at most cap - 1 bytes and a terminator are written. */
size_t vtzpr_trz_error_text(const vtzpr_trz_error *err, const char *path, size_t path_len, char *buf, size_t cap);

/* Reads the header; 0, or -1 and the error. */
int vtzpr_trz_open(vtzpr_trz *t, const uint8_t *image, size_t size, const vtzpr_trz_constants *k, vtzpr_trz_error *err);

typedef struct vtzpr_trz_info {
  uint32_t data_type, address, offset, flags;
  int has_bounds;     /* an array element named without an index */
  uint32_t bounds[4]; /* words 2-5 of its array record */
} vtzpr_trz_info;

/* A member name for a listing (not terminated inside the image's bytes: use len). Return
 * 0 to go on, nonzero to stop the listing with VTZPR_TRZ_E_CALLBACK. */
typedef int (*vtzpr_trz_name_fn)(void *ctx, const char *name, size_t len);

/* Lookup of path (path_len bytes; a NUL also ends it). Mode 0: the element at path into
 * info. Nonzero mode: the members of the group at path, groups for the bits of GROUPS and
 * elements for those of ELEMENTS, through list (required). 0, or -1 and the error. */
int vtzpr_trz_lookup(const vtzpr_trz *t, const char *path, size_t path_len, unsigned mode, vtzpr_trz_info *info,
                     vtzpr_trz_name_fn list, void *ctx, vtzpr_trz_error *err);

typedef int (*vtzpr_trz_sampling_fn)(void *ctx, const char *name, size_t len, int32_t id, double period);
/* Every sampling record in table order; 0, or -1 and the error. */
int vtzpr_trz_sampling_periods(const vtzpr_trz *t, vtzpr_trz_sampling_fn fn, void *ctx, vtzpr_trz_error *err);

/* Bytes of a value of a data type code: 1, 2, 4 or 8; 0 for the codes without a size
 * (12, 13, 20-25), -1 for an unknown code (above 25). */
int vtzpr_trz_type_size(uint32_t data_type);
/* The value type a remote copy of a variable holds: 0-3 give 0; the pointer codes of the
 * other sized types their value code; every other code -1. */
int vtzpr_trz_non_ptr_type(uint32_t data_type);

#ifdef __cplusplus
}
#endif
#endif

/* The VT3741's USB flight recorder as the processor, the USB controller model and host
 * tools see it: the fixed areas in global RAM, the fixed-size FIFO header, the records of
 * the data FIFO, the message element, the admin record, and the stick image the controller
 * model writes. Words are the unit's native 32-bit words (little-endian in the simulated
 * unit); the stick image is little-endian whatever the host. */
#ifndef ZPR_USBFLREC_ABI_H
#define ZPR_USBFLREC_ABI_H

#include <stdint.h>

#define ZPR_USBFLREC_VCM_ID 0x1210
#define ZPR_USBFLREC_MSG_FIFO 0x0367E000u
#define ZPR_USBFLREC_MSG_FIFO_SIZE 0x2000u
#define ZPR_USBFLREC_TABLE 0x03680000u
#define ZPR_USBFLREC_TABLE_SIZE 0x8000u
#define ZPR_USBFLREC_DATA_FIFO 0x03688000u
#define ZPR_USBFLREC_DATA_FIFO_SIZE 0x178000u

/* The unit's version registry as the controller walks it: the header's words at this
 * offset of the configuration section, entries of 22 words; links and data blocks are
 * offsets from the section's start. */
#define ZPR_VT3741_VCM_HEADER 0x02Cu
#define ZPR_VCM_VALID 0xA56BDCE7u
enum { ZPR_VCM_HDR_COUNT = 2, ZPR_VCM_HDR_VALID = 4, ZPR_VCM_HDR_ROOT = 5 };
enum {
  ZPR_VCM_E_ID = 0,
  ZPR_VCM_E_VERSION = 2,
  ZPR_VCM_E_CHAIN = 8,
  ZPR_VCM_E_DATA = 10,
  ZPR_VCM_E_SIZE = 11,
  ZPR_VCM_E_NAME = 14,
  ZPR_VCM_E_WORDS = 22
};

/* Fixed-size FIFO header; element k lives in slot k mod capacity after it. The writer only
 * advances write_count, the reader only read_count. */
struct zpr_fixedsize_fifo {
  volatile uint32_t write_count;
  volatile uint32_t read_count;
  volatile uint32_t capacity;
  volatile uint32_t element_size;
};
#define ZPR_FIFO_HEADER_SIZE 16u

/* Variable table: 256 entries of 128 bytes, entry i for id i + 1. */
#define ZPR_USBFLREC_ENTRY_SIZE 128u
#define ZPR_USBFLREC_ENTRIES 256u
#define ZPR_USBFLREC_ENTRY_TYPE_ID 4u /* 16-bit: type << 8 | id */
#define ZPR_USBFLREC_ENTRY_NAME 6u    /* 61 16-bit words, first character in the high byte */
#define ZPR_USBFLREC_NAME_BYTES 122u
#define ZPR_USBFLREC_NAME_MAX 121u
#define ZPR_USBFLREC_MAX_VARIABLES 250u
/* Data type codes: the controller stores them unchanged; the stick reader shows a value of
 * FLOAT32 as a float and any other as a 32-bit integer. */
#define ZPR_USBFLREC_TYPE_INT32 0u
#define ZPR_USBFLREC_TYPE_FLOAT32 1u

/* Data FIFO records: two words. t24 = bits 7-30 of the elapsed time's low word. */
#define ZPR_USBFLREC_TICK 8e-08
#define ZPR_USBFLREC_HIGH_PERIOD 343.59738368 /* 2^32 ticks */
#define ZPR_USBFLREC_LOST_TAG 0xFC000000u
#define ZPR_USBFLREC_TIME_TAG 0xFE000000u
#define ZPR_USBFLREC_TIME_HALF 0x00800000u /* in a time record: bit 31 of the low word */
#define ZPR_USBFLREC_TAG_MASK 0xFF000000u
static inline uint32_t zpr_usbflrec_t24(uint32_t low) { return (low >> 7) & 0xFFFFFFu; }

/* Message FIFO element. */
enum { ZPR_USBFLREC_MSG_INFO = 1, ZPR_USBFLREC_MSG_WARNING = 2, ZPR_USBFLREC_MSG_ERROR = 3 };
#define ZPR_USBFLREC_MSG_SIZE 120u
#define ZPR_USBFLREC_MSG_TEXT 112u
#define ZPR_USBFLREC_MSG_TEXT_MAX 109u
struct zpr_usbflrec_msg {
  uint32_t message_class;
  uint32_t number;
  char text[ZPR_USBFLREC_MSG_TEXT]; /* up to 109 characters and 0; [110] = '~', [111] = 0 */
};

/* Admin record: the data block of registry entry 0x1210. */
typedef struct VtFlrecUsbAdmin {
  uint32_t mode;
  uint32_t variables;
  uint32_t table;
  uint32_t data_fifo;
  uint32_t date_time[2]; /* clock fields 0-6 as bytes from the low end; top byte of [1] 0xFB */
} VtFlrecUsbAdmin;
#define ZPR_USBFLREC_DATE_MARK 0xFBu

/* Messages the controller model sends (class, number). */
#define ZPR_USBSTICK_MSG_FULL 1    /* warning: the stick is full, taking stopped */
#define ZPR_USBSTICK_MSG_REMOVED 2 /* warning: no stick, taking stopped */
#define ZPR_USBSTICK_MSG_RESUMED 3 /* information: a stick with room, taking again */
#define ZPR_USBSTICK_MSG_NO_IMAGE 4 /* warning: the stick file holds no stick image, taking stopped */

/* The stick image: a header, then chunks of {kind, byte length, payload} up to `used`.
 * A recording chunk holds the admin record; a variables chunk whole table entries; a
 * records chunk data-FIFO records as they came. The controller starts a new recording on a
 * stick it has not written yet (used == header size). */
#define ZPR_USBSTICK_MAGIC 0x4B545355u /* "USTK" */
#define ZPR_USBSTICK_VERSION 1u
struct zpr_usbstick_header {
  uint32_t magic;
  uint32_t version;
  uint32_t size; /* of the whole image */
  uint32_t used; /* bytes from the start */
  uint32_t recordings;
  uint32_t reserved[3];
};
enum { ZPR_USBSTICK_RECORDING = 1, ZPR_USBSTICK_VARIABLES = 2, ZPR_USBSTICK_RECORDS = 3 };
struct zpr_usbstick_chunk {
  uint32_t kind;
  uint32_t length; /* payload bytes, a multiple of 4 */
};

#endif

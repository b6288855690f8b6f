/* Message module: every report of the image, as a fixed-size record in a ring of 64 in
 * host-shared global memory (its offset in configuration word 0x454, and the data block
 * of registry entry 4369). Callable from any context; nothing here allocates or blocks. */
#ifndef ZPR_VTMSG_H
#define ZPR_VTMSG_H

#include <stdarg.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { MSG_CLASS_LOG = 0, MSG_CLASS_INFO = 1, MSG_CLASS_WARNING = 2, MSG_CLASS_ERROR = 3 };
#define MSG_DIALOG_DEFAULT 0xFFFF
#define MSG_VCM_ID 4369

/* Ring layout. */
#define MSG_RING_SIZE 26896u
#define MSG_RECORD_COUNT 64u
#define MSG_RECORD_SIZE 420u
#define MSG_TEXT_SIZE 404u
#define MSG_TEXT_MAX 400u
#define MSG_CODE_BASE 0x10000087u
enum { MSG_MODE_BLOCKING = 0, MSG_MODE_OVERWRITE = 1 };

typedef struct msg_ring_header {
  volatile uint32_t mode;
  volatile uint32_t record_count;
  volatile uint32_t text_size;
  volatile uint32_t message_counter;
} msg_ring_header;

typedef struct msg_record {
  volatile uint32_t counter_begin;
  volatile uint32_t code;
  volatile uint32_t number;
  volatile uint32_t counter_end;
  volatile char text[MSG_TEXT_SIZE];
} msg_record;

typedef int (*msg_error_hook_fn)(int module, int number);
typedef int (*msg_debug_hook_fn)(int message_class, int dialog, int module, int number, const char *text);

void msg_init(void);
msg_ring_header *msg_ring(void); /* null before msg_init */

void msg_set(int message_class, int dialog, int module, int number, const char *text);
void msg_info_set(int module, int number, const char *text);
void msg_warning_set(int module, int number, const char *text);
void msg_error_set(int module, int number, const char *text);

/* The result is the length of the caller's formatted text as stored in the 1024-byte
 * buffer, without the time prefix. */
int msg_printf(int message_class, int dialog, int module, int number, const char *format, ...)
    __attribute__((format(printf, 5, 6)));
int msg_info_printf(int module, int number, const char *format, ...) __attribute__((format(printf, 3, 4)));
int msg_warning_printf(int module, int number, const char *format, ...) __attribute__((format(printf, 3, 4)));
int msg_error_printf(int module, int number, const char *format, ...) __attribute__((format(printf, 3, 4)));
int msg_do_printf(int message_class, int dialog, int module, int number, const char *format, va_list args);

void msg_default_dialog_set(int message_class, int preset);
void msg_mode_set(int mode);
void msg_reset(void);
void msg_error_clear(void);
int msg_last_error_number(void);
int msg_last_error_submodule(void);
msg_error_hook_fn msg_error_hook_set(msg_error_hook_fn hook);
msg_debug_hook_fn msg_debug_hook_set(msg_debug_hook_fn hook);
int msg_timestamp_mode_set(int on);
int msg_timestamp_format_set(int digits, const char *separator);

/* A copy of every stored message goes to the process's standard error (on by default),
 * so that a person running a board sees it; returns the previous setting. */
int msg_echo_set(int on);

#ifdef __cplusplus
}
#endif
#endif

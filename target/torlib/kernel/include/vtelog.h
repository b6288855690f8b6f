/* Event log: 28-byte event records in two local buffers of 128, copied by the background
 * service into two host buffers in global memory; the host picks the categories and asks
 * for buffer switches through the information block (data of registry entry 4377).
 * Addresses in host-visible records are 32-bit board addresses. */
#ifndef ZPR_VTELOG_H
#define ZPR_VTELOG_H

#include <stdint.h>

#include "vtstd.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ELOG_VCM_ID 4377
#define ELOG_RECORDS 128u
#define ELOG_DISPLAY_NAME_SIZE 32u
#define ELOG_SHORT_NAME_SIZE 4u

typedef struct elog_event_struct {
  volatile uint32_t sequence;
  volatile uint32_t ts_macro;
  volatile uint32_t ts_micro;
  volatile uint32_t event_code;
  volatile uint32_t data1;
  volatile uint32_t data2;
  volatile uint32_t sequence_end;
} elog_event_struct;

typedef struct elog_info_struct {
  volatile uint32_t first_buffer;
  volatile uint32_t records_per_buffer;
  volatile uint32_t display_table;
  volatile uint32_t display_count;
  volatile uint32_t event_table;
  volatile uint32_t event_count;
  volatile uint32_t display_name_size;
  volatile uint32_t short_name_size;
  volatile uint32_t host_buffer0;
  volatile uint32_t host_buffer1;
  volatile uint32_t active_buffer;
  volatile uint32_t switch_request;
  volatile uint32_t category;
  volatile uint32_t category_changed; /* bit 0: the board changed it; bit 1: the host did */
} elog_info_struct;

typedef struct elog_display_struct {
  volatile char name[ELOG_DISPLAY_NAME_SIZE];
} elog_display_struct;

typedef struct elog_event_description {
  volatile uint32_t event_id;
  volatile uint32_t display;
  volatile uint32_t type;
  volatile uint32_t size;
  volatile uint32_t user_word;
  volatile char short_name[ELOG_SHORT_NAME_SIZE];
} elog_event_description;

int elog_init(void); /* 0, or 1 when the module was set up already */
elog_info_struct *elog_info(void);
int elog_buffer_mode_set(int mode);                       /* 0 ring, else stop when full; the previous mode */
int elog_define_display(const char *name);                /* index, or -1 */
int elog_set_display_label(int index, const char *label); /* 0, or 2 */
int elog_describe_event(uint32_t event_id, uint32_t display, uint32_t type, uint32_t size, uint32_t user_word,
                        const char *short_name); /* 0, 2 bad display, 3 no memory */
void elog_category_write(uint32_t mask);
void elog_category_set(uint32_t bits);
void elog_category_reset(uint32_t bits);
void elog_service(void);

/* One event, from any context: logged when its code shares a bit with the category. */
void elog_event(uint32_t event_code, uint32_t data1, uint32_t data2);
/* The same with the record's time stamp given (a run's end as its scheduler took it); null
 * reads the time now. */
void elog_event_stamped(uint32_t event_code, uint32_t data1, uint32_t data2, const ts_timestamp_struct *time);

/* The category being logged, for callers on a hot path that skip the call for an event
 * nobody logs (elog_event looks again). */
extern volatile uint32_t elog_categories;
static inline int elog_wanted(uint32_t event_code) { return (elog_categories & event_code) != 0; }

#ifdef __cplusplus
}
#endif
#endif

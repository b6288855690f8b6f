/* Host services: programs (service tables) that host tools load into service slots over
 * the master-command queue, run by the interpreter whenever the application serves the
 * slot. Slot 1 is served once per model step from the timer task, slot 0 by the
 * background loops. The slot table is host-visible (configuration word 0x274). */
#ifndef ZPR_HOSTSVC_H
#define ZPR_HOSTSVC_H

#include <stdint.h>

#include "vtstd.h"

#ifdef __cplusplus
extern "C" {
#endif

#define HSVC_VCM_ID 4371
#define HSVC_SLOTS 32
#define HSVC_INSTANCES 8
#define HSVC_FUNCTIONS 79 /* 0 ends a program; 1..78 */

/* Load and removal results (negative codes of the acknowledge's high half). */
enum {
  HSVC_SLOT_INVALID = -1, /* slot out of range, or nothing in it */
  HSVC_SLOT_FULL = -2,    /* eight programs already, or the instance is not in the chain */
  HSVC_NO_MEMORY = -3,
  HSVC_SLOT_NOT_SERVED = -4,
  HSVC_BAD_ADDRESS = -5 /* the program's source is not board memory */
};

typedef struct hsvc_host_service_struct {
  volatile uint32_t flags;                     /* bit n: slot n has been served */
  volatile uint32_t slot_count;                /* 32 */
  volatile uint32_t instances_per_slot;        /* 8 */
  volatile uint32_t instance_list[HSVC_SLOTS]; /* board address of the slot's records */
  volatile int32_t first_instance[HSVC_SLOTS]; /* -1 when empty */
  volatile uint32_t instance_count[HSVC_SLOTS];
} hsvc_host_service_struct;

typedef struct hsvc_instance_struct {
  volatile uint32_t program;      /* board address; 0 = free */
  volatile int32_t next_instance; /* -1 at the end of the chain */
  volatile int32_t host_id;       /* acknowledge index of the load; -1 never used, 0 freed */
} hsvc_instance_struct;

extern hsvc_host_service_struct HostServiceStruct;

/* A table function: the reference to the program position (it moves it past its entry,
 * or to the end word to end the run) and the time stamp given to the interpreter. */
typedef void (*hsvc_function)(uint32_t **position, const ts_timestamp_struct *time_stamp);
extern hsvc_function hsvc_function_table[HSVC_FUNCTIONS];

extern ts_timestamp_struct hsvc_ts_hsvc_hard_time; /* board time at the last stamped call */
extern ts_timestamp_struct hsvc_ts_hsvc_soft_time; /* the stamp that call was given */

int hsvc_init_hostsvc(void); /* 0; 1 when already done */
void hsvc_init_function_table(void);
/* Serving a slot: set its bit in HostServiceStruct.flags, then call this. */
void hsvc_service_interpreter(uint32_t slot, const ts_timestamp_struct *time_stamp);
/* The whole service: the bit, and with several processors the trigger dispatch around the run. */
void hsvc_serve_slot(uint32_t slot, const ts_timestamp_struct *time_stamp);
void hsvc_call_svc_fcn(uint32_t **position, const ts_timestamp_struct *time_stamp);
/* Inside a run: the words of the program being run (1); 0 outside any run. */
int hsvc_running_program(const uint32_t **start, const uint32_t **end);

/* Slot chains, changed by the master-command server in the background only: a record is
 * complete before it is linked and unlinked before its program is freed, so the
 * interpreter may run the chain from an interrupt at any point. */
int hsvc_program_add(uint32_t slot, uint32_t source, uint32_t bytes, int32_t host_id, uint32_t *instance);
int hsvc_program_remove(uint32_t slot, uint32_t instance);
void hsvc_slot_clear(uint32_t slot);
hsvc_instance_struct *hsvc_instance(uint32_t slot, uint32_t instance); /* null out of range */

/* Trigger routing of the multiprocessor trigger module, called once by the start-up. */
void hsvc_init_trigger_dispatching(int cpu_count, int own_id, const int32_t *connections);

#ifdef __cplusplus
}
#endif
#endif

/* Entry points of the data acquisition service (target/torlib/host) that the frame and
 * the generated model code call. */
#ifndef MBI_DAQ_H
#define MBI_DAQ_H

#include "vtstd.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The manager, created on the first call; the frame's arguments are ignored. */
void *VtDaq_Init(int unused1, int unused2, int unused3);
/* One model step of DAQ service `service` with the step's time stamp (null: nothing). */
int VtDaq_Service(int unused1, int unused2, int service, const ts_timestamp_struct *time_stamp);
int VtDaq_Background(int unused);
/* What the frame's loop runs besides the drain; the drain runs it between its passes. */
void VtDaq_SetBackgroundJobs(void (*jobs)(void));

#ifdef __cplusplus
}
#endif
#endif

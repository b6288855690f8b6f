/* Entry points of the data acquisition service that the frame and the generated model
 * code call. Until the service itself is linked, the documented stand-ins of
 * src/mbi_daq_standin.c answer: no manager, no lists, nothing to serve. */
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

#ifdef __cplusplus
}
#endif
#endif

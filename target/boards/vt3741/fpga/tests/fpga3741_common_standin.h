/* Test images' stand-in for the common messages, registry and background hooks. */
#ifndef ZPR_FPGA3741_COMMON_STANDIN_H
#define ZPR_FPGA3741_COMMON_STANDIN_H

#include "background.h"
#include "vtmsg.h"
#include "vtvcm.h"

#ifdef __cplusplus
extern "C" {
#endif

#define STANDIN_MSG_LOG 128
struct standin_msg {
  int message_class, module, number;
  char text[528];
};
/* Copies the oldest held messages first and returns how many were copied. */
unsigned standin_msg_log(struct standin_msg *out, unsigned max);
void standin_msg_clear(void);
const vcm_module_descriptor_struct *standin_vcm_parent(const vcm_module_descriptor_struct *e);
/* Frees the registered data blocks too, so pointers to them end here. */
void standin_vcm_clear(void);
void standin_background_clear(void);

#ifdef __cplusplus
}
#endif
#endif

/* Master/slave channels over a board's burst port (address register at +8, auto-
 * incrementing data register at +4 of the register block that is the channel's user
 * word), on the channel sets of vtmcom_init. Results are those of the word forms. */
#ifndef ZPR_VTMCOM_FXPB_H
#define ZPR_VTMCOM_FXPB_H

#include "vtmcom.h"

#ifdef __cplusplus
extern "C" {
#endif

void vtmcom_fxpb_autoinc_write(uint32_t port, uint32_t start, uint32_t n, const uint32_t *words);
void vtmcom_fxpb_autoinc_write_var(uint32_t port, uint32_t start, uint32_t n, const uint32_t *words);
uint32_t vtmcom_fxpb_buffer_space(vtmcom_channel_struct *ch);
int vtmcom_fxpb_send(vtmcom_set set, uint32_t channel, uint32_t command, uint32_t n, const uint32_t *args);
int vtmcom_fxpb_var_send(vtmcom_set set, uint32_t channel, uint32_t command, uint32_t n, const uint32_t *words);
int vtmcom_fxpb_execute_data(vtmcom_set set, uint32_t channel, int32_t entry, const uint32_t *words);
int vtmcom_fxpb_data_update(vtmcom_channel_struct *ch);
int vtmcom_fxpb_vardata_update(vtmcom_channel_struct *ch);
int vtmcom_fxpb_data_read(vtmcom_set set, uint32_t channel, int32_t entry, uint32_t *dst);
int vtmcom_fxpb_data_read_varlen(vtmcom_set set, uint32_t channel, int32_t entry, uint32_t *dst);
int vtmcom_fxpb_get_entry_varlen(vtmcom_set set, uint32_t channel, uint32_t capacity, uint32_t *dst,
                                 int32_t *entry_out);

#ifdef __cplusplus
}
#endif
#endif

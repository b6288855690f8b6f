/* What the server's two sources share: receiving a command's arguments (a failure is
 * warned, the rest of the request drained and the command answered with -8209) and
 * sending a reply (a failure is warned). */
#ifndef VTZPRRPCSERVER_INTERNAL_H
#define VTZPRRPCSERVER_INTERNAL_H

#include "serdes.h"
#include "vtzprrpcserver.h"

/* 0, or the receive's code after the refusal; `failure` is the warning's format, with
 * one %d for that code. */
int vtzpr_rpc_receive(mpipe_struct *pipe, uint32_t command_id, int warning_number, const char *failure,
                      const char *format, ...);
/* 0, or the send's code after the warning (format with one %d). */
int vtzpr_rpc_reply(mpipe_struct *pipe, int warning_number, const char *failure, const char *format, ...);
/* The block of a received "%r" as text: terminated at its length (the block has room). */
const char *vtzpr_rpc_text(byte_array_t *block);
void vtzpr_rpc_release(byte_array_t *block);

#endif

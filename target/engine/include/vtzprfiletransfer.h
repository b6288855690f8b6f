/* Files over the global control pipe: after a command has announced a file's size, the
 * host writes the bytes as plain queue messages of at most 64000 bytes, and the engine
 * collects them into one buffer, one message per background pass. */
#ifndef VTZPRFILETRANSFER_H
#define VTZPRFILETRANSFER_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VTZPR_TRANSFER_CHUNK_MAX 64000u
/* The largest file a command may announce; larger sizes are refused unread. */
#define VTZPR_TRANSFER_FILE_MAX 0x04000000u

/* Takes the data of a transfer that has no buffer, so the pipe is still drained. */
extern uint8_t vtzpr_mpipe_receive_file_dummy_buffer[VTZPR_TRANSFER_CHUNK_MAX];

/* 1 when `length` is a size a command may announce. */
int vtzpr_transfer_length_ok(int32_t length);

/* One step of the transfer of `length` bytes. 1 while in progress; 0 when complete (*out
 * then holds length + 4 bytes from vtzpr_malloc, the file followed by zeros, owned by the
 * caller); -8200 when no buffer could be had (the data were drained, *out is null); -1
 * after a receive error or for a length that is refused (*out: the partly filled buffer,
 * or null). The first step only allocates, unless the length is 0. */
int vtzpr_mpipe_receive_file_state_machine(int32_t length, uint8_t **out);

/* Ends a transfer in progress and releases its buffer (the server's reset). */
void vtzpr_mpipe_receive_file_abort(void);

/* Tests: the buffer allocation (null restores vtzpr_malloc). */
void vtzpr_mpipe_set_file_allocator(void *(*allocate)(size_t size));

#ifdef __cplusplus
}
#endif
#endif

/* The output modules that take the place of sys.stdout and sys.stderr.
 *
 * torlib_stdout: what a sequence writes becomes messages on its "Standard Out" pipe. A
 * message holds everything the sequence wrote from one write of exactly "\n" to the
 * next (print ends every line with such a write) and is cut with "~" at its limit. Each
 * sequence collects its own message; completed messages wait in one list in the order
 * they were completed, and the background sends one per pass.
 *
 * torlib_stderr: text collects in one line buffer for all sequences and goes to the
 * message ring as warnings, line by line, whenever a write holds a newline. */
#ifndef VTZPRSTDOUT_H
#define VTZPRSTDOUT_H

#include <stddef.h>
#include <stdint.h>

#include "zpy_interp.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Characters of a standard-output message before the "~" that marks a cut one. */
#define VTZPR_STDOUT_TEXT_MAX 4087u
/* The standard-error line buffer: 4095 characters at most, 4096 marks it full. */
#define VTZPR_STDERR_BUFFER_SIZE 4096u
/* Message-ring texts: pieces of at most this many characters. */
#define VTZPR_OUTPUT_PIECE_MAX 400u

/* The modules, built at every interpreter start (new references, or null with an
 * exception). The start also drops every standard-output message still waiting: the
 * sequences they came from did not survive the restart. */
PyObject *inittorlib_stdout(void);
PyObject *inittorlib_stderr(void);

/* Background, once per pass: sends at most one completed standard-output message. */
void vtzpr_send_stdout(void);

/* Shared by both modules: a text as messages of the given class, split at every
 * newline into pieces of at most 400 characters (empty pieces are not posted); the
 * longest prefix of at most n of total bytes that does not end inside a UTF-8
 * character. */
void vtzpr_output_post_lines(int cls, const char *text, size_t length);
size_t vtzpr_utf8_prefix(const char *text, size_t n, size_t total);

/* Messages waiting to be sent, and messages still collecting (diagnostics, tests). */
size_t vtzpr_stdout_pending(void);
size_t vtzpr_stdout_collecting(void);

/* Whose output a message is: the sequence's registry entry (its handle) and how often
 * that entry has been given to a sequence. A message whose owner is gone (removed, or
 * reset) is dropped instead of sent: its entry and pipe may belong to a newer sequence. */
struct vtzpr_sequence;
typedef struct vtzpr_stdout_owner {
  const struct vtzpr_sequence *record; /* compared only, never read through */
  uint32_t handle, generation;
} vtzpr_stdout_owner;
void vtzpr_stdout_owner_of(const struct vtzpr_sequence *sequence, vtzpr_stdout_owner *owner);
int vtzpr_stdout_owner_alive(const vtzpr_stdout_owner *owner);

#ifdef __cplusplus
}
#endif
#endif

/* Host calls: a sequence yields a hostcall.Hostcall object to its scheduler and waits,
 * without blocking the model, until the host has answered the pickled request sent on the
 * engine's "HostCalls" pipe. Each sequence's calls are answered one after the other; the
 * command server moves requests and replies once per background pass. */
#ifndef VTZPRHOSTCALL_H
#define VTZPRHOSTCALL_H

#include <stdint.h>

#include "zpy_interp.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Reply statuses. */
enum {
  VTZPR_HOSTCALL_OK = 0,
  VTZPR_HOSTCALL_NO_SCRIPT = 33000,      /* no host script connected */
  VTZPR_HOSTCALL_HOST_EXCEPTION = 33001, /* the host function raised; the reply is its text */
};

/* Nonzero: calls are answered on the board with their own arguments (tests only). */
extern volatile unsigned vtzpr_hostcall_loopback_mode;

/* The module, built at every interpreter start (a new reference, or null with an
 * exception); the start forgets the previous interpreter's objects first. */
PyObject *inithostcall(void);
/* Forgets the module's interpreter objects without releasing them (their interpreter is
 * gone or going). */
void vtzpr_hostcall_reset(void);

/* Background, once per pass: sends the head request of every running or paused sequence
 * that has one waiting, then takes at most one reply. */
void vtzpr_process_hostcalls(void);

#ifdef __cplusplus
}
#endif
#endif

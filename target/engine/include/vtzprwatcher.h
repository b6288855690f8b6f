/* The built-in module watcherlib: a condition over model variables ("a > 1 -> posedge(b,
 * 0.5)") compiled once into a postfix program, and iterators that evaluate it once per
 * model step, yield None while it does not hold and end in the step in which it holds.
 * The stimulus library ends segments with them. */
#ifndef VTZPRWATCHER_H
#define VTZPRWATCHER_H

#include "zpy_interp.h"

#ifdef __cplusplus
extern "C" {
#endif

/* 1 when o is a watcher iterator of this interpreter's module (or of a subtype). */
int vtzpr_watcherlib_iterator_check(PyObject *o);
/* Back to the first stage with the time-out clock at 0: 0, or -1 when o is no watcher
 * iterator. */
int vtzpr_watcherlib_watcher_reset(PyObject *o);
/* The tolerance of time-outs and segment ends: 1e-5 s, or half a step when the step is
 * shorter than 2e-5 s (a fixed 1e-5 would end them a step early). */
double vtzpr_watcherlib_time_tolerance(void);

/* Module start (the engine's slot `watcherlib`): a new module object, or null. */
PyObject *initwatcherlib(void);

#ifdef __cplusplus
}
#endif
#endif

/* The built-in module stimuluslib: segments (constant, idle, sine, saw, pulse, ramps,
 * exponential, noise, data-stream replay) that yield one value per model step, their
 * sums, products and repetitions, and signals that write a segment list's values into a
 * model variable. Time inside a segment advances by the model step size per value. */
#ifndef VTZPRSTIMULUS_H
#define VTZPRSTIMULUS_H

#include "zpy_interp.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Puts any segment back to its start state (other objects: a report, nothing done). */
void vtzpr_stimuluslib_segment_reset(PyObject *segment);

/* Module start (the engine's slot `stimuluslib`): a new module object, or null. */
PyObject *initstimuluslib(void);

#ifdef __cplusplus
}
#endif
#endif

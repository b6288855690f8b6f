/* Model pipt1: the two-processor demo in one image for two cores of a board, the PI
 * controller on core 0 (the master) and the lag on core 1 (the slave). */
#ifndef PIPT1_H
#define PIPT1_H

#include "../pi/pi.h"
#include "../pt1/pt1.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The two models' records have one layout; the frame sees the one of its core's role. */
typedef RT_MODEL_pi RT_MODEL_pipt1;

RT_MODEL_pipt1 *pipt1(void);

#ifdef __cplusplus
}
#endif
#endif

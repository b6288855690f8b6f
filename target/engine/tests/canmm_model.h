#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CANMM_RECORD 112
#define CANMM_A_SLOTS 2
#define CANMM_B_SLOTS 3

extern uint8_t canmm_a_tx[], canmm_a_rx[], canmm_a_count;
extern uint8_t canmm_b_tx[], canmm_b_rx[], canmm_b_count;

/* One model step of a controller's block at model time `now`. */
void canmm_loopback_step(uint8_t *tx, uint8_t *rx, int slots, double now);

#ifdef __cplusplus
}
#endif

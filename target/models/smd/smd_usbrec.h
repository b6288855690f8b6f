/* The custom code of smd's USB flight-recorder blocks (the VT3741's variant of the model):
 * the recorder is set up and the plant's three outputs are entered at the model's start,
 * and each step writes them. */
#ifndef SMD_USBREC_H
#define SMD_USBREC_H

#include <stdint.h>

/* The recorder's ids of Position, Velocity and Acceleration (0 while not entered). */
extern uint16_t smd_usbrec_ids[3];

void smd_usbrec_start(void);
void smd_usbrec_outputs(void);

#define SMD_CUSTOM_START() smd_usbrec_start()
#define SMD_CUSTOM_OUTPUTS() smd_usbrec_outputs()

#endif

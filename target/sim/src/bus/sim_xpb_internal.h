/* The base module's per-board object and the bus, as the boot sets them up. */
#ifndef ZPR_SIM_XPB_INTERNAL_H
#define ZPR_SIM_XPB_INTERNAL_H

#include <stdint.h>

/* Preinit, right after board memory: the per-board object at its fixed address. */
void sim_basemod_setup(char **envp);
/* Boot, after the firmware's configuration block and registry: the bus windows, the
 * core count and the registry entries the base module prepares (slot list, link entry). */
void sim_xpb_start(void);
/* Serial ports of the boards in the bus slots (sim_xpb_serial.c). */
void sim_xpb_serial_start(void);
/* A slot register word as its board answers it: its model's, else the plain word (not logged). */
uint32_t sim_xpb_board_word(unsigned slot, uint32_t reg);
void sim_scanner_firmware(void);
/* Models of the HIL board VT6230 and the ADC board VT6204 in the described slots. */
void sim_xpb_hil_start(void);
/* Models of the VT6522, VT6523, VT6475 and VT583 in the described slots (sim_xpb_fpga.c). */
void sim_xpb_fpga_start(void);

#endif

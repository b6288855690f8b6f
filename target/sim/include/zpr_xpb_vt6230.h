/* Model of the engine HIL board VT6230 behind its slot's 8 MiB fast window: board memory
 * (tables, DSP memory, semaphores) as plain words, the register block at 0x200000 with the
 * behaviour the driver relies on, the serial port's UART at register 0x2A0 passed to the
 * slot's 16550, and a stand-in for the slave DSP's application:
 *   - when mode bit 28 (DSP running) is set, the DSP replaces the start marker in its error
 *     word 0x3FFE by 0 after a set number of reads of that word (never when -1);
 *   - it holds a semaphore for a set number of the master's reads (forever when -1); a held
 *     semaphore reads with bits 16-31 set;
 *   - its speed counters (words 0x3FFB-0x3FFD) count at 20 MHz for the share of board
 *     time each part runs (0 unless set), plus what the test adds.
 * The ADC reads busy (register 0x28 bit 31) for a set number of reads after each start;
 * while mode bit 3 is set the angle unit moves at the velocity register's speed on the
 * board clock, and the position register, the samples, window bits and position
 * interrupts follow its step (each cam's samples delayed by its phase in register 0x38); the event FIFOs (0x20 ignition, 0x24 injection) pop one queued word per read, 0x80000000
 * when empty; bit I/O reads the inputs in bits 16-31 over the outputs last written. */
#ifndef ZPR_XPB_VT6230_H
#define ZPR_XPB_VT6230_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SIM_VT6230_REGS 0x200000u   /* byte offset of the register block */
#define SIM_VT6230_DSP 0x180000u    /* DSP memory, 16384 words */
#define SIM_VT6230_SEM 0x1C0000u    /* semaphores 1-8 */
#define SIM_VT6230_WINDOW 0x200400u /* bytes the model answers */

/* Boards described with a VT6230 get the model at boot. Plug the model into a slot of this process (memory and registers cleared, DSP in reset,
 * start after 3 reads, ADC busy for 2 reads); 0, or -1 for a bad slot or no memory. */
int sim_vt6230_set(unsigned slot);
/* The model's words (byte offset within the window), as the board holds them; null when
 * the slot has no model. */
uint32_t *sim_vt6230_word(unsigned slot, uint32_t offset);

/* Slave DSP: reads of the error word before the application replaces the start marker
 * (-1: never); semaphore k (1-8) held for the next n reads (-1: for good, 0: free); reads of
 * semaphore k since the model was plugged; speed counters 1-3 (words 0x3FFB-0x3FFD) grow. */
void sim_vt6230_dsp_start_after(unsigned slot, int32_t reads);
void sim_vt6230_sem_hold(unsigned slot, unsigned k, int32_t reads);
/* Speed counter k (1-3) counts share (0-1) of the board time while the DSP runs. */
void sim_vt6230_dsp_busy(unsigned slot, unsigned k, double share);
uint64_t sim_vt6230_sem_reads(unsigned slot, unsigned k);
/* A DSP word whose memory cell reads back with bit 0 flipped (-1: none). */
void sim_vt6230_dsp_bad_word(unsigned slot, int32_t word);
void sim_vt6230_dsp_count(unsigned slot, uint32_t c1, uint32_t c2, uint32_t c3);

/* ADC busy for the next n reads after a start; reads of register 0x28 since plugged. */
void sim_vt6230_adc_busy_reads(unsigned slot, int32_t reads);
uint64_t sim_vt6230_adc_status_reads(unsigned slot);

/* Queues an event word into the ignition (0) or injection (1) FIFO; 0, or -1 when full
 * (the board's FIFO holds 256 words). */
int sim_vt6230_fifo_push(unsigned slot, unsigned fifo, uint32_t word);
/* Words waiting in a FIFO. */
unsigned sim_vt6230_fifo_count(unsigned slot, unsigned fifo);
/* Output states the ADC start register shows: ignition 1-8 (bits 16-23), injection 1-7
 * (bits 24-30). */
void sim_vt6230_output_states(unsigned slot, uint32_t ignition, uint32_t injection);
/* The angle unit as the pins see it now: the step, the active tables' samples at it, the
 * event windows (1-16 in bits 0-15) and the position interrupt channels (1-8 in bits 0-7)
 * that came since the last take; a pending channel raises slave request 0. 0, or -1. */
struct sim_vt6230_apu_view {
  uint32_t step;
  int8_t crank, cam1, cam2;
  uint16_t windows;
  uint8_t positions;
};
int sim_vt6230_apu_view(unsigned slot, struct sim_vt6230_apu_view *v);
uint32_t sim_vt6230_position_take(unsigned slot);
/* The slot's pins page (zpr_vt6230_pins_abi.h), the slot's page of the board's object,
 * cleared when the model is plugged (at boot also named in the board's directory entry);
 * null without one. The outputs go to it; ADC results, bit inputs, timing inputs and pulse
 * scripts come from it while it is marked in use. Publish writes the angle unit's view. */
struct zpr_vt6230_pins;
struct zpr_vt6230_pins *sim_vt6230_pins(unsigned slot);
void sim_vt6230_pins_publish(unsigned slot);
/* Bit inputs (16 bits). */
void sim_vt6230_bit_inputs(unsigned slot, uint32_t bits);

#ifdef __cplusplus
}
#endif
#endif

/* Angle processing unit of the VT6230: one working cycle of 720 degrees (4 pi rad) in
 * 8192 steps; crank and cam wave tables, event windows and position interrupts. Writers of
 * the angle tables and the position refuse to work while the APU runs (102). */
#ifndef ZPR_VT6230_APU_H
#define ZPR_VT6230_APU_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VT6230_STEPS 8192
#define VT6230_CYCLE_RAD 12.566370616

extern const int32_t *vt6230_wavetbl_data;

/* The step of an angle in radians (not reduced to one cycle). */
int32_t vt6230_angle_step(double rad);

void vt6230_apu_start(uint32_t base);
void vt6230_apu_stop(uint32_t base);
void vt6230_apu_position_write(uint32_t base, double rad);
void vt6230_apu_position_read(uint32_t base, double *rad);
void vt6230_apu_velocity_write(uint32_t base, double rad_per_s);
void vt6230_crank_output_ampl_set(uint32_t base, double volts);
void vt6230_cam_output_ampl_set(uint32_t base, int cam, double volts);
void vt6230_cam_phase_write(uint32_t base, int cam, double rad);
void vt6230_cam_phase_read(uint32_t base, int cam, double *rad);
void vt6230_crank_table_select(uint32_t base, int table);
void vt6230_cam_table_select(uint32_t base, int cam, int table);
void vt6230_crank_table_load(uint32_t base, int table, const int32_t *samples);
void vt6230_cam_table_load(uint32_t base, int cam, int table, const int32_t *samples);
void vt6230_event_window_set(uint32_t base, int window, double start, double end);
void vt6230_int_position_set(uint32_t base, int channel, int count, const double *angles);

#ifdef __cplusplus
}
#endif
#endif

/* The VT3615's link module: its names of the link driver, the inter-processor interrupts
 * and the multiprocessor start of the common link code (vtvl.h, vtvl_mp.h), each the
 * common entry point of the same name without the board's prefix under a second symbol
 * (VTVL_ENTRY in the source that defines it). All four ports are physical; there are no
 * virtual links between cores. */
#ifndef ZPR_VTVL3615_H
#define ZPR_VTVL3615_H

#include <stdint.h>

#include "vtvl.h"
#include "vtvl_mp.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Data path. */
extern __typeof__(vtvl_write32) vt3615_vl_write32;
extern __typeof__(vtvl_read32) vt3615_vl_read32;
extern __typeof__(vtvl_write32_and_switch) vt3615_vl_write32_and_switch;
extern __typeof__(vtvl_write64) vt3615_vl_write64;
extern __typeof__(vtvl_read64) vt3615_vl_read64;
extern __typeof__(vtvl_block_write) vt3615_vl_block_write;
extern __typeof__(vtvl_block_read) vt3615_vl_block_read;
extern __typeof__(vtvl_write_buffer_switch) vt3615_vl_write_buffer_switch;
extern __typeof__(vtvl_read_buffer_switch) vt3615_vl_read_buffer_switch;
extern __typeof__(vtvl_read_buffer_is_updated) vt3615_vl_read_buffer_is_updated;
extern __typeof__(vtvl_opto_signal_detect) vt3615_vl_opto_signal_detect;
extern __typeof__(vtvl_module_present) vt3615_vl_module_present;

/* Initialisation. */
extern __typeof__(vtvl_init) vt3615_vl_init;
extern __typeof__(vtvl_ipi_init) vt3615_ipi_init;

/* Scanner. */
extern __typeof__(vtvl_scanner_init) vt3615_vl_scanner_init;
extern __typeof__(vtvl_background_scan) vt3615_vl_background_scan;
extern __typeof__(vtvl_initialized) vt3615_vl_initialized;
extern __typeof__(vtvl_bg_unsync_time_set) vt3615_vl_bg_unsync_time_set;
extern __typeof__(vtvl_scan) vt3615_vl_scan;
extern __typeof__(vtvl_synchronized) vt3615_vl_synchronized;

/* Inter-processor interrupts and link sub-interrupts. */
extern __typeof__(vtvl_ipi_interrupt) vt3615_ipi_interrupt;
extern __typeof__(vtvl_ipi_configure) vt3615_ipi_configure;
extern __typeof__(vtvl_ipi_enable) vt3615_ipi_enable;
extern __typeof__(vtvl_ipi_disable) vt3615_ipi_disable;
extern __typeof__(vtvl_ipi_acknowledge) vt3615_ipi_acknowledge;
extern __typeof__(vtvl_ipi_mask_set) vt3615_ipi_mask_set;
extern __typeof__(vtvl_ipi_mask_get) vt3615_ipi_mask_get;
extern __typeof__(vtvl_ipi_enable_bm) vt3615_ipi_enable_bm;
extern __typeof__(vtvl_ipi_disable_bm) vt3615_ipi_disable_bm;
extern __typeof__(vtvl_ipi_sint_max_snd_set) vt3615_ipi_sint_max_snd_set;
extern __typeof__(vtvl_ipi_sint_max_rcv_set) vt3615_ipi_sint_max_rcv_set;
extern __typeof__(vtvl_ipi_sint_acknowledge) vt3615_ipi_sint_acknowledge;
extern __typeof__(vtvl_ipi_sint_decode) vt3615_ipi_sint_decode;
extern __typeof__(vtvl_ipi_install_handler) vt3615_ipi_install_handler;

/* Multiprocessor start. */
extern __typeof__(vtvl_mp_optional_cpu_reduce) vt3615_mp_optional_cpu_reduce;
extern __typeof__(vtvl_mp_init) vt3615_mp_init;
extern __typeof__(vtvl_mp_xc_init) vt3615_mp_xc_init;
extern __typeof__(vtvl_mp_gl_synchronize) vt3615_mp_gl_synchronize;
extern __typeof__(vtvl_mp_synchronize) vt3615_mp_synchronize;
extern __typeof__(vtvl_mp_global_srt_init) vt3615_mp_global_srt_init;
extern __typeof__(vtvl_mp_route_mat) vt3615_mp_route_mat;
extern __typeof__(vtvl_mp_route_syncin) vt3615_mp_route_syncin;
extern __typeof__(vtvl_mp_route_syncout) vt3615_mp_route_syncout;

/* The kernel's tick offset added to the time base's lower word (link and barrier times). */
extern volatile uint32_t tic_absolute_count;

#ifdef __cplusplus
}
#endif

#endif

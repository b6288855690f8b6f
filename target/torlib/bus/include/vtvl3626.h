/* The VT3626's names of the link driver, the inter-processor interrupts and the
 * multiprocessor start (vtvl.h, vtvl_mp.h): each is the common entry point or variable of
 * the same name without the board's prefix, under a second symbol (VTVL_ENTRY in the
 * source that defines it). */
#ifndef ZPR_VTVL3626_H
#define ZPR_VTVL3626_H

#include <stdint.h>

#include "vtvl.h"
#include "vtvl_mp.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Data path. */
extern __typeof__(vtvl_write32) vt3626_vl_write32;
/* __typeof__ takes only the type of the common declaration and evaluates nothing, so a prototype
   changed in vtvl.h or vtvl_mp.h changes here with it. The common name must already be declared at
   this point, which is why both headers are included first. */
extern __typeof__(vtvl_read32) vt3626_vl_read32;
extern __typeof__(vtvl_write32_and_switch) vt3626_vl_write32_and_switch;
extern __typeof__(vtvl_write64) vt3626_vl_write64;
extern __typeof__(vtvl_read64) vt3626_vl_read64;
extern __typeof__(vtvl_block_write) vt3626_vl_block_write;
extern __typeof__(vtvl_block_read) vt3626_vl_block_read;
extern __typeof__(vtvl_write_buffer_switch) vt3626_vl_write_buffer_switch;
extern __typeof__(vtvl_read_buffer_switch) vt3626_vl_read_buffer_switch;
extern __typeof__(vtvl_read_buffer_is_updated) vt3626_vl_read_buffer_is_updated;
extern __typeof__(vtvl_opto_signal_detect) vt3626_vl_opto_signal_detect;
extern __typeof__(vtvl_module_present) vt3626_vl_module_present;

/* Initialisation. */
extern __typeof__(vtvl_init) vt3626_vl_init;
/* Interrupt names drop the vl part: vtvl_ipi_init becomes vt3626_ipi_init. This one is not in
   VTVL_BOARD_IPI_ENTRIES, so that list does not bind it. */
extern __typeof__(vtvl_ipi_init) vt3626_ipi_init;

/* Scanner. */
extern __typeof__(vtvl_svc_ptr) vt3626_vl_svc_ptr;
/* Each scanner name needs its pair in VTVL_BOARD_SCAN_ENTRIES (vtvl_board.h). A declaration alone
   still compiles, but a caller then fails at link time with an undefined symbol. */
extern __typeof__(vtvl_scanner_init) vt3626_vl_scanner_init;
extern __typeof__(vtvl_background_scan) vt3626_vl_background_scan;
extern __typeof__(vtvl_initialized) vt3626_vl_initialized;
extern __typeof__(vtvl_bg_unsync_time_set) vt3626_vl_bg_unsync_time_set;
extern __typeof__(vtvl_scan) vt3626_vl_scan;
extern __typeof__(vtvl_synchronized) vt3626_vl_synchronized;

/* Inter-processor interrupts and link sub-interrupts. */
extern __typeof__(vtvl_ipi_interrupt) vt3626_ipi_interrupt;
/* The names of this group, from vt3626_ipi_interrupt to vt3626_ipi_install_handler, are paired in
   VTVL_BOARD_IPI_ENTRIES; add or rename in both places together. */
extern __typeof__(vtvl_ipi_configure) vt3626_ipi_configure;
extern __typeof__(vtvl_ipi_enable) vt3626_ipi_enable;
extern __typeof__(vtvl_ipi_disable) vt3626_ipi_disable;
extern __typeof__(vtvl_ipi_acknowledge) vt3626_ipi_acknowledge;
extern __typeof__(vtvl_ipi_mask_set) vt3626_ipi_mask_set;
extern __typeof__(vtvl_ipi_mask_get) vt3626_ipi_mask_get;
extern __typeof__(vtvl_ipi_enable_bm) vt3626_ipi_enable_bm;
extern __typeof__(vtvl_ipi_disable_bm) vt3626_ipi_disable_bm;
extern __typeof__(vtvl_ipi_sint_sender) vt3626_ipi_sint_sender;
extern __typeof__(vtvl_ipi_sint_receiver) vt3626_ipi_sint_receiver;
extern __typeof__(vtvl_ipi_sint_initialized) vt3626_ipi_sint_initialized;
extern __typeof__(vtvl_ipi_sint_max_snd_set) vt3626_ipi_sint_max_snd_set;
extern __typeof__(vtvl_ipi_sint_max_rcv_set) vt3626_ipi_sint_max_rcv_set;
extern __typeof__(vtvl_ipi_sint_acknowledge) vt3626_ipi_sint_acknowledge;
extern __typeof__(vtvl_ipi_sint_decode) vt3626_ipi_sint_decode;
extern __typeof__(vtvl_ipi_install_handler) vt3626_ipi_install_handler;

/* Multiprocessor start. */
extern __typeof__(vtvl_mp_optional_cpu_reduce) vt3626_mp_optional_cpu_reduce;
/* The topology holds four pairs of ints per processor, so a count of 2 needs 16 ints. */
extern __typeof__(vtvl_mp_init) vt3626_mp_init;
/* Takes the arguments of vt3626_mp_init without the period. */
extern __typeof__(vtvl_mp_xc_init) vt3626_mp_xc_init;
extern __typeof__(vtvl_mp_gl_synchronize) vt3626_mp_gl_synchronize;
/* Takes no time limit; the variant with one, vtvl_mp_synchronize_timeout, has no board name here
   and is called by its common name. */
extern __typeof__(vtvl_mp_synchronize) vt3626_mp_synchronize;
extern __typeof__(vtvl_mp_global_srt_init) vt3626_mp_global_srt_init;
extern __typeof__(vtvl_mp_route_mat) vt3626_mp_route_mat;
extern __typeof__(vtvl_mp_route_syncin) vt3626_mp_route_syncin;
/* Last of the names paired in VTVL_BOARD_MP_ENTRIES, which must stay in step with this group. */
extern __typeof__(vtvl_mp_route_syncout) vt3626_mp_route_syncout;

#ifdef __cplusplus
}
#endif

#endif

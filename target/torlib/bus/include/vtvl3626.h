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

/* data path */
void vt3626_vl_write32(unsigned port, unsigned channel, uint32_t word, uint32_t value);
uint32_t vt3626_vl_read32(unsigned port, unsigned channel, uint32_t word);
void vt3626_vl_write32_and_switch(unsigned port, unsigned channel, uint32_t word, uint32_t value);
void vt3626_vl_write64(unsigned port, unsigned channel, uint32_t word, double value);
double vt3626_vl_read64(unsigned port, unsigned channel, uint32_t word);
void vt3626_vl_block_write(unsigned port, unsigned channel, uint32_t word, uint32_t count, const uint32_t *from,
                           uint32_t switch_last);
void vt3626_vl_block_read(unsigned port, unsigned channel, uint32_t word, uint32_t count, uint32_t *to,
                          uint32_t switch_first);
void vt3626_vl_write_buffer_switch(unsigned port, unsigned channel);
void vt3626_vl_read_buffer_switch(unsigned port, unsigned channel);
int vt3626_vl_read_buffer_is_updated(unsigned port, unsigned channel);
int vt3626_vl_opto_signal_detect(unsigned port);
int vt3626_vl_module_present(void);
/* initialisation */
int vt3626_vl_init(void);
int vt3626_ipi_init(void);
/* scanner */
extern vtvl_scanner_struct *vt3626_vl_svc_ptr;
struct vcm_module_descriptor_struct *vt3626_vl_scanner_init(int32_t parent_id);
void vt3626_vl_background_scan(void);
int vt3626_vl_initialized(unsigned port);
void vt3626_vl_bg_unsync_time_set(double seconds);
int vt3626_vl_scan(unsigned port, volatile vtvl_partner_struct *out);
int vt3626_vl_synchronized(unsigned port, volatile vtvl_partner_struct *out);
/* inter-processor interrupts */
void vt3626_ipi_interrupt(unsigned port, unsigned number);
uint32_t vt3626_ipi_configure(unsigned port, unsigned line, uint32_t mode);
void vt3626_ipi_enable(unsigned port, unsigned line);
void vt3626_ipi_disable(unsigned port, unsigned line);
void vt3626_ipi_acknowledge(unsigned port, unsigned line);
void vt3626_ipi_mask_set(unsigned port, uint32_t mask);
uint32_t vt3626_ipi_mask_get(unsigned port);
uint32_t vt3626_ipi_enable_bm(unsigned port, uint32_t bits);
uint32_t vt3626_ipi_disable_bm(unsigned port, uint32_t bits);
extern struct vtvl_ipi_sint_sender_struct vt3626_ipi_sint_sender[4];
extern struct vtvl_ipi_sint_receiver_struct vt3626_ipi_sint_receiver[4];
extern int vt3626_ipi_sint_initialized;
void vt3626_ipi_sint_max_snd_set(unsigned port, unsigned count);
void vt3626_ipi_sint_max_rcv_set(unsigned port, unsigned count);
void vt3626_ipi_sint_acknowledge(unsigned port);
int vt3626_ipi_sint_decode(unsigned port);
vtvl_ipi_handler vt3626_ipi_install_handler(unsigned port, int entry, vtvl_ipi_handler handler);
/* multiprocessor start */
void vt3626_mp_optional_cpu_reduce(int count, int *topology, int *kinds);
int vt3626_mp_init(int count, int own, const int *topology, double period, double timeout_s, int attempts);
int vt3626_mp_xc_init(int count, int own, const int *topology, double timeout_s, int attempts);
int vt3626_mp_gl_synchronize(int count, int own, const int *topology, double timeout_s, int attempts);
void vt3626_mp_synchronize(void);
void vt3626_mp_global_srt_init(double period, void (*handler)(void));
void vt3626_mp_route_mat(void);
void vt3626_mp_route_syncin(void);
void vt3626_mp_route_syncout(void);

#ifdef __cplusplus
}
#endif

#endif

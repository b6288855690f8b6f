/* Board-to-board links, inter-processor interrupts and the multiprocessor system as the
 * rest of the library uses them. Until the link driver is part of the library these are
 * their single-board forms: every port unused, one processor, no partner to talk to. */
#ifndef ZPR_VTVL_H
#define ZPR_VTVL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { VTVL_PORT_NONE = 0, VTVL_PORT_PHYSICAL = 1, VTVL_PORT_VIRTUAL = 2 };
#define VTVL_NO_WINDOW 0x7F7F6161u

struct vtvl_port {
  uint32_t window; /* board address of the port's window */
  uint32_t mode;
};
extern struct vtvl_port atVlPort[4];

/* ---- link ports and link memory ----------------------------------------------------- */

uint32_t vt3626_vl_read32(unsigned port, unsigned channel, uint32_t word); /* 0 */
void vt3626_vl_write32(unsigned port, unsigned channel, uint32_t word, uint32_t value);
void vt3626_vl_block_read(unsigned port, unsigned channel, uint32_t word, uint32_t count, uint32_t *to,
                          uint32_t flags); /* zeros */
void vt3626_vl_block_write(unsigned port, unsigned channel, uint32_t word, uint32_t count, const uint32_t *from,
                           uint32_t flags);
void vt3626_vl_read_buffer_switch(unsigned port, unsigned channel);
void vVvlWrite32(unsigned port, unsigned channel, uint32_t word, uint32_t value);
int32_t i32VvlRead32(unsigned port, unsigned channel, uint32_t word); /* 0 */
uint32_t vtvl_read_ptr_get(unsigned port, unsigned channel);          /* 0 */
uint32_t vtvl_write_ptr_get(unsigned port, unsigned channel);         /* 0 */
int vt3626_vl_init(void);                                             /* 0: no links initialised */
void vt3626_vl_scanner_init(int32_t parent_id);
void vt3626_vl_background_scan(void);
extern volatile uint32_t *vt3626_vl_svc_ptr; /* null: the links are not in use */
int vt3626_vl_module_present(void);          /* 1 on this board */
int vt3626_vl_initialized(unsigned port);    /* 0 */
void vtvl_bg_check_mode_set(int mode);
void vVvlCleanup(void);

/* ---- multiprocessor system ---------------------------------------------------------- */

extern int torlib_num_cpus;
extern int torlib_cpu_id;
extern int vtvl_mp_connections[1]; /* torlib_num_cpus x torlib_num_cpus link ports */
void vt3626_mp_optional_cpu_reduce(int count, const int *topology, const int *kinds);
int vt3626_mp_init(int count, int own, const int *topology, double period, double timeout_s, int retries);
void vt3626_mp_synchronize(void);

/* ---- inter-processor interrupts ----------------------------------------------------- */

void vt3626_ipi_interrupt(unsigned port, unsigned number);
uint32_t vt3626_ipi_configure(unsigned port, unsigned line, uint32_t value); /* previous field: 0 */
void vt3626_ipi_enable(unsigned port, unsigned line);
void vt3626_ipi_disable(unsigned port, unsigned line);
void vt3626_ipi_acknowledge(unsigned port, unsigned line);
uint32_t vt3626_ipi_enable_bm(unsigned port, uint32_t bits); /* mask: 0 */
uint32_t vt3626_ipi_disable_bm(unsigned port, uint32_t bits);
void vt3626_ipi_sint_acknowledge(unsigned port);
int vt3626_ipi_sint_decode(unsigned port); /* -1 */
void vt3626_ipi_sint_max_snd_set(unsigned port, unsigned count);
void vt3626_ipi_sint_max_rcv_set(unsigned port, unsigned count);

#ifdef __cplusplus
}
#endif
#endif

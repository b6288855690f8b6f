/* The bus link board VT583: extends the bus over up to eight ports to further bus systems,
 * whose boards appear in the processor board's slot address space. Registers named +0x20
 * are offsets from its slot-form base, +0x100060 from its fast-form base. */
#ifndef ZPR_VT583_H
#define ZPR_VT583_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VT583_ID 0xED100000u
#define VT583_PORT_INFO_WORDS 17 /* count, then up to 16 items */

int vt583_init(uint32_t base); /* 0, -1 already initialised, or the stop's code */
/* Items ((address << 3) | port | type << 7), ordered by port; word 0 the count. */
void vt583_get_port_info(uint32_t base, uint32_t info[VT583_PORT_INFO_WORDS]);
/* The board revision from its id register; the result is the minor. */
long vt583_get_board_rev(uint32_t base, long *major, long *minor);
/* The FPGA revision's three fields, highest first; the result is the last. */
long vt583_get_fpga_rev(uint32_t base, long *a, long *b, long *c);
void vt583_get_multiple_xpb_addr_boards(uint32_t base, unsigned address, char *text, unsigned size);
/* The global error byte, 0 within the interval since the last check, -1 out of memory;
 * with the stop flag an error stops the application. */
int vt583_check_error_state(uint32_t base, double interval, int stop);
uint32_t vt583_ioboard_is_slave(uint32_t base); /* 0, or the port item | link board slot << 28 */
void vt583_ioboard_cache_reset(void);           /* the next query builds the cache again */
int vt583_requery_all(void);
void vt583_check_vt36xx_fw_revision(void);
void vt583_print_board_state(uint32_t base);
void vt583_print_board_state_all(void); /* every link board of the base table */

#ifdef __cplusplus
}
#endif
#endif

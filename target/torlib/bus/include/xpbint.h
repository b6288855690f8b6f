/* Peripheral-bus interrupts: the eight bus lines handed out across cores, the slave
 * interrupt controllers (ICUs) of the I/O boards, the 128 slave handlers and the master
 * service that a line's vector runs. Base addresses may be in either form; only their
 * slot counts. A fatal error reports and exits, or, with xpbint_avoid_exit set, returns
 * XPBINT_STOPPED. */
#ifndef ZPR_XPBINT_H
#define ZPR_XPBINT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define XPBINT_STOPPED 0x12345678
#define XPBINT_LINES 8
#define XPBINT_HANDLERS 128

enum { XPBINT_NO_ICU = 0, XPBINT_ICU_PRESENT = 1, XPBINT_UNKNOWN_ID = 2, XPBINT_NO_BOARD = 3 };

typedef struct xpbint_slave_icu_info {
  int32_t state;               /* XPBINT_NO_ICU .. XPBINT_NO_BOARD */
  int32_t active;              /* a slave interrupt is set up: the ICU is programmed active */
  int32_t declared;            /* the slot holds a static line */
  int32_t line;                /* 0..7; -1 without ICU */
  int32_t line_register_index; /* word of the board's 3-bit line field, -1 none */
  int32_t line_shift;          /* its bit position, -1 none */
  uint32_t slave_mask;         /* low byte: bit n set = slave interrupt n masked */
} xpbint_slave_icu_info;

typedef void (*xpbint_handler)(void);

extern xpbint_slave_icu_info *xpbint_slave_icu_infos; /* 16, after the first use */
extern xpbint_handler *xpbint_slave_vector_table;     /* 128, index slot x 8 + slave */
extern uint32_t xpbint_slot_icu_mask;
extern uint32_t xpbint_slave_icus_enabled;
extern int xpbint_use_def_int_line;
extern int xpbint_avoid_exit;
extern volatile int32_t xpbint_lost_int_counter;
extern volatile int32_t xpbint_illegal_int_counter;
extern volatile int32_t xpbint_icu_not_responding_counter;

int xpbint_vcm_register(void); /* entry 4372 under the board library, ready */
/* State of a slot's ICU by its board type, with the line field's place. */
int xpb_board_icu_check(unsigned slot, int32_t *register_index, int32_t *shift);

int xpbint_install_slave_int_vector(uint32_t address, unsigned slave, xpbint_handler handler);
int xpbint_deinstall_slave_int_vector(uint32_t address, unsigned slave);
int xpbint_slave_int_init(uint32_t address, unsigned slave);
int xpbint_slave_int_deinit(uint32_t address, unsigned slave);
int xpbint_declare_int_line(uint32_t address, unsigned line);
int xpbint_allocate_int_line(uint32_t address);
int xpbint_free_int_line(uint32_t address);
void xpbint_enable_default_line(void);
void xpbint_enable_slave_int(uint32_t address, unsigned slave);
void xpbint_disable_slave_int(uint32_t address, unsigned slave);
void xpbint_set_slave_int_mask(uint32_t address, uint32_t mask);
uint32_t xpbint_read_slave_int_mask(uint32_t address);
uint32_t xpbint_read_slvint_mask(uint32_t address);
int xpbint_get_assigned_int_line(uint32_t address);
xpbint_handler xpbint_vector_get(unsigned index);
int32_t xpbint_read_lost_int_counter(void);
int32_t xpbint_read_and_clear_lost_int_counter(void);
int32_t xpbint_clear_lost_int_counter(void);
void xpbint_master_interrupt_service(void);
/* A handler as the board's vector table holds it (a VT3615 line handler gets the line as
 * its argument, which the bus handlers do not take). */
#define XPBINT_BOARD_HANDLER(f) ((board_int_handler)(void (*)(void))(f))
void xpbint_core_cleanup(void);
void xpbint_info(void);
/* A busy wait on the time stamps that also ends on a board clock that stands still. */
void xpbint_wait(double seconds);

#ifdef __cplusplus
}
#endif
#endif

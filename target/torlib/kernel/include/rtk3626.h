/* Kernel services of VT3626: interrupt sources that release tasks. A service is one
 * source (a board timer, the watchdog, the host interrupt, the on-board UART, a link
 * port, the peripheral bus, the interval timer, a software interrupt) with a descriptor
 * and a block of sub-entries in one mapping table; a sub-entry binds a task to one
 * sub-source with a downsampling counter, an optional hook and the link ports the
 * interrupt is forwarded to. In idle mode one chosen entry drives rtk_idle_function
 * instead of its task.
 *
 * Families of handlers: timer A, D, B, the watchdog, the host interrupt, the UART, the
 * interval timer (rtk_it.h) and the four link ports are built in; the peripheral-bus family
 * plugs in through rtk_service_family_register before rtk_initialize. */
#ifndef ZPR_RTK3626_H
#define ZPR_RTK3626_H

#include <stdint.h>

#include "int3626.h"
#include "rtk_entry.h"
#include "rtk_svc.h"
#include "rtkit.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Predefined services. */
enum {
  RTK_SERVICE_SOFT0 = 0,
  RTK_SERVICE_TIMER_A = 1,
  RTK_SERVICE_TIMER_D = 3,
  RTK_SERVICE_WATCHDOG = 4,
  RTK_SERVICE_UART = 5,
  RTK_SERVICE_HOST = 6,
  RTK_SERVICE_XPB = 7,
  RTK_SERVICE_LINK0 = 8,
  RTK_SERVICE_SOFT12 = 12,
  RTK_SERVICE_SOFT13 = 13,
  RTK_SERVICE_INTERVAL = 14
};

/* ---- seams ---------------------------------------------------------------------------- */

/* A handler family: vector handlers for mode 1 (local), other modes (general) and idle
 * mode, the entry functions, and optional set-up run by rtk_board_init (0 fails it) and
 * after the predefined definition of its service (0 fails it). */
typedef struct rtk_service_family {
  vt3626_int_handler local, general, idle;
  rtk_entry_fcn enable, disable;
  rtk_init_fcn init;
  int (*board_init)(void);
  int (*define_entries)(int service);
} rtk_service_family;
int rtk_service_family_register(int service, const rtk_service_family *family); /* 1, or 0 */
const rtk_service_family *rtk_service_family_get(int service);
extern const rtk_service_family rtk_timer1_family, rtk_timerB_family, rtk_timerD_family, rtk_wd_family, rtk_host_family,
    rtk_uart_family, rtk_interval_family, rtk_velolink0_family, rtk_velolink1_family, rtk_velolink2_family,
    rtk_velolink3_family;

/* What every handler family does with one entry (the board-neutral steps are in
 * rtk_entry.h). The variants of a family's vector handlers: */
enum { RTK_VARIANT_LOCAL, RTK_VARIANT_GENERAL, RTK_VARIANT_IDLE };
int rtk_service_of_vector(unsigned vector); /* -1: none */

/* The link ports' operations the kernel uses: the board's link driver unless a test
 * installs its own. */
typedef struct rtk_link_ops {
  void (*ipi_interrupt)(int port, int number);
  int (*ipi_configure)(int port, int line, int value);
  uint32_t (*ipi_disable_bm)(int port, uint32_t bits);
  int (*module_present)(void);
} rtk_link_ops;
void rtk_link_ops_install(const rtk_link_ops *ops); /* null: the link driver */
extern const rtk_link_ops rtk_link_driver_ops;
const rtk_link_ops *rtk_link_ops_get(void);

/* ---- initialisation ------------------------------------------------------------------- */

int rtk_board_init(void);
int rtk_init_predefined_services(void);

/* ---- handler families ----------------------------------------------------------------- */

void rtk_timer1_handler_local(void);
void rtk_timer1_handler_general(void);
void rtk_timer1_handler_idle(void);
int rtk_timer1_enable_fcn(int position, int service);
int rtk_timer1_disable_fcn(int position, int service);
int rtk_init_timer1_int(int service, int subentry, double sample_time);

void rtk_timerB_handler_local(void);
void rtk_timerB_handler_general(void);
void rtk_timerB_handler_idle(void);
int rtk_timerB_enable_fcn(int position, int service);
int rtk_timerB_disable_fcn(int position, int service);
int rtk_init_timerB_int(int service, int subentry, double sample_time);

void rtk_timerD_handler_local(void);
void rtk_timerD_handler_general(void);
void rtk_timerD_handler_idle(void);
int rtk_timerD_enable_fcn(int position, int service);
int rtk_timerD_disable_fcn(int position, int service);
int rtk_init_timerD_int(int service, int subentry, double sample_time);

void rtk_wd_handler_local(void);
void rtk_wd_handler_general(void);
void rtk_wd_handler_idle(void);
int rtk_wd_enable_fcn(int position, int service);
int rtk_wd_disable_fcn(int position, int service);
int rtk_init_wd_int(int service, int subentry, double sample_time);

void rtk_host_handler_local(void);
void rtk_host_handler_general(void);
void rtk_host_handler_idle(void);
int rtk_host_enable_fcn(int position, int service);
int rtk_host_disable_fcn(int position, int service);
int rtk_init_host_int(int service, int subentry, double sample_time);

/* The UART's are sub-interrupt handlers of the on-board channel: (channel, cause). */
struct vtser_channel_struct;
void rtk_uart_callback_local(struct vtser_channel_struct *channel, int cause);
void rtk_uart_callback_general(struct vtser_channel_struct *channel, int cause);
void rtk_uart_callback_idle(struct vtser_channel_struct *channel, int cause);
int rtk_uart_enable_fcn(int position, int service);
int rtk_uart_disable_fcn(int position, int service);
int rtk_init_uart_int(int service, int subentry, double sample_time);


/* The link ports' handlers get the port's pending IPI line (0-15); line 13 serves the
 * link sub-interrupts as sub-entries 16 + s. */
void rtk_velolink0_handler_local(int line);
void rtk_velolink0_handler_general(int line);
void rtk_velolink0_handler_idle(int line);
int rtk_velolink0_enable_fcn(int position, int service);
int rtk_velolink0_disable_fcn(int position, int service);
int rtk_init_velolink0_int(int service, int subentry, double sample_time);
void rtk_velolink1_handler_local(int line);
void rtk_velolink1_handler_general(int line);
void rtk_velolink1_handler_idle(int line);
int rtk_velolink1_enable_fcn(int position, int service);
int rtk_velolink1_disable_fcn(int position, int service);
int rtk_init_velolink1_int(int service, int subentry, double sample_time);
void rtk_velolink2_handler_local(int line);
void rtk_velolink2_handler_general(int line);
void rtk_velolink2_handler_idle(int line);
int rtk_velolink2_enable_fcn(int position, int service);
int rtk_velolink2_disable_fcn(int position, int service);
int rtk_init_velolink2_int(int service, int subentry, double sample_time);
void rtk_velolink3_handler_local(int line);
void rtk_velolink3_handler_general(int line);
void rtk_velolink3_handler_idle(int line);
int rtk_velolink3_enable_fcn(int position, int service);
int rtk_velolink3_disable_fcn(int position, int service);
int rtk_init_velolink3_int(int service, int subentry, double sample_time);

#ifdef __cplusplus
}
#endif
#endif

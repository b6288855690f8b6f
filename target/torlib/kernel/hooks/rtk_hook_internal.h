/* What the hook package members share: positions to slot and line, the two dispatch
 * rules, the common shape of enable/disable/init, and the member kinds that several boards
 * share (receiver members, serial port members, VT6204 kinds). */
#ifndef ZPR_RTK_HOOK_INTERNAL_H
#define ZPR_RTK_HOOK_INTERNAL_H

#include <stdint.h>

#include "int3626.h"
#include "rtk_hook.h"
#include "rtk_hook_drivers.h"
#include "zpr_sim.h"

#define RTK_HOOK_REG_WINDOW(slot) (0x11000000u + (uint32_t)(slot)*64u)
#define RTK_HOOK_MEM_WINDOW(slot) (0x08000000u + (uint32_t)(slot)*0x800000u)

/* Slot and line of a bus line's entry in service 7; 0, or -1 for a position outside it. */
int rtk_hook_bus_line(int position, unsigned *slot, unsigned *line);
/* The sub-service linked to a bus line's entry; 0 when there is none. */
int rtk_hook_linked(int position);
/* Cause number of position q in sub-service s, with the bus line it hangs under; -1 when
 * q or the parent is not a valid entry. */
int rtk_hook_cause(int q, int s, unsigned *slot, unsigned *line);
/* Slot and line of sub-service s (from its parent entry); 0 or -1. */
int rtk_hook_service_line(int s, unsigned *slot, unsigned *line);

/* Dispatch of cause k of sub-service s, real-time or idle rule; an entry that is not
 * enabled is left alone. rtk_hook_finish runs the scheduler on a waiting task. */
void rtk_hook_dispatch(int s, int k, int idle);
void rtk_hook_finish(void);

/* Common shape: enable sets the enabled bit and answers whether the board may be touched;
 * disable answers the same; disable_done clears the enabled bit; init_done marks the entry
 * initialised. */
int rtk_hook_enable_begin(int q);
int rtk_hook_disable_begin(int q);
void rtk_hook_disable_done(int q);
int rtk_hook_init_done(int s, int k);

/* A package from five functions. */
rtk_hook_package *rtk_hook_fill(rtk_hook_package *p, rtk_hook_fcn hook, rtk_hook_fcn idle_hook, rtk_entry_fcn enable,
                                rtk_entry_fcn disable, int (*init)(int, int));

/* Reads a register until (value & mask) == want; 1, or 0 after RTK_HOOK_POLLS reads. */
int rtk_hook_poll(uint32_t address, uint32_t mask, uint32_t want);

/* ---- receiver members (CAN slaves, VT6420/VT6421) ---------------------------------------- */

typedef struct rtk_hook_rx {
  void *(*receiver)(unsigned slot, unsigned line); /* null: no receiver */
  int word_based;
  int warn_cause; /* -1: none */
  void (*warn)(int slot);
} rtk_hook_rx;
void rtk_hook_rx_serve(const rtk_hook_rx *m, int position, int idle);
int rtk_hook_rx_enable(const rtk_hook_rx *m, int q, int s);
int rtk_hook_rx_disable(const rtk_hook_rx *m, int q, int s);
int rtk_hook_rx_init(const rtk_hook_rx *m, int s, int k);

/* Defines the five functions and the getter of a member from its serve/enable/disable/init
 * functions taking a descriptor first. */
#define RTK_HOOK_MEMBER(stem, desc, serve, en, dis, ini)                                                      \
  void stem##_hook(int p) { serve(&(desc), p, 0); }                                                           \
  void stem##_idle_hook(int p) { serve(&(desc), p, 1); }                                                      \
  int stem##_enable(int q, int s) { return en(&(desc), q, s); }                                               \
  int stem##_disable(int q, int s) { return dis(&(desc), q, s); }                                             \
  int stem##_init(int s, int k) { return ini(&(desc), s, k); }                                                \
  rtk_hook_package *stem##_hook_package_get(rtk_hook_package *package) {                                      \
    return rtk_hook_fill(package, stem##_hook, stem##_idle_hook, stem##_enable, stem##_disable, stem##_init); \
  }

/* ---- serial port members of VT6222, VT6230, VT6231 (line 7) ------------------------------ */

typedef struct rtk_hook_port {
  const char *warning; /* idle-mode warning text */
  void (*handler)(int slot);
  int (*subint_get)(vtser_channel_struct *handle, uint32_t *code);
  void (*subint_clear)(vtser_channel_struct *handle);
  vtser_handler_fn callback;
  volatile uint32_t *warned_period; /* idle period of the last warning, +1 */
} rtk_hook_port;
void rtk_hook_port_serve(const rtk_hook_port *m, int position, int idle);
int rtk_hook_port_enable(const rtk_hook_port *m, int q, int s);
int rtk_hook_port_disable(const rtk_hook_port *m, int q, int s);
int rtk_hook_port_init(const rtk_hook_port *m, int s, int k);
/* Cause callback: dispatch cause k of the line found from the handle (channel as given). */
void rtk_hook_serial_callback(vtser_channel_struct *handle, int cause, int channel);
/* One warning per idle period; 1 when this call gave it. */
int rtk_hook_warn_once(volatile uint32_t *warned_period, const char *text);
uint8_t rtk_hook_subint_mask(int cause);

#endif

/* The VT3615's start barrier and line routing. The barrier passes the processors' toggle
 * bits along the trigger routing tree until the master has seen every answer, then the
 * master raises the start signal (timer control bit 18), which is a wire to its partners'
 * interrupt status bit 18 (line 19); everybody leaves on that one edge. It has no time
 * limit: a missing partner keeps the others in it. The board has one core, so the model
 * trigger line of the master link is always taken on the other processors. */
#include <float.h>
#include <stdlib.h>

#include "hsvc_routing.h"
#include "vt3615.h"
#include "vt3615_lock.h"
#include "vtmem.h"
#include "vtmsg.h"
#include "vtvl3615.h"
#include "vtvl_mp.h"
#include "vtvl_window.h"
#include "zpr_sim.h"
#include "zpr_sim_link.h"
#include "zpr_sim_ppc.h"

#define CTRL_TB_RUN 0x10000u
#define CTRL_START_SIGNAL 0x40000u /* out; in: interrupt status bit 18, line 19 */
#define LINE_START 19u
#define TOGGLE 1u
#define MAT_LINE 15u

static void eieio(void) { sim_link_store_fence(); }

static volatile uint32_t *word1(uint32_t address) { return (volatile uint32_t *)sim_board_to_ptr(address + 4u); }
/* A dispatch place is board memory or the receive or send window of a fibre. */
static int reachable(uint32_t address) {
  const uint32_t a = address + 4u;
  return sim_mem_is_board(sim_board_to_ptr(a), 4) || (a >= SIM_LINK_MAP_BASE && a < SIM_LINK_MAP_BASE + 0x400000u);
}

/* One pass along the routing tree: the own toggle to every used link, every other
 * processor's from where it arrives to its record and on to where it must go. */
static void forward_pass(void) {
  const int w = hsvc_links_used + 1;
  const uint32_t *d = hsvc_dispatch_array;
  if (!d || w < 2) return;
  const uint32_t own = hsvc_trigger_ptr->reserved;
  for (int c = 0; c < w - 1; c++)
    if (reachable(d[c])) {
      *word1(d[c]) = own;
      eieio();
    }
  for (int l = 1; l < hsvc_num_existing_cpus; l++) {
    const uint32_t *r = d + l * w;
    if (!reachable(r[0])) continue;
    const uint32_t v = *word1(r[0]);
    *word1(r[1]) = v;
    for (int c = 2; c < w; c++)
      if (reachable(r[c])) {
        *word1(r[c]) = v;
        eieio();
      }
  }
}

static uint32_t *snapshot;

/* Every processor the routing tree reaches has answered. Processors left out of the
 * system (absent optional ones) have no row and are not waited for. */
static int all_answered(void) {
  const int w = hsvc_links_used + 1;
  for (int l = 1; l < hsvc_num_existing_cpus; l++) {
    const hsvc_trigger_record_struct *rec = sim_board_to_ptr(hsvc_dispatch_array[l * w + 1]);
    const long k = rec - hsvc_trigger_array;
    if (k < 0 || k >= torlib_num_cpus) continue;
    if ((rec->reserved & TOGGLE) == snapshot[k]) return 0;
  }
  return 1;
}

static void control_set(uint32_t set, uint32_t clear) {
  sim_reg_write32(SIM_VT3615_CONTROL, (sim_reg_read32(SIM_VT3615_CONTROL) & ~clear) | set);
}

static double now_s(void) {
  return (double)(uint32_t)(vt3615_timebase_low_read() + tic_absolute_count) * 4.0 * vt3615_bus_prd;
}

void vt3615_mp_synchronize(void) {
  const double limit = DBL_MAX; /* no time limit, so the time-out is never reported */
  torlib_int_lock_t lock = torlib_int_lock();
  control_set(0, CTRL_TB_RUN);
  eieio();
  vt3615_disable_hardware_int(LINE_START);
  if (!hsvc_trigger_array || !hsvc_trigger_ptr || !hsvc_dispatch_array || torlib_num_cpus <= 1) goto out;
  if (!snapshot) {
    snapshot = torlib_malloc((size_t)torlib_num_cpus * sizeof *snapshot);
    if (!snapshot) {
      msg_error_printf(5, 129, "vt3615_mp_synchronize(): Memory allocation error");
      exit(1);
    }
  }
  for (int k = 0; k < torlib_num_cpus; k++) snapshot[k] = hsvc_trigger_array[k].reserved & TOGGLE;
  const double t0 = now_s();
  int answered = 0;
  if (torlib_cpu_id == 0) hsvc_trigger_ptr->reserved ^= TOGGLE;
  for (;;) {
    forward_pass();
    eieio();
    if (now_s() - t0 > limit) {
      msg_error_printf(5, 0, " vtvl_mp_synchronize timed out after %f seconds", limit);
      exit(1);
    }
    if (torlib_cpu_id == 0) {
      if (!all_answered()) continue;
      control_set(CTRL_START_SIGNAL, 0);
      vtvl_busy_wait(30e-6); /* up long enough for every partner's wire */
      break;
    }
    if (!answered && (hsvc_trigger_array[0].reserved & TOGGLE) != snapshot[0]) {
      answered = 1;
      vt3615_reset_interrupt_flag(LINE_START);
      hsvc_trigger_ptr->reserved ^= TOGGLE;
      continue;
    }
    if (answered && (sim_reg_read32(SIM_VT3615_INT_PENDING) & CTRL_START_SIGNAL)) break;
  }
out:
  eieio();
  vt3615_reset_interrupt_flag(LINE_START);
  torlib_int_unlock(lock);
}

/* ---- line routing -------------------------------------------------------------------------- */

int vl_has_incomming_MAT_trigger(unsigned port) {
  return port <= 3 && (sim_reg_read32(vtvl_phys_register(port, 0x10u)) >> 30) == 1u;
}

/* One core: no other core's trigger to remove, none of them a master. */
void remove_all_incomming_MAT_trigger(void) {}
int MC_has_incomming_MAT_trigger(void) { return 0; }
int is_master_on_mc_board(void) { return 0; }

static void child_links(unsigned line, uint32_t mode) {
  for (unsigned p = 0; p < 4; p++)
    if (hsvc_links[p] == 1) vt3615_ipi_configure(p, line, mode);
}

static int master_link(void) {
  for (int p = 0; p < 4; p++)
    if (hsvc_links[p] == 2) return p;
  return -1;
}

void vt3615_mp_global_srt_init(double period, void (*handler)(void)) {
  if (torlib_cpu_id == 0) {
    child_links(0, 1);
    vt3615_set_interrupt_vector(VT3615_LINE_TIMER_A, (vt3615_int_handler)handler, 1);
    vt3615_enable_hardware_int(VT3615_LINE_TIMER_A);
    vt3615_timerA_period_set(period);
    vt3615_timerA_start();
    return;
  }
  child_links(0, 2);
  int m = master_link();
  if (m >= 0) {
    vt3615_ipi_install_handler((unsigned)m, 0, (vt3615_ipi_handler)handler);
    vt3615_ipi_enable((unsigned)m, 0);
  }
}

void vt3615_mp_route_mat(void) {
  child_links(MAT_LINE, 2);
  if (torlib_cpu_id == 0) return;
  int m = master_link();
  if (m >= 0) vt3615_ipi_configure((unsigned)m, MAT_LINE, 1);
}

static void route_sync(unsigned line, uint32_t mask_bit) {
  if (torlib_cpu_id == 0) {
    child_links(line, 1);
    return;
  }
  child_links(line, 2);
  int m = master_link();
  if (m >= 0) vt3615_ipi_enable_bm((unsigned)m, mask_bit);
}

void vt3615_mp_route_syncin(void) { route_sync(2, 0x40000000u); }
void vt3615_mp_route_syncout(void) { route_sync(3, 0x80000000u); }

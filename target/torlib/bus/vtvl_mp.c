/* The multiprocessor start: the topology check, the optional processors the host reports
 * absent, the link synchronisation against the topology, the processor connection matrix
 * for the trigger routing, and the barrier that starts every processor at the master's
 * start signal. Topology: per processor four port entries {partner processor, partner
 * port}. The barrier passes the processors' toggle bits along the trigger routing tree
 * until the master has seen every answer, then the master raises the start signal, a wire
 * to its partners' interrupt flag 19; everybody leaves on that one edge. The board's
 * ports, times, registers and configuration words come through its roles (vtvl_board.h),
 * so that every board with the link module builds it. */
#include <float.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include "hostsvc.h"
#include "hsvc_routing.h"
#include "zpr_board.h"
#include "vtmem.h"
#include "vtmsg.h"
#include "vtstd.h"
#include "vtvcm.h"
#include "vtvl.h"
#include "vtvl_board.h"
#include "vtvl_mp.h"
#include "vtvl_window.h"
#include "zpr_sim.h"
#include "zpr_sim_link.h"

/* Checks that the processors are wired as the topology table says, brings their links into step
   and starts them together. vtvl_mp_init runs the stages in order: topology check, link setup,
   connection matrix, trigger dispatch, link synchronisation, interrupts and clock.
   vtvl_mp_synchronize later relies on the dispatch array and trigger records of the host service,
   and the routing functions at the end on its link roles. Most setup failures print a message and
   end the program, because a system with a missing partner cannot go on. */
#define START_SIGNAL VTVL_BOARD_START_SIGNAL
#define TB_RUN 0x10000u
#define INT_START 19u
#define TOGGLE 1u
#define VCM_MULTIPROCESSING 4376
/* The start's messages name the board's own function. */
#define MP_INIT VTVL_BOARD_PREFIX "_mp_init(): "

/* n * n entries; entry own * n + other is the port that leads to the other processor, or -1. */
int32_t *vtvl_mp_connections;
static vcm_module_descriptor_struct *mp_entry;

/* An entry is two ints, partner and partner port: processor 1, port 2 starts at (1 * 4 + 2) * 2 =
   12. */
static int *at(int *t, int cpu, int port) { return t + (cpu * 4 + port) * 2; }
static const int *cat(const int *t, int cpu, int port) { return t + (cpu * 4 + port) * 2; }
static int is_cpu(int b, int n) { return b >= 0 && b < n; }
static int is_port(int c) { return c >= 0 && c <= 3; }

static void debug_info(const char *format, ...) __attribute__((format(printf, 1, 2)));
static void debug_info(const char *format, ...) {
  /* Bit 0 of board_debug turns these messages on. */
  if (!(board_debug & 1u)) return;
  va_list ap;
  va_start(ap, format);
  msg_do_printf(MSG_CLASS_INFO, 0, 5, 0, format, ap);
  va_end(ap);
}

/* ---- topology ------------------------------------------------------------------------------ */

int mp_topology_check(int n, const int *t) {
  for (int i = 0; i < n; i++)
    for (int j = 0; j < 4; j++) {
      const int b = cat(t, i, j)[0], c = cat(t, i, j)[1];
      int ok;
      /* External and empty entries need just a well-formed port. A partner named with any port
         needs to exist. Otherwise the link must be named from both ends: if processor 0, port 3
         says {1, 2}, processor 1, port 2 must say {0, 3}. The range tests stand before the lookup,
         which would otherwise read outside the table. */
      if (b == VTVL_NONE || b == VTVL_EXT || b == VTVL_EXT_OPT) ok = is_port(c) || c == VTVL_ANY || c == VTVL_NONE;
      else if (c == VTVL_ANY) ok = is_cpu(b, n);
      else ok = is_cpu(b, n) && is_port(c) && cat(t, b, c)[0] == i && cat(t, b, c)[1] == j;
      /* Stops at the first bad entry, so one run reports one error. */
      if (!ok) {
        char text[48];
        msg_error_printf(5, 121, MP_INIT "MP topology inconsistency found at %s", vtvl_cpu_str(text, i, j));
        return 0;
      }
    }
  return 1;
}

#define OPT(name) VTVL_BOARD_OPT(name)

/* The presence array, when it lies inside the configuration block and covers every
 * processor; null otherwise. */
static const volatile uint32_t *presence_array(int n) {
  const uint32_t limit = VTVL_BOARD_CFG_SIZE;
  uint32_t offs = OPT(OFFS), size = OPT(SIZE);
  /* offs is tested against limit before the subtraction, which could otherwise wrap around. The
     size is compared in words, by division, because multiplying it by 4 could overflow. */
  if (offs % 4 || offs >= limit || size > (limit - offs) / 4 || size < (uint32_t)n) {
    msg_error_printf(5, 131,
                     VTVL_BOARD_PREFIX
                     "_mp_optional_cpu_reduce(): presence array of %u entries at 0x%X does not "
                     "cover %d processors inside the " VTVL_BOARD_CFG_TEXT,
                     size, offs, n);
    return NULL;
  }
  return vtvl_board_cfg_at(offs);
}

void vtvl_mp_optional_cpu_reduce(int n, int *t, int *kinds) {
  /* Both valid words have to be in place before the presence array is looked at; otherwise the
     table stays as it is. */
  if (OPT(HOST_VALID) != VTVL_MP_OPT_HOST_VALID_WORD || OPT(RTP_VALID) != VTVL_MP_OPT_RTP_VALID_WORD) {
    debug_info("vtvl_mp_optional_cpu_reduce(): MPOpt Config Section entries not valid");
    return;
  }
  const volatile uint32_t *present = presence_array(n);
  if (!present) return;
  /* Marked as consumed after the array has been accepted; a rejected one leaves the word alone. */
  OPT(HOST_VALID) = VTVL_MP_OPT_CONSUMED;
  /* The version is packed in bytes: a high word of 0x01020304 registers as 1, 2, 3, 4. The low
     word is passed on as two 16-bit halves. */
  uint32_t hi = OPT(VERSION_HIGH), lo = OPT(VERSION_LOW);
  vcm_module_descriptor_struct *e = vcm_module_register(
      VTVL_MP_OPT_VCM_ID, vcm_module_find(VCM_MULTIPROCESSING, NULL), VTVL_BOARD_NAME " Optional MP Members", hi >> 24,
      (hi >> 16) & 0xFFu, (hi >> 8) & 0xFFu, hi & 0xFFu, lo >> 16, lo & 0xFFFFu, 0, 0);
  if (e) vcm_memory_ptr_set(e, (void *)present, OPT(SIZE) * 4u);
  /* Checked before entries are removed, so that a wrong table is not mistaken for an absent
     processor. */
  if (!mp_topology_check(n, t)) {
    msg_error_printf(5, 0, "vtvl_mp_optional_cpu_reduce(): Topology check failed. EXIT.");
    exit(1);
  }
  for (int i = 0; i < n; i++) {
    /* A kind of 1 is an optional processor and 2 a required one; an optional one found absent
       becomes 0. */
    if (present[i]) {
      if (kinds[i] == 1) debug_info("vtvl_mp_optional_cpu_reduce(): optional CPU_%d is present", i);
      if (kinds[i] == 2) debug_info("vtvl_mp_optional_cpu_reduce(): required CPU_%d is present", i);
      continue;
    }
    if (kinds[i] == 2) {
      msg_error_printf(5, 131, VTVL_BOARD_PREFIX "_mp_optional_cpu_reduce(): Required CPU_%d is not present", i);
      exit(1);
    }
    if (kinds[i] != 1) continue;
    debug_info("vtvl_mp_optional_cpu_reduce(): optional CPU_%d is not present...", i);
    kinds[i] = 0;
    /* Every entry that leads to the absent processor goes, also those of partners that
     * reach it through any port: their entries name it, not one of its ports. */
    for (int m = 0; m < n; m++)
      for (int k = 0; k < 4; k++)
        if (at(t, m, k)[0] == i) at(t, m, k)[0] = at(t, m, k)[1] = VTVL_NONE;
    /* The processor's own row goes too, so that no link is left named from one end. */
    for (int j = 0; j < 4; j++) at(t, i, j)[0] = at(t, i, j)[1] = VTVL_NONE;
  }
  if (e) vcm_module_status_set(e, 1);
}

/* (i, b) := the port of i that leads to b. A link named with any port on one side still
 * enters: its own side knows its port. */
int vtvl_mp_connection_matrix(int n, const int *t, int32_t *m) {
  /* -1 stands for no direct link. */
  for (int k = 0; k < n * n; k++) m[k] = -1;
  for (int i = 0; i < n; i++)
    for (int j = 0; j < 4; j++) {
      const int b = cat(t, i, j)[0], c = cat(t, i, j)[1];
      /* The first link between two processors wins, and parallel ones are skipped. Both directions
         are filled in one step, so they name the two ends of the same cable: {1, 2} at processor
         0, port 3 sets (0, 1) to 3 and (1, 0) to 2. */
      if (!is_cpu(b, n) || m[i * n + b] != -1) continue;
      m[i * n + b] = j;
      if (c != VTVL_ANY) m[b * n + i] = c;
    }
  return 0;
}

/* ---- link synchronisation -------------------------------------------------------------------- */

static int counted(int b) { return b != VTVL_NONE && b != VTVL_EXT_OPT; }

/* Goes once over the four ports and returns 1 when no required link is missing. *failed is set for
   a wrong partner, which more waiting would not cure. */
static int synchronise_pass(int own, const int *row, int *failed) {
  vtvl_scanner_struct *s = vtvl_svc_ptr;
  vcm_module_descriptor_struct *e = s->entry;
  char mine[48], partner[48], expected[48];
  int changed = 0, complete = 1;
  for (int j = 0; j < 4; j++) {
    const int b = row[2 * j], c = row[2 * j + 1];
    volatile vtvl_partner_struct *host = &s->host[j];
    /* Kept to notice below whether the partner's data changed during this pass. */
    const vtvl_partner_struct before = {host->serial, host->port, host->cpu, host->reserved};
    if (b == VTVL_NONE) {
      uint32_t saved;
      /* The lock may not be taken, and saved is then not to be used; hence the test before the
         unlock. */
      int locked = vtvl_board_port_lock(&saved);
      if (vtvl_board_port_free((unsigned)j)) {
        s->state[j] |= -vtvl_scan((unsigned)j, host);
        if (s->state[j] != 0 && e && e->user_word != 1) {
          e->user_word = 1;
          changed = 1;
        }
      }
      if (locked) vtvl_board_port_unlock(saved);
    } else if (s->state[j] == 0 && vtvl_synchronized((unsigned)j, host)) {
      vtvl_cpu_str(mine, own, j);
      vtvl_cpu_str(partner, host->cpu, host->port);
      /* A wrong port on an optional link is no error: the state stays 0 and the port is looked at
         again in the next pass. */
      if (b == VTVL_EXT_OPT && c != VTVL_ANY && c != host->port) {
        debug_info("ignored: %s linked with %s instead of %s", mine, partner, vtvl_cpu_str(expected, VTVL_EXT_OPT, c));
      } else {
        s->state[j] = 1;
        changed = 1;
        if (e) e->user_word = 1;
        vtvl_cpu_str(expected, b, c);
        debug_info("%s <--> %s [expect: %s] ", mine, partner, expected);
        /* The partner's number is compared just for processors of this system, as an external one
           has no number here to compare with. Its port is compared unless any port will do. */
        if ((is_cpu(b, torlib_num_cpus) && b != host->cpu) || (c != VTVL_ANY && c != host->port)) {
          msg_error_printf(5, 124, MP_INIT "%s linked with %s instead of %s", mine, partner, expected);
          *failed = 1;
          return 0;
        }
        if (b == VTVL_EXT_OPT) vtvl_write32((unsigned)j, VTVL_SCAN_CHANNEL, VTVL_WORD_HOLD, VTVL_HOLD_MARKER);
      }
    }
    if (host->serial != before.serial || host->cpu != before.cpu || host->port != before.port) changed = 1;
    if (counted(b) && s->state[j] == 0) complete = 0;
  }
  vtvl_board_hw_check_count();
  /* Reported once per pass, however many ports changed. */
  if (changed) vcm_entry_changed();
  return complete;
}

/* A stepped clock that nobody moves stands still: a trial also ends after this many
 * passes without the clock moving. */
#define STANDSTILL_PASSES 4096u

/* Returns 1 when the required links are up, 0 on failure. A negative attempts value means
   unlimited trials and also accepts a missing link module; 0x7FFFFFFF means unlimited trials
   alone. */
int vtvl_mp_gl_synchronize(int n, int own, const int *t, double timeout, int attempts) {
  vtvl_synchronized_init(n, own);
  vtvl_scanner_struct *s = vtvl_svc_ptr;
  if (!s || !s->host) {
    msg_error_printf(5, 127, MP_INIT "VL scanner not initialized");
    return 0;
  }
  const int *row = cat(t, own, 0);
  if (!vtvl_board_link_module_present()) {
    debug_info("vtvl_mp_gl_synchronize(): no Velolink Module present");
    if (attempts < 0) return 1;
    /* Without the module the start can still succeed, as long as this processor's row has no
       required link. */
    for (int j = 0; j < 4; j++)
      if (counted(row[2 * j])) {
        msg_error_printf(5, 122, MP_INIT "VT591 module not present! MP system can not be initialized.");
        return 0;
      }
    return 1;
  }
  debug_info("vtvl_mp_gl_synchronize(): beginning synchronization");
  for (int j = 0; j < 4; j++) {
    const int b = row[2 * j];
    /* Set before the first pass. Empty ports are only scanned, optional ones watched, and required
       ones get the fallback mode. */
    s->mode[j] = b == VTVL_NONE ? VTVL_SCAN_ONLY : b == VTVL_EXT_OPT ? VTVL_SCAN_WATCH : VTVL_SCAN_FALLBACK;
    if (b == VTVL_EXT_OPT) s->expected_port[j] = row[2 * j + 1];
  }
  char mine[48], expected[48];
  for (long trial = 1;; trial++) {
    const double start = ts_time_read();
    double last = start;
    unsigned still = 0;
    int complete = 0, failed = 0;
    while (!complete && !failed) {
      complete = synchronise_pass(own, row, &failed);
      const double now = ts_time_read();
      still = now == last ? still + 1 : 0;
      last = now;
      if (now - start > timeout || still >= STANDSTILL_PASSES) break;
    }
    /* A wrong partner ends the call at once, whatever attempts says. */
    if (failed) return 0;
    if (complete) {
      /* hold is set just around these five background scans, after the last required link has come
         up. */
      s->hold = 1;
      for (int k = 0; k < 5; k++) vtvl_background_scan();
      s->hold = 0;
      return 1;
    }
    const int unlimited = attempts == 0x7FFFFFFF || attempts < 0;
    /* attempts counts the repeats: with 3, trials 1 to 3 print the waiting message and trial 4
       reports the timeout. With 0 there is a single trial. */
    if (unlimited || trial <= (long)attempts) {
      for (int j = 0; j < 4; j++)
        if (row[2 * j] != VTVL_NONE && s->state[j] == 0)
          msg_info_printf(5, 121, MP_INIT "%s waiting for synchronization with %s", vtvl_cpu_str(mine, own, j),
                          vtvl_cpu_str(expected, row[2 * j], row[2 * j + 1]));
      continue;
    }
    for (int j = 0; j < 4; j++)
      if (counted(row[2 * j]) && s->state[j] == 0)
        msg_error_printf(5, 123, MP_INIT "%s synchronization with %s timed out", vtvl_cpu_str(mine, own, j),
                         vtvl_cpu_str(expected, row[2 * j], row[2 * j + 1]));
    return 0;
  }
}

int vtvl_mp_xc_init(int n, int own, const int *t, double timeout, int attempts) {
  if (!mp_topology_check(n, t) || !vtvl_mp_gl_synchronize(n, own, t, timeout, attempts)) exit(1);
  return 1;
}

/* ---- start-up ------------------------------------------------------------------------------ */

int vtvl_mp_init(int n, int own, const int *t, double period, double timeout_s, int attempts) {
  if (n > 1 && !t) {
    msg_error_printf(5, 0, MP_INIT "%d processors need board-to-board links of a topology table.", n);
    exit(1);
  }
  /* Returns before the module query, so a single processor needs no link hardware. */
  if (n <= 1) {
    vtvl_synchronized_init(1, 0);
    return 0; /* one processor is always in step with itself */
  }
  vtvl_synchronized_init(n, own);
  if (!vtvl_module_present()) {
    msg_error_printf(5, 122, MP_INIT "VT591 module not present! MP system can not be initialized.");
    exit(1);
  }
  mp_entry = vcm_module_register(VTVL_MP_VCM_ID, vcm_module_find(VCM_MULTIPROCESSING, NULL),
                                 VTVL_BOARD_NAME " Multiprocessing Module", 1, 2, 0, VCM_TYPE_RELEASE, 0, 0, 0, 0);
  /* The table is checked before links are configured from it. */
  if (!mp_topology_check(n, t)) exit(1);
  if (!vtvl_board_configure_topology(own, t, timeout_s, attempts)) {
    msg_info_printf(5, 0, "vtvl_mp_init(): setting up velolink topology failed!");
    exit(1);
  }
  /* Stays allocated: the pointer is published in vtvl_mp_connections. */
  int32_t *m = torlib_malloc((size_t)n * (size_t)n * sizeof *m);
  if (!m) {
    msg_error_printf(5, 125, MP_INIT "Memory allocation error");
    exit(1);
  }
  vtvl_mp_connection_matrix(n, t, m);
  vtvl_mp_connections = m;
  /* Has to come before vtvl_mp_route_mat below, which goes by the link roles in hsvc_links. */
  hsvc_init_trigger_dispatching(n, own, m);
  if (!vtvl_mp_gl_synchronize(n, own, t, timeout_s, attempts)) {
    msg_info_printf(5, 0, "vtvl_mp_init(): vtvl_mp_gl_synchronize() failed!");
    exit(1);
  }
  if (vtvl_ipi_init() == 1) debug_info("IPI Module initialized.");
  vtvl_mp_route_mat();
  /* Processor 0 starts its clock in mode 1, the others in mode 2. */
  ts_init(own == 0 ? 1 : 2, period);
  if (mp_entry) vcm_module_status_set(mp_entry, 1);
  return 0;
}

/* ---- start barrier ------------------------------------------------------------------------- */

static volatile uint32_t *word1(uint32_t address) { return (volatile uint32_t *)sim_board_to_ptr(address + 4u); }
/* A dispatch place is board memory, the receive or send window of a fibre, or a place of
 * the board's own (a VT3626's virtual links). */
static int reachable(uint32_t address) {
  const uint32_t a = address + 4u;
  return sim_mem_is_board(sim_board_to_ptr(a), 4) || (a >= SIM_LINK_MAP_BASE && a < SIM_LINK_MAP_BASE + 0x400000u) ||
         vtvl_board_dispatch_other(a);
}

/* One pass along the routing tree: the own toggle to every used link, every other
 * processor's from where it arrives to its record and on to where it must go. */
static void forward_pass(void) {
  /* The array has rows of w entries. Row 0 lists where the own toggle is sent. A later row holds
     the place where another processor's toggle arrives, then its record, then the places to pass
     it on to. With 3 links used w is 4, and row 2 starts at index 8. */
  const int w = hsvc_links_used + 1;
  const uint32_t *d = hsvc_dispatch_array;
  if (!d || w < 2) return;
  const uint32_t own = hsvc_trigger_ptr->reserved;
  for (int c = 0; c < w - 1; c++)
    if (reachable(d[c])) {
      *word1(d[c]) = own;
      vtvl_board_fence();
    }
  for (int l = 1; l < hsvc_num_existing_cpus; l++) {
    const uint32_t *r = d + l * w;
    if (!reachable(r[0])) continue;
    /* Read once, so that the record and the onward links get the same value even if a new one
       arrives meanwhile. */
    const uint32_t v = *word1(r[0]);
    *word1(r[1]) = v;
    for (int c = 2; c < w; c++)
      if (reachable(r[c])) {
        *word1(r[c]) = v;
        vtvl_board_fence();
      }
  }
}

/* Toggle bits as they were before the barrier, one per processor. Allocated at the first barrier
   and used again by later ones. */
static uint32_t *snapshot;

/* Every processor the routing tree reaches has answered. Processors left out of the
 * system (absent optional ones) have no row and are not waited for. */
static int all_answered(void) {
  const int w = hsvc_links_used + 1;
  for (int l = 1; l < hsvc_num_existing_cpus; l++) {
    /* The record's position in the trigger array gives the processor number; a place outside the
       array is skipped. */
    const hsvc_trigger_record_struct *rec = sim_board_to_ptr(hsvc_dispatch_array[l * w + 1]);
    const long k = rec - hsvc_trigger_array;
    if (k < 0 || k >= torlib_num_cpus) continue;
    /* An unchanged bit means no answer yet. Comparing with the snapshot and not with 1 lets each
       barrier flip the bit the other way. */
    if ((rec->reserved & TOGGLE) == snapshot[k]) return 0;
  }
  return 1;
}

static void control_set(uint32_t set, uint32_t clear) {
  /* Clears before it sets, so a bit named in both ends up set. */
  sim_reg_write32(VTVL_BOARD_CONTROL, (sim_reg_read32(VTVL_BOARD_CONTROL) & ~clear) | set);
}

void vtvl_mp_synchronize_timeout(double seconds) {
  torlib_int_lock_t lock = torlib_int_lock();
  control_set(0, TB_RUN);
  vtvl_board_fence();
  board_disable_hardware_int(INT_START);
  /* Without partners or routing tables there is nothing to wait for, and the exit path still
     undoes the interrupt lock. */
  if (!hsvc_trigger_array || !hsvc_trigger_ptr || !hsvc_dispatch_array || torlib_num_cpus <= 1) goto out;
  if (!snapshot) {
    snapshot = torlib_malloc((size_t)torlib_num_cpus * sizeof *snapshot);
    if (!snapshot) {
      msg_error_printf(5, 129, VTVL_BOARD_PREFIX "_mp_synchronize(): Memory allocation error");
      exit(1);
    }
  }
  /* Taken before the own bit flips, as answers are recognised by their difference from it. */
  for (int k = 0; k < torlib_num_cpus; k++) snapshot[k] = hsvc_trigger_array[k].reserved & TOGGLE;
  const double t0 = vtvl_board_now_s();
  int answered = 0;
  /* The master's flip is the call to the others. If its bit was 0, a partner sees 1 against a
     snapshot of 0 and flips its own in reply; the next barrier runs from 1 back to 0. */
  if (torlib_cpu_id == 0) hsvc_trigger_ptr->reserved ^= TOGGLE;
  for (;;) {
    /* Repeated on each turn, also while a partner waits for the start, because processors further
       along the tree depend on it to pass their toggles. */
    forward_pass();
    vtvl_board_fence();
    if (vtvl_board_now_s() - t0 > seconds) {
      msg_error_printf(5, 0, " vtvl_mp_synchronize timed out after %f seconds", seconds);
      exit(1);
    }
    if (torlib_cpu_id == 0) {
      if (!all_answered()) continue;
      control_set(START_SIGNAL, 0);
      vtvl_busy_wait(30e-6); /* up long enough for every partner's wire */
      break;
    }
    if (!answered && (hsvc_trigger_array[0].reserved & TOGGLE) != snapshot[0]) {
      answered = 1;
      /* Cleared before the answer is given. The master may raise the start signal as soon as it
         has seen the answer, and clearing later could wipe out that edge. */
      board_reset_interrupt_flag(INT_START);
      hsvc_trigger_ptr->reserved ^= TOGGLE;
      /* Goes straight back to the forwarding pass, which sends the answer out. */
      continue;
    }
    if (answered && (sim_reg_read32(VTVL_BOARD_INT_FLAGS) & START_SIGNAL)) break;
  }
out:
  vtvl_board_fence();
  /* Clears the edge just used, so that it is not left pending when interrupts are allowed again. */
  board_reset_interrupt_flag(INT_START);
  torlib_int_unlock(lock);
}

/* The limit is so large that in practice the wait has no end. */
void vtvl_mp_synchronize(void) { vtvl_mp_synchronize_timeout(DBL_MAX); }

/* ---- line routing -------------------------------------------------------------------------- */

#define PHYS_CONFIG(p) vtvl_phys_register(p, 0x10u)
#define MAT_LINE 15u

static int board_cores(void) { return vtvl_board_cores(); }

/* Mode 1 counts as incoming: 0x40000000 >> 30 is 1, while mode 2 would give 2. */
int vl_has_incomming_MAT_trigger(unsigned port) { return port <= 3 && (sim_reg_read32(PHYS_CONFIG(port)) >> 30) == 1u; }

void remove_all_incomming_MAT_trigger(void) {
  /* With a single core nothing is cleared. */
  if (board_cores() <= 1) return;
  for (unsigned p = 0; p < 4; p++)
    if (vl_has_incomming_MAT_trigger(p)) sim_reg_write32(PHYS_CONFIG(p), sim_reg_read32(PHYS_CONFIG(p)) & 0x3FFFFFFFu);
}

int MC_has_incomming_MAT_trigger(void) {
  if (board_cores() <= 1) return 0;
  for (unsigned p = 0; p < 4; p++)
    if (vl_has_incomming_MAT_trigger(p)) return 1;
  return 0;
}

/* Needs at least two cores on the board, one of them the master. */
int is_master_on_mc_board(void) { return board_cores() >= 2 && vtvl_board_master_core_here(); }

static void child_links(unsigned line, uint32_t mode) {
  for (unsigned p = 0; p < 4; p++)
    if (hsvc_links[p] == 1) vtvl_ipi_configure(p, line, mode);
}

static int master_link(void) {
  for (int p = 0; p < 4; p++)
    if (hsvc_links[p] == 2) return p;
  return -1;
}

void vtvl_mp_global_srt_init(double period, void (*handler)(void)) {
  if (torlib_cpu_id == 0) {
    /* The links are routed before the timer starts, so that the first period reaches the partners
       as well. */
    child_links(0, 1);
    board_set_interrupt_vector(VTVL_BOARD_LINE_TIMER_A, (board_int_handler)handler, 1);
    board_enable_hardware_int(VTVL_BOARD_LINE_TIMER_A);
    board_timerA_period_set(period);
    board_timerA_start();
    return;
  }
  child_links(0, 2);
  int m = master_link();
  if (m >= 0) {
    vtvl_ipi_install_handler((unsigned)m, 0, (vtvl_ipi_handler)handler);
    vtvl_ipi_enable((unsigned)m, 0);
  }
}

void vtvl_mp_route_mat(void) {
  uint32_t saved;
  if (torlib_cpu_id == 0) {
    /* Cores of a board share the physical ports, so clearing and routing happen under the port
       lock. */
    int locked = vtvl_board_port_lock(&saved);
    remove_all_incomming_MAT_trigger();
    child_links(MAT_LINE, 2);
    if (locked) vtvl_board_port_unlock(saved);
    return;
  }
  child_links(MAT_LINE, 2);
  int m = master_link();
  if (m < 0) return;
  int locked = vtvl_board_port_lock(&saved);
  /* One incoming route per board is enough: it is left out if the master is a core here or another
     port already has one. The test and the change share the lock, or two cores could both find
     none. */
  if (!is_master_on_mc_board() && !MC_has_incomming_MAT_trigger()) vtvl_ipi_configure((unsigned)m, MAT_LINE, 1);
  if (locked) vtvl_board_port_unlock(saved);
}

static void route_sync(unsigned line, uint32_t mask_bit) {
  if (torlib_cpu_id == 0) {
    child_links(line, 1);
    return;
  }
  child_links(line, 2);
  int m = master_link();
  /* Unmasks the given bit on the link to the master and leaves the rest of the mask alone. */
  if (m >= 0) vtvl_ipi_enable_bm((unsigned)m, mask_bit);
}

/* The mask bits 30 and 31 lie above the 16 interrupt lines, so they are opened through the bit
   mask call and not by line number. */
void vtvl_mp_route_syncin(void) { route_sync(2, 0x40000000u); }
void vtvl_mp_route_syncout(void) { route_sync(3, 0x80000000u); }

VTVL_BOARD_MP_ENTRIES

/* The link scanner: who is at the other end of each port, found by a one-sided scan or by
 * the two-sided synchronisation handshake (at a record position, with an expected partner
 * or any), both carried in the top words of channel 8; and the background pass that
 * follows the optical signal, resynchronises, watches the partners' alive words and keeps
 * the host's table of partners. Every record is written keyword last, so a partner reading
 * a half-written record fails the keyword or the checksum. The board's ports, times and
 * configuration words come through its roles (vtvl_board.h), so that every board with the
 * link module builds it. */
#include <stdlib.h>

#include "zpr_board.h"
#include "vtmsg.h"
#include "vtvcm.h"
#include "vtvl.h"
#include "vtvl_board.h"
#include "vtvl_window.h"
#include "zpr_sim.h"

#define PULSE_S 18e-6
#define ALIVE_START (-3333)

vtvl_scanner_struct *vtvl_svc_ptr;
int kw1recieved[4];
int torlib_num_cpus = 1;
int torlib_cpu_id = 0;
static uint32_t xPrev, yPrev;

static void info(const char *format, const char *a, const char *b, const char *c) {
  if (board_debug & 1u) msg_info_printf(5, 0, format, a, b, c);
}

static uint32_t partner_word(unsigned p, uint32_t word) { return vtvl_read32(p, VTVL_SCAN_CHANNEL, word); }
static void own_word(unsigned p, uint32_t word, uint32_t v) { vtvl_write32(p, VTVL_SCAN_CHANNEL, word, v); }

static void no_partner(volatile vtvl_partner_struct *out) {
  out->serial = 0;
  out->port = VTVL_NOT_CONNECTED;
  out->cpu = VTVL_NONE;
}

/* The partner's record at position a, when its checksum holds. */
static int partner_record(unsigned p, int a, vtvl_partner_struct *r) {
  uint32_t sum = partner_word(p, a + VTVL_WORD_CHECKSUM);
  r->reserved = partner_word(p, a + VTVL_WORD_RESERVED);
  r->cpu = (int32_t)partner_word(p, a + VTVL_WORD_CPU);
  r->port = (int32_t)partner_word(p, a + VTVL_WORD_PORT);
  r->serial = partner_word(p, a + VTVL_WORD_SERIAL);
  return sum + r->reserved + (uint32_t)r->cpu + (uint32_t)r->port + r->serial == 0xFFFFFFFFu;
}

static void copy_partner(volatile vtvl_partner_struct *out, const vtvl_partner_struct *r) {
  out->serial = r->serial;
  out->port = r->port;
  out->cpu = r->cpu;
  out->reserved = r->reserved;
}

static void write_record(unsigned p, int a, uint32_t keyword) {
  uint32_t serial = vtvl_board_serial(), cpu = (uint32_t)torlib_cpu_id;
  own_word(p, a + VTVL_WORD_CPU, cpu);
  own_word(p, a + VTVL_WORD_SERIAL, serial);
  own_word(p, a + VTVL_WORD_PORT, p);
  own_word(p, a + VTVL_WORD_RESERVED, 0);
  own_word(p, a + VTVL_WORD_CHECKSUM, ~(cpu + serial + p));
  vtvl_board_fence();
  own_word(p, a + VTVL_WORD_KEYWORD, keyword);
}

static void pulse(unsigned p) {
  if (vtvl_board_port_virtual(p)) return;
  sim_reg_write32(vtvl_phys_register(p, 0), 0x1C00u);
  vtvl_busy_wait(PULSE_S);
  sim_reg_write32(vtvl_phys_register(p, 0), 0x1800u);
  vtvl_busy_wait(PULSE_S);
}

int iVvlConnectionDetected(unsigned port) {
  if (port > 3) return 0;
  if (vtvl_board_port_virtual(port)) return vtvl_board_virtual_connected(port);
  return vtvl_opto_signal_detect(port);
}

/* ---- scan and handshake ------------------------------------------------------------------- */

int vtvl_scan(unsigned port, volatile vtvl_partner_struct *out) {
  if (port > 3) return 0;
  if (!iVvlConnectionDetected(port)) {
    no_partner(out);
    return 0;
  }
  if (!vtvl_board_port_virtual(port) && vtvl_board_port_free(port)) pulse(port);
  write_record(port, 0, VTVL_KEY_SCAN);
  own_word(port, VTVL_WORD_SYNC, 0);
  uint32_t key = partner_word(port, VTVL_WORD_KEYWORD);
  vtvl_partner_struct r;
  if ((key == VTVL_KEY_SCAN || key == VTVL_KEY_SYNC_REQUEST) && partner_record(port, 0, &r)) {
    copy_partner(out, &r);
    return 1;
  }
  return 0;
}

void vtvl_synchronized_init(int count, int own) {
  torlib_num_cpus = count;
  torlib_cpu_id = own;
  for (int p = 0; p < 4; p++) kw1recieved[p] = 0;
}

/* One step at record position a with an expected partner (VTVL_NONE: any); both sides run
 * the same steps, and each completes once it has accepted the partner's request and seen
 * the partner confirm its own. The multiprocessor start checks or answers the topology
 * with it; everything else uses position 0 and any partner. */
int vtvl_synchronized_specific(unsigned port, volatile vtvl_partner_struct *out, int a, int expected_cpu,
                               int expected_port) {
  if (port > 3) return 0;
  if (vtvl_board_port_unused(port)) {
    no_partner(out);
    return 0;
  }
  uint32_t s = partner_word(port, a + VTVL_WORD_SYNC);
  int confirmed = kw1recieved[port] && partner_word(port, a + VTVL_WORD_KEYWORD) == 0;
  int resent = 0;
  if (s != VTVL_SYNC_ACCEPTED && !confirmed) {
    pulse(port);
    write_record(port, a, VTVL_KEY_SYNC_REQUEST);
    resent = 1;
  }
  if (!kw1recieved[port] && partner_word(port, a + VTVL_WORD_KEYWORD) == VTVL_KEY_SYNC_REQUEST) {
    vtvl_partner_struct r;
    if (partner_record(port, a, &r) &&
        (expected_cpu == VTVL_NONE || (expected_cpu == r.cpu && expected_port == r.port))) {
      kw1recieved[port] = 1;
      copy_partner(out, &r);
      own_word(port, a + VTVL_WORD_SYNC, VTVL_SYNC_ACCEPTED);
    }
  }
  if (!resent && kw1recieved[port]) {
    kw1recieved[port] = 0;
    own_word(port, a + VTVL_WORD_KEYWORD, 0);
    own_word(port, a + VTVL_WORD_CPU, 0xFFFFFFFFu);
    own_word(port, a + VTVL_WORD_PORT, 0xFFFFFFFFu);
    own_word(port, a + VTVL_WORD_SERIAL, 0xFFFFFFFFu);
    own_word(port, a + VTVL_WORD_SYNC, 0);
    if (!vtvl_board_port_virtual(port)) {
      sim_reg_write32(vtvl_register_address(port, 0x20u), 0xFFFFu);
      vtvl_ipi_mask_set(port, 0xE0007FFFu);
    }
    return 1;
  }
  return 0;
}

int vtvl_synchronized(unsigned port, volatile vtvl_partner_struct *out) {
  return vtvl_synchronized_specific(port, out, 0, VTVL_NONE, VTVL_ANY);
}

/* ---- scanner state ------------------------------------------------------------------------ */

struct vcm_module_descriptor_struct *vtvl_scanner_init(int32_t parent_id) {
  if (!vtvl_module_present()) return NULL;
  vcm_module_descriptor_struct *e = vcm_module_find(VTVL_SCANNER_VCM_ID, NULL);
  if (!e)
    e = vcm_module_register(VTVL_SCANNER_VCM_ID, vcm_module_find(parent_id, NULL), "Velolink Scanner", 2, 0, 0,
                            VCM_TYPE_RELEASE, 0, 0, 0, VCM_KIND_MODULE);
  if (!e) {
    msg_error_printf(5, 126, VTVL_BOARD_PREFIX "_vl_scanner_init(): Can not register at VCM module");
    exit(1);
  }
  if (vtvl_svc_ptr) return e;
  vtvl_partner_struct *host = vcm_cfg_malloc(4 * sizeof *host);
  vtvl_scanner_struct *s = calloc(1, sizeof *s);
  if (!host || !s) {
    msg_error_printf(5, 15, "vtvl_scanner_init(): Memory allocation error.");
    exit(1);
  }
  for (int p = 0; p < 4; p++) {
    host[p] = (vtvl_partner_struct){.serial = 0, .port = VTVL_NOT_CONNECTED, .cpu = VTVL_NONE, .reserved = 0};
    s->mode[p] = VTVL_SCAN_ONLY;
    s->expected_port[p] = VTVL_NONE;
    s->partner_alive[p] = ALIVE_START;
  }
  s->host = host;
  s->entry = e;
  s->alive_timeout = 0.1f;
  s->check_mode = 1;
  vcm_memory_ptr_set(e, host, 4 * sizeof *host);
  vcm_module_status_set(e, 1);
  vtvl_svc_ptr = s;
  return e;
}

int vtvl_initialized(unsigned port) { return vtvl_svc_ptr && port <= 3 && vtvl_svc_ptr->state[port] == 1; }

void vtvl_bg_unsync_time_set(double seconds) {
  if (vtvl_svc_ptr) vtvl_svc_ptr->alive_timeout = (float)seconds;
}

void vtvl_bg_check_mode_set(int mode) {
  if (vtvl_svc_ptr) vtvl_svc_ptr->check_mode = mode;
}

/* ---- background pass ---------------------------------------------------------------------- */

/* 0: the partner's alive word stopped for longer than the time-out (the port is lost). */
static int alive_check(vtvl_scanner_struct *s, unsigned p) {
  own_word(p, VTVL_WORD_ALIVE, s->alive_counter[p]++);
  if (partner_word(p, VTVL_WORD_HOLD) == VTVL_HOLD_MARKER) {
    s->alive_time[p] = 0;
    return 1;
  }
  uint32_t now = vtvl_board_tick();
  if (s->alive_time[p] == 0) s->alive_time[p] = now;
  int32_t v = (int32_t)partner_word(p, VTVL_WORD_ALIVE);
  if (v != s->partner_alive[p]) {
    s->alive_time[p] = now;
    s->partner_alive[p] = v;
    return 1;
  }
  if (vtvl_board_ticks_s((uint32_t)(now - s->alive_time[p])) > s->alive_timeout) {
    s->alive_time[p] = 0;
    return 0;
  }
  return 1;
}

static int same_entry(const vtvl_partner_struct *a, volatile const vtvl_partner_struct *b) {
  return a->serial == b->serial && a->cpu == b->cpu && a->port == b->port;
}

/* One port of the pass; 1 when the pass has changed something the host sees. */
static int scan_port(vtvl_scanner_struct *s, unsigned p) {
  char own[48], other[48], expect[48];
  volatile vtvl_partner_struct *host = &s->host[p];
  int changed = 0;
  if (!iVvlConnectionDetected(p)) {
    if (s->state[p] != 0) info("vl_bg_scan(): %s lost synchronization", vtvl_cpu_str(own, torlib_cpu_id, p), "", "");
    s->state[p] = 0;
    no_partner(host);
    if (s->mode[p] & VTVL_SCAN_FALLBACK) s->mode[p] |= VTVL_SCAN_ONLY;
    return 0;
  }
  int locked = 0;
  uint32_t saved = 0;
  if (!vtvl_board_port_virtual(p)) {
    locked = vtvl_board_port_lock(&saved);
    if (!vtvl_board_port_bind(p)) goto out;
  }
  if ((s->mode[p] & VTVL_SCAN_ONLY) && !(s->mode[p] & VTVL_SCAN_WATCH)) s->state[p] |= -vtvl_scan(p, host);
  if (s->mode[p] & VTVL_SCAN_WATCH) {
    /* A held pass marks every synchronised link, not only those it synchronises, so that
     * partners keep them while this processor serves nothing but the host. */
    own_word(p, VTVL_WORD_HOLD, s->hold == 1 && s->state[p] == 1 ? VTVL_HOLD_MARKER : 0);
    if (s->hold != 1 && s->state[p] == 1 && !alive_check(s, p)) {
      info("vl_bg_scan(): %s lost synchronization", vtvl_cpu_str(own, torlib_cpu_id, p), "", "");
      s->state[p] = 0;
    }
    if (s->state[p] == 0 && vtvl_synchronized(p, host)) {
      if (s->expected_port[p] != VTVL_ANY && s->expected_port[p] != host->port) {
        s->mode[p] = VTVL_SCAN_ONLY;
        info("ignored(bg): %s linked with %s instead of %s", vtvl_cpu_str(own, torlib_cpu_id, p),
             vtvl_cpu_str(other, host->cpu, host->port), vtvl_cpu_str(expect, VTVL_EXT_OPT, s->expected_port[p]));
      } else {
        s->state[p] = 1;
        s->partner_alive[p] = ALIVE_START;
        s->alive_time[p] = 0;
        if (s->hold == 1) own_word(p, VTVL_WORD_HOLD, VTVL_HOLD_MARKER);
        info("vl_bg_scan(): %s synced with %s", vtvl_cpu_str(own, torlib_cpu_id, p),
             vtvl_cpu_str(other, host->cpu, host->port), "");
        vtvl_board_port_own(p);
        changed = 1;
      }
    }
  }
out:
  if (locked) vtvl_board_port_unlock(saved);
  return changed;
}

void vtvl_background_scan(void) {
  vtvl_scanner_struct *s = vtvl_svc_ptr;
  if (!s) return;
  int changed = 0, linked = 0;
  for (unsigned p = 0; p < 4; p++) {
    vtvl_partner_struct before = {s->host[p].serial, s->host[p].port, s->host[p].cpu, s->host[p].reserved};
    changed |= scan_port(s, p);
    if (s->state[p] != 0) linked = 1;
    if (!changed && !same_entry(&before, &s->host[p])) changed = 1;
  }
  vtvl_background_pattern_test();
  if (s->entry && s->entry->user_word != (uint32_t)linked) {
    s->entry->user_word = (uint32_t)linked;
    changed = 1;
  }
  vtvl_board_hw_check_count();
  if (changed) vcm_entry_changed();
}

/* ---- background traffic ------------------------------------------------------------------- */

int vtvl_background_pattern_test(void) {
  vtvl_scanner_struct *s = vtvl_svc_ptr;
  if (!s || s->check_mode == 0 || msg_last_error_number() != 0) return 0;
  for (unsigned p = 0; p < 4; p++) {
    if (!vtvl_board_port_physical(p) || (s->mode[p] & VTVL_SCAN_ONLY) || s->state[p] == 0) continue;
    uint32_t v = vtvl_rand(), pair[2] = {v, v};
    vtvl_block_write(p, VTVL_SCAN_CHANNEL, 1856, 2, pair, 0);
  }
  return 0;
}

void vtvl_srand(uint32_t seed) {
  xPrev = seed;
  yPrev = (seed * 0x9EF4u) % 0x7FFFFF07u;
}

uint32_t vtvl_rand(void) {
  xPrev = (xPrev * 0x9C4Eu) % 0x7FFFFFABu;
  yPrev = (yPrev * 0x9EF4u) % 0x7FFFFF07u;
  return (xPrev + yPrev) % 0x7FFFFFABu;
}

VTVL_BOARD_SCAN_ENTRIES

/* The VT3615's multiprocessor start-up: the topology check, the optional processors the
 * host reports absent, the link synchronisation against the topology, and the connection
 * matrix for the trigger routing. The board has one processor and no virtual links: of the
 * topology configuration only the answer to the partners' handshake is left, without port
 * lock or owners. Topology: per processor four port entries {partner processor, partner
 * port}. */
#include <stdarg.h>
#include <stdlib.h>

#include "hostsvc.h"
#include "init3615.h"
#include "vt3615.h"
#include "vtmem.h"
#include "vtmsg.h"
#include "vtstd.h"
#include "vtvcm.h"
#include "vtvl3615.h"
#include "vtvl_mp.h"

#define VCM_MULTIPROCESSING 4376

int32_t *vtvl_mp_connections;

static int *at(int *t, int cpu, int port) { return t + (cpu * 4 + port) * 2; }
static const int *cat(const int *t, int cpu, int port) { return t + (cpu * 4 + port) * 2; }
static int is_cpu(int b, int n) { return b >= 0 && b < n; }
static int is_port(int c) { return c >= 0 && c <= 3; }

static void debug_info(const char *format, ...) __attribute__((format(printf, 1, 2)));
static void debug_info(const char *format, ...) {
  if (!(vt3615_debug & 1u)) return;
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
      if (b == VTVL_NONE || b == VTVL_EXT || b == VTVL_EXT_OPT) ok = is_port(c) || c == VTVL_ANY || c == VTVL_NONE;
      else if (c == VTVL_ANY) ok = is_cpu(b, n);
      else ok = is_cpu(b, n) && is_port(c) && cat(t, b, c)[0] == i && cat(t, b, c)[1] == j;
      if (!ok) {
        char text[48];
        msg_error_printf(5, 121, "vt3615_mp_init(): MP topology inconsistency found at %s", vtvl_cpu_str(text, i, j));
        return 0;
      }
    }
  return 1;
}

/* The optional-member section the host writes (configuration section 0x7000). */
#define OPT(field) (vt3615_cfg_section->mp_opt_##field)

/* The presence array, when it lies inside the configuration section and covers every
 * processor; null otherwise. */
static const volatile uint32_t *presence_array(int n) {
  const uint32_t limit = ZPR_VT3615_CFG_SIZE;
  uint32_t offs = OPT(offs), size = OPT(size);
  if (offs % 4 || offs >= limit || size > (limit - offs) / 4 || size < (uint32_t)n) {
    msg_error_printf(5, 131,
                     "vt3615_mp_optional_cpu_reduce(): presence array of %u entries at 0x%X does not cover %d "
                     "processors inside the configuration section",
                     size, offs, n);
    return NULL;
  }
  return (const volatile uint32_t *)((volatile uint8_t *)vt3615_cfg_section + offs);
}

void vt3615_mp_optional_cpu_reduce(int n, int *t, int *kinds) {
  if (OPT(host_valid_word) != VTVL_MP_OPT_HOST_VALID_WORD || OPT(rtp_valid_word) != VTVL_MP_OPT_RTP_VALID_WORD) {
    debug_info("vtvl_mp_optional_cpu_reduce(): MPOpt Config Section entries not valid");
    return;
  }
  const volatile uint32_t *present = presence_array(n);
  if (!present) return;
  OPT(host_valid_word) = VTVL_MP_OPT_CONSUMED;
  uint32_t hi = OPT(version_high), lo = OPT(version_low);
  vcm_module_descriptor_struct *e =
      vcm_module_register(VTVL_MP_OPT_VCM_ID, vcm_module_find(VCM_MULTIPROCESSING, NULL), "VT3615 Optional MP Members",
                          hi >> 24, (hi >> 16) & 0xFFu, (hi >> 8) & 0xFFu, hi & 0xFFu, lo >> 16, lo & 0xFFFFu, 0, 0);
  if (e) vcm_memory_ptr_set(e, (void *)present, OPT(size) * 4u);
  if (!mp_topology_check(n, t)) {
    msg_error_printf(5, 0, "vtvl_mp_optional_cpu_reduce(): Topology check failed. EXIT.");
    exit(1);
  }
  for (int i = 0; i < n; i++) {
    if (present[i]) {
      if (kinds[i] == 1) debug_info("vtvl_mp_optional_cpu_reduce(): optional CPU_%d is present", i);
      if (kinds[i] == 2) debug_info("vtvl_mp_optional_cpu_reduce(): required CPU_%d is present", i);
      continue;
    }
    if (kinds[i] == 2) {
      msg_error_printf(5, 131, "vt3615_mp_optional_cpu_reduce(): Required CPU_%d is not present", i);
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
    for (int j = 0; j < 4; j++) at(t, i, j)[0] = at(t, i, j)[1] = VTVL_NONE;
  }
  if (e) vcm_module_status_set(e, 1);
}

/* (i, b) := the port of i that leads to b. A link named with any port on one side still
 * enters: its own side knows its port. */
int vtvl_mp_connection_matrix(int n, const int *t, int32_t *m) {
  for (int k = 0; k < n * n; k++) m[k] = -1;
  for (int i = 0; i < n; i++)
    for (int j = 0; j < 4; j++) {
      const int b = cat(t, i, j)[0], c = cat(t, i, j)[1];
      if (!is_cpu(b, n) || m[i * n + b] != -1) continue;
      m[i * n + b] = j;
      if (c != VTVL_ANY) m[b * n + i] = c;
    }
  return 0;
}

/* ---- link synchronisation -------------------------------------------------------------------- */

static int counted(int b) { return b != VTVL_NONE && b != VTVL_EXT_OPT; }

static int synchronise_pass(int own, const int *row, int *failed) {
  vtvl_scanner_struct *s = vt3615_vl_svc_ptr;
  vcm_module_descriptor_struct *e = s->entry;
  char mine[48], partner[48], expected[48];
  int changed = 0, complete = 1;
  for (int j = 0; j < 4; j++) {
    const int b = row[2 * j], c = row[2 * j + 1];
    volatile vtvl_partner_struct *host = &s->host[j];
    const vtvl_partner_struct before = {host->serial, host->port, host->cpu, host->reserved};
    if (b == VTVL_NONE) {
      s->state[j] |= -vt3615_vl_scan((unsigned)j, host);
      if (s->state[j] != 0 && e && e->user_word != 1) {
        e->user_word = 1;
        changed = 1;
      }
    } else if (s->state[j] == 0 && vt3615_vl_synchronized((unsigned)j, host)) {
      vtvl_cpu_str(mine, own, j);
      vtvl_cpu_str(partner, host->cpu, host->port);
      if (b == VTVL_EXT_OPT && c != VTVL_ANY && c != host->port) {
        debug_info("ignored: %s linked with %s instead of %s", mine, partner, vtvl_cpu_str(expected, VTVL_EXT_OPT, c));
      } else {
        s->state[j] = 1;
        changed = 1;
        if (e) e->user_word = 1;
        vtvl_cpu_str(expected, b, c);
        debug_info("%s <--> %s [expect: %s] ", mine, partner, expected);
        if ((is_cpu(b, torlib_num_cpus) && b != host->cpu) || (c != VTVL_ANY && c != host->port)) {
          msg_error_printf(5, 124, "vt3615_mp_init(): %s linked with %s instead of %s", mine, partner, expected);
          *failed = 1;
          return 0;
        }
        if (b == VTVL_EXT_OPT) vt3615_vl_write32((unsigned)j, VTVL_SCAN_CHANNEL, VTVL_WORD_HOLD, VTVL_HOLD_MARKER);
      }
    }
    if (host->serial != before.serial || host->cpu != before.cpu || host->port != before.port) changed = 1;
    if (counted(b) && s->state[j] == 0) complete = 0;
  }
  vt3615_cfg_section->bs_hw_check_counter++;
  if (changed) vcm_entry_changed();
  return complete;
}

/* A stepped clock that nobody moves stands still: a trial also ends after this many
 * passes without the clock moving. */
#define STANDSTILL_PASSES 4096u

int vt3615_mp_gl_synchronize(int n, int own, const int *t, double timeout, int attempts) {
  vtvl_synchronized_init(n, own);
  vtvl_scanner_struct *s = vt3615_vl_svc_ptr;
  if (!s || !s->host) {
    msg_error_printf(5, 127, "vt3615_mp_init(): VL scanner not initialized");
    return 0;
  }
  const int *row = cat(t, own, 0);
  if (!vt3615_vl_module_present()) {
    debug_info("vtvl_mp_gl_synchronize(): no Velolink Module present");
    if (attempts < 0) return 1;
    for (int j = 0; j < 4; j++)
      if (counted(row[2 * j])) {
        msg_error_printf(5, 122, "vt3615_mp_init(): VT591 module not present! MP system can not be initialized.");
        return 0;
      }
    return 1;
  }
  debug_info("vtvl_mp_gl_synchronize(): beginning synchronization");
  for (int j = 0; j < 4; j++) {
    const int b = row[2 * j];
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
    if (failed) return 0;
    if (complete) {
      s->hold = 1;
      for (int k = 0; k < 5; k++) vt3615_vl_background_scan();
      s->hold = 0;
      return 1;
    }
    const int unlimited = attempts == 0x7FFFFFFF || attempts < 0;
    if (unlimited || trial <= (long)attempts) {
      for (int j = 0; j < 4; j++)
        if (row[2 * j] != VTVL_NONE && s->state[j] == 0)
          msg_info_printf(5, 121, "vt3615_mp_init(): %s waiting for synchronization with %s",
                          vtvl_cpu_str(mine, own, j), vtvl_cpu_str(expected, row[2 * j], row[2 * j + 1]));
      continue;
    }
    for (int j = 0; j < 4; j++)
      if (counted(row[2 * j]) && s->state[j] == 0)
        msg_error_printf(5, 123, "vt3615_mp_init(): %s synchronization with %s timed out", vtvl_cpu_str(mine, own, j),
                         vtvl_cpu_str(expected, row[2 * j], row[2 * j + 1]));
    return 0;
  }
}

int vt3615_mp_xc_init(int n, int own, const int *t, double timeout, int attempts) {
  if (!mp_topology_check(n, t) || !vt3615_mp_gl_synchronize(n, own, t, timeout, attempts)) exit(1);
  return 1;
}

/* ---- the partners' topology handshake ------------------------------------------------------ */

/* A partner on a board with several cores first confirms each physical link of the
 * topology by a handshake at record position -10 with the expected processor and port,
 * and waits for this side to answer it; a VT3615 answers, so that it can start with such a
 * board. Links to an unchecked external partner need nothing. */
#define TOPOLOGY_RECORD (-10)

static int answer_topology(int own, const int *t, double timeout, int tries) {
  const int *row = cat(t, own, 0);
  int pending[4], left = 0;
  vtvl_partner_struct found[4];
  for (int j = 0; j < 4; j++) {
    const int b = row[2 * j];
    pending[j] = b != VTVL_NONE && b != VTVL_EXT && b != VTVL_EXT_OPT;
    left += pending[j];
  }
  while (tries != 0 && left > 0) {
    if (tries > 0) tries--;
    const double start = ts_time_read();
    double last = start;
    for (unsigned still = 0; left > 0;) {
      for (int j = 0; j < 4; j++)
        if (pending[j] &&
            vtvl_synchronized_specific((unsigned)j, &found[j], TOPOLOGY_RECORD, row[2 * j], row[2 * j + 1])) {
          pending[j] = 0;
          left--;
        }
      const double now = ts_time_read();
      still = now == last ? still + 1 : 0;
      last = now;
      if (now - start > timeout || still >= STANDSTILL_PASSES) {
        msg_info_printf(5, 0, "Configuring velolink topology in progress...");
        break;
      }
    }
  }
  vcm_entry_changed();
  if (left == 0) return 1;
  msg_warning_printf(5, 0, "Configuring velolink topology failed for CPU_%d.", own);
  char mine[48], expected[48];
  for (int j = 0; j < 4; j++)
    if (pending[j])
      msg_error_printf(5, 0, "Unable to configure velolink from %s to %s", vtvl_cpu_str(mine, own, j),
                       vtvl_cpu_str(expected, row[2 * j], row[2 * j + 1]));
  return 0;
}

/* ---- start-up ------------------------------------------------------------------------------ */

int vt3615_mp_init(int n, int own, const int *t, double period, double timeout_s, int attempts) {
  if (n > 1 && !t) {
    msg_error_printf(5, 0, "vt3615_mp_init(): %d processors need board-to-board links of a topology table.", n);
    exit(1);
  }
  if (n <= 1) {
    vtvl_synchronized_init(1, 0);
    return 0; /* one processor is always in step with itself */
  }
  vtvl_synchronized_init(n, own);
  if (!vt3615_vl_module_present()) {
    msg_error_printf(5, 122, "vt3615_mp_init(): VT591 module not present! MP system can not be initialized.");
    exit(1);
  }
  vcm_module_descriptor_struct *entry =
      vcm_module_register(VTVL_MP_VCM_ID, vcm_module_find(VCM_MULTIPROCESSING, NULL), "VT3615 Multiprocessing Module",
                          1, 2, 0, VCM_TYPE_RELEASE, 0, 0, 0, 0);
  if (!mp_topology_check(n, t)) exit(1);
  if (!answer_topology(own, t, timeout_s, attempts)) {
    msg_info_printf(5, 0, "vtvl_mp_init(): setting up velolink topology failed!");
    exit(1);
  }
  int32_t *m = torlib_malloc((size_t)n * (size_t)n * sizeof *m);
  if (!m) {
    msg_error_printf(5, 125, "vt3615_mp_init(): Memory allocation error");
    exit(1);
  }
  vtvl_mp_connection_matrix(n, t, m);
  vtvl_mp_connections = m;
  hsvc_init_trigger_dispatching(n, own, m);
  if (!vt3615_mp_gl_synchronize(n, own, t, timeout_s, attempts)) {
    msg_info_printf(5, 0, "vtvl_mp_init(): vtvl_mp_gl_synchronize() failed!");
    exit(1);
  }
  if (vt3615_ipi_init() == 1) debug_info("IPI Module initialized.");
  vt3615_mp_route_mat();
  ts_init(own == 0 ? 1 : 2, period);
  if (entry) vcm_module_status_set(entry, 1);
  return 0;
}

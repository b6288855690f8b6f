/* Trigger routing: the spanning tree over the link connection matrix, the dispatch table
 * that reads and forwards trigger words, and the two dispatch passes around every run of
 * the interpreter. */
#include "hsvc_routing.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "hostsvc.h"
#include "mastserv.h"
#include "vtmem.h"
#include "vtmsg.h"
#include "vtvcm.h"
#include "vtvl.h"
#include "zpr_board.h"
#include "zpr_basemod_abi.h"
#include "zpr_sim.h"
#include "zpr_sim_link.h"

/* Turns a matrix of link ports between processors into a spanning tree rooted at processor 0, and
   the tree into a table of addresses through which trigger words travel. Without that table both
   dispatch passes return at once. The remote pass reads the other processors' words, marks toggled
   bits as pending and forwards changed words; the local pass sends this processor's word when it
   differs from the last one sent. Trigger entries toggle and consume bits in the same records, so
   the passes work on them under the interrupt lock. */
hsvc_trigger_record_struct *hsvc_trigger_array;
hsvc_trigger_record_struct *hsvc_trigger_ptr;
/* Indexed by port: 0 is not in the tree, 1 is a tree link, 2 is the tree link towards processor 0. */
int32_t hsvc_links[4];
int32_t hsvc_links_used;
/* Port towards processor 0; -2 on processor 0 itself, -1 on another processor that has no tree
   link. */
int32_t hsvc_master_link = -1;
int32_t hsvc_num_existing_cpus = 1;
int32_t hsvc_num_cpus;
int32_t *hsvc_via_matrix;
/* Rows of hsvc_links_used + 1 board addresses. Row 0 holds this processor's send places, then its
   record; a later row holds the place to read, the record, then the places to forward to. */
uint32_t *hsvc_dispatch_array;

static hsvc_trigger_descriptor_struct *descriptor;
static uint32_t last_sent;
static hsvc_link_window_fn read_window_get = vtvl_read_ptr_get;
static hsvc_link_window_fn write_window_get = vtvl_write_ptr_get;

/* NULL brings back the vtvl default. The functions are called only while the table is built, so a
   change takes effect with the next hsvc_routing_build. */
void hsvc_routing_windows_set(hsvc_link_window_fn read_window, hsvc_link_window_fn write_window) {
  read_window_get = read_window ? read_window : vtvl_read_ptr_get;
  write_window_get = write_window ? write_window : vtvl_write_ptr_get;
}

/* The descriptor is not released: it is allocated once and reused, and the VCM entry may point to
   it. A count of 0 makes every source number out of range for the trigger entries. */
static void free_tables(void) {
  vt_free(hsvc_dispatch_array);
  vt_free(hsvc_trigger_array);
  vt_free(hsvc_via_matrix);
  hsvc_dispatch_array = NULL;
  hsvc_trigger_array = NULL;
  hsvc_trigger_ptr = NULL;
  hsvc_via_matrix = NULL;
  hsvc_num_cpus = 0;
}

static void print_tree(int n, int existing, const int32_t *T) {
  msg_info_printf(5, 0, "MP routing tree (0 = n/c, 1 = connected, 2 = tree), %i CPUs (%i existing):", n, existing);
  for (int j = 0; j < n; ++j) {
    char line[80];
    int len = snprintf(line, sizeof line, "CPU %2i: ", j);
    /* Each value takes three characters, so twelve columns after the label stay well inside the 80
       bytes; further processors are not printed. */
    for (int k = 0; k < n && k < 12; ++k) len += snprintf(line + len, sizeof line - (size_t)len, " %2i", T[j * n + k]);
    msg_info_set(5, 0, line);
  }
}

int hsvc_routing_build(int n, int id, const int32_t *C) {
  /* With this module present, processors that the tree does not reach are accepted instead of
     ending in error 1005. */
  const int optional = vcm_module_find(HSVC_OPTIONAL_MP_VCM_ID, NULL) != NULL;
  memset(hsvc_links, 0, sizeof hsvc_links);
  hsvc_links_used = 0;
  if (id < 0 || n < 1 || id >= n || !C) {
    msg_error_printf(5, 1003, "Processor ID %d is invalid in a %d processor system!", id, n);
    return 1003;
  }
  free_tables();
  const size_t nn = (size_t)n * (size_t)n;
  hsvc_dispatch_array = vt_malloc((size_t)n * 5 * sizeof(uint32_t));
  hsvc_trigger_array = vt_malloc((size_t)n * sizeof(hsvc_trigger_record_struct));
  if (!descriptor) descriptor = malloc_global(sizeof *descriptor);
  hsvc_via_matrix = vt_malloc(nn * sizeof(int32_t));
  int32_t *T = vt_malloc(nn * sizeof(int32_t));
  int32_t *R = vt_malloc((size_t)n * sizeof(int32_t));
  int32_t *H = vt_malloc(nn * sizeof(int32_t));
  if (!hsvc_dispatch_array || !hsvc_trigger_array || !descriptor || !hsvc_via_matrix || !T || !R || !H) {
    free_tables();
    vt_free(T);
    vt_free(R);
    vt_free(H);
    msg_error_set(5, 15, "Memory allocation error.");
    return 15;
  }
  hsvc_num_cpus = n;
  hsvc_trigger_ptr = &hsvc_trigger_array[id];
  memset(descriptor, 0, sizeof *descriptor);
  descriptor->own_id = (uint32_t)id;
  descriptor->cpu_count = (uint32_t)n;
  descriptor->word_count = 32;
  vcm_module_descriptor_struct *entry = vcm_module_find(HSVC_VCM_ID, NULL);
  if (entry) vcm_memory_ptr_set(entry, descriptor, sizeof *descriptor);

  int status = 0;
  memset(R, 0, (size_t)n * sizeof *R);
  R[0] = 1;
  for (int j = 0; j < n && !status; ++j)
    for (int k = 0; k < n; ++k) {
      /* Only the presence of a link must agree in both directions; the two ends may use different
         port numbers. */
      if ((C[j * n + k] == -1) != (C[k * n + j] == -1)) {
        msg_error_set(5, 1004, "hsvc_init_trigger_dispatching(): The connections array has to be symmentrical!");
        status = 1004;
        break;
      }
      /* A port outside 0..3 leads nowhere this board has. */
      T[j * n + k] = C[j * n + k] >= 0 && C[j * n + k] < 4;
    }
  int reached = 0;
  /* Grows the tree from processor 0. A processor joins through the first reached neighbour found
     and never again, so there is one path between any two and a forwarded word cannot circle. n -
     1 passes suffice even for a chain. */
  for (int pass = 1; pass < n && !status; ++pass)
    for (int k = 0; k < n; ++k)
      if (R[k])
        for (int l = 0; l < n; ++l)
          if (!R[l] && T[k * n + l] == 1) {
            T[k * n + l] = T[l * n + k] = 2;
            R[l] = 1;
            ++reached;
          }
  for (int j = 0; j < n && !status; ++j)
    if (T[id * n + j] == 2) {
      ++hsvc_links_used;
      hsvc_links[C[id * n + j]] = 1;
    }
  if (!status && reached < n - 1 && !optional) {
    msg_error_set(5, 1005, "hsvc_init_trigger_dispatching(): The specified MP topology is not connected!");
    for (int j = 0; j < n; ++j)
      if (!R[j])
        msg_info_printf(5, 1006, "hsvc_init_trigger_dispatching(): CPU %i ist not connected to the MP system!", j);
    status = 1005;
  }
  if (!status) {
    hsvc_num_existing_cpus = reached + 1;
    if ((board_debug & 1) && n > 1) print_tree(n, reached + 1, T);
    int32_t *V = hsvc_via_matrix;
    /* V[j * n + k] is the neighbour of j on the way to k, H the number of hops. In the chain
       0-1-2, V[0 * 3 + 2] becomes 1 with H = 2. The diagonal and unreachable pairs keep -1. */
    for (size_t i = 0; i < nn; ++i) {
      V[i] = T[i] == 2 ? (int32_t)(i % (size_t)n) : -1;
      H[i] = T[i] == 2;
    }
    for (int h = 2; h < n; ++h)
      for (int j = 0; j < n; ++j)
        for (int k = 0; k < n; ++k) {
          if (k == j || V[j * n + k] != -1) continue;
          for (int m = 0; m < n; ++m)
            if (V[j * n + m] != -1 && H[j * n + m] == 1 && V[m * n + k] != -1 && H[m * n + k] == h - 1) {
              V[j * n + k] = m;
              H[j * n + k] = h;
            }
        }
    memset(hsvc_trigger_array, 0, (size_t)n * sizeof *hsvc_trigger_array);
    const int W = hsvc_links_used + 1;
    uint32_t *D = hsvc_dispatch_array;
    /* Every row starts as the list of this processor's tree ports; the next loop moves the port on
       which m's word arrives to column 0, which leaves the others as forwarding targets. */
    for (int l = 0; l < n; ++l) {
      int c = 0;
      for (int m = 0; m < n; ++m)
        if (T[id * n + m] == 2) D[l * W + c++] = (uint32_t)C[id * n + m];
    }
    for (int m = 0; m < n; ++m) {
      if (m == id || !R[m] || V[id * n + m] < 0) continue;
      const uint32_t port = (uint32_t)C[id * n + V[id * n + m]];
      for (int c = 0; c < W - 1; ++c)
        if (D[m * W + c] == port) {
          D[m * W + c] = D[m * W];
          D[m * W] = port;
          break;
        }
    }
    if (id != 0 && W > 1) {
      hsvc_master_link = (int32_t)D[0];
      hsvc_links[D[0]] = 2;
    } else {
      hsvc_master_link = id == 0 ? -2 : -1;
    }
    for (int l = 0; l < n; ++l) {
      for (int c = 0; c < W - 1; ++c) {
        const unsigned p = D[l * W + c];
        /* Stores go through the send window: on a fibre the receive window is what the
         * partner wrote, and a store there would never reach it. */
        const int write = l == id || c != 0;
        const uint32_t window =
            write ? write_window_get(p, HSVC_TRIGGER_CHANNEL) : read_window_get(p, HSVC_TRIGGER_CHANNEL);
        /* Each processor has its own 8-byte slot in a window, at the same offset on every link. */
        D[l * W + c] = HSVC_TRIGGER_LINK_OFFSET + 8u * (uint32_t)l + window;
      }
      D[l * W + W - 1] = sim_ptr_to_board(&hsvc_trigger_array[l]);
    }
    /* This processor's row changes places with row 0, so that the remote pass can start at row 1.
       R is swapped to match, processor 0 being always reached. */
    for (int c = 0; c < W && id != 0; ++c) {
      const uint32_t t = D[c];
      D[c] = D[id * W + c];
      D[id * W + c] = t;
    }
    if (id != 0) {
      R[0] = R[id];
      R[id] = 1;
    }
    for (int l = 1; l < n; ++l) {
      uint32_t *row = D + l * W;
      const uint32_t record = row[W - 1];
      /* Moves the record from the last column to column 1: read, send, record becomes read,
         record, send. */
      for (int c = W - 1; c > 1; --c) row[c] = row[c - 1];
      if (W > 1) row[1] = record;
    }
    for (int l = 0; l < n; ++l) {
      if (R[l]) continue;
      /* Closes gaps left by unreached processors with the last reached rows, as the remote pass
         stops at hsvc_num_existing_cpus. With 2 missing out of 0..3, row 3 moves to row 2 and rows
         1 and 2 are scanned. */
      for (int h = n - 1; h > l; --h)
        if (R[h]) {
          memcpy(D + l * W, D + h * W, (size_t)W * sizeof *D);
          R[l] = 1;
          R[h] = 0;
          break;
        }
    }
    /* Matches the cleared trigger words, so nothing is sent before a bit toggles. */
    last_sent = 0;
  }
  vt_free(T);
  vt_free(R);
  vt_free(H);
  return status;
}

void hsvc_init_trigger_dispatching(int cpu_count, int own_id, const int32_t *connections) {
  if (hsvc_routing_build(cpu_count, own_id, connections)) exit(1);
}

/* A place of the dispatch table: board memory, a fibre's receive or send window, or a
 * virtual link's buffer in the base module's link memory. */
static inline int link_word(uint32_t address) {
  return sim_mem_is_board(sim_board_to_ptr(address), 4) ||
         (address >= SIM_LINK_MAP_BASE && address < SIM_LINK_MAP_BASE + 0x400000u) ||
         (address >= ZPR_BASEMOD_ADDR && address < ZPR_BASEMOD_ADDR + ZPR_BASEMOD_SIZE);
}

void hsvc_remote_trigger_dispatch(void) {
  if (!hsvc_dispatch_array) return;
  const int W = hsvc_links_used + 1;
  torlib_int_lock_t lock = torlib_int_lock();
  for (int l = 1; l < hsvc_num_existing_cpus && W > 1; ++l) {
    const uint32_t *row = hsvc_dispatch_array + l * W;
    if (!link_word(row[0])) continue;
    const uint32_t v = *(volatile uint32_t *)sim_board_to_ptr(row[0]);
    hsvc_trigger_record_struct *rec = sim_board_to_ptr(row[1]);
    if (v == rec->trigger_word) continue;
    __atomic_thread_fence(__ATOMIC_RELEASE);
    /* The word carries toggles, not levels: going from 5 to 6 marks bits 0 and 1, whichever way
       they changed. Bits still pending stay. A bit toggled twice between two passes looks
       unchanged and is missed. */
    rec->pending |= v ^ rec->trigger_word;
    rec->trigger_word = v;
    for (int c = 2; c < W; ++c)
      if (link_word(row[c])) *(volatile uint32_t *)sim_board_to_ptr(row[c]) = v;
  }
  torlib_int_unlock(lock);
}

void hsvc_local_trigger_dispatch(void) {
  if (!hsvc_dispatch_array || !hsvc_trigger_ptr) return;
  const int W = hsvc_links_used + 1;
  torlib_int_lock_t lock = torlib_int_lock();
  const uint32_t own = hsvc_trigger_ptr->trigger_word;
  if (own != last_sent) {
    for (int c = 0; c < W - 1; ++c)
      if (link_word(hsvc_dispatch_array[c])) *(volatile uint32_t *)sim_board_to_ptr(hsvc_dispatch_array[c]) = own;
    last_sent = own;
  }
  torlib_int_unlock(lock);
}

/* Drops pending bits unused. The trigger word stays, or the next pass would see the old toggle
   again. */
void hsvc_trigger_acknowledge(uint32_t processor, uint32_t mask) {
  if (!hsvc_trigger_array || processor >= (uint32_t)hsvc_num_cpus) return;
  torlib_int_lock_t lock = torlib_int_lock();
  hsvc_trigger_array[processor].pending &= ~mask;
  torlib_int_unlock(lock);
}

/* Trigger words between processors: every processor owns a 32-bit word whose bits its
 * triggers toggle; the words travel over the board-to-board links along a spanning tree
 * built once at start-up, and remote-trigger entries fire when the expected bits of a
 * source processor have toggled (pending bits in that processor's record). */
#ifndef ZPR_HSVC_ROUTING_H
#define ZPR_HSVC_ROUTING_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct hsvc_trigger_record_struct {
  volatile uint32_t trigger_word; /* own word, or the last one received from that processor */
  volatile uint32_t reserved;
  volatile uint32_t pending; /* toggled bits not yet consumed or acknowledged */
} hsvc_trigger_record_struct;

typedef struct hsvc_trigger_descriptor_struct {
  uint32_t own_id;
  uint32_t cpu_count;
  uint32_t word_count; /* 32 */
  uint32_t unused;
  uint32_t trigger_words[32];
} hsvc_trigger_descriptor_struct;

#define HSVC_OPTIONAL_MP_VCM_ID 4620
#define HSVC_TRIGGER_CHANNEL 8
#define HSVC_TRIGGER_LINK_OFFSET 0x1E00u

extern hsvc_trigger_record_struct *hsvc_trigger_array; /* one per processor */
extern hsvc_trigger_record_struct *hsvc_trigger_ptr;   /* the own record */
extern int32_t hsvc_links[4];                          /* per port: 0 no tree link, 1 tree link, 2 toward processor 0 */
extern int32_t hsvc_links_used;
extern int32_t hsvc_master_link; /* -1 before set-up, -2 on processor 0 */
extern int32_t hsvc_num_existing_cpus;
extern int32_t hsvc_num_cpus;    /* records in hsvc_trigger_array */
extern int32_t *hsvc_via_matrix; /* n x n: the tree neighbour of j through which k is reached */
extern uint32_t *hsvc_dispatch_array;

/* The link windows of channel 8 (the link driver's by default; tests put their own). */
typedef uint32_t (*hsvc_link_window_fn)(unsigned port, unsigned channel);
void hsvc_routing_windows_set(hsvc_link_window_fn read_window, hsvc_link_window_fn write_window);

/* Builds the routing from the n x n connection matrix (port of j toward k, or -1).
 * Returns 0, or the number of the error it reported (15, 1003, 1004, 1005);
 * hsvc_init_trigger_dispatching ends the image on any of them. */
int hsvc_routing_build(int cpu_count, int own_id, const int32_t *connections);
void hsvc_remote_trigger_dispatch(void);
void hsvc_local_trigger_dispatch(void);

#ifdef __cplusplus
}
#endif
#endif

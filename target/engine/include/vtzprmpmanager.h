/* Remote variables between processors: the request protocol over channel 8 of the link
 * ports, the value slots and the elements that carry a variable's value each model step.
 * The link is reached through vtzpr_mp_link (board windows on a board, plain memory in a
 * fixture); the owner's variables through vtzpr_mp_lookup. */
#ifndef VTZPRMPMANAGER_H
#define VTZPRMPMANAGER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VTZPR_MP_PORTS 4
#define VTZPR_MP_LOCAL 4 /* port number of "on this processor" */
#define VTZPR_MP_MAX_CPUS 16
#define VTZPR_MP_NAME 512
#define VTZPR_MP_SHORT_NAME 2048

/* Word offsets of channel 8 (2048 words; the link uses 1856-1857 and 2000 up). Replies keep their words 1027-1033; a request
 * has its serial and processor id in words of their own, so a partner's request is never
 * taken for its reply. A value sent back towards the owner goes to the slot's offset in
 * the other direction, followed by a raise of its count. */
enum {
  VTZPR_MP_SLOT_FIRST = 8,
  VTZPR_MP_SLOTS = 500,
  VTZPR_MP_W_UP = 1023,
  VTZPR_MP_W_DEL_REQ = 1024,
  VTZPR_MP_W_DEL_ACK = 1025,
  VTZPR_MP_W_DEL_HANDLE = 1026,
  VTZPR_MP_W_REPLY = 1027, /* the request's serial, echoed */
  VTZPR_MP_W_REPLY_ID = 1028,
  VTZPR_MP_W_REPLY_TYPE = 1029,
  VTZPR_MP_W_REPLY_ZERO = 1030,
  VTZPR_MP_W_REPLY_PRESENT = 1031,
  VTZPR_MP_W_REPLY_HANDLE = 1032,
  VTZPR_MP_W_REPLY_SLOT = 1033,
  VTZPR_MP_W_REQ_APP = 1034,   /* 128 words */
  VTZPR_MP_W_REQ_SHORT = 1162, /* 512 words */
  VTZPR_MP_W_REQ = 1674,       /* request serial, written last */
  VTZPR_MP_W_REQ_ID = 1675,
  VTZPR_MP_W_DEL_COUNT = 1676,
  /* 8-bit counts of values sent back, four slots per word (at most one value per slot and
   * step): every write is seen, also one that equals what the slot held before. */
  VTZPR_MP_W_BACK_COUNT = 1678,
  VTZPR_MP_WORDS = VTZPR_MP_W_BACK_COUNT + VTZPR_MP_SLOTS / 4
};

/* Creation results (the foreground turns them into texts). */
enum {
  VTZPR_MP_PENDING = -1,
  VTZPR_MP_FAILED = 0,
  VTZPR_MP_NO_SPACE = 1,
  VTZPR_MP_NOT_FOUND = 2,
  VTZPR_MP_NO_PROCESSOR = 3,
  VTZPR_MP_NO_REPLY = 4,
  VTZPR_MP_OK = 5,
  VTZPR_MP_NAME_LONG = 6,  /* application name over 511 characters */
  VTZPR_MP_SHORT_LONG = 7, /* short name of 2048 characters or more */
  VTZPR_MP_BUSY = 8        /* the previous request is still with the server */
};

/* Reads give the partner's side of the port, writes land at the partner. */
typedef struct vtzpr_mp_link {
  uint32_t (*read32)(void *ctx, unsigned port, unsigned word);
  void (*write32)(void *ctx, unsigned port, unsigned word, uint32_t value);
  uint64_t (*read64)(void *ctx, unsigned port, unsigned word);
  void (*write64)(void *ctx, unsigned port, unsigned word, uint64_t value);
  void (*fence)(void *ctx); /* earlier writes reach the partner before later ones */
  void *ctx;
  void (*warn)(void *ctx, const char *text); /* a report of the server's own; may be null */
} vtzpr_mp_link;

/* The owner's variable by its short name: 0 and its type, address, size (1-8) and
 * element flags, or -1 when it does not exist. */
typedef int (*vtzpr_mp_lookup)(void *ctx, const char *short_name, int *data_type, void **address, unsigned *size,
                               unsigned *flags);

typedef struct vtzpr_mp_element {
  uint64_t read_value, write_back;
  volatile uint8_t changed;
  int8_t source_port, dest_port;
  int16_t source_slot, dest_slot;
  int32_t ref_count;
  int32_t data_type;
  uint32_t address; /* owner: 0; others: the partner's handle */
  void *variable;   /* owner: the model variable */
  uint32_t size, index, flags;
  uint32_t handle;       /* what this side hands out */
  uint32_t partner_refs; /* references the partner holds for us, given back in one delete */
  uint32_t back_seen;    /* owner and relay: the partner's count of values sent back */
  struct vtzpr_mp_element *prev, *next;
} vtzpr_mp_element;

typedef struct vtzpr_mp_node {
  int cpu_id, num_cpus;
  int via[VTZPR_MP_MAX_CPUS]; /* port towards each processor, -1 for this one */
  int port_used[VTZPR_MP_PORTS];
  char local_name[VTZPR_MP_NAME];
  char learned[VTZPR_MP_MAX_CPUS][VTZPR_MP_NAME];
  vtzpr_mp_link link;
  vtzpr_mp_lookup lookup;
  void *lookup_ctx;
  uint32_t reply_wait_passes; /* a silent partner ends a creation after these passes */

  vtzpr_mp_element *volatile variable_list, *volatile sequence_list, *volatile routing_list;
  uint32_t slot_bits[VTZPR_MP_PORTS][32];
  uint8_t back_count[VTZPR_MP_PORTS][VTZPR_MP_SLOTS]; /* what this side last raised */
  int from_top[VTZPR_MP_PORTS];                       /* the higher id of a link takes slots from the top */
  uint32_t next_handle;

  /* the foreground's request */
  volatile int fg_flag, fg_result; /* flag: 0 done, 1 pending, 2 pending and abandoned */
  char fg_path[VTZPR_MP_NAME + VTZPR_MP_SHORT_NAME];
  vtzpr_mp_element *volatile fg_element;

  /* the request being served */
  int state, origin_local, location, wanted, origin_port, towards, asked[VTZPR_MP_PORTS];
  uint32_t origin_serial, sent_serial[VTZPR_MP_PORTS], waited;
  char app[VTZPR_MP_NAME], short_name[VTZPR_MP_SHORT_NAME];
  int r_id, r_type, r_present, r_slot;
  uint32_t r_handle;
  int l_found, l_type;
  void *l_address;
  unsigned l_size, l_flags;

  uint32_t req_seen[VTZPR_MP_PORTS], serial;
  uint32_t del_toggle[VTZPR_MP_PORTS], del_ack[VTZPR_MP_PORTS];
  uint32_t error_passes;
} vtzpr_mp_node;

/* Set-up: routing (via: port towards each processor; neighbour: the processor on each
 * port, -1 for none), the used ports, the application name from the application path;
 * marks the interpreter up on every used port. */
void vtzpr_mp_node_init(vtzpr_mp_node *n, int cpu_id, int num_cpus, const int *via, const int *neighbour,
                        const char *application_path, const vtzpr_mp_link *link, vtzpr_mp_lookup lookup,
                        void *lookup_ctx);
/* The application name of a path: after the last '/' or '\\', without a 4-character
 * extension, in lower case; empty when the file name is not longer than the extension. */
void vtzpr_mp_application_name(const char *path, char out[VTZPR_MP_NAME]);

/* Foreground: post a creation for "application/short/name" (0, or a result when the path
 * is refused before posting); then poll until done. */
int vtzpr_mp_request_post(vtzpr_mp_node *n, const char *path);
int vtzpr_mp_request_done(vtzpr_mp_node *n, int *result, vtzpr_mp_element **element);
/* The foreground stops waiting (an overrun): the element the server still makes for the
 * request is released again, and the next post waits until the server is through. */
void vtzpr_mp_request_abandon(vtzpr_mp_node *n);
/* Text of a failed result for path. */
void vtzpr_mp_result_text(int result, const char *path, char *buf, unsigned size);
/* Release of one user; never fails: the background frees the element later. */
void vtzpr_mp_dealloc(vtzpr_mp_element *e);

/* One background pass: deletes, garbage, one step of the request state machine. */
void vtzpr_mp_server_pass(vtzpr_mp_node *n);
/* Diagnostics, one line at a time: the elements of the three lists with the words their
 * slots read now; the first count slots of every port (at most all of them). */
typedef void (*vtzpr_mp_print_fn)(void *ctx, const char *line);
void vtzpr_mp_print_remote_variable_info(vtzpr_mp_node *n, vtzpr_mp_print_fn out, void *ctx);
void vtzpr_mp_print_velolink_info(vtzpr_mp_node *n, unsigned count, vtzpr_mp_print_fn out, void *ctx);

/* The board's node (vtzprmpmanager_board.c), null before the interpreter's first start. */
vtzpr_mp_node *vtzpr_mp_board_node(void);

/* Per model step, timer task: before and after the sequences. */
void vtzpr_mp_vl_read(vtzpr_mp_node *n);
void vtzpr_mp_vl_write(vtzpr_mp_node *n);
int vtzpr_mp_get_free_vl_offset(vtzpr_mp_node *n, int port);

#ifdef __cplusplus
}
#endif
#endif

/* Board-to-board links: the link driver of every board type, inter-processor interrupts
 * with link sub-interrupts, and the multiprocessor system as the rest of the library uses
 * them. The multiprocessor start is in vtvl_mp.h, the virtual links between cores in vvl.h.
 * Each board defines the data path and initialisation; the scanner, the interrupts and the
 * start are common sources built per board. A board's own names of these entry points are
 * in its header (vtvl3626.h, vtvl3615.h), each bound to the common one with VTVL_ENTRY. */
#ifndef ZPR_VTVL_H
#define ZPR_VTVL_H

#include <stdint.h>

#include "zpr_sim_link.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A board's name of an entry point or variable of this interface: the same object under a
 * second symbol, so that the name needs no code of its own. Used in the source that
 * defines the object. */
#define VTVL_ENTRY(name, common) extern __typeof__(common) name __attribute__((alias(#common)));

enum { VTVL_PORT_NONE = 0, VTVL_PORT_PHYSICAL = 1, VTVL_PORT_VIRTUAL = 2 };
#define VTVL_NO_WINDOW 0x7F7F6161u

struct vtvl_port {
  uint32_t window; /* board address of the port's window */
  uint32_t mode;
};
extern struct vtvl_port atVlPort[4];

/* ---- link ports and link memory (port 0 to 3; others are refused) ------------------ */

enum { VVL_MODE_WRITE = 0, VVL_MODE_READ = 1 };

void vtvl_write32(unsigned port, unsigned channel, uint32_t word, uint32_t value);
uint32_t vtvl_read32(unsigned port, unsigned channel, uint32_t word);
void vtvl_write32_and_switch(unsigned port, unsigned channel, uint32_t word, uint32_t value);
void vtvl_write64(unsigned port, unsigned channel, uint32_t word, double value);
void vtvl_write64_and_switch(unsigned port, unsigned channel, uint32_t word, double value);
double vtvl_read64(unsigned port, unsigned channel, uint32_t word);
/* A count of 0 writes and switches nothing. */
void vtvl_block_write(unsigned port, unsigned channel, uint32_t word, uint32_t count, const uint32_t *from,
                      uint32_t switch_last);
void vtvl_block_read(unsigned port, unsigned channel, uint32_t word, uint32_t count, uint32_t *to,
                     uint32_t switch_first);
void vtvl_write_buffer_switch(unsigned port, unsigned channel);
void vtvl_read_buffer_switch(unsigned port, unsigned channel);
int vtvl_read_buffer_is_updated(unsigned port, unsigned channel);
/* A store fence before a switching store of one's own into a shared channel: the partner
 * sees every earlier store first. */
static inline void vtvl_store_fence(void) { sim_link_store_fence(); }
/* Board address of a shared channel (8-15) for direct access, or 0. */
uint32_t vtvl_read_ptr_get(unsigned port, unsigned channel);
uint32_t vtvl_write_ptr_get(unsigned port, unsigned channel);
int vtvl_opto_signal_detect(unsigned port);
int vtvl_module_present(void);      /* 1 on this board */
int vtvl_phys_module_present(void); /* the module id register says 591 */
int vtvl_init(void);                /* 0: no link module, 1: initialised */
/* "CPU_%s-VL_%s" into buffer (48 bytes), returned. */
char *vtvl_cpu_str(char *buffer, int cpu, int port);
/* Register page of a port: its internal link window for a virtual port. */
uint32_t vtvl_register_address(unsigned port, uint32_t offset);

/* Physical port lock between cores: interrupt 18 off and the base module's lock word
 * taken; 0, or -57 after 1 s (with a message, nothing held). The state of interrupt 18
 * that the take found is handed back for the release. */
int vvl_phys_port_lock(uint32_t *saved);
void vvl_phys_port_unlock(uint32_t saved);
int iVvlIsPhysVlPortFreeOrOurs(unsigned port);
extern volatile uint32_t vvl_saved_hw_int_state; /* of the latest take */

/* ---- link scanner and synchronisation handshake (channel 8, top words) --------------- */

#define VTVL_SCAN_CHANNEL 8u
#define VTVL_WORD_HOLD 2039u
#define VTVL_WORD_ALIVE 2040u
#define VTVL_WORD_CHECKSUM 2041u
#define VTVL_WORD_RESERVED 2042u
#define VTVL_WORD_CPU 2043u
#define VTVL_WORD_KEYWORD 2044u
#define VTVL_WORD_PORT 2045u
#define VTVL_WORD_SERIAL 2046u
#define VTVL_WORD_SYNC 2047u
#define VTVL_HOLD_MARKER 0x4C4F424Bu
#define VTVL_KEY_SCAN 0xA742EF59u
#define VTVL_KEY_SYNC_REQUEST 0x57F8301Fu
#define VTVL_SYNC_ACCEPTED 0xB5A5FF09u
#define VTVL_SCANNER_VCM_ID 4098

/* Partner and topology codes. */
#define VTVL_NONE (-1)
#define VTVL_EXT 0x7F00
#define VTVL_EXT_OPT 0x7F01
#define VTVL_ANY 0x7E00
#define VTVL_NOT_CONNECTED 127

/* Scanner modes of a port (bits). */
#define VTVL_SCAN_FALLBACK 1u /* scan again on signal loss */
#define VTVL_SCAN_WATCH 2u    /* synchronise and watch the partner's alive word */
#define VTVL_SCAN_ONLY 4u

typedef struct vtvl_partner_struct {
  uint32_t serial;
  int32_t port;
  int32_t cpu;
  uint32_t reserved;
} vtvl_partner_struct;

typedef struct vtvl_scanner_struct {
  volatile int32_t state[4]; /* 0 not synchronised, 1 synchronised, -1 identified by a scan */
  volatile vtvl_partner_struct *host;
  struct vcm_module_descriptor_struct *entry;
  uint32_t mode[4];
  int32_t expected_port[4];
  float alive_timeout;
  uint32_t alive_time[4]; /* tick of the partner's last alive change; 0 not started */
  uint32_t alive_counter[4];
  int32_t partner_alive[4];
  volatile int hold; /* 1: this pass marks the synchronised links held */
  int check_mode;
} vtvl_scanner_struct;

extern vtvl_scanner_struct *vtvl_svc_ptr; /* null: the links are not in use */
extern int kw1recieved[4];

struct vcm_module_descriptor_struct *vtvl_scanner_init(int32_t parent_id);
void vtvl_background_scan(void);
int vtvl_initialized(unsigned port);
void vtvl_bg_unsync_time_set(double seconds);
void vtvl_bg_check_mode_set(int mode);
void vtvl_synchronized_init(int count, int own);
int vtvl_scan(unsigned port, volatile vtvl_partner_struct *out);
int vtvl_synchronized_specific(unsigned port, volatile vtvl_partner_struct *out, int position, int expected_cpu,
                               int expected_port);
int vtvl_synchronized(unsigned port, volatile vtvl_partner_struct *out);
int vtvl_background_pattern_test(void);
void vtvl_srand(uint32_t seed);
uint32_t vtvl_rand(void);
/* Connection present: the virtual link's state, else the optical signal. */
int iVvlConnectionDetected(unsigned port);
int iVvlConnectionState(unsigned port);
/* Busy wait on the board clock; gives up when a stepped clock stands still. */
void vtvl_busy_wait(double seconds);

/* Virtual links between cores (vvl.h has the rest). */
void vVvlWrite32(unsigned port, unsigned channel, uint32_t word, uint32_t value);
int32_t i32VvlRead32(unsigned port, unsigned channel, uint32_t word);
void vVvlWrite64(unsigned port, unsigned channel, uint32_t word, double value);
double f64VvlRead64(unsigned port, unsigned channel, uint32_t word);
void vVvlBlockWrite(unsigned port, unsigned channel, uint32_t word, uint32_t count, const uint32_t *from,
                    uint32_t flags);
void vVvlBlockRead(unsigned port, unsigned channel, uint32_t word, uint32_t count, uint32_t *to, uint32_t flags);
void vVvlSwitchBuf(unsigned port, unsigned channel, int read_side);
int iVvlSwgIsUpdated(unsigned port, unsigned channel);
void *pvAccessBufferWithOffset(unsigned port, unsigned channel, uint32_t offset, int mode);
void vVvlCleanup(void);

/* ---- multiprocessor system ---------------------------------------------------------- */

extern int torlib_num_cpus;
extern int torlib_cpu_id;
/* The multiprocessor start is in vtvl_mp.h. */

/* ---- inter-processor interrupts ----------------------------------------------------- */

typedef void (*vtvl_ipi_handler)(int entry); /* called with its entry number */

void vtvl_ipi_interrupt(unsigned port, unsigned number);
uint32_t vtvl_ipi_configure(unsigned port, unsigned line, uint32_t mode); /* previous mode */
void vtvl_ipi_enable(unsigned port, unsigned line);
void vtvl_ipi_disable(unsigned port, unsigned line);
void vtvl_ipi_acknowledge(unsigned port, unsigned line);
void vtvl_ipi_mask_set(unsigned port, uint32_t mask);
uint32_t vtvl_ipi_mask_get(unsigned port);
uint32_t vtvl_ipi_enable_bm(unsigned port, uint32_t bits); /* the new mask */
uint32_t vtvl_ipi_disable_bm(unsigned port, uint32_t bits);

/* Link sub-interrupts over line 13. */
#define VTVL_IPI_SINT_LINE 13u
#define VTVL_IPI_SINT_MAX 512u
#define VTVL_IPI_FLAG_WORD 2000u
#define VTVL_IPI_ACK_WORD 2016u
struct vtvl_ipi_sint_sender_struct {
  unsigned count, words;
  uint32_t flags[16];
};
struct vtvl_ipi_sint_receiver_struct {
  unsigned count, words;
  uint32_t snapshot[16], pending[16];
  unsigned cursor;
  uint32_t dropped; /* raises at or above the count, taken and thrown away */
};
extern struct vtvl_ipi_sint_sender_struct vtvl_ipi_sint_sender[4];
extern struct vtvl_ipi_sint_receiver_struct vtvl_ipi_sint_receiver[4];
extern int vtvl_ipi_sint_initialized;

int vtvl_ipi_init(void); /* 0: no link module */
void vtvl_ipi_sint_init(void);
void vtvl_ipi_sint_max_snd_set(unsigned port, unsigned count);
void vtvl_ipi_sint_max_rcv_set(unsigned port, unsigned count);
/* 0 raised, 1 merged with an unacknowledged raise, -1 refused (number outside the count). */
int vtvl_ipi_sint_interrupt(unsigned port, int number);
void vtvl_ipi_sint_acknowledge(unsigned port);
int vtvl_ipi_sint_decode(unsigned port); /* next pending number, or -1 */

/* Handler tables: entries 0-15 the lines, 16 + k sub-interrupt k. */
#define VTVL_IPI_ENTRIES 528u
vtvl_ipi_handler vtvl_ipi_install_handler(unsigned port, int entry, vtvl_ipi_handler handler);
void ipi_default_handler(int entry);
void vtvl_ipi_dispatcher_vl_0(int line);
void vtvl_ipi_dispatcher_vl_1(int line);
void vtvl_ipi_dispatcher_vl_2(int line);
void vtvl_ipi_dispatcher_vl_3(int line);
extern vtvl_ipi_handler *ipi_vl_vector_0, *ipi_vl_vector_1, *ipi_vl_vector_2, *ipi_vl_vector_3;
extern int ipi_vl_init_flag[4];

#ifdef __cplusplus
}
#endif
#endif

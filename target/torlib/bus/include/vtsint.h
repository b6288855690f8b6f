/* Sub-interrupts: many logical interrupts over one hardware line. The sender toggles one
 * bit per sub-interrupt in flag words both sides reach; the receiver notes every bit that
 * changed since its last snapshot as pending and writes the snapshot back into the
 * acknowledge words, which tells the sender the toggle was seen. Where the words live is
 * the user's business: every access goes through the two functions supplied at definition,
 * called with the record's user data, one of its three bases and a word index counted in
 * words of the record's width. */
#ifndef ZPR_VTSINT_H
#define ZPR_VTSINT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*vtsint_write_fcn)(void *user, uint32_t base, uint32_t index, uint32_t value);
typedef uint32_t (*vtsint_read_fcn)(void *user, uint32_t base, uint32_t index);

/* Definition modes: keep takes over a running partner's state, anything else clears. */
#define VTSINT_MODE_KEEP 1
#define VTSINT_MODE_CLEAR 0

/* Results of vtsint_interrupt and of the receiver's per-number calls. */
#define VTSINT_OK 0
#define VTSINT_DROPPED 1         /* the previous toggle of that number is not acknowledged yet */
#define VTSINT_OUT_OF_RANGE (-1) /* number at or above the count: nothing touched */

typedef struct vtsint_sender_struct {
  uint32_t count;
  uint32_t flag_base;
  uint32_t ack_base;
  uint32_t trigger_base;
  uint32_t words;
  uint32_t *flag_copy; /* per flag word the value last written */
  void *user;
  uint32_t width;
  uint32_t width_log2;
  vtsint_write_fcn write;
  vtsint_read_fcn read;
} vtsint_sender_struct;

typedef struct vtsint_receiver_struct {
  uint32_t count;
  uint32_t flag_base;
  uint32_t ack_base;
  uint32_t trigger_base;
  uint32_t words;
  uint32_t *snapshot; /* per word the flag value last seen */
  uint32_t *pending;  /* toggles seen and not yet decoded */
  void *user;
  uint32_t width;
  uint32_t width_log2;
  uint32_t cursor; /* next number vtsint_decode looks at */
  vtsint_write_fcn write;
  vtsint_read_fcn read;
  uint32_t *enable;
  /* Boards with more than one acknowledge kind choose it at definition; null: the
   * master-slave acknowledge. */
  void (*acknowledge)(struct vtsint_receiver_struct *r);
} vtsint_receiver_struct;

/* Width: a power of two up to 32 (16 and 32 in use); null on another width or when an
 * allocation fails. In clear mode a flag word that is also the trigger word (flag base +
 * its index equals the trigger base) is written last, once, as trigger word 0. */
vtsint_sender_struct *vtsint_define_int_sender_fcn(uint32_t count, uint32_t flag_base, uint32_t ack_base,
                                                   uint32_t trigger_base, void *user, uint32_t width,
                                                   vtsint_write_fcn write, vtsint_read_fcn read, int mode);
vtsint_receiver_struct *vtsint_define_int_receiver_fcn(uint32_t count, uint32_t flag_base, uint32_t ack_base,
                                                       uint32_t trigger_base, void *user, uint32_t width,
                                                       vtsint_write_fcn write, vtsint_read_fcn read, int mode);

int vtsint_interrupt(vtsint_sender_struct *s, uint32_t n); /* VTSINT_OK, _DROPPED, _OUT_OF_RANGE */
void vtsint_acknowledge(vtsint_receiver_struct *r); /* the record's acknowledge */
void vtsint_master_slave_acknowledge(vtsint_receiver_struct *r);
int vtsint_decode(vtsint_receiver_struct *r); /* next pending enabled number, or -1 */
int vtsint_subint_enable(vtsint_receiver_struct *r, uint32_t n);
int vtsint_subint_disable(vtsint_receiver_struct *r, uint32_t n);
int vtsint_subint_reset(vtsint_receiver_struct *r, uint32_t n); /* acknowledge, then drop n */

#ifdef __cplusplus
}
#endif
#endif

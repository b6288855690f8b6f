/* Dual-port memory of an I/O board with a slave processor, behind its bus slot: the
 * master reaches word w at byte offset 4w of the slot's fast window, and through the
 * burst port of the slot's register window (+0x08 word address, +0x04 data: every read
 * and write of it moves the address on by one word; +0x00 data without the increment). The memory is the
 * caller's: an array in a test, the slot's shared-memory object on a launched board.
 *
 * Every access is counted, and reported to the hooks: before_read may bring the word up
 * to date (the slave's hand-over), after_access sees each access with its value. */
#ifndef ZPR_DPM_SIM_H
#define ZPR_DPM_SIM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum sim_dpm_kind {
  SIM_DPM_READ = 'r', /* fast window, one word */
  SIM_DPM_WRITE = 'w',
  SIM_DPM_PORT_ADDR = 'a', /* address register written */
  SIM_DPM_PORT_READ = 'R', /* data register */
  SIM_DPM_PORT_WRITE = 'W',
};

typedef struct sim_dpm_hooks {
  void (*before_read)(void *ctx, uint32_t word);
  void (*after_access)(void *ctx, int kind, uint32_t word, uint32_t value);
  void *ctx;
} sim_dpm_hooks;

typedef struct sim_dpm_counts {
  uint64_t reads, writes, port_addr, port_reads, port_writes;
} sim_dpm_counts;

/* Puts the memory behind a slot of this process's bus; null words detaches. 0, or -1. */
int sim_dpm_attach(unsigned slot, volatile uint32_t *words, uint32_t nwords, const sim_dpm_hooks *hooks);
sim_dpm_counts sim_dpm_counts_get(unsigned slot);
void sim_dpm_counts_reset(unsigned slot);
/* The next master read of word gives value instead, once (a word caught changing). */
void sim_dpm_transient(unsigned slot, uint32_t word, uint32_t value);

/* A launched board's slots with a slave process (zpr_dpm_abi.h): mapped at boot. */
struct zpr_dpm_script;
void sim_dpm_start(void);
int sim_dpm_slave_present(unsigned slot);
volatile uint32_t *sim_dpm_slave_words(unsigned slot);
void sim_dpm_slave_script(unsigned slot, const struct zpr_dpm_script *script); /* taken at once */
void sim_dpm_slave_reset(unsigned slot);                                       /* after the master cleared the rings */
uint64_t sim_dpm_slave_records(unsigned slot);
void sim_dpm_slave_layout(unsigned slot, const uint32_t channels[5], const uint32_t fifos[3]); /* at reset */
void sim_dpm_slave_pause(unsigned slot, int paused);
void sim_dpm_slave_script_get(unsigned slot, struct zpr_dpm_script *out);
void sim_dpm_slave_sync(unsigned slot); /* until the slave has served every doorbell */

/* One more observer of every master access of a slot (after the hooks); null removes it. */
void sim_dpm_observe(unsigned slot, void (*fn)(void *ctx, int kind, uint32_t word, uint32_t value), void *ctx);

/* Board addresses of a slot's windows. */
uint32_t sim_dpm_port(unsigned slot); /* register block: the burst form's user word */
uint32_t sim_dpm_word_address(unsigned slot, uint32_t word);

#ifdef __cplusplus
}
#endif
#endif

/* The engine's sequence list: records linked through their `next`, in ascending
 * priority. Changed only by the background; read by the timer task's passes, so every
 * link change is made with interrupts disabled. */
#ifndef VTZPRSEQUENCELIST_H
#define VTZPRSEQUENCELIST_H

#include "vtzprsequencemanager.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Before the first record whose priority is equal or higher. */
void vtzpr_sequencelist_insert(vtzpr_sequence *sequence);
void vtzpr_sequencelist_remove(vtzpr_sequence *sequence);
/* RESET: empties the list; every former record gets state 6, its registry entry is
 * withdrawn (the hook below), and it is filled with 0x7F and freed. */
void vtzpr_sequencelist_delete_all(void);
vtzpr_sequence *vtzpr_sequencelist_get(void);
/* Listed records of a channel, whatever their state (0 for a channel that never runs). */
unsigned vtzpr_sequencelist_listed(int channel);
/* Every channel change of a record goes through here, listed or not. */
void vtzpr_sequencelist_set_channel(vtzpr_sequence *sequence, int channel);

/* Withdraws a record's registry entry; set by the registry code (null: nothing). */
extern void (*vtzpr_sequencelist_withdraw_hook)(vtzpr_sequence *sequence);

#ifdef __cplusplus
}
#endif
#endif

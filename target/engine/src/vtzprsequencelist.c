/* The sequence list. Positions are found with interrupts enabled (only the background
 * changes the list); the link writes are one short locked section each. */
#include "vtzprsequencelist.h"

#include <string.h>

#include "vtzpr_kernel.h"
#include "vtzprmalloc.h"

static vtzpr_sequence *volatile global_sequence_list;
void (*vtzpr_sequencelist_withdraw_hook)(vtzpr_sequence *sequence);

/* Listed records of each channel that runs, kept with every link change and every
 * channel change of a listed record, so that a pass over a channel without any
 * records does not walk the list. */
static volatile unsigned listed[2];

static void count(const vtzpr_sequence *sequence, unsigned delta) {
  if (sequence->channel == scPreComputation || sequence->channel == scPostComputation)
    listed[sequence->channel] += delta;
}

vtzpr_sequence *vtzpr_sequencelist_get(void) { return global_sequence_list; }

unsigned vtzpr_sequencelist_listed(int channel) {
  return channel == scPreComputation || channel == scPostComputation ? listed[channel] : 0;
}

void vtzpr_sequencelist_set_channel(vtzpr_sequence *sequence, int channel) {
  vtzpr_irq_section lock;
  vtzpr_irq_lock(&lock);
  vtzpr_sequence *s = global_sequence_list;
  while (s && s != sequence) s = s->next;
  if (s) count(sequence, (unsigned)-1);
  sequence->channel = channel;
  if (s) count(sequence, 1);
  vtzpr_irq_unlock(&lock);
}

void vtzpr_sequencelist_insert(vtzpr_sequence *sequence) {
  if (!sequence) return;
  vtzpr_sequence *after = NULL;
  for (vtzpr_sequence *s = global_sequence_list; s && s->priority < sequence->priority; s = s->next) after = s;
  vtzpr_irq_section lock;
  vtzpr_irq_lock(&lock);
  if (after) {
    sequence->next = after->next;
    after->next = sequence;
  } else {
    sequence->next = global_sequence_list;
    global_sequence_list = sequence;
  }
  count(sequence, 1);
  vtzpr_irq_unlock(&lock);
}

void vtzpr_sequencelist_remove(vtzpr_sequence *sequence) {
  if (!sequence) return;
  vtzpr_irq_section lock;
  vtzpr_irq_lock(&lock);
  vtzpr_sequence *volatile *link = &global_sequence_list;
  while (*link && *link != sequence) link = &(*link)->next;
  int found = *link != NULL;
  if (found) {
    *link = sequence->next;
    sequence->next = NULL;
    count(sequence, (unsigned)-1);
  }
  vtzpr_irq_unlock(&lock);
  if (!found)
    vtzpr_warning(VTZPR_MSG_MODULE_ENGINE, 0, "[vtzpr_sequence_remove] Sequence %s not found in list.", sequence->name);
}

void vtzpr_sequencelist_delete_all(void) {
  vtzpr_irq_section lock;
  vtzpr_irq_lock(&lock);
  vtzpr_sequence *s = global_sequence_list;
  global_sequence_list = NULL;
  listed[0] = listed[1] = 0;
  vtzpr_irq_unlock(&lock);
  while (s) {
    vtzpr_sequence *next = s->next;
    s->state = VTZPR_SEQ_REMOVING;
    if (vtzpr_sequencelist_withdraw_hook) vtzpr_sequencelist_withdraw_hook(s);
    memset(s, 0x7F, sizeof *s);
    vtzpr_free(s);
    s = next;
  }
}

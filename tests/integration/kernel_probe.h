/* What the kernel probe board and the host tests that watch it agree on: the probe
 * record's layout and the entries and messages the board produces. */
#ifndef ZPR_KERNEL_PROBE_H
#define ZPR_KERNEL_PROBE_H

#include <stdint.h>

#define KPROBE_MAGIC 0x4B50524Fu
enum { KPROBE_STARTING = 0, KPROBE_RUNNING = 1, KPROBE_DONE = 2 };

/* Byte offsets: magic 0, phase 4, expected 8, host_seen 12, bg_total 16, irq_total 20. */
struct kernel_probe {
  volatile uint32_t magic;
  volatile uint32_t phase;
  volatile uint32_t expected;  /* registry: entries the board registers */
  volatile uint32_t host_seen; /* messages: the last counter the host has read (host writes) */
  volatile uint32_t bg_total;
  volatile uint32_t irq_total;
};

#define KPROBE_GROUPS 4u
#define KPROBE_CHILDREN 25u
#define KPROBE_WINDOW 48u
#define KPROBE_BG_MESSAGES 3000u
#define KPROBE_IRQ_MESSAGES 1000u

struct kprobe_child {
  int32_t id;
  unsigned major, minor, sub, type, type_number, patch, status;
  uint32_t data_words;
};

static inline int32_t kprobe_group_id(unsigned g) { return (int32_t)(7000u + g); }

static inline struct kprobe_child kprobe_child_of(unsigned g, unsigned c) {
  static const unsigned types[3] = {10u, 11u, 15u};
  struct kprobe_child k;
  k.id = (int32_t)(7100u + g * 100u + c);
  k.major = g + 1;
  k.minor = c;
  k.sub = c % 3u;
  k.type = types[c % 3u];
  k.type_number = k.type == 15u ? 0u : c % 5u + 1u;
  k.patch = c % 4u;
  k.status = c % 3u;
  k.data_words = c % 4u == 0 ? 8u + c : 0u;
  return k;
}

static inline uint32_t kprobe_data_word(int32_t id, uint32_t k) { return (uint32_t)id * 2654435761u ^ k; }

#endif

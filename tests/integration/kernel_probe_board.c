/* A board image for the cross-process kernel tests. It starts the kernel base, publishes
 * a probe record through the simulator's anchor and runs one scenario:
 *   registry  registers a tree of entries, one every few milliseconds, then waits;
 *   messages  writes messages from the background and from timer interrupts, never more
 *             than 48 ahead of what the host says it has read;
 * and leaves on the host's stop request. */
#include <stdio.h>
#include <string.h>

#include "int3626.h"
#include "ktest_boot.h"
#include "vtmsg.h"
#include "vtvcm.h"
#include "zpr_sim.h"

#include "kernel_probe.h"

static struct kernel_probe probe;

static void wait_stop(void) {
  while (!sim_stop_requested()) sim_cpu_idle();
  sim_stop_answer();
}

static void registry(void) {
  vcm_module_descriptor_struct *torlib = vcm_module_find(VCM_ID_TORLIB, NULL);
  probe.expected = KPROBE_GROUPS * (1 + KPROBE_CHILDREN);
  __atomic_store_n(&probe.phase, KPROBE_RUNNING, __ATOMIC_RELEASE);
  for (unsigned g = 0; g < KPROBE_GROUPS; ++g) {
    char name[64];
    snprintf(name, sizeof name, "Probe group %u", g);
    vcm_module_descriptor_struct *group =
        vcm_module_register(kprobe_group_id(g), torlib, name, 0, 0, 0, 0, 0, 0, g, VCM_KIND_GROUP);
    vcm_module_status_set(group, 1);
    for (unsigned c = 0; c < KPROBE_CHILDREN; ++c) {
      struct kprobe_child want = kprobe_child_of(g, c);
      snprintf(name, sizeof name, "Probe module %u.%u with a long name", g, c);
      vcm_module_descriptor_struct *e = vcm_module_register(want.id, group, name, want.major, want.minor, want.sub,
                                                            want.type, want.type_number, want.patch, 0, 0);
      if (want.data_words) {
        uint32_t *block = vcm_cfg_malloc(want.data_words * 4);
        for (uint32_t k = 0; k < want.data_words; ++k) block[k] = kprobe_data_word(want.id, k);
        vcm_memory_ptr_set(e, block, want.data_words * 4);
      }
      vcm_module_status_set(e, want.status);
      sim_cpu_idle(); /* a few milliseconds per entry: the host walks meanwhile */
      sim_cpu_idle();
    }
  }
  __atomic_store_n(&probe.phase, KPROBE_DONE, __ATOMIC_RELEASE);
}

static uint32_t room(void) {
  uint32_t seen = __atomic_load_n(&probe.host_seen, __ATOMIC_ACQUIRE);
  return msg_ring()->message_counter - seen < KPROBE_WINDOW;
}

static void timer_message(void) {
  if (probe.irq_total < KPROBE_IRQ_MESSAGES && room()) {
    msg_printf(MSG_CLASS_WARNING, 0, 23, (int)probe.irq_total, "irq %u", probe.irq_total);
    probe.irq_total++;
  }
}

static void messages(void) {
  msg_echo_set(0);
  vt3626_set_interrupt_vector(VT3626_INT_TIMER_A, timer_message, 1);
  vt3626_enable_hardware_int(VT3626_INT_TIMER_A);
  sim_timer_start(SIM_TIMER_A, sim_tsc_hz() / 5000, 1, SIM_IRQ_TIMER_A);
  __atomic_store_n(&probe.phase, KPROBE_RUNNING, __ATOMIC_RELEASE);
  for (uint32_t i = 0; i < KPROBE_BG_MESSAGES; ++i) {
    while (!room()) sim_cpu_idle();
    msg_printf(MSG_CLASS_INFO, MSG_DIALOG_DEFAULT, 5, (int)i, "bg %u %.3f", i, i * 0.5);
    probe.bg_total = i + 1;
  }
  while (probe.irq_total < KPROBE_IRQ_MESSAGES) sim_cpu_idle();
  sim_timer_stop(SIM_TIMER_A);
  __atomic_store_n(&probe.phase, KPROBE_DONE, __ATOMIC_RELEASE);
}

int main(int argc, char **argv) {
  ktest_boot();
  probe.magic = KPROBE_MAGIC;
  sim_ctl()->image_anchor = sim_ptr_to_board(&probe);
  if (argc > 1 && strcmp(argv[1], "registry") == 0) registry();
  else if (argc > 1 && strcmp(argv[1], "messages") == 0) messages();
  else return 2;
  wait_stop();
  return 0;
}

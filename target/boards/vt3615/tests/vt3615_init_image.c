/* A VT3615 image for the host-side initialisation tests: it initialises the board library
 * and ends, so that the exit handler reports and serves the host until its stop. With
 * VT3615_INIT=fault it faults (a null store) two calls deep after the initialisation;
 * with VT3615_INIT=debug every step reports; with VT3615_INIT=recurse it turns stack control
 * on and recurses, 1 KiB a frame, for 640 KiB, well past the 512 KiB stack; with
 * VT3615_INIT=stray it turns on the watchdog's line without a handler and spins until its
 * interrupt comes; with VT3615_INIT=fetch it calls through a pointer to an address that
 * is never mapped, with prologue it meets an illegal instruction before its frame is set
 * up, with leaf it stores to an unmapped address in a function without a frame. */
#include <stdlib.h>
#include <string.h>

#include "init3615.h"
#include "ppcstack.h"
#include "vt3615.h"
#include "zpr_sim.h"
#include "zpr_sim_ppc.h"

static volatile uintptr_t nothing;
volatile uint32_t image_fault_calls;

__attribute__((noinline)) void image_fault_after(void) { image_fault_calls = image_fault_calls + 1; }
/* Read by the host: where the fault is, for the backtrace's first entry. Not a leaf, so
 * that it has its frame, as every PowerPC function has. */
__attribute__((noinline)) void image_fault(void) {
  *(volatile uint32_t *)(nothing + 0x10u) = 1;
  image_fault_after();
  __asm__ volatile("" ::: "memory");
}
__attribute__((noinline)) void image_fault_caller(void) {
  image_fault();
  __asm__ volatile("" ::: "memory");
}


/* Read by the host: the deepest call reached. */
volatile uint32_t image_depth;

__attribute__((noinline)) uint32_t image_recurse(uint32_t depth) {
  volatile uint8_t frame[1024];
  frame[0] = (uint8_t)depth;
  image_depth = depth;
  uint32_t below = depth < 640 ? image_recurse(depth + 1) : 0;
  return below + frame[0];
}


volatile uint32_t image_spins;

/* Read by the host: where the interrupt finds the program. */
__attribute__((noinline)) void image_stray_wait(void) {
  for (;;) image_spins = image_spins + 1;
}

/* Read by the host: where the call goes. */
volatile uintptr_t image_bad_target = 0x10u;

__attribute__((noinline)) void image_call_bad(void) {
  ((void (*)(void))image_bad_target)();
  __asm__ volatile("" ::: "memory");
}

/* Functions whose fault comes before any frame of their own, and their callers. */
void image_prologue_fault(void);
void image_leaf_fault(void);
__asm__(".text\n.globl image_prologue_fault\n.type image_prologue_fault,@function\nimage_prologue_fault:\n"
        " ud2\n push %rbp\n mov %rsp, %rbp\n pop %rbp\n ret\n.size image_prologue_fault, .-image_prologue_fault\n"
        ".globl image_leaf_fault\n.type image_leaf_fault,@function\nimage_leaf_fault:\n"
        " movl $1, 0x10\n ret\n.size image_leaf_fault, .-image_leaf_fault\n");
__attribute__((noinline)) void image_prologue_caller(void) {
  image_prologue_fault();
  __asm__ volatile("" ::: "memory");
}
__attribute__((noinline)) void image_leaf_caller(void) {
  image_leaf_fault();
  __asm__ volatile("" ::: "memory");
}

int main(void) {
  const char *mode = getenv("VT3615_INIT");
  if (mode && strcmp(mode, "debug") == 0) vt3615_debug = 1;
  vt3615_init();
  if (mode && strcmp(mode, "fault") == 0) image_fault_caller();
  if (mode && strcmp(mode, "fetch") == 0) image_call_bad();
  if (mode && strcmp(mode, "prologue") == 0) image_prologue_caller();
  if (mode && strcmp(mode, "leaf") == 0) image_leaf_caller();
  if (mode && strcmp(mode, "stray") == 0) {
    vt3615_enable_hardware_int(VT3615_LINE_WATCHDOG);
    sim_reg_write32(SIM_VT3615_WD_PERIOD, 10);
    vt3615_set_interrupt_status(0x8000u);
    image_stray_wait();
  }
  if (mode && strcmp(mode, "recurse") == 0) {
    ppc_stack_control_enable();
    image_recurse(1);
  }
  /* exit, not a return: the simulator's entry would end the board before the handler ran. */
  exit(0);
}

/* Processor exceptions of a board process: faults of the CPU thread's own instructions
 * arrive as SIGFPE, SIGSEGV, SIGBUS or SIGILL, its debug traps (single step, breakpoint
 * instruction) as SIGTRAP; the trap number the kernel reports is the processor's vector,
 * and the handler the image installed for it (vSetExceptionVector) runs with a context of
 * the interrupted code, whose registers it may change. Faults of other threads, signals sent by
 * someone, and vectors left to the kernel go to what the process had installed before. */
#define _GNU_SOURCE
#include "sim_internal.h"
#include "sim_board_internal.h"
#include "zpr_base.h"
#include "zpr_linux.h"
#include "zpr_sim_board.h"

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <ucontext.h>

#define DEPTH_MAX 8
#define ALT_STACK_SIZE (256u * 1024u)

#define SIGNALS 5
static const int fault_signals[SIGNALS] = {SIGFPE, SIGSEGV, SIGBUS, SIGILL, SIGTRAP};
static struct sigaction previous[SIGNALS];
static int armed;
static sim_exc_context contexts[DEPTH_MAX];
static volatile unsigned depth;
static uint64_t last_cr2;

sim_exc_context *sim_exc_current(void) { return depth ? &contexts[depth - 1] : NULL; }
unsigned sim_exc_depth(void) { return depth; }
/* PG, AM, WP, NE, ET, MP, PE: what the kernel runs with, the task-switched flag clear. */
uint64_t sim_exc_cr0(void) { return 0x80050033u; }
void sim_exc_forget(void) { depth = 0; }

static int signal_index(int sig) {
  for (int i = 0; i < SIGNALS; ++i)
    if (fault_signals[i] == sig) return i;
  return 0;
}

static int is_kernel_handler(exc_vector_fn handler) {
  for (unsigned v = 0; v < 20; ++v)
    if (handler == sim_kernel_exception_handler(v)) return 1;
  return 0;
}

/* As without the board: the process's own handler, or the default action (a fault meets
 * it again when the instruction runs again; a trap, which does not, and a sent signal are
 * raised again). */
static void give_back(int sig, siginfo_t *si, void *uc) {
  const struct sigaction *old = &previous[signal_index(sig)];
  if ((old->sa_flags & SA_SIGINFO) && old->sa_sigaction) {
    old->sa_sigaction(sig, si, uc);
    return;
  }
  if (!(old->sa_flags & SA_SIGINFO) && old->sa_handler != SIG_DFL && old->sa_handler != SIG_IGN) {
    old->sa_handler(sig);
    return;
  }
  signal(sig, SIG_DFL);
  if (si->si_code <= 0 || sig == SIGTRAP) raise(sig);
}

static void on_fault(int sig, siginfo_t *si, void *ucv) {
  ucontext_t *uc = ucv;
  greg_t *g = uc->uc_mcontext.gregs;
  unsigned vector = (unsigned)g[REG_TRAPNO];
  exc_vector_fn handler = vector < 20 ? sim_exception_vector(vector) : 0;
  if (!sim_on_cpu() || si->si_code <= 0 || !handler || is_kernel_handler(handler) || depth >= DEPTH_MAX) {
    give_back(sig, si, ucv);
    return;
  }
  int saved_errno = errno;
  sim_exc_context *c = &contexts[depth];
  memset(c, 0, sizeof *c);
  c->rax = (uint64_t)g[REG_RAX];
  c->rbx = (uint64_t)g[REG_RBX];
  c->rcx = (uint64_t)g[REG_RCX];
  c->rdx = (uint64_t)g[REG_RDX];
  c->rsi = (uint64_t)g[REG_RSI];
  c->rdi = (uint64_t)g[REG_RDI];
  c->rbp = (uint64_t)g[REG_RBP];
  c->rsp = (uint64_t)g[REG_RSP];
  c->r8 = (uint64_t)g[REG_R8];
  c->r9 = (uint64_t)g[REG_R9];
  c->r10 = (uint64_t)g[REG_R10];
  c->r11 = (uint64_t)g[REG_R11];
  c->r12 = (uint64_t)g[REG_R12];
  c->r13 = (uint64_t)g[REG_R13];
  c->r14 = (uint64_t)g[REG_R14];
  c->r15 = (uint64_t)g[REG_R15];
  c->rip = (uint64_t)g[REG_RIP];
  c->rflags = (uint64_t)g[REG_EFL];
  uint64_t csgsfs = (uint64_t)g[REG_CSGSFS];
  c->cs = (uint32_t)(csgsfs & 0xFFFFu);
  c->ss = (uint32_t)(csgsfs >> 48);
  uint16_t ds, es;
  __asm__ volatile("mov %%ds, %0\n\tmov %%es, %1" : "=r"(ds), "=r"(es));
  c->ds = ds;
  c->es = es;
  /* The board's code runs at kernel privilege: its faults carry no user-mode bit. */
  c->error_code = (uint64_t)g[REG_ERR];
  if (vector == 14) {
    c->error_code &= ~4ull;
    last_cr2 = (uint64_t)g[REG_CR2];
  }
  c->cr2 = last_cr2;
  c->vector = vector;
  c->fxsave = uc->uc_mcontext.fpregs;
  depth++;
  handler();
  depth--;
  /* A handler may continue the code elsewhere, on another stack, with other registers;
   * the floating-point image it changed in place is loaded by the return. */
  g[REG_RAX] = (greg_t)c->rax;
  g[REG_RBX] = (greg_t)c->rbx;
  g[REG_RCX] = (greg_t)c->rcx;
  g[REG_RDX] = (greg_t)c->rdx;
  g[REG_RSI] = (greg_t)c->rsi;
  g[REG_RDI] = (greg_t)c->rdi;
  g[REG_RBP] = (greg_t)c->rbp;
  g[REG_RSP] = (greg_t)c->rsp;
  g[REG_R8] = (greg_t)c->r8;
  g[REG_R9] = (greg_t)c->r9;
  g[REG_R10] = (greg_t)c->r10;
  g[REG_R11] = (greg_t)c->r11;
  g[REG_R12] = (greg_t)c->r12;
  g[REG_R13] = (greg_t)c->r13;
  g[REG_R14] = (greg_t)c->r14;
  g[REG_R15] = (greg_t)c->r15;
  g[REG_RIP] = (greg_t)c->rip;
  g[REG_EFL] = (greg_t)c->rflags;
  errno = saved_errno;
}

void sim_exc_arm(void) {
  if (!sim_on_cpu()) return;
  if (!armed) {
    void *stack = mmap(NULL, ALT_STACK_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack != MAP_FAILED) {
      stack_t ss;
      memset(&ss, 0, sizeof ss);
      ss.ss_sp = stack;
      ss.ss_size = ALT_STACK_SIZE;
      sigaltstack(&ss, NULL);
    }
  }
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = on_fault;
  /* Not deferred: a fault inside a handler that never returns (the exit loop) must still
   * be seen. */
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
  sigemptyset(&sa.sa_mask);
  for (int i = 0; i < SIGNALS; ++i) sigaction(fault_signals[i], &sa, armed ? NULL : &previous[i]);
  armed = 1;
}

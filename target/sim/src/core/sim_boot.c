/* Boot and stop of a board process: board memory before any constructor (preinit), then
 * the CPU, the register models, the clock, the board directory entry and the thread that
 * answers the host's doorbell; then the image's entry on the CPU thread. */
#define _GNU_SOURCE
#include "sim_internal.h"
#include "sim_xpb_internal.h"
#include "zpr_sim_link.h"
#include "zpr_sim_ser16550.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stddef.h>
#include <linux/futex.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

static char **boot_envp;
static int image_argc;
static char **image_argv;
static pthread_t ctl_thread;
static volatile int ctl_quit;
static int ctl_started;

void sim_log(const char *fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf, sizeof buf - 1, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  if (n > (int)sizeof buf - 2) n = (int)sizeof buf - 2;
  buf[n++] = '\n';
  ssize_t w = write(2, buf, (size_t)n);
  (void)w;
}

void sim_fatal(const char *what) {
  sim_log("board simulator: %s", what);
  sim_board_release();
  _exit(70);
}

int sim_futex_wait(volatile uint32_t *word, uint32_t seen, long timeout_ns) {
  struct timespec ts = {timeout_ns / 1000000000L, timeout_ns % 1000000000L};
  return (int)syscall(SYS_futex, word, FUTEX_WAIT, seen, &ts, NULL, 0);
}

int sim_futex_wait_until(volatile uint32_t *word, uint32_t seen, uint64_t mono_ns) {
  struct timespec ts = {(time_t)(mono_ns / 1000000000ull), (long)(mono_ns % 1000000000ull)};
  return (int)syscall(SYS_futex, word, FUTEX_WAIT_BITSET, seen, &ts, NULL, FUTEX_BITSET_MATCH_ANY);
}

void sim_futex_wake(volatile uint32_t *word) { syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, NULL, NULL, 0); }

/* ---- board directory ---------------------------------------------------------------- */

/* Paths are built by hand with explicit limits: a runtime directory too long for them is
 * refused rather than cut. */
#define SIM_DIR_MAX 384

static void runtime_dir(char *out) {
  const char *d = sim_env(boot_envp, ZPR_RUNTIME_DIR_ENV);
  const char *x = sim_env(boot_envp, "XDG_RUNTIME_DIR");
  const char *base = d && *d ? d : (x && *x ? x : "/tmp");
  const char *tail = d && *d ? "" : "/zephrun";
  if (strlen(base) + strlen(tail) >= SIM_DIR_MAX) sim_fatal("runtime directory path too long");
  strcpy(out, base);
  strcat(out, tail);
}

void sim_runtime_dir(char *out) { runtime_dir(out); }

unsigned long long sim_proc_start_time(long pid) {
  char path[64], buf[1024];
  snprintf(path, sizeof path, "/proc/%ld/stat", pid);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return 0;
  buf[n] = 0;
  /* Field 22; the command name (field 2) may hold spaces, so count from its ')'. */
  char *p = strrchr(buf, ')');
  if (!p) return 0;
  int field = 2;
  for (; *p && field < 22; ++p)
    if (*p == ' ') ++field;
  return strtoull(p, NULL, 10);
}

static void mkdirs(char *path) {
  for (char *p = path + 1; *p; ++p)
    if (*p == '/') {
      *p = 0;
      mkdir(path, 0755);
      *p = '/';
    }
  mkdir(path, 0755);
}

/* "<runtime dir>/boards/<name>" into out (at least SIM_DIR_MAX + 48 bytes). */
static void entry_path(char *out, const char *name) {
  runtime_dir(out);
  strcat(out, "/boards/");
  size_t used = strlen(out), n = strnlen(name, 32);
  memcpy(out + used, name, n); /* names are validated to at most 32 characters */
  out[used + n] = 0;
}

int sim_directory_owner_alive(const char *name) {
  char path[SIM_DIR_MAX + 48], buf[1024];
  entry_path(path, name);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return 0;
  buf[n] = 0;
  char *pp = strstr(buf, "\npid="), *sp = strstr(buf, "\nstart=");
  if (!pp || !sp) return 0;
  long pid = strtol(pp + 5, NULL, 10);
  unsigned long long start = strtoull(sp + 7, NULL, 10);
  if (pid <= 0 || pid == getpid()) return 0;
  return sim_proc_start_time(pid) == start && start != 0;
}

int sim_directory_lock_objects(void) {
  char dir[SIM_DIR_MAX + 16], path[SIM_DIR_MAX + 32];
  runtime_dir(dir);
  strcat(dir, "/boards");
  mkdirs(dir);
  strcpy(path, dir);
  strcat(path, "/.objects.lock");
  int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  while (flock(fd, LOCK_EX) != 0)
    if (errno != EINTR) {
      close(fd);
      return -1;
    }
  return fd;
}

void sim_directory_unlock_objects(int fd) {
  if (fd >= 0) close(fd); /* closing drops the lock */
}

/* Lines that board models add to the entry (key=value), such as a device's trace file. */
static char directory_notes[512];

int sim_directory_note(const char *key, const char *value) {
  const size_t used = strlen(directory_notes);
  const int n = snprintf(directory_notes + used, sizeof directory_notes - used, "%s=%s\n", key, value);
  if (n < 0 || (size_t)n >= sizeof directory_notes - used) {
    directory_notes[used] = 0;
    return -1;
  }
  return sim_board.named ? sim_directory_write() : 0;
}

int sim_directory_write(void) {
  char dir[SIM_DIR_MAX + 16], tmp[SIM_DIR_MAX + 96], body[16384];
  entry_path(sim_board.dir_file, sim_board.name);
  runtime_dir(dir);
  strcat(dir, "/boards");
  mkdirs(dir);
  char pid[24];
  snprintf(pid, sizeof pid, ".%ld.tmp", (long)getpid());
  strcpy(tmp, sim_board.dir_file);
  strcat(tmp, pid);
  int len =
      snprintf(body, sizeof body, "name=%s\ntype=VT%u\nshm=%s\nshmid=%llu\nsize=%u\npid=%ld\nstart=%llu\n%s%s%s%s",
               sim_board.name, sim_board.type, sim_board.shm_name, sim_board.shm_ino, ZPR_VT3626_PHYS_SIZE,
               (long)getpid(), sim_proc_start_time(getpid()), *sim_uart_pty_path() ? "uart=" : "", sim_uart_pty_path(),
               *sim_uart_pty_path() ? "\n" : "", directory_notes);
  if (len < 0 || len >= (int)sizeof body) return -1;
  if (*sim_uart_ctl_name()) {
    int n = snprintf(body + len, sizeof body - (size_t)len, "uart-ctl=%s\n", sim_uart_ctl_name());
    if (n < 0 || n >= (int)(sizeof body - (size_t)len)) return -1;
    len += n;
  }
  /* The bus boards' serial ports: line and control socket per slot and channel. */
  for (unsigned i = 0; sim_ser16550_at(i); ++i) {
    const sim_ser16550 *u = sim_ser16550_at(i);
    if (u == sim_uart_instance()) continue;
    int n = snprintf(body + len, sizeof body - (size_t)len, "uart %s=%s\nuart-ctl %s=%s\n", sim_ser16550_label(u),
                     sim_ser16550_pty(u), sim_ser16550_label(u), sim_ser16550_ctl(u));
    if (n < 0 || n >= (int)(sizeof body - (size_t)len)) return -1;
    len += n;
  }
  int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  int ok = write(fd, body, (size_t)len) == len;
  close(fd);
  if (!ok || rename(tmp, sim_board.dir_file) != 0) {
    unlink(tmp);
    return -1;
  }
  return 0;
}

void sim_directory_remove(void) {
  if (sim_board.dir_file[0]) unlink(sim_board.dir_file);
}

/* ---- the host's doorbell -------------------------------------------------------------- */

int sim_ctl_quitting(void) { return ctl_quit; }

/* A sleep on the host's doorbell, counted so that a host rings without a system call
 * while nobody sleeps: counted first, then the doorbell read again (see the control
 * block). `until` non-zero: a monotonic due time instead of the timeout. */
static void doorbell_sleep(struct zpr_sim_ctl *c, uint32_t bell, long timeout_ns, uint64_t until) {
  __atomic_add_fetch(&c->doorbell_sleepers, 1u, __ATOMIC_SEQ_CST);
  if (__atomic_load_n(&c->doorbell, __ATOMIC_SEQ_CST) == bell) {
    if (until) sim_futex_wait_until(&c->doorbell, bell, until);
    else sim_futex_wait(&c->doorbell, bell, timeout_ns);
  }
  __atomic_sub_fetch(&c->doorbell_sleepers, 1u, __ATOMIC_SEQ_CST);
}

static void *ctl_main(void *arg) {
  (void)arg;
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, NULL);
  struct zpr_sim_ctl *c = sim_ctl();
  while (!ctl_quit) {
    uint32_t bell = __atomic_load_n(&c->doorbell, __ATOMIC_ACQUIRE);
    int busy = 0;
    while (__atomic_load_n(&c->host_irq_done, __ATOMIC_ACQUIRE) !=
           __atomic_load_n(&c->host_irq_request, __ATOMIC_ACQUIRE)) {
      sim_intc_raise(sim_board_host_line());
      __atomic_add_fetch(&c->host_irq_done, 1, __ATOMIC_RELEASE);
      busy = 1;
    }
    /* Steps are the CPU's to take; look again soon in case it does not come for them. */
    if (sim_run_pending()) {
      sim_run_from_ctl();
      doorbell_sleep(c, bell, 1000 * 1000L, 0);
      continue;
    }
    if (!busy) doorbell_sleep(c, bell, 50 * 1000 * 1000L, 0);
  }
  return NULL;
}

/* Set by the CPU's command server, taken by its next pause. */
static int cpu_stay_awake;
/* Host commands come in runs (a registry walk, a read before each engine call): for a
 * short while after serving one the CPU polls for the next in real time, as a board's
 * background loop would take it at once; a sleep and its wake-up cost more than the
 * command itself. */
#define HOST_LINGER_NS 100000ull
static uint64_t host_linger_until;

void sim_host_wake_waiters(void) {
  struct zpr_sim_ctl *c = sim_ctl();
  __atomic_add_fetch(&c->host_served, 1u, __ATOMIC_SEQ_CST);
  if (__atomic_load_n(&c->host_served_sleepers, __ATOMIC_SEQ_CST) != 0) sim_futex_wake(&c->host_served);
}

void sim_host_command_served(void) {
  cpu_stay_awake = 1;
  if (!sim_clock_is_stepped()) host_linger_until = sim_mono_ns() + HOST_LINGER_NS;
  sim_host_wake_waiters();
}

void sim_cpu_pass_again(void) { cpu_stay_awake = 1; }

static void cpu_wait(void);

void sim_cpu_idle(void) {
  if (sim_run_on_cpu()) return;
  if (cpu_stay_awake) {
    cpu_stay_awake = 0;
    return;
  }
  if (sim_intc_asserted() && sim_irq_enabled()) return;
  /* Ready for the next release from here: a late one is the host's doing. */
  sim_release_idle(1);
  const uintptr_t outer = sim_cpu_waiting_ip;
  sim_cpu_waiting_ip = (uintptr_t)__builtin_return_address(0);
  cpu_wait();
  sim_cpu_waiting_ip = outer;
  sim_release_idle(0);
}

static void cpu_wait(void) {
  struct zpr_sim_ctl *c = sim_ctl();
  uint32_t bell = __atomic_load_n(&c->doorbell, __ATOMIC_ACQUIRE);
  /* A signal ends the wait early; the interrupt has then already run. In real time the
   * CPU also wakes by its own clock at the next timer's due time, as a sleeping thread
   * does: the timer's signal, queued by the same host interrupt, then finds the thread
   * running instead of having to wake it, which is slower. */
  uint64_t due = sim_clock_next_due_mono();
  if (host_linger_until) {
    const uint64_t now = sim_mono_ns(), until = host_linger_until;
    if (now >= until) host_linger_until = 0;
    else if (sim_rt_idle_poll(due && due < until ? due : until, &c->doorbell, bell)) return;
  }
  if (due) {
    uint64_t now = sim_mono_ns();
    /* Within the lead the CPU polls; before it, it sleeps until the lead begins. Once the
     * due time has passed the signal wakes the wait, as it always did: never spin waiting
     * for it (a real-time thread spinning could keep the host from sending it). */
    uint64_t lead = sim_rt_idle_lead();
    if (due > now && due - now <= lead && sim_rt_idle_poll(due, &c->doorbell, bell)) return;
    if (due > now && due - now < 1000 * 1000ull + lead) {
      doorbell_sleep(c, bell, 0, due - now > lead ? due - lead : due);
      return;
    }
  }
  doorbell_sleep(c, bell, 1000 * 1000L, 0);
}

void sim_publish_model_time(const double *time) {
  __atomic_store_n(&sim_ctl()->model_time_addr, time ? sim_ptr_to_board(time) : 0u, __ATOMIC_RELEASE);
}

/* ---- stop --------------------------------------------------------------------------- */

int sim_stop_requested(void) {
  return __atomic_load_n(sim_cfg_word(ZPR_CFG_STOP_WORD), __ATOMIC_ACQUIRE) == ZPR_STOP_REQUEST;
}

void sim_stop_answer(void) {
  __atomic_store_n(sim_cfg_word(ZPR_CFG_STOP_WORD), ZPR_STOP_ACK, __ATOMIC_RELEASE);
  sim_futex_wake(&sim_ctl()->doorbell);
}

void sim_board_shutdown(void) {
  if (sim_board.shut_down || !sim_board.mapped) return;
  sim_board.shut_down = 1;
  unsigned long heap = sim_heap_lock();
  sim_heap_trace_flush();
  sim_heap_unlock(heap);
  sim_clock_shutdown();
  sim_ser16550_shutdown();
  sim_link_shutdown();
  if (ctl_started) {
    ctl_quit = 1;
    sim_futex_wake(&sim_ctl()->doorbell);
    pthread_join(ctl_thread, NULL);
    ctl_started = 0;
  }
  __atomic_store_n(&sim_ctl()->state, ZPR_SIM_STOPPED, __ATOMIC_RELEASE);
  sim_futex_wake(&sim_ctl()->doorbell);
  sim_board_release();
}

/* ---- leaving, on every way short of SIGKILL ------------------------------------------ */

static int released;

void sim_board_release(void) {
  if (sim_board.owner == 0 || getpid() != sim_board.owner) return; /* a child of the image */
  if (__atomic_exchange_n(&released, 1, __ATOMIC_ACQ_REL)) return;
  if (sim_board.mapped) {
    __atomic_store_n(&sim_ctl()->state, ZPR_SIM_STOPPED, __ATOMIC_RELEASE);
    sim_futex_wake(&sim_ctl()->doorbell);
  }
  /* The object before the entry: a board killed in between leaves an entry, through which
   * a host's directory listing still removes what is left, never an object without one. */
  if (sim_board.object_made) {
    sim_board.object_made = 0;
    shm_unlink(sim_board.shm_name);
  }
  sim_directory_remove();
}

/* The host's and the terminal's ways to end a process: what the board leaves is removed,
 * then the signal ends it as it would have (its parent sees the signal). */
static void on_end_signal(int sig) {
  sim_board_release();
  raise(sig); /* the action is the default again, and the signal not held back */
}

static void release_at_exit(void) { sim_board_release(); }

static void catch_end_signals(void) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_end_signal;
  sa.sa_flags = SA_RESETHAND | SA_NODEFER;
  sigemptyset(&sa.sa_mask);
  const int end_signals[] = {SIGTERM, SIGINT, SIGHUP};
  for (unsigned i = 0; i < sizeof end_signals / sizeof end_signals[0]; ++i) {
    struct sigaction old;
    /* A signal ignored by whoever started the board (nohup) stays ignored. */
    if (sigaction(end_signals[i], NULL, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    sigaction(end_signals[i], &sa, NULL);
  }
  atexit(release_at_exit);
}

/* Board code ends by _exit and _Exit too (a stop answered, a watchdog reset, an exception's
 * end): the linker sends its calls here. */
void __real__exit(int status) __attribute__((noreturn));
void __real__Exit(int status) __attribute__((noreturn));
void __wrap__exit(int status) __attribute__((noreturn));
void __wrap__Exit(int status) __attribute__((noreturn));
void __wrap__exit(int status) {
  sim_board_release();
  __real__exit(status);
}
void __wrap__Exit(int status) {
  sim_board_release();
  __real__Exit(status);
}

/* ---- entry -------------------------------------------------------------------------- */

static void sim_preinit(int argc, char **argv, char **envp) {
  (void)argc;
  (void)argv;
  boot_envp = envp;
  sim_heap_trace_setup(sim_env(envp, "ZPR_HEAP_TRACE"));
  sim_mem_setup(envp);
  catch_end_signals();
  sim_basemod_setup(envp);
}
__attribute__((section(".preinit_array"), used)) static void (*const sim_preinit_entry)(int, char **,
                                                                                        char **) = sim_preinit;

int __real_main(int argc, char **argv);

int sim_image_main(int argc, char **argv) { return __real_main(argc, argv); }
int sim_image_argc(void) { return image_argc; }
char **sim_image_argv(void) { return image_argv; }

__attribute__((weak)) int sim_board_entry(int argc, char **argv) {
  sim_irq_enable();
  return sim_image_main(argc, argv);
}

int __wrap_main(int argc, char **argv) {
  image_argc = argc;
  image_argv = argv;
  if (!sim_board.mapped) sim_fatal("board memory was not set up before main");
  struct zpr_sim_ctl *c = sim_ctl();
  memset(c, 0, offsetof(struct zpr_sim_ctl, owner_pid)); /* the maker's record stays */
  c->version = ZPR_SIM_CTL_VERSION;
  c->board_type = sim_board.type;
  c->pid = (uint32_t)getpid();

  sim_cpu_init();
  sim_intc_init();
  const char *mode = sim_env(boot_envp, ZPR_CLOCK_ENV);
  int stepped = mode ? strcmp(mode, "stepped") == 0 : !sim_board.named;
  /* Stepped: a read of the clock inside an interrupt may cost virtual nanoseconds. */
  const char *read_cost = sim_env(boot_envp, "ZPR_CLOCK_IRQ_READ_NS");
  if (stepped && read_cost) sim_clock_set_irq_read_cost(strtoull(read_cost, NULL, 10));
  sim_clock_init(stepped);
  sim_uart_init();
  c->clock_mode = stepped ? ZPR_CLOCK_STEPPED : ZPR_CLOCK_REALTIME;
  if (!stepped && sim_board.named) sim_rt_setup();
  sim_firmware_start();
  sim_xpb_start();
  sim_link_start();

  if (sim_board.named) {
    if (pthread_create(&ctl_thread, NULL, ctl_main, NULL) != 0) sim_fatal("cannot start the control thread");
    ctl_started = 1;
    if (sim_directory_write() != 0) sim_fatal("cannot write the board directory entry");
    if (*sim_uart_pty_path()) sim_log("board %s: on-board UART at %s", sim_board.name, sim_uart_pty_path());
  }
  __atomic_store_n(&c->state, ZPR_SIM_RUNNING, __ATOMIC_RELEASE);
  __atomic_store_n(&c->magic, ZPR_SIM_CTL_MAGIC, __ATOMIC_RELEASE);

  int rc = sim_board_entry(argc, argv);
  sim_irq_disable();
  sim_board_shutdown();
  return rc;
}

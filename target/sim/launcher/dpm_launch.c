/* The launcher's part for boards with a slave processor: per such slot the dual-port
 * memory object (zpr_dpm_abi.h) and the slave's process, started before the cores and
 * ended after them. */
#define _GNU_SOURCE
#include "dpm_launch.h"

#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <linux/futex.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "zpr_basemod_abi.h"
#include "zpr_dpm_abi.h"

/* Sets up one shared memory object and one process per slot that the bus description marks as
   having a slave, and takes both down again. The table slaves, indexed by slot, carries the state
   between the calls: dpm_launch_start records name, mapping and pid, dpm_launch_is_slave drops the
   pid of a child that has ended, and dpm_launch_stop works from what is still recorded. A start
   that fails halfway returns at once and leaves the earlier slots in the table, where
   dpm_launch_stop finds them. */
extern char **environ;

struct slave {
  char name[128];
  struct zpr_dpm_header *h;
  pid_t pid;
};

static struct slave slaves[ZPR_XPB_SLOTS];

/* The CAN board's channel set, and word FIFO pairs in its free words (7296 to 7821). */
static void vt6442_layout(struct zpr_dpm_header *h) {
  /* Rings and cells of the channels take 2 * 512 * 7 + 3 * 7 = 7189 words, 0 to 7188, which stays
     below the FIFOs at 7296. */
  h->ch_base = 0;
  h->ch_count = 7;
  h->ch_len = 512;
  h->ch_stride = 1;
  h->ch_divider = 1;
  h->fifo_base = 7296;
  h->fifo_count = 2;
  h->fifo_len = 128;
}

static int create(struct slave *s, unsigned slot) {
  int fd = shm_open(s->name, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  void *p = MAP_FAILED;
  if (ftruncate(fd, ZPR_DPM_SIZE) == 0) p = mmap(NULL, ZPR_DPM_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (p == MAP_FAILED) {
    shm_unlink(s->name);
    return -1;
  }
  s->h = p;
  memset(p, 0, ZPR_DPM_SIZE);
  s->h->version = ZPR_DPM_VERSION;
  s->h->words = ZPR_DPM_WORDS;
  s->h->slot = slot;
  s->h->launcher_pid = (uint32_t)getpid();
  vt6442_layout(s->h);
  /* The magic goes in last and with release order, so a process that reads it with acquire order
     also sees the finished header and layout. */
  __atomic_store_n(&s->h->magic, ZPR_DPM_MAGIC, __ATOMIC_RELEASE);
  return 0;
}

static int spawn(struct slave *s) {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return -1;
  self[n] = 0;
  char exe[4200];
  snprintf(exe, sizeof exe, "%s/%s", dirname(self), ZPR_DPM_SLAVE_EXE);
  char *argv[] = {exe, s->name, NULL};
  int rc = posix_spawn(&s->pid, exe, NULL, NULL, argv, environ);
  if (rc != 0) {
    fprintf(stderr, "zpr_board_launcher: cannot start %s: %s\n", exe, strerror(rc));
    /* A failed posix_spawn leaves the pid unspecified; 0 keeps dpm_launch_stop from waiting for or
       killing some other process. */
    s->pid = 0;
    return -1;
  }
  return 0;
}

int dpm_launch_start(const char *basemod, const struct sim_bus_desc *d) {
  for (unsigned slot = 0; slot < ZPR_XPB_SLOTS; ++slot) {
    if (!d->slot[slot].slave) continue;
    struct slave *s = &slaves[slot];
    zpr_dpm_name(s->name, sizeof s->name, basemod, slot);
    if (create(s, slot) != 0) {
      fprintf(stderr, "zpr_board_launcher: cannot create %s: %s\n", s->name, strerror(errno));
      s->name[0] = 0;
      return -1;
    }
    if (spawn(s) != 0) return -1;
  }
  return 0;
}

int dpm_launch_is_slave(pid_t pid) {
  for (unsigned slot = 0; slot < ZPR_XPB_SLOTS; ++slot)
    if (slaves[slot].pid == pid && pid > 0) {
      slaves[slot].pid = 0;
      return 1;
    }
  return 0;
}

void dpm_launch_stop(void) {
  for (unsigned slot = 0; slot < ZPR_XPB_SLOTS; ++slot) {
    struct slave *s = &slaves[slot];
    if (!s->h) continue;
    __atomic_store_n(&s->h->stop, 1u, __ATOMIC_SEQ_CST);
    /* The count changes before the wake: a slave just about to sleep on the old value then returns
       from the futex at once instead of sleeping through the stop. */
    __atomic_add_fetch(&s->h->rung, 1u, __ATOMIC_SEQ_CST);
    syscall(SYS_futex, &s->h->rung, FUTEX_WAKE, 1, NULL, NULL, 0);
  }
  for (unsigned slot = 0; slot < ZPR_XPB_SLOTS; ++slot) {
    struct slave *s = &slaves[slot];
    if (s->pid > 0) {
      /* It looks at the stop word at least every 100 ms; a hung one is killed. */
      int status;
      for (int tries = 0; tries < 50 && waitpid(s->pid, &status, WNOHANG) == 0; ++tries) usleep(20000);
      /* The result is 0 only while the child still runs. If the loop above has reaped it, this
         call returns -1 and nothing is killed. */
      if (waitpid(s->pid, &status, WNOHANG) == 0) {
        kill(s->pid, SIGKILL);
        waitpid(s->pid, &status, 0);
      }
      s->pid = 0;
    }
    if (s->h) munmap(s->h, ZPR_DPM_SIZE);
    s->h = NULL;
    if (s->name[0]) shm_unlink(s->name);
    s->name[0] = 0;
  }
}

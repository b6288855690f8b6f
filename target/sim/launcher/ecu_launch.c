/* The launcher's part for the VT6421 (ecu_launch.h): the channel objects are made before the
 * cores start, the slave processes started beside them and ended after them. */
#define _GNU_SOURCE
#include "ecu_launch.h"

#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <linux/futex.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "zpr_basemod_abi.h"
#include "zpr_vt6421_abi.h"

/* Creates a shared memory object for both channels of each VT6421 slot, but starts a process only
   for channels that have a slave or an attached unit. The table channels holds name, mapping and
   pid per channel; start fills it, ecu_launch_is_slave clears the pid of an ended child, and
   ecu_launch_stop releases whatever is recorded. After a failed start the entries made so far stay
   in the table for ecu_launch_stop. */
extern char **environ;

struct channel {
  char name[128];
  struct zpr_ecu_header *h;
  pid_t pid;
};

/* The second index is the channel number less one: channels count from 1 in names and headers,
   from 0 here. */
static struct channel channels[ZPR_XPB_SLOTS][2];

static int create(struct channel *c, unsigned slot, unsigned channel, uint32_t drain, int slave) {
  int fd = shm_open(c->name, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  void *p = MAP_FAILED;
  if (ftruncate(fd, ZPR_ECU_SIZE) == 0) p = mmap(NULL, ZPR_ECU_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (p == MAP_FAILED) {
    shm_unlink(c->name);
    return -1;
  }
  c->h = p;
  memset(p, 0, ZPR_ECU_SIZE);
  c->h->version = ZPR_ECU_VERSION;
  c->h->words = VT6421_WORDS;
  c->h->slot = slot;
  c->h->channel = channel;
  c->h->launcher_pid = (uint32_t)getpid();
  c->h->drain_rate = drain;
  c->h->slave = (uint32_t)slave;
  /* Until a slave process says otherwise, nothing is cabled to the channel. */
  volatile uint32_t *words = (volatile uint32_t *)((char *)p + ZPR_ECU_HEADER_SIZE);
  /* Has to come before the magic, so that a reader waiting for the magic never finds the link cell
     still at its zero fill. */
  words[VT6421_LINK_CELL] = VT6421_LINK_DOWN;
  __atomic_store_n(&c->h->magic, ZPR_ECU_MAGIC, __ATOMIC_RELEASE);
  return 0;
}

/* The protocol's slave, or an attached Rendix unit when the channel has its description. */
static int spawn(struct channel *c, const char *unit) {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return -1;
  /* readlink adds no terminator; the byte held back in its size argument makes room for this one. */
  self[n] = 0;
  char exe[4200], description[128];
  snprintf(exe, sizeof exe, "%s/%s", dirname(self), unit[0] ? ZPR_RENDIX_EXE : ZPR_ECU_SLAVE_EXE);
  /* argv takes pointers to non-const char, so the unit's text is passed as a local copy, cut at
     127 characters if longer. */
  snprintf(description, sizeof description, "%s", unit);
  char *argv[] = {exe, c->name, unit[0] ? description : NULL, NULL};
  int rc = posix_spawn(&c->pid, exe, NULL, NULL, argv, environ);
  if (rc != 0) {
    fprintf(stderr, "zpr_board_launcher: cannot start %s: %s\n", exe, strerror(rc));
    c->pid = 0;
    return -1;
  }
  return 0;
}

int ecu_launch_start(const char *basemod, const struct sim_bus_desc *d) {
  int32_t type;
  /* Without the type in the catalogue no slot can match it, so there is nothing to start and that
     counts as success. */
  if (sim_xpb_catalogue_find("VT6421", &type, NULL) != 0) return 0;
  for (unsigned slot = 0; slot < ZPR_XPB_SLOTS; ++slot) {
    if (d->slot[slot].type != type) continue;
    for (unsigned ch = 1; ch <= 2; ++ch) {
      struct channel *c = &channels[slot][ch - 1];
      const char *unit = d->rendix[slot][ch - 1];
      /* Bit 0 of ecu stands for channel 1 and bit 1 for channel 2: with ecu = 2 only channel 2
         gets a slave. A unit description is enough by itself, whatever the bit says. */
      const int slave = ((d->slot[slot].ecu >> (ch - 1)) & 1u) || unit[0];
      zpr_ecu_name(c->name, sizeof c->name, basemod, slot, ch);
      if (create(c, slot, ch, d->slot[slot].drain, slave) != 0) {
        fprintf(stderr, "zpr_board_launcher: cannot create %s: %s\n", c->name, strerror(errno));
        c->name[0] = 0;
        return -1;
      }
      if (slave && spawn(c, unit) != 0) return -1;
    }
  }
  return 0;
}

int ecu_launch_is_slave(pid_t pid) {
  for (unsigned slot = 0; slot < ZPR_XPB_SLOTS; ++slot)
    for (unsigned ch = 0; ch < 2; ++ch)
      if (pid > 0 && channels[slot][ch].pid == pid) {
        /* The kernel may give the number of an ended process to a new one, so it must not stay
           here for ecu_launch_stop to wait on or kill. */
        channels[slot][ch].pid = 0;
        return 1;
      }
  return 0;
}

/* Two passes: the first asks the slaves to stop, the second waits, so their shutdowns overlap.
   Each gets up to 50 * 20 ms = 1 s before it is killed. Cleared fields make a repeated call do
   nothing. */
void ecu_launch_stop(void) {
  for (unsigned slot = 0; slot < ZPR_XPB_SLOTS; ++slot)
    for (unsigned ch = 0; ch < 2; ++ch) {
      struct channel *c = &channels[slot][ch];
      if (!c->h) continue;
      __atomic_store_n(&c->h->stop, 1u, __ATOMIC_SEQ_CST);
      __atomic_add_fetch(&c->h->rung, 1u, __ATOMIC_SEQ_CST);
      syscall(SYS_futex, &c->h->rung, FUTEX_WAKE, 1, NULL, NULL, 0);
    }
  for (unsigned slot = 0; slot < ZPR_XPB_SLOTS; ++slot)
    for (unsigned ch = 0; ch < 2; ++ch) {
      struct channel *c = &channels[slot][ch];
      if (c->pid > 0) {
        /* It looks at the stop word at least every 100 ms; a hung one is killed. */
        int status;
        for (int tries = 0; tries < 50 && waitpid(c->pid, &status, WNOHANG) == 0; ++tries) usleep(20000);
        if (waitpid(c->pid, &status, WNOHANG) == 0) {
          kill(c->pid, SIGKILL);
          waitpid(c->pid, &status, 0);
        }
        c->pid = 0;
      }
      if (c->h) munmap(c->h, ZPR_ECU_SIZE);
      c->h = NULL;
      if (c->name[0]) shm_unlink(c->name);
      c->name[0] = 0;
    }
}

/* Memory objects of boards killed outright. A board removes its object's name on every
 * other way it ends; one killed by SIGKILL cannot, and its runtime directory (where a
 * host's listing would find its entry) may be any. So each board start looks at every
 * board memory object of the machine: one that nobody holds a lock on and whose recorded
 * maker has ended is removed. Runs before board memory is in place: no heap, no stdio. */
#define _GNU_SOURCE
#include "sim_internal.h"

#include <dirent.h>
#include <fcntl.h>
#include <stddef.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

struct owner_record {
  uint32_t pid, mark;
  uint64_t start;
};
_Static_assert(offsetof(struct zpr_sim_ctl, owner_mark) == offsetof(struct zpr_sim_ctl, owner_pid) + 4 &&
                   offsetof(struct zpr_sim_ctl, owner_start) == offsetof(struct zpr_sim_ctl, owner_pid) + 8,
               "the owner record is read in one piece");

struct linux_dirent64 {
  uint64_t d_ino;
  int64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

/* An exclusive lock taken without waiting means no live board or launcher holds the
 * object; the inode compared again before the name goes, so that an object made anew
 * under that name meanwhile is left alone. */
static void reclaim_one(int dir, const char *name) {
  int fd = openat(dir, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return;
  struct stat st, now;
  struct owner_record owner;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
      st.st_size == (off_t)ZPR_VT3626_PHYS_SIZE + ZPR_SLOT_PAGES_SIZE && flock(fd, LOCK_EX | LOCK_NB) == 0 &&
      pread(fd, &owner, sizeof owner, ZPR_SIM_CTL_PHYS + offsetof(struct zpr_sim_ctl, owner_pid)) ==
          (ssize_t)sizeof owner &&
      owner.mark == ZPR_SIM_OWNER_MARK && owner.pid != 0 && sim_proc_start_time((long)owner.pid) != owner.start &&
      fstatat(dir, name, &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_ino == st.st_ino)
    unlinkat(dir, name, 0);
  close(fd);
}

void sim_mem_reclaim_dead(void) {
  int dir = open("/dev/shm", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  const char *prefix = ZPR_SHM_PREFIX + 1; /* names in /dev/shm lack the slash */
  const size_t prefix_len = strlen(prefix);
  char buf[8192] __attribute__((aligned(8)));
  for (;;) {
    long n = syscall(SYS_getdents64, dir, buf, sizeof buf);
    if (n <= 0) break;
    for (long at = 0; at < n;) {
      const struct linux_dirent64 *e = (const struct linux_dirent64 *)(buf + at);
      at += e->d_reclen;
      if ((e->d_type == DT_REG || e->d_type == DT_UNKNOWN) && strncmp(e->d_name, prefix, prefix_len) == 0)
        reclaim_one(dir, e->d_name);
    }
  }
  close(dir);
}

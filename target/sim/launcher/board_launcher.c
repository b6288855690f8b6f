/* zpr_board_launcher: powers up a simulated multi-core VT3626 board. It reads the board's
 * description (cores, boards in the bus slots), creates the board's base-module object
 * with everything the images of its cores share, then starts one process of the image
 * per core with its core id, waits for all of them and removes the object again.
 *
 *   zpr_board_launcher [-b board] [-n cores] [-f file] [-s item]... -- image [args...]
 *   zpr_board_launcher [-b board] [-P file] [-p item]... -- image [args...]
 *
 * -P and -p describe a VT3615 (zpr_fw3615.h): the launcher then stands in for its boot
 * firmware. It creates the board's memory and keeps it across image starts, fills the
 * configuration section at power-up, and before each start clears the erasable area; with
 * no image running the section shows boot state 10. After a watchdog reset (exit code 72)
 * the image starts again as often as "restarts" says.
 *
 *   zpr_board_launcher [-b board] [-U file] [-u item]... -- image [args...]
 *
 * -U and -u describe a VT3741 unit (zpr_fw3741.h): the launcher checks the description and
 * fills the unit's configuration section before the image's reset.
 *
 * An image starts as the board type it was built for (a section of the image file): a
 * VT3615 or VT3741 image without -p, -P, -u or -U gets its firmware's defaults, and the
 * other one's description is refused for it.
 *
 * -b names the board: its cores appear in the board directory as "board" (core 1) and
 * "board.2" ... (without -b the cores are unnamed test boards). -f reads a description
 * file, -s takes one item ("3=VT6230", "cores=2", "link 0=B:1"); see zpr_bus_desc.h. Link
 * ports belong to the first core, which gets ZPR_LINK<p> for each link line. The exit status is
 * 0 when every core exited with 0, else that of the first core (by id) that did not.
 *
 * Before the cores, the bus scan runs on the object (zpr_xpb_scanner, or the program named
 * by ZPR_XPB_SCANNER; an empty value skips it): every board goes into its start state and
 * the cores' registries get the slot list and board entries it recorded. Without a scan
 * the slot list comes from the description. */
#define _GNU_SOURCE
#include <errno.h>
#include <stddef.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include "zpr_basemod_abi.h"
#include "zpr_board_abi.h"
#include "zpr_bus_desc.h"
#include "dpm_launch.h"
#include "ecu_launch.h"
#include "image_type.h"
#include "sim_rendix.h"
#include "zpr_link_abi.h"
#include "zpr_fw3615.h"
#include "zpr_fw3741.h"

#include <sys/file.h>
#include <time.h>

extern char **environ;

struct launch {
  const char *board; /* null: unnamed cores */
  struct sim_bus_desc desc;
  int cores_forced;
  char **image_argv;
  char object_name[64];
  pid_t pid[ZPR_BASEMOD_MAX_CORES];
  int vt3615; /* a VT3615 description was given */
  struct sim_fw3615_desc fw;
  int vt3741; /* a VT3741 unit description was given */
  struct sim_fw3741_desc unit;
  char memory_name[64];
  uint8_t *memory;
  int memory_fd; /* kept open: its shared lock tells boards and hosts the object is in use */
};

static volatile sig_atomic_t pending_signal;

static void on_signal(int sig) { pending_signal = sig; }

static void usage_to(FILE *to) {
  fputs("usage: zpr_board_launcher [-b board] [-n cores] [-f file] [-s item]... -- image [args...]\n"
        "       zpr_board_launcher [-b board] [-P file] [-p item]... -- image [args...]\n"
        "       zpr_board_launcher [-b board] [-U file] [-u item]... -- image [args...]\n",
        to);
}

static int usage(void) {
  usage_to(stderr);
  return 2;
}

#ifndef ZPR_VERSION_TEXT
#define ZPR_VERSION_TEXT "unknown"
#endif

/* --help before the "--", or --version alone: 0 when one was answered on standard output,
 * -1 for neither. */
static int help_or_version(int argc, char **argv) {
  for (int i = 1; i < argc && strcmp(argv[i], "--") != 0; ++i) {
    if (strcmp(argv[i], "--help") == 0) return usage_to(stdout), 0;
    if (argc == 2 && strcmp(argv[i], "--version") == 0) return printf("zpr_board_launcher %s\n", ZPR_VERSION_TEXT), 0;
  }
  return -1;
}

/* Board names as the simulator accepts them; the room for the ".N" of further cores is
 * checked once their number is known. */
static int valid_board(const char *s) {
  size_t n = strlen(s);
  if (n == 0 || n > ZPR_BOARD_NAME_CHARS || s[0] == '.' || s[0] == '-') return 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
          c == '.'))
      return 0;
  }
  return 1;
}

static int parse(struct launch *l, int argc, char **argv) {
  char why[200];
  sim_bus_desc_init(&l->desc);
  sim_fw3615_desc_init(&l->fw);
  sim_fw3741_desc_init(&l->unit);
  int i = 1;
  for (; i < argc && strcmp(argv[i], "--") != 0; ++i) {
    const char *a = argv[i];
    if (i + 1 >= argc || a[0] != '-' || !a[1] || a[2]) return usage();
    const char *v = argv[++i];
    if (a[1] == 'b') {
      if (strlen(v) > ZPR_BOARD_NAME_CHARS) {
        fprintf(stderr, "zpr_board_launcher: board name \"%.40s\" is longer than %d characters, the most host programs tell apart\n",
                v, ZPR_BOARD_NAME_CHARS);
        return 2;
      }
      if (!valid_board(v)) {
        fprintf(stderr, "zpr_board_launcher: board name must be 1-%d of [A-Za-z0-9._-]\n", ZPR_BOARD_NAME_CHARS);
        return 2;
      }
      l->board = v;
    } else if (a[1] == 'n') {
      char item[64];
      snprintf(item, sizeof item, "cores=%s", v);
      if (sim_bus_desc_item(&l->desc, item, why, sizeof why) != 0) goto bad;
      l->cores_forced = 1;
    } else if (a[1] == 'f') {
      unsigned cores = l->desc.cores;
      if (sim_bus_desc_file(&l->desc, v, why, sizeof why) != 0) goto bad;
      if (l->cores_forced) l->desc.cores = cores;
    } else if (a[1] == 's') {
      if (sim_bus_desc_item(&l->desc, v, why, sizeof why) != 0) goto bad;
    } else if (a[1] == 'p' || a[1] == 'P') {
      l->vt3615 = 1;
      if ((a[1] == 'p' ? sim_fw3615_desc_item(&l->fw, v, why, sizeof why)
                       : sim_fw3615_desc_file(&l->fw, v, why, sizeof why)) != 0)
        goto bad;
    } else if (a[1] == 'u' || a[1] == 'U') {
      l->vt3741 = 1;
      if ((a[1] == 'u' ? sim_fw3741_desc_item(&l->unit, v, why, sizeof why)
                       : sim_fw3741_desc_file(&l->unit, v, why, sizeof why)) != 0)
        goto bad;
    } else {
      return usage();
    }
  }
  if (i + 1 >= argc) return usage();
  l->image_argv = argv + i + 1;
  /* An image starts as the board it was built for, with its firmware's defaults when no
   * description is given; the other board's description is refused. */
  switch (image_board_type(l->image_argv[0])) {
    case 3615:
      if (l->vt3741) {
        snprintf(why, sizeof why, "%s is a VT3615 image: -u and -U describe a VT3741", l->image_argv[0]);
        goto bad;
      }
      l->vt3615 = 1;
      break;
    case 3741:
      if (l->vt3615) {
        snprintf(why, sizeof why, "%s is a VT3741 image: -p and -P describe a VT3615", l->image_argv[0]);
        goto bad;
      }
      l->vt3741 = 1;
      break;
    default: break; /* a VT3626 image (which runs on a VT3615's memory too), a wrapper: as the options say */
  }
  if (l->vt3615 && l->desc.cores != 1) {
    snprintf(why, sizeof why, "a VT3615 has one processor");
    goto bad;
  }
  if (l->vt3615 && (l->fw.flash_size != 0x01000000u || l->fw.flash_block_size != 0x00040000u)) {
    snprintf(why, sizeof why, "the VT3615's flash is 16 MiB in blocks of 256 KiB");
    goto bad;
  }
  for (unsigned slot = 0; slot < 16; ++slot)
    for (unsigned ch = 0; ch < 2; ++ch) {
      sim_rendix_desc unit;
      if (l->desc.rendix[slot][ch][0] && sim_rendix_desc_parse(&unit, l->desc.rendix[slot][ch]) != 0) {
        snprintf(why, sizeof why, "the Rendix unit on %u.%u: cannot read '%s'", slot, ch + 1, l->desc.rendix[slot][ch]);
        goto bad;
      }
    }
  if (l->vt3741 && (l->vt3615 || l->desc.cores != 1)) {
    snprintf(why, sizeof why, "a VT3741 has one processor and no VT3615 description");
    goto bad;
  }
  if (l->vt3741 && sim_fw3741_desc_check(&l->unit, why, sizeof why) != 0) goto bad;
  if (l->board && l->desc.cores > 1) {
    char last[32];
    int n = snprintf(last, sizeof last, "%s.%u", l->board, l->desc.cores);
    if (n > ZPR_BOARD_NAME_CHARS) {
      snprintf(why, sizeof why, "core %u's name \"%s\" is longer than %d characters, the most host programs tell apart",
               l->desc.cores, last, ZPR_BOARD_NAME_CHARS);
      goto bad;
    }
  }
  return 0;
bad:
  fprintf(stderr, "zpr_board_launcher: %s\n", why);
  return 2;
}

static pid_t object_owner(int fd) {
  uint32_t pid = 0;
  if (pread(fd, &pid, sizeof pid, ZPR_BM_LAUNCHER_PID) != (ssize_t)sizeof pid) return 0;
  return (pid_t)pid;
}

/* The object is created whole before any core runs; one left by a launcher that is gone
 * is replaced, one of a running launcher is refused. */
static int create_object(struct launch *l) {
  if (l->board) snprintf(l->object_name, sizeof l->object_name, "%s%s", ZPR_BASEMOD_SHM_PREFIX, l->board);
  else snprintf(l->object_name, sizeof l->object_name, "%sl%ld", ZPR_BASEMOD_SHM_PREFIX, (long)getpid());
  int fd = shm_open(l->object_name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0 && errno == EEXIST) {
    int old = shm_open(l->object_name, O_RDONLY | O_CLOEXEC, 0);
    pid_t owner = old >= 0 ? object_owner(old) : 0;
    if (old >= 0) close(old);
    if (owner > 0 && (kill(owner, 0) == 0 || errno == EPERM)) {
      fprintf(stderr, "zpr_board_launcher: board %s is running (launcher %ld)\n", l->board, (long)owner);
      return -1;
    }
    shm_unlink(l->object_name);
    fd = shm_open(l->object_name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  }
  if (fd < 0) {
    fprintf(stderr, "zpr_board_launcher: cannot create %s: %s\n", l->object_name, strerror(errno));
    return -1;
  }
  void *p = MAP_FAILED;
  if (ftruncate(fd, ZPR_BASEMOD_SIZE) == 0) p = mmap(NULL, ZPR_BASEMOD_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (p == MAP_FAILED) {
    fprintf(stderr, "zpr_board_launcher: cannot size %s: %s\n", l->object_name, strerror(errno));
    shm_unlink(l->object_name);
    return -1;
  }
  uint32_t me = (uint32_t)getpid();
  memcpy((char *)p + ZPR_BM_LAUNCHER_PID, &me, sizeof me);
  sim_basemod_layout_init(p, &l->desc);
  munmap(p, ZPR_BASEMOD_SIZE);
  return 0;
}

static int inherited(const char *e) {
  static const char *const own[] = {ZPR_BOARD_NAME_ENV "=", ZPR_CORE_ENV "=",     ZPR_BASEMOD_ENV "=",
                                    ZPR_LINK_ENV "0=",      ZPR_LINK_ENV "1=",    ZPR_LINK_ENV "2=",
                                    ZPR_LINK_ENV "3=",      ZPR_CAN_WIRES_ENV "=",  ZPR_BOARD_MEMORY_ENV "=",
                                    ZPR_VT3615_FLASH_ENV "=", ZPR_VT3615_FLASH_CUT_ENV "="};
  for (size_t i = 0; i < sizeof own / sizeof own[0]; ++i)
    if (strncmp(e, own[i], strlen(own[i])) == 0) return 0;
  return 1;
}

static pid_t start_core(struct launch *l, unsigned core_id) {
  char core[32], object[96], board[64], links[4][64], wires[128], memory[96], flash[300], cut[48];
  snprintf(core, sizeof core, "%s=%u", ZPR_CORE_ENV, core_id - 1);
  snprintf(object, sizeof object, "%s=%s", ZPR_BASEMOD_ENV, l->object_name);
  if (l->board && core_id == 1) snprintf(board, sizeof board, "%s=%s", ZPR_BOARD_NAME_ENV, l->board);
  else if (l->board) snprintf(board, sizeof board, "%s=%s.%u", ZPR_BOARD_NAME_ENV, l->board, core_id);
  size_t n = 0;
  while (environ[n]) ++n;
  char **env = calloc(n + 12, sizeof *env);
  if (!env) return -1;
  size_t k = 0;
  for (size_t i = 0; i < n; ++i)
    if (inherited(environ[i])) env[k++] = environ[i];
  env[k++] = core;
  env[k++] = object;
  if (l->board) env[k++] = board;
  for (unsigned p = 0; p < 4; ++p)
    if (core_id == 1 && l->desc.link[p][0]) {
      snprintf(links[p], sizeof links[p], "%s%u=%s", ZPR_LINK_ENV, p, l->desc.link[p]);
      env[k++] = links[p];
    }
  if (l->desc.can_wires[0]) {
    snprintf(wires, sizeof wires, "%s=%s", ZPR_CAN_WIRES_ENV, l->desc.can_wires);
    env[k++] = wires;
  }
  if (l->memory) {
    snprintf(memory, sizeof memory, "%s=%s", ZPR_BOARD_MEMORY_ENV, l->memory_name);
    env[k++] = memory;
  }
  if (l->vt3615 && l->fw.flash[0]) {
    snprintf(flash, sizeof flash, "%s=%s", ZPR_VT3615_FLASH_ENV, l->fw.flash);
    env[k++] = flash;
  }
  if (l->vt3615 && l->fw.cut) {
    snprintf(cut, sizeof cut, "%s=%u", ZPR_VT3615_FLASH_CUT_ENV, l->fw.cut);
    env[k++] = cut;
  }
  env[k] = NULL;
  pid_t pid;
  int rc = posix_spawnp(&pid, l->image_argv[0], NULL, NULL, l->image_argv, env);
  free(env);
  if (rc != 0) {
    fprintf(stderr, "zpr_board_launcher: cannot start %s: %s\n", l->image_argv[0], strerror(rc));
    return -1;
  }
  return pid;
}

static int status_code(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : 1;
}

#ifndef ZPR_XPB_SCANNER_PATH
#define ZPR_XPB_SCANNER_PATH ""
#endif

/* The scan as core 1 of the board, unnamed, with no link lines; 0 when it completed. */
static int run_scan(struct launch *l) {
  const char *program = getenv("ZPR_XPB_SCANNER");
  if (!program) program = ZPR_XPB_SCANNER_PATH;
  if (!*program) return 0;
  char *argv[] = {(char *)program, NULL};
  char core[32], object[96];
  snprintf(core, sizeof core, "%s=0", ZPR_CORE_ENV);
  snprintf(object, sizeof object, "%s=%s", ZPR_BASEMOD_ENV, l->object_name);
  size_t n = 0;
  while (environ[n]) ++n;
  char **env = calloc(n + 3, sizeof *env);
  if (!env) return -1;
  size_t k = 0;
  for (size_t i = 0; i < n; ++i)
    if (inherited(environ[i])) env[k++] = environ[i];
  env[k++] = core;
  env[k++] = object;
  env[k] = NULL;
  pid_t pid;
  int rc = posix_spawn(&pid, program, NULL, NULL, argv, env);
  free(env);
  if (rc != 0) {
    fprintf(stderr, "zpr_board_launcher: cannot start the bus scan %s: %s\n", program, strerror(rc));
    return -1;
  }
  int status;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  if (status_code(status) != 0) {
    fprintf(stderr, "zpr_board_launcher: the bus scan ended with %d\n", status_code(status));
    return -1;
  }
  return 0;
}

/* This process's start time in clock ticks (field 22 of /proc/self/stat), or 0. */
static unsigned long long own_start_time(void) {
  char buf[1024];
  FILE *f = fopen("/proc/self/stat", "r");
  if (!f) return 0;
  size_t n = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  buf[n] = 0;
  char *p = strrchr(buf, ')'); /* the command name may hold spaces */
  if (!p) return 0;
  for (int field = 2; *p && field < 22; ++p)
    if (*p == ' ') ++field;
  return strtoull(p, NULL, 10);
}

/* The launcher is the object's maker (zpr_board_abi.h): the images it starts come and go,
 * the object stays while it runs. */
static int write_owner(int fd) {
  struct {
    uint32_t pid, mark;
    uint64_t start;
  } owner = {(uint32_t)getpid(), ZPR_SIM_OWNER_MARK, own_start_time()};
  return pwrite(fd, &owner, sizeof owner, ZPR_SIM_CTL_PHYS + offsetof(struct zpr_sim_ctl, owner_pid)) ==
                 (ssize_t)sizeof owner
             ? 0
             : -1;
}

/* The VT3615's memory, created here and kept across image starts. One that a live board
 * holds (its lock) is refused; one left behind is replaced. */
static int create_board_memory(struct launch *l) {
  if (l->board) snprintf(l->memory_name, sizeof l->memory_name, "%s%s", ZPR_SHM_PREFIX, l->board);
  else snprintf(l->memory_name, sizeof l->memory_name, "%sl%ld", ZPR_SHM_PREFIX, (long)getpid());
  int fd = shm_open(l->memory_name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0 && errno == EEXIST) {
    int old = shm_open(l->memory_name, O_RDWR | O_CLOEXEC, 0);
    int busy = old >= 0 && flock(old, LOCK_EX | LOCK_NB) != 0;
    if (old >= 0) close(old);
    if (busy) {
      fprintf(stderr, "zpr_board_launcher: board %s is running\n", l->board ? l->board : l->memory_name);
      return -1;
    }
    shm_unlink(l->memory_name);
    fd = shm_open(l->memory_name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  }
  if (fd < 0) {
    fprintf(stderr, "zpr_board_launcher: cannot create %s: %s\n", l->memory_name, strerror(errno));
    return -1;
  }
  void *p = MAP_FAILED;
  if (flock(fd, LOCK_SH) == 0 && ftruncate(fd, (off_t)ZPR_VT3626_PHYS_SIZE + ZPR_SLOT_PAGES_SIZE) == 0 &&
      write_owner(fd) == 0)
    p = mmap(NULL, ZPR_VT3626_PHYS_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) {
    fprintf(stderr, "zpr_board_launcher: cannot size %s: %s\n", l->memory_name, strerror(errno));
    close(fd);
    shm_unlink(l->memory_name);
    return -1;
  }
  l->memory = p;
  l->memory_fd = fd;
  if (l->vt3741) sim_fw3741_power_up(l->memory, &l->unit);
  else sim_fw3615_power_up(l->memory, &l->fw);
  return 0;
}

/* Boot state 10 until the host's start request (or a signal to the launcher). */
static int wait_for_start(struct launch *l) {
  volatile uint32_t *word = (volatile uint32_t *)(l->memory + ZPR_VT3615_CFG + 4);
  const struct timespec tick = {0, 1000000};
  while (__atomic_load_n(word, __ATOMIC_ACQUIRE) != ZPR_VT3615_START_REQUEST) {
    if (pending_signal) return -1;
    nanosleep(&tick, NULL);
  }
  __atomic_store_n(word, 0, __ATOMIC_RELEASE);
  return 0;
}

static int run_cores(struct launch *l);

/* Image starts of a VT3615: one core, the firmware's part before each. */
static int run_vt3615(struct launch *l) {
  int result = 0;
  for (uint32_t start = 0;; ++start) {
    if (start == 0 && l->fw.hold && wait_for_start(l) != 0) {
      result = 1;
      break;
    }
    sim_fw3615_image_start(l->memory, &l->fw);
    result = run_cores(l);
    if (result != 72 || start >= l->fw.restarts) break;
    fprintf(stderr, "zpr_board_launcher: watchdog reset, starting the image again\n");
  }
  /* With no image running the firmware shows its own boot state (also after the host reset
   * the processor, which ends the image by a signal); an image that failed by itself leaves
   * its boot state for the host to see where it stopped. */
  if (result == 0 || result == 72 || result >= 128) sim_fw3615_idle(l->memory);
  return result;
}

int main(int argc, char **argv) {
  const int asked = help_or_version(argc, argv);
  if (asked >= 0) return asked;
  struct launch l;
  memset(&l, 0, sizeof l);
  int rc = parse(&l, argc, argv);
  if (rc != 0) return rc;
  /* The image and the host tools read the keyword setting alike; a malformed one would
   * leave them disagreeing, so no board starts with it. */
  uint32_t keyword[4];
  if (l.vt3615 && zpr_vt3615_keyword_parse(getenv(ZPR_VT3615_KEYWORD_ENV), keyword) != 0) {
    fprintf(stderr, "zpr_board_launcher: %s needs four hex words\n", ZPR_VT3615_KEYWORD_ENV);
    return 2;
  }

  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, NULL);
  sigaction(SIGTERM, &sa, NULL);
  sigaction(SIGHUP, &sa, NULL);

  if (create_object(&l) != 0) return 1;
  if (dpm_launch_start(l.object_name, &l.desc) != 0 || ecu_launch_start(l.object_name, &l.desc) != 0) {
    ecu_launch_stop();
    dpm_launch_stop();
    shm_unlink(l.object_name);
    return 1;
  }
  if ((l.vt3615 || l.vt3741) && create_board_memory(&l) != 0) {
    ecu_launch_stop();
    dpm_launch_stop();
    shm_unlink(l.object_name);
    return 1;
  }
  /* After the slaves are up, which answer for their boards; a failed scan leaves the slot
   * list to the description and the board still starts. */
  if (!l.vt3615 && !l.vt3741) run_scan(&l);
  int result = l.vt3615 ? run_vt3615(&l) : run_cores(&l);
  ecu_launch_stop();
  dpm_launch_stop();
  if (l.memory) {
    munmap(l.memory, ZPR_VT3626_PHYS_SIZE);
    shm_unlink(l.memory_name);
    close(l.memory_fd);
  }
  shm_unlink(l.object_name);
  return result;
}

/* Starts one process per core and waits for all: 0, or the first failing core's code. */
static int run_cores(struct launch *l) {
  unsigned started = 0;
  for (unsigned c = 1; c <= l->desc.cores; ++c) {
    l->pid[c - 1] = start_core(l, c);
    if (l->pid[c - 1] <= 0) break;
    ++started;
  }
  /* A core that cannot start ends the board: the others would wait for it. */
  if (started < l->desc.cores)
    for (unsigned c = 0; c < started; ++c) kill(l->pid[c], SIGTERM);

  int result = started < l->desc.cores ? 1 : 0;
  int codes[ZPR_BASEMOD_MAX_CORES] = {0};
  for (unsigned left = started; left > 0;) {
    int status;
    pid_t pid = waitpid(-1, &status, 0);
    if (pid < 0) {
      if (errno != EINTR) break;
      if (pending_signal)
        for (unsigned c = 0; c < started; ++c)
          if (l->pid[c] > 0) kill(l->pid[c], pending_signal);
      pending_signal = 0;
      continue;
    }
    if (dpm_launch_is_slave(pid) || ecu_launch_is_slave(pid)) continue;
    for (unsigned c = 0; c < started; ++c)
      if (l->pid[c] == pid) {
        codes[c] = status_code(status);
        if (codes[c] != 0) fprintf(stderr, "zpr_board_launcher: core %u ended with %d\n", c + 1, codes[c]);
        l->pid[c] = 0;
        --left;
      }
  }
  for (unsigned c = 0; c < started && result == 0; ++c) result = codes[c];
  return result;
}

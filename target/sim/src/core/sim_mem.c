/* Board memory: one shared-memory object mapped at the board's own addresses, cached and
 * uncached. The image's writable segments are linked inside the cached window; before any
 * constructor runs they are copied into the object and the object is mapped over them. */
#define _GNU_SOURCE
#include "sim_internal.h"

#include <errno.h>
#include <stddef.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

struct sim_board sim_board;

extern char __data_start[];
extern char _end[];

static uint32_t bg_start, bg_end, bg_brk;

const char *sim_env(char **envp, const char *key) {
  size_t n = strlen(key);
  for (char **e = envp; e && *e; ++e)
    if (strncmp(*e, key, n) == 0 && (*e)[n] == '=') return *e + n + 1;
  return NULL;
}

static int valid_name(const char *s) {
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

static void put_dec(char *dst, size_t cap, unsigned long v) {
  char tmp[24];
  int i = 0;
  do {
    tmp[i++] = (char)('0' + v % 10);
    v /= 10;
  } while (v);
  size_t k = 0;
  while (i > 0 && k + 1 < cap) dst[k++] = tmp[--i];
  dst[k] = 0;
}

/* Refuses to map over anything but the image's own pages: a foreign mapping in a board
 * window would be silently destroyed by MAP_FIXED. */
static int windows_free(uintptr_t own_lo, uintptr_t own_hi) {
  int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[8192];
  size_t have = 0;
  int ok = 1;
  for (;;) {
    ssize_t r = read(fd, buf + have, sizeof buf - 1 - have);
    if (r <= 0) break;
    have += (size_t)r;
    buf[have] = 0;
    char *line = buf, *nl;
    while ((nl = strchr(line, '\n')) != NULL) {
      *nl = 0;
      unsigned long lo = strtoul(line, NULL, 16);
      char *dash = strchr(line, '-');
      unsigned long hi = dash ? strtoul(dash + 1, NULL, 16) : (unsigned long)lo;
      int in_cached = hi > ZPR_VT3626_CACHED_BASE && lo < ZPR_VT3626_CACHED_BASE + ZPR_VT3626_CACHED_SIZE;
      int in_uncached = hi > ZPR_VT3626_UNCACHED_BASE && lo < ZPR_VT3626_UNCACHED_BASE + ZPR_VT3626_PHYS_SIZE;
      int own = lo < own_hi && hi > own_lo; /* the image segment, which may start below */
      if ((in_cached || in_uncached) && !own) ok = 0;
      line = nl + 1;
    }
    have = strlen(line);
    memmove(buf, line, have);
  }
  close(fd);
  return ok;
}

/* A named board holds a shared lock on its memory object for its whole life. Objects are
 * named machine-wide while board directories are per runtime directory: the lock, not a
 * directory, tells whether an object of this name is in use by a live board. */
static int object_inode(const char *shm, unsigned long long *ino) {
  int fd = shm_open(shm, O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return -1;
  struct stat st;
  int r = fstat(fd, &st);
  close(fd);
  if (r != 0) return -1;
  *ino = (unsigned long long)st.st_ino;
  return 0;
}

/* The object of this name, left by a board that has ended, is replaced by a new one; an
 * object a live board holds makes this board give up. */
static int create_object(void) {
  int fd = shm_open(sim_board.shm_name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0 || errno != EEXIST || !sim_board.named) return fd;
  /* A board of this name in this runtime directory that holds no lock (an older image). */
  if (sim_directory_owner_alive(sim_board.name)) sim_fatal("a board of this name is running");
  int old = shm_open(sim_board.shm_name, O_RDWR | O_CLOEXEC, 0);
  if (old < 0) sim_fatal("cannot open the board memory object left behind");
  if (flock(old, LOCK_EX | LOCK_NB) != 0)
    sim_fatal("a board of this name is running (its memory object is in use, under another runtime directory)");
  /* Held until the new object is in place: a board that made the old one and has not yet
   * taken its lock loses the race and gives up. */
  shm_unlink(sim_board.shm_name);
  fd = shm_open(sim_board.shm_name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  close(old);
  return fd;
}

/* ZPR_IMAGE_WORDS="<address>=<value>[,...]": 32-bit words written into the image's data
 * before any of its code runs, as a loader patches a loaded application (a host that must
 * set something before the frame's start-up, e.g. simState to PAUSE). */
static void write_image_words(const char *list, uintptr_t lo, uintptr_t hi) {
  for (const char *p = list; p && *p;) {
    char *end = NULL;
    errno = 0;
    unsigned long long address = strtoull(p, &end, 0);
    if (errno || end == p || *end != '=') sim_fatal("ZPR_IMAGE_WORDS: expected <address>=<value>");
    p = end + 1;
    unsigned long long value = strtoull(p, &end, 0);
    if (errno || end == p || (*end && *end != ',') || value > 0xFFFFFFFFull)
      sim_fatal("ZPR_IMAGE_WORDS: a value is not a 32-bit number");
    if (address % 4 || address < lo || address + 4 > hi)
      sim_fatal("ZPR_IMAGE_WORDS: an address is outside the image's data");
    *(volatile uint32_t *)sim_board_to_ptr((uint32_t)address) = (uint32_t)value;
    p = *end ? end + 1 : end;
  }
}

/* The maker's record in the object (zpr_board_abi.h), written through the descriptor
 * before any window is mapped. */
static int write_owner(int fd) {
  struct {
    uint32_t pid, mark;
    uint64_t start;
  } owner = {(uint32_t)getpid(), ZPR_SIM_OWNER_MARK, sim_proc_start_time((long)getpid())};
  return pwrite(fd, &owner, sizeof owner, ZPR_SIM_CTL_PHYS + offsetof(struct zpr_sim_ctl, owner_pid)) ==
                 (ssize_t)sizeof owner
             ? 0
             : -1;
}

int sim_mem_setup(char **envp) {
  if (sim_board.mapped) return 0;
  sim_board.owner = getpid();
  const char *name = sim_env(envp, ZPR_BOARD_NAME_ENV);
  if (name && *name) {
    if (strlen(name) > ZPR_BOARD_NAME_CHARS) {
      char why[160];
      snprintf(why, sizeof why, "board name \"%.40s\" is longer than %d characters, the most host programs tell apart",
               name, ZPR_BOARD_NAME_CHARS);
      sim_fatal(why);
    }
    if (!valid_name(name)) sim_fatal("board name must be 1-8 of [A-Za-z0-9._-]");
    strcpy(sim_board.name, name);
    sim_board.named = 1;
  } else {
    strcpy(sim_board.name, "test-");
    put_dec(sim_board.name + 5, sizeof sim_board.name - 5, (unsigned long)getpid());
  }
  strcpy(sim_board.shm_name, ZPR_SHM_PREFIX);
  strcat(sim_board.shm_name, sim_board.name);
  sim_board.type = sim_board_type_number;
  /* A launcher that keeps the board's memory across image starts (a boot firmware's
   * stand-in) hands its object over by name. */
  const char *held = sim_env(envp, ZPR_BOARD_MEMORY_ENV);
  if (held && *held) {
    if (sim_board.named ? strcmp(held, sim_board.shm_name) != 0 : strlen(held) >= sizeof sim_board.shm_name)
      sim_fatal("ZPR_BOARD_MEMORY does not name this board's memory object");
    strcpy(sim_board.shm_name, held);
    sim_board.held = 1;
  }

  uintptr_t data_lo = (uintptr_t)__data_start & ~(uintptr_t)0xFFF;
  uintptr_t data_hi = ((uintptr_t)_end + 0xFFF) & ~(uintptr_t)0xFFF;
  if (data_lo < ZPR_VT3626_IMAGE_DATA || data_hi > ZPR_VT3626_IMAGE_DATA_END)
    sim_fatal("image data is not linked inside its board-memory window");
  if (!windows_free(data_lo, data_hi)) sim_fatal("a board memory window is already in use");

  /* Under the directory's object lock, so that a host removing a dead board's object
   * never meets this board's new one. */
  sim_mem_reclaim_dead();
  int objects = sim_board.named ? sim_directory_lock_objects() : -1;
  int fd = sim_board.held ? shm_open(sim_board.shm_name, O_RDWR | O_CLOEXEC, 0) : create_object();
  sim_directory_unlock_objects(objects);
  if (fd < 0) sim_fatal("cannot create the board memory object");
  sim_board.object_made = !sim_board.held;
  struct stat object;
  if (fstat(fd, &object) == 0) sim_board.shm_ino = (unsigned long long)object.st_ino;
  if (sim_board.named) {
    unsigned long long named_ino = 0;
    if (flock(fd, LOCK_SH | LOCK_NB) != 0 || object_inode(sim_board.shm_name, &named_ino) != 0 ||
        named_ino != sim_board.shm_ino)
      sim_fatal("another board of this name replaced the memory object while this one started");
  }
  if (ftruncate(fd, (off_t)ZPR_VT3626_PHYS_SIZE + ZPR_SLOT_PAGES_SIZE) != 0)
    sim_fatal("cannot size the board memory object");
  if (!sim_board.held && write_owner(fd) != 0) sim_fatal("cannot write the board memory object's maker");
  void *pages = mmap(NULL, ZPR_SLOT_PAGES_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, ZPR_SLOT_PAGES);
  if (pages == MAP_FAILED) sim_fatal("cannot map the board's slot pages");
  sim_board.slot_pages = pages;

  char *tmp = mmap(NULL, ZPR_VT3626_PHYS_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (tmp == MAP_FAILED) sim_fatal("cannot map the board memory object");
  /* Nothing in data or bss may change between this copy and the remap below. */
  memcpy(tmp + data_lo, (void *)data_lo, data_hi - data_lo);
  void *cached = mmap((void *)(uintptr_t)ZPR_VT3626_CACHED_BASE, ZPR_VT3626_CACHED_SIZE, PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_FIXED, fd, ZPR_VT3626_CACHED_BASE);
  if (cached != (void *)(uintptr_t)ZPR_VT3626_CACHED_BASE) sim_fatal("cached window did not map");
  void *uncached = mmap((void *)(uintptr_t)ZPR_VT3626_UNCACHED_BASE, ZPR_VT3626_PHYS_SIZE, PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_FIXED_NOREPLACE, fd, 0);
  if (uncached != (void *)(uintptr_t)ZPR_VT3626_UNCACHED_BASE) sim_fatal("uncached window did not map");
  munmap(tmp, ZPR_VT3626_PHYS_SIZE);
  write_image_words(sim_env(envp, "ZPR_IMAGE_WORDS"), data_lo, data_hi);
  /* A named board keeps the descriptor, and with it the lock, until it ends. */
  if (!sim_board.named) {
    close(fd);
    if (!sim_board.held) shm_unlink(sim_board.shm_name);
    sim_board.object_made = 0;
  }

  sim_board_heap_region(envp, &bg_start, &bg_end);
  bg_brk = bg_start;
  sim_board.mapped = 1;
  return 0;
}

void *sim_slot_page(unsigned slot) {
  if (!sim_board.slot_pages || slot >= ZPR_SLOT_PAGES_SIZE / ZPR_SLOT_PAGE_SIZE) return NULL;
  return sim_board.slot_pages + (size_t)slot * ZPR_SLOT_PAGE_SIZE;
}

uint32_t sim_board_type(void) { return sim_board.type; }
const char *sim_board_name(void) { return sim_board.named ? sim_board.name : ""; }

struct zpr_sim_ctl *sim_ctl(void) {
  return (struct zpr_sim_ctl *)(uintptr_t)(ZPR_VT3626_UNCACHED_BASE + ZPR_SIM_CTL_PHYS);
}

volatile uint32_t *sim_cfg_word(uint32_t offset) {
  return (volatile uint32_t *)(uintptr_t)(ZPR_VT3626_CFG_BLOCK + offset);
}

void sim_segment_region(uint32_t *start, uint32_t *end) {
  *start = ZPR_VT3626_SEGMENT_MEM;
  *end = ZPR_VT3626_SEGMENT_MEM_END;
}

void sim_bgheap_region(uint32_t *start, uint32_t *end) {
  *start = bg_start;
  *end = bg_end;
}

uint32_t sim_bgheap_break(void) { return bg_brk; }

void *sim_bgheap_sbrk(intptr_t increment) {
  if (!sim_board.mapped) return (void *)-1;
  uint32_t old = bg_brk;
  int64_t next = (int64_t)old + increment;
  if (next < (int64_t)bg_start || next >= (int64_t)bg_end) return (void *)-1;
  bg_brk = (uint32_t)next;
  return (void *)(uintptr_t)old;
}

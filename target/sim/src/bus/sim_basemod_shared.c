/* The base module's per-board object in a core process. It is mapped at its fixed address
 * before any constructor runs; the objects that zpr_base.h names are absolute symbols for
 * places inside it, so every core's image finds them where the others do. A process that
 * was not started by the board launcher is a single-core board with an object of its own. */
#define _GNU_SOURCE
#include "sim_internal.h"
#include "sim_xpb_internal.h"
#include "zpr_base.h"
#include "zpr_basemod_abi.h"
#include "zpr_bus_desc.h"

#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#define STR2(x) #x
#define STR(x) STR2(x)
#define AT(name, offset) __asm__(".globl " #name "\n\t.set " #name ", " STR(ZPR_BASEMOD_ADDR) " + " STR(offset))

AT(xpb_slot_owner, ZPR_BM_XPB_SLOT_OWNER);
AT(xpb_virtual_owner, ZPR_BM_XPB_VIRTUAL_OWNER);
AT(xpb_spinlock_slot_owner, ZPR_BM_XPB_LOCK_SLOT_OWNER);
AT(xpb_spinlock_int_line, ZPR_BM_XPB_LOCK_INT_LINE);
AT(xpb_spinlock_int_ack, ZPR_BM_XPB_LOCK_INT_ACK);
AT(xpb_spinlock_holder, ZPR_BM_XPB_LOCK_HOLDERS);
AT(xpb_spinlock_refused_unlocks, ZPR_BM_XPB_LOCK_REFUSED);
AT(xpbint_used_int_lines, ZPR_BM_XPBINT_USED_LINES);
AT(xpbint_def_int_line_user, ZPR_BM_XPBINT_DEF_LINE_USER);
AT(ser3626_owner, ZPR_BM_SER3626_OWNER);
AT(sgtBusyCoreLock, ZPR_BM_BUSY_CORE_LOCK);
AT(sgaiBusyCore, ZPR_BM_BUSY_CORE);
AT(sgiVvlCpuId, ZPR_BM_VVL_CPU_ID);
AT(sgtVvlConfig, ZPR_BM_VVL_LOCK_CONFIG);
AT(sgtVvlGetConnLock, ZPR_BM_VVL_LOCK_GET_CONN);
AT(sgtVvlPhysPortAlloc, ZPR_BM_VVL_LOCK_PHYS_PORT);
AT(sgtVvlSwgAdmin, ZPR_BM_VVL_LOCK_SWG_ADMIN);

void *sgpvVelolinkMem;

static char *object(void) { return (char *)(uintptr_t)ZPR_BASEMOD_ADDR; }

void *sim_basemod_object(void) { return object(); }

unsigned sim_basemod_cores(void) {
  return __atomic_load_n((volatile uint32_t *)(object() + ZPR_BM_CORES), __ATOMIC_ACQUIRE);
}

/* The launcher's object, mapped over nothing else; its magic says it is filled. */
static void map_named(const char *name) {
  size_t prefix = strlen(ZPR_BASEMOD_SHM_PREFIX);
  if (strncmp(name, ZPR_BASEMOD_SHM_PREFIX, prefix) != 0 || strlen(name) > prefix + 40 || strchr(name + 1, '/'))
    sim_fatal("ZPR_BASEMOD does not name a base-module object");
  int fd = shm_open(name, O_RDWR | O_CLOEXEC, 0);
  if (fd < 0) sim_fatal("cannot open the board's base-module object");
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_size < (off_t)ZPR_BASEMOD_SIZE) sim_fatal("the base-module object is too small");
  void *p = mmap(object(), ZPR_BASEMOD_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED_NOREPLACE, fd, 0);
  close(fd);
  if (p != object()) sim_fatal("the base-module object did not map at its address");
  if (__atomic_load_n((uint32_t *)(object() + ZPR_BM_MAGIC), __ATOMIC_ACQUIRE) != ZPR_BASEMOD_MAGIC ||
      *(uint32_t *)(object() + ZPR_BM_VERSION) != ZPR_BASEMOD_VERSION)
    sim_fatal("the base-module object is not filled");
  uint32_t cores = sim_basemod_cores();
  if (cores < 1 || cores > ZPR_BASEMOD_MAX_CORES) sim_fatal("the base-module object names no valid core count");
}

static void map_private(void) {
  void *p =
      mmap(object(), ZPR_BASEMOD_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (p != object()) sim_fatal("the base-module object did not map at its address");
  struct sim_bus_desc d;
  sim_bus_desc_init(&d);
  sim_basemod_layout_init(p, &d);
}

void sim_basemod_setup(char **envp) {
  const char *name = sim_env(envp, ZPR_BASEMOD_ENV);
  if (name && *name) map_named(name);
  else map_private();
  sgpvVelolinkMem = object() + ZPR_BM_LINK_MEM;
}

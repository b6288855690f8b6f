/* A VT3741 image for the host-side initialisation and exit tests: it runs the board
 * initialisation and then, by VT3741_IMAGE, ends at once (exit:<status>), ends after a
 * machine check's stop code (mc:<flag>), a broken stack fill word (fill), an
 * over-temperature (overtemp), a data storage exception's record (dsi) or a real one two
 * calls deep (fault, a null store), or serves the host in
 * a background loop until its stop. With VT3741_IMAGE=debug the reports are on and the
 * initialisation is called twice; with flash:<value> it reads a word of the flash and
 * programs value there before serving; with VT3741_WAIT set it waits for image_go first. */
#include <stdlib.h>
#include <string.h>

#include "flash3741.h"
#include "init3741.h"
#include "sys3741.h"
#include "vt3741.h"
#include "vtmem.h"
#include "vtmsg.h"
#include "zpr_sim.h"
#include "zpr_sim_vt3741.h"

volatile uint32_t image_init_done, image_go, image_flash_before, image_flash_rc, image_flash_done;

static volatile uintptr_t nothing;
volatile uint32_t image_fault_calls;
__attribute__((noinline)) void image_fault_after(void) { image_fault_calls = image_fault_calls + 1; }
/* Read by the host: where the fault is, for the backtrace's first entry. Not a leaf, and
 * the store after the call, so that it faults inside its own frame, as every PowerPC
 * function runs in one: the next entry is then its caller. */
__attribute__((noinline)) void image_fault(void) {
  image_fault_after();
  *(volatile uint32_t *)(nothing + 0x10u) = 1;
  __asm__ volatile("" ::: "memory");
}
__attribute__((noinline)) void image_fault_caller(void) {
  image_fault();
  __asm__ volatile("" ::: "memory");
}
#define FLASH_PROBE (FLASH3741_BASE + 0x00100000u)

/* A stand-in of the flash management's start: with VT3741_FLASH_ERROR it reports an
 * error state, as a medium it cannot use would. */
char vt3741_flash_handle[64];
void vtflash_init(void *handle) {
  (void)handle;
  if (getenv("VT3741_FLASH_ERROR")) vt3741_cfg_section->vtflash_error_state = 7;
}
void vtflash_error_handler(void) {
  msg_error_printf(5, 300, "flash management error %u", (unsigned)vt3741_cfg_section->vtflash_error_state);
}

/* A stand-in of the flash management's state machine: VT3741_FLASH_QUEUED=n commands
 * wait when the application ends, each taking one step; the exit handler counts steps. */
volatile uint16_t VTFlashState = 1, VTFlashCommandRequest;
volatile uint32_t image_flash_queued, image_flash_steps, image_flash_steps_in_loop;
uint16_t vtflash_background_service(void) {
  ++image_flash_steps;
  if (vt3741_cfg_section->data_cache_flushed) ++image_flash_steps_in_loop;
  if (image_flash_queued && --image_flash_queued == 0) VTFlashCommandRequest = 0;
  return VTFlashState;
}

/* What the host services would set up for the master command server: a queue of 8 slots
 * in global memory named by the section's CQP and an acknowledge array named by its AQP,
 * table 0 served here, table 1 routed to a mailbox, command 1 adding its first parameter
 * to a sum and command 2 the acknowledge. */
volatile uint32_t image_cmd_sum, image_cmd_calls;
uint32_t image_mailbox[6];
static int32_t routes[2] = {-1, 0};
static service_table_entry_struct tables[1];
vtcmd_handler VtMCmdFunction[VT3741_CMD_FUNCTIONS];
static void add_command(void) {
  image_cmd_sum += CmdPtr->address;
  ++image_cmd_calls;
}
/* The acknowledge (command 2): its index word answered with the index itself. */
#define ACK_WORDS 51u
static volatile uint32_t *acks;
static void acknowledge(void) {
  if (acks && CmdPtr->address < ACK_WORDS) acks[CmdPtr->address] = CmdPtr->address;
}
static void command_queue(void) {
  vtcmd_queue_struct *q = malloc_global(sizeof *q);
  if (!q) return;
  memset(q, 0, sizeof *q);
  q->capacity = 8;
  tables[0].mailbox_words = 6;
  tables[0].mailbox = sim_ptr_to_board(image_mailbox);
  ServiceTableRoute = routes, ServiceTableRouteCount = 2;
  ServiceTable = tables, ServiceTableCount = 1;
  VtMCmdFunction[1] = add_command;
  VtMCmdFunction[2] = acknowledge;
  acks = malloc_global(4u * ACK_WORDS);
  if (acks) memset((void *)acks, 0, 4u * ACK_WORDS);
  vt3741_cfg_section->AQP = sim_ptr_to_board((const void *)acks);
  __VtCmdQueue = q;
  vt3741_cfg_section->CQP = sim_ptr_to_board(q);
}

int main(void) {
  /* With VT3741_WAIT the host maps the unit's memory before anything can end it. */
  if (getenv("VT3741_WAIT"))
    while (!image_go) sim_cpu_idle();
  const char *mode = getenv("VT3741_IMAGE");
  if (!mode) mode = "";
  if (strcmp(mode, "debug") == 0) vt3741_debug = 1;
  vt3741_init();
  if (strcmp(mode, "debug") == 0) vt3741_init();
  image_init_done = 1;
  struct zpr_vt3741_cfg *c = vt3741_cfg_section;
  /* The controller stops answering once the unit is up: the exit and reset paths must end. */
  if (getenv("VT3741_SYSCTL_SILENT")) sim_vt3741_sysctl_silent(1);
  if (getenv("VT3741_FLASH_QUEUED")) {
    image_flash_queued = (uint32_t)strtoul(getenv("VT3741_FLASH_QUEUED"), NULL, 0);
    VTFlashCommandRequest = image_flash_queued != 0;
    if (image_flash_queued == 0xFFFFFFFFu) image_flash_queued = 0; /* never done */
  }
  if (strncmp(mode, "exit:", 5) == 0) exit((int)strtol(mode + 5, NULL, 0));
  if (strncmp(mode, "mc:", 3) == 0) {
    c->comm_flag = (uint32_t)strtoul(mode + 3, NULL, 0);
    exit(1);
  }
  if (strcmp(mode, "fill") == 0) {
    *(volatile uint32_t *)sim_board_to_ptr(vt3741_stack_bottom) = 0;
    exit(1);
  }
  if (strcmp(mode, "overtemp") == 0) {
    c->overtemp_flag = 1;
    exit(1);
  }
  if (strncmp(mode, "flash:", 6) == 0) {
    sim_clock_set_read_increment(sim_tsc_hz() / 1000000u); /* the chips' polls see time pass */
    uint16_t h[2];
    flash3741_block_read16(FLASH_PROBE, 2, h);
    image_flash_before = (uint32_t)h[0] << 16 | h[1];
    int rc = flash3741_clear(FLASH_PROBE, 4);
    if (rc == 0) rc = flash3741_write32(FLASH_PROBE, (uint32_t)strtoul(mode + 6, NULL, 0));
    image_flash_rc = (uint32_t)rc;
    image_flash_done = 1;
  }
  if (strcmp(mode, "fault") == 0) image_fault_caller();
  if (strcmp(mode, "dsi") == 0) {
    c->except_flag = 2;
    c->exc_addr = 0x00412344u;
    exit(1);
  }
  command_queue();
  sim_irq_enable(); /* the host's line 3 among the enabled ones */
  for (;;) {
    vt3741_sys_service();
    master_cmd_server();
    if (sim_stop_requested()) {
      sim_stop_answer();
      sim_board_shutdown();
      _Exit(0);
    }
    sim_cpu_idle();
  }
}

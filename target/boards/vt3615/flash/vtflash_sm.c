/* The background state machine: one step per background pass, each starting at most one
 * flash operation or checking one for completion, states chaining into the next state's
 * step within the same pass. Results go to the result entry of the command concerned, an
 * erase's to its own queue and index. */
#include "vtflash.h"
#include "vtflash_cmd.h"
#include "vtflash_cmd_internal.h"
#include "vtflash_port.h"

#define PROGRAM_RETRIES 3
#define DEBUG_FLASH_INFO 0x2u

extern int msg_info_printf(int module, int number, const char *format, ...) __attribute__((weak, format(printf, 3, 4)));

volatile uint16_t VTFlashState = 1, VTFlashCommand, VTFlashCommandRequest, VTFlashGlobalInit;
/* Despite its name, VTFlashStateMachineSafe is 1 while a step is running; vtflash_host_reset reads
   it to tell whether it has interrupted one. */
volatile uint16_t VTFlashGlobalExitFlag, VTFlashStateMachineSafe;
/* Details of the command last taken. Each successful vtflash_command_get overwrites them, so a
   step must finish with them, or copy them, before it takes the next. */
uint32_t VTFlashOpAddress, VTFlashDataPtr;
int32_t VTFlashIndex;
uint16_t VTFlashQueueNum;
/* In order: a program has started and awaits its status; an erase is outstanding, suspended or
   not; a suspended erase still needs its resume; a resume was sent but is not yet confirmed. */
uint16_t VTFlashWriteDataFlag, VTFlashEraseBufferFlag, VTFlashEraseSuspendFlag, VTFlashEraseResumeFlag;
/* The erase keeps its own address, index and queue because reads and programs served during its
   suspension replace the command's. */
uint32_t VTFlashOpEraseAddr;
int32_t VTFlashEraseIndex;
uint16_t VTFlashEraseQueueNum;

static unsigned program_refusals;
static int command_held; /* state 8 gave up waiting with a command taken: it is served next */

/* The weak printer is null when nothing linked defines it, hence the test before the call. */
static void info(int number, const char *text) {
  if ((vtflash_debug_flags() & DEBUG_FLASH_INFO) && msg_info_printf) msg_info_printf(5, number, "%s", text);
}

static void result(uint16_t value) { vtflash_result(VTFlashQueueNum, VTFlashIndex, value); }
static void erase_result(uint16_t value) { vtflash_result(VTFlashEraseQueueNum, VTFlashEraseIndex, value); }

/* Serves the queues in strict order 0, 1, 2. From state 4 up, queue 2 is passed over, so its
   commands wait until the erase is over. */
uint16_t vtflash_command_get(void) {
  struct vtflash_record r;
  unsigned q;
  if (vtflash_queue_get(&vtflash_queues[0], &r)) q = 0;
  else if (vtflash_queue_get(&vtflash_queues[1], &r)) q = 1;
  else if (VTFlashState < 4 && vtflash_queue_get(&vtflash_queues[2], &r)) q = 2;
  else {
    /* From state 4 up the request flag stays set, because queue 2 was not looked at. Clearing it
       would leave state 1 asleep with a command still waiting there. */
    if (VTFlashState < 4) VTFlashCommandRequest = 0;
    return 0;
  }
  VTFlashQueueNum = (uint16_t)q;
  VTFlashOpAddress = r.address, VTFlashDataPtr = r.data, VTFlashIndex = r.index;
  VTFlashCommand = r.command;
  return r.command;
}

/* A code outside 1-3 is answered with a failure; the caller then treats it as none. */
static uint16_t take(void) {
  uint16_t c = vtflash_command_get();
  while (c > VTFLASH_CMD_ERASE) {
    result(VTFLASH_RESULT_FAILED);
    c = vtflash_command_get();
  }
  return c;
}

static uint32_t status_of(uint32_t address) { return vtflash_board_status(address); }
static int ready(uint32_t st) { return (st & VTFLASH_ST_READY) == VTFLASH_ST_READY; }

/* The state is set before the step runs because take(), called inside the step, picks its queues
   by VTFlashState. */
static void go(uint16_t state, void (*step)(void)) {
  VTFlashState = state;
  if (step) step();
}

void vtflash_state1(void) {
  switch (take()) {
    case VTFLASH_CMD_READ: go(2, vtflash_state2); break;
    case VTFLASH_CMD_PROGRAM: go(3, vtflash_state3); break;
    case VTFLASH_CMD_ERASE: go(4, vtflash_state4); break;
    default: break;
  }
}

static void read_unit(void) {
  int rc = vtflash_board_unit_read(VTFlashOpAddress, (uint32_t *)(uintptr_t)VTFlashDataPtr);
  result(rc ? VTFLASH_RESULT_FAILED : VTFLASH_RESULT_DONE);
}

/* Serves the command already in the globals before taking another; the reverse order would lose
   it. */
void vtflash_state2(void) {
  read_unit();
  switch (take()) {
    case 0: VTFlashState = 1; break;
    case VTFLASH_CMD_READ: break; /* read on the next pass */
    case VTFLASH_CMD_PROGRAM: go(3, vtflash_state3); break;
    case VTFLASH_CMD_ERASE: go(4, vtflash_state4); break;
  }
}

/* One pass of a program: 1 when it ended (done or failed for good), 0 while it runs. */
static int program_pass(void) {
  /* The first pass starts the program and later passes poll it, so a slow program never holds up
     the background loop. */
  if (!VTFlashWriteDataFlag) {
    int rc = vtflash_board_unit_program(VTFlashOpAddress, (const uint32_t *)(uintptr_t)VTFlashDataPtr);
    if (rc == 0) {
      VTFlashWriteDataFlag = 1;
      program_refusals = 0;
      return 0;
    }
    /* Refusals 1 to 3 return 0 and are tried again; the fourth makes the count 4, above
       PROGRAM_RETRIES, and the command fails. */
    if (++program_refusals <= PROGRAM_RETRIES) return 0; /* started again on the next pass */
    program_refusals = 0;
    vtflash_board_reset();
    result(VTFLASH_RESULT_FAILED);
    return 1;
  }
  const uint32_t st = status_of(VTFlashOpAddress);
  if (!ready(st)) return 0;
  vtflash_board_reset();
  VTFlashWriteDataFlag = 0;
  /* The error bits are judged only once the devices are ready. The result goes out before the
     caller's take() changes VTFlashIndex and VTFlashQueueNum. */
  result((st & VTFLASH_ST_ERROR) ? VTFLASH_RESULT_FAILED : VTFLASH_RESULT_DONE);
  return 1;
}

void vtflash_state3(void) {
  if (!program_pass()) return;
  switch (take()) {
    case 0: VTFlashState = 1; break;
    case VTFLASH_CMD_READ: go(2, vtflash_state2); break;
    /* Starts the next program in this same pass. The call goes no deeper, since a fresh start
       returns 0 whether it is accepted or refused for the first time. */
    case VTFLASH_CMD_PROGRAM: vtflash_state3(); break;
    case VTFLASH_CMD_ERASE: go(4, vtflash_state4); break;
  }
}

static void erase_finished(void) {
  erase_result(VTFLASH_RESULT_DONE);
  vtflash_board_reset();
  VTFlashEraseBufferFlag = 0;
}

/* Entered with an erase in the globals on the first pass; with VTFlashEraseBufferFlag set, later
   passes poll it and look for commands that may interrupt it. */
void vtflash_state4(void) {
  if (!VTFlashEraseBufferFlag) {
    VTFlashOpEraseAddr = VTFlashOpAddress, VTFlashEraseIndex = VTFlashIndex, VTFlashEraseQueueNum = VTFlashQueueNum;
    vtflash_board_erase_start(VTFlashOpEraseAddr);
    if (VTFlashDataPtr) ((uint32_t *)(uintptr_t)VTFlashDataPtr)[VTFLASH_W_VALIDITY] = VTFLASH_VALID;
    VTFlashEraseBufferFlag = 1;
    return;
  }
  if (ready(status_of(VTFlashOpEraseAddr))) erase_finished();
  /* Read after the poll, since erase_finished clears the flag. It decides whether a new command
     runs directly or must first suspend the erase through state 5. */
  const int finished = !VTFlashEraseBufferFlag;
  switch (take()) {
    case 0:
      if (finished) VTFlashState = 1;
      break;
    case VTFLASH_CMD_READ: finished ? go(2, vtflash_state2) : go(5, vtflash_state5); break;
    case VTFLASH_CMD_PROGRAM: finished ? go(3, vtflash_state3) : go(5, vtflash_state5); break;
    case VTFLASH_CMD_ERASE:
      if (finished) vtflash_state4(); /* a priority-3 erase is only taken below state 4 */
      break;
  }
}

/* Waits for the devices up to the write-buffer limit; their last status. */
static uint32_t poll_ready(uint32_t address) {
  uint32_t st;
  const uint64_t start = vtflash_ticks();
  const double period = vtflash_tick_period();
  for (;;) {
    if (ready(st = status_of(address))) return st;
    /* The status is read once more after the limit, so a delay between the last poll and the clock
       check does not count as a timeout. */
    if ((double)(vtflash_ticks() - start) * period >= vtflash_write_timeout()) return status_of(address);
  }
}

/* Suspends the erase for the read or program that state 4 or 8 left in the globals. It calls no
   take(), which would overwrite that command. After a timeout the state stays 5 and the next pass
   tries again. */
void vtflash_state5(void) {
  uint32_t st = status_of(VTFlashOpEraseAddr);
  if (!ready(st)) {
    vtflash_board_erase_suspend(VTFlashOpEraseAddr);
    if (!ready(poll_ready(VTFlashOpEraseAddr))) {
      erase_result(VTFLASH_RESULT_FAILED);
      info(176, "vtflash_state5: during read of flash status a timeout occurs!");
      return;
    }
  }
  /* The board's erase state, not the combined status: on the unit's four chips an AND
   * of two suspended and two finished ones would read as finished. */
  const unsigned erase = vtflash_board_erase_state(VTFlashOpEraseAddr);
  if (erase == VTFLASH_ERASE_SUSPENDED) VTFlashEraseSuspendFlag = 1;
  /* The erase may end before the suspend takes hold; then there is nothing to resume and the
     command goes on through state 2 or 3. */
  if (erase == VTFLASH_ERASE_DONE) {
    VTFlashEraseSuspendFlag = 0;
    erase_finished();
  }
  const int finished = !VTFlashEraseBufferFlag;
  switch (VTFlashCommand) {
    case VTFLASH_CMD_READ: finished ? go(2, vtflash_state2) : go(6, vtflash_state6); break;
    case VTFLASH_CMD_PROGRAM: finished ? go(3, vtflash_state3) : go(7, vtflash_state7); break;
    default: break;
  }
}

/* State 2's counterpart during a suspended erase: when no read or program follows, it goes to
   state 8 to resume the erase instead of to idle. */
void vtflash_state6(void) {
  read_unit();
  switch (take()) {
    case 0: go(8, vtflash_state8); break;
    case VTFLASH_CMD_READ: break;
    case VTFLASH_CMD_PROGRAM: go(7, vtflash_state7); break;
    default: go(8, vtflash_state8); break; /* no erase while one is suspended */
  }
}

void vtflash_state7(void) {
  if (!program_pass()) return;
  switch (take()) {
    case 0: go(8, vtflash_state8); break;
    case VTFLASH_CMD_READ: go(6, vtflash_state6); break;
    case VTFLASH_CMD_PROGRAM: vtflash_state7(); break;
    default: go(8, vtflash_state8); break;
  }
}

/* The resumed erase: running again, still suspended, or finished. */
static void resume_check(void) {
  /* A still suspended erase leaves VTFlashEraseResumeFlag set, so the caller asks again. */
  const unsigned erase = vtflash_board_resume_state(VTFlashOpEraseAddr);
  if (erase == VTFLASH_ERASE_RUNNING) {
    VTFlashEraseResumeFlag = 0;
  } else if (erase == VTFLASH_ERASE_DONE) {
    VTFlashEraseResumeFlag = 0;
    erase_finished();
  }
}

void vtflash_state8(void) {
  /* Clearing the suspend flag makes the resume go out once, though state 8 may run for many passes
     until it is confirmed. */
  if (VTFlashEraseSuspendFlag) {
    vtflash_board_erase_resume(VTFlashOpEraseAddr);
    VTFlashEraseSuspendFlag = 0;
    VTFlashEraseResumeFlag = 1;
  }
  resume_check();
  /* A held command is still in the globals, and take() would overwrite it. */
  const uint16_t c = command_held ? VTFlashCommand : take();
  command_held = 0;
  /* Only a waiting command makes this step wait, as state 5 could otherwise suspend an erase not
     yet running again. With none, each pass checks and returns. */
  if (c && VTFlashEraseResumeFlag) {
    const uint64_t start = vtflash_ticks();
    const double period = vtflash_tick_period();
    while (VTFlashEraseResumeFlag) {
      resume_check();
      if (VTFlashEraseResumeFlag && (double)(vtflash_ticks() - start) * period >= vtflash_write_timeout()) {
        resume_check();
        if (VTFlashEraseResumeFlag) {
          erase_result(VTFLASH_RESULT_FAILED);
          info(177, "vtflash_state7: during read of flash status a timeout occurs!");
          command_held = 1;
          return;
        }
      }
    }
  }
  const int finished = !VTFlashEraseBufferFlag;
  switch (c) {
    case 0:
      /* An unconfirmed resume keeps state 8; a confirmed one returns to polling in state 4, or to
         idle if the erase has ended. */
      if (!VTFlashEraseResumeFlag) VTFlashState = finished ? 1 : 4;
      break;
    case VTFLASH_CMD_READ: VTFlashState = finished ? 2 : 5; break;
    case VTFLASH_CMD_PROGRAM: VTFlashState = finished ? 3 : 5; break;
    default: break;
  }
}

static void (*const steps[9])(void) = {NULL,           vtflash_state1, vtflash_state2, vtflash_state3, vtflash_state4,
                                        vtflash_state5, vtflash_state6, vtflash_state7, vtflash_state8};

uint16_t vtflash_background_service(void) {
  if (VTFlashGlobalInit != 1) return VTFlashState;
  vtflash_lock_t lock = vtflash_lock();
  VTFlashStateMachineSafe = 1;
  vtflash_unlock(lock);
  const uint16_t s = VTFlashState;
  /* State 1 runs only on a request; the other states run on every pass because they have work in
     hand. The range check also keeps the null entry 0 from being called. */
  if (s >= 1 && s <= 8 && (s != 1 || VTFlashCommandRequest == 1)) steps[s]();
  lock = vtflash_lock();
  VTFlashStateMachineSafe = 0;
  vtflash_unlock(lock);
  return VTFlashState;
}

void vtflash_exit_flush(void) {
  for (unsigned i = 0; i < VTFlashStateHandleNum && i < VTFLASH_HANDLES_MAX; ++i) {
    vtflash_unit_state *r = VTFlashStateHandlePtr[i];
    /* Skips units with nothing written, already queued or without a block; a refused request
       leaves queued at 0. */
    if (!r || r->word_position == 0 || r->queued || r->block_address == VTFLASH_NONE) continue;
    int32_t index;
    if (vtflash_command_request(VTFLASH_CMD_PROGRAM, 2, r->block_address + r->unit_offset,
                                (uint32_t)(uintptr_t)r->unit, &index) == 0)
      r->queued = 1;
  }
}

/* Does not return: it keeps running passes so that the queued programs reach the flash. */
void vtflash_exit(void) {
  vtflash_exit_flush();
  for (;;) {
    const uint16_t s = vtflash_background_service();
    /* The board serves flash commands until it is reset; the host may still end its process. */
    vtflash_board_exit_pass(s == 1 && VTFlashCommandRequest != 1);
  }
}

void vtflash_host_reset(void) {
  vtflash_lock_t lock = vtflash_lock();
  /* The first call during a step only raises the exit flag and returns, leaving the step to
     finish; any other call enters vtflash_exit. */
  const int in_step = VTFlashStateMachineSafe == 1 && VTFlashGlobalExitFlag == 0;
  if (in_step) VTFlashGlobalExitFlag = 1;
  vtflash_unlock(lock);
  if (!in_step) vtflash_exit();
}

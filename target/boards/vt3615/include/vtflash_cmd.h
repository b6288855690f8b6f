/* Flash command queues and the background state machine: the recorder queues unit-sized
 * reads and programs and block erases at three priorities, the background loop runs one
 * step per pass, a running erase is suspended for reads and programs and resumed after. */
#ifndef ZPR_VTFLASH_CMD_H
#define ZPR_VTFLASH_CMD_H

#include <stdint.h>

#include <vtflash_board.h> /* VTFLASH_UNIT_WORDS: the board's program buffer */

#ifdef __cplusplus
extern "C" {
#endif

#define VTFLASH_HANDLES_MAX 15

enum { VTFLASH_CMD_READ = 1, VTFLASH_CMD_PROGRAM = 2, VTFLASH_CMD_ERASE = 3 };
enum { VTFLASH_RESULT_NONE = 0, VTFLASH_RESULT_DONE = 1, VTFLASH_RESULT_FAILED = 2 };
#define VTFLASH_QUEUE_OVERFLOW 9

/* A requester's buffers, created with the queues. */
typedef struct VTFlashQueueHandleType {
  uint16_t allocated; /* 0: buffers still to be created */
  uint16_t *demand;
  uint16_t *buffer_count;
  uint32_t **buffer;   /* buffer_count units of VTFLASH_UNIT_WORDS, erased */
  uint32_t **indexes;  /* buffer_count command indexes */
} VTFlashQueueHandleType;

/* What the exit flush needs of a recorder's state: the unit being filled. */
typedef struct vtflash_unit_state {
  uint32_t block_address; /* the recorder's current block, or 0xFFFFFFFF */
  uint32_t unit_offset;   /* of the unit in the block */
  uint32_t word_position; /* words of the unit filled; 0: nothing to flush */
  uint32_t *unit;         /* the unit's VTFLASH_UNIT_WORDS words */
  uint32_t queued;        /* its program is queued already */
} vtflash_unit_state;

extern VTFlashQueueHandleType VTFlashQueueHandle[VTFLASH_HANDLES_MAX];
extern uint16_t VTFlashQueueHandleNum;
extern vtflash_unit_state *VTFlashStateHandlePtr[VTFLASH_HANDLES_MAX];
extern uint16_t VTFlashStateHandleNum;

extern uint32_t VTFlashCmdResultMax;
extern uint16_t *ResultQueue[3];
extern uint32_t VTFlashCmdIndexCntr[3];

extern volatile uint16_t VTFlashState, VTFlashCommand, VTFlashCommandRequest, VTFlashGlobalInit;
extern volatile uint16_t VTFlashGlobalExitFlag, VTFlashStateMachineSafe;
extern uint32_t VTFlashOpAddress, VTFlashDataPtr;
extern int32_t VTFlashIndex;
extern uint16_t VTFlashQueueNum;
extern uint16_t VTFlashWriteDataFlag, VTFlashEraseBufferFlag, VTFlashEraseSuspendFlag, VTFlashEraseResumeFlag;
extern uint32_t VTFlashOpEraseAddr;
extern int32_t VTFlashEraseIndex;
extern uint16_t VTFlashEraseQueueNum;

void vtflash_command_init(void);
int vtflash_command_request(uint16_t command, uint16_t priority, uint32_t address, uint32_t data, int32_t *index);
uint16_t vtflash_command_get(void);
uint16_t vtflash_command_executed(uint16_t priority, int32_t index);
uint16_t vtflash_background_service(void);
/* The recorders' partial units queued (each once), then the machine served for ever. */
void vtflash_exit_flush(void);
void vtflash_exit(void) __attribute__((noreturn));
/* The host reset: inside a step only the exit flag, else the exit itself. */
void vtflash_host_reset(void);

void vtflash_state1(void);
void vtflash_state2(void);
void vtflash_state3(void);
void vtflash_state4(void);
void vtflash_state5(void);
void vtflash_state6(void);
void vtflash_state7(void);
void vtflash_state8(void);

#ifdef __cplusplus
}
#endif
#endif

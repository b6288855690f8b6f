/* Attached signal-conditioning units (Rendix) on the channels of ECU interface boards or
 * modules: start-up over the channel's dual-port memory, firmware burning, the messages of
 * channel, slave and boot-firmware codes, CPU load, simulation state, sleep, power-down,
 * reset at exit, diagnostics and alive monitoring, and the unit's registry tree.
 * Unit index u = board number x 2 + channel - 1, the board number being the ECU board's
 * rank among its kind. Init failures end the application (exit 1). The board's roles are
 * in vtrxcu_board.h (VT3615: VT6421 boards; VT3741: ECU interface modules). */
#ifndef ZPR_VTRXCU_H
#define ZPR_VTRXCU_H

#include <stdint.h>

#include "vtmsc.h"
/* The board's roles: by the include path, never this directory's own first. */
#include <vtrxcu_board.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VTRXCU_UNITS 32
#define VTRXCU_BOARDS 16
#define VTRXCU_LAYERS 15 /* entries per unit; layers 1-14 are used */

/* Dual-port memory words of a channel (word addresses). */
enum {
  VTRXCU_DPM_COMMAND = 0x3F80,
  VTRXCU_DPM_BFW_STATUS = 0x3F81,
  VTRXCU_DPM_BLOCK = 0x3F82,
  VTRXCU_DPM_BLOCK_ACK = 0x3F83,
  VTRXCU_DPM_BURN_PARAM = 0x3F84,
  VTRXCU_DPM_BURN_VERSION = 0x3F85,
  VTRXCU_DPM_ADDR_HIGH = 0x3F88,
  VTRXCU_DPM_ADDR_LOW = 0x3F89,
  VTRXCU_DPM_LEN_HIGH = 0x3F8A,
  VTRXCU_DPM_LEN_LOW = 0x3F8B,
  VTRXCU_DPM_BFW_ERROR = 0x3F8C,
  VTRXCU_DPM_RUN_FLAG = 0x3FC1,
  VTRXCU_DPM_PENDING_ERROR = 0x3FC2,
  VTRXCU_DPM_SINT_FLAGS = 0x3FE0,
  VTRXCU_DPM_SINT_ACKS = 0x3FE8,
  VTRXCU_DPM_PRESENCE = 0x3FF6,
  VTRXCU_DPM_MASTER_PRESENCE = 0x3FF7,
  VTRXCU_DPM_CONTROL = 0x3FFC,
  VTRXCU_DPM_TRIGGER = 0x3FFE,
};
#define VTRXCU_PRESENT 0x1606u
#define VTRXCU_CMD_START 0x4152u
#define VTRXCU_CMD_INIT_DONE 0xBEADu
#define VTRXCU_CMD_RESTART 0xD54Bu
#define VTRXCU_CMD_APPL_BURN 0x8C63u
#define VTRXCU_CMD_BFW_BURN 0x6677u
#define VTRXCU_CMD_APPL_GO 0x8370u
#define VTRXCU_CMD_BFW_GO 0x9988u
#define VTRXCU_CMD_ALL_SENT 0x7770u
#define VTRXCU_ST_BURN_MODE 0xEA3Au
#define VTRXCU_ST_BURN_APPL 0x6683u
#define VTRXCU_ST_PROGRAMMED 0x8370u
#define VTRXCU_RUN_REQUEST 0xFFFEu
#define VTRXCU_BFW_DPM_OFFSET 0x7000u /* where boot-firmware blocks go, and the burn application's limit */

/* Run-time and init command codes. */
enum {
  VTRXCU_C_SIM_INIT = 22,
  VTRXCU_C_SIM_0 = 23,
  VTRXCU_C_SIM_1 = 24,
  VTRXCU_C_SIM_2 = 25,
  VTRXCU_C_LOAD_VALUE = 43,
  VTRXCU_C_ALIVE_REQ = 48,
  VTRXCU_C_DIAG_INIT = 63,
  VTRXCU_C_DIAG_REQ = 64,
  VTRXCU_C_LOAD_INIT = 112,
  VTRXCU_C_SLEEP_INIT = 336,
  VTRXCU_C_SLEEP = 337,
  VTRXCU_C_WAKE = 338,
  VTRXCU_C_GRESET_INIT = 384,
  VTRXCU_C_GRESET = 385,
  VTRXCU_C_MRESET_INIT = 386,
  VTRXCU_C_MRESET = 387,
  VTRXCU_C_ALIVE_INIT = 2304,
  VTRXCU_C_MASTER_TIMEOUT = 2305,
  VTRXCU_C_PD_INIT = 2306,
  VTRXCU_C_PD = 2307,
};

typedef struct VtRxcuHandle {
  VtMscHandle *channel;
  VtMscParamHandle *powerDownParam;
  uint16_t topologyId, boardNumber;
  uint8_t initCmdDone, cpuLoadState, simStateInit, simState, sleepInit, powerDownInit, sleeping, cpuLoadGrace;
} VtRxcuHandle;

typedef struct VtRxcuServiceHandle {
  VtMscParamHandle *paramSet;
  uint16_t index;
} VtRxcuServiceHandle;

/* ---- unit tables ------------------------------------------------------------------------ */

extern VtRxcuHandle *VtRxcuAccessPtrArray[VTRXCU_UNITS];
extern VtMscInfoSection *VtRxcuInfoSecPtr[VTRXCU_UNITS];
extern uint8_t VtRxcuInitFlag[VTRXCU_UNITS];
extern uint8_t VtRxcuBoardInit[VTRXCU_BOARDS];
extern uint16_t VtRxcuInit;
extern uint16_t VtRxcuSlotNoInfo;
extern const uint16_t VtRxcuMstInfoSec[];
/* The clock the last unit reported, and each unit's own: a unit's load ticks use its own. */
extern double VtRxcuClockFreq;
extern double VtRxcuUnitClockFreq[VTRXCU_UNITS];
extern uint16_t VtRxcu3761IOFPGAVer[VTRXCU_UNITS];
extern volatile uint32_t VTRXCUEngProtocolVerMAR, VTRXCUEngProtocolVerMIR, VTRXCUEngProtocolVerMAI,
    VTRXCUEngProtocolVerSPB, VTRXCUEngProtocolVerSPN, VTRXCUEngProtocolVerPLV;
extern volatile uint32_t VTRXCUCustVerMAR, VTRXCUCustVerMIR, VTRXCUCustVerMAI, VTRXCUCustVerSPB, VTRXCUCustVerSPN,
    VTRXCUCustVerPLV;
double ts_time_read(void); /* seconds of board time */

/* ---- slots and initialisation ----------------------------------------------------------- */

void vtrxcu_init(VtRxcuHandle **handle, uint32_t base, uint32_t channel, uint16_t topology_id);
void vtrxcu_init_cmd_finished(VtRxcuHandle *h);
void *vtrxcu_str_cpy(void *dest, const void *src);

/* Board operations. The board number of a base address (last match among the ECU boards),
 * or -1; the number that names the unit in messages; the base of a board number (0 when
 * none). */
int vtrxcu_board_number(uint32_t base);
uint32_t vtrxcu_slot_code(uint32_t base);
uint32_t vtrxcu_board_base(unsigned board_number);
unsigned vtrxcu_unit_index(const VtRxcuHandle *h);
/* A protocol of at least major.minor (the unit's negotiated master version). */
int vtrxcu_protocol_at_least(const VtRxcuHandle *h, uint16_t major, uint16_t minor);
/* One DPM word of a channel by word address (board operations); barrier between stores. */
void vtrxcu_dpm_write(uint32_t base, uint32_t channel, uint32_t word, uint16_t value);
uint16_t vtrxcu_dpm_read(uint32_t base, uint32_t channel, uint32_t word);
void vtrxcu_barrier(void);
void vtrxcu_trigger(const VtRxcuHandle *h); /* 0 to the trigger word, then a barrier */
/* Message with the slot code first; fatal: then exit(1). */
void vtrxcu_msg(int kind, int number, uint32_t slot_code, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
void vtrxcu_fatal(int number, uint32_t slot_code, const char *format, ...)
    __attribute__((format(printf, 3, 4), noreturn));
/* Forget every unit (tests). */
void vtrxcu_reset_tables(void);

/* ---- error codes and messages ----------------------------------------------------------- */

void vtrxcu_msc_communication_error(uint16_t board_number, uint16_t code) __attribute__((noreturn));
void vtrxcu_slave_error(const vtrxcu_slave_unit *unit, uint16_t code);
void vtrxcu_bfw_error_code(uint16_t board_number, int16_t code);
/* The board's slave codes: the text a code is reported with (without its arguments) and
 * its message number (30989 for the unknown ones). */
const char *vtrxcu_slave_error_text(uint16_t code, int *number);
#define VTRXCU_SLAVE_GENERAL_TEXT VTRXCU_TAG " The Rendix slave application generates an error"

/* ---- information records and registry entries -------------------------------------------- */

void vtrxcu_board_vcm_register(VtRxcuHandle *h, uint16_t *topology_id);
void vtrxcu_vcm_register(VtRxcuHandle *h);
/* Registry flags, kept in the entry's user word. */
#define VTRXCU_VCM_LABEL 2u
#define VTRXCU_VCM_ENGINEERING 4u

/* ---- firmware burning ------------------------------------------------------------------- */

void vtrxcu_appl_burn(uint32_t base, uint32_t channel, uint32_t image);
void vtrxcu_bfw_burn(uint32_t base, uint32_t channel, uint32_t bfw_image, uint32_t burn_image);
int vtrxcu_block_dpmem_transfer(VtMscHandle *h, const void *source, uint32_t dpm_byte_offset, uint32_t count);
#define VTRXCU_RUN_FLAG_TIMEOUT_S 12.0

/* ---- CPU load, simulation state, sleep, power-down, reset --------------------------------- */

void vtrxcu_cpu_load_init(VtRxcuHandle *h, VtRxcuServiceHandle **read, VtRxcuServiceHandle **write, double period,
                          double threshold);
int vtrxcu_cpu_load_read(VtRxcuHandle *h, VtRxcuServiceHandle *read, int16_t *load, int16_t *is_new);
int vtrxcu_cpu_load_update(VtRxcuHandle *h, VtRxcuServiceHandle *write, double value);
void vtrxcu_sim_state_init(VtRxcuHandle *h, uint16_t state);
int vtrxcu_sim_state_update(VtRxcuHandle *h, uint16_t state);
void vtrxcu_sleep_init(VtRxcuHandle *h, uint16_t low_power_mode, uint16_t iop_mode);
int vtrxcu_sleep(VtRxcuHandle *h);
int vtrxcu_wake_up(VtRxcuHandle *h);
void vtrxcu_power_down_init(VtRxcuHandle *h);
uint32_t vtrxcu_power_down_prepare(void);
int vtrxcu_power_down(VtRxcuHandle *h);
void vtrxcu_board_reset(void);
#define VTRXCU_SIM_STATE_ILLEGAL 30849

/* ---- diagnostics and alive monitoring ----------------------------------------------------- */

void vtrxcu_diag_init(VtRxcuHandle *h, VtRxcuServiceHandle **service, uint16_t board_type, uint16_t layer,
                      uint16_t slot_count, const uint16_t *slots, const uint16_t *channels, uint16_t unused1,
                      uint16_t unused2, uint16_t fixed_bytes, uint16_t bytes_per_bit);
int vtrxcu_diag_request(VtRxcuHandle *h, VtRxcuServiceHandle *service);
int vtrxcu_diag_read(VtRxcuHandle *h, VtRxcuServiceHandle *service, uint16_t *data, int16_t *is_new);
void vtrxcu_diag_global_reset_init(VtRxcuHandle *h);
int vtrxcu_diag_global_reset(VtRxcuHandle *h);
void vtrxcu_diag_module_reset_init(VtRxcuHandle *h, VtRxcuServiceHandle **service, uint16_t board_type, uint16_t layer,
                                   uint16_t slot_count, uint16_t first_slot);
int vtrxcu_diag_module_reset(VtRxcuHandle *h, VtRxcuServiceHandle *service);
void vtrxcu_diag_alive_init(VtRxcuHandle *h, VtRxcuServiceHandle **service, uint16_t board_type, uint16_t layer);
int vtrxcu_diag_alive_request(VtRxcuHandle *h, VtRxcuServiceHandle *service);
int vtrxcu_diag_alive_read(VtRxcuHandle *h, VtRxcuServiceHandle *service, int16_t *lost, int16_t *is_new);
void vtrxcu_diag_alive_master_timeout_set(double seconds);
void vtrxcu_diag_alive_slave_timeout_set(double seconds);
void vtrxcu_diag_alive_slave_timeout_reset(VtRxcuHandle *h);
void vtrxcu_diag_alive_slave_timeout_enable(VtRxcuHandle *h);
void vtrxcu_diag_alive_slave_timeout_disable(VtRxcuHandle *h);
extern double VTRXCUDiagSlaveTimeOutVal;
extern uint8_t BoardAliveCounter[VTRXCU_UNITS * VTRXCU_LAYERS], BoardAliveState[VTRXCU_UNITS * VTRXCU_LAYERS],
    BoardAliveTimeoutFlag[VTRXCU_UNITS * VTRXCU_LAYERS], BoardAliveCtrl[VTRXCU_UNITS * VTRXCU_LAYERS];
void vtrxcu_diag_forget(void); /* tests */

#ifdef __cplusplus
}
#endif
#endif

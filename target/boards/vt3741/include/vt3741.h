/* VT3741 compact unit: configuration section, start-up and exception entries, interrupt
 * lines, vectors and descriptors, time base, decrementer and board timer, and the system
 * controller's services. Lines are numbered from 1 (bit line - 1 of the controller's
 * registers); line 0 is the processor's decrementer. */
#ifndef ZPR_VT3741_H
#define ZPR_VT3741_H

#include <stdint.h>

#include "zpr_vt3741_abi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- configuration section --------------------------------------------------------- */

extern struct zpr_vt3741_cfg *volatile vt3741_cfg_section;
extern uint16_t *volatile vt3741_IO_cfg_section;
extern struct zpr_vt3741_bb_entry *volatile vt3741_bb_IO_cfg_section;
int vt3741_is_newer_hw(void);
int vt3741_bb_hw_config_section_get(uint16_t type, uint16_t variant, unsigned n, struct zpr_vt3741_bb_entry **out);

/* Fatal ends and messages go through these, so that tests can take the end back. */
extern void (*vt3741_exit)(int status);
void vt3741_msg_error(int module, int number, const char *text);
extern volatile int vt3741_last_msg_number;

/* ---- registers ------------------------------------------------------------------------ */

#define VT3741_SYSCTL 0x03800016u
#define VT3741_RTC_INDEX 0x03800006u
#define VT3741_RTC_DATA 0x0380000Eu
#define VT3741_TMR_LOW 0x03810006u
#define VT3741_TMR_HIGH 0x0381000Eu
#define VT3741_TMR_CMP_LOW 0x03810016u
#define VT3741_TMR_CMP_HIGH 0x0381001Eu
#define VT3741_TMR_CTRL 0x03810026u
#define VT3741_TMR_RUN 0x2u
#define VT3741_INT_FLAG32 0x03810404u
#define VT3741_INT_FLAG16 0x03810406u
#define VT3741_INT_MASK32 0x0381040Cu
#define VT3741_INT_MASK16 0x0381040Eu
#define VT3741_INT_VECTOR32 0x0381041Cu
#define VT3741_INT_VECTOR16 0x0381041Eu
#define VT3741_INT_SMI32 0x03810424u
#define VT3741_INT_SMI16 0x03810426u
#define VT3741_REMOTE_IN 0x0381042Cu

/* ---- start-up and exception entries ---------------------------------------------------- */

typedef void (*vt3741_int_handler)(void);
#define VT3741_VECTORS 32
extern vt3741_int_handler VecTable[VT3741_VECTORS];
extern int SaveRegTable[VT3741_VECTORS];
extern vt3741_int_handler SmiTable[1];
extern int SmiSaveRegTable[1];
extern vt3741_int_handler *ptVecTable, *ptSmiTable;
extern int *ptSaveRegTable, *ptSmiSaveRegTable;
extern volatile uint32_t vt3741_last_int_vector;
extern volatile uint32_t vt3741_spurious_vectors; /* vectors above 31, nothing called */
extern uint32_t vt3741_stack_pointer_init, vt3741_stack_bottom;
extern uint32_t _VT_HEAP, _VT_HEAP_START, _VT_HEAP_END, _HEAP, _HEAP_START, _HEAP_END;
extern const double fp_regs_initialize_value;
/* Progress codes in the order the start-up wrote them (the first is the firmware's). */
extern volatile uint32_t vt3741_boot_trace[24];
extern volatile uint32_t vt3741_boot_trace_count;
extern volatile uint32_t vt3741_cache_preloads;
/* The preload's model of the L2 cache: the board range the last preload left in it. */
extern volatile uint32_t vt3741_cache_start, vt3741_cache_end;
/* Set by the host-reset service of the board initialisation, when there is one. */
extern void (*vt3741_isr_host_reset_hook)(void);

const uint32_t *vt3741_keyword(void);
int vt3741_keyword_check(void); /* 1 when the breakpoint was armed */
void default_int_handler(void);
void vt3741_int_tables_init(void);
void vt3741_interrupt_entry(void);
void vt3741_external_entry(void);
void vt3741_smi_entry(void);
void vt3741_decrementer_entry(void);
/* The machine-check entry: the cause from the controller, the stop code, the end. */
void vt3741_machine_check_entry(void);
void vt3741_power_down(void) __attribute__((noreturn));
/* The stop code of a cause byte (overtemp: 1 processor, 2 unit, else 0) and the exit status. */
uint32_t vt3741_mc_code(uint8_t cause, uint32_t *overtemp);
int vt3741_mc_exit_status(uint32_t code);
void vt3741_data_cache_block_flush(uint32_t address);
/* Reads a local RAM range (at most the L2 cache's size) into the cache; its end address. */
uint32_t vt3741_cache_load(uint32_t start, uint32_t length);
void ppc_stack_control_enable(void);
/* Exception numbers in except_flag, by the processor's vector (0x300: 2, ...). */
enum {
  VT3741_EXC_DATA_STORAGE = 2,
  VT3741_EXC_INSTRUCTION_STORAGE = 3,
  VT3741_EXC_EXTERNAL = 4,
  VT3741_EXC_ALIGNMENT = 5,
  VT3741_EXC_PROGRAM = 6,
  VT3741_EXC_SYSCALL = 9,
  VT3741_EXC_IABR = 14
};
/* The exception tables the start-up points at: 12 handlers, counters and modes, used by
 * the PowerPC boards' exception path (ppcexc.h). */
#define VT3741_EXCEPTIONS 12
typedef void (*vt3741_exc_handler)(void);
extern vt3741_exc_handler ExcTable[VT3741_EXCEPTIONS], *ptExcTable;
extern uint32_t ExcCounterTable[VT3741_EXCEPTIONS], ExcModeTable[VT3741_EXCEPTIONS];
extern uint32_t *ptExcCounterTable, *ptExcModeTable;
/* Arms the entries (the PowerPC boards' exception path, ppc_exception_init): the CPU
 * thread's faults fill the dump and end the application, floating-point exceptions take
 * their kind's mode, an integer division by zero gives 0 as on the processor, the host's
 * breakpoint halts the unit until the host names the next address. */
void vt3741_exception_init(void);

/* ---- interrupt lines -------------------------------------------------------------------- */

typedef struct VtIntDescriptor {
  void *receiver;
  void *receiver2;
  void *sender;
  uint16_t module_type;
  uint16_t variant;
  uint16_t instance;
  uint32_t slot;
  uint32_t module_address;
  void *word_receiver;
} VtIntDescriptor;

extern VtIntDescriptor vt3741_int_descriptor_table[32];
extern volatile uint32_t vt3741_interrupt_mask;
extern uint32_t vt3741_interrupt_mask_register32, vt3741_interrupt_mask_register;
extern volatile int VT3741_Dec_Int_Enable_Flag;
extern volatile int64_t torlib_int_disable_start_time;
extern volatile uint64_t torlib_int_disable_max_time;

uint32_t vt3741_get_interrupt_status(void);
void vt3741_set_interrupt_status(uint32_t status);
uint32_t vt3741_lock(void);
void vt3741_unlock(uint32_t status);
int vt3741_enable_hardware_int(unsigned line);
void vt3741_disable_hardware_int(unsigned line);
void vt3741_reset_interrupt_flag(unsigned line);
int vt3741_get_interrupt_flag(unsigned line);
vt3741_int_handler vt3741_set_interrupt_vector(unsigned line, vt3741_int_handler handler, int save);
vt3741_int_handler vt3741_get_interrupt_vector(unsigned line);
void vt3741_enable_smi(void);
void vt3741_disable_smi(void);
vt3741_int_handler vt3741_set_smi_vector(unsigned n, vt3741_int_handler handler, int save);
vt3741_int_handler vt3741_get_smi_vector(void);
unsigned vt3741_get_smi_number(void);
void vt3741_init_int_descriptor(void);
VtIntDescriptor *vt3741_get_int_descriptor_ptr(uint16_t line);
void torlib_check_int_lock_duration(uint64_t ticks);

/* ---- time base, decrementer, board timer -------------------------------------------- */

extern double vt3741_decr_frq, vt3741_decr_prd, vt3741_bus_clck, vt3741_tmr_frq, vt3741_tmr_prd;
extern const double vt3741_tmr_frq_mltply[7];
extern volatile uint32_t vt3741_dec_period_reg;

void vt3741_clocks_init(void);
uint32_t vt3741_timebase_low_read(void);
void vt3741_timebase_read(uint32_t out[2]);
double vt3741_timebase_fltread(void);
/* The time base back to 0 (the time stamps' reset at the start of a run). */
void vt3741_timebase_reset(void);
void vt3741_decrementer_set(uint32_t value);
void vt3741_decrementer_period_set(double seconds);
void vt3741_decrementer_read(double *out);
void vt3741_timer_init(uint16_t prescaler);
void vt3741_timer_compare_set(double seconds);
void vt3741_timer_read(double *out);
void vt3741_timer_start(void);
void vt3741_timer_stop(void);

/* ---- system services -------------------------------------------------------------------- */

/* The controller's watchdog unlock word, sent before the enable command. */
#define VT3741_WDT_UNLOCK 0x5BA5u

uint8_t vt3741_pic_access(uint16_t command);
/* As vt3741_pic_access, given up after a second of board time: 0, or -1 (reported). */
int vt3741_pic_access_bounded(uint16_t command, uint8_t *answer);
double vt3741_read_temp_ppc(void);
double vt3741_read_temp_ppc_max(void);
double vt3741_read_temp_ppc_min(void);
double vt3741_read_temp_krbx(void);
double vt3741_read_temp_krbx_max(void);
double vt3741_read_temp_krbx_min(void);
double vt3741_read_supply_vol(void);
double vt3741_read_supply_vol_max(void);
double vt3741_read_supply_vol_min(void);
int vt3741_set_temp_ppc_min(double celsius);
int vt3741_set_temp_krbx_min(double celsius);
int vt3741_set_supply_vol_min(double volts);
void vt3741_enable_wdt(uint8_t code);
uint8_t vt3741_clear_wdt(void);
uint8_t vt3741_reset_flash(void);
uint8_t vt3741_reset_io(void);
uint8_t vt3741_start_io(void);
uint8_t vt3741_power_hold_on(void);
void vt3741_power_hold_off(void);
uint8_t vt3741_read_mcp_status(void);
uint8_t vt3741_read_hw_reset_status(void);
uint8_t vt3741_read_pic_version(void);
void vt3741_remote_in_init(void);
int vt3741_remote_in_read(void);
int vt3741_rtc_ram_read(unsigned offset, unsigned count, uint8_t *buffer);
int vt3741_rtc_ram_write(unsigned offset, unsigned count, const uint8_t *buffer);
uint16_t vt3741_read_rtc(uint16_t record[9]);
void vt3741_sys_service(void);
void vt3741_clr_sys_service(void);
/* The exit and machine-check paths' form: ends after a second of board time (-1). */
int vt3741_clr_sys_service_bounded(void);
/* vt3741_reset_io and vt3741_power_hold_off in that form, for the exit and host-reset
 * paths: 0, or -1 (reported). */
int vt3741_reset_io_bounded(void);
int vt3741_power_hold_off_bounded(void);
void vt3741_keyprom_data_read(unsigned address, uint8_t *out);
uint32_t vt3741_operation_time_read(void);
uint32_t vt3741_get_mc_ext_int_status(void);
void vt3741_set_mc_ext_int_status(uint32_t bits);
void vt3741_sys_service_reset(void); /* the cycle from its first call again (tests) */

#ifdef __cplusplus
}
#endif
#endif

/* VT3626 start-up, exit and stop: the configuration block, the clock variables, the
 * background thread that starts the image, the board initialisation, the exit handler
 * that keeps serving the host, and the stop that returns the thread to its start point. */
#ifndef ZPR_INIT3626_H
#define ZPR_INIT3626_H

#include <setjmp.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The host-visible configuration block at its fixed address; offsets into it. */
#define VT3626_CFG_BASE 0x07FF0000u
#define VT3626_CFG_BOOT_STATE 0x000u
#define VT3626_CFG_STOP_WORD 0x004u
#define VT3626_CFG_SLAVE_BOOT_WORD 0x01Cu
#define VT3626_CFG_GLOBAL_MEM_START 0x078u
#define VT3626_CFG_GLOBAL_MEM_USED 0x07Cu
#define VT3626_CFG_SERIAL_NUMBER 0x088u
#define VT3626_CFG_BOARD_VERSION 0x08Cu
#define VT3626_CFG_CPU_CLOCK_KHZ 0x098u
#define VT3626_CFG_BUS_CLOCK_HZ 0x09Cu
#define VT3626_CFG_MEMORY_SIZE 0x0A0u
#define VT3626_CFG_CACHE_SIZE 0x0A4u
#define VT3626_CFG_APPLICATION_PATH 0x0E0u
#define VT3626_CFG_MAX_TEMPERATURE 0x204u
#define VT3626_CFG_EXCEPTION_ID 0x244u
#define VT3626_CFG_OVERTEMPERATURE 0x248u
#define VT3626_CFG_APPLICATION_LOCATION 0x24Cu
#define VT3626_CFG_SLAVE_BOOT_FLAG 0x254u
#define VT3626_CFG_CPU_TEMPERATURE 0x260u
#define VT3626_CFG_GLOBAL_HEAP_START 0x278u
#define VT3626_CFG_GLOBAL_HEAP_LIMIT 0x27Cu
#define VT3626_CFG_GLOBAL_HEAP_BREAK 0x280u
#define VT3626_CFG_FIRMWARE_INFO 0x288u
#define VT3626_CFG_EXC_FRAME 0x290u
#define VT3626_CFG_EXC_FXSAVE 0x2CCu
#define VT3626_CFG_EXC_IP 0x410u
#define VT3626_CFG_MSG_RING_OFFSET 0x454u
#define VT3626_CFG_VCM_HEADER 0x458u
#define VT3626_CFG_HOSTSVC_READY 0x480u
#define VT3626_CFG_EXIT_DONE 0x488u
#define VT3626_CFG_HOST_RESET_MODE 0x48Cu
#define VT3626_CFG_WATCHDOG_COUNT 0x490u
#define VT3626_CFG_BOARD_CORES 0x4B0u
#define VT3626_CFG_CPU_DIODE_OFFSET 0x7054u
#define VT3626_CFG_ADM1030_REG_0A 0x7058u
#define VT3626_CFG_FAN_SPEED 0x7060u
#define VT3626_CFG_FUNCTRACE 0x8080u
#define VT3626_CFG_SIZE 0x10000u

#define VT3626_STOP_REQUEST 0x69233D28u
#define VT3626_STOP_ACK 0x444F4E45u /* the simulator's ZPR_STOP_ACK */
#define VT3626_HOSTSVC_READY 0x2E526169u

/* Boot states written into the block's first word and the board register 0x10000058. */
enum {
  VT3626_BOOT_REMAPPED = 33,
  VT3626_BOOT_INT_STACK = 36,
  VT3626_BOOT_HEAPS = 37,
  VT3626_BOOT_HANDLING = 41,
  VT3626_BOOT_EXIT = 43,
  VT3626_BOOT_UNLOADED = 44
};

extern volatile uint8_t *vt3626_cfg_section;

static inline volatile uint32_t *vt3626_cfg_word(uint32_t offset) {
  return (volatile uint32_t *)(vt3626_cfg_section + offset);
}

void vt3626_boot_state_set(uint32_t state);
/* Every change of the boot state since the process started, oldest first (a diagnostic
 * for the host: the block's first word only shows the last one). */
#define VT3626_BOOT_HISTORY 16
extern volatile uint32_t vt3626_boot_history[VT3626_BOOT_HISTORY];
extern volatile uint32_t vt3626_boot_history_count;

/* Clocks from the configuration block (processor clock in kHz, bus clock in Hz). */
extern double vt3626_cpu_clck, vt3626_cpu_prd;
extern double vt3626_bus_clck, vt3626_bus_prd;
extern double vt3626_tmra_frq, vt3626_tmra_prd, vt3626_tmrd_frq, vt3626_tmrd_prd;
void vt3626_clocks_init(void);

/* Bit 0: every start-up step reports an information line (module 5, number 0). */
extern volatile uint16_t vt3626_debug;
struct vcm_module_descriptor_struct;
extern struct vcm_module_descriptor_struct *vt3626_torlib_vcm; /* entry 4359 */

/* ---- the module and its background thread -------------------------------------------- */

/* init_module starts the background thread, which on the simulator is the CPU thread
 * itself: it returns once the thread has left the application. The image's main is
 * entered from the thread with interrupts disabled, after the pre-main initialisation and
 * the image's static constructors. */
int init_module(void);
void cleanup_module(void);
int torlib_background_function(void *argument);

/* The thread's start point, which the stop returns to (value 1). Set once. */
extern sigjmp_buf vt3626_jmp_buf;
extern volatile int vt3626_jmp_buf_set;
/* 1 from the constructors up to the stop: the application runs. */
extern volatile int vt3626_application_running;

int iRemapMemorySections(void);  /* 0, or 1 without bridge or at a wrong address */
void vt3626_pre_main_init(void); /* once */
int vt3626_init(void);           /* once; 0, or 1 for a repeated call */
int vt3626_firmware_check(void); /* 0 passes; 1 after the failure reports */
void vt3626_exit(void) __attribute__((noreturn));
void vt3626_isr_host_reset(void);

/* Background check: stack, then the host's stop request (does not return then); 0. */
int kthread_service_func(void);
void vInitStackCheck(void);
void vPrintEspEmpty(void);
/* The recorded background stack: its top and how far below it the check allows. */
uintptr_t vt3626_stack_top(void);
uintptr_t vt3626_stack_limit(void);

void vt3626_slv_boot_finished(void);
uintptr_t vt3626_cache_load(uintptr_t address, uint32_t length);
void print_pde(unsigned index);

/* The processor stops executing the image (interrupts off, nothing served). The board
 * process ends without an answer once the host asks it to stop, as the module is then
 * unloaded under the halted thread. */
void vt3626_halt(void) __attribute__((noreturn));

#ifdef __cplusplus
}
#endif
#endif

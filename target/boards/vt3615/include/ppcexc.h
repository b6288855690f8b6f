/* Exceptions of the PowerPC boards (the VT3615 and the VT3741 build it with their roles,
 * ppcexc_board.h): the floating-point classification and its per-kind modes, counters and
 * user handlers, the enable bits in the FPSCR, and the stack backtrace into the
 * host-readable 520-byte block. The walker follows PowerPC frames (back chain, saved
 * link register, the interrupt entry's 176-byte save frame) over any memory it is given,
 * and the native frame-pointer chain of a running image. */
#ifndef ZPR_PPCEXC_H
#define ZPR_PPCEXC_H

#include <stddef.h>
#include <stdint.h>

/* The board's roles by the include path, not this directory (the VT3615's own are here). */
#include <ppcexc_board.h>

#ifdef __cplusplus
extern "C" {
#endif

/* FPSCR bits. */
#define PPC_FPSCR_FX 0x80000000u
#define PPC_FPSCR_FEX 0x40000000u
#define PPC_FPSCR_VX 0x20000000u
#define PPC_FPSCR_OX 0x10000000u
#define PPC_FPSCR_UX 0x08000000u
#define PPC_FPSCR_ZX 0x04000000u
#define PPC_FPSCR_XX 0x02000000u
#define PPC_FPSCR_VXSNAN 0x01000000u
#define PPC_FPSCR_VXISI 0x00800000u
#define PPC_FPSCR_VXIDI 0x00400000u
#define PPC_FPSCR_VXZDZ 0x00200000u
#define PPC_FPSCR_VXIMZ 0x00100000u
#define PPC_FPSCR_VXVC 0x00080000u
#define PPC_FPSCR_VXSQRT 0x00000200u
#define PPC_FPSCR_VXCVI 0x00000100u
#define PPC_FPSCR_VE 0x00000080u
#define PPC_FPSCR_OE 0x00000040u
#define PPC_FPSCR_UE 0x00000020u
#define PPC_FPSCR_ZE 0x00000010u
#define PPC_FPSCR_XE 0x00000008u
#define PPC_FPSCR_ENABLES 0x000000F8u
/* The exception status the entry clears: fields 0 to 3 and 5. */
#define PPC_FPSCR_STATUS 0xFFFFF700u
#define PPC_FPSCR_VX_DETAIL 0x01F80300u

/* The codes in __cfg_except_flag (PPC_EXC_DSI, _ISI, _ALIGNMENT, _PROGRAM, _FP, _SYSCALL,
 * _IABR) are the board's. */

/* Classification results besides the kinds 0-11. */
#define PPC_EXC_NOT_FP (-1)  /* code 0x700 */
#define PPC_EXC_IGNORED (-2) /* a masked invalid kind: return, nothing counted */

enum { PPC_EXC_MODE_STOP = 1, PPC_EXC_MODE_RECORD = 2, PPC_EXC_MODE_DUMP = 4, PPC_EXC_MODE_EVERY = 8 };

/* What a user handler gets (404 bytes); changes are loaded when the exception returns. */
typedef struct ppc_exc_regs {
  uint32_t r[32];
  double f[32];
  uint32_t srr0, srr1, lr;
  uint32_t fpscr[2];
} __attribute__((packed)) ppc_exc_regs;

typedef void (*ppc_exc_user_handler)(int kind, uint32_t address, uint32_t count, ppc_exc_regs *regs);

extern uint32_t ppc_exc_mask_register;
extern int ppc_exc_global_enabled;
extern int FirstExceptionFlag;

/* The kind an FPSCR word raises under a mask, or one of the two results above. */
int ppc_exc_classify(uint32_t fpscr, uint32_t mask);

/* The FPSCR as the simulator keeps it; setting it sets the SSE masks of its enables. */
uint32_t ppc_fpscr_get(void);
void ppc_fpscr_set(uint32_t fpscr);
/* The MXCSR for an FPSCR (rounding and the rest kept from mxcsr, flags clear), and the
 * FPSCR alone: an exception handler sets the masks in the interrupted code's image. */
uint32_t ppc_fpscr_mxcsr(uint32_t fpscr, uint32_t mxcsr);
void ppc_fpscr_store(uint32_t fpscr);

void ppc_exception_enable(int kind);
void ppc_exception_disable(int kind);
void ppc_global_exception_enable(void);
void ppc_global_exception_disable(void);
/* Kinds outside 0-11 are refused: the setters give 0xFFFFFFFF (or null), change nothing. */
uint32_t ppc_exception_mode_set(int kind, uint32_t mode);
uint32_t ppc_exception_mode_get(int kind);
ppc_exc_user_handler ppc_exception_handler_set(int kind, ppc_exc_user_handler handler, uint32_t mode);
void ppc_all_exception_handlers_set(ppc_exc_user_handler handler, uint32_t mode);
uint32_t ppc_exception_counter_get(int kind);
uint32_t ppc_exception_counter_reset(int kind);
uint32_t ppc_total_exception_count_get(void);
uint32_t ppc_exception_flag_get(void);
uint32_t ppc_exception_flag_reset(void);

/* Steps after the classification: count, flag 0x701, first-exception dump and record.
 * regs holds the interrupted registers for the dump. What the caller does next: */
enum { PPC_EXC_DO_CALL = 1, PPC_EXC_DO_STOP = 2 };
int ppc_exc_fp_account(int kind, uint32_t address, uint32_t srr1, const ppc_exc_regs *regs);

/* ---- backtrace ------------------------------------------------------------------------ */

#define PPC_BT_BLOCK_SIZE 520u
#define PPC_BT_MAX 32u
#define PPC_BT_COUNT 36u
#define PPC_BT_FRAMES 40u
#define PPC_BT_RETURNS 296u

/* A walk over PowerPC frames: memory [base, base + size) in the processor's byte order
 * (big-endian), the stack's limits and the program text. */
typedef struct ppc_bt_walk {
  const uint8_t *bytes;
  uint32_t base, size;
  int big_endian;
  uint32_t stack_init, lower_bound, text_start, text_end;
  int after_interrupt;
} ppc_bt_walk;

uint32_t ppc_bt_get_next_stackframe(ppc_bt_walk *w, uint32_t frame);
uint32_t ppc_bt_get_return_address(ppc_bt_walk *w, uint32_t frame);
/* Entries from first (its return address ra0) into the block: the count. */
uint32_t ppc_bt_fill(ppc_bt_walk *w, uint32_t first, uint32_t ra0, uint8_t block[PPC_BT_BLOCK_SIZE]);

/* The native chain of the running image (frame pointers): from the caller of the function
 * that calls it, at most 32 entries, into the block; the count. */
uint32_t ppc_native_backtrace(uint8_t block[PPC_BT_BLOCK_SIZE], uint32_t stack_init, uint32_t text_start,
                              uint32_t text_end);
uint32_t ppc_bt_word(const uint8_t block[PPC_BT_BLOCK_SIZE], uint32_t offset);
/* The same from a given frame (entry 0, with ra0 the address within its function) and on
 * along the chain while it stays within [low, stack_init). */
uint32_t ppc_native_backtrace_from(uint8_t block[PPC_BT_BLOCK_SIZE], uintptr_t frame, uint32_t ra0, uint32_t low,
                                   uint32_t stack_init, uint32_t text_start, uint32_t text_end);
/* The same for a function without its own frame: entry 0 is ra0 alone (frame 0), entry 1
 * the caller through link, its frame the given one, and on along the chain; with link 0
 * as ppc_native_backtrace_from. */
uint32_t ppc_native_backtrace_link(uint8_t block[PPC_BT_BLOCK_SIZE], uintptr_t frame, uint32_t ra0, uint32_t link,
                                   uint32_t low, uint32_t stack_init, uint32_t text_start, uint32_t text_end);

/* ---- the image's exceptions -------------------------------------------------------------- */

/* The CPU thread's faults as the board's exceptions: a bad access (PPC_EXC_DSI, or
 * PPC_EXC_ISI for a fetch) with the data address, an alignment check, an illegal
 * instruction, an unmasked SSE exception the floating-point path. The registers go to the
 * dump (x86-64 onto r0-r15 and f0-f15: rax rbx rcx rdx rsi rdi rbp rsp r8-r15, xmm0-15;
 * the rest 0), the interrupted frame and address to vt3615_exc_frame and
 * vt3615_exc_address, and the image ends with the board's ppc_exc_exit (1); a fault on the
 * way out halts the board with the first dump kept. */
void vt3615_exc_vectors_init(void);
extern volatile uintptr_t vt3615_exc_frame;
extern volatile uint32_t vt3615_exc_address;
/* The caller's return address when the interrupted function had no frame of its own (a
 * call to a bad address, a fault before the function's frame is set up, a function built
 * without one): the backtrace names the caller through it, as through the link register.
 * 0 when the function had its frame. */
extern volatile uint32_t vt3615_exc_link;
/* An exception the program itself raises (a system call that is not a stack-control call):
 * the code and address recorded, the frame the caller's, then as above. */
void vt3615_exc_raise(uint32_t code, uint32_t address) __attribute__((noreturn));

/* The exception-handling module (in zpr_vt3615_platform, over the common registry and
 * messages): the vectors, and the registry entry 0x120D "PPC Exception Handling Module"
 * below the library's root with the 520-byte backtrace block as its data. 0, or 1 when the
 * root (4354) is missing or memory runs out; a second call keeps the entry it made. An
 * image that does not link the module gets the vectors alone (0). */
#define PPC_EXC_VCM_ID 0x120D
int ppc_exception_init(void);
/* The backtrace into the entry's block, from the exception's frame when there was one,
 * else from the caller's: 1, or 0 (with an information message) without the entry. */
int ppc_write_backtrace(void);

/* The instruction breakpoint register: enabled (low bits set) at an address of the
 * program's text, the program halts there with code PPC_EXC_IABR, __cfg_iabr set to 0,
 * until the host writes the next address into __cfg_iabr; then it goes on to that one. x86
 * instructions that start at multiples of 4 can be named; an address of the text inside an
 * instruction is refused (-1, the register clear, a line in the board's log), else 0. */
int ppc_iabr_set(uint32_t value);

#ifdef __cplusplus
}
#endif
#endif

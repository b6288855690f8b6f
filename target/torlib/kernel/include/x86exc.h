/* Processor exception handling: the exceptions of this core are taken from Linux while
 * the image runs, counted, reported, recorded for the host (register frame, stack and
 * floating-point state in the dump area at 0x00700000 and in the configuration block),
 * and end the application through the exit handler; a division by zero is skipped. */
#ifndef ZPR_X86EXC_H
#define ZPR_X86EXC_H

#include <stddef.h>
#include <stdint.h>

#include "x86decode.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VT_EXC_IDS 38 /* table size; id = vector + 1, 0 = none */
#define VT_EXC_DUMP_AREA 0x00700000u
#define VT_EXC_DUMP_SIZE 0x8000u
#define VT_EXC_DUMP_REGS 0x20u /* offsets in the dump area */
#define VT_EXC_DUMP_TEXT 0x100u
#define VT_EXC_DUMP_STACK 0x200u
#define VT_EXC_TEXT_MAX 224u
#define VT_EXC_STACK_MAX 8192u
#define VT_EXC_FRAME_BYTES 60u
#define VT_EXC_FXSAVE_BYTES 324u

enum { VT_EXC_MODE_REPORT = 1, VT_EXC_MODE_RECORD = 2, VT_EXC_MODE_DUMP = 4, VT_EXC_MODE_FIRST_ONLY = 8 };

/* The host-visible register frame, in the kernel's order; each register's low 32 bits. */
typedef struct vt_exc_host_frame {
  uint32_t ebx, ecx, edx, esi, edi, ebp, eax, ds, es, orig_eax, eip, cs, eflags, esp, ss;
} vt_exc_host_frame;

/* What a handler knows of the interrupted code: the full registers (the dump keeps their
 * low halves); a handler that changes rip resumes there. */
typedef struct vt_exc_frame {
  uint64_t rbx, rcx, rdx, rsi, rdi, rbp, rax;
  uint32_t ds, es;
  uint64_t orig_eax; /* the error code */
  uint64_t rip;
  uint32_t cs;
  uint64_t rflags, rsp;
  uint32_t ss;
  uint64_t cr2;
  const void *fxsave; /* 512-byte FXSAVE image, or null */
} vt_exc_frame;

extern volatile uint32_t ptExcModeTable[VT_EXC_IDS];
extern volatile uint32_t ptExcCounterTable[VT_EXC_IDS];
extern volatile int ptExcOccuredFlag;

const char *vt_exception_text(unsigned id);

void vt_exception_handling_init(void);
void vt_deinstall_exception_handling(void);
uint32_t x86_exception_mode_set(unsigned id, uint32_t mode); /* old mode; 0xFFFFFFFF for a bad id */
uint32_t x86_exception_mode_get(unsigned id);

void vt_standard_exception_common(vt_exc_frame *frame, uint64_t error_code, unsigned id);
void vt_page_fault_handler(vt_exc_frame *frame, uint64_t error_code);
void vt_ignore_zero_divide_handler(vt_exc_frame *frame);
void dump_exc_info(unsigned id, const vt_exc_frame *frame);


/* The vector entries: handler n reports id n. */
void vt_standard_exception_handler_0(void);
void vt_standard_exception_handler_1(void);
void vt_standard_exception_handler_2(void);
void vt_standard_exception_handler_3(void);
void vt_standard_exception_handler_4(void);
void vt_standard_exception_handler_5(void);
void vt_standard_exception_handler_6(void);
void vt_standard_exception_handler_7(void);
void vt_standard_exception_handler_8(void);
void vt_standard_exception_handler_9(void);
void vt_standard_exception_handler_10(void);
void vt_standard_exception_handler_11(void);
void vt_standard_exception_handler_12(void);
void vt_standard_exception_handler_13(void);
void vt_standard_exception_handler_14(void);
void vt_standard_exception_handler_15(void);
void vt_standard_exception_handler_16(void);
void vt_standard_exception_handler_17(void);
void vt_standard_exception_handler_18(void);
void vt_standard_exception_handler_19(void);
void vt_standard_exception_handler_20(void);

#ifdef __cplusplus
}
#endif
#endif

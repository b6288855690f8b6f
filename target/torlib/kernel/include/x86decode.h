/* Decoding of the x86-64 instructions that exception handlers step over or look into:
 * integer divisions, and the SSE arithmetic, compare and conversion instructions whose
 * invalid-operation exception the handler refines from the operands. */
#ifndef ZPR_X86DECODE_H
#define ZPR_X86DECODE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Length of the division at code (1..15 bytes), or 0 when the bytes are no DIV or IDIV
 * (opcode F6 or F7 with ModRM reg 6 or 7) in 64-bit mode; *opcode gets the opcode byte. */
unsigned vt_exc_division_length(const uint8_t *code, uint8_t *opcode);
/* The division's operand size in bytes (1, 2, 4 or 8) and whether it is signed (IDIV);
 * 0 when the bytes are no division. */
unsigned x86_division_size(const uint8_t *code, int *is_signed);

enum x86_sse_op {
  X86_SSE_ADD,
  X86_SSE_SUB,
  X86_SSE_MUL,
  X86_SSE_DIV,
  X86_SSE_SQRT,
  X86_SSE_MINMAX,
  X86_SSE_CMP,     /* compare into a mask: imm is the predicate */
  X86_SSE_COMI,    /* ordered compare into the flags: signals on any NaN */
  X86_SSE_UCOMI,   /* unordered compare: signals on a signalling NaN only */
  X86_SSE_CVT_INT, /* to integers */
  X86_SSE_CVT_FP   /* between single and double */
};

typedef struct x86_sse_insn {
  unsigned length;
  enum x86_sse_op op;
  unsigned width; /* bytes of a source element: 4 or 8 */
  unsigned lanes; /* 1 scalar, 2 or 4 packed */
  unsigned dst;   /* xmm number of the first operand */
  int src_xmm;    /* xmm number of the second, or -1 for memory at src_address */
  uint64_t src_address;
  unsigned imm;
} x86_sse_insn;

/* Decodes the legacy-encoded SSE/SSE2 instruction at code, running at rip with the general
 * registers gpr (x86 order: rax rcx rdx rbx rsp rbp rsi rdi r8-r15): 0, or -1 for any
 * other instruction. */
int x86_sse_decode(const uint8_t *code, uint64_t rip, const uint64_t gpr[16], x86_sse_insn *out);

/* The PowerPC invalid-operation detail bits (VXSNAN, VXISI, VXIDI, VXZDZ, VXIMZ, VXVC,
 * VXSQRT, VXCVI) the instruction's operands raise; xmm holds the 16 registers' 16 bytes
 * each. 0 when none does. */
uint32_t x86_sse_invalid_detail(const x86_sse_insn *insn, const uint8_t *xmm);

#ifdef __cplusplus
}
#endif
#endif

/* Instruction starts of the board's native text: a length decoder for the general-purpose,
 * x87, SSE and VEX encodings a compiler emits, and the check that an address begins an
 * instruction of the function (from the image's symbol table) that holds it. */
#ifndef ZPR_X86INSN_H
#define ZPR_X86INSN_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The length in bytes of the 64-bit mode instruction at code, or 0 when it is not one the
 * decoder knows (or longer than the architecture's 15 bytes). */
unsigned x86_insn_length(const uint8_t *code);

/* 1 when address starts an instruction of a function in the image's symbol table, decoded
 * from the function's start; 0 when it lies inside one, outside every function, or where
 * the decoder stops. */
int x86_insn_is_start(uintptr_t address);

/* The start of the function of the image's symbol table that holds address, or 0. */
uintptr_t x86_function_start(uintptr_t address);

#ifdef __cplusplus
}
#endif
#endif

/* Case tables of the VT3615's portable modules, run by the native tests and by the
 * PowerPC runner (ppc/vt3615_ppc_runner.c) alike: the floating-point classification, the
 * per-kind exception modes, the enables' invalid-operation rule, the TI floats and the
 * byte swaps. */
#ifndef ZPR_VT3615_CASES_H
#define ZPR_VT3615_CASES_H

#include <stddef.h>
#include <stdint.h>

#include "ppcexc.h"

/* FPSCR words under a mask register: the kind, PPC_EXC_NOT_FP or PPC_EXC_IGNORED. */
#define VT3615_FEX PPC_FPSCR_FEX
#define VT3615_VX (PPC_FPSCR_VX | PPC_FPSCR_VE | PPC_FPSCR_FEX)
struct vt3615_class_case {
  uint32_t fpscr, mask;
  int kind;
};
static const struct vt3615_class_case vt3615_class_cases[] = {
    {VT3615_FEX | PPC_FPSCR_ZX | PPC_FPSCR_ZE, 0, 0},
    {VT3615_FEX | PPC_FPSCR_OX | PPC_FPSCR_OE, 0, 1},
    {VT3615_FEX | PPC_FPSCR_UX | PPC_FPSCR_UE, 0, 2},
    {VT3615_FEX | PPC_FPSCR_XX | PPC_FPSCR_XE, 0, 3},
    {VT3615_VX | PPC_FPSCR_VXSNAN, 0, 4},
    {VT3615_VX | PPC_FPSCR_VXISI, 0, 5},
    {VT3615_VX | PPC_FPSCR_VXIDI, 0, 6},
    {VT3615_VX | PPC_FPSCR_VXZDZ, 0, 7},
    {VT3615_VX | PPC_FPSCR_VXIMZ, 0, 8},
    {VT3615_VX | PPC_FPSCR_VXVC, 0, 9},
    {VT3615_VX | PPC_FPSCR_VXSQRT, 0, 10},
    {VT3615_VX | PPC_FPSCR_VXCVI, 0, 11},
    /* FEX clear: no enabled floating-point exception, whatever else is set. */
    {PPC_FPSCR_ZX | PPC_FPSCR_ZE, 0, PPC_EXC_NOT_FP},
    {VT3615_VX, 0, PPC_EXC_NOT_FP},                           /* no detail bit */
    {VT3615_FEX | PPC_FPSCR_ZX, 0, PPC_EXC_NOT_FP},           /* status without enable */
    {VT3615_VX | PPC_FPSCR_VXZDZ, 0x080u, PPC_EXC_IGNORED},   /* masked invalid kind */
    {VT3615_FEX | PPC_FPSCR_ZX | PPC_FPSCR_ZE, 0x001u, 0},    /* kinds 0-3 go by enable bits */
    /* Several at once: underflow, overflow, invalid in table order, zero divide, inexact. */
    {VT3615_VX | PPC_FPSCR_UX | PPC_FPSCR_UE | PPC_FPSCR_OX | PPC_FPSCR_OE | PPC_FPSCR_VXZDZ, 0, 2},
    {VT3615_VX | PPC_FPSCR_UX | PPC_FPSCR_UE | PPC_FPSCR_VXZDZ, 0, 2},
    {VT3615_VX | PPC_FPSCR_OX | PPC_FPSCR_OE | PPC_FPSCR_VXZDZ, 0, 1},
    {VT3615_VX | PPC_FPSCR_ZX | PPC_FPSCR_ZE | PPC_FPSCR_VXCVI | PPC_FPSCR_VXISI, 0, 5},
    {VT3615_FEX | PPC_FPSCR_ZX | PPC_FPSCR_ZE | PPC_FPSCR_XX | PPC_FPSCR_XE, 0, 0},
    {VT3615_VX | PPC_FPSCR_VXSNAN | PPC_FPSCR_VXISI, 0x010u, PPC_EXC_IGNORED},
};
#define VT3615_CLASS_CASES (sizeof vt3615_class_cases / sizeof vt3615_class_cases[0])

/* One floating-point exception of kind 0 per row, under the row's mode: what the
 * accounting leaves in the section and asks of the vector. */
struct vt3615_mode_case {
  uint32_t mode;
  int reset_first, dumped, recorded, counter_copied, todo;
};
static const struct vt3615_mode_case vt3615_mode_cases[] = {
    {5, 1, 1, 1, 1, PPC_EXC_DO_STOP},
    {0, 0, 0, 0, 0, 0},
    {4, 1, 1, 1, 1, 0},
    {4, 0, 0, 0, 1, 0},   /* a second exception of mode 4 dumps nothing more */
    {0xC, 0, 1, 1, 1, 0}, /* every exception is a first one */
};
#define VT3615_MODE_CASES (sizeof vt3615_mode_cases / sizeof vt3615_mode_cases[0])

/* Steps over kinds first-last from FPSCR ZX | VXZDZ, every kind masked, global enable off:
 * the FPSCR and the mask register after each. VE stays while any invalid kind is wanted. */
enum { VT3615_ENABLE, VT3615_DISABLE, VT3615_GLOBAL_ON, VT3615_GLOBAL_OFF };
struct vt3615_enable_step {
  int op, first, last;
  uint32_t fpscr, mask;
};
static const struct vt3615_enable_step vt3615_enable_steps[] = {
    {VT3615_ENABLE, 0, 0, PPC_FPSCR_ZX | PPC_FPSCR_VXZDZ, 0xFFFFFFFEu}, /* not globally enabled: the mask alone */
    {VT3615_GLOBAL_ON, 0, -1, PPC_FPSCR_ZE, 0xFFFFFFFEu},               /* status cleared, kind 0 enabled */
    {VT3615_ENABLE, 4, 11, PPC_FPSCR_ZE | PPC_FPSCR_VE, 0xFFFFF00Eu},
    {VT3615_DISABLE, 7, 7, PPC_FPSCR_ZE | PPC_FPSCR_VE, 0xFFFFF08Eu}, /* other invalid kinds still wanted */
    {VT3615_DISABLE, 4, 11, PPC_FPSCR_ZE, 0xFFFFFFFEu},
    {VT3615_DISABLE, 0, 0, 0, 0xFFFFFFFFu},
    {VT3615_ENABLE, 1, 1, PPC_FPSCR_OE, 0xFFFFFFFDu},
    {VT3615_GLOBAL_OFF, 0, -1, 0, 0xFFFFFFFDu},
    {VT3615_DISABLE, 1, 1, 0, 0xFFFFFFFFu},
};
#define VT3615_ENABLE_STEPS (sizeof vt3615_enable_steps / sizeof vt3615_enable_steps[0])

static inline void vt3615_enable_step_apply(const struct vt3615_enable_step *s) {
  if (s->op == VT3615_GLOBAL_ON) ppc_global_exception_enable();
  if (s->op == VT3615_GLOBAL_OFF) ppc_global_exception_disable();
  for (int k = s->first; k <= s->last; ++k) {
    if (s->op == VT3615_ENABLE) ppc_exception_enable(k);
    if (s->op == VT3615_DISABLE) ppc_exception_disable(k);
  }
}

/* TI 32-bit floats and their IEEE singles, both ways. */
struct vt3615_ti_case {
  float ieee;
  uint32_t ti;
};
static const struct vt3615_ti_case vt3615_ti_cases[] = {
    {1.0f, 0x00000000u}, {-1.0f, 0xFF800000u}, {0.0f, 0x80000000u}, {2.0f, 0x01000000u},
    {-2.0f, 0x00800000u}, {0.5f, 0xFF000000u}, {3.0f, 0x01400000u}, {-0.75f, 0xFFC00000u},
};
#define VT3615_TI_CASES (sizeof vt3615_ti_cases / sizeof vt3615_ti_cases[0])

/* A swap of count bytes in a file of `available` bytes: the whole words swapped. */
struct vt3615_swap_case {
  size_t count, available, words;
};
static const struct vt3615_swap_case vt3615_swap_cases[] = {{0, 16, 0}, {8, 16, 2}, {6, 16, 1}, {16, 10, 2}, {3, 16, 0}};
#define VT3615_SWAP_CASES (sizeof vt3615_swap_cases / sizeof vt3615_swap_cases[0])

#endif

/* x86-64 instruction decoding for the exception handlers (see x86decode.h). */
#include "x86decode.h"

#include <math.h>
#include <string.h>

/* Decodes x86-64 machine code in place: the length and operand size of a DIV or IDIV, and the
   operands of an SSE floating-point instruction. x86_sse_decode finds the mandatory prefix, looks
   the opcode up in form_of and works out the source register or address. x86_sse_invalid_detail
   takes that result with the saved XMM registers and derives, lane by lane, the PowerPC
   invalid-operation bits that the operands call for. It has to run while the registers and the
   source memory still hold those operands. */
static int is_prefix(uint8_t b) {
  switch (b) {
    case 0xF0:
    case 0xF2:
    case 0xF3:
    case 0x2E:
    case 0x36:
    case 0x3E:
    case 0x26:
    case 0x64:
    case 0x65:
    case 0x66:
    case 0x67: return 1;
    default: return b >= 0x40 && b <= 0x4F; /* REX; ignored by the processor unless last */
  }
}

/* Bytes of ModRM, SIB and displacement from the ModRM byte at m. */
static unsigned modrm_length(const uint8_t *m) {
  const unsigned mod = m[0] >> 6, rm = m[0] & 7u;
  unsigned len = 1;
  if (mod == 3) return len;
  /* An rm of 4 announces a SIB byte. 44 24 08 has mod 1 and rm 4, so ModRM, SIB and disp8 make 3
     bytes. */
  if (rm == 4) {
    const uint8_t sib = m[len++];
    if (mod == 0 && (sib & 7u) == 5) len += 4; /* no base: disp32 */
  } else if (mod == 0 && rm == 5) {
    len += 4; /* rip-relative disp32 */
  }
  if (mod == 1) len += 1;
  else if (mod == 2) len += 4;
  return len;
}

unsigned vt_exc_division_length(const uint8_t *code, uint8_t *opcode) {
  unsigned i = 0;
  while (i < 14 && is_prefix(code[i])) ++i;
  uint8_t op = code[i];
  if (opcode) *opcode = op;
  if (op != 0xF6 && op != 0xF7) return 0;
  /* F6 and F7 are shared by a group of instructions, told apart by ModRM's reg field. 48 F7 F9 is
     IDIV RCX: one prefix, the opcode and one ModRM byte, length 3. */
  const unsigned reg = (code[i + 1] >> 3) & 7u;
  if (reg != 6 && reg != 7) return 0; /* only DIV and IDIV divide */
  unsigned len = i + 1 + modrm_length(code + i + 1);
  /* The processor rejects instructions longer than 15 bytes. */
  return len <= 15 ? len : 0;
}

unsigned x86_division_size(const uint8_t *code, int *is_signed) {
  uint8_t op = 0;
  if (!vt_exc_division_length(code, &op)) return 0;
  unsigned i = 0, size = 4;
  for (; is_prefix(code[i]); ++i)
    if (code[i] == 0x66) size = 2;
  /* The order matters: REX.W beats a 66 prefix, and the byte opcode F6 beats both. 48 F7 F9 gives
     size 8, 66 F7 F1 gives 2. */
  if (i > 0 && code[i - 1] >= 0x40 && code[i - 1] <= 0x4F && (code[i - 1] & 8u)) size = 8; /* REX.W */
  if (op == 0xF6) size = 1;
  if (is_signed) *is_signed = ((code[i + 1] >> 3) & 7u) == 7;
  return size;
}

/* ---- SSE ---------------------------------------------------------------------------------- */

/* What each opcode after 0F is with each mandatory prefix (none, 66, F3, F2): the
 * operation, the source element width and the lanes; width 0 = not decoded. */
typedef struct {
  uint8_t op, width, lanes;
} form;

static int form_of(uint8_t opcode, unsigned prefix, form *f) {
  /* Indexed by prefix 0 to 3, for none, 66, F3 and F2: F2 0F 58 is ADDSD, one lane of 8 bytes. */
  static const uint8_t arith_width[4] = {4, 8, 4, 8}, arith_lanes[4] = {4, 2, 1, 1};
  uint8_t w = arith_width[prefix], l = arith_lanes[prefix];
  switch (opcode) {
    case 0x58: *f = (form){X86_SSE_ADD, w, l}; return 0;
    case 0x59: *f = (form){X86_SSE_MUL, w, l}; return 0;
    case 0x5C: *f = (form){X86_SSE_SUB, w, l}; return 0;
    case 0x5E: *f = (form){X86_SSE_DIV, w, l}; return 0;
    case 0x51: *f = (form){X86_SSE_SQRT, w, l}; return 0;
    case 0x5D:
    case 0x5F: *f = (form){X86_SSE_MINMAX, w, l}; return 0;
    case 0xC2: *f = (form){X86_SSE_CMP, w, l}; return 0;
    case 0x5A: {
      /* ps2pd, pd2ps, ss2sd, sd2ss: the source's elements */
      static const form cvt[4] = {
          {X86_SSE_CVT_FP, 4, 2}, {X86_SSE_CVT_FP, 8, 2}, {X86_SSE_CVT_FP, 4, 1}, {X86_SSE_CVT_FP, 8, 1}};
      *f = cvt[prefix];
      return 0;
    }
    case 0x2E:
    case 0x2F:
      if (prefix > 1) return -1;
      *f = (form){opcode == 0x2F ? X86_SSE_COMI : X86_SSE_UCOMI, prefix ? 8 : 4, 1};
      return 0;
    case 0x2C:
    case 0x2D: /* cvt(t)ss2si, cvt(t)sd2si */
      if (prefix < 2) return -1;
      *f = (form){X86_SSE_CVT_INT, prefix == 2 ? 4 : 8, 1};
      return 0;
    case 0x5B: /* cvtps2dq, cvttps2dq */
      /* The forms of 5B and E6 that are turned down convert from integers or do not exist, so they
         have no floating-point source. */
      if (prefix == 0 || prefix == 3) return -1;
      *f = (form){X86_SSE_CVT_INT, 4, 4};
      return 0;
    case 0xE6: /* cvttpd2dq, cvtpd2dq */
      if (prefix == 0 || prefix == 2) return -1;
      *f = (form){X86_SSE_CVT_INT, 8, 2};
      return 0;
    default: return -1;
  }
}

int x86_sse_decode(const uint8_t *code, uint64_t rip, const uint64_t gpr[16], x86_sse_insn *out) {
  unsigned i = 0, prefix = 0, rex = 0;
  for (; i < 14; ++i) {
    const uint8_t b = code[i];
    if (b == 0x66) {
      /* F3 or F2 outranks 66 wherever it stands, so 66 does not replace one already seen. */
      if (prefix == 0) prefix = 1;
    } else if (b == 0xF3) {
      prefix = 2;
    } else if (b == 0xF2) {
      prefix = 3;
    } else if (b == 0x2E || b == 0x36 || b == 0x3E || b == 0x26) {
      /* segments without a base in 64-bit mode */
    } else if (b >= 0x40 && b <= 0x4F) {
      rex = b;
      if (code[i + 1] != 0x0F) return -1; /* REX counts only just before the opcode */
    } else {
      break; /* F0, 64, 65, 67 and everything else end here */
    }
  }
  if (code[i] != 0x0F) return -1;
  form f;
  if (form_of(code[i + 1], prefix, &f) != 0) return -1;
  const uint8_t *m = code + i + 2;
  const unsigned mod = m[0] >> 6, reg = ((m[0] >> 3) & 7u) | ((rex & 4u) << 1), rm = m[0] & 7u;
  unsigned len = i + 2 + modrm_length(m);
  /* The immediate follows the displacement. It must be counted into len before the rip-relative
     address is formed. */
  const unsigned imm_at = len;
  if (f.op == X86_SSE_CMP) ++len;
  if (len > 15) return -1;
  /* Decoding can no longer fail here; on the -1 returns above, out is left as it was. */
  memset(out, 0, sizeof *out);
  out->length = len;
  out->op = (enum x86_sse_op)f.op;
  out->width = f.width;
  out->lanes = f.lanes;
  out->dst = reg;
  out->imm = f.op == X86_SSE_CMP ? code[imm_at] : 0;
  if (mod == 3) {
    out->src_xmm = (int)(rm | ((rex & 1u) << 3));
    return 0;
  }
  out->src_xmm = -1;
  uint64_t address = 0;
  unsigned at = 1;
  if (rm == 4) {
    const uint8_t sib = m[at++];
    const unsigned scale = sib >> 6, index = ((sib >> 3) & 7u) | ((rex & 2u) << 2),
                   base = (sib & 7u) | ((rex & 1u) << 3);
    /* Index 4 means no index. It is tested after REX.X has widened it, so that r12 stays usable. */
    if (index != 4) address += gpr[index] << scale;
    /* The test leaves REX.B out: with mod 0 the encodings of rbp and r13 both mean no base. */
    if (mod == 0 && (sib & 7u) == 5) {
      int32_t d;
      memcpy(&d, m + at, 4);
      at += 4;
      address += (uint64_t)(int64_t)d;
    } else {
      address += gpr[base];
    }
  } else if (mod == 0 && rm == 5) {
    int32_t d;
    memcpy(&d, m + at, 4);
    at += 4;
    /* Relative to the next instruction: at rip 0x1000, with 8 bytes of code and displacement 0x20,
       the source is 0x1028. */
    address = rip + len + (uint64_t)(int64_t)d;
  } else {
    address = gpr[rm | ((rex & 1u) << 3)];
  }
  if (mod == 1) {
    address += (uint64_t)(int64_t)(int8_t)m[at];
  } else if (mod == 2) {
    int32_t d;
    memcpy(&d, m + at, 4);
    address += (uint64_t)(int64_t)d;
  }
  out->src_address = address;
  return 0;
}

/* The PowerPC FPSCR's detail bits. */
#define VXSNAN 0x01000000u
#define VXISI 0x00800000u
#define VXIDI 0x00400000u
#define VXZDZ 0x00200000u
#define VXIMZ 0x00100000u
#define VXVC 0x00080000u
#define VXSQRT 0x00000200u
#define VXCVI 0x00000100u

typedef struct {
  double value;
  int snan;
} element;

static element element_at(const uint8_t *p, unsigned width) {
  element e;
  if (width == 4) {
    float v;
    uint32_t bits;
    memcpy(&v, p, 4);
    memcpy(&bits, p, 4);
    e.value = (double)v;
    /* The quiet bit is tested in the raw bits because widening a signalling NaN to double may
       quiet it. */
    e.snan = isnan(v) && !(bits & 0x00400000u);
  } else {
    uint64_t bits;
    memcpy(&e.value, p, 8);
    memcpy(&bits, p, 8);
    e.snan = isnan(e.value) && !(bits & 0x0008000000000000ull);
  }
  return e;
}

/* The predicates lt, le, nlt and nle signal on a quiet NaN too. */
static int cmp_signals(unsigned imm) {
  const unsigned p = imm & 7u;
  return p == 1 || p == 2 || p == 5 || p == 6;
}

static uint32_t lane_detail(const x86_sse_insn *in, element a, element b) {
  const int unary = in->op == X86_SSE_SQRT || in->op == X86_SSE_CVT_INT || in->op == X86_SSE_CVT_FP;
  uint32_t d = 0;
  /* b is the source and a the destination operand; a unary operation does not use the old value of
     a. */
  if (b.snan || (!unary && a.snan)) d |= VXSNAN;
  const double x = a.value, y = b.value;
  const int any_nan = isnan(y) || (!unary && isnan(x));
  switch (in->op) {
    case X86_SSE_ADD:
      if (isinf(x) && isinf(y) && signbit(x) != signbit(y)) d |= VXISI;
      break;
    case X86_SSE_SUB:
      /* Infinity minus infinity is invalid with equal signs, the reverse of addition. */
      if (isinf(x) && isinf(y) && signbit(x) == signbit(y)) d |= VXISI;
      break;
    case X86_SSE_MUL:
      if ((isinf(x) && y == 0.0) || (x == 0.0 && isinf(y))) d |= VXIMZ;
      break;
    case X86_SSE_DIV:
      if (isinf(x) && isinf(y)) d |= VXIDI;
      if (x == 0.0 && y == 0.0) d |= VXZDZ;
      break;
    case X86_SSE_SQRT:
      if (y < 0.0) d |= VXSQRT;
      break;
    case X86_SSE_MINMAX:
    case X86_SSE_COMI:
      if (any_nan) d |= VXVC;
      break;
    case X86_SSE_CMP:
      if (any_nan && cmp_signals(in->imm)) d |= VXVC;
      break;
    case X86_SSE_UCOMI:
      /* UCOMISS and UCOMISD accept quiet NaNs, so VXVC is added just for a signalling one. */
      if (d & VXSNAN) d |= VXVC;
      break;
    case X86_SSE_CVT_INT: d |= VXCVI; break; /* a NaN or out of range: the processor decided */
    case X86_SSE_CVT_FP: break;
  }
  return d;
}

uint32_t x86_sse_invalid_detail(const x86_sse_insn *in, const uint8_t *xmm) {
  const uint8_t *a = xmm + 16u * in->dst;
  const uint8_t *b = in->src_xmm >= 0 ? xmm + 16u * (unsigned)in->src_xmm : (const uint8_t *)(uintptr_t)in->src_address;
  uint32_t d = 0;
  /* Lane 1 of an ADDPD lies 8 bytes into both operands. The bits of the lanes are merged, as one
     status word serves them all. */
  for (unsigned lane = 0; lane < in->lanes; ++lane)
    d |= lane_detail(in, element_at(a + lane * in->width, in->width), element_at(b + lane * in->width, in->width));
  return d;
}

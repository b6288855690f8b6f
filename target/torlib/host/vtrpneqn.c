/* Trigger equations: the ten evaluators and the operand helpers they share. */
#include "vtrpneqn.h"

#include <math.h>
#include <string.h>

#include "board_operand.h"
#include "zpr_sim.h"

/* A pushed variable or constant before it is converted into the evaluator's type. */
typedef struct rpn_source {
  int is_float;
  int is_u64;
  int64_t i;
  double d;
} rpn_source;

/* For the readers the evaluator template calls with a constant fixed_on_board: inlined,
 * so that each evaluator's copy drops the checks that arming made. */
#define RPN_INLINE static inline __attribute__((always_inline))

/* Kinds of result type; macros, as the evaluator template tests them in #if. */
#define RPN_UNSIGNED 0
#define RPN_SIGNED 1
#define RPN_FLOAT 2

/* Float to integer as the x86 truncating conversions give it: out of range or NaN is the
 * "integer indefinite" value, never undefined behaviour. */
static int32_t rpn_f2i32(double d) { return (d > -2147483649.0 && d < 2147483648.0) ? (int32_t)d : INT32_MIN; }
static int64_t rpn_f2i64(double d) {
  return (d >= -9223372036854775808.0 && d < 9223372036854775808.0) ? (int64_t)d : INT64_MIN;
}
static uint64_t rpn_f2u64(double d) {
  if (d >= 9223372036854775808.0 && d < 18446744073709551616.0)
    return (uint64_t)(int64_t)(d - 9223372036854775808.0) ^ 0x8000000000000000ull;
  return (uint64_t)rpn_f2i64(d);
}

RPN_INLINE rpn_source rpn_integer(uint32_t type, uint64_t raw) {
  rpn_source s = {0, type == 7, 0, 0.0};
  switch (type) {
    case 1: s.i = (uint8_t)raw; break;
    case 2: s.i = (int8_t)raw; break;
    case 3: s.i = (uint16_t)raw; break;
    case 4: s.i = (int16_t)raw; break;
    case 5: s.i = (uint32_t)raw; break;
    case 6: s.i = (int32_t)raw; break;
    default: s.i = (int64_t)raw; break;
  }
  return s;
}

static const uint8_t rpn_type_bytes[11] = {0, 1, 1, 2, 2, 4, 4, 8, 8, 4, 8};

/* Whether the bytes at a board address lie in board memory; an equation reads nothing else,
 * so a null or wild pointer of the model reads 0 rather than fault the timer task. */
static int rpn_readable(uint32_t address, size_t bytes) {
  return address && sim_mem_is_board(sim_board_to_ptr(address), bytes);
}

/* A variable of the given type; an address off board memory (also one met on an
 * indirection) reads 0. Unchecked only where the address was found on board when the
 * equation was armed. */
RPN_INLINE rpn_source rpn_load(uint32_t address, uint32_t type, int checked) {
  uint64_t raw = 0;
  if (!checked || rpn_readable(address, rpn_type_bytes[type]))
    raw = board_operand_read(sim_board_to_ptr(address), rpn_type_bytes[type]);
  if (type == 9) {
    float f;
    uint32_t w = (uint32_t)raw;
    memcpy(&f, &w, 4);
    return (rpn_source){1, 0, 0, f};
  }
  if (type == 10) {
    double d;
    memcpy(&d, &raw, 8);
    return (rpn_source){1, 0, 0, d};
  }
  return rpn_integer(type, raw);
}

static uint32_t rpn_constant_words(uint32_t type) { return (type == 7 || type == 8 || type == 10) ? 2 : 1; }

static rpn_source rpn_constant(const uint32_t *program, uint32_t *pos, uint32_t type) {
  if (type == 10) return (rpn_source){1, 0, 0, VtRpnEqn_UInt32ToFloat64(program, pos)};
  uint64_t raw = program[*pos + 1];
  if (type == 9) {
    float f;
    uint32_t w = (uint32_t)raw;
    memcpy(&f, &w, 4);
    *pos += 1;
    return (rpn_source){1, 0, 0, f};
  }
  if (type == 7 || type == 8) {
    raw |= (uint64_t)program[*pos + 2] << 32;
    *pos += 2;
  } else {
    *pos += 1;
  }
  return rpn_integer(type, raw);
}

/* The words of the operation at pos, and whether it is a history operation. */
static uint32_t rpn_op_words(uint32_t op, int *history) {
  *history = op >= 1281 && op <= 1286;
  if (op >= 513 && op <= 522) return 6;
  if (op >= 769 && op <= 778) return 1 + rpn_constant_words(op - 768);
  return 1;
}

/* Where this evaluation begins and how many history operations lie before that place:
 * slots are numbered by their place in the program, so a stage keeps its slots whichever
 * stage the evaluation began with. A resume position that is no operation's start (a
 * state the caller did not zero) begins with the first stage again. */
static uint32_t rpn_start(const uint32_t *program, uint32_t words, uint32_t resume, uint32_t *first_slot) {
  uint32_t pos = 0, slots = 0;
  while (pos < resume && pos < words) {
    int history;
    pos += rpn_op_words(program[pos], &history);
    slots += (uint32_t)history;
  }
  if (pos != resume) {
    *first_slot = 0;
    return 0;
  }
  *first_slot = slots;
  return pos;
}

/* The variable's address; with fixed_on_board its base + offset was found on board when
 * the equation was armed, so that only the pointers met on the way are checked here. */
RPN_INLINE uint32_t rpn_address(const uint32_t *program, uint32_t *index, uint32_t base, int fixed_on_board) {
  const uint32_t *w = program + *index;
  *index += 5;
  const uint32_t n = w[2];
  if (n > 3) return 0;
  uint32_t address = base + w[1];
  for (uint32_t k = 0; k < n; ++k) {
    if (!(fixed_on_board && k == 0) && !rpn_readable(address, 4)) return 0;
    uint32_t pointer;
    memcpy(&pointer, sim_board_to_ptr(address), 4);
    if (!pointer) return 0;
    address = pointer + w[3 + k];
  }
  return address;
}

uint32_t VtRpnEqn_GetVariable(const uint32_t *program, uint32_t *index, uint32_t base) {
  return rpn_address(program, index, base, 0);
}

RPN_INLINE rpn_source rpn_variable(const uint32_t *program, uint32_t *index, uint32_t base, uint32_t type,
                                   int fixed_on_board) {
  const int direct = program[*index + 2] == 0;
  const uint32_t address = rpn_address(program, index, base, fixed_on_board);
  return rpn_load(address, type, !(fixed_on_board && direct));
}

int VtRpnEqn_FixedAddressesOnBoard(const uint32_t *program, uint32_t bytes, uint32_t base) {
  if (!program) return 0;
  const uint32_t words = bytes / 4 + (bytes % 4 != 0);
  for (uint32_t pos = 0; pos < words;) {
    const uint32_t op = program[pos];
    /* An operation without its operand words, or with more than three indirections, is
     * refused by the evaluator before it reads anything. */
    if (op >= 513 && op <= 522 && words - pos > 5 && program[pos + 2] <= 3) {
      const size_t first = program[pos + 2] ? 4 : rpn_type_bytes[op - 512];
      if (!rpn_readable(base + program[pos + 1], first)) return 0;
    }
    int history;
    pos += rpn_op_words(op, &history);
  }
  return 1;
}

double VtRpnEqn_UInt32ToFloat64(const uint32_t *program, uint32_t *index) {
  uint64_t raw = (uint64_t)program[*index + 1] | (uint64_t)program[*index + 2] << 32;
  *index += 2;
  double d;
  memcpy(&d, &raw, 8);
  return d;
}

void VtRpnEqn_SwapBytes(void *buffer, size_t bytes) {
  uint8_t *p = buffer;
  for (size_t i = 0, j = bytes; i + 1 < j; ++i, --j) {
    uint8_t t = p[i];
    p[i] = p[j - 1];
    p[j - 1] = t;
  }
}

#define RPN_GLUE2(a, b) a##b
#define RPN_GLUE(a, b) RPN_GLUE2(a, b)

/* The ten evaluators: name, type, state, kind, wide type, float conversion, smallest
 * value, shift mask, status of the modulo. */
#define RPN_NAME VtRpnEqn_CalculateUInt8Value
#define RPN_T uint8_t
#define RPN_STATE VtRpnEqn_StateUInt8
#define RPN_KIND RPN_UNSIGNED
#define RPN_WIDE uint32_t
#define RPN_F2T(d) ((uint8_t)rpn_f2i32(d))
#define RPN_MIN 0
#define RPN_SHIFT_MASK 31u
#define RPN_MOD_STATUS 0
#include "vtrpneqn_calc.h"
#define RPN_NAME VtRpnEqn_CalculateInt8Value
#define RPN_T int8_t
#define RPN_STATE VtRpnEqn_StateInt8
#define RPN_KIND RPN_SIGNED
#define RPN_WIDE uint32_t
#define RPN_F2T(d) ((int8_t)rpn_f2i32(d))
#define RPN_MIN INT8_MIN
#define RPN_SHIFT_MASK 31u
#define RPN_MOD_STATUS VTRPNEQN_NOT_ALLOWED
#include "vtrpneqn_calc.h"
#define RPN_NAME VtRpnEqn_CalculateUInt16Value
#define RPN_T uint16_t
#define RPN_STATE VtRpnEqn_StateUInt16
#define RPN_KIND RPN_UNSIGNED
#define RPN_WIDE uint32_t
#define RPN_F2T(d) ((uint16_t)rpn_f2i32(d))
#define RPN_MIN 0
#define RPN_SHIFT_MASK 31u
#define RPN_MOD_STATUS 0
#include "vtrpneqn_calc.h"
#define RPN_NAME VtRpnEqn_CalculateInt16Value
#define RPN_T int16_t
#define RPN_STATE VtRpnEqn_StateInt16
#define RPN_KIND RPN_SIGNED
#define RPN_WIDE uint32_t
#define RPN_F2T(d) ((int16_t)rpn_f2i32(d))
#define RPN_MIN INT16_MIN
#define RPN_SHIFT_MASK 31u
#define RPN_MOD_STATUS VTRPNEQN_NOT_ALLOWED
#include "vtrpneqn_calc.h"
#define RPN_NAME VtRpnEqn_CalculateUInt32Value
#define RPN_T uint32_t
#define RPN_STATE VtRpnEqn_StateUInt32
#define RPN_KIND RPN_UNSIGNED
#define RPN_WIDE uint32_t
#define RPN_F2T(d) ((uint32_t)rpn_f2i64(d))
#define RPN_MIN 0
#define RPN_SHIFT_MASK 31u
#define RPN_MOD_STATUS 0
#include "vtrpneqn_calc.h"
#define RPN_NAME VtRpnEqn_CalculateInt32Value
#define RPN_T int32_t
#define RPN_STATE VtRpnEqn_StateInt32
#define RPN_KIND RPN_SIGNED
#define RPN_WIDE uint32_t
#define RPN_F2T(d) (rpn_f2i32(d))
#define RPN_MIN INT32_MIN
#define RPN_SHIFT_MASK 31u
#define RPN_MOD_STATUS VTRPNEQN_NOT_ALLOWED
#include "vtrpneqn_calc.h"
#define RPN_NAME VtRpnEqn_CalculateUInt64Value
#define RPN_T uint64_t
#define RPN_STATE VtRpnEqn_StateUInt64
#define RPN_KIND RPN_UNSIGNED
#define RPN_WIDE uint64_t
#define RPN_F2T(d) (rpn_f2u64(d))
#define RPN_MIN 0
#define RPN_SHIFT_MASK 63u
#define RPN_MOD_STATUS 0
#include "vtrpneqn_calc.h"
#define RPN_NAME VtRpnEqn_CalculateInt64Value
#define RPN_T int64_t
#define RPN_STATE VtRpnEqn_StateInt64
#define RPN_KIND RPN_SIGNED
#define RPN_WIDE uint64_t
#define RPN_F2T(d) (rpn_f2i64(d))
#define RPN_MIN INT64_MIN
#define RPN_SHIFT_MASK 63u
#define RPN_MOD_STATUS VTRPNEQN_UNKNOWN
#include "vtrpneqn_calc.h"
#define RPN_NAME VtRpnEqn_CalculateFloat32Value
#define RPN_T float
#define RPN_STATE VtRpnEqn_StateFloat32
#define RPN_KIND RPN_FLOAT
#define RPN_WIDE float
#define RPN_F2T(d) ((float)(d))
#define RPN_MIN 0
#define RPN_SHIFT_MASK 0u
#define RPN_MOD_STATUS VTRPNEQN_UNKNOWN
#include "vtrpneqn_calc.h"
#define RPN_NAME VtRpnEqn_CalculateFloat64Value
#define RPN_T double
#define RPN_STATE VtRpnEqn_StateFloat64
#define RPN_KIND RPN_FLOAT
#define RPN_WIDE double
#define RPN_F2T(d) ((double)(d))
#define RPN_MIN 0
#define RPN_SHIFT_MASK 0u
#define RPN_MOD_STATUS VTRPNEQN_UNKNOWN
#include "vtrpneqn_calc.h"

_Static_assert(sizeof(VtRpnEqn_StateFloat64) == VTRPNEQN_STATE_BYTES, "the 8-byte states take the whole area");
_Static_assert(sizeof(VtRpnEqn_StateUInt64) == VTRPNEQN_STATE_BYTES, "the 8-byte states take the whole area");

/* One evaluator of the trigger equations, included by vtrpneqn.c once per result type
 * with RPN_NAME, RPN_T, RPN_STATE, RPN_KIND, RPN_WIDE, RPN_F2T, RPN_MIN, RPN_SHIFT_MASK
 * and RPN_MOD_STATUS defined; it undefines them at its end. Values are computed in RPN_T throughout; integer arithmetic
 * runs in the unsigned RPN_WIDE so that it wraps without undefined behaviour. */

static RPN_T RPN_GLUE(RPN_NAME, _convert)(rpn_source src) {
  /* The integer forms of RPN_F2T first truncate to a wider integer and then keep the low bits, so
     300.7 in the uint8_t evaluator becomes 300 and then 44. */
  if (src.is_float) return RPN_F2T(src.d);
#if RPN_KIND == RPN_FLOAT
  /* The raw bits sit in a signed field, so a uint64_t source must be cast back first; otherwise
     0xFFFFFFFFFFFFFFFF would become -1.0 instead of about 1.8e19. */
  return src.is_u64 ? (RPN_T)(uint64_t)src.i : (RPN_T)src.i;
#else
  return (RPN_T)(uint64_t)src.i;
#endif
}

/* The evaluation; fixed_on_board is a constant at each of the two callers below, so that
 * each gets its own copy with the fixed addresses' checks in or out. */
RPN_INLINE int RPN_GLUE(RPN_NAME, _run)(const uint32_t *program, uint32_t bytes, void *state_area, uint32_t base,
                                        RPN_T *result, int fixed_on_board) {
  if (!program || !state_area) return VTRPNEQN_NULL;
  RPN_STATE *st = state_area;
  RPN_T stack[VTRPNEQN_STACK];
  unsigned depth = 0;
  /* A partial last word counts as a whole one (10 bytes give 3 words), so the program must be
     readable up to that word's end. */
  const uint32_t words = bytes / 4 + (bytes % 4 != 0);
  uint32_t first_slot = 0;
  uint32_t pos = rpn_start(program, words, st->resume_position, &first_slot);
  /* rpn_start may have replaced an unusable resume position by 0; storing its answer keeps the
     state in step with where this run really begins, even if it stops early. */
  st->resume_position = pos;
  st->history_slots_used = 0;

#define RPN_NEED(n) \
  if (depth < (n)) return VTRPNEQN_UNDERFLOW
#define RPN_PUSH(v)                                        \
  do {                                                     \
    if (depth == VTRPNEQN_STACK) return VTRPNEQN_OVERFLOW; \
    stack[depth++] = (v);                                  \
  } while (0)
  /* The operand readers leave pos on the operation's last word, so the loop's own step reaches the
     next operation: a variable adds 5 here and 1 there for its six words. */
  for (; pos < words; ++pos) {
    const uint32_t op = program[pos];
    RPN_T a, b, r;
    if (op >= 513 && op <= 522) {
      /* pos is below words, so the subtraction cannot wrap. The descriptor has room for three
         indirection offsets only. */
      if (words - pos <= 5 || program[pos + 2] > 3) return VTRPNEQN_UNKNOWN;
      /* RPN_PUSH tests the depth before it evaluates its argument, so a full stack returns before
         the variable is read. */
      RPN_PUSH(RPN_GLUE(RPN_NAME, _convert)(rpn_variable(program, &pos, base, op - 512, fixed_on_board)));
      continue;
    }
    if (op >= 769 && op <= 778) {
      if (words - pos <= rpn_constant_words(op - 768)) return VTRPNEQN_UNKNOWN;
      RPN_PUSH(RPN_GLUE(RPN_NAME, _convert)(rpn_constant(program, &pos, op - 768)));
      continue;
    }
    if (op >= 1281 && op <= 1286) {
      /* The two-value operations find the threshold b on top and the watched value a beneath it. */
      const unsigned takes = (op == 1283 || op == 1285 || op == 1286) ? 1 : 2;
      RPN_NEED(takes);
      b = stack[--depth];
      a = takes == 2 ? stack[--depth] : b;
      /* Slots count on from those of the skipped stages: with two history operations before the
         resumed stage, its first one uses slot 2. */
      const uint32_t slot = first_slot + st->history_slots_used;
      if (slot >= VTRPNEQN_HISTORY) {
        stack[depth++] = 0;
        return VTRPNEQN_HISTORY_FULL;
      }
      ++st->history_slots_used;
      /* Without an earlier sample h means nothing, so the first evaluation of a slot only records
         its value and yields 0. */
      const int valid = st->history_valid[slot] != 0;
      const RPN_T h = st->history_values[slot];
      int fire;
      switch (op) {
        /* A rising crossing counts when the threshold is reached: h = 1, b = 2, a = 2 fires, but
           the next sample 3 does not, as h is then 2. */
        case 1281: fire = h < b && b <= a; break;
        case 1282: fire = h > b && b >= a; break;
        case 1283: fire = b != h; break;
        case 1284:
          /* Any distance is at least 0, so a zero threshold would fire even without a change; it
             is taken as "changed" instead. */
          if (b == 0) {
            fire = a != h;
          } else {
#if RPN_KIND == RPN_FLOAT
            const RPN_T d = a - h;
            fire = (d < 0 ? -d : d) >= b;
#else
            /* Subtracting the smaller from the larger in the unsigned type keeps the full
               distance: int8_t values 100 and -100 give 200, which int8_t cannot hold. */
            const RPN_WIDE d = a > h ? (RPN_WIDE)a - (RPN_WIDE)h : (RPN_WIDE)h - (RPN_WIDE)a;
#if RPN_KIND == RPN_SIGNED
            /* A negative threshold is met by any distance; cast to RPN_WIDE, -1 would become the
               largest value and hardly ever be met. */
            fire = b < 0 || d >= (RPN_WIDE)b;
#else
            fire = d >= (RPN_WIDE)b;
#endif
#endif
          }
          break;
        case 1285: fire = b > h; break;
        default: fire = b < h; break;
      }
      /* The sample is kept whether or not the operation fired, so the next comparison is with the
         previous evaluation, not with the last event. */
      st->history_values[slot] = a; /* a is b for the one-value operations */
      st->history_valid[slot] = 1;
      stack[depth++] = (RPN_T)(valid && fire);
      continue;
    }
    if (op == 2049) {
      RPN_NEED(1);
      r = stack[--depth];
      *result = 0;
      /* A stage that is not yet true: the equation waits here, which is no failure. */
      if (r == 0) return 0;
      /* The passed stage is not tested again: later evaluations start behind this separator, while
         this one goes straight on into the next stage. A separator in the last word leads back to
         the start. */
      st->resume_position = pos + 1 < words ? pos + 1 : 0;
      stack[depth++] = 0;
      continue;
    }
    /* Operators: refused by type first, then their operands. */
    switch (op) {
      case 1030:
        if (RPN_MOD_STATUS) return RPN_MOD_STATUS;
        break;
      case 1032:
        if (RPN_KIND == RPN_UNSIGNED) return VTRPNEQN_NOT_ALLOWED;
        break;
      case 1073:
      case 1074:
        if (RPN_KIND != RPN_FLOAT) return VTRPNEQN_NOT_ALLOWED;
        break;
      case 1537:
      case 1538:
      case 1539:
      case 1540:
      case 1541:
      case 1542:
        if (RPN_KIND != RPN_UNSIGNED) return VTRPNEQN_NOT_ALLOWED;
        break;
      case 1025:
      case 1026:
      case 1027:
      case 1028:
      case 1029:
      case 1031:
      case 1041:
      case 1042:
      case 1043:
      case 1044:
      case 1045:
      case 1046:
      case 1047:
      case 1048:
      case 1049:
      case 1050:
      case 1051:
      case 1052:
      case 1053:
      case 1057:
      case 1058: break;
      /* As everything unlisted ends here, the default branches below stand for exactly one
         operation each, 1044 and 1058. */
      default: return VTRPNEQN_UNKNOWN;
    }
    if (op == 1031 || op == 1032 || op == 1044 || op == 1073 || op == 1074 || op == 1540) {
      RPN_NEED(1);
      b = stack[--depth];
      switch (op) {
#if RPN_KIND == RPN_FLOAT
        case 1031: r = (RPN_T)fabs((double)b); break;
        case 1032: r = -b; break;
        case 1073: r = (RPN_T)sin((double)b); break;
        case 1074: r = (RPN_T)cos((double)b); break;
#elif RPN_KIND == RPN_SIGNED
        /* Negating in the unsigned type avoids signed overflow; the smallest value has no positive
           counterpart and stays itself, so int8_t -128 gives -128. */
        case 1031: r = b < 0 ? (RPN_T)((RPN_WIDE)0 - (RPN_WIDE)b) : b; break;
        case 1032: r = (RPN_T)((RPN_WIDE)0 - (RPN_WIDE)b); break;
#else
        case 1031: r = b; break;
        case 1540: r = (RPN_T) ~(RPN_WIDE)b; break;
#endif
        default: r = (RPN_T)(b == 0); break; /* 1044 */
      }
      stack[depth++] = r;
      continue;
    }
    RPN_NEED(2);
    /* The right operand was pushed last, so pushing 7, then 2, then 1026 gives 7 - 2 = 5. */
    b = stack[--depth];
    a = stack[--depth];
    switch (op) {
#if RPN_KIND == RPN_FLOAT
      case 1025: r = a + b; break;
      case 1026: r = a - b; break;
      case 1027: r = a * b; break;
      case 1028: r = a / b; break;
#else
      case 1025: r = (RPN_T)((RPN_WIDE)a + (RPN_WIDE)b); break;
      case 1026: r = (RPN_T)((RPN_WIDE)a - (RPN_WIDE)b); break;
      /* Plain uint16_t operands would be promoted to int, where 65535 * 65535 overflows; RPN_WIDE
         makes the product wrap. */
      case 1027: r = (RPN_T)((RPN_WIDE)a * (RPN_WIDE)b); break;
      case 1028:
#if RPN_KIND == RPN_SIGNED
        /* Division by zero gives 0, and the smallest value divided by -1 gives itself, as its true
           quotient does not fit and the division would be undefined. */
        r = b == 0 ? 0 : (a == RPN_MIN && b == -1) ? a : (RPN_T)(a / b);
#else
        r = b == 0 ? 0 : (RPN_T)(a / b);
#endif
        break;
#endif
      case 1029: r = RPN_F2T(pow((double)a, (double)b)); break;
#if RPN_KIND == RPN_UNSIGNED
      case 1030: r = b == 0 ? 0 : (RPN_T)(a % b); break;
      case 1537: r = a & b; break;
      case 1538: r = a | b; break;
      case 1539: r = a ^ b; break;
      /* Masking the count keeps the shift defined: a uint32_t shifted by 33 moves by 1. The narrow
         types use 31 too, so a uint8_t shifted left by 8 becomes 0. */
      case 1541: r = (RPN_T)((RPN_WIDE)a << ((RPN_WIDE)b & RPN_SHIFT_MASK)); break;
      case 1542: r = (RPN_T)((RPN_WIDE)a >> ((RPN_WIDE)b & RPN_SHIFT_MASK)); break;
#endif
      case 1041: r = (RPN_T)(a != 0 && b != 0); break;
      case 1042: r = (RPN_T)(a != 0 || b != 0); break;
      case 1043: r = (RPN_T)((a != 0) != (b != 0)); break;
      case 1045: r = (RPN_T)(a == b); break;
      case 1046: r = (RPN_T)(a > b); break;
      case 1047: r = (RPN_T)(a < b); break;
      case 1048: r = (RPN_T)(a >= b); break;
      case 1049: r = (RPN_T)(a <= b); break;
      case 1050: r = (RPN_T)(a != b); break;
      case 1051: r = (RPN_T) !(a != 0 && b != 0); break;
      case 1052: r = (RPN_T)(a == 0 && b == 0); break;
      case 1053: r = (RPN_T)((a != 0) == (b != 0)); break;
      /* Comparisons with NaN are false, so if either operand is NaN the minimum returns a and the
         maximum below returns b. */
      case 1057: r = b < a ? b : a; break;
      default: r = a > b ? a : b; break; /* 1058 */
    }
    stack[depth++] = r;
  }
#undef RPN_NEED
#undef RPN_PUSH
  /* Reached with an empty program, which leaves no value to report. */
  if (depth == 0) return VTRPNEQN_UNDERFLOW;
  *result = stack[depth - 1];
  /* A true equation has completed its last stage, so the next evaluation begins with the first one
     again; a zero result keeps the resume position. */
  if (*result != 0) st->resume_position = 0;
  return 0;
}

int RPN_NAME(const uint32_t *program, uint32_t bytes, void *state_area, uint32_t base, RPN_T *result) {
  return RPN_GLUE(RPN_NAME, _run)(program, bytes, state_area, base, result, 0);
}

/* Call this only after VtRpnEqn_FixedAddressesOnBoard accepted the same program, size and base:
   direct variables and first pointers are then read without a check. */
int RPN_GLUE(RPN_NAME, Armed)(const uint32_t *program, uint32_t bytes, void *state_area, uint32_t base, RPN_T *result) {
  return RPN_GLUE(RPN_NAME, _run)(program, bytes, state_area, base, result, 1);
}

#undef RPN_NAME
#undef RPN_T
#undef RPN_STATE
#undef RPN_KIND
#undef RPN_WIDE
#undef RPN_F2T
#undef RPN_MIN
#undef RPN_SHIFT_MASK
#undef RPN_MOD_STATUS

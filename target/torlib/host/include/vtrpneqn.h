/* Trigger equations: compiled stack programs (32-bit words, reverse Polish) that read
 * model variables, compare them and detect crossings against the values the same
 * equation saw at its previous evaluation. One evaluator per result type; each works on
 * a fixed stack of 50 values and on a state the caller keeps between evaluations. */
#ifndef ZPR_VTRPNEQN_H
#define ZPR_VTRPNEQN_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VTRPNEQN_STACK 50
#define VTRPNEQN_HISTORY 50
#define VTRPNEQN_STATE_BYTES 464 /* the caller's area, whatever the type */

enum {
  VTRPNEQN_NULL = -100,
  VTRPNEQN_OVERFLOW = -230,
  VTRPNEQN_UNDERFLOW = -240,
  VTRPNEQN_HISTORY_FULL = -250,
  VTRPNEQN_UNKNOWN = -260,
  VTRPNEQN_NOT_ALLOWED = -270
};

/* The evaluation state of one equation in its evaluator's type; zeroed = all slots
 * invalid, first stage. */
#define VTRPNEQN_STATE(name, T)                \
  typedef struct name {                        \
    T history_values[VTRPNEQN_HISTORY];        \
    uint8_t history_valid[VTRPNEQN_HISTORY];   \
    uint32_t history_slots_used;               \
    uint32_t resume_position; /* word index */ \
  } name;
VTRPNEQN_STATE(VtRpnEqn_StateUInt8, uint8_t)
VTRPNEQN_STATE(VtRpnEqn_StateInt8, int8_t)
VTRPNEQN_STATE(VtRpnEqn_StateUInt16, uint16_t)
VTRPNEQN_STATE(VtRpnEqn_StateInt16, int16_t)
VTRPNEQN_STATE(VtRpnEqn_StateUInt32, uint32_t)
VTRPNEQN_STATE(VtRpnEqn_StateInt32, int32_t)
VTRPNEQN_STATE(VtRpnEqn_StateUInt64, uint64_t)
VTRPNEQN_STATE(VtRpnEqn_StateInt64, int64_t)
VTRPNEQN_STATE(VtRpnEqn_StateFloat32, float)
VTRPNEQN_STATE(VtRpnEqn_StateFloat64, double)
#undef VTRPNEQN_STATE

/* (program words, program length in bytes, state, address base, result): 0 or a negative
 * status above; the equation is true when the result is not zero. */
int VtRpnEqn_CalculateUInt8Value(const uint32_t *program, uint32_t bytes, void *state, uint32_t base, uint8_t *result);
int VtRpnEqn_CalculateInt8Value(const uint32_t *program, uint32_t bytes, void *state, uint32_t base, int8_t *result);
int VtRpnEqn_CalculateUInt16Value(const uint32_t *program, uint32_t bytes, void *state, uint32_t base,
                                  uint16_t *result);
int VtRpnEqn_CalculateInt16Value(const uint32_t *program, uint32_t bytes, void *state, uint32_t base, int16_t *result);
int VtRpnEqn_CalculateUInt32Value(const uint32_t *program, uint32_t bytes, void *state, uint32_t base,
                                  uint32_t *result);
int VtRpnEqn_CalculateInt32Value(const uint32_t *program, uint32_t bytes, void *state, uint32_t base, int32_t *result);
int VtRpnEqn_CalculateUInt64Value(const uint32_t *program, uint32_t bytes, void *state, uint32_t base,
                                  uint64_t *result);
int VtRpnEqn_CalculateInt64Value(const uint32_t *program, uint32_t bytes, void *state, uint32_t base, int64_t *result);
int VtRpnEqn_CalculateFloat32Value(const uint32_t *program, uint32_t bytes, void *state, uint32_t base, float *result);
int VtRpnEqn_CalculateFloat64Value(const uint32_t *program, uint32_t bytes, void *state, uint32_t base, double *result);

/* An equation armed once for its address base. The check that
 * a variable lies in board memory is paid where its address becomes known: for base +
 * offset when the equation is armed, for an address reached through a pointer when the
 * pointer is read. FixedAddressesOnBoard says whether every base + offset of the program
 * lies in board memory (for the variable itself, or for the first pointer); only then may
 * the Armed evaluators, which read those addresses unchecked, run the same words with the
 * same base. They are otherwise the evaluators above. */
int VtRpnEqn_FixedAddressesOnBoard(const uint32_t *program, uint32_t bytes, uint32_t base);
int VtRpnEqn_CalculateUInt8ValueArmed(const uint32_t *program, uint32_t bytes, void *state, uint32_t base,
                                      uint8_t *result);
int VtRpnEqn_CalculateInt8ValueArmed(const uint32_t *program, uint32_t bytes, void *state, uint32_t base,
                                     int8_t *result);
int VtRpnEqn_CalculateUInt16ValueArmed(const uint32_t *program, uint32_t bytes, void *state, uint32_t base,
                                       uint16_t *result);
int VtRpnEqn_CalculateInt16ValueArmed(const uint32_t *program, uint32_t bytes, void *state, uint32_t base,
                                      int16_t *result);
int VtRpnEqn_CalculateUInt32ValueArmed(const uint32_t *program, uint32_t bytes, void *state, uint32_t base,
                                       uint32_t *result);
int VtRpnEqn_CalculateInt32ValueArmed(const uint32_t *program, uint32_t bytes, void *state, uint32_t base,
                                      int32_t *result);
int VtRpnEqn_CalculateUInt64ValueArmed(const uint32_t *program, uint32_t bytes, void *state, uint32_t base,
                                       uint64_t *result);
int VtRpnEqn_CalculateInt64ValueArmed(const uint32_t *program, uint32_t bytes, void *state, uint32_t base,
                                      int64_t *result);
int VtRpnEqn_CalculateFloat32ValueArmed(const uint32_t *program, uint32_t bytes, void *state, uint32_t base,
                                        float *result);
int VtRpnEqn_CalculateFloat64ValueArmed(const uint32_t *program, uint32_t bytes, void *state, uint32_t base,
                                        double *result);

/* The address of the variable whose six-word operation starts at *index (base + offset,
 * then up to three pointers followed); *index moves to the operation's last word. A null
 * pointer met on the way, or more than three indirections, gives 0. The caller makes
 * sure the five operand words lie inside the program. */
uint32_t VtRpnEqn_GetVariable(const uint32_t *program, uint32_t *index, uint32_t base);
/* The double in the two words after *index (low word first); *index moves by two. */
double VtRpnEqn_UInt32ToFloat64(const uint32_t *program, uint32_t *index);
void VtRpnEqn_SwapBytes(void *buffer, size_t bytes);

#ifdef __cplusplus
}
#endif
#endif

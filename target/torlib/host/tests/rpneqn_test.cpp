// Trigger equations: one table of single evaluations over the ten evaluators (conversions,
// wrapping, refusals, the operations that must not trap, operands past the program), and
// one of sequences that keep their state: crossings, levels, windows and stages.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "vtrpneqn.h"
#include "zpr_sim.h"

namespace {

using Words = std::vector<uint32_t>;

// Model variables the programs read; in board memory, addressed from base.
struct Vars {
  // The table's programs address these fields by fixed byte offsets from base(), so inserting,
  // reordering or resizing a field means changing the offsets in the cases too. The pad byte fills
  // the gap before the 8-byte aligned double.
  uint32_t u32;  // offset 0
  int16_t i16;   // 4
  uint8_t u8;    // 6
  uint8_t pad;
  double f64;    // 8
  uint64_t u64;  // 16
  float f32;     // 24
  uint32_t p1;   // 28: pointer to pointee1
  uint32_t p0;   // 32: a null pointer
  uint32_t wild;  // 36: a pointer off board memory
  uint32_t pointee1[4];  // 40: [1] points at pointee2
  uint8_t pointee2[8];   // 56
} vars;
// Board address the evaluators add to every variable offset. Offsets are unsigned 32-bit, so a
// target below base is still reachable: the subtraction and the later addition wrap back to the
// same address.
uint32_t base() { return sim_ptr_to_board(&vars); }

// The order matters: these numbers are also the type numbers inside the opcodes (512 + type for a
// variable, 768 + type for a constant), and they index both the name table and the table of state
// sizes. Starting at 1 leaves 0 free as an invalid type.
enum Ev { U8 = 1, I8, U16, I16, U32, I32, U64, I64, F32, F64 };
const char* ev_name(int e) {
  static const char* n[] = {"", "u8", "i8", "u16", "i16", "u32", "i32", "u64", "i64", "f32", "f64"};
  return n[e];
}

struct Outcome {
  int status;
  long double result;  // wide enough for every 64-bit value
};

// The result type T and the state type S are deduced from the evaluator and state passed in, so
// one body serves all ten evaluators. The byte count is passed separately from the vector so that
// a test can announce a length other than the vector's own.
template <typename T, typename S>
Outcome run_as(int (*f)(const uint32_t*, uint32_t, void*, uint32_t, T*), const Words& p, uint32_t bytes, S& st) {
  // data() of an empty vector may be null, which would test the null-pointer refusal instead of an
  // empty program; the length handed over still says 0 bytes.
  static const uint32_t none = 0;  // an empty program is still a program
  // A 7 expected in the tables therefore means that the evaluator left the caller's result
  // untouched, as it does on the refusals and stack errors listed there.
  T r = T(7);                      // a result the evaluation may leave alone
  int status = f(p.empty() ? &none : p.data(), bytes, &st, base(), &r);
  return {status, static_cast<long double>(r)};
}

// One equation with its own zeroed state, evaluated in any of the ten types.
struct Equation {
  int ev;
  Words program;
  bool armed = false;  // through the Armed evaluators, which the caller may use once armed
  // Kept between calls to eval, so history slots and the current stage carry over; a new Equation
  // starts with no history at the first stage. The buffer is reinterpreted as any of the ten state
  // structs, so it has to be as large as the largest and aligned for 64-bit members.
  alignas(8) unsigned char state[VTRPNEQN_STATE_BYTES] = {};
  uint32_t bytes() const { return static_cast<uint32_t>(program.size() * 4); }
  // Word index in the program at which the next evaluation begins: 0 for the first stage,
  // otherwise the word after the separator just passed.
  uint32_t resume() const {
    // The position sits in the state's last word for every type.
    uint32_t r;
    // Indexed by Ev, hence the unused 0 in front; the entries have to stay in the order of the
    // enumeration.
    size_t sizes[] = {0,
                      sizeof(VtRpnEqn_StateUInt8),
                      sizeof(VtRpnEqn_StateInt8),
                      sizeof(VtRpnEqn_StateUInt16),
                      sizeof(VtRpnEqn_StateInt16),
                      sizeof(VtRpnEqn_StateUInt32),
                      sizeof(VtRpnEqn_StateInt32),
                      sizeof(VtRpnEqn_StateUInt64),
                      sizeof(VtRpnEqn_StateInt64),
                      sizeof(VtRpnEqn_StateFloat32),
                      sizeof(VtRpnEqn_StateFloat64)};
    // Both arms come to the size less 4. For the 64-bit types this is the upper half of the
    // struct's last 8-byte unit.
    size_t off = ev == U64 || ev == I64 || ev == F64 ? sizes[ev] - 8 + 4 : sizes[ev] - 4;
    std::memcpy(&r, state + off, 4);
    return r;
  }
  // Both evaluators of a type share one signature, so the conditional picks between two plain
  // function pointers and run_as deduces the same types either way. Passing a length shorter than
  // the program hides its tail: {773, 5} with 4 bytes is a constant whose value word is missing.
  Outcome eval(uint32_t length) {
    switch (ev) {
      case U8:
        return run_as(armed ? VtRpnEqn_CalculateUInt8ValueArmed : VtRpnEqn_CalculateUInt8Value, program, length,
                      *reinterpret_cast<VtRpnEqn_StateUInt8*>(state));
      case I8:
        return run_as(armed ? VtRpnEqn_CalculateInt8ValueArmed : VtRpnEqn_CalculateInt8Value, program, length,
                      *reinterpret_cast<VtRpnEqn_StateInt8*>(state));
      case U16:
        return run_as(armed ? VtRpnEqn_CalculateUInt16ValueArmed : VtRpnEqn_CalculateUInt16Value, program, length,
                      *reinterpret_cast<VtRpnEqn_StateUInt16*>(state));
      case I16:
        return run_as(armed ? VtRpnEqn_CalculateInt16ValueArmed : VtRpnEqn_CalculateInt16Value, program, length,
                      *reinterpret_cast<VtRpnEqn_StateInt16*>(state));
      case U32:
        return run_as(armed ? VtRpnEqn_CalculateUInt32ValueArmed : VtRpnEqn_CalculateUInt32Value, program, length,
                      *reinterpret_cast<VtRpnEqn_StateUInt32*>(state));
      case I32:
        return run_as(armed ? VtRpnEqn_CalculateInt32ValueArmed : VtRpnEqn_CalculateInt32Value, program, length,
                      *reinterpret_cast<VtRpnEqn_StateInt32*>(state));
      case U64:
        return run_as(armed ? VtRpnEqn_CalculateUInt64ValueArmed : VtRpnEqn_CalculateUInt64Value, program, length,
                      *reinterpret_cast<VtRpnEqn_StateUInt64*>(state));
      case I64:
        return run_as(armed ? VtRpnEqn_CalculateInt64ValueArmed : VtRpnEqn_CalculateInt64Value, program, length,
                      *reinterpret_cast<VtRpnEqn_StateInt64*>(state));
      case F32:
        return run_as(armed ? VtRpnEqn_CalculateFloat32ValueArmed : VtRpnEqn_CalculateFloat32Value, program, length,
                      *reinterpret_cast<VtRpnEqn_StateFloat32*>(state));
      // F64 lands here, and so would any number outside the enumeration.
      default:
        return run_as(armed ? VtRpnEqn_CalculateFloat64ValueArmed : VtRpnEqn_CalculateFloat64Value, program, length,
                      *reinterpret_cast<VtRpnEqn_StateFloat64*>(state));
    }
  }
  Outcome eval() { return eval(bytes()); }
};

// Low half of the double's bit pattern, copied with memcpy because reading it through an integer
// pointer would break the aliasing rules. For 1.0 the halves are lo 0 and hi 0x3FF00000.
uint32_t lo(double d) {
  uint64_t b;
  std::memcpy(&b, &d, 8);
  return static_cast<uint32_t>(b);
}
uint32_t hi(double d) {
  uint64_t b;
  std::memcpy(&b, &d, 8);
  return static_cast<uint32_t>(b >> 32);
}
// Bit pattern of a float as one program word, for example 0x40200000 for 2.5f. A cast would give
// the number 2 instead.
uint32_t fbits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}
// Double constant as three words, the low half before the high half; swapping them would yield a
// different number, not an error.
Words d64(double d) { return {778, lo(d), hi(d)}; }
// Joins program pieces in order. A piece written {1031} is a vector holding that one word, not
// 1031 zeros, because braces prefer the initializer-list constructor.
Words cat(std::initializer_list<Words> parts) {
  Words w;
  for (const auto& p : parts) w.insert(w.end(), p.begin(), p.end());
  return w;
}
// Push a variable: type, offset, indirections.
Words var(uint32_t type, uint32_t offset, uint32_t n = 0, uint32_t o1 = 0, uint32_t o2 = 0, uint32_t o3 = 0) {
  // Always six words, since the opcode is followed by three indirection offsets even when n uses
  // fewer. Example var(1, 28, 2, 4, 3): the cell at base + 28 is p1 and leads to pointee1, 4 bytes
  // further lies the pointer to pointee2, and byte 3 there is the 77 that is read.
  return {512 + type, offset, n, o1, o2, o3};
}
const double kNaN = std::numeric_limits<double>::quiet_NaN();
// Written as a floating literal because the integer 9223372036854775808 does not fit a signed
// 64-bit type before the minus is applied. As a power of two it is exact.
constexpr long double kI64Min = -9223372036854775808.0L;

struct Case {
  const char* what;
  int ev;
  Words program;
  int bytes;  // -1: the whole program
  int status;
  long double result;
};

TEST(RpnEquation, SingleEvaluations) {
  // The variables are global and other tests change them, so each test that depends on them starts
  // from zero.
  vars = {};
  vars.u32 = 1234;
  // Negative to show sign extension: widened to 32 bits it is 0xFFFFFFFE, which the u32 evaluator
  // returns as 4294967294.
  vars.i16 = -2;
  vars.u8 = 200;
  // Tells truncation from rounding down: toward zero gives -3, rounding down would give -4.
  vars.f64 = -3.75;
  // Above 2^63, so a conversion that took it as signed would come out negative. Only the top four
  // bits are set, which a double holds exactly.
  vars.u64 = 0xF000000000000000ull;
  vars.f32 = 2.5f;
  // Start of the pointer chain: p1 leads to pointee1, whose second word leads to pointee2, whose
  // byte 3 holds the value. The cells hold board addresses, not host pointers.
  vars.p1 = sim_ptr_to_board(vars.pointee1);
  vars.pointee1[1] = sim_ptr_to_board(vars.pointee2);
  vars.pointee2[3] = 77;
  vars.wild = 0x3FD33333;  // the high word of 0.3, as a pointer

  // An opcode is class * 256 + number: 2 variable, 3 constant, 4 operator, 5 history, 6 bitwise, 8
  // separator. So 1287 is history number 7 and 1793 is class 7, both refused. Narrow results are
  // cut after the computation: 300.7 becomes 300 and then 300 - 256 = 44; 2 to the power 10 is
  // 1024, whose low byte is 0. Shift counts are taken modulo 32, or 64 in the 64-bit types: 0x80
  // shifted right by 33 moves by 1 to 0x40.
  const std::vector<Case> cases = {
      {"default equation of a new list", U32, {773, 0}, -1, 0, 0},
      {"empty program leaves the result", U32, {}, 0, VTRPNEQN_UNDERFLOW, 7},
      {"5 bytes are two words", U8, {769, 9}, 5, 0, 9},
      {"5 > 7 is false", U8, {769, 5, 769, 7, 1046}, -1, 0, 0},
      {"7 > 5 is true", U8, {769, 7, 769, 5, 1046}, -1, 0, 1},
      {"u8 addition wraps", U8, {769, 250, 769, 10, 1025}, -1, 0, 4},
      {"i32 addition wraps", I32, {774, 0x7FFFFFFF, 774, 1, 1025}, -1, 0, -2147483648.0L},
      {"u16 product wraps", U16, {771, 0xFFFF, 771, 0xFFFF, 1027}, -1, 0, 1},
      {"constant cut to its own type", U8, {769, 0x1FF}, -1, 0, 255},
      {"i8 constant widened with its sign", I32, {770, 0xFF}, -1, 0, -1},
      {"i64 constant, low word first", I64, {776, 0xFFFFFFFE, 0xFFFFFFFF}, -1, 0, -2},
      // Variables and indirections.
      {"u8 variable at base + offset", U8, var(1, 6), -1, 0, 200},
      {"i16 variable widened then cut", U32, var(4, 4), -1, 0, 4294967294.0L},
      {"u64 variable into a double as unsigned", F64, var(7, 16), -1, 0, 17293822569102704640.0L},
      {"float variable truncated", I16, var(9, 24), -1, 0, 2},
      {"double variable truncated toward zero", I32, var(10, 8), -1, 0, -3},
      {"two indirections", U8, var(1, 28, 2, 4, 3), -1, 0, 77},
      {"null pointer in the chain reads 0", U8, var(1, 32, 1, 4), -1, 0, 0},
      {"pointer off board memory reads 0", U32, var(5, 36, 1, 0), -1, 0, 0},
      {"read through a pointer off board memory", U32, var(5, 36, 2, 0, 0), -1, 0, 0},
      {"address off board memory reads 0", F64, var(10, 0x3FD33333u - base()), -1, 0, 0},
      {"variable running off the end of board memory", U64, var(7, 0x08000000u - 4 - base()), -1, 0, 0},
      {"more than three indirections", U8, var(1, 28, 4), -1, VTRPNEQN_UNKNOWN, 7},
      // Single-float constant by value.
      {"2.5f in u8", U8, {777, fbits(2.5f)}, -1, 0, 2},
      {"2.5f in i8", I8, {777, fbits(2.5f)}, -1, 0, 2},
      {"2.5f in u16", U16, {777, fbits(2.5f)}, -1, 0, 2},
      {"2.5f in i16", I16, {777, fbits(2.5f)}, -1, 0, 2},
      {"2.5f in u32", U32, {777, fbits(2.5f)}, -1, 0, 2},
      {"2.5f in i32", I32, {777, fbits(2.5f)}, -1, 0, 2},
      {"2.5f in u64", U64, {777, fbits(2.5f)}, -1, 0, 2},
      {"2.5f in i64", I64, {777, fbits(2.5f)}, -1, 0, 2},
      {"2.5f in f64", F64, {777, fbits(2.5f)}, -1, 0, 2.5},
      // Float to integer: the truncating conversion's own values, never a trap.
      {"300.7 into u8 through i32", U8, d64(300.7), -1, 0, 44},
      {"1e10 into u8: indefinite, cut", U8, d64(1e10), -1, 0, 0},
      {"1e10 into i32: indefinite", I32, d64(1e10), -1, 0, -2147483648.0L},
      {"NaN into i32: indefinite", I32, d64(kNaN), -1, 0, -2147483648.0L},
      {"-1.0 into u32 through i64", U32, d64(-1.0), -1, 0, 4294967295.0L},
      {"3e9 into u32", U32, d64(3e9), -1, 0, 3e9L},
      {"1e19 into i64: indefinite", I64, d64(1e19), -1, 0, kI64Min},
      {"1e19 into u64", U64, d64(1e19), -1, 0, 1e19L},
      {"NaN into u64: indefinite", U64, d64(kNaN), -1, 0, 9223372036854775808.0L},
      {"-2.5 into i16", I16, d64(-2.5), -1, 0, -2},
      // Division, modulo and negation that must not trap.
      {"u32 / 0 gives 0", U32, {773, 7, 773, 0, 1028}, -1, 0, 0},
      {"i8 / 0 gives 0", I8, {770, 7, 770, 0, 1028}, -1, 0, 0},
      {"i32 MIN / -1 gives MIN", I32, {774, 0x80000000, 774, 0xFFFFFFFF, 1028}, -1, 0, -2147483648.0L},
      {"i64 MIN / -1 gives MIN", I64, {776, 0, 0x80000000, 776, 0xFFFFFFFF, 0xFFFFFFFF, 1028}, -1, 0, kI64Min},
      {"i32 division truncates", I32, {774, static_cast<uint32_t>(-7), 774, 2, 1028}, -1, 0, -3},
      {"u8 % 0 gives 0", U8, {769, 7, 769, 0, 1030}, -1, 0, 0},
      {"u8 17 % 5", U8, {769, 17, 769, 5, 1030}, -1, 0, 2},
      {"i8 abs of MIN wraps", I8, {770, 0x80, 1031}, -1, 0, -128},
      {"i32 -MIN wraps", I32, {774, 0x80000000, 1032}, -1, 0, -2147483648.0L},
      {"f64 abs", F64, cat({d64(-3.0), {1031}}), -1, 0, 3},
      {"u8 power computed in double, then cut", U8, {769, 2, 769, 10, 1029}, -1, 0, 0},
      {"i32 power", I32, {774, 3, 774, 4, 1029}, -1, 0, 81},
      {"f32 power", F32, {777, fbits(2.0f), 777, fbits(0.5f), 1029}, -1, 0, static_cast<float>(std::sqrt(2.0))},
      {"f64 sine", F64, cat({d64(M_PI / 2), {1073}}), -1, 0, 1},
      {"f32 cosine", F32, {777, fbits(0.0f), 1074}, -1, 0, 1},
      {"min", U32, {773, 3, 773, 9, 1057}, -1, 0, 3},
      {"max", U32, {773, 3, 773, 9, 1058}, -1, 0, 9},
      // Logic, comparisons and NaN.
      {"and", U8, {769, 2, 769, 0, 1041}, -1, 0, 0},
      {"or", U8, {769, 2, 769, 0, 1042}, -1, 0, 1},
      {"xor of two trues", U8, {769, 2, 769, 3, 1043}, -1, 0, 0},
      {"not", I16, {772, 0, 1044}, -1, 0, 1},
      {"nand", U8, {769, 1, 769, 1, 1051}, -1, 0, 0},
      {"nor", U8, {769, 0, 769, 0, 1052}, -1, 0, 1},
      {"xnor", U8, {769, 1, 769, 0, 1053}, -1, 0, 0},
      {"i8 -1 < 1 is signed", I8, {770, 0xFF, 770, 1, 1047}, -1, 0, 1},
      {"u8 255 < 1 is unsigned", U8, {769, 0xFF, 769, 1, 1047}, -1, 0, 0},
      {"NaN = NaN is 0", F64, cat({d64(kNaN), d64(kNaN), {1045}}), -1, 0, 0},
      {"NaN differs from NaN", F64, cat({d64(kNaN), d64(kNaN), {1050}}), -1, 0, 1},
      {"NaN >= 1 is 0", F64, cat({d64(kNaN), d64(1.0), {1048}}), -1, 0, 0},
      {"NaN counts as true", F64, cat({d64(kNaN), {1044}}), -1, 0, 0},
      // Bitwise, shifts modulo the width.
      {"u8 shifted as 32 bits, then cut", U8, {769, 1, 769, 9, 1541}, -1, 0, 0},
      {"u8 right shift by 33 is by 1", U8, {769, 0x80, 769, 33, 1542}, -1, 0, 0x40},
      {"u32 shift by 32 is by 0", U32, {773, 1, 773, 32, 1541}, -1, 0, 1},
      {"u64 shift by 63", U64, {773, 1, 773, 63, 1541}, -1, 0, 9223372036854775808.0L},
      {"u16 complement", U16, {771, 0x00F0, 1540}, -1, 0, 0xFF0F},
      {"u8 xor", U8, {769, 0x0F, 769, 0xFF, 1539}, -1, 0, 0xF0},
      // Refusals.
      {"negation in u8", U8, {1032}, -1, VTRPNEQN_NOT_ALLOWED, 7},
      {"negation in u16", U16, {1032}, -1, VTRPNEQN_NOT_ALLOWED, 7},
      {"negation in u32", U32, {1032}, -1, VTRPNEQN_NOT_ALLOWED, 7},
      {"negation in u64", U64, {1032}, -1, VTRPNEQN_NOT_ALLOWED, 7},
      {"modulo in i8", I8, {1030}, -1, VTRPNEQN_NOT_ALLOWED, 7},
      {"modulo in i32", I32, {1030}, -1, VTRPNEQN_NOT_ALLOWED, 7},
      {"modulo in i64 is unknown", I64, {1030}, -1, VTRPNEQN_UNKNOWN, 7},
      {"modulo in f32 is unknown", F32, {1030}, -1, VTRPNEQN_UNKNOWN, 7},
      {"sine in i32", I32, {1073}, -1, VTRPNEQN_NOT_ALLOWED, 7},
      {"cosine in u8", U8, {1074}, -1, VTRPNEQN_NOT_ALLOWED, 7},
      {"and-bits in i16", I16, {1537}, -1, VTRPNEQN_NOT_ALLOWED, 7},
      {"shift in f64", F64, {1541}, -1, VTRPNEQN_NOT_ALLOWED, 7},
      {"variable type 11", U32, {523, 0, 0, 0, 0, 0}, -1, VTRPNEQN_UNKNOWN, 7},
      {"constant type 0", U32, {768, 0}, -1, VTRPNEQN_UNKNOWN, 7},
      {"operator gap", U32, {773, 1, 773, 1, 1033}, -1, VTRPNEQN_UNKNOWN, 7},
      {"history number 7", U32, {773, 1, 1287}, -1, VTRPNEQN_UNKNOWN, 7},
      {"bitwise number 7", U32, {773, 1, 773, 1, 1543}, -1, VTRPNEQN_UNKNOWN, 7},
      {"class 7", U32, {1793}, -1, VTRPNEQN_UNKNOWN, 7},
      {"word 0", U32, {0}, -1, VTRPNEQN_UNKNOWN, 7},
      // Nothing is read past the program.
      {"constant without its word", U32, {773}, -1, VTRPNEQN_UNKNOWN, 7},
      {"double constant with one word", F64, {778, 0}, -1, VTRPNEQN_UNKNOWN, 7},
      {"variable with four operand words", U32, {517, 0, 0, 0, 0}, -1, VTRPNEQN_UNKNOWN, 7},
      {"operand beyond the length", U32, {773, 5}, 4, VTRPNEQN_UNKNOWN, 7},
      // Stack.
      {"operator on an empty stack", U32, {1025}, -1, VTRPNEQN_UNDERFLOW, 7},
      {"operator on one value", U32, {773, 1, 1025}, -1, VTRPNEQN_UNDERFLOW, 7},
      {"separator on an empty stack", U32, {2049}, -1, VTRPNEQN_UNDERFLOW, 7},
      {"history operation on one value", U32, {773, 1, 1281}, -1, VTRPNEQN_UNDERFLOW, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what) + " (" + ev_name(c.ev) + ")");
    // An explicit byte count need not be a multiple of 4: the row with 5 bytes still covers both
    // words of its program, so the length is rounded up to whole words.
    const uint32_t length = c.bytes < 0 ? static_cast<uint32_t>(c.program.size() * 4) : static_cast<uint32_t>(c.bytes);
    Equation e{c.ev, c.program};
    Outcome o = e.eval(length);
    EXPECT_EQ(o.status, c.status);
    // Exact comparison, which works because the expected values are representable in the
    // evaluator's type; the f32 power is cast to float for that reason. A NaN never equals itself,
    // so no row can expect one as its result.
    EXPECT_EQ(o.result, c.result);
    // Armed where its fixed addresses allow it, the same equation gives the same outcome.
    if (VtRpnEqn_FixedAddressesOnBoard(c.program.empty() ? nullptr : c.program.data(), length, base())) {
      // A fresh state, so neither history nor stage from the checked run can influence the armed
      // one.
      Equation armed{c.ev, c.program, true};
      Outcome a = armed.eval(length);
      EXPECT_EQ(a.status, c.status) << "armed";
      EXPECT_EQ(a.result, c.result) << "armed";
    }
  }
}

// Arming checks each base + offset once, in every stage and past operands that look like
// opcodes; what lies behind a pointer is left to the evaluation, which reads 0 there.
TEST(RpnEquation, ArmingChecksEveryFixedAddress) {
  vars = {};
  vars.u32 = 5;
  vars.wild = 0x3FD33333;
  // The unsigned subtraction may wrap; adding base in the evaluator wraps back to exactly
  // 0x3FD33333.
  const uint32_t off = 0x3FD33333u - base();  // base + off lies off board memory
  struct Row {
    const char* what;
    Words program;
    bool armed;
    long double result;  // of the u32 evaluator, checked or armed
  };
  // The check has to step over operands exactly. In the constant row, 517 is the value of a 773
  // and not an opcode, so the row arms and gives 517 + 1 = 518. After the double constant, both of
  // its words must be skipped to find the variable behind it: the result is 1 + 0 = 1. The last
  // row arms because the evaluation refuses the cut-off variable before any address is used,
  // leaving the 7.
  const std::vector<Row> rows = {
      {"no variables", {773, 1}, true, 1},
      {"variable on board", var(5, 0), true, 5},
      {"variable off board", var(5, off), false, 0},
      {"pointer cell off board", var(5, off, 1, 0), false, 0},
      {"pointer on board to off board", var(5, 36, 1, 0), true, 0},
      {"two pointers, the second off board", var(5, 36, 2, 0, 0), true, 0},
      {"u64 running off the end of board memory", var(7, 0x08000000u - 4 - base()), false, 0},
      {"off board after a double constant", cat({d64(1.0), var(5, off), {1025}}), false, 1},
      {"off board in the second stage", cat({var(5, 0), {2049}, var(5, off)}), false, 0},
      {"a constant word that reads as a variable opcode", {773, 517, 773, 1, 1025}, true, 518},
      {"variable without its operand words", {517, off, 0}, true, 7},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const uint32_t bytes = static_cast<uint32_t>(r.program.size() * 4);
    EXPECT_EQ(VtRpnEqn_FixedAddressesOnBoard(r.program.data(), bytes, base()) != 0, r.armed);
    // Runs for every row, armed or not: the checked evaluator reads 0 at an address off board
    // memory, so it is the reference for rows that may not be armed.
    Equation checked{U32, r.program};
    EXPECT_EQ(checked.eval().result, r.result);
    // The armed evaluators may only be given programs that passed the check, so rows with a bad
    // fixed address stop here.
    if (r.armed) {
      Equation armed{U32, r.program, true};
      EXPECT_EQ(armed.eval().result, r.result);
    }
  }
  // A null program is refused even when the length claims a word.
  EXPECT_EQ(VtRpnEqn_FixedAddressesOnBoard(nullptr, 4, base()), 0);
}

// Finds the two capacities from both sides: 50 stack values and 50 history operations are
// accepted, one more of either gives its own status. The limits are the same in all ten types.
TEST(RpnEquation, StackAndHistoryLimits) {
  struct Limit {
    const char* what;
    int pushes, history_ops, status;
  };
  const Limit limits[] = {
      {"50 values", 50, 0, 0},
      {"51 values overflow", 51, 0, VTRPNEQN_OVERFLOW},
      {"50 history operations", 1, 50, 0},
      {"51 history operations", 1, 51, VTRPNEQN_HISTORY_FULL},
  };
  for (const auto& l : limits) {
    SCOPED_TRACE(l.what);
    Words p;
    // Each round leaves one more value on the stack. Values left over at the end are no error,
    // which is why 50 pushes without an operator finish with status 0.
    for (int i = 0; i < l.pushes; ++i) p.insert(p.end(), {773, 1});
    // Each round pushes a value, replaces it by its "changed" flag and ands that with the value
    // below. The depth is back at 1 after every round and never exceeds 2, so only the number of
    // history operations grows and the stack limit cannot interfere.
    for (int i = 0; i < l.history_ops; ++i) p.insert(p.end(), {773, 1, 1283, 1041});
    for (int ev = U8; ev <= F64; ++ev) {
      Equation e{ev, p};
      EXPECT_EQ(e.eval().status, l.status) << ev_name(ev);
    }
  }
  EXPECT_EQ(VtRpnEqn_CalculateUInt32Value(nullptr, 4, nullptr, 0, nullptr), VTRPNEQN_NULL);
  uint32_t r = 0;
  const uint32_t p[] = {773, 0};
  // Program and result are valid here, so the refusal comes from the null state alone.
  EXPECT_EQ(VtRpnEqn_CalculateUInt32Value(p, 8, nullptr, 0, &r), VTRPNEQN_NULL);
}

// Sequences: each step sets the variables, evaluates, and checks status, result and the
// stage the next evaluation begins with.
struct Step {
  double x, y;
  int status;
  long double result;
  // Word index as returned by Equation::resume: 0 after a wait in the first stage or after the
  // last stage came true.
  uint32_t resume;
};
struct Sequence {
  const char* what;
  int ev;
  uint32_t xtype;  // type of x (offset 0 as u32/i16-free area) and y
  Words program;
  std::vector<Step> steps;
};

// x and y live in their own places, written in the type the program reads them as.
struct XY {
  uint8_t bytes[16];
} xy;
// Writes v into slot 0 (x) or slot 1 (y), each 8 bytes wide. The slot is cleared first so that a
// narrow value leaves nothing of an earlier one behind. Types without a case are stored as a
// double, so a new integer type needs its own case; NaN steps belong to sequences of type 10,
// since converting NaN to an integer is undefined.
void put(uint32_t type, int at, double v) {
  uint8_t* p = xy.bytes + at * 8;
  std::memset(p, 0, 8);
  switch (type) {
    case 1: {
      uint8_t t = static_cast<uint8_t>(v);
      std::memcpy(p, &t, 1);
      break;
    }
    case 4: {
      int16_t t = static_cast<int16_t>(v);
      std::memcpy(p, &t, 2);
      break;
    }
    case 5: {
      uint32_t t = static_cast<uint32_t>(v);
      std::memcpy(p, &t, 4);
      break;
    }
    default: std::memcpy(p, &v, 8); break;
  }
}
// xy is a separate object from vars, so its offset from base is computed at run time and may wrap
// if xy lies lower in memory.
Words x_of(uint32_t type) { return var(type, sim_ptr_to_board(xy.bytes) - base()); }
Words y_of(uint32_t type) { return var(type, sim_ptr_to_board(xy.bytes + 8) - base()); }

TEST(RpnEquation, Sequences) {
  // Two stages, each with its own crossing: x rises through 10, then y rises through 5.
  const Words two_stage = cat({x_of(5), {773, 10, 1281, 2049}, y_of(5), {773, 5, 1281}});
  // Six words for the variable x, two for the constant, one for the crossing and one for the
  // separator make 10.
  const uint32_t stage2 = 10;  // the word after the separator
  const double nan = kNaN;
  // Step fields are x, y, status, result and resume. A crossing compares with the value of the
  // previous evaluation: 99 to 100 fires at threshold 100, 100 to 101 does not. The u8 change is
  // measured as a magnitude: 250 to 248 is 2 and stays below 3, where a wrapped difference would
  // be 254 and fire. Each history operation has its own slot, so "increased" and "decreased" can
  // watch the same x in one program.
  const std::vector<Sequence> seqs = {
      {"rising crossing fires exactly at the threshold",
       U32,
       5,
       cat({x_of(5), {773, 100, 1281}}),
       {{90, 0, 0, 0, 0}, {99, 0, 0, 0, 0}, {100, 0, 0, 1, 0}, {101, 0, 0, 0, 0}, {50, 0, 0, 0, 0}, {100, 0, 0, 1, 0}}},
      {"first evaluation of a crossing is never true",
       U32,
       5,
       cat({x_of(5), {773, 100, 1281}}),
       {{200, 0, 0, 0, 0}, {300, 0, 0, 0, 0}}},
      {"int16 falling fires 101 to 100, not 100 to 99",
       I16,
       4,
       cat({x_of(4), {772, 100, 1282}}),
       {{105, 0, 0, 0, 0}, {101, 0, 0, 0, 0}, {100, 0, 0, 1, 0}, {99, 0, 0, 0, 0}}},
      {"changed",
       F64,
       10,
       cat({x_of(10), {1283}}),
       {{1, 0, 0, 0, 0}, {1, 0, 0, 0, 0}, {2, 0, 0, 1, 0}, {nan, 0, 0, 1, 0}}},
      {"increased and decreased",
       I32,
       5,
       cat({x_of(5), {1285}, x_of(5), {1286}, {1042}}),
       {{5, 0, 0, 0, 0}, {6, 0, 0, 1, 0}, {6, 0, 0, 0, 0}, {2, 0, 0, 1, 0}}},
      {"u8 change by at least 3, without wrapping",
       U8,
       1,
       cat({x_of(1), {769, 3, 1284}}),
       {{10, 0, 0, 0, 0}, {12, 0, 0, 0, 0}, {11, 0, 0, 0, 0}, {14, 0, 0, 1, 0}, {250, 0, 0, 1, 0}, {248, 0, 0, 0, 0}}},
      {"threshold 0 means any change",
       U8,
       1,
       cat({x_of(1), {769, 0, 1284}}),
       {{10, 0, 0, 0, 0}, {10, 0, 0, 0, 0}, {11, 0, 0, 1, 0}}},
      {"level",
       F32,
       10,
       cat({x_of(10), {777, fbits(5.0f), 1046}}),
       {{4, 0, 0, 0, 0}, {5.5, 0, 0, 1, 0}, {5, 0, 0, 0, 0}}},
      {"window 2 < x < 8",
       F64,
       10,
       cat({x_of(10), d64(2), {1046}, x_of(10), d64(8), {1047, 1041}}),
       {{1, 0, 0, 0, 0}, {2, 0, 0, 0, 0}, {2.5, 0, 0, 1, 0}, {7.9, 0, 0, 1, 0}, {8, 0, 0, 0, 0}, {nan, 0, 0, 0, 0}}},
      {"two stages advance, wait and wrap",
       U32,
       5,
       two_stage,
       {
           {0, 0, 0, 0, 0},        // stage 1 waits: status 0, result 0
           {10, 0, 0, 0, stage2},  // stage 1 true, stage 2's crossing not yet valid
           {20, 6, 0, 1, 0},       // begins at stage 2, which keeps its own slot: 0 -> 6 crosses 5
           {30, 7, 0, 0, 0},       // back at stage 1: x stayed above 10
           {5, 0, 0, 0, 0},
           {10, 10, 0, 0, stage2},  // stage 2's slot still holds 6 from before
           {0, 4, 0, 0, stage2},    // waits at stage 2
           {0, 5, 0, 1, 0},         // 4 -> 5 crosses: wraps to stage 1
       }},
  };
  for (const auto& s : seqs) {
    SCOPED_TRACE(std::string(s.what) + " (" + ev_name(s.ev) + ")");
    // Declared outside the step loop on purpose: the steps are successive evaluations of one
    // equation, and a new state per step would lose the history and stage under test.
    Equation e{s.ev, s.program};
    for (size_t i = 0; i < s.steps.size(); ++i) {
      const Step& st = s.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      // Both variables are written before the evaluation, because the program reads them from
      // memory each time it runs.
      put(s.xtype, 0, st.x);
      put(s.xtype, 1, st.y);
      Outcome o = e.eval();
      EXPECT_EQ(o.status, st.status);
      EXPECT_EQ(o.result, st.result);
      EXPECT_EQ(e.resume(), st.resume);
    }
  }
}

TEST(RpnEquation, Helpers) {
  // The index starts on the opcode, and the helper reads the two words after it. For -1.5 these
  // are 0 and 0xBFF80000.
  const uint32_t p[] = {778, lo(-1.5), hi(-1.5), 0};
  uint32_t i = 0;
  EXPECT_EQ(VtRpnEqn_UInt32ToFloat64(p, &i), -1.5);
  // The index is left on the last operand word, not past it, so a caller still has to advance by
  // one to reach the next opcode.
  EXPECT_EQ(i, 2u);
  struct Case {
    std::vector<uint8_t> in, out;
  };
  // The whole buffer is reversed whatever its length: with three bytes the middle one stays, and a
  // single byte is unchanged.
  const Case swaps[] = {{{1, 2}, {2, 1}}, {{1, 2, 3, 4}, {4, 3, 2, 1}}, {{1, 2, 3}, {3, 2, 1}}, {{9}, {9}}};
  // Taken by value because the swap works in place and the table is const.
  for (auto c : swaps) {
    VtRpnEqn_SwapBytes(c.in.data(), c.in.size());
    EXPECT_EQ(c.in, c.out);
  }
}

}  // namespace

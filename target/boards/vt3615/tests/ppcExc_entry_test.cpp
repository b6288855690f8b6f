// The image's exception entries on the CPU: a floating-point exception the program goes on
// after (with the IEEE default result, or with the registers a user handler changed), the
// invalid-operation kinds from the operands, and integer division by zero.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "ppcexc.h"

namespace {

// divsd of xmm0 (x, f0) by xmm1 (y, f1), with rax (r0) loaded before and read after, so
// that a handler's change of r0 and f1 shows.
double divide(double x, double y, uint32_t* r0_after) {
  register double xr __asm__("xmm0") = x;
  register double yr __asm__("xmm1") = y;
  uint64_t rax = 1;
  __asm__ volatile("divsd %2, %0" : "+x"(xr), "+a"(rax), "+x"(yr));
  *r0_after = static_cast<uint32_t>(rax);
  return xr;
}

struct Seen {
  int calls = 0, kind = -1;
  uint32_t count = 0;
};
Seen seen;

// Makes the divisor (f1) 4.0 and r0 99.
void change_registers(int kind, uint32_t address, uint32_t count, ppc_exc_regs* regs) {
  (void)address;
  ++seen.calls;
  seen.kind = kind;
  seen.count = count;
  regs->r[0] = 99;
  regs->f[1] = 4.0;
}

class Vt3615ExcEntry : public ::testing::Test {
 protected:
  void SetUp() override {
    ppc_exception_init();
    for (int k = 0; k < 12; ++k) {
      ppc_exception_handler_set(k, nullptr, 0);
      ppc_exception_counter_reset(k);
      ppc_exception_disable(k);
    }
    ppc_global_exception_enable();
    seen = Seen{};
  }
  void TearDown() override {
    ppc_global_exception_disable();
    ppc_exception_flag_reset();
    for (int k = 0; k < 12; ++k) ppc_exception_mode_set(k, 5);
  }
};

TEST_F(Vt3615ExcEntry, ZeroDivideCountedAndTheProgramGoesOnWithTheDefaultResult) {
  ppc_exception_enable(0);
  uint32_t r0 = 0;
  const double q = divide(1.0, 0.0, &r0);
  EXPECT_TRUE(std::isinf(q) && q > 0) << q;
  EXPECT_EQ(r0, 1u);
  EXPECT_EQ(ppc_exception_counter_get(0), 1u);
  EXPECT_EQ(ppc_exception_flag_get(), PPC_EXC_FP);
  EXPECT_EQ(vt3615_cfg_section->exc_counter[0], 0u) << "mode 0 records nothing";
  // The masks are back: the next one is taken again.
  EXPECT_TRUE(std::isinf(divide(-2.0, 0.0, &r0)));
  EXPECT_EQ(ppc_exception_counter_get(0), 2u);
  // A kind left disabled is the processor's own default.
  EXPECT_TRUE(std::isnan(divide(0.0, 0.0, &r0)));
  EXPECT_EQ(ppc_total_exception_count_get(), 2u);
}

TEST_F(Vt3615ExcEntry, UserHandlerIsCalledAndTheRegistersItChangesTakeEffect) {
  ppc_exception_handler_set(0, change_registers, PPC_EXC_MODE_RECORD);
  ppc_exception_enable(0);
  uint32_t r0 = 0;
  const double q = divide(1.0, 0.0, &r0);
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.kind, 0);
  EXPECT_EQ(seen.count, 1u);
  EXPECT_EQ(r0, 99u) << "r0 as the handler left it";
  EXPECT_EQ(q, 0.25) << "the instruction ran again with the divisor the handler wrote";
  EXPECT_EQ(vt3615_cfg_section->exc_counter[0], 1u) << "mode 2 copies the count";
  EXPECT_EQ(vt3615_cfg_section->exc_summary, 0u);
}

// One instruction per invalid kind, with the operands that raise it.
double op_sub(double a, double b) {
  __asm__ volatile("subsd %1, %0" : "+x"(a) : "x"(b));
  return a;
}
double op_add(double a, double b) {
  __asm__ volatile("addsd %1, %0" : "+x"(a) : "x"(b));
  return a;
}
double op_div(double a, double b) {
  __asm__ volatile("divsd %1, %0" : "+x"(a) : "x"(b));
  return a;
}
double op_mul_mem(double a, double b) {
  volatile double m = b;
  __asm__ volatile("mulsd %1, %0" : "+x"(a) : "m"(m));
  return a;
}
double op_sqrt(double a, double) {
  double r = 0;
  __asm__ volatile("sqrtsd %1, %0" : "=x"(r) : "x"(a));
  return r;
}
double op_comi(double a, double b) {
  __asm__ volatile("comisd %1, %0" ::"x"(a), "x"(b) : "cc");
  return 0;
}
double op_cvt(double a, double) {
  int r = 0;
  __asm__ volatile("cvttsd2si %1, %0" : "=r"(r) : "x"(a));
  return r;
}
float op_adds(float a, float b) {
  __asm__ volatile("addss %1, %0" : "+x"(a) : "x"(b));
  return a;
}

TEST_F(Vt3615ExcEntry, InvalidOperationKindsFromTheOperands) {
  const double inf = std::numeric_limits<double>::infinity(), qnan = std::numeric_limits<double>::quiet_NaN();
  const double snan = std::numeric_limits<double>::signaling_NaN();
  const struct {
    const char* what;
    double (*op)(double, double);
    double a, b;
    int kind;
  } rows[] = {
      {"snan + 1", op_add, snan, 1.0, 4},     {"inf - inf", op_sub, inf, inf, 5},
      {"inf + -inf", op_add, inf, -inf, 5},   {"inf / inf", op_div, inf, -inf, 6},
      {"0 / 0", op_div, 0.0, 0.0, 7},         {"inf * 0 (memory)", op_mul_mem, inf, 0.0, 8},
      {"compare nan", op_comi, qnan, 1.0, 9}, {"sqrt -1", op_sqrt, -1.0, 0.0, 10},
      {"int of nan", op_cvt, qnan, 0.0, 11},  {"int of 1e10", op_cvt, 1e10, 0.0, 11},
  };
  for (int k = 4; k < 12; ++k) ppc_exception_enable(k);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const uint32_t before = ppc_exception_counter_get(r.kind), total = ppc_total_exception_count_get();
    r.op(r.a, r.b);
    EXPECT_EQ(ppc_exception_counter_get(r.kind), before + 1);
    EXPECT_EQ(ppc_total_exception_count_get(), total + 1) << "one kind only";
  }
  EXPECT_TRUE(std::isnan(op_div(0.0, 0.0)));
  EXPECT_EQ(op_cvt(qnan, 0), static_cast<double>(std::numeric_limits<int>::min())) << "the integer indefinite";
  const float sf = std::numeric_limits<float>::signaling_NaN();
  op_adds(sf, 1.0f);
  EXPECT_EQ(ppc_exception_counter_get(4), 2u) << "single precision too";
  // A masked invalid kind among enabled ones passes silently, with its default result.
  ppc_exception_disable(7);
  const uint32_t total = ppc_total_exception_count_get();
  EXPECT_TRUE(std::isnan(op_div(0.0, 0.0)));
  EXPECT_EQ(ppc_total_exception_count_get(), total);
  EXPECT_EQ(ppc_fpscr_get() & PPC_FPSCR_VE, PPC_FPSCR_VE);
}

// The divisions themselves, out of the sanitizer's sight: their trap is the subject.
template <typename T>
__attribute__((noinline, no_sanitize("integer-divide-by-zero"))) T quotient(T a, T b) {
  return a / b;
}
template <typename T>
__attribute__((noinline, no_sanitize("integer-divide-by-zero"))) T remainder_of(T a, T b) {
  return a % b;
}

TEST_F(Vt3615ExcEntry, IntegerDivisionByZeroGivesZeroAndRecordsNothing) {
  volatile int32_t a = 7, zero = 0;
  volatile int64_t la = -5, lzero = 0;
  volatile uint8_t ba = 200, bzero = 0;
  EXPECT_EQ(quotient<int32_t>(a, zero), 0);
  EXPECT_EQ(remainder_of<int32_t>(a, zero), 7) << "the dividend, as a multiply-and-subtract gives";
  EXPECT_EQ(quotient<int64_t>(la, lzero), 0);
  EXPECT_EQ(remainder_of<int64_t>(la, lzero), -5);
  uint16_t ax = ba;
  uint8_t divisor = bzero;
  __asm__ volatile("divb %1" : "+a"(ax) : "q"(divisor) : "cc");
  EXPECT_EQ(ax & 0xFFu, 0u) << "quotient";
  EXPECT_EQ(ax >> 8, 200u) << "remainder";
  EXPECT_EQ(ppc_exception_flag_get(), 0u);
  EXPECT_EQ(ppc_total_exception_count_get(), 0u);
}

}  // namespace

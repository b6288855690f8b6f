// Signal generators of the model-block interface: golden sequences (from
// mbi_siggen_reference.py, written from the generators' description), the closed form of
// the sine, frequency 0 and negative frequencies, the bit sequence's seed rule, and the
// block's wave-form dispatch.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "ktest_boot.h"
#include "mbi_siggen.h"

namespace {

using Sequence = std::vector<double>;

// Calls one generator n times on the same state and collects the outputs. The state keeps its
// position afterwards, so a fresh state gives a sequence from its start and a used one goes on
// from where it was; the restart checks below rely on this.
template <typename State, typename Step>
Sequence run(State* s, int n, Step step) {
  Sequence out;
  for (int i = 0; i < n; ++i) out.push_back(step(s));
  return out;
}

// This and the next wrappers make a new state for each call, so two calls with equal arguments
// give equal sequences. h is the step in seconds, f the frequency and c the starting phase in
// radians: c = 2 makes the first sine output sin(2), about 0.909.
Sequence sine(double h, double f, double c, int n) { return run(mbi_sin_init(h, f, c), n, mbi_sin); }
Sequence square(double h, double f, double c, int n) { return run(mbi_sqr_init(h, f, c), n, mbi_sqr); }
Sequence sawtooth(double h, double f, double c, int n) { return run(mbi_saw_init(h, f, c), n, mbi_saw); }
Sequence triangle(double h, double f, double c, int n) { return run(mbi_tri_init(h, f, c), n, mbi_tri); }
Sequence prbs(uint32_t seed, int n) { return run(mbi_prbs_init(seed), n, mbi_prbs); }
Sequence noise(uint32_t seed, int n) { return run(mbi_noise_init(seed), n, mbi_noise); }

// The sine block's path: the step's frequency first, then the output.
Sequence sine_with_frequencies(double h, double c, const Sequence& frequencies) {
  // The list must not be empty, since its first frequency sets up the state.
  mbi_sin_state* s = mbi_sin_init(h, frequencies.front(), c);
  Sequence out;
  for (double f : frequencies) {
    // An output call returns the present value and then advances. In the freeze sequence, outputs
    // 4 to 7 have frequency 0, and -0.1148 appears five times, at 4 to 8: the call before the hold
    // had already moved there, and the first call after it returns that value before moving on to
    // 0.1978.
    mbi_sin_mod(s, f);
    out.push_back(mbi_sin(s));
  }
  return out;
}

// The name is the key by which produce() finds the matching call, and the length of the expected
// values decides how many outputs are made.
struct Golden {
  const char* name;
  std::vector<double> expected;
};

// Bit for bit: the constants are part of the generators' contract.
const std::vector<Golden> kGolden = {
    {"sine h=1e-3 f=50 c=0",
     {0.0, 0.3090169943749474, 0.5877852522924731, 0.8090169943749463, 0.9510565162950175, 0.9999999999939763,
      0.9510565162950175, 0.8090169943749463, 0.5877852522924731, 0.3090169943749474, 0.0, -0.3090169943749474}},
    {"sine h=1e-3 f=120 c=2",
     {0.9092974268256551, 0.37797718455121315, -0.35823040798786676, -0.9002546421742488, -0.9542843736830368,
      -0.49103209793281016, 0.2383903847833203, 0.8385903211047258, 0.9842216859050869, 0.5963431418016495,
      -0.11479080280322772, -0.7637009297217909}},
    {"sine h=1e-3 f=30 c=-2",
     {-0.9092974268256551, -0.9711694107838069, -0.99863723419288, -0.9907278357224626, -0.9477214097505461,
      -0.8711414803576343, -0.763700929721791, -0.6292058929130823, -0.4724209236619713, -0.29890020766816877,
      -0.11479080280322788, 0.07338512347912524}},
    {"sine h=1e-3 f=1000 c=0.5",
     {0.479425538604203, -0.4794232098583861, 0.47942088110919334, -0.47941855235662467, 0.4794162236006802,
      -0.47941389484135993, 0.4794115660786638, -0.47940923731259183, 0.4794069085431442, -0.4794045797703207,
      0.47940225099412154, -0.47939992221454664}},
    {"square h=1e-3 f=100 c=0", {-1.0, -1.0, -1.0, -1.0, -1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, -1.0}},
    {"square h=1e-3 f=250 c=-pi/2", {1.0, -1.0, -1.0, 1.0, 1.0, -1.0, -1.0, 1.0, 1.0, -1.0, -1.0, 1.0}},
    {"square h=1e-3 f=900 c=1", {-1.0, 1.0, -1.0, 1.0, -1.0, 1.0, -1.0, 1.0, -1.0, 1.0, -1.0, 1.0}},
    {"sawtooth h=1e-3 f=100 c=pi",
     {1.0, 0.8, 0.6000000000000001, 0.4000000000000001, 0.20000000000000007, 5.551115123125783e-17,
      -0.19999999999999996, -0.39999999999999997, -0.6, -0.8, -1.0, 0.8}},
    {"sawtooth h=1e-4 f=3000 c=0.3",
     {0.09549296585513721, -0.5045070341448628, 0.8954929658551372, 0.2954929658551372, -0.3045070341448628,
      -0.9045070341448628, 0.49549296585513725, -0.10450703414486273, -0.7045070341448627, 0.6954929658551374,
      0.09549296585513745, -0.5045070341448625}},
    {"triangle h=1e-3 f=50 c=pi",
     {0.0, -0.2, -0.4, -0.6000000000000001, -0.8, -1.0, -0.8, -0.6000000000000001, -0.4000000000000001,
      -0.20000000000000007, -5.551115123125783e-17, 0.19999999999999996}},
    {"triangle h=1e-3 f=80 c=-2",
     {-0.726760455264837, -0.9532395447351629, -0.6332395447351629, -0.31323954473516286, 0.006760455264837151,
      0.32676045526483716, 0.6467604552648372, 0.9667604552648372, 0.7132395447351627, 0.3932395447351627,
      0.0732395447351627, -0.2467604552648373}},
    {"triangle h=1e-3 f=-40 c=0.7",
     {0.44563384065730677, 0.2856338406573068, 0.1256338406573068, -0.034366159342693214, -0.19436615934269322,
      -0.3543661593426932, -0.5143661593426933, -0.6743661593426933, -0.8343661593426933, -0.9943661593426933,
      -0.8456338406573067, -0.6856338406573067}},
    {"prbs seed=0", {-1.0, 1.0,  -1.0, -1.0, -1.0, -1.0, -1.0, -1.0, -1.0, -1.0, -1.0, -1.0, -1.0, -1.0,
                     -1.0, -1.0, -1.0, -1.0, -1.0, -1.0, -1.0, -1.0, -1.0, -1.0, -1.0, -1.0, -1.0, -1.0,
                     -1.0, -1.0, 1.0,  1.0,  1.0,  1.0,  1.0,  1.0,  1.0,  1.0,  1.0,  1.0}},
    {"prbs seed=12345", {-1.0, 1.0,  1.0,  1.0,  1.0,  -1.0, -1.0, -1.0, -1.0, -1.0, -1.0, 1.0,  1.0,  -1.0,
                         -1.0, -1.0, -1.0, -1.0, -1.0, -1.0, -1.0, -1.0, -1.0, -1.0, -1.0, -1.0, -1.0, -1.0,
                         -1.0, -1.0, 1.0,  -1.0, 1.0,  -1.0, -1.0, -1.0, -1.0, -1.0, -1.0, -1.0}},
    {"prbs seed=0xFFFFFFFF", {1.0,  1.0,  -1.0, -1.0, -1.0, -1.0, -1.0, -1.0, -1.0, -1.0, -1.0, -1.0, -1.0, -1.0,
                              -1.0, -1.0, -1.0, -1.0, -1.0, -1.0, -1.0, -1.0, -1.0, -1.0, -1.0, -1.0, -1.0, -1.0,
                              -1.0, -1.0, 1.0,  1.0,  1.0,  1.0,  1.0,  1.0,  1.0,  1.0,  1.0,  1.0}},
    {"noise seed=1",
     {-0.5824112, 0.38066332030769157, -0.8094646863292286, -0.3253830332456971, -0.7774155683958865,
      -1.979561025219428, -0.4264583739028732, -0.935707025732398, -1.0192878683992863, -1.368677956095392,
      -0.5815291988931792, -1.156924486724141}},
    {"noise seed=0xDEADBEEF",
     {0.5824112, -0.38066332030769157, -0.3553577136707714, -0.07811272613891973, -0.08018716364718782,
      2.0395103860695762, 1.3574974893889402, -0.8912267786428483, 0.5356963719251528, 0.6566092549647273,
      0.925576410413403, 1.6663110663333291}},
    {"sine freeze h=1e-3 f=50,0,50 c=2",
     {0.9092974268256551, 0.7361967983845394, 0.49103209793280994, 0.1978017545136182, -0.11479080280322816,
      -0.11479080280322816, -0.11479080280322816, -0.11479080280322816, -0.11479080280322816, 0.1978017545136182,
      0.49103209793280994, 0.7361967983845394}},
};

// Turns a golden sequence's name into the generator call that makes it. The names must match
// letter for letter, so a new golden entry needs a producer with the same text here.
Sequence produce(const std::string& name, size_t n) {
  const int k = static_cast<int>(n);
  const double half_pi = MBI_PI_2;
  // The table is static and is built on the first call only. The one lambda that needs half_pi
  // captures it by value, because that local is gone when later calls use the table.
  static const std::vector<std::pair<std::string, std::function<Sequence(int)>>> producers = {
      {"sine h=1e-3 f=50 c=0", [](int k) { return sine(0.001, 50.0, 0.0, k); }},
      {"sine h=1e-3 f=120 c=2", [](int k) { return sine(0.001, 120.0, 2.0, k); }},
      {"sine h=1e-3 f=30 c=-2", [](int k) { return sine(0.001, 30.0, -2.0, k); }},
      {"sine h=1e-3 f=1000 c=0.5", [](int k) { return sine(0.001, 1000.0, 0.5, k); }},
      {"square h=1e-3 f=100 c=0", [](int k) { return square(0.001, 100.0, 0.0, k); }},
      {"square h=1e-3 f=250 c=-pi/2", [=](int k) { return square(0.001, 250.0, -half_pi, k); }},
      {"square h=1e-3 f=900 c=1", [](int k) { return square(0.001, 900.0, 1.0, k); }},
      {"sawtooth h=1e-3 f=100 c=pi", [](int k) { return sawtooth(0.001, 100.0, MBI_PI, k); }},
      {"sawtooth h=1e-4 f=3000 c=0.3", [](int k) { return sawtooth(0.0001, 3000.0, 0.3, k); }},
      {"triangle h=1e-3 f=50 c=pi", [](int k) { return triangle(0.001, 50.0, MBI_PI, k); }},
      {"triangle h=1e-3 f=80 c=-2", [](int k) { return triangle(0.001, 80.0, -2.0, k); }},
      {"triangle h=1e-3 f=-40 c=0.7", [](int k) { return triangle(0.001, -40.0, 0.7, k); }},
      {"prbs seed=0", [](int k) { return prbs(0, k); }},
      {"prbs seed=12345", [](int k) { return prbs(12345, k); }},
      {"prbs seed=0xFFFFFFFF", [](int k) { return prbs(0xFFFFFFFFu, k); }},
      {"noise seed=1", [](int k) { return noise(1, k); }},
      {"noise seed=0xDEADBEEF", [](int k) { return noise(0xDEADBEEFu, k); }},
      {"sine freeze h=1e-3 f=50,0,50 c=2",
       [](int) {
         // Takes no notice of the requested count: it makes 12 outputs, the length of its golden
         // sequence, with frequency 0 for outputs 4 to 7.
         Sequence f(12, 50.0);
         for (int i = 4; i < 8; ++i) f[i] = 0.0;
         return sine_with_frequencies(0.001, 2.0, f);
       }},
  };
  for (const auto& [key, fn] : producers)
    if (key == name) return fn(k);
  // The empty result then also fails the caller's size check, before any value is compared.
  ADD_FAILURE() << "no producer for " << name;
  return {};
}

class SignalGenerators : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ktest_boot(); }
};

TEST_F(SignalGenerators, FirstOutputsMatchTheGoldenSequences) {
  for (const Golden& g : kGolden) {
    Sequence got = produce(g.name, g.expected.size());
    // Fatal on purpose: the loop below indexes both vectors by the length of one.
    ASSERT_EQ(got.size(), g.expected.size()) << g.name;
    for (size_t i = 0; i < got.size(); ++i) {
      // Exact: a constant off by one unit in the last place changes these values.
      EXPECT_EQ(got[i], g.expected[i]) << g.name << ", output " << i << ": got " << std::to_string(got[i]);
    }
  }
}

TEST_F(SignalGenerators, SineFollowsTheClosedFormAndFoldsAtThePeaks) {
  struct Case {
    double h, f;
  } cases[] = {{0.001, 7.3}, {0.0005, 333.0}, {0.0001, 49.99}};
  // With phase 0, output number k, counted from 0, must be sin(2 pi f h k). Over 20000 steps the
  // rounding of the repeated additions builds up, hence the tolerance of 1e-9 in place of the
  // exact comparison used for the short sequences.
  for (const Case& c : cases) {
    mbi_sin_state* s = mbi_sin_init(c.h, c.f, 0.0);
    double peak = 0.0;
    for (int k = 0; k < 20000; ++k) {
      double y = mbi_sin(s);
      peak = std::max(peak, std::fabs(y));
      ASSERT_NEAR(y, std::sin(2.0 * M_PI * c.f * c.h * k), 1e-9) << "h " << c.h << " f " << c.f << " step " << k;
      // The state's angle stays within a quarter period of 0. Since sin(1.7) equals sin(pi - 1.7),
      // about sin(1.44), an angle past the peak can be folded back without changing the output,
      // and the sign of the increment tells whether the sine rises or falls.
      ASSERT_LE(s->angle, MBI_PI_2);
      ASSERT_GE(s->angle, -MBI_PI_2);
    }
    // The generator comes close to 1 but doesn't always hit it: the golden 50 Hz sequence peaks at
    // 0.9999999999939763. The margin allows an error of that size upwards; the lower bound makes
    // sure that the run did reach a peak.
    EXPECT_LE(peak, 1.0 + 1e-11);
    EXPECT_GT(peak, 0.99);
  }
  // A frequency whose step would exceed half a period is held at the increment limit.
  mbi_sin_state* fast = mbi_sin_init(0.001, 1e6, 0.0);
  // 1e6 Hz at 1 ms would be 1000 periods a step. The golden 1000 Hz sequence shows the limit at
  // work: its outputs alternate near +0.4794 and -0.4794, a little less than half a period apart.
  EXPECT_EQ(fast->increment, MBI_SIN_MAX_INCREMENT);
  mbi_sin_mod(fast, 1e6);
  // Compares the size only, because the increment's sign carries the direction.
  EXPECT_EQ(std::fabs(fast->increment), MBI_SIN_MAX_INCREMENT);
}

// Frequency 0 holds the sine, square and sawtooth where they are (a negative frequency
// counts as 0); a later frequency starts them again. The triangle takes the frequency as
// given, so a negative one runs it the other way.
TEST_F(SignalGenerators, FrequencyZeroFreezesAndALaterFrequencyResumes) {
  for (double stop : {0.0, -25.0}) {
    mbi_sin_state* sn = mbi_sin_init(0.001, 40.0, 0.0);
    mbi_sqr_state* sq = mbi_sqr_init(0.001, 40.0, 0.0);
    mbi_saw_state* sw = mbi_saw_init(0.001, 40.0, MBI_PI);
    // Run the sine past its peak so that it is falling (negative increment) when held.
    for (int i = 0; i < 9; ++i) {
      // At 40 Hz and 1 ms a step is 0.04 of a period. Nine calls bring the sine to 0.36, past its
      // peak at 0.25 and well before the trough at 0.75.
      mbi_sin(sn);
      mbi_sqr(sq);
      mbi_saw(sw);
    }
    ASSERT_LT(sn->increment, 0.0);
    mbi_sin_mod(sn, stop);
    mbi_sqr_mod(sq, stop);
    mbi_saw_mod(sw, stop);
    // These are the values the nine calls had already advanced to, so the hold is measured from
    // here and not from the last output before the stop.
    double held_sin = mbi_sin(sn), held_sqr = mbi_sqr(sq), held_saw = mbi_saw(sw);
    for (int i = 0; i < 50; ++i) {
      EXPECT_EQ(mbi_sin(sn), held_sin) << "frequency " << stop;
      EXPECT_EQ(mbi_sqr(sq), held_sqr);
      EXPECT_EQ(mbi_saw(sw), held_saw);
    }
    mbi_sin_mod(sn, 40.0);
    mbi_sqr_mod(sq, 40.0);
    mbi_saw_mod(sw, 40.0);
    // The first output after the resume is still the held value; only the second has moved. It is
    // larger although the sine was falling when it was held.
    double a = mbi_sin(sn), b = mbi_sin(sn);
    EXPECT_NE(a, b) << "the sine stays frozen after frequency " << stop;
    EXPECT_GT(b, a) << "a held sine restarts rising";
    // The sawtooth fell by 0.08 a step from 1.0, so it was held near 0.28. It gives that value
    // once more and then about 0.20, without a jump in between.
    EXPECT_EQ(mbi_saw(sw), held_saw);
    EXPECT_LT(mbi_saw(sw), held_saw);
    int changes = 0;
    double last = mbi_sqr(sq);
    // A 40 Hz square wave has a period of 25 steps with two changes in it, so 30 comparisons must
    // see at least two.
    for (int i = 0; i < 30; ++i) {
      double y = mbi_sqr(sq);
      changes += y != last;
      last = y;
    }
    EXPECT_GE(changes, 2);
  }

  mbi_tri_state* t = mbi_tri_init(0.001, 50.0, 0.0);
  EXPECT_EQ(mbi_tri(t), 0.0);
  double up = mbi_tri(t);
  EXPECT_GT(up, 0.0);
  mbi_tri_mod(t, -50.0);
  // A 50 Hz triangle moves 0.2 a step. After the outputs 0 and 0.2 the state already stands at
  // 0.4, which comes out once before the negative frequency leads back to 0.2.
  EXPECT_NEAR(mbi_tri(t), 0.4, 1e-15);
  EXPECT_NEAR(mbi_tri(t), 0.2, 1e-15);
  EXPECT_NEAR(up, 0.2, 1e-15);
  mbi_tri_mod(t, 0.0);
  double held = mbi_tri(t);
  EXPECT_EQ(mbi_tri(t), held);
}

TEST_F(SignalGenerators, BitSequenceSeedRule) {
  struct Case {
    uint32_t seed, shift_register;
  } cases[] = {{0, 4}, {1, 5}, {0xFFFFFFFBu, 0xFFFFFFFFu}, {0xFFFFFFFCu, 4}, {0xFFFFFFFDu, 5}, {0xFFFFFFFFu, 7}};
  // The rows fit one rule: 4 is added in 32 bits, and once more if the sum wrapped to less than 4.
  // 0xFFFFFFFB just fits and gives 0xFFFFFFFF; 0xFFFFFFFC wraps to 0 and ends at 4, the same
  // register as seed 0, so those two seeds must also give the same outputs.
  for (const Case& c : cases) {
    mbi_prbs_state* p = mbi_prbs_init(c.seed);
    mbi_noise_state* n = mbi_noise_init(c.seed);
    EXPECT_EQ(p->shift_register, c.shift_register) << std::hex << c.seed;
    EXPECT_EQ(n->shift_register, c.shift_register) << std::hex << c.seed;
  }
  EXPECT_EQ(prbs(0xFFFFFFFCu, 200), prbs(0, 200));
  EXPECT_EQ(noise(0xFFFFFFFCu, 200), noise(0, 200));
  // These seeds differ in a single bit.
  EXPECT_NE(prbs(0xC0FFEE, 200), prbs(0xC0FFFE, 200));

  // A restart replays the sequence; the filter states start from 0 again.
  mbi_noise_state* n = mbi_noise_init(77);
  Sequence first = run(n, 64, mbi_noise);
  // The 64 outputs before have moved both the shift register and the filter. The replay matches
  // only if the restart sets back the two of them.
  mbi_noise_restart(n, 77);
  EXPECT_EQ(n->s1, 0.0);
  EXPECT_EQ(run(n, 64, mbi_noise), first);
  mbi_prbs_state* p = mbi_prbs_init(77);
  Sequence bits = run(p, 64, mbi_prbs);
  mbi_prbs_restart(p, 77);
  EXPECT_EQ(run(p, 64, mbi_prbs), bits);
  for (double b : bits) EXPECT_TRUE(b == 1.0 || b == -1.0);
}

TEST_F(SignalGenerators, BlockDispatchesScalesAndRestarts) {
  // A null pointer asks the init for a new block; the second init below passes an existing one.
  mbi_siggen_state* block = nullptr;
  mbi_siggen_init(123.0, 50.0, 0.001, 9, &block);
  ASSERT_NE(block, nullptr);
  // All six generators exist whatever wave form is used, since the wave form is an argument of
  // each output call and may change between calls.
  ASSERT_TRUE(block->sine && block->square && block->sawtooth && block->noise && block->prbs && block->triangle);
  EXPECT_EQ(block->last_output, 0.0);

  // Out-of-range wave forms give 0.0 and touch nothing, not even the stored output.
  EXPECT_EQ(mbi_siggen_output(1.0, 2.0, 50.0, block), 0.0);  // sine from phase 0
  double stored = mbi_siggen_output(1.0, 2.0, 50.0, block);
  EXPECT_DOUBLE_EQ(stored, 2.0 * 0.3090169943749474);
  // A copy, so that the calls below can be shown not to have moved the sine.
  mbi_sin_state before = *block->sine;
  // The wave form is cut to a whole number: 0.99 and -0.5 become 0, 7.5 becomes 7, and neither 0
  // nor 7 is a wave form. 1e300, NaN and infinity fit no integer type, and converting them is
  // undefined in C++, so they test that the range is checked on the double.
  for (double w : {0.0, 0.99, 7.0, 7.5, -1.0, -0.5, 1e300, -1e300, std::numeric_limits<double>::quiet_NaN(),
                   std::numeric_limits<double>::infinity()}) {
    EXPECT_EQ(mbi_siggen_output(w, 2.0, 50.0, block), 0.0) << w;
    EXPECT_EQ(block->last_output, stored) << w;
  }
  EXPECT_EQ(block->sine->angle, before.angle);
  // The third value of the golden 50 Hz sine: the refused calls in between used up no step.
  EXPECT_EQ(mbi_siggen_output(1.9, 2.0, 50.0, block), 2.0 * 0.5877852522924731);  // truncated to 1

  // Scaling: noise by amplitude x 0.3125, the bit sequence by the amplitude, the
  // triangle negated (and, starting at phase pi, rising first).
  mbi_siggen_state* other = nullptr;
  mbi_siggen_init(0.0, 50.0, 0.001, 9, &other);
  // Separate states with the block's seed, 9, give the unscaled values to compare with.
  Sequence raw_noise = noise(9, 5), raw_prbs = prbs(9, 5);
  for (int i = 0; i < 5; ++i) {
    // Noise and bit sequence take turns here, yet each matches its own raw sequence: a call
    // advances only the generator it selects.
    EXPECT_EQ(mbi_siggen_output(4.0, 3.0, 50.0, other), raw_noise[i] * 3.0 * 0.3125);
    EXPECT_EQ(mbi_siggen_output(5.7, 3.0, 50.0, other), raw_prbs[i] * 3.0);
  }
  EXPECT_EQ(other->last_output, raw_prbs[4] * 3.0);
  EXPECT_EQ(mbi_siggen_output(6.0, 1.0, 50.0, other), 0.0);
  // The raw triangle from phase pi runs 0, -0.2, -0.4, so the negated output rises.
  EXPECT_NEAR(mbi_siggen_output(6.0, 1.0, 50.0, other), 0.2, 1e-15);
  EXPECT_NEAR(mbi_siggen_output(6.0, 1.0, 50.0, other), 0.4, 1e-15);
  EXPECT_EQ(mbi_siggen_output(3.0, 1.0, 50.0, other), 1.0);  // sawtooth from phase pi
  EXPECT_NEAR(mbi_siggen_output(3.0, 1.0, 50.0, other), 0.9, 1e-15);
  EXPECT_EQ(mbi_siggen_output(2.0, 1.0, 50.0, other), -1.0);  // square from phase 0

  // A second init restarts every generator in place and keeps the stored output.
  mbi_siggen_state* same = other;
  // The last call was the square wave with amplitude 1, so this is -1.0, a value that a cleared
  // field would not hold.
  double kept = other->last_output;
  mbi_siggen_init(0.0, 50.0, 0.001, 9, &other);
  EXPECT_EQ(other, same);
  EXPECT_EQ(other->last_output, kept);
  // Triangle and noise had moved on by three and five outputs; both give their first value again.
  EXPECT_EQ(mbi_siggen_output(6.0, 1.0, 50.0, other), 0.0);
  EXPECT_EQ(mbi_siggen_output(4.0, 3.0, 50.0, other), raw_noise[0] * 3.0 * 0.3125);
  EXPECT_EQ(mbi_siggen_output(1.0, 1.0, 50.0, other), 0.0);
}

}  // namespace

// Rational arithmetic and rescaling, checked against 128-bit and brute-force references.
#include "util/rational.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <random>

namespace {

// Half the magnitude of INT64_MIN, so INT64_MIN / 2 is exactly -P62. It is also far wider than 31
// bits, which pushes rows using it off the small-operand path.
constexpr int64_t P62 = int64_t{1} << 62;

// One row asks for a * b / c rounded by rnd and expects exactly want.
struct RescaleCase {
    int64_t a, b, c;
    AVRoundMode rnd;
    int64_t want;
};

// Each quotient is checked where the modes part. -7/2 is -3.5: down gives -4, up gives -3, and
// nearest takes the tie away from zero to -4. INT64_MIN / 3 ends in .67, so down and up must
// differ by one in the last digit.
TEST(Rescale, RoundingModesAndPaths) {
    const RescaleCase cases[] = {
        // Negative values round in the mirrored direction.
        {-7, 1, 2, ROUND_DOWN, -4},
        {-7, 1, 2, ROUND_UP, -3},
        {-7, 1, 2, ROUND_NEAREST, -4},
        {-7, 1, 2, ROUND_TOWARD_ZERO, -3},
        {-7, 1, 2, ROUND_AWAY_FROM_ZERO, -4},
        {7, 1, 2, ROUND_DOWN, 3},
        {7, 1, 2, ROUND_UP, 4},
        {7, 1, 2, ROUND_NEAREST, 4},
        {7, 1, 2, ROUND_TOWARD_ZERO, 3},
        {7, 1, 2, ROUND_AWAY_FROM_ZERO, 4},
        {-5, 1, 3, ROUND_NEAREST, -2},
        {-4, 1, 3, ROUND_NEAREST, -1},
        {6, 1, 3, ROUND_AWAY_FROM_ZERO, 2},   // exact: no rounding up
        {0, 5, 7, ROUND_UP, 0},
        // The 128-bit path and the split form of the 31-bit path.
        {P62, int64_t{1} << 40, int64_t{1} << 40, ROUND_NEAREST, P62},
        {P62, 3, 3, ROUND_NEAREST, P62},
        {-P62, 3, 3, ROUND_NEAREST, -P62},
        {INT64_MAX, INT64_MAX, INT64_MAX, ROUND_NEAREST, INT64_MAX},
        {INT64_MAX, 1, 2, ROUND_UP, int64_t{1} << 62},
        {INT64_MAX - 1, INT64_MAX, INT64_MAX - 1, ROUND_DOWN, INT64_MAX},
        // The most negative value is a valid input: its magnitude is handled unsigned.
        {INT64_MIN, 1, 1, ROUND_NEAREST, INT64_MIN},
        {INT64_MIN, 1, 2, ROUND_NEAREST, -P62},
        {INT64_MIN, 3, 3, ROUND_DOWN, INT64_MIN},
        {INT64_MIN, int64_t{1} << 40, int64_t{1} << 41, ROUND_NEAREST, -P62},
        {INT64_MIN, 1, 3, ROUND_DOWN, -3074457345618258603},
        {INT64_MIN, 1, 3, ROUND_UP, -3074457345618258602},
    };
    for (const RescaleCase& k : cases)
        EXPECT_EQ(av_rescale_rnd(k.a, k.b, k.c, k.rnd), k.want)
            << k.a << "*" << k.b << "/" << k.c << " mode " << k.rnd;
}

// INT64_MIN doubles as the error value for a negative b, a c of zero or less, or an unknown mode.
// It is also the correct answer for INT64_MIN * 1 / 1, so a caller cannot tell an error from the
// result alone.
TEST(Rescale, InvalidArgumentsGiveMostNegative) {
    EXPECT_EQ(av_rescale_rnd(1, -1, 1, ROUND_NEAREST), INT64_MIN);
    EXPECT_EQ(av_rescale_rnd(1, 1, 0, ROUND_NEAREST), INT64_MIN);
    EXPECT_EQ(av_rescale_rnd(1, 1, -3, ROUND_NEAREST), INT64_MIN);
    EXPECT_EQ(av_rescale_rnd(1, 1, 1, static_cast<AVRoundMode>(4)), INT64_MIN);
    EXPECT_EQ(av_rescale_rnd(1, 1, 1, static_cast<AVRoundMode>(6)), INT64_MIN);
    EXPECT_EQ(av_rescale_rnd(1, 1, 1, static_cast<AVRoundMode>(-1)), INT64_MIN);
    EXPECT_EQ(av_rescale_q(1, AVRatio{1, 0}, AVRatio{1, 25}), INT64_MIN);   // unset time base
}

// A value counts ticks of the first base and comes back in ticks of the second: 3 ticks of 1/25 s
// are 0.12 s, which is 10800 ticks of 1/90000 s.
TEST(Rescale, TimeBases) {
    EXPECT_EQ(av_rescale_q(90000, AVRatio{1, 90000}, AVRatio{1, 1000000}), 1000000);
    EXPECT_EQ(av_rescale_q(3, AVRatio{1, 25}, AVRatio{1, 90000}), 10800);
    EXPECT_EQ(av_rescale_q(1001, AVRatio{1001, 30000}, AVRatio{1, 90000}), 3006003);
    EXPECT_EQ(av_rescale_q(-1, AVRatio{1, 3}, AVRatio{1, 2}), -1);   // -2/3 rounds to -1
    // The factors cancel, yet the product needs about 93 bits. P62 + 1 is odd, so a detour through
    // double would lose the final 1.
    EXPECT_EQ(av_rescale(P62 + 1, INT32_MAX, INT32_MAX), P62 + 1);
}

#ifdef __SIZEOF_INT128__
using i128 = __int128;

// Rounds the exact quotient directly from its sign and remainder.
i128 reference_rescale(int64_t a, int64_t b, int64_t c, int rnd) {
    // Widening a before the multiplication matters, since a 64-bit product could overflow first.
    // Two 64-bit factors always fit in 128 bits.
    const i128 p = static_cast<i128>(a) * b;
    i128 q = p / c, r = p % c;   // truncated toward zero
    // An exact quotient leaves before the mode is looked at, otherwise rounding away from zero
    // would turn 6/3 into 3.
    if (r == 0)
        return q;
    // The sign comes from the product because q may already be zero: -1/3 truncates to 0, yet
    // rounding down must give -1. This relies on c being positive, as it is in the calls below.
    const bool neg = p < 0;
    const i128 twice = (r < 0 ? -r : r) * 2;
    switch (rnd) {
    case ROUND_TOWARD_ZERO: return q;
    case ROUND_AWAY_FROM_ZERO: return neg ? q - 1 : q + 1;
    case ROUND_DOWN: return neg ? q - 1 : q;
    case ROUND_UP: return neg ? q : q + 1;
    // Nearest compares twice the remainder with c, which avoids halving an odd c. For -7/2 the
    // remainder is -1, twice is 2, and 2 >= 2 moves -3 to -4, so ties go away from zero.
    default: return twice >= c ? (neg ? q - 1 : q + 1) : q;
    }
}

// The fixed seed makes a failing triple reproducible, and the message prints its operands and
// mode.
TEST(Rescale, RandomAgainstInt128) {
    std::mt19937_64 rng(1234);
    const AVRoundMode modes[] = {ROUND_TOWARD_ZERO, ROUND_AWAY_FROM_ZERO, ROUND_DOWN, ROUND_UP,
                                 ROUND_NEAREST};
    // Random bit widths exercise the 31-bit, split and 128-bit paths alike.
    auto pick = [&](int max_bits) -> int64_t {
        // The width is drawn first, so small numbers are as likely as huge ones. With bits = 3 the
        // shift by 61 leaves 0 to 7. Zero bits needs its own branch because shifting a 64-bit
        // value by 64 is undefined.
        const int bits = static_cast<int>(rng() % (max_bits + 1));
        return bits == 0 ? 0 : static_cast<int64_t>(rng() >> (64 - bits));
    };
    int checked = 0;
    for (int i = 0; i < 200000; i++) {
        int64_t a = pick(63);
        // The sign is varied for a alone, since b must not be negative and c must be positive.
        // pick(63) stops at INT64_MAX, so the negation cannot overflow, and INT64_MIN has to be
        // covered separately after the loop.
        if (rng() & 1)
            a = -a;
        const int64_t b = pick(63);
        int64_t c = pick(63);
        if (c == 0)
            c = 1;
        const AVRoundMode rnd = modes[rng() % 5];
        const i128 want = reference_rescale(a, b, c, rnd);
        // A quotient too wide for the return type has no expected value here, such as two 60-bit
        // factors over 1, so the triple is dropped.
        if (want < INT64_MIN || want > INT64_MAX)
            continue;
        ASSERT_EQ(av_rescale_rnd(a, b, c, rnd), static_cast<int64_t>(want))
            << a << "*" << b << "/" << c << " mode " << rnd;
        checked++;
    }
    // Guards against a run that drops so many triples that it proves little: more than half must
    // have been compared.
    EXPECT_GT(checked, 100000);
    for (const AVRoundMode rnd : modes)
        for (int64_t c : {int64_t{1}, int64_t{3}, INT64_MAX, int64_t{1} << 31})
            EXPECT_EQ(av_rescale_rnd(INT64_MIN, 1, c, rnd),
                      static_cast<int64_t>(reference_rescale(INT64_MIN, 1, c, rnd)));
}
#endif

// A zero operand returns the other one, which ends Euclid's loop. With negative operands the sign
// depends on the order of remainders, so two of the checks compare magnitudes.
TEST(Gcd, EuclidAndExtremes) {
    EXPECT_EQ(tq_gcd(12, 18), 6);
    EXPECT_EQ(tq_gcd(7, 0), 7);
    EXPECT_EQ(tq_gcd(0, 9), 9);
    EXPECT_EQ(tq_gcd(17, 5), 1);
    EXPECT_EQ(std::llabs(tq_gcd(-12, 18)), 6);
    EXPECT_EQ(tq_gcd(INT64_MIN, -1), -1);   // would trap with a plain %
    EXPECT_EQ(std::llabs(tq_gcd(INT64_MIN, 6)), 2);
}

// The input is n/d with both result terms limited to max. exact is 1 when the result equals the
// input and 0 when it had to be approximated.
struct ReduceCase {
    int64_t n, d, max;
    int num, den, exact;
};

// 30000/1001 has the convergents 29/1, 30/1 and 989/33, and the next one, 2008/67, passes the
// limit of 1000, so 989/33 is expected as inexact. A negative denominator hands its sign to the
// numerator, and 7/0 becomes 1/0.
TEST(Reduce, Examples) {
    const ReduceCase cases[] = {
        {30000, 1001, 1000, 989, 33, 0},
        {50, 100, 255, 1, 2, 1},
        {3, -6, 100, -1, 2, 1},
        {-3, -6, 100, 1, 2, 1},
        {0, 5, 10, 0, 1, 1},
        {0, 0, 10, 0, 0, 1},
        {7, 0, 10, 1, 0, 1},
        {1000000, 1, 1000, 1000, 1, 0},   // saturates at max/1
        {1, 1000000, 1000, 0, 1, 0},
        {INT64_MAX, 1, INT32_MAX, INT32_MAX, 1, 0},
        {INT64_MIN, 1, INT32_MAX, -INT32_MAX, 1, 0},
        {INT64_MIN, INT64_MIN, 10, 1, 1, 1},
        {1, INT64_MIN, 10, 0, 1, 0},
        {INT64_MIN, 2, 1000, -1000, 1, 0},
        // Degenerate limits: above the int range is clamped, below 1 acts as 1.
        {int64_t{5} << 40, 1, int64_t{1} << 40, INT32_MAX, 1, 0},
        {3, 2, 0, 1, 1, 0},
        {3, 2, -5, 1, 1, 0},
    };
    for (const ReduceCase& k : cases) {
        // Both outputs start at a number that no row expects, so a result that was left unwritten
        // shows up as a mismatch.
        int num = 12345, den = 12345;
        const int exact = av_reduce(&num, &den, k.n, k.d, k.max);
        EXPECT_EQ(num, k.num) << k.n << "/" << k.d << " max " << k.max;
        EXPECT_EQ(den, k.den) << k.n << "/" << k.d << " max " << k.max;
        EXPECT_EQ(exact, k.exact) << k.n << "/" << k.d << " max " << k.max;
    }
}

// |n/d - p/q| compared exactly as |n*q - p*d| / (d*q); all terms stay small.
bool closer_or_equal(int64_t n, int64_t d, int64_t p1, int64_t q1, int64_t p2, int64_t q2) {
    // Both errors share the divisor d, so multiplying each by the other fraction's denominator is
    // enough. For 3/2, the candidates 1/1 and 2/1 both give 1, and a tie counts as true.
    const long double e1 = std::fabs(static_cast<long double>(n * q1 - p1 * d)) * q2;
    const long double e2 = std::fabs(static_cast<long double>(n * q2 - p2 * d)) * q1;
    return e1 <= e2;
}

// With max at most 40, trying each p/q is cheap. Ties are accepted because two fractions can lie
// equally far from n/d.
TEST(Reduce, ClosestFractionAgainstBruteForce) {
    std::mt19937 rng(99);
    for (int i = 0; i < 3000; i++) {
        const int64_t max = 1 + rng() % 40;
        const int64_t n = rng() % 5000, d = 1 + rng() % 5000;
        int num, den;
        av_reduce(&num, &den, n, d, max);
        ASSERT_LE(num, max);
        ASSERT_LE(den, max);
        // The comparison below multiplies by den, so a zero or negative value would make its
        // inequality meaningless.
        ASSERT_GT(den, 0);
        for (int64_t q = 1; q <= max; q++)
            for (int64_t p = 0; p <= max; p++)
                ASSERT_TRUE(closer_or_equal(n, d, num, den, p, q))
                    << n << "/" << d << " max " << max << ": got " << num << "/" << den
                    << " but " << p << "/" << q << " is closer";
    }
}

// 29.97 has no exact binary form, so the conversion must find 2997/100 and not the fraction that
// the double really holds. NaN and the infinities map to 0/0, 1/0 and -1/0, while large finite
// values saturate at max/1.
TEST(D2q, ValuesAndSpecialInputs) {
    struct Case {
        double x;
        int max, num, den;
    } const cases[] = {
        {29.97, 1001000, 2997, 100},
        {0.0, 255, 0, 1},
        {-0.0, 255, 0, 1},
        {0.5, 255, 1, 2},
        {-0.25, 255, -1, 4},
        {25.0, 1001000, 25, 1},
        {M_PI, 1000, 355, 113},
        {30000.0 / 1001.0, 1001000, 30000, 1001},
        {1e300, 1000, 1000, 1},
        {-1e300, 1000, -1000, 1},
        {std::ldexp(1.0, 62), 100, 100, 1},
        {std::ldexp(1.0, 70), INT32_MAX, INT32_MAX, 1},
        {NAN, 100, 0, 0},
        {INFINITY, 100, 1, 0},
        {-INFINITY, 100, -1, 0},
    };
    for (const Case& k : cases) {
        const AVRatio q = av_d2q(k.x, k.max);
        EXPECT_EQ(q.num, k.num) << k.x;
        EXPECT_EQ(q.den, k.den) << k.x;
    }
}

TEST(RatioArithmetic, ExactAndReduced) {
    // Comparing the fields and not the value also proves reduction: 2/12 would fail where 1/6 is
    // expected.
    auto eq = [](AVRatio a, int n, int d) { return a.num == n && a.den == d; };
    EXPECT_TRUE(eq(av_add_q({1, 2}, {1, 3}), 5, 6));
    EXPECT_TRUE(eq(av_sub_q({1, 2}, {1, 3}), 1, 6));
    EXPECT_TRUE(eq(av_sub_q({1, 3}, {1, 2}), -1, 6));
    EXPECT_TRUE(eq(av_mul_q({2, 3}, {9, 4}), 3, 2));
    EXPECT_TRUE(eq(av_div_q({2, 3}, {4, 9}), 3, 2));
    EXPECT_TRUE(eq(av_div_q({1, 25}, {-1, 2}), -2, 25));
    EXPECT_TRUE(eq(av_mul_q({1001, 30000}, {30000, 1001}), 1, 1));
    // Products near 2^62 and a sum that would overflow 64 bits.
    const AVRatio big = av_add_q({INT32_MIN, INT32_MIN}, {INT32_MIN, INT32_MIN});
    // Each operand equals 1, but each cross product is 2^62, and their sum 2^63 is one more than
    // int64_t holds.
    EXPECT_EQ(big.num, 2);
    EXPECT_EQ(big.den, 1);
    const AVRatio m = av_mul_q({INT32_MIN, 1}, {INT32_MIN, 1});
    EXPECT_EQ(m.num, INT32_MAX);   // 2^62 saturates at the largest term
    EXPECT_EQ(m.den, 1);
}

// A result of 0 does not prove equality: 0/0 against 1/2 also gives 0. Infinities of the same sign
// compare equal whatever their numerators, and a negative denominator flips the order.
TEST(RatioCompare, OrderSignsAndInfinities) {
    struct Case {
        AVRatio a, b;
        int want;
    } const cases[] = {
        {{1, 2}, {1, 3}, 1},
        {{1, 3}, {1, 2}, -1},
        {{2, 4}, {1, 2}, 0},
        {{1, -2}, {1, 3}, -1},
        {{-1, -2}, {1, 3}, 1},
        {{1, 0}, {1000, 1}, 1},
        {{-1, 0}, {-1000, 1}, -1},
        {{1, 0}, {2, -3}, 1},
        {{-1, 0}, {1, 0}, -1},
        {{1, 0}, {5, 0}, 0},
        {{0, 0}, {1, 2}, 0},
        {{INT32_MAX, 1}, {INT32_MIN, 1}, 1},
        // -(1 + 2^-31 roughly) against -(1 - 2^-31): the products are near 2^62.
        {{INT32_MIN, INT32_MAX}, {INT32_MAX, INT32_MIN}, -1},
        {{INT32_MAX, INT32_MIN}, {INT32_MIN, INT32_MAX}, 1},
    };
    for (size_t i = 0; i < std::size(cases); i++)
        EXPECT_EQ(av_cmp_q(cases[i].a, cases[i].b), cases[i].want) << "case " << i;
}

}  // namespace

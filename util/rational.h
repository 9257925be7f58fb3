#pragma once
// Exact rational numbers and timestamp rescaling.
#include <cstdint>

// A rational number. A time base is the duration of one tick in seconds.
// A denominator of 0 means "unset".
struct AVRatio {
    int32_t num;
    int32_t den;
};

enum AVRoundMode : int {
    ROUND_TOWARD_ZERO = 0,
    ROUND_AWAY_FROM_ZERO = 1,
    ROUND_DOWN = 2,      // toward minus infinity
    ROUND_UP = 3,        // toward plus infinity
    ROUND_NEAREST = 5,   // halves away from zero
};

// The most negative 64-bit value: an unknown timestamp.
inline constexpr int64_t NO_TIMESTAMP = INT64_MIN;
inline constexpr int64_t TIME_BASE_US = 1000000;
inline constexpr AVRatio TIME_BASE_US_Q = {1, 1000000};

// a*b/c rounded by rnd, exact for every representable result. b must be
// non-negative and c positive; other arguments return INT64_MIN.
int64_t av_rescale_rnd(int64_t a, int64_t b, int64_t c, AVRoundMode rnd);
int64_t av_rescale(int64_t a, int64_t b, int64_t c);
// Converts a timestamp from time base bq to time base cq (nearest).
int64_t av_rescale_q(int64_t a, AVRatio bq, AVRatio cq);

int64_t tq_gcd(int64_t a, int64_t b);
// Reduces n/d to the closest fraction with both terms at most max; returns 1 if exact.
int av_reduce(int* dst_num, int* dst_den, int64_t num, int64_t den, int64_t max);
AVRatio av_d2q(double x, int max);

AVRatio av_add_q(AVRatio b, AVRatio c);
AVRatio av_sub_q(AVRatio b, AVRatio c);
AVRatio av_mul_q(AVRatio b, AVRatio c);
AVRatio av_div_q(AVRatio b, AVRatio c);

inline double av_q2d(AVRatio a) { return a.num / (double)a.den; }
// -1, 0 or 1 as a < b, a == b, a > b (0 also when either is 0/0 or both undefined).
int av_cmp_q(AVRatio a, AVRatio b);

// Exact rational arithmetic and timestamp rescaling.
//
// Everything is done on unsigned magnitudes so that no input, including
// INT64_MIN, can overflow a signed intermediate.
#include "util/rational.h"

#include <algorithm>
#include <climits>
#include <cmath>

namespace {

// An unsigned 128-bit value as two halves; the 32-bit build has no __int128.
struct U128 {
    uint64_t hi;
    uint64_t lo;
};

U128 mul_64x64(uint64_t a, uint64_t b) {
    const uint64_t a0 = a & 0xFFFFFFFFu, a1 = a >> 32;
    const uint64_t b0 = b & 0xFFFFFFFFu, b1 = b >> 32;
    const uint64_t p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
    // The middle column collects three 32-bit quantities, so it cannot overflow 64 bits.
    const uint64_t mid = (p00 >> 32) + (p01 & 0xFFFFFFFFu) + (p10 & 0xFFFFFFFFu);
    return {p11 + (p01 >> 32) + (p10 >> 32) + (mid >> 32), (mid << 32) | (p00 & 0xFFFFFFFFu)};
}

bool less_128(U128 a, U128 b) { return a.hi < b.hi || (a.hi == b.hi && a.lo < b.lo); }

// Low 64 bits of (hi:lo) / c, c > 0. Reducing the high word first keeps the
// running remainder below c, so the doubling step never overflows.
uint64_t div_128_by_64(U128 n, uint64_t c) {
    uint64_t rem = n.hi % c;
    uint64_t q = 0;
    for (int i = 63; i >= 0; i--) {
        const bool carry = rem >> 63;
        rem = (rem << 1) | ((n.lo >> i) & 1);
        q <<= 1;
        if (carry || rem >= c) {
            rem -= c;
            q |= 1;
        }
    }
    return q;
}

// a * b / c for a non-negative magnitude a, with the addend already chosen.
uint64_t rescale_magnitude(uint64_t a, uint64_t b, uint64_t c, uint64_t r) {
    if (b <= INT32_MAX && c <= INT32_MAX) {
        if (a <= INT32_MAX)
            return (a * b + r) / c;
        return a / c * b + ((a % c) * b + r) / c;
    }
    U128 p = mul_64x64(a, b);
    const uint64_t lo = p.lo + r;
    p.hi += lo < p.lo;
    p.lo = lo;
    return div_128_by_64(p, c);
}

uint64_t magnitude(int64_t v) { return v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v); }

}  // namespace

int64_t av_rescale_rnd(int64_t a, int64_t b, int64_t c, AVRoundMode rnd) {
    if (b < 0 || c <= 0 || rnd < ROUND_TOWARD_ZERO || rnd > ROUND_NEAREST || rnd == 4)
        return INT64_MIN;

    int mode = rnd;
    const bool negative = a < 0;
    if (negative) {
        // Rounding a negated value down is rounding the original up.
        if (mode == ROUND_DOWN)
            mode = ROUND_UP;
        else if (mode == ROUND_UP)
            mode = ROUND_DOWN;
    }
    const uint64_t uc = static_cast<uint64_t>(c);
    uint64_t r = 0;
    if (mode == ROUND_NEAREST)
        r = uc / 2;
    else if (mode == ROUND_AWAY_FROM_ZERO || mode == ROUND_UP)
        r = uc - 1;

    const uint64_t q = rescale_magnitude(magnitude(a), static_cast<uint64_t>(b), uc, r);
    // Results outside the 64-bit range keep their low 64 bits, as two's complement.
    return static_cast<int64_t>(negative ? 0 - q : q);
}

int64_t av_rescale(int64_t a, int64_t b, int64_t c) { return av_rescale_rnd(a, b, c, ROUND_NEAREST); }

int64_t av_rescale_q(int64_t a, AVRatio bq, AVRatio cq) {
    const int64_t b = static_cast<int64_t>(bq.num) * cq.den;
    const int64_t c = static_cast<int64_t>(cq.num) * bq.den;
    return av_rescale_rnd(a, b, c, ROUND_NEAREST);
}

int64_t tq_gcd(int64_t a, int64_t b) {
    while (b) {
        // INT64_MIN % -1 is undefined, although its value is plainly 0.
        const int64_t t = b == -1 ? 0 : a % b;
        a = b;
        b = t;
    }
    return a;
}

int av_reduce(int* dst_num, int* dst_den, int64_t num, int64_t den, int64_t max) {
    // The results are ints, and a limit below 1 admits no fraction but 0/0.
    const uint64_t lim = max < 1 ? 1 : max > INT32_MAX ? INT32_MAX : static_cast<uint64_t>(max);
    const bool sign = (num < 0) != (den < 0);
    uint64_t n = magnitude(num), d = magnitude(den);

    uint64_t g = n, t = d;
    while (t) {
        const uint64_t u = g % t;
        g = t;
        t = u;
    }
    if (g) {
        n /= g;
        d /= g;
    }

    uint64_t a0n = 0, a0d = 1, a1n = 1, a1d = 0;
    if (n <= lim && d <= lim) {
        a1n = n;
        a1d = d;
        d = 0;
    } else {
        while (d) {
            const uint64_t x = n / d;
            // Both terms of x*a1 + a0 stay within lim exactly when x is at most these
            // bounds; comparing quotients avoids forming a product that could overflow.
            const uint64_t xn = a1n ? (lim - a0n) / a1n : UINT64_MAX;
            const uint64_t xd = a1d ? (lim - a0d) / a1d : UINT64_MAX;
            if (x > xn || x > xd) {
                const uint64_t xs = xn < xd ? xn : xd;
                // Take the semi-convergent only when it lies closer than a1:
                // d * (2*xs*a1d + a0d) > n * a1d, evaluated in 128 bits.
                if (less_128(mul_64x64(n, a1d), mul_64x64(d, 2 * xs * a1d + a0d))) {
                    a1n = xs * a1n + a0n;
                    a1d = xs * a1d + a0d;
                }
                break;
            }
            const uint64_t nn = x * a1n + a0n, nd = x * a1d + a0d;
            a0n = a1n;
            a0d = a1d;
            a1n = nn;
            a1d = nd;
            const uint64_t rem = n % d;
            n = d;
            d = rem;
        }
    }
    const int out_num = static_cast<int>(a1n);
    *dst_num = sign ? -out_num : out_num;
    *dst_den = static_cast<int>(a1d);
    return d == 0;
}

AVRatio av_d2q(double x, int max) {
    AVRatio q;
    if (std::isnan(x))
        return {0, 0};
    if (std::isinf(x))
        return {x < 0 ? -1 : 1, 0};
    const int e = std::max(static_cast<int>(std::log(std::fabs(x) + 1e-20) / M_LN2), 0);
    if (e > 61) {
        // Too large for the 2^61 scaling; every such value saturates at max/1.
        av_reduce(&q.num, &q.den, x < 0 ? -INT64_MAX : INT64_MAX, 1, max);
        return q;
    }
    const int64_t den = int64_t{1} << (61 - e);
    av_reduce(&q.num, &q.den, static_cast<int64_t>(x * static_cast<double>(den) + 0.5), den, max);
    return q;
}

namespace {

// Reduces (p1 + p2) / den. Each product is at most 2^62 in magnitude, so only
// their sum can overflow; then all terms are halved, an error far below the
// 31-bit precision that is kept anyway.
AVRatio reduce_sum(int64_t p1, int64_t p2, int64_t den) {
    AVRatio q;
    int64_t sum;
    if (__builtin_add_overflow(p1, p2, &sum)) {
        sum = (p1 >> 1) + (p2 >> 1);
        den >>= 1;
    }
    av_reduce(&q.num, &q.den, sum, den, INT32_MAX);
    return q;
}

}  // namespace

AVRatio av_mul_q(AVRatio b, AVRatio c) {
    AVRatio q;
    av_reduce(&q.num, &q.den, static_cast<int64_t>(b.num) * c.num, static_cast<int64_t>(b.den) * c.den,
              INT32_MAX);
    return q;
}

AVRatio av_div_q(AVRatio b, AVRatio c) {
    AVRatio q;
    av_reduce(&q.num, &q.den, static_cast<int64_t>(b.num) * c.den, static_cast<int64_t>(b.den) * c.num,
              INT32_MAX);
    return q;
}

AVRatio av_add_q(AVRatio b, AVRatio c) {
    return reduce_sum(static_cast<int64_t>(b.num) * c.den, static_cast<int64_t>(c.num) * b.den,
                      static_cast<int64_t>(b.den) * c.den);
}

AVRatio av_sub_q(AVRatio b, AVRatio c) {
    return reduce_sum(static_cast<int64_t>(b.num) * c.den, -(static_cast<int64_t>(c.num) * b.den),
                      static_cast<int64_t>(b.den) * c.den);
}

int av_cmp_q(AVRatio a, AVRatio b) {
    const int64_t p = static_cast<int64_t>(a.num) * b.den;
    const int64_t q = static_cast<int64_t>(b.num) * a.den;
    if (p != q) {
        const int c = p < q ? -1 : 1;
        // Cross-multiplying by a negative denominator reverses the order.
        return (a.den < 0) != (b.den < 0) ? -c : c;
    }
    if (a.den && b.den)
        return 0;
    // Both infinite (or one of them 0/0): infinities compare by sign.
    if (a.num && b.num)
        return (a.num < 0 ? -1 : 0) - (b.num < 0 ? -1 : 0);
    return 0;
}

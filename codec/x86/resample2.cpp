// The resampler's filter row product with SSE2; the same 32-bit sums as the portable loop.
#if defined(__x86_64__) || defined(__i386__)

#include <emmintrin.h>

#include "codec/resample.h"
#include "util/cpu.h"

namespace {

// pmaddwd pairs adjacent products; every partial sum is a sum over a subset of one row,
// so the row bound that allows a 32-bit accumulator covers each lane as well.
[[gnu::target("sse2")]] int32_t dot_sse2(const int16_t* src, const int16_t* f,
                                         int taps) noexcept {
    __m128i acc = _mm_setzero_si128();
    int i = 0;
    for (; i + 8 <= taps; i += 8) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(f + i));
        acc = _mm_add_epi32(acc, _mm_madd_epi16(a, b));
    }
    acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, _MM_SHUFFLE(1, 0, 3, 2)));
    acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, _MM_SHUFFLE(2, 3, 0, 1)));
    int32_t sum = _mm_cvtsi128_si32(acc);
    for (; i < taps; i++)
        sum += src[i] * f[i];
    return sum;
}

}  // namespace

ResampleDotFn tq_resample_dot_x86(unsigned cpu) noexcept
{
    return cpu & CPU_FLAG_SSE2 ? dot_sse2 : nullptr;
}

#endif

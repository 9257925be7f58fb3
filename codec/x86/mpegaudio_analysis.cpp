// The layer II analysis window with SSE2; the same sums as tq_mpa_window_c.
#if defined(__i386__) || defined(__x86_64__)

#include <emmintrin.h>

#include "codec/mpegaudio_enc.h"
#include "codec/mpegaudio_enc_tables.h"
#include "util/cpu.h"

namespace {

// Two taps at a time: interleaving the inputs of taps j and j + 1 lets one
// multiply-add form both products of an output and their sum.
[[gnu::target("sse2")]] void window_sse2(const int16_t* x, int32_t t[64]) {
    const __m128i* w = reinterpret_cast<const __m128i*>(tq_mpa_enc_tables().window_pairs);
    for (int b = 0; b < 8; b++) {
        __m128i lo = _mm_setzero_si128();
        __m128i hi = _mm_setzero_si128();
        for (int p = 0; p < 4; p++) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + 8 * b + 128 * p));
            const __m128i c =
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + 8 * b + 128 * p + 64));
            lo = _mm_add_epi32(lo, _mm_madd_epi16(_mm_unpacklo_epi16(a, c), w[2 * (b * 4 + p)]));
            hi = _mm_add_epi32(hi,
                               _mm_madd_epi16(_mm_unpackhi_epi16(a, c), w[2 * (b * 4 + p) + 1]));
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(t + 8 * b), lo);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(t + 8 * b + 4), hi);
    }
}

}  // namespace

MpaWindowFn tq_mpa_window_x86(unsigned cpu) { return cpu & CPU_FLAG_SSE2 ? window_sse2 : nullptr; }

#endif

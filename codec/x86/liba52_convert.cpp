// liba52's float blocks as 16-bit samples with SSE2: eight samples of a channel at a time by
// integer arithmetic on the floats' bit patterns and a saturating pack, then interleaved by
// shuffles for stereo and 5.1, each giving the portable conversion's samples exactly.
#if defined(__x86_64__) || defined(__i386__)

#include <emmintrin.h>

#include "codec/liba52_convert.h"
#include "util/cpu.h"

namespace {

constexpr int N = A52_BLOCK_SAMPLES;

// Four samples as 32-bit values that saturate to the right 16-bit ones. A float with its sign
// bit set lies below every sample: x | (x >> 31) makes it -1, so that the subtraction
// cannot wrap around to a large positive value.
[[gnu::target("sse2"), gnu::always_inline]] inline __m128i lanes(const float* p) {
    const __m128i x = _mm_castps_si128(_mm_loadu_ps(p));
    return _mm_sub_epi32(_mm_or_si128(x, _mm_srai_epi32(x, 31)), _mm_set1_epi32(0x43C00000));
}

[[gnu::target("sse2"), gnu::always_inline]] inline __m128i eight(const float* p) {
    return _mm_packs_epi32(lanes(p), lanes(p + 4));
}

[[gnu::target("sse2"), gnu::always_inline]] inline void store(int16_t* out, __m128i v) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
}

// Four units of p, q and r (each a pair of 16-bit samples) as p0 q0 r0 p1 q1 r1 ... in three
// stores.
[[gnu::target("sse2"), gnu::always_inline]] inline void interleave3(int16_t* out, __m128i p,
                                                                    __m128i q, __m128i r) {
    const __m128 pq_lo = _mm_castsi128_ps(_mm_unpacklo_epi32(p, q));  // p0 q0 p1 q1
    const __m128 rp_lo = _mm_castsi128_ps(_mm_unpacklo_epi32(r, p));  // r0 p0 r1 p1
    const __m128 qr_lo = _mm_castsi128_ps(_mm_unpacklo_epi32(q, r));  // q0 r0 q1 r1
    const __m128 pq_hi = _mm_castsi128_ps(_mm_unpackhi_epi32(p, q));  // p2 q2 p3 q3
    const __m128 rp_hi = _mm_castsi128_ps(_mm_unpackhi_epi32(r, p));  // r2 p2 r3 p3
    const __m128 qr_hi = _mm_castsi128_ps(_mm_unpackhi_epi32(q, r));  // q2 r2 q3 r3
    store(out, _mm_castps_si128(_mm_shuffle_ps(pq_lo, rp_lo, _MM_SHUFFLE(3, 0, 1, 0))));
    store(out + 8, _mm_castps_si128(_mm_shuffle_ps(qr_lo, pq_hi, _MM_SHUFFLE(1, 0, 3, 2))));
    store(out + 16, _mm_castps_si128(_mm_shuffle_ps(rp_hi, qr_hi, _MM_SHUFFLE(3, 2, 3, 0))));
}

[[gnu::target("sse2")]] void block_to_s16_sse2(int16_t* out, const float* in, int channels,
                                               int produced) {
    const int live = produced < channels ? produced : channels;
    if (channels == 1 && live == 1) {
        for (int k = 0; k < N; k += 8)
            store(out + k, eight(in + k));
        return;
    }
    if (channels == 2 && live == 2) {
        for (int k = 0; k < N; k += 8) {
            const __m128i l = eight(in + k), r = eight(in + N + k);
            store(out + 2 * k, _mm_unpacklo_epi16(l, r));
            store(out + 2 * k + 8, _mm_unpackhi_epi16(l, r));
        }
        return;
    }
    if (channels == 6 && live == 6) {
        for (int k = 0; k < N; k += 8) {
            const __m128i a = eight(in + k), b = eight(in + N + k), c = eight(in + 2 * N + k);
            const __m128i d = eight(in + 3 * N + k), e = eight(in + 4 * N + k);
            const __m128i f = eight(in + 5 * N + k);
            int16_t* o = out + 6 * k;
            interleave3(o, _mm_unpacklo_epi16(a, b), _mm_unpacklo_epi16(c, d),
                        _mm_unpacklo_epi16(e, f));
            interleave3(o + 24, _mm_unpackhi_epi16(a, b), _mm_unpackhi_epi16(c, d),
                        _mm_unpackhi_epi16(e, f));
        }
        return;
    }
    // Other layouts are rare: each channel is converted eight samples at a time and spread
    // into its places.
    for (int c = 0; c < channels; c++) {
        alignas(16) int16_t v[8];
        for (int k = 0; k < N; k += 8) {
            store(v, c < live ? eight(in + c * N + k) : _mm_setzero_si128());
            for (int j = 0; j < 8; j++)
                out[(k + j) * channels + c] = v[j];
        }
    }
}

}  // namespace

A52BlockToS16Fn tq_a52_block_to_s16_x86(unsigned cpu) noexcept {
    return (cpu & CPU_FLAG_SSE2) ? block_to_s16_sse2 : nullptr;
}

#endif

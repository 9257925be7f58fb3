// The YUV to RGB rows with SSE2: the same fixed-point sums as the portable converters.
#if defined(__x86_64__) || defined(__i386__)

#include <emmintrin.h>

#include "codec/imgconvert_rgb.h"
#include "util/cpu.h"

namespace {

// Two 16-bit factors side by side, for _mm_madd_epi16 over (a, b) pairs.
[[gnu::target("sse2"), gnu::always_inline]] inline __m128i factor_pair(int lo, int hi) {
    // The mask on lo matters for negative factors: the sign bits of -1 would otherwise fill the
    // upper half and overwrite hi. hi needs no mask, since the shift pushes its upper bits out.
    return _mm_set1_epi32(
        static_cast<int>(static_cast<uint32_t>(hi) << 16 | (static_cast<uint32_t>(lo) & 0xFFFF)));
}

// (sum + 512) >> 10 on two vectors of four, narrowed with saturation to eight int16.
[[gnu::target("sse2"), gnu::always_inline]] inline __m128i finish_sums(__m128i lo, __m128i hi) {
    // Half of 1 << 10, added before the arithmetic shift, rounds to nearest with halves going up:
    // 1536 gives 2048 >> 10 = 2, and -1536 gives -1024 >> 10 = -1.
    const __m128i round = _mm_set1_epi32(512);
    return _mm_packs_epi32(_mm_srai_epi32(_mm_add_epi32(lo, round), 10),
                           _mm_srai_epi32(_mm_add_epi32(hi, round), 10));
}

// 8 pixels: y, u, v are 16-bit (Y - offset, Cb - 128, Cr - 128); the sums are
// formed exactly as the portable loop forms them.
template <bool FULL>
[[gnu::target("sse2"), gnu::always_inline]] inline void yuv8_sse2(const __m128i& y,
                                                                  const __m128i& u,
                                                                  const __m128i& v, __m128i* r,
                                                                  __m128i* g, __m128i* b) {
    constexpr YuvToRgbCoeffs K = FULL ? FULL_TO_RGB : VIDEO_TO_RGB;
    const __m128i k_r = factor_pair(K.y_mul, K.r_v), k_b = factor_pair(K.y_mul, K.b_u);
    // Green needs three products but a madd pair holds two, so v gets a pair of its own with a
    // zero partner. Both 32-bit sums are added before finish_sums, so green is rounded only once,
    // like red and blue.
    const __m128i k_g = factor_pair(K.y_mul, -K.g_u), k_gv = factor_pair(-K.g_v, 0);
    const __m128i zero = _mm_setzero_si128();
    // The low halves carry pixels 0-3 and the high halves 4-7; the pack in finish_sums joins them
    // again in that order.
    const __m128i yv_lo = _mm_unpacklo_epi16(y, v), yv_hi = _mm_unpackhi_epi16(y, v);
    const __m128i yu_lo = _mm_unpacklo_epi16(y, u), yu_hi = _mm_unpackhi_epi16(y, u);
    const __m128i v_lo = _mm_unpacklo_epi16(v, zero), v_hi = _mm_unpackhi_epi16(v, zero);
    *r = finish_sums(_mm_madd_epi16(yv_lo, k_r), _mm_madd_epi16(yv_hi, k_r));
    *b = finish_sums(_mm_madd_epi16(yu_lo, k_b), _mm_madd_epi16(yu_hi, k_b));
    *g = finish_sums(_mm_add_epi32(_mm_madd_epi16(yu_lo, k_g), _mm_madd_epi16(v_lo, k_gv)),
                     _mm_add_epi32(_mm_madd_epi16(yu_hi, k_g), _mm_madd_epi16(v_hi, k_gv)));
}

// R, G, B planes of n pixels (a multiple of 16); the saturating packs are the clamp.
template <bool FULL, int SHIFT>
[[gnu::target("sse2")]] void yuv_row_sse2(const uint8_t* ys, const uint8_t* us,
                                          const uint8_t* vs, int n, uint8_t* r, uint8_t* g,
                                          uint8_t* b) {
    constexpr YuvToRgbCoeffs K = FULL ? FULL_TO_RGB : VIDEO_TO_RGB;
    const __m128i zero = _mm_setzero_si128();
    const __m128i c128 = _mm_set1_epi16(128), y_off = _mm_set1_epi16(K.y_off);
    // There is no tail loop: each step reads 16 luma bytes and writes 16 bytes to each plane, so
    // an n of 20 would touch 32.
    for (int x = 0; x < n; x += 16) {
        const __m128i y8 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ys + x));
        __m128i u_lo, u_hi, v_lo, v_hi;
        // Eight chroma samples serve 16 pixels here, so only 8 bytes are loaded from x / 2: at x =
        // 16 these are samples 8 to 15.
        if constexpr (SHIFT == 1) {
            const __m128i u = _mm_sub_epi16(
                _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(us + x / 2)),
                                  zero),
                c128);
            const __m128i v = _mm_sub_epi16(
                _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(vs + x / 2)),
                                  zero),
                c128);
            // Each sample is repeated for its two pixels, without interpolation: u0 u0 u1 u1 u2 u2
            // u3 u3 for pixels 0-7, then u4 to u7 likewise for 8-15.
            u_lo = _mm_unpacklo_epi16(u, u);
            u_hi = _mm_unpackhi_epi16(u, u);
            v_lo = _mm_unpacklo_epi16(v, v);
            v_hi = _mm_unpackhi_epi16(v, v);
        } else {
            const __m128i u8 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(us + x));
            const __m128i v8 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(vs + x));
            u_lo = _mm_sub_epi16(_mm_unpacklo_epi8(u8, zero), c128);
            u_hi = _mm_sub_epi16(_mm_unpackhi_epi8(u8, zero), c128);
            v_lo = _mm_sub_epi16(_mm_unpacklo_epi8(v8, zero), c128);
            v_hi = _mm_sub_epi16(_mm_unpackhi_epi8(v8, zero), c128);
        }
        __m128i r0, g0, b0, r1, g1, b1;
        // Luma is widened before the offset is taken off, so a byte below the offset becomes a
        // negative 16-bit value instead of wrapping.
        yuv8_sse2<FULL>(_mm_sub_epi16(_mm_unpacklo_epi8(y8, zero), y_off), u_lo, v_lo, &r0, &g0,
                        &b0);
        yuv8_sse2<FULL>(_mm_sub_epi16(_mm_unpackhi_epi8(y8, zero), y_off), u_hi, v_hi, &r1, &g1,
                        &b1);
        // Out-of-range sums are still signed here, so -5 is stored as 0 and 300 as 255.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(r + x), _mm_packus_epi16(r0, r1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(g + x), _mm_packus_epi16(g0, g1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(b + x), _mm_packus_epi16(b0, b1));
    }
}

}  // namespace

// Returns null without SSE2, so the caller has to check before calling the row function. Any
// nonzero shift selects the halved chroma.
YuvRowFn tq_yuv_row_x86(unsigned cpu, bool full, int shift) noexcept
{
    if (!(cpu & CPU_FLAG_SSE2))
        return nullptr;
    if (full)
        return shift ? yuv_row_sse2<true, 1> : yuv_row_sse2<true, 0>;
    return shift ? yuv_row_sse2<false, 1> : yuv_row_sse2<false, 0>;
}

#endif

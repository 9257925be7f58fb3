// Layer III kernels with AVX2: requantisation of small values, middle/side stereo and the
// integer alias reduction, each lane for lane the portable arithmetic.
#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#include "codec/mpegaudio_layer3.h"
#include "util/cpu.h"

namespace {

// Values of magnitude up to 15 from one row of the small table (row[x] for -15 <= x <= 15) by
// two in-register lookups, the sign applied afterwards; a group of eight with a larger
// value goes the scalar way. With `overrun` the last group may run past `end`: the bands
// that follow without a gap rewrite those values, and past the limit the quantised values
// are zero. Returns where it stopped.
[[gnu::target("avx2")]] int requant_small_avx2(int32_t* xr, const int32_t* q, int i, int end,
                                               bool overrun, const int32_t* row, int e4,
                                               MpaRequantFn requant) {
    const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row));
    const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + 8));
    const __m256i fifteen = _mm256_set1_epi32(15);
    const int stop = overrun ? end : end - 7;
    for (; i < stop && i <= 576 - 8; i += 8) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + i));
        const __m256i a = _mm256_abs_epi32(v);
        if (!_mm256_testz_si256(_mm256_cmpgt_epi32(a, fifteen), _mm256_cmpgt_epi32(a, fifteen))) {
            for (int k = i; k < i + 8; k++)
                xr[k] = uint32_t(q[k] + 15) < 31 ? row[q[k]] : requant(q[k], e4);
            continue;
        }
        // Bit 3 of the magnitude picks the upper half of the row.
        const __m256i upper = _mm256_slli_epi32(a, 28);
        const __m256i r = _mm256_castps_si256(
            _mm256_blendv_ps(_mm256_castsi256_ps(_mm256_permutevar8x32_epi32(lo, a)),
                             _mm256_castsi256_ps(_mm256_permutevar8x32_epi32(hi, a)),
                             _mm256_castsi256_ps(upper)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(xr + i), _mm256_sign_epi32(r, v));
    }
    return i;
}

// Bits 30..61 of the rounded sums e (even lanes) and o (odd lanes) as eight 32-bit values.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i round30_pack(__m256i e, __m256i o,
                                                                       __m256i half) {
    return _mm256_blend_epi32(
        _mm256_srli_epi64(_mm256_add_epi64(e, half), 30),
        _mm256_slli_epi64(_mm256_srli_epi64(_mm256_add_epi64(o, half), 30), 32), 0xAA);
}

[[gnu::target("avx2")]] void ms_stereo_avx2(int32_t* l, int32_t* r, int n, int32_t k) {
    const __m256i half = _mm256_set1_epi64x(int64_t(1) << 29);
    const __m256i kv = _mm256_set1_epi32(k);
    for (int i = 0; i < n; i += 8) {
        __m256i* pl = reinterpret_cast<__m256i*>(l + i);
        __m256i* pr = reinterpret_cast<__m256i*>(r + i);
        const __m256i m = _mm256_loadu_si256(pl), d = _mm256_loadu_si256(pr);
        const __m256i sum = _mm256_add_epi32(m, d), dif = _mm256_sub_epi32(m, d);
        const __m256i se = _mm256_mul_epi32(sum, kv);
        const __m256i so = _mm256_mul_epi32(_mm256_srli_epi64(sum, 32), kv);
        const __m256i de = _mm256_mul_epi32(dif, kv);
        const __m256i dod = _mm256_mul_epi32(_mm256_srli_epi64(dif, 32), kv);
        _mm256_storeu_si256(pl, round30_pack(se, so, half));
        _mm256_storeu_si256(pr, round30_pack(de, dod, half));
    }
}

// The integer butterflies of subband boundaries 1 .. n, eight lanes at a time: the lower
// side reversed, even and odd lanes as 64-bit sums. The results are bits 30..61 of the
// rounded sums, as in the portable code.
[[gnu::target("avx2")]] void antialias_int_avx2(int32_t* xr, int n, const int32_t* cs,
                                                const int32_t* ca) {
    const __m256i rev = _mm256_setr_epi32(7, 6, 5, 4, 3, 2, 1, 0);
    const __m256i half = _mm256_set1_epi64x(int64_t(1) << 29);
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cs));
    const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ca));
    const __m256i co = _mm256_srli_epi64(c, 32), dodd = _mm256_srli_epi64(d, 32);
    for (int sb = 1; sb <= n; sb++) {
        __m256i* lo = reinterpret_cast<__m256i*>(xr + 18 * sb - 8);
        __m256i* hi = reinterpret_cast<__m256i*>(xr + 18 * sb);
        const __m256i a = _mm256_permutevar8x32_epi32(_mm256_loadu_si256(lo), rev);
        const __m256i b = _mm256_loadu_si256(hi);
        const __m256i ao = _mm256_srli_epi64(a, 32), bo = _mm256_srli_epi64(b, 32);
        // a' = a cs - b ca, b' = b cs + a ca.
        const __m256i ae = _mm256_sub_epi64(_mm256_mul_epi32(a, c), _mm256_mul_epi32(b, d));
        const __m256i aod = _mm256_sub_epi64(_mm256_mul_epi32(ao, co), _mm256_mul_epi32(bo, dodd));
        const __m256i be = _mm256_add_epi64(_mm256_mul_epi32(b, c), _mm256_mul_epi32(a, d));
        const __m256i bod = _mm256_add_epi64(_mm256_mul_epi32(bo, co), _mm256_mul_epi32(ao, dodd));
        _mm256_storeu_si256(lo, _mm256_permutevar8x32_epi32(round30_pack(ae, aod, half), rev));
        _mm256_storeu_si256(hi, round30_pack(be, bod, half));
    }
}

}  // namespace

MpaLayer3Kernels tq_mpa_layer3_x86(unsigned cpu) {
    constexpr unsigned need = CPU_FLAG_AVX2 | CPU_FLAG_FMA3;
    if ((cpu & need) != need)
        return {};
    return {requant_small_avx2, ms_stereo_avx2, antialias_int_avx2};
}

#endif

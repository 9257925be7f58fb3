// The plain quantiser of the MPEG video encoder with SSE2 and AVX2: the levels, last
// index and overflow flag of dct_quantize_c for every block, quantiser, bias and matrix.
//
// The products of a coefficient magnitude (at most 32768) and a reciprocal (at most 2^22)
// reach 2^37, so they are taken whole: the unsigned 32 x 32 -> 64-bit multiply of two
// lanes out of four, and the bias added and the shift done on the 64-bit products, as the
// portable code does. No block or setting needs a fallback. Where the portable quantiser
// tests a level against the threshold and then rounds it, this one rounds every
// coefficient (a level that fails the test rounds to 0, which is what the portable code
// leaves there), and finds the last index as the largest scan rank of a non-zero level.
#if defined(__i386__) || defined(__x86_64__)

#include <immintrin.h>

#include <algorithm>
#include <cassert>
#include <cstdint>

#include "codec/mpegvideo_quant.h"
#include "codec/x86/dsputil_x86.h"
#include "util/cpu.h"

namespace {

// floor((bias + p) / 2^22) taken on p + bias + 2^40, which is never negative, and the
// 2^18 that adds to the quotient taken off afterwards.
constexpr int64_t ROUND_OFFSET = int64_t{1} << 40;
constexpr int32_t QUOTIENT_OFFSET = int32_t(ROUND_OFFSET >> QMAT_SHIFT);

struct Setup {
    int16_t dc;
    int start;  // 1 for intra: the DC is not quantised with the others
    const int32_t* qmat;
    const int16_t* rank;
    int64_t bias;
};

// The common part of both versions: transform, noise reduction and the intra DC.
inline Setup prepare(MpegQuantThread* t, int16_t* block, int n, int& qscale, int intra) noexcept
{
    const MpegQuantiser* q = t->q;
    assert(qscale >= q->qmin && qscale <= QUANT_QSCALE_MAX);
    qscale = std::clamp(qscale, q->qmin, QUANT_QSCALE_MAX);
    q->dsp->fdct(block);
    if (q->nr)
        denoise_dct_c(t, block, intra);
    Setup s;
    if (intra) {
        const int d = 8 * q->dc_scale[n >= 4];
        s.dc = int16_t((block[0] + (d >> 1)) / d);
        s.start = 1;
        s.qmat = q->intra_recip[qscale];
        s.rank = q->scan_rank[0];
        s.bias = int64_t{q->intra_bias} << (QMAT_SHIFT - QUANT_BIAS_SHIFT);
    } else {
        s.dc = 0;
        s.start = 0;
        s.qmat = q->inter_recip[qscale];
        s.rank = q->scan_rank[1];
        s.bias = int64_t{q->inter_bias} << (QMAT_SHIFT - QUANT_BIAS_SHIFT);
    }
    return s;
}

inline int finish(MpegQuantThread* t, int16_t* block, int intra, const Setup& s, int top_rank,
                  int largest, int* overflow) noexcept
{
    const MpegQuantiser* q = t->q;
    if (intra)
        block[0] = s.dc;
    const int last = std::max(top_rank - 1, intra ? 0 : -1);
    *overflow = largest > q->max_level;
    if (q->dsp->idct_permutation_type != IDCT_PERM_NONE)
        tq_block_permute(block, q->dsp->idct_permutation,
                         (intra ? q->intra_scan : q->inter_scan).scan, last);
    return last;
}

// ---- SSE2

[[TQ_SSE2, TQ_INLINE]] inline __m128i hmax16(__m128i v)
{
    v = _mm_max_epi16(v, _mm_shuffle_epi32(v, 0x4E));
    v = _mm_max_epi16(v, _mm_shuffle_epi32(v, 0xB1));
    v = _mm_max_epi16(v, _mm_shufflelo_epi16(v, 0xB1));
    return v;
}

// (bias + a * f) >> 22 + 2^18 of four unsigned 32-bit magnitudes a and reciprocals f.
[[TQ_SSE2, TQ_INLINE]] inline __m128i quotients(__m128i a, __m128i f, __m128i k)
{
    const __m128i even = _mm_mul_epu32(a, f);
    const __m128i odd = _mm_mul_epu32(_mm_srli_epi64(a, 32), _mm_srli_epi64(f, 32));
    // Each quotient is below 2^20, so the even ones leave the high halves clear.
    const __m128i qe = _mm_srli_epi64(_mm_add_epi64(even, k), QMAT_SHIFT);
    const __m128i qo = _mm_srli_epi64(_mm_add_epi64(odd, k), QMAT_SHIFT);
    return _mm_or_si128(qe, _mm_slli_epi64(qo, 32));
}

[[TQ_SSE2]] int dct_quantize_sse2(MpegQuantThread* t, int16_t* block, int n, int qscale,
                                  int intra, int* overflow) noexcept
{
    const Setup s = prepare(t, block, n, qscale, intra);
    const __m128i k = _mm_set1_epi64x(s.bias + ROUND_OFFSET);
    const __m128i off = _mm_set1_epi32(QUOTIENT_OFFSET);
    const __m128i z = _mm_setzero_si128();
    // The DC of an intra block counts neither for the last index nor for the overflow.
    const __m128i first = s.start ? _mm_setr_epi16(0, -1, -1, -1, -1, -1, -1, -1)
                                  : _mm_set1_epi16(-1);
    __m128i largest = z, top = z;
    for (int j = 0; j < 64; j += 8) {
        __m128i* p = reinterpret_cast<__m128i*>(block + j);
        const __m128i c = _mm_loadu_si128(p);
        const __m128i sign = _mm_srai_epi16(c, 15);
        // -32768 stays 0x8000, which is its magnitude read unsigned.
        const __m128i a = _mm_max_epi16(c, _mm_sub_epi16(z, c));
        const __m128i f0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.qmat + j));
        const __m128i f1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.qmat + j + 4));
        const __m128i q0 = _mm_sub_epi32(quotients(_mm_unpacklo_epi16(a, z), f0, k), off);
        const __m128i q1 = _mm_sub_epi32(quotients(_mm_unpackhi_epi16(a, z), f1, k), off);
        // Quotients of -1 (a negative bias) become 0, those beyond 32767 saturate.
        __m128i mag = _mm_max_epi16(_mm_packs_epi32(q0, q1), z);
        _mm_storeu_si128(p, _mm_sub_epi16(_mm_xor_si128(mag, sign), sign));
        if (j == 0)
            mag = _mm_and_si128(mag, first);
        largest = _mm_max_epi16(largest, mag);
        const __m128i rank = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.rank + j));
        top = _mm_max_epi16(top, _mm_and_si128(_mm_cmpgt_epi16(mag, z), rank));
    }
    return finish(t, block, intra, s, _mm_extract_epi16(hmax16(top), 0),
                  _mm_extract_epi16(hmax16(largest), 0), overflow);
}

// ---- AVX2: sixteen coefficients a step

[[TQ_AVX2, TQ_INLINE]] inline __m256i quotients(__m256i a, __m256i f, __m256i k)
{
    const __m256i even = _mm256_mul_epu32(a, f);
    const __m256i odd = _mm256_mul_epu32(_mm256_srli_epi64(a, 32), _mm256_srli_epi64(f, 32));
    const __m256i qe = _mm256_srli_epi64(_mm256_add_epi64(even, k), QMAT_SHIFT);
    const __m256i qo = _mm256_srli_epi64(_mm256_add_epi64(odd, k), QMAT_SHIFT);
    return _mm256_or_si256(qe, _mm256_slli_epi64(qo, 32));
}

[[TQ_AVX2]] int dct_quantize_avx2(MpegQuantThread* t, int16_t* block, int n, int qscale,
                                  int intra, int* overflow) noexcept
{
    const Setup s = prepare(t, block, n, qscale, intra);
    const __m256i k = _mm256_set1_epi64x(s.bias + ROUND_OFFSET);
    const __m256i off = _mm256_set1_epi32(QUOTIENT_OFFSET);
    const __m256i z = _mm256_setzero_si256();
    const __m256i first =
        s.start ? _mm256_setr_epi16(0, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1)
                : _mm256_set1_epi16(-1);
    __m256i largest = z, top = z;
    for (int j = 0; j < 64; j += 16) {
        __m256i* p = reinterpret_cast<__m256i*>(block + j);
        const __m256i c = _mm256_loadu_si256(p);
        const __m256i a = _mm256_abs_epi16(c);  // -32768 stays 0x8000, read unsigned
        const __m256i a0 = _mm256_cvtepu16_epi32(_mm256_castsi256_si128(a));
        const __m256i a1 = _mm256_cvtepu16_epi32(_mm256_extracti128_si256(a, 1));
        const __m256i f0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s.qmat + j));
        const __m256i f1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s.qmat + j + 8));
        const __m256i q0 = _mm256_sub_epi32(quotients(a0, f0, k), off);
        const __m256i q1 = _mm256_sub_epi32(quotients(a1, f1, k), off);
        // packs works per 128-bit lane: put the four 64-bit quarters back in order.
        __m256i mag = _mm256_max_epi16(
            _mm256_permute4x64_epi64(_mm256_packs_epi32(q0, q1), 0xD8), z);
        _mm256_storeu_si256(p, _mm256_sign_epi16(mag, c));
        if (j == 0)
            mag = _mm256_and_si256(mag, first);
        largest = _mm256_max_epi16(largest, mag);
        const __m256i rank = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s.rank + j));
        top = _mm256_max_epi16(top, _mm256_and_si256(_mm256_cmpgt_epi16(mag, z), rank));
    }
    const __m128i top128 =
        _mm_max_epi16(_mm256_castsi256_si128(top), _mm256_extracti128_si256(top, 1));
    const __m128i largest128 =
        _mm_max_epi16(_mm256_castsi256_si128(largest), _mm256_extracti128_si256(largest, 1));
    return finish(t, block, intra, s, _mm_extract_epi16(hmax16(top128), 0),
                  _mm_extract_epi16(hmax16(largest128), 0), overflow);
}

}  // namespace

MpegQuantiseFn tq_quant_plain_x86(unsigned cpu) noexcept
{
    if (cpu & CPU_FLAG_AVX2)
        return dct_quantize_avx2;
    if (cpu & CPU_FLAG_SSE2)
        return dct_quantize_sse2;
    return nullptr;
}

#endif

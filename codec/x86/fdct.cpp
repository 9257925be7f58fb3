// The accurate integer forward DCT with SSE2 and AVX2, giving exactly the portable
// transform's coefficients: the same clamp of the input, the same integer constants and
// the same rounding after each pass.
//
// Every output of a pass is a sum of products of its eight inputs with constants that are
// sums of the flow graph's constants, then rounded once, as the portable pass does in 64
// bits. Those combined constants fit 16 bits, so pair products come from madd. Bounds,
// over inputs clamped to -1024..1023: the first pass (rows) works on 16-bit butterflies
// (at most 2047 and 4095) and its outputs stay within -32768..32736; the second pass
// (columns) sums eight products of those with constants below 11364, at most
// 1983068096 < 2^31 before rounding, so its 32-bit sums are exact and the final pack
// saturates as the portable clamp to 16 bits does.
#if defined(__i386__) || defined(__x86_64__)

#include <immintrin.h>

#include <cstdint>

#include "codec/dct_constants.h"
#include "codec/x86/dsputil_x86.h"
#include "codec/x86/transpose_sse2.h"
#include "util/cpu.h"

namespace {

using namespace islow_consts;

// Pass outputs as sums over the pass's inputs x0..x7: row k of the combined constants.
// Outputs 0 and 4 are the plain sums and differences; the others carry 13 fraction bits.
constexpr int16_t FDCT_MATRIX[8][8] = {
    {1, 1, 1, 1, 1, 1, 1, 1},
    {11363, 9633, 6437, 2260, -2260, -6437, -9633, -11363},
    {10703, 4433, -4433, -10703, -10703, -4433, 4433, 10703},
    {9633, -2259, -11362, -6436, 6436, 11362, 2259, -9633},
    {1, -1, -1, 1, 1, -1, -1, 1},
    {6437, -11362, 2261, 9633, -9633, -2261, 11362, -6437},
    {4433, -10704, 10704, -4433, -4433, 10704, -10704, 4433},
    {2260, -6436, 9633, -11363, 11363, -9633, 6436, -2260},
};
// The combined constants are those of the flow graph (checked here, so that a change of
// the constants cannot leave this table behind).
static_assert(FDCT_MATRIX[2][0] == FIX_0_541196100 + FIX_0_765366865);
static_assert(FDCT_MATRIX[6][1] == FIX_0_541196100 - FIX_1_847759065);
static_assert(FDCT_MATRIX[1][0] ==
              FIX_1_501321110 - FIX_0_899976223 - FIX_0_390180644 + FIX_1_175875602);
static_assert(FDCT_MATRIX[7][3] ==
              FIX_0_298631336 - FIX_0_899976223 - FIX_1_961570560 + FIX_1_175875602);
static_assert(FDCT_MATRIX[5][2] ==
              FIX_2_053119869 - FIX_2_562915447 - FIX_0_390180644 + FIX_1_175875602);
static_assert(FDCT_MATRIX[3][1] ==
              FIX_3_072711026 - FIX_2_562915447 - FIX_1_961570560 + FIX_1_175875602);

constexpr int ROW_SHIFT = CONST_BITS - PASS1_BITS;
constexpr int COL_SHIFT = CONST_BITS + PASS1_BITS;

[[TQ_SSE2, TQ_INLINE]] inline __m128i pair(int16_t p, int16_t q)
{
    return _mm_set1_epi32(int32_t(uint32_t(uint16_t(p)) | uint32_t(uint16_t(q)) << 16));
}

// (sum of the pair products + rounding) >> shift of two interleaved halves, packed.
[[TQ_SSE2, TQ_INLINE]] inline __m128i round_pack(__m128i lo, __m128i hi, int shift)
{
    const __m128i r = _mm_set1_epi32(1 << (shift - 1));
    return _mm_packs_epi32(_mm_srai_epi32(_mm_add_epi32(lo, r), shift),
                           _mm_srai_epi32(_mm_add_epi32(hi, r), shift));
}

// a * p + b * q for the interleaved (a, b), rounded by ROW_SHIFT.
[[TQ_SSE2, TQ_INLINE]] inline __m128i rot2(__m128i ab_lo, __m128i ab_hi, int16_t p, int16_t q)
{
    const __m128i k = pair(p, q);
    return round_pack(_mm_madd_epi16(ab_lo, k), _mm_madd_epi16(ab_hi, k), ROW_SHIFT);
}

// a * p + b * q + c * r + d * s for the interleaved (a, b) and (c, d), rounded by ROW_SHIFT.
[[TQ_SSE2, TQ_INLINE]] inline __m128i rot4(const __m128i ab[2], const __m128i cd[2], int16_t p,
                                           int16_t q, int16_t r, int16_t s)
{
    const __m128i k0 = pair(p, q), k1 = pair(r, s);
    return round_pack(_mm_add_epi32(_mm_madd_epi16(ab[0], k0), _mm_madd_epi16(cd[0], k1)),
                      _mm_add_epi32(_mm_madd_epi16(ab[1], k0), _mm_madd_epi16(cd[1], k1)),
                      ROW_SHIFT);
}

// The row pass on x[j] = sample j of each row (lane = row); out[k] = coefficient k of
// each row. 16-bit butterflies, then the rotations by madd.
[[TQ_SSE2, TQ_INLINE]] inline void row_pass(const __m128i x[8], __m128i out[8])
{
    const __m128i t0 = _mm_add_epi16(x[0], x[7]), t7 = _mm_sub_epi16(x[0], x[7]);
    const __m128i t1 = _mm_add_epi16(x[1], x[6]), t6 = _mm_sub_epi16(x[1], x[6]);
    const __m128i t2 = _mm_add_epi16(x[2], x[5]), t5 = _mm_sub_epi16(x[2], x[5]);
    const __m128i t3 = _mm_add_epi16(x[3], x[4]), t4 = _mm_sub_epi16(x[3], x[4]);
    const __m128i e10 = _mm_add_epi16(t0, t3), e13 = _mm_sub_epi16(t0, t3);
    const __m128i e11 = _mm_add_epi16(t1, t2), e12 = _mm_sub_epi16(t1, t2);
    out[0] = _mm_slli_epi16(_mm_add_epi16(e10, e11), PASS1_BITS);
    out[4] = _mm_slli_epi16(_mm_sub_epi16(e10, e11), PASS1_BITS);

    const __m128i e_lo = _mm_unpacklo_epi16(e13, e12), e_hi = _mm_unpackhi_epi16(e13, e12);
    out[2] = rot2(e_lo, e_hi, FDCT_MATRIX[2][0], FDCT_MATRIX[2][1]);
    out[6] = rot2(e_lo, e_hi, FDCT_MATRIX[6][0], FDCT_MATRIX[6][1]);

    // The odd outputs over (t7, t6) and (t5, t4), i.e. inputs 0, 1 and 2, 3.
    const __m128i a[2] = {_mm_unpacklo_epi16(t7, t6), _mm_unpackhi_epi16(t7, t6)};
    const __m128i b[2] = {_mm_unpacklo_epi16(t5, t4), _mm_unpackhi_epi16(t5, t4)};
    for (int k = 1; k < 8; k += 2)
        out[k] = rot4(a, b, FDCT_MATRIX[k][0], FDCT_MATRIX[k][1], FDCT_MATRIX[k][2],
                      FDCT_MATRIX[k][3]);
}

// The column pass on s[r] = row r of the row pass's output (lane = column): output row u
// is the sum over r of FDCT_MATRIX[u][r] * s[r], in 32 bits.
[[TQ_SSE2, TQ_INLINE]] inline void col_pass(const __m128i s[8], int16_t* block)
{
    __m128i lo[4], hi[4];
    for (int p = 0; p < 4; p++) {
        lo[p] = _mm_unpacklo_epi16(s[2 * p], s[2 * p + 1]);
        hi[p] = _mm_unpackhi_epi16(s[2 * p], s[2 * p + 1]);
    }
    for (int u = 0; u < 8; u++) {
        __m128i sum_lo = _mm_setzero_si128(), sum_hi = _mm_setzero_si128();
        for (int p = 0; p < 4; p++) {
            const __m128i k = pair(FDCT_MATRIX[u][2 * p], FDCT_MATRIX[u][2 * p + 1]);
            sum_lo = _mm_add_epi32(sum_lo, _mm_madd_epi16(lo[p], k));
            sum_hi = _mm_add_epi32(sum_hi, _mm_madd_epi16(hi[p], k));
        }
        const int shift = (u & 3) ? COL_SHIFT : PASS1_BITS;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(block + 8 * u),
                         round_pack(sum_lo, sum_hi, shift));
    }
}

// The input clamped as the portable transform clamps it, transposed (lane = row).
[[TQ_SSE2, TQ_INLINE]] inline void load_columns(const int16_t* block, __m128i x[8])
{
    const __m128i lo = _mm_set1_epi16(-1024), hi = _mm_set1_epi16(1023);
    for (int i = 0; i < 8; i++) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 8 * i));
        x[i] = _mm_min_epi16(_mm_max_epi16(v, lo), hi);
    }
    transpose8(x);
}

}  // namespace

[[TQ_SSE2]] void tq_fdct_islow_sse2(int16_t* block) noexcept
{
    __m128i x[8], d[8];
    load_columns(block, x);
    row_pass(x, d);
    transpose8(d);  // d[r] = row r, lane = coefficient
    col_pass(d, block);
}

// AVX2: the column pass covers all eight columns per output in one register (columns
// 0-3 in the low lane, 4-7 in the high one).
[[TQ_AVX2]] void tq_fdct_islow_avx2(int16_t* block) noexcept
{
    __m128i x[8], d[8];
    load_columns(block, x);
    row_pass(x, d);
    transpose8(d);
    __m256i pairs[4];
    for (int p = 0; p < 4; p++)
        pairs[p] = _mm256_inserti128_si256(
            _mm256_castsi128_si256(_mm_unpacklo_epi16(d[2 * p], d[2 * p + 1])),
            _mm_unpackhi_epi16(d[2 * p], d[2 * p + 1]), 1);
    __m256i rows[8];
    for (int u = 0; u < 8; u++) {
        __m256i sum = _mm256_setzero_si256();
        for (int p = 0; p < 4; p++) {
            const int32_t k = int32_t(uint32_t(uint16_t(FDCT_MATRIX[u][2 * p])) |
                                      uint32_t(uint16_t(FDCT_MATRIX[u][2 * p + 1])) << 16);
            sum = _mm256_add_epi32(sum, _mm256_madd_epi16(pairs[p], _mm256_set1_epi32(k)));
        }
        const int shift = (u & 3) ? COL_SHIFT : PASS1_BITS;
        rows[u] = _mm256_srai_epi32(_mm256_add_epi32(sum, _mm256_set1_epi32(1 << (shift - 1))),
                                    shift);
    }
    for (int u = 0; u < 8; u += 2) {
        // packs works per lane: (u 0-3, u+1 0-3 | u 4-7, u+1 4-7), reordered to two rows.
        const __m256i p = _mm256_permute4x64_epi64(_mm256_packs_epi32(rows[u], rows[u + 1]),
                                                   0xD8);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(block + 8 * u), p);
    }
}

#endif

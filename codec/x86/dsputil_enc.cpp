// The video encoder's entries of the DSP table with SSE2, SSSE3 and AVX2: the variance
// sums of a macroblock, the block fetches ahead of the forward DCT, and the comparisons
// the motion search and the mode decisions score with. Each gives exactly the portable
// entry's result for every input.
#if defined(__i386__) || defined(__x86_64__)

#include <immintrin.h>

#include <cstdint>

#include "codec/x86/dsputil_x86.h"
#include "codec/x86/transpose_sse2.h"
#include "util/cpu.h"

namespace {

[[TQ_SSE2, TQ_INLINE]] inline __m128i load8(const uint8_t* p)
{
    return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
}

[[TQ_SSE2, TQ_INLINE]] inline __m128i load16(const uint8_t* p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// Eight samples of a row widened to 16 bits.
[[TQ_SSE2, TQ_INLINE]] inline __m128i widen8(const uint8_t* p)
{
    return _mm_unpacklo_epi8(load8(p), _mm_setzero_si128());
}

[[TQ_SSE2, TQ_INLINE]] inline int hsum32(__m128i v)
{
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, 0x4E));
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, 0xB1));
    return _mm_cvtsi128_si32(v);
}

[[TQ_AVX2, TQ_INLINE]] inline int hsum32(__m256i v)
{
    return hsum32(_mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1)));
}

// |v| of 16-bit values that are never -32768 (sums of differences of samples).
[[TQ_SSE2, TQ_INLINE]] inline __m128i abs16_sse2(__m128i v)
{
    return _mm_max_epi16(v, _mm_sub_epi16(_mm_setzero_si128(), v));
}

// The sum of 16-bit values (each within -32768..32767) in 32 bits.
[[TQ_SSE2, TQ_INLINE]] inline __m128i widen_sum16(__m128i v)
{
    return _mm_madd_epi16(v, _mm_set1_epi16(1));
}

// ---- block fetches

[[TQ_SSE2]] void get_pixels_sse2(int16_t* block, const uint8_t* pixels, int line_size) noexcept
{
    for (int y = 0; y < 8; y++)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(block + 8 * y),
                         widen8(pixels + tq_line_offset(line_size, y)));
}

[[TQ_SSE2]] void diff_pixels_sse2(int16_t* block, const uint8_t* s1, const uint8_t* s2,
                                  int stride) noexcept
{
    for (int y = 0; y < 8; y++) {
        const intptr_t o = tq_line_offset(stride, y);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(block + 8 * y),
                         _mm_sub_epi16(widen8(s1 + o), widen8(s2 + o)));
    }
}

// ---- variance sums of a 16x16 macroblock (at most 256 x 255^2, well inside 32 bits)

[[TQ_SSE2]] int pix_sum_sse2(const uint8_t* pix, int line_size) noexcept
{
    const __m128i z = _mm_setzero_si128();
    __m128i s = z;
    for (int y = 0; y < 16; y++)
        s = _mm_add_epi32(s, _mm_sad_epu8(load16(pix + tq_line_offset(line_size, y)), z));
    return _mm_cvtsi128_si32(_mm_add_epi32(s, _mm_srli_si128(s, 8)));
}

[[TQ_SSE2]] int pix_norm1_sse2(const uint8_t* pix, int line_size) noexcept
{
    const __m128i z = _mm_setzero_si128();
    __m128i s0 = z, s1 = z;
    for (int y = 0; y < 16; y++) {
        const __m128i v = load16(pix + tq_line_offset(line_size, y));
        const __m128i lo = _mm_unpacklo_epi8(v, z), hi = _mm_unpackhi_epi8(v, z);
        s0 = _mm_add_epi32(s0, _mm_madd_epi16(lo, lo));
        s1 = _mm_add_epi32(s1, _mm_madd_epi16(hi, hi));
    }
    return hsum32(_mm_add_epi32(s0, s1));
}

[[TQ_AVX2]] int pix_norm1_avx2(const uint8_t* pix, int line_size) noexcept
{
    __m256i s0 = _mm256_setzero_si256(), s1 = s0;
    for (int y = 0; y < 16; y += 2) {
        const __m256i v0 = _mm256_cvtepu8_epi16(load16(pix + tq_line_offset(line_size, y)));
        const __m256i v1 = _mm256_cvtepu8_epi16(load16(pix + tq_line_offset(line_size, y + 1)));
        s0 = _mm256_add_epi32(s0, _mm256_madd_epi16(v0, v0));
        s1 = _mm256_add_epi32(s1, _mm256_madd_epi16(v1, v1));
    }
    return hsum32(_mm256_add_epi32(s0, s1));
}

// ---- sums of squared differences

// The squared differences of one row, added to two sums.
[[TQ_SSE2, TQ_INLINE]] inline void add_sse16(const uint8_t* a, const uint8_t* b, __m128i& s0,
                                             __m128i& s1)
{
    const __m128i z = _mm_setzero_si128();
    const __m128i va = load16(a), vb = load16(b);
    // |a - b| in bytes, then squared in 16-bit pairs.
    const __m128i d = _mm_or_si128(_mm_subs_epu8(va, vb), _mm_subs_epu8(vb, va));
    const __m128i lo = _mm_unpacklo_epi8(d, z), hi = _mm_unpackhi_epi8(d, z);
    s0 = _mm_add_epi32(s0, _mm_madd_epi16(lo, lo));
    s1 = _mm_add_epi32(s1, _mm_madd_epi16(hi, hi));
}

// Two rows a step into four sums, so that no chain of additions waits on another.
[[TQ_SSE2]] int sse16_sse2(void*, const uint8_t* a, const uint8_t* b, int line_size,
                           int h) noexcept
{
    __m128i s0 = _mm_setzero_si128(), s1 = s0, s2 = s0, s3 = s0;
    const intptr_t step = line_size;
    int y = h;
    for (; y >= 2; y -= 2, a += 2 * step, b += 2 * step) {
        add_sse16(a, b, s0, s1);
        add_sse16(a + step, b + step, s2, s3);
    }
    if (y > 0)
        add_sse16(a, b, s0, s1);
    return hsum32(_mm_add_epi32(_mm_add_epi32(s0, s1), _mm_add_epi32(s2, s3)));
}

[[TQ_SSE2]] int sse8_sse2(void*, const uint8_t* a, const uint8_t* b, int line_size,
                          int h) noexcept
{
    __m128i s = _mm_setzero_si128();
    for (int y = 0; y < h; y++) {
        const intptr_t o = tq_line_offset(line_size, y);
        const __m128i d = _mm_sub_epi16(widen8(a + o), widen8(b + o));
        s = _mm_add_epi32(s, _mm_madd_epi16(d, d));
    }
    return hsum32(s);
}

[[TQ_AVX2]] int sse16_avx2(void*, const uint8_t* a, const uint8_t* b, int line_size,
                           int h) noexcept
{
    __m256i s0 = _mm256_setzero_si256(), s1 = s0;
    int y = 0;
    for (; y + 2 <= h; y += 2) {
        const intptr_t o0 = tq_line_offset(line_size, y), o1 = tq_line_offset(line_size, y + 1);
        const __m256i d0 = _mm256_sub_epi16(_mm256_cvtepu8_epi16(load16(a + o0)),
                                            _mm256_cvtepu8_epi16(load16(b + o0)));
        const __m256i d1 = _mm256_sub_epi16(_mm256_cvtepu8_epi16(load16(a + o1)),
                                            _mm256_cvtepu8_epi16(load16(b + o1)));
        s0 = _mm256_add_epi32(s0, _mm256_madd_epi16(d0, d0));
        s1 = _mm256_add_epi32(s1, _mm256_madd_epi16(d1, d1));
    }
    if (y < h) {
        const intptr_t o = tq_line_offset(line_size, y);
        const __m256i d = _mm256_sub_epi16(_mm256_cvtepu8_epi16(load16(a + o)),
                                           _mm256_cvtepu8_epi16(load16(b + o)));
        s0 = _mm256_add_epi32(s0, _mm256_madd_epi16(d, d));
    }
    return hsum32(_mm256_add_epi32(s0, s1));
}

// ---- vertical differences (the interlaced-DCT decision); a null b compares a alone

// Row y of a - b (or of a) in 16 bits: W / 8 registers.
template <int W>
struct DiffRow {
    __m128i v[W / 8];
};

template <int W>
[[TQ_SSE2, TQ_INLINE]] inline DiffRow<W> diff_row(const uint8_t* a, const uint8_t* b,
                                                 intptr_t o)
{
    DiffRow<W> r;
    for (int i = 0; i < W / 8; i++)
        r.v[i] = b ? _mm_sub_epi16(widen8(a + o + 8 * i), widen8(b + o + 8 * i))
                   : widen8(a + o + 8 * i);
    return r;
}

template <int W, bool Square>
[[TQ_SSE2]] int vdiff_sse2(void*, const uint8_t* a, const uint8_t* b, int line_size,
                           int h) noexcept
{
    __m128i s = _mm_setzero_si128();
    if (!b && !Square) {
        // Sample differences of a alone: byte SADs of neighbouring lines.
        for (int y = 1; y < h; y++) {
            const intptr_t o = tq_line_offset(line_size, y), p = tq_line_offset(line_size, y - 1);
            const __m128i cur = W == 16 ? load16(a + o) : load8(a + o);
            const __m128i up = W == 16 ? load16(a + p) : load8(a + p);
            s = _mm_add_epi32(s, _mm_sad_epu8(cur, up));
        }
        return _mm_cvtsi128_si32(_mm_add_epi32(s, _mm_srli_si128(s, 8)));
    }
    if (h <= 0)
        return 0;
    DiffRow<W> up = diff_row<W>(a, b, 0);
    for (int y = 1; y < h; y++) {
        const DiffRow<W> cur = diff_row<W>(a, b, tq_line_offset(line_size, y));
        for (int i = 0; i < W / 8; i++) {
            const __m128i v = _mm_sub_epi16(cur.v[i], up.v[i]);
            s = _mm_add_epi32(s, Square ? _mm_madd_epi16(v, v) : widen_sum16(abs16_sse2(v)));
        }
        up = cur;
    }
    return hsum32(s);
}

// ---- Hadamard (satd): the unnormalised 8x8 transform of the difference, by 16-bit
// butterflies (at most 64 x 255 = 16320), then the sum of the absolute values.

// One 8-point transform on each lane of the eight registers.
#define TQ_BUTTERFLIES8(r, add, sub)                                                           \
    for (int span = 1; span < 8; span <<= 1)                                                 \
        for (int i = 0; i < 8; i += 2 * span)                                                \
            for (int j = i; j < i + span; j++) {                                             \
                const auto p = r[j], q = r[j + span];                                        \
                r[j] = add(p, q);                                                            \
                r[j + span] = sub(p, q);                                                     \
            }

using ::transpose8;

// The transpose of transpose_sse2.h per 128-bit lane: two 8x8 blocks side by side at once.
[[TQ_AVX2, TQ_INLINE]] inline void transpose8(__m256i r[8])
{
    const __m256i t0 = _mm256_unpacklo_epi16(r[0], r[1]), t1 = _mm256_unpackhi_epi16(r[0], r[1]);
    const __m256i t2 = _mm256_unpacklo_epi16(r[2], r[3]), t3 = _mm256_unpackhi_epi16(r[2], r[3]);
    const __m256i t4 = _mm256_unpacklo_epi16(r[4], r[5]), t5 = _mm256_unpackhi_epi16(r[4], r[5]);
    const __m256i t6 = _mm256_unpacklo_epi16(r[6], r[7]), t7 = _mm256_unpackhi_epi16(r[6], r[7]);
    const __m256i u0 = _mm256_unpacklo_epi32(t0, t2), u1 = _mm256_unpackhi_epi32(t0, t2);
    const __m256i u2 = _mm256_unpacklo_epi32(t1, t3), u3 = _mm256_unpackhi_epi32(t1, t3);
    const __m256i u4 = _mm256_unpacklo_epi32(t4, t6), u5 = _mm256_unpackhi_epi32(t4, t6);
    const __m256i u6 = _mm256_unpacklo_epi32(t5, t7), u7 = _mm256_unpackhi_epi32(t5, t7);
    r[0] = _mm256_unpacklo_epi64(u0, u4);
    r[1] = _mm256_unpackhi_epi64(u0, u4);
    r[2] = _mm256_unpacklo_epi64(u1, u5);
    r[3] = _mm256_unpackhi_epi64(u1, u5);
    r[4] = _mm256_unpacklo_epi64(u2, u6);
    r[5] = _mm256_unpackhi_epi64(u2, u6);
    r[6] = _mm256_unpacklo_epi64(u3, u7);
    r[7] = _mm256_unpackhi_epi64(u3, u7);
}

// The transformed difference of one 8x8 tile.
[[TQ_SSE2, TQ_INLINE]] inline void hadamard8x8(const uint8_t* a, const uint8_t* b, int line_size,
                                               __m128i r[8])
{
    for (int y = 0; y < 8; y++) {
        const intptr_t o = tq_line_offset(line_size, y);
        r[y] = _mm_sub_epi16(widen8(a + o), widen8(b + o));
    }
    TQ_BUTTERFLIES8(r, _mm_add_epi16, _mm_sub_epi16);  // along the columns
    transpose8(r);
    TQ_BUTTERFLIES8(r, _mm_add_epi16, _mm_sub_epi16);  // along the rows
}

// The 8x8 measure over a W-wide block of h lines in 8x8 tiles, as the portable entry;
// SSSE3 only brings the absolute value.
#define TQ_HADAMARD_TILES(abs16)                                                               \
    __m128i s = _mm_setzero_si128();                                                         \
    for (int y = 0; y + 8 <= h; y += 8) {                                                    \
        const intptr_t o = tq_line_offset(line_size, y);                                     \
        for (int x = 0; x < W; x += 8) {                                                     \
            __m128i r[8];                                                                    \
            hadamard8x8(a + o + x, b + o + x, line_size, r);                                 \
            for (int i = 0; i < 8; i++)                                                      \
                s = _mm_add_epi32(s, widen_sum16(abs16(r[i])));                              \
        }                                                                                    \
    }                                                                                        \
    return hsum32(s);

template <int W>
[[TQ_SSE2]] int hadamard_sse2(void*, const uint8_t* a, const uint8_t* b, int line_size,
                              int h) noexcept
{
    TQ_HADAMARD_TILES(abs16_sse2)
}

template <int W>
[[TQ_SSSE3]] int hadamard_ssse3(void*, const uint8_t* a, const uint8_t* b, int line_size,
                                int h) noexcept
{
    TQ_HADAMARD_TILES(_mm_abs_epi16)
}

// Both 8x8 tiles of a 16-wide band in one pass: one tile per 128-bit lane.
[[TQ_AVX2]] int hadamard16_avx2(void*, const uint8_t* a, const uint8_t* b, int line_size,
                                int h) noexcept
{
    __m256i s = _mm256_setzero_si256();
    const __m256i ones = _mm256_set1_epi16(1);
    for (int y0 = 0; y0 + 8 <= h; y0 += 8) {
        __m256i r[8];
        for (int y = 0; y < 8; y++) {
            const intptr_t o = tq_line_offset(line_size, y0 + y);
            r[y] = _mm256_sub_epi16(_mm256_cvtepu8_epi16(load16(a + o)),
                                    _mm256_cvtepu8_epi16(load16(b + o)));
        }
        TQ_BUTTERFLIES8(r, _mm256_add_epi16, _mm256_sub_epi16);
        transpose8(r);
        TQ_BUTTERFLIES8(r, _mm256_add_epi16, _mm256_sub_epi16);
        for (int i = 0; i < 8; i++)
            s = _mm256_add_epi32(s, _mm256_madd_epi16(_mm256_abs_epi16(r[i]), ones));
    }
    return hsum32(s);
}

// ---- measures of the forward DCT of the difference (the accurate integer DCT, as the
// portable entries use whatever the codec's choice)

template <void (*Fdct)(int16_t*) noexcept, bool Max>
[[TQ_SSE2, TQ_INLINE]] inline int dct8x8(const uint8_t* a, const uint8_t* b, int line_size)
{
    alignas(16) int16_t t[64];
    diff_pixels_sse2(t, a, b, line_size);
    Fdct(t);
    // The coefficients of sample differences stay within +-16320, so |v| is exact.
    __m128i acc = _mm_setzero_si128();
    for (int i = 0; i < 8; i++) {
        const __m128i v = abs16_sse2(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t + 8 * i)));
        acc = Max ? _mm_max_epi16(acc, v) : _mm_add_epi32(acc, widen_sum16(v));
    }
    if (Max) {
        acc = _mm_max_epi16(acc, _mm_shuffle_epi32(acc, 0x4E));
        acc = _mm_max_epi16(acc, _mm_shuffle_epi32(acc, 0xB1));
        acc = _mm_max_epi16(acc, _mm_shufflelo_epi16(acc, 0xB1));
        return _mm_extract_epi16(acc, 0);
    }
    return hsum32(acc);
}

template <int W, void (*Fdct)(int16_t*) noexcept, bool Max>
[[TQ_SSE2]] int dct_cmp_sse2(void*, const uint8_t* a, const uint8_t* b, int line_size,
                             int h) noexcept
{
    int s = 0;
    for (int y = 0; y + 8 <= h; y += 8) {
        const intptr_t o = tq_line_offset(line_size, y);
        for (int x = 0; x < W; x += 8) {
            const int v = dct8x8<Fdct, Max>(a + o + x, b + o + x, line_size);
            s = Max ? (v > s ? v : s) : s + v;
        }
    }
    return s;
}

template <void (*Fdct)(int16_t*) noexcept>
void set_dct_cmps(DspTable* c)
{
    c->dct_sad[0] = dct_cmp_sse2<16, Fdct, false>;
    c->dct_sad[1] = dct_cmp_sse2<8, Fdct, false>;
    c->dct_max[0] = dct_cmp_sse2<16, Fdct, true>;
    c->dct_max[1] = dct_cmp_sse2<8, Fdct, true>;
}


// ---- the noise-shaping basis operations: a basis pattern (14 fraction bits) times a
// scale, rounded to the residual's 6 fraction bits. Where the scale fits 16 bits (the
// changes the refinement tries are far smaller), basis * scale + 512 is one madd of
// (basis, 1) by (scale, 512); larger scales take the portable entry.

inline bool scale_fits16(int scale) { return scale >= INT16_MIN && scale <= INT16_MAX; }

inline int32_t scale_pair(int scale)
{
    return int32_t(uint32_t(uint16_t(scale)) | uint32_t{512} << 16);
}

// The scaled basis of eight samples, four per register, and the residual beside it.
[[TQ_SSE2, TQ_INLINE]] inline void scaled_basis(__m128i basis, __m128i k, __m128i& lo,
                                                __m128i& hi)
{
    const __m128i one = _mm_set1_epi16(1);
    lo = _mm_srai_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(basis, one), k), 10);
    hi = _mm_srai_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(basis, one), k), 10);
}

[[TQ_AVX2, TQ_INLINE]] inline void scaled_basis(__m256i basis, __m256i k, __m256i& lo,
                                                __m256i& hi)
{
    const __m256i one = _mm256_set1_epi16(1);
    lo = _mm256_srai_epi32(_mm256_madd_epi16(_mm256_unpacklo_epi16(basis, one), k), 10);
    hi = _mm256_srai_epi32(_mm256_madd_epi16(_mm256_unpackhi_epi16(basis, one), k), 10);
}

// Sum of (a * a) >> 4 over 32-bit magnitudes a (below 2^30), in 64-bit lanes.
[[TQ_SSE2, TQ_INLINE]] inline __m128i square_sum(__m128i a)
{
    const __m128i odd = _mm_srli_epi64(a, 32);
    return _mm_add_epi64(_mm_srli_epi64(_mm_mul_epu32(a, a), 4),
                         _mm_srli_epi64(_mm_mul_epu32(odd, odd), 4));
}

[[TQ_AVX2, TQ_INLINE]] inline __m256i square_sum(__m256i a)
{
    const __m256i odd = _mm256_srli_epi64(a, 32);
    return _mm256_add_epi64(_mm256_srli_epi64(_mm256_mul_epu32(a, a), 4),
                            _mm256_srli_epi64(_mm256_mul_epu32(odd, odd), 4));
}

inline int clamp_sum(int64_t sum)
{
    sum >>= 2;
    return sum > INT32_MAX ? INT32_MAX : int(sum);
}

// The residual plus the scaled basis is within +-(2^15 + 2^20 + 1), so after the shift
// by 6 it fits 16 bits; the weighted value then fits 31, and its square is taken whole.
[[TQ_SSE2]] int try_8x8basis_sse2(const int16_t rem[64], const int16_t weight[64],
                                  const int16_t basis[64], int scale) noexcept
{
    if (!scale_fits16(scale))
        return tq_try_8x8basis_c(rem, weight, basis, scale);
    const __m128i k = _mm_set1_epi32(scale_pair(scale));
    __m128i acc = _mm_setzero_si128();
    for (int i = 0; i < 64; i += 8) {
        __m128i lo, hi;
        scaled_basis(_mm_loadu_si128(reinterpret_cast<const __m128i*>(basis + i)), k, lo, hi);
        const __m128i r = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rem + i));
        lo = _mm_add_epi32(lo, _mm_srai_epi32(_mm_unpacklo_epi16(r, r), 16));
        hi = _mm_add_epi32(hi, _mm_srai_epi32(_mm_unpackhi_epi16(r, r), 16));
        const __m128i b = _mm_packs_epi32(_mm_srai_epi32(lo, 6), _mm_srai_epi32(hi, 6));
        const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(weight + i));
        const __m128i pl = _mm_mullo_epi16(w, b), ph = _mm_mulhi_epi16(w, b);
        const __m128i wb[2] = {_mm_unpacklo_epi16(pl, ph), _mm_unpackhi_epi16(pl, ph)};
        for (int j = 0; j < 2; j++) {
            const __m128i sign = _mm_srai_epi32(wb[j], 31);
            acc = _mm_add_epi64(acc,
                                square_sum(_mm_sub_epi32(_mm_xor_si128(wb[j], sign), sign)));
        }
    }
    alignas(16) int64_t parts[2];
    _mm_store_si128(reinterpret_cast<__m128i*>(parts), acc);
    return clamp_sum(parts[0] + parts[1]);
}

[[TQ_SSE2]] void add_8x8basis_sse2(int16_t rem[64], const int16_t basis[64], int scale) noexcept
{
    if (!scale_fits16(scale)) {
        tq_add_8x8basis_c(rem, basis, scale);
        return;
    }
    const __m128i k = _mm_set1_epi32(scale_pair(scale));
    for (int i = 0; i < 64; i += 8) {
        __m128i lo, hi;
        scaled_basis(_mm_loadu_si128(reinterpret_cast<const __m128i*>(basis + i)), k, lo, hi);
        __m128i* p = reinterpret_cast<__m128i*>(rem + i);
        const __m128i r = _mm_loadu_si128(p);
        lo = _mm_add_epi32(lo, _mm_srai_epi32(_mm_unpacklo_epi16(r, r), 16));
        hi = _mm_add_epi32(hi, _mm_srai_epi32(_mm_unpackhi_epi16(r, r), 16));
        _mm_storeu_si128(p, _mm_packs_epi32(lo, hi));  // saturates as the portable clamp
    }
}

// Sixteen samples a step; the unpacks work per 128-bit lane, the same for every operand,
// and the packs restore the order.
[[TQ_AVX2]] int try_8x8basis_avx2(const int16_t rem[64], const int16_t weight[64],
                                  const int16_t basis[64], int scale) noexcept
{
    if (!scale_fits16(scale))
        return tq_try_8x8basis_c(rem, weight, basis, scale);
    const __m256i k = _mm256_set1_epi32(scale_pair(scale));
    __m256i acc = _mm256_setzero_si256();
    for (int i = 0; i < 64; i += 16) {
        __m256i lo, hi;
        scaled_basis(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(basis + i)), k, lo, hi);
        const __m256i r = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rem + i));
        lo = _mm256_add_epi32(lo, _mm256_srai_epi32(_mm256_unpacklo_epi16(r, r), 16));
        hi = _mm256_add_epi32(hi, _mm256_srai_epi32(_mm256_unpackhi_epi16(r, r), 16));
        const __m256i b = _mm256_packs_epi32(_mm256_srai_epi32(lo, 6), _mm256_srai_epi32(hi, 6));
        const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(weight + i));
        const __m256i pl = _mm256_mullo_epi16(w, b), ph = _mm256_mulhi_epi16(w, b);
        acc = _mm256_add_epi64(acc, square_sum(_mm256_abs_epi32(_mm256_unpacklo_epi16(pl, ph))));
        acc = _mm256_add_epi64(acc, square_sum(_mm256_abs_epi32(_mm256_unpackhi_epi16(pl, ph))));
    }
    alignas(32) int64_t parts[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(parts), acc);
    return clamp_sum(parts[0] + parts[1] + parts[2] + parts[3]);
}

}  // namespace

void tq_dsputil_enc_init_x86(DspTable* c, unsigned cpu) noexcept
{
    if (cpu & CPU_FLAG_SSE2) {
        c->get_pixels = get_pixels_sse2;
        c->diff_pixels = diff_pixels_sse2;
        c->pix_sum = pix_sum_sse2;
        c->pix_norm1 = pix_norm1_sse2;
        c->sse[0] = sse16_sse2;
        c->sse[1] = sse8_sse2;
        c->vsad[0] = vdiff_sse2<16, false>;
        c->vsad[1] = vdiff_sse2<8, false>;
        c->vsse[0] = vdiff_sse2<16, true>;
        c->vsse[1] = vdiff_sse2<8, true>;
        c->hadamard8_diff[0] = hadamard_sse2<16>;
        c->hadamard8_diff[1] = hadamard_sse2<8>;
        c->try_8x8basis = try_8x8basis_sse2;
        c->add_8x8basis = add_8x8basis_sse2;
        if (cpu & CPU_FLAG_AVX2)
            set_dct_cmps<tq_fdct_islow_avx2>(c);
        else
            set_dct_cmps<tq_fdct_islow_sse2>(c);
    }
    if (cpu & CPU_FLAG_SSSE3) {
        c->hadamard8_diff[0] = hadamard_ssse3<16>;
        c->hadamard8_diff[1] = hadamard_ssse3<8>;
    }
    if (cpu & CPU_FLAG_AVX2) {
        c->pix_norm1 = pix_norm1_avx2;
        c->sse[0] = sse16_avx2;
        c->hadamard8_diff[0] = hadamard16_avx2;
        c->try_8x8basis = try_8x8basis_avx2;
    }
}

#endif

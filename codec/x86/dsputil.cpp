// Processor-specific entries of the video DSP table: SSE2 and AVX2 versions
// of the hot kernels. Each gives exactly the result of the portable entry it
// replaces (the tests compare them on random and extreme inputs).
#if defined(__i386__) || defined(__x86_64__)

#include "codec/x86/dsputil_x86.h"
#include "util/cpu.h"

#include <immintrin.h>

#include <cstdint>

namespace {

// ---- clamped moves

[[TQ_SSE2]] void put_pixels_clamped_sse2(const int16_t* block, uint8_t* pixels,
                                         int line_size) noexcept
{
    for (int i = 0; i < 8; i += 2) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 8 * i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 8 * i + 8));
        const __m128i p = _mm_packus_epi16(a, b);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(pixels + tq_line_offset(line_size, i)), p);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(pixels + tq_line_offset(line_size, i + 1)),
                         _mm_srli_si128(p, 8));
    }
}

[[TQ_SSE2]] void add_pixels_clamped_sse2(const int16_t* block, uint8_t* pixels,
                                         int line_size) noexcept
{
    const __m128i z = _mm_setzero_si128();
    for (int i = 0; i < 8; i++) {
        __m128i* p = reinterpret_cast<__m128i*>(pixels + tq_line_offset(line_size, i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 8 * i));
        // The sum only saturates far beyond the clamp, so the result is the same.
        const __m128i s = _mm_adds_epi16(_mm_unpacklo_epi8(_mm_loadl_epi64(p), z), b);
        _mm_storel_epi64(p, _mm_packus_epi16(s, s));
    }
}

// GCC would make this loop of zero stores a string instruction, whose start-up
// costs several times the stores themselves (an intra macroblock clears its six
// blocks before every decode).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC push_options
#pragma GCC optimize("no-tree-loop-distribute-patterns")
#endif
[[TQ_SSE2]] void clear_blocks_sse2(int16_t* blocks) noexcept
{
    const __m128i z = _mm_setzero_si128();
    for (int i = 0; i < 6 * 64; i += 8)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(blocks + i), z);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC pop_options
#endif

// ---- motion compensation

// W bytes of a row (16, or 8 in the low half).
template <int W>
[[TQ_SSE2, TQ_INLINE]] inline __m128i load(const uint8_t* p)
{
    if constexpr (W == 16)
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    else
        return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
}

template <int W>
[[TQ_SSE2, TQ_INLINE]] inline void store(uint8_t* p, __m128i v)
{
    if constexpr (W == 16)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
    else
        _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v);
}

// Mean of two rows of samples, rounding up or down.
template <bool Rnd>
[[TQ_SSE2, TQ_INLINE]] inline __m128i avg2(__m128i a, __m128i b)
{
    const __m128i up = _mm_avg_epu8(a, b);
    if constexpr (Rnd)
        return up;
    else
        return _mm_sub_epi8(up, _mm_and_si128(_mm_xor_si128(a, b), _mm_set1_epi8(1)));
}

// Horizontal pair sums of a row as 16-bit values (low and high 8 samples).
struct PairSums {
    __m128i lo, hi;
};

[[TQ_SSE2, TQ_INLINE]] inline PairSums pair_sums(__m128i a, __m128i b, bool high)
{
    const __m128i z = _mm_setzero_si128();
    PairSums s;
    s.lo = _mm_add_epi16(_mm_unpacklo_epi8(a, z), _mm_unpacklo_epi8(b, z));
    s.hi = high ? _mm_add_epi16(_mm_unpackhi_epi8(a, z), _mm_unpackhi_epi8(b, z)) : z;
    return s;
}

template <bool Rnd>
[[TQ_SSE2, TQ_INLINE]] inline __m128i avg4(const PairSums& u, const PairSums& d)
{
    const __m128i r = _mm_set1_epi16(Rnd ? 2 : 1);
    const __m128i lo = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(u.lo, d.lo), r), 2);
    const __m128i hi = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(u.hi, d.hi), r), 2);
    return _mm_packus_epi16(lo, hi);
}

// The source rows of one block: rows(y, dx) is row y from sample dx on, W wide.
template <int W>
struct McRows {
    const uint8_t* src;
    int line_size;
    [[TQ_SSE2, TQ_INLINE]] inline __m128i operator()(int y, int dx) const
    {
        return load<W>(src + tq_line_offset(line_size, y) + dx);
    }
};

// The two 8-wide chroma blocks side by side in one register: cb low, cr high.
struct PairRows {
    const uint8_t* cb;
    const uint8_t* cr;
    int line_size;
    [[TQ_SSE2, TQ_INLINE]] inline __m128i operator()(int y, int dx) const
    {
        const intptr_t o = tq_line_offset(line_size, y) + dx;
        const __m128d lo =
            _mm_castsi128_pd(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(cb + o)));
        return _mm_castpd_si128(_mm_loadh_pd(lo, reinterpret_cast<const double*>(cr + o)));
    }
};

// The prediction rows of one block, handed to Out(y, row) one by one. W is the
// width the arithmetic covers (16 for the chroma pair).
template <int W, int Sel, bool Rnd, typename Rows, typename Out>
[[TQ_SSE2, TQ_INLINE]] inline void predict(const Rows& rows, int h, Out& out)
{
    if constexpr (Sel == 0) {
        for (int y = 0; y < h; y++)
            out(y, rows(y, 0));
    } else if constexpr (Sel == 1) {
        for (int y = 0; y < h; y++)
            out(y, avg2<Rnd>(rows(y, 0), rows(y, 1)));
    } else if constexpr (Sel == 2) {
        __m128i up = rows(0, 0);
        for (int y = 0; y < h; y++) {
            const __m128i dn = rows(y + 1, 0);
            out(y, avg2<Rnd>(up, dn));
            up = dn;
        }
    } else if constexpr (Rnd && W == 16) {
        // (a + b + c + d + 2) >> 2 without widening (it pays for 16-wide rows): the
        // mean of the two pair means, less one where both the pair sums and the means
        // were odd in a way that rounded up twice (exact for all 2^32 inputs).
        const __m128i one = _mm_set1_epi8(1);
        __m128i a = rows(0, 0), b = rows(0, 1);
        __m128i p_up = _mm_avg_epu8(a, b), x_up = _mm_xor_si128(a, b);
        for (int y = 0; y < h; y++) {
            a = rows(y + 1, 0);
            b = rows(y + 1, 1);
            const __m128i p_dn = _mm_avg_epu8(a, b), x_dn = _mm_xor_si128(a, b);
            const __m128i odd = _mm_and_si128(
                _mm_and_si128(_mm_or_si128(x_up, x_dn), _mm_xor_si128(p_up, p_dn)), one);
            out(y, _mm_sub_epi8(_mm_avg_epu8(p_up, p_dn), odd));
            p_up = p_dn;
            x_up = x_dn;
        }
    } else {
        PairSums up = pair_sums(rows(0, 0), rows(0, 1), W == 16);
        for (int y = 0; y < h; y++) {
            const PairSums dn = pair_sums(rows(y + 1, 0), rows(y + 1, 1), W == 16);
            out(y, avg4<Rnd>(up, dn));
            up = dn;
        }
    }
}

// Stores (or averages in) the prediction rows. A functor rather than a
// lambda, so that it carries the target attribute.
template <int W, bool Avg>
struct McStore {
    uint8_t* dst;
    int line_size;
    [[TQ_SSE2, TQ_INLINE]] inline void operator()(int y, __m128i p) const
    {
        uint8_t* d = dst + tq_line_offset(line_size, y);
        if constexpr (Avg)
            p = _mm_avg_epu8(load<W>(d), p);
        store<W>(d, p);
    }
};

template <bool Avg>
struct PairStore {
    uint8_t* cb;
    uint8_t* cr;
    int line_size;
    [[TQ_SSE2, TQ_INLINE]] inline void operator()(int y, __m128i p) const
    {
        const intptr_t o = tq_line_offset(line_size, y);
        if constexpr (Avg)
            p = _mm_avg_epu8(PairRows{cb, cr, line_size}(y, 0), p);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(cb + o), p);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(cr + o), _mm_unpackhi_epi64(p, p));
    }
};

template <int W, int Sel, bool Rnd, bool Avg>
[[TQ_SSE2]] void mc_sse2(uint8_t* dst, const uint8_t* src, int line_size, int h) noexcept
{
    McStore<W, Avg> out{dst, line_size};
    predict<W, Sel, Rnd>(McRows<W>{src, line_size}, h, out);
}

template <int Sel, bool Avg>
[[TQ_SSE2]] void mc_pair_sse2(uint8_t* dst_cb, uint8_t* dst_cr, const uint8_t* src_cb,
                              const uint8_t* src_cr, int line_size, int h) noexcept
{
    PairStore<Avg> out{dst_cb, dst_cr, line_size};
    predict<16, Sel, true>(PairRows{src_cb, src_cr, line_size}, h, out);
}

template <bool Rnd, bool Avg>
void fill_mc_sse2(OpPixelsFunc tab[2][4])
{
    tab[0][0] = mc_sse2<16, 0, Rnd, Avg>;
    tab[0][1] = mc_sse2<16, 1, Rnd, Avg>;
    tab[0][2] = mc_sse2<16, 2, Rnd, Avg>;
    tab[0][3] = mc_sse2<16, 3, Rnd, Avg>;
    tab[1][0] = mc_sse2<8, 0, Rnd, Avg>;
    tab[1][1] = mc_sse2<8, 1, Rnd, Avg>;
    tab[1][2] = mc_sse2<8, 2, Rnd, Avg>;
    tab[1][3] = mc_sse2<8, 3, Rnd, Avg>;
}

template <bool Avg>
void fill_pair_sse2(OpChromaPairFunc tab[4])
{
    tab[0] = mc_pair_sse2<0, Avg>;
    tab[1] = mc_pair_sse2<1, Avg>;
    tab[2] = mc_pair_sse2<2, Avg>;
    tab[3] = mc_pair_sse2<3, Avg>;
}

// 16-wide prediction at both half-sample offsets, rounding up, with AVX2: two
// lines per register, line y in the low lane and y + 1 in the high one. The
// same byte arithmetic as the SSE2 kernel (which a last odd line goes
// through). Only this selector gains: for the others the lane moves cost
// more than the arithmetic saved.
[[TQ_AVX2, TQ_INLINE]] inline __m256i load2(const uint8_t* p, intptr_t step)
{
    return _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + step)), 1);
}

template <bool Avg>
[[TQ_AVX2]] void mc16_xy_avx2(uint8_t* dst, const uint8_t* src, int line_size, int h) noexcept
{
    const intptr_t step = line_size;
    // Per source line the pair mean p and xor x. *_dn hold lines y + 1 and
    // y + 2; lines y and y + 1 come from the previous ones, so no line past
    // h is read.
    const __m128i r0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
    const __m128i r1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 1));
    __m256i p_prev = _mm256_broadcastsi128_si256(_mm_avg_epu8(r0, r1));
    __m256i x_prev = _mm256_broadcastsi128_si256(_mm_xor_si128(r0, r1));
    const __m256i one = _mm256_set1_epi8(1);
    int y = 0;
    for (; y + 2 <= h; y += 2) {
        const uint8_t* s = src + step * (y + 1);
        const __m256i a = load2(s, step), b = load2(s + 1, step);
        const __m256i p_dn = _mm256_avg_epu8(a, b), x_dn = _mm256_xor_si256(a, b);
        const __m256i p_up = _mm256_permute2x128_si256(p_prev, p_dn, 0x21);
        const __m256i x_up = _mm256_permute2x128_si256(x_prev, x_dn, 0x21);
        const __m256i odd = _mm256_and_si256(
            _mm256_and_si256(_mm256_or_si256(x_up, x_dn), _mm256_xor_si256(p_up, p_dn)), one);
        __m256i v = _mm256_sub_epi8(_mm256_avg_epu8(p_up, p_dn), odd);
        uint8_t* d = dst + step * y;
        if constexpr (Avg)
            v = _mm256_avg_epu8(load2(d, step), v);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm256_castsi256_si128(v));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + step), _mm256_extracti128_si256(v, 1));
        p_prev = p_dn;
        x_prev = x_dn;
    }
    if (y < h)
        mc_sse2<16, 3, true, Avg>(dst + step * y, src + step * y, line_size, h - y);
}

// ---- SADs (b is interpolated, rounding up)

template <int W>
struct SadSum {
    const uint8_t* a;
    int line_size;
    __m128i sum;
    [[TQ_SSE2, TQ_INLINE]] inline void operator()(int y, __m128i p)
    {
        sum = _mm_add_epi64(sum, _mm_sad_epu8(load<W>(a + tq_line_offset(line_size, y)), p));
    }
};

template <int W, int Sel>
[[TQ_SSE2]] int pix_abs_sse2(void*, const uint8_t* a, const uint8_t* b, int line_size,
                             int h) noexcept
{
    SadSum<W> acc{a, line_size, _mm_setzero_si128()};
    predict<W, Sel, true>(McRows<W>{b, line_size}, h, acc);
    return _mm_cvtsi128_si32(acc.sum) + _mm_cvtsi128_si32(_mm_srli_si128(acc.sum, 8));
}

// Full-sample SADs: two rows per step with independent sums; 8-wide rows
// are paired into one register.
[[TQ_SSE2]] int sad16_sse2(void*, const uint8_t* a, const uint8_t* b, int line_size,
                           int h) noexcept
{
    __m128i s0 = _mm_setzero_si128(), s1 = _mm_setzero_si128();
    const intptr_t step = line_size;
    int y = h;
    for (; y >= 2; y -= 2, a += 2 * step, b += 2 * step) {
        s0 = _mm_add_epi32(s0, _mm_sad_epu8(load<16>(a), load<16>(b)));
        s1 = _mm_add_epi32(s1, _mm_sad_epu8(load<16>(a + step), load<16>(b + step)));
    }
    if (y > 0)
        s0 = _mm_add_epi32(s0, _mm_sad_epu8(load<16>(a), load<16>(b)));
    s0 = _mm_add_epi32(s0, s1);
    return _mm_cvtsi128_si32(_mm_add_epi32(s0, _mm_srli_si128(s0, 8)));
}

[[TQ_SSE2]] int sad8_sse2(void*, const uint8_t* a, const uint8_t* b, int line_size,
                          int h) noexcept
{
    __m128i s = _mm_setzero_si128();
    const intptr_t step = line_size;
    int y = h;
    for (; y >= 2; y -= 2, a += 2 * step, b += 2 * step) {
        const __m128i ra = _mm_unpacklo_epi64(load<8>(a), load<8>(a + step));
        const __m128i rb = _mm_unpacklo_epi64(load<8>(b), load<8>(b + step));
        s = _mm_add_epi32(s, _mm_sad_epu8(ra, rb));
    }
    if (y > 0)
        s = _mm_add_epi32(s, _mm_sad_epu8(load<8>(a), load<8>(b)));
    return _mm_cvtsi128_si32(_mm_add_epi32(s, _mm_srli_si128(s, 8)));
}

}  // namespace

void dsputil_init_x86(DspTable* c, SonvidContext* ctx) noexcept
{
    (void)ctx;
    const unsigned cpu = tq_cpu_flags();
    tq_simple_idct_init_x86(c, cpu);
    tq_dsputil_enc_init_x86(c, cpu);
    if (c->fdct == tq_jpeg_fdct_islow && (cpu & CPU_FLAG_SSE2))
        c->fdct = (cpu & CPU_FLAG_AVX2) ? tq_fdct_islow_avx2 : tq_fdct_islow_sse2;
    if (cpu & CPU_FLAG_SSE2) {
        c->put_pixels_clamped = put_pixels_clamped_sse2;
        c->add_pixels_clamped = add_pixels_clamped_sse2;
        c->clear_blocks = clear_blocks_sse2;
        fill_mc_sse2<true, false>(c->put_pixels_tab);
        fill_mc_sse2<true, true>(c->avg_pixels_tab);
        fill_mc_sse2<false, false>(c->put_no_rnd_pixels_tab);
        fill_mc_sse2<false, true>(c->avg_no_rnd_pixels_tab);
        fill_pair_sse2<false>(c->put_chroma_pair_tab);
        fill_pair_sse2<true>(c->avg_chroma_pair_tab);
        c->pix_abs[0][0] = sad16_sse2;
        c->pix_abs[0][1] = pix_abs_sse2<16, 1>;
        c->pix_abs[0][2] = pix_abs_sse2<16, 2>;
        c->pix_abs[0][3] = pix_abs_sse2<16, 3>;
        c->pix_abs[1][0] = sad8_sse2;
        c->pix_abs[1][1] = pix_abs_sse2<8, 1>;
        c->pix_abs[1][2] = pix_abs_sse2<8, 2>;
        c->pix_abs[1][3] = pix_abs_sse2<8, 3>;
        c->sad[0] = sad16_sse2;
        c->sad[1] = sad8_sse2;
    }
    if (cpu & CPU_FLAG_AVX2) {
        c->put_pixels_tab[0][3] = mc16_xy_avx2<false>;
        c->avg_pixels_tab[0][3] = mc16_xy_avx2<true>;
    }
}

#endif

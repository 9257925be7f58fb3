// Processor-specific entries of the video DSP table: SSE2 and AVX2 versions
// of the hot kernels. Each gives exactly the result of the portable entry it
// replaces (the tests compare them on random and extreme inputs).
#include "codec/dsputil.h"

#if defined(__i386__) || defined(__x86_64__)

#include <immintrin.h>

#include <cstdint>

// Supplies vector kernels for an 8x8 inverse DCT, clamped block moves, block clearing, half-sample
// motion compensation and SAD scoring, and installs them in a DspTable. The transform runs a row
// pass and then a column pass, with shorter routes for nearly empty blocks, and its entries differ
// in how they store the result. Prediction is built from parts: a row reader feeds predict, which
// hands finished rows to a functor that stores, averages or sums them. dsputil_init_x86 is the way
// in; it inspects the idct entry already in the table and installs SSE2 kernels before AVX2 ones.
// The kernels keep no state between calls.
#define TQ_SSE2 gnu::target("sse2")
// The instruction set is enabled per function, so the rest of the file can be built for a lower
// baseline. A function using AVX2 intrinsics needs this attribute itself, and may run only after
// the CPU check in dsputil_init_x86.
#define TQ_AVX2 gnu::target("avx2")
// Forced inlining lets an SSE2 helper be absorbed by an AVX2 caller, whose target includes SSE2.
// The reverse does not compile: an AVX2 helper cannot be inlined into a function that has only the
// SSE2 target.
#define TQ_INLINE gnu::always_inline

namespace {

// Byte offset of line y. The stride is widened before multiplying, so the product is formed at
// pointer width and a negative stride gives a negative offset.
inline intptr_t line(int line_size, int y)
{
    return static_cast<intptr_t>(line_size) * y;
}

// ---- simple IDCT

constexpr int16_t W1 = 22725, W2 = 21407, W3 = 19266, W4 = 16383, W5 = 12873, W6 = 8867,
                  W7 = 4520;

// Pair (p, q) repeated: pmaddwd against interleaved (x, y) gives p*x + q*y.
[[TQ_SSE2, TQ_INLINE]] inline __m128i pair(int16_t p, int16_t q)
{
    // The set intrinsic lists the highest lane first, so p lands in the even lanes and q in the
    // odd ones. That matches the unpack instructions, which put their first operand in the even
    // lanes.
    return _mm_set_epi16(q, p, q, p, q, p, q, p);
}

// Transposes an 8x8 matrix of 16-bit values in place by interleaving at 16, then 32, then 64 bits.
// Applying it twice restores the input, which the dense transform uses to switch between one lane
// per row and one lane per column.
[[TQ_SSE2, TQ_INLINE]] inline void transpose8(__m128i r[8])
{
    const __m128i t0 = _mm_unpacklo_epi16(r[0], r[1]), t1 = _mm_unpackhi_epi16(r[0], r[1]);
    const __m128i t2 = _mm_unpacklo_epi16(r[2], r[3]), t3 = _mm_unpackhi_epi16(r[2], r[3]);
    const __m128i t4 = _mm_unpacklo_epi16(r[4], r[5]), t5 = _mm_unpackhi_epi16(r[4], r[5]);
    const __m128i t6 = _mm_unpacklo_epi16(r[6], r[7]), t7 = _mm_unpackhi_epi16(r[6], r[7]);
    // After this round each register holds two whole columns of four rows: u0 to u3 come from rows
    // 0-3 and u4 to u7 from rows 4-7. The last round joins the matching halves.
    const __m128i u0 = _mm_unpacklo_epi32(t0, t2), u1 = _mm_unpackhi_epi32(t0, t2);
    const __m128i u2 = _mm_unpacklo_epi32(t1, t3), u3 = _mm_unpackhi_epi32(t1, t3);
    const __m128i u4 = _mm_unpacklo_epi32(t4, t6), u5 = _mm_unpackhi_epi32(t4, t6);
    const __m128i u6 = _mm_unpacklo_epi32(t5, t7), u7 = _mm_unpackhi_epi32(t5, t7);
    r[0] = _mm_unpacklo_epi64(u0, u4);
    r[1] = _mm_unpackhi_epi64(u0, u4);
    r[2] = _mm_unpacklo_epi64(u1, u5);
    r[3] = _mm_unpackhi_epi64(u1, u5);
    r[4] = _mm_unpacklo_epi64(u2, u6);
    r[5] = _mm_unpackhi_epi64(u2, u6);
    r[6] = _mm_unpacklo_epi64(u3, u7);
    r[7] = _mm_unpackhi_epi64(u3, u7);
}

// Four lanes of one 8-point pass: x02 = interleaved (x0, x2) etc. Products
// are exact 32-bit pair sums; the additions wrap like the portable ones.
// Without Has46 (Has57) x4 and x6 (x5 and x7) are known to be zero and their
// products are left out.
template <int SHIFT, bool Has46 = true, bool Has57 = true>
[[TQ_SSE2, TQ_INLINE]] inline void pass4(__m128i x02, __m128i x46, __m128i x13, __m128i x57,
                                         __m128i bias, __m128i y[8])
{
    // a0..a3 are the even part, built from x0, x2, x4 and x6, and b0..b3 the odd part from x1, x3,
    // x5 and x7. The rounding bias goes into the even part only, so it reaches both the sum and
    // the difference below exactly once.
    __m128i a0 = _mm_add_epi32(_mm_madd_epi16(x02, pair(W4, W2)), bias);
    __m128i a1 = _mm_add_epi32(_mm_madd_epi16(x02, pair(W4, W6)), bias);
    __m128i a2 = _mm_add_epi32(_mm_madd_epi16(x02, pair(W4, -W6)), bias);
    __m128i a3 = _mm_add_epi32(_mm_madd_epi16(x02, pair(W4, -W2)), bias);
    __m128i b0 = _mm_madd_epi16(x13, pair(W1, W3));
    __m128i b1 = _mm_madd_epi16(x13, pair(W3, -W7));
    __m128i b2 = _mm_madd_epi16(x13, pair(W5, -W1));
    __m128i b3 = _mm_madd_epi16(x13, pair(W7, -W5));
    if constexpr (Has46) {
        a0 = _mm_add_epi32(a0, _mm_madd_epi16(x46, pair(W4, W6)));
        a1 = _mm_add_epi32(a1, _mm_madd_epi16(x46, pair(-W4, -W2)));
        a2 = _mm_add_epi32(a2, _mm_madd_epi16(x46, pair(-W4, W2)));
        a3 = _mm_add_epi32(a3, _mm_madd_epi16(x46, pair(W4, -W6)));
    }
    if constexpr (Has57) {
        b0 = _mm_add_epi32(b0, _mm_madd_epi16(x57, pair(W5, W7)));
        b1 = _mm_add_epi32(b1, _mm_madd_epi16(x57, pair(-W1, -W5)));
        b2 = _mm_add_epi32(b2, _mm_madd_epi16(x57, pair(W7, W3)));
        b3 = _mm_add_epi32(b3, _mm_madd_epi16(x57, pair(W3, -W1)));
    }
    // Outputs n and 7 - n share the same even part and differ in the sign of the odd part. With x0
    // = 64 alone and SHIFT 11, every output is (16383 * 64 + 1024) >> 11 = 512.
    y[0] = _mm_srai_epi32(_mm_add_epi32(a0, b0), SHIFT);
    y[7] = _mm_srai_epi32(_mm_sub_epi32(a0, b0), SHIFT);
    y[1] = _mm_srai_epi32(_mm_add_epi32(a1, b1), SHIFT);
    y[6] = _mm_srai_epi32(_mm_sub_epi32(a1, b1), SHIFT);
    y[2] = _mm_srai_epi32(_mm_add_epi32(a2, b2), SHIFT);
    y[5] = _mm_srai_epi32(_mm_sub_epi32(a2, b2), SHIFT);
    y[3] = _mm_srai_epi32(_mm_add_epi32(a3, b3), SHIFT);
    y[4] = _mm_srai_epi32(_mm_sub_epi32(a3, b3), SHIFT);
}

// One pass over 8 independent lines: x[k] holds frequency k of every line
// (lane = line); on return x[n] holds output n, saturated to 16 bits.
template <int SHIFT>
[[TQ_SSE2, TQ_INLINE]] inline void pass8(__m128i x[8], __m128i bias)
{
    __m128i lo[8], hi[8];
    pass4<SHIFT>(_mm_unpacklo_epi16(x[0], x[2]), _mm_unpacklo_epi16(x[4], x[6]),
                 _mm_unpacklo_epi16(x[1], x[3]), _mm_unpacklo_epi16(x[5], x[7]), bias, lo);
    pass4<SHIFT>(_mm_unpackhi_epi16(x[0], x[2]), _mm_unpackhi_epi16(x[4], x[6]),
                 _mm_unpackhi_epi16(x[1], x[3]), _mm_unpackhi_epi16(x[5], x[7]), bias, hi);
    for (int i = 0; i < 8; i++)
        x[i] = _mm_packs_epi32(lo[i], hi[i]);
}

// ---- blocks with rows 4-6 empty and at most coefficient 63 in row 7 (the
// mismatch bit): most coded blocks. The row pass has four lines (row 7 is a
// fixed pattern times c63) and the column pass drops x4..x6.

// Rows 4-6 zero and row 7 zero but for its last coefficient.
[[TQ_SSE2, TQ_INLINE]] inline bool is_sparse(const __m128i in[8])
{
    // The zero is in the highest lane, which is column 7 of row 7, so coefficient 63 is masked out
    // of the test. Rows 0-3 are not looked at, and a completely empty block also counts as sparse.
    const __m128i keep7 = _mm_set_epi16(0, -1, -1, -1, -1, -1, -1, -1);
    const __m128i lo = _mm_or_si128(_mm_or_si128(in[4], in[5]),
                                    _mm_or_si128(in[6], _mm_and_si128(in[7], keep7)));
    // Every byte of the combined rows must equal zero for all 16 mask bits to be set.
    return _mm_movemask_epi8(_mm_cmpeq_epi8(lo, _mm_setzero_si128())) == 0xFFFF;
}

// Row pass of rows 0-3 and of row 7 = (0, ..., 0, c63); out[0..3] = rows 0-3
// of the intermediate, out[4] = row 7.
[[TQ_SSE2, TQ_INLINE]] inline void sparse_rows(const __m128i in[8], __m128i out[5])
{
    // Half of a transpose: with four rows only, each of u0..u3 carries two coefficient columns, so
    // one pass4 call covers all the rows where the dense path needs two.
    const __m128i t0 = _mm_unpacklo_epi16(in[0], in[1]), t1 = _mm_unpackhi_epi16(in[0], in[1]);
    const __m128i t2 = _mm_unpacklo_epi16(in[2], in[3]), t3 = _mm_unpackhi_epi16(in[2], in[3]);
    // u0 = (x0 | x1) of rows 0-3, u1 = (x2 | x3), u2 = (x4 | x5), u3 = (x6 | x7).
    const __m128i u0 = _mm_unpacklo_epi32(t0, t2), u1 = _mm_unpackhi_epi32(t0, t2);
    const __m128i u2 = _mm_unpacklo_epi32(t1, t3), u3 = _mm_unpackhi_epi32(t1, t3);
    const __m128i z = _mm_setzero_si128();
    // Any non-zero coefficient in columns 4-7 of rows 0-3 shows up here. If there is none, the
    // products for x4..x7 would all be zero, and the shorter pass4 below gives the same sums
    // without them.
    const __m128i hi = _mm_or_si128(u2, u3);

    __m128i y[8];
    const __m128i bias = _mm_set1_epi32(1 << 10);
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(hi, z)) == 0xFFFF)
        pass4<11, false, false>(_mm_unpacklo_epi16(u0, u1), z, _mm_unpackhi_epi16(u0, u1), z, bias, y);
    else
        pass4<11>(_mm_unpacklo_epi16(u0, u1), _mm_unpacklo_epi16(u2, u3),
                  _mm_unpackhi_epi16(u0, u1), _mm_unpackhi_epi16(u2, u3), bias, y);
    // zNM = (output N | output M) of rows 0-3.
    __m128i z01 = _mm_packs_epi32(y[0], y[1]), z23 = _mm_packs_epi32(y[2], y[3]);
    __m128i z45 = _mm_packs_epi32(y[4], y[5]), z67 = _mm_packs_epi32(y[6], y[7]);

    // Rows whose AC coefficients are all zero: eight copies of 8 x DC.
    __m128i ac = _mm_or_si128(u1, hi);
    // Folds the test into the low four lanes, one per row: columns 2, 4 and 6 are already there,
    // the first shift brings down 3, 5 and 7, and the second brings down column 1. Column 0 is
    // left out because it is the DC. The upper lanes hold leftovers that the next unpack discards.
    ac = _mm_or_si128(_mm_or_si128(ac, _mm_srli_si128(ac, 8)), _mm_srli_si128(u0, 8));
    __m128i dc_only = _mm_cmpeq_epi16(ac, z);
    dc_only = _mm_unpacklo_epi64(dc_only, dc_only);
    // The special case changes results and is more than a shortcut, since W4 is 16383 and not
    // 16384. For a DC of 1025 the general pass gives (16383 * 1025 + 1024) >> 11 = 8199, while
    // this rule gives 8200. Three saturating doublings make the factor 8, so a DC of 5000 ends at
    // 32767.
    __m128i dc8 = _mm_adds_epi16(u0, u0);
    dc8 = _mm_adds_epi16(dc8, dc8);
    dc8 = _mm_adds_epi16(dc8, dc8);
    // The low four lanes hold the DC column and are copied to the upper half, because each zNM
    // register holds two outputs for the same four rows. The and/andnot merge stands in for a byte
    // blend, which SSE2 does not have.
    dc8 = _mm_and_si128(dc_only, _mm_unpacklo_epi64(dc8, dc8));
    z01 = _mm_or_si128(dc8, _mm_andnot_si128(dc_only, z01));
    z23 = _mm_or_si128(dc8, _mm_andnot_si128(dc_only, z23));
    z45 = _mm_or_si128(dc8, _mm_andnot_si128(dc_only, z45));
    z67 = _mm_or_si128(dc8, _mm_andnot_si128(dc_only, z67));

    // Back to rows: p = (row 0 | row 1) of columns 0-3, q = rows 2, 3; e, f for columns 4-7.
    const __m128i a = _mm_unpacklo_epi16(z01, z23), b = _mm_unpackhi_epi16(z01, z23);
    const __m128i c = _mm_unpacklo_epi16(z45, z67), d = _mm_unpackhi_epi16(z45, z67);
    const __m128i p = _mm_unpacklo_epi16(a, b), q = _mm_unpackhi_epi16(a, b);
    const __m128i e = _mm_unpacklo_epi16(c, d), f = _mm_unpackhi_epi16(c, d);
    // p and q carry columns 0-3, e and f columns 4-7, each with two rows per register; joining
    // 64-bit halves gives complete rows for the column pass.
    out[0] = _mm_unpacklo_epi64(p, e);
    out[1] = _mm_unpackhi_epi64(p, e);
    out[2] = _mm_unpacklo_epi64(q, f);
    out[3] = _mm_unpackhi_epi64(q, f);

    // Row 7: (1024 + k * c63) >> 11 with k = W7, -W5, W3, -W1, W1, -W3, W5, -W7
    // (c63 = 0 gives zeros, as the DC-only rule does).
    const __m128i c63 = _mm_or_si128(_mm_srli_epi32(_mm_shufflehi_epi16(in[7], 0xFF), 16),
                                     _mm_set1_epi32(1 << 16));
    // Lane 7 was spread over the upper half and shifted so that the top 32-bit element is (c63,
    // 1); this copies it everywhere. The multiply-add then yields k * c63 + 1024 in one step. For
    // c63 = 1 the row becomes 2, -6, 9, -11, 11, -9, 6, -2.
    const __m128i c1 = _mm_shuffle_epi32(c63, 0xFF);  // (c63, 1) pairs
    const __m128i r7lo =
        _mm_madd_epi16(c1, _mm_set_epi16(1024, -W1, 1024, W3, 1024, -W5, 1024, W7));
    const __m128i r7hi =
        _mm_madd_epi16(c1, _mm_set_epi16(1024, -W7, 1024, W5, 1024, -W3, 1024, W1));
    out[4] = _mm_packs_epi32(_mm_srai_epi32(r7lo, 11), _mm_srai_epi32(r7hi, 11));
}

// Column pass of the sparse intermediate: x0..x3 = rows 0-3, x7 = row 7.
[[TQ_SSE2, TQ_INLINE]] inline void sparse_cols_sse2(const __m128i m[5], __m128i r[8])
{
    // The bias is 32 * 16383, slightly under half of 1 << 20. Both column routes, sparse and
    // dense, have to use this same value or their outputs would differ for the same block.
    const __m128i z = _mm_setzero_si128(), bias = _mm_set1_epi32(524256);
    __m128i lo[8], hi[8];
    // x5 is zero while x7 may not be, so the odd products stay enabled and a zero register is
    // interleaved in the place of x5. Only the x4 and x6 products are dropped.
    pass4<20, false>(_mm_unpacklo_epi16(m[0], m[2]), z, _mm_unpacklo_epi16(m[1], m[3]),
              _mm_unpacklo_epi16(z, m[4]), bias, lo);
    pass4<20, false>(_mm_unpackhi_epi16(m[0], m[2]), z, _mm_unpackhi_epi16(m[1], m[3]),
              _mm_unpackhi_epi16(z, m[4]), bias, hi);
    for (int i = 0; i < 8; i++)
        r[i] = _mm_packs_epi32(lo[i], hi[i]);
}

// The whole IDCT; r[n] = output row n on return.
[[TQ_SSE2, TQ_INLINE]] inline void simple_idct_sse2(const int16_t* block, __m128i r[8])
{
    // Rows are taken in natural order with unaligned loads. After this point the coefficients live
    // in registers, and the entry functions decide whether anything is written back to the block.
    for (int i = 0; i < 8; i++)
        r[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 8 * i));
    // The sparse route must give the same samples as the dense one, since it is chosen from the
    // data alone. A block with just DC 64 goes through it: row 0 becomes 512 everywhere, and each
    // column gives (16383 * (512 + 32)) >> 20 = 8.
    if (is_sparse(r)) {
        __m128i m[5];
        sparse_rows(r, m);
        sparse_cols_sse2(m, r);
        return;
    }
    transpose8(r);  // r[k] = coefficient k of each row

    // Rows whose AC coefficients are all zero: eight copies of 8 x DC.
    __m128i ac = r[1];
    for (int k = 2; k < 8; k++)
        ac = _mm_or_si128(ac, r[k]);
    // One lane per row, all ones where coefficients 1 to 7 are zero. The mask and the replacement
    // values have to be taken now, because the row pass overwrites r.
    const __m128i dc_only = _mm_cmpeq_epi16(ac, _mm_setzero_si128());
    __m128i dc8 = _mm_adds_epi16(r[0], r[0]);
    dc8 = _mm_adds_epi16(dc8, dc8);
    dc8 = _mm_adds_epi16(dc8, dc8);
    const __m128i dc_part = _mm_and_si128(dc_only, dc8);

    pass8<11>(r, _mm_set1_epi32(1 << 10));
    // The replacement is the same for all eight outputs of a row, so one masked register serves
    // every r[i]: DC-only lanes take 8 * DC and the others keep the computed value.
    for (int i = 0; i < 8; i++)
        r[i] = _mm_or_si128(dc_part, _mm_andnot_si128(dc_only, r[i]));

    // The row pass leaves one output position per register with a lane per row. Without this
    // second transpose the next pass would run along the rows again.
    transpose8(r);  // r[k] = row k of the intermediate, lane = column
    pass8<20>(r, _mm_set1_epi32(524256));
}

[[TQ_SSE2]] void idct_sse2(int16_t* block) noexcept
{
    __m128i r[8];
    simple_idct_sse2(block, r);
    for (int i = 0; i < 8; i++)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(block + 8 * i), r[i]);
}

// Output rows are packed with unsigned saturation, which performs the clamp to 0..255: -5 becomes
// 0 and 300 becomes 255. Each row is duplicated into both halves and just the low 8 bytes are
// stored, so samples beside the block stay untouched.
[[TQ_SSE2]] void idct_put_sse2(uint8_t* dst, int line_size, int16_t* block) noexcept
{
    __m128i r[8];
    simple_idct_sse2(block, r);
    for (int i = 0; i < 8; i++)
        _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + line(line_size, i)),
                         _mm_packus_epi16(r[i], r[i]));
}

// Differs from the put entry in reading the destination first: samples are zero-extended to 16
// bits, the signed residual is added, and the packing clamps the sum. The addition has to be done
// at 16 bits, as a byte addition could not represent a negative residual.
[[TQ_SSE2]] void idct_add_sse2(uint8_t* dst, int line_size, int16_t* block) noexcept
{
    __m128i r[8];
    simple_idct_sse2(block, r);
    const __m128i z = _mm_setzero_si128();
    for (int i = 0; i < 8; i++) {
        __m128i* p = reinterpret_cast<__m128i*>(dst + line(line_size, i));
        const __m128i d = _mm_unpacklo_epi8(_mm_loadl_epi64(p), z);
        // Saturating addition keeps extreme sums on the right side of the clamp. A sample of 200
        // plus a residual of 32767 stays at 32767 and packs to 255, where a wrapping sum would
        // turn negative and pack to 0.
        const __m128i s = _mm_adds_epi16(d, r[i]);
        _mm_storel_epi64(p, _mm_packus_epi16(s, s));
    }
}

// ---- simple IDCT, AVX2: the same passes with all eight lines of a pass in
// one register, halving the multiplies.

[[TQ_AVX2, TQ_INLINE]] inline __m256i pair256(int16_t p, int16_t q)
{
    // Each half passes through uint16_t so that a negative p is not sign-extended into the bits of
    // q. For p = 1 and q = -1 the element is 0xFFFF0001.
    return _mm256_set1_epi32(static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint16_t>(p)) |
                                                  (static_cast<uint32_t>(static_cast<uint16_t>(q)) << 16)));
}

// Interleaved (a, b) of all eight lines: lines 0-3 low, 4-7 high.
[[TQ_AVX2, TQ_INLINE]] inline __m256i interleave(__m128i a, __m128i b)
{
    return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_unpacklo_epi16(a, b)),
                                   _mm_unpackhi_epi16(a, b), 1);
}

[[TQ_AVX2, TQ_INLINE]] inline __m128i shift_pack(__m256i v, int shift)
{
    v = _mm256_srai_epi32(v, shift);
    return _mm_packs_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
}

// Sparse: x4..x6 are zero (the column pass of a sparse block).
template <bool Sparse = false>
[[TQ_AVX2, TQ_INLINE]] inline void pass8_avx2(__m128i x[8], __m256i bias, int shift)
{
    // All inputs are gathered into x02, x13, x57 and x46 before any x[n] is assigned at the end,
    // which is what allows the pass to work in place.
    const __m256i x02 = interleave(x[0], x[2]), x13 = interleave(x[1], x[3]);
    // In the sparse form x[4], x[5] and x[6] are not read at all, so the caller need not set them.
    const __m256i x57 = interleave(Sparse ? _mm_setzero_si128() : x[5], x[7]);
    __m256i a0 = _mm256_add_epi32(_mm256_madd_epi16(x02, pair256(W4, W2)), bias);
    __m256i a1 = _mm256_add_epi32(_mm256_madd_epi16(x02, pair256(W4, W6)), bias);
    __m256i a2 = _mm256_add_epi32(_mm256_madd_epi16(x02, pair256(W4, -W6)), bias);
    __m256i a3 = _mm256_add_epi32(_mm256_madd_epi16(x02, pair256(W4, -W2)), bias);
    if constexpr (!Sparse) {
        const __m256i x46 = interleave(x[4], x[6]);
        a0 = _mm256_add_epi32(a0, _mm256_madd_epi16(x46, pair256(W4, W6)));
        a1 = _mm256_add_epi32(a1, _mm256_madd_epi16(x46, pair256(-W4, -W2)));
        a2 = _mm256_add_epi32(a2, _mm256_madd_epi16(x46, pair256(-W4, W2)));
        a3 = _mm256_add_epi32(a3, _mm256_madd_epi16(x46, pair256(W4, -W6)));
    }
    const __m256i b0 = _mm256_add_epi32(_mm256_madd_epi16(x13, pair256(W1, W3)),
                                        _mm256_madd_epi16(x57, pair256(W5, W7)));
    const __m256i b1 = _mm256_add_epi32(_mm256_madd_epi16(x13, pair256(W3, -W7)),
                                        _mm256_madd_epi16(x57, pair256(-W1, -W5)));
    const __m256i b2 = _mm256_add_epi32(_mm256_madd_epi16(x13, pair256(W5, -W1)),
                                        _mm256_madd_epi16(x57, pair256(W7, W3)));
    const __m256i b3 = _mm256_add_epi32(_mm256_madd_epi16(x13, pair256(W7, -W5)),
                                        _mm256_madd_epi16(x57, pair256(W3, -W1)));
    x[0] = shift_pack(_mm256_add_epi32(a0, b0), shift);
    x[7] = shift_pack(_mm256_sub_epi32(a0, b0), shift);
    x[1] = shift_pack(_mm256_add_epi32(a1, b1), shift);
    x[6] = shift_pack(_mm256_sub_epi32(a1, b1), shift);
    x[2] = shift_pack(_mm256_add_epi32(a2, b2), shift);
    x[5] = shift_pack(_mm256_sub_epi32(a2, b2), shift);
    x[3] = shift_pack(_mm256_add_epi32(a3, b3), shift);
    x[4] = shift_pack(_mm256_sub_epi32(a3, b3), shift);
}

// Column pass when only rows 0, 1 and 7 of the intermediate are non-zero (the
// commonest sparse block): every even part is W4 x0 + bias, with the bias
// 524256 = W4 * 32 folded into the same multiply.
[[TQ_AVX2, TQ_INLINE]] inline void cols_017_avx2(__m128i x[8])
{
    // Interleaving x0 with the constant 32 makes one multiply-add produce W4 * x0 + W4 * 32. With
    // x2, x4 and x6 all zero the four even parts are equal, so this single value serves all eight
    // outputs.
    const __m256i a = _mm256_madd_epi16(interleave(x[0], _mm_set1_epi16(32)), pair256(W4, W4));
    const __m256i x17 = interleave(x[1], x[7]);
    // The coefficient pairs are the x1 and x7 factors from the full pass: b0 uses (W1, W7), b1
    // (W3, -W5), b2 (W5, W3) and b3 (W7, -W1). They must stay in step with pass8_avx2.
    const __m256i b0 = _mm256_madd_epi16(x17, pair256(W1, W7));
    const __m256i b1 = _mm256_madd_epi16(x17, pair256(W3, -W5));
    const __m256i b2 = _mm256_madd_epi16(x17, pair256(W5, W3));
    const __m256i b3 = _mm256_madd_epi16(x17, pair256(W7, -W1));
    x[0] = shift_pack(_mm256_add_epi32(a, b0), 20);
    x[7] = shift_pack(_mm256_sub_epi32(a, b0), 20);
    x[1] = shift_pack(_mm256_add_epi32(a, b1), 20);
    x[6] = shift_pack(_mm256_sub_epi32(a, b1), 20);
    x[2] = shift_pack(_mm256_add_epi32(a, b2), 20);
    x[5] = shift_pack(_mm256_sub_epi32(a, b2), 20);
    x[3] = shift_pack(_mm256_add_epi32(a, b3), 20);
    x[4] = shift_pack(_mm256_sub_epi32(a, b3), 20);
}

// Same route selection as the SSE2 version, with a third and cheaper column pass. The row pass of
// a sparse block reuses the SSE2 helper, since four rows fit 128-bit registers exactly.
[[TQ_AVX2, TQ_INLINE]] inline void simple_idct_avx2(const int16_t* block, __m128i r[8])
{
    for (int i = 0; i < 8; i++)
        r[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 8 * i));
    if (is_sparse(r)) {
        __m128i m[5];
        sparse_rows(r, m);
        // Tests the original coefficients, so it has to come before r[2] and r[3] are replaced by
        // the intermediate. An empty row stays empty after the row pass, because 1024 >> 11 is 0,
        // hence zero coefficient rows here mean zero x2 and x3 in the columns.
        const bool rows01 = _mm_testz_si128(_mm_or_si128(r[2], r[3]), _mm_or_si128(r[2], r[3]));
        r[0] = m[0];
        r[1] = m[1];
        r[2] = m[2];
        r[3] = m[3];
        // Intermediate row 7 moves from slot 4 to its real index, where both column passes look
        // for x7. Slots 4 to 6 keep the zero rows of the input and are not read by either pass.
        r[7] = m[4];
        if (rows01)
            cols_017_avx2(r);
        else
            pass8_avx2<true>(r, _mm256_set1_epi32(524256), 20);
        return;
    }
    transpose8(r);
    __m128i ac = r[1];
    for (int k = 2; k < 8; k++)
        ac = _mm_or_si128(ac, r[k]);
    const __m128i dc_only = _mm_cmpeq_epi16(ac, _mm_setzero_si128());
    __m128i dc8 = _mm_adds_epi16(r[0], r[0]);
    dc8 = _mm_adds_epi16(dc8, dc8);
    dc8 = _mm_adds_epi16(dc8, dc8);
    pass8_avx2(r, _mm256_set1_epi32(1 << 10), 11);
    // The blend picks dc8 where the mask is set. dc8 was computed before the row pass, while r[0]
    // still held the DC of every row.
    for (int i = 0; i < 8; i++)
        r[i] = _mm_blendv_epi8(r[i], dc8, dc_only);
    transpose8(r);
    pass8_avx2(r, _mm256_set1_epi32(524256), 20);
}

// One copy of the transform for the three entries, which only store differently
// (see idct2_avx2 below).
enum class Store1 { in_place, put, add };

// Runs the transform once and then branches on mode. The in_place mode writes the result over the
// block and ignores dst and line_size, so its caller passes null and 0; the other two modes leave
// the block as it was.
[[TQ_AVX2, gnu::noinline]] void idct1_avx2(Store1 mode, uint8_t* dst, int line_size,
                                           int16_t* block)
{
    __m128i r[8];
    simple_idct_avx2(block, r);
    switch (mode) {
    case Store1::in_place:
        for (int i = 0; i < 8; i++)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(block + 8 * i), r[i]);
        break;
    case Store1::put:
        for (int i = 0; i < 8; i += 2) {
            // Two rows are clamped by one pack: row i ends in the low 8 bytes and row i + 1 in the
            // high 8, which the byte shift brings down for its store.
            const __m128i p = _mm_packus_epi16(r[i], r[i + 1]);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + line(line_size, i)), p);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + line(line_size, i + 1)),
                             _mm_srli_si128(p, 8));
        }
        break;
    case Store1::add: {
        const __m128i z = _mm_setzero_si128();
        for (int i = 0; i < 8; i++) {
            __m128i* p = reinterpret_cast<__m128i*>(dst + line(line_size, i));
            // Widens the existing samples, adds the residual with saturation and lets the pack
            // clamp, the same arithmetic as idct_add_sse2.
            const __m128i s = _mm_adds_epi16(_mm_unpacklo_epi8(_mm_loadl_epi64(p), z), r[i]);
            _mm_storel_epi64(p, _mm_packus_epi16(s, s));
        }
        break;
    }
    }
}

[[TQ_AVX2]] void idct_avx2(int16_t* block) noexcept
{
    idct1_avx2(Store1::in_place, nullptr, 0, block);
}

[[TQ_AVX2]] void idct_put_avx2(uint8_t* dst, int line_size, int16_t* block) noexcept
{
    idct1_avx2(Store1::put, dst, line_size, block);
}

[[TQ_AVX2]] void idct_add_avx2(uint8_t* dst, int line_size, int16_t* block) noexcept
{
    idct1_avx2(Store1::add, dst, line_size, block);
}

// ---- simple IDCT of two adjacent blocks, AVX2: block A in the low 128-bit
// lane of every register, block B in the high one. The unpacks work per lane,
// so both transposes cost what one does, and the results form 16-byte rows.

[[TQ_AVX2, TQ_INLINE]] inline void transpose8_256(__m256i r[8])
{
    // Since no unpack crosses the 128-bit boundary, this performs transpose8 separately on each
    // half and values of block A and block B never mix.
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

// pass4 on 256-bit registers: four lines of each block.
template <int SHIFT, bool Has46 = true, bool Has57 = true>
[[TQ_AVX2, TQ_INLINE]] inline void pass4_256(__m256i x02, __m256i x46, __m256i x13,
                                             __m256i x57, __m256i bias, __m256i y[8])
{
    // The factors and the signs are those of the 128-bit pass4. A change to one has to be made in
    // the other, as the table entries they serve must agree for the same coefficients.
    __m256i a0 = _mm256_add_epi32(_mm256_madd_epi16(x02, pair256(W4, W2)), bias);
    __m256i a1 = _mm256_add_epi32(_mm256_madd_epi16(x02, pair256(W4, W6)), bias);
    __m256i a2 = _mm256_add_epi32(_mm256_madd_epi16(x02, pair256(W4, -W6)), bias);
    __m256i a3 = _mm256_add_epi32(_mm256_madd_epi16(x02, pair256(W4, -W2)), bias);
    __m256i b0 = _mm256_madd_epi16(x13, pair256(W1, W3));
    __m256i b1 = _mm256_madd_epi16(x13, pair256(W3, -W7));
    __m256i b2 = _mm256_madd_epi16(x13, pair256(W5, -W1));
    __m256i b3 = _mm256_madd_epi16(x13, pair256(W7, -W5));
    if constexpr (Has46) {
        a0 = _mm256_add_epi32(a0, _mm256_madd_epi16(x46, pair256(W4, W6)));
        a1 = _mm256_add_epi32(a1, _mm256_madd_epi16(x46, pair256(-W4, -W2)));
        a2 = _mm256_add_epi32(a2, _mm256_madd_epi16(x46, pair256(-W4, W2)));
        a3 = _mm256_add_epi32(a3, _mm256_madd_epi16(x46, pair256(W4, -W6)));
    }
    if constexpr (Has57) {
        b0 = _mm256_add_epi32(b0, _mm256_madd_epi16(x57, pair256(W5, W7)));
        b1 = _mm256_add_epi32(b1, _mm256_madd_epi16(x57, pair256(-W1, -W5)));
        b2 = _mm256_add_epi32(b2, _mm256_madd_epi16(x57, pair256(W7, W3)));
        b3 = _mm256_add_epi32(b3, _mm256_madd_epi16(x57, pair256(W3, -W1)));
    }
    y[0] = _mm256_srai_epi32(_mm256_add_epi32(a0, b0), SHIFT);
    y[7] = _mm256_srai_epi32(_mm256_sub_epi32(a0, b0), SHIFT);
    y[1] = _mm256_srai_epi32(_mm256_add_epi32(a1, b1), SHIFT);
    y[6] = _mm256_srai_epi32(_mm256_sub_epi32(a1, b1), SHIFT);
    y[2] = _mm256_srai_epi32(_mm256_add_epi32(a2, b2), SHIFT);
    y[5] = _mm256_srai_epi32(_mm256_sub_epi32(a2, b2), SHIFT);
    y[3] = _mm256_srai_epi32(_mm256_add_epi32(a3, b3), SHIFT);
    y[4] = _mm256_srai_epi32(_mm256_sub_epi32(a3, b3), SHIFT);
}

// pass8 of both blocks; without Has46, x4..x6 are zero (x5 is not read).
template <int SHIFT, bool Has46 = true>
[[TQ_AVX2, TQ_INLINE]] inline void pass8_256(__m256i x[8], __m256i bias)
{
    const __m256i z = _mm256_setzero_si256();
    // Without Has46 a zero register replaces x5. x[4] and x[6] are still named in the calls below,
    // but pass4_256 then ignores the argument made from them.
    const __m256i x5 = Has46 ? x[5] : z;
    __m256i lo[8], hi[8];
    pass4_256<SHIFT, Has46>(_mm256_unpacklo_epi16(x[0], x[2]), _mm256_unpacklo_epi16(x[4], x[6]),
                            _mm256_unpacklo_epi16(x[1], x[3]), _mm256_unpacklo_epi16(x5, x[7]),
                            bias, lo);
    pass4_256<SHIFT, Has46>(_mm256_unpackhi_epi16(x[0], x[2]), _mm256_unpackhi_epi16(x[4], x[6]),
                            _mm256_unpackhi_epi16(x[1], x[3]), _mm256_unpackhi_epi16(x5, x[7]),
                            bias, hi);
    for (int i = 0; i < 8; i++)
        x[i] = _mm256_packs_epi32(lo[i], hi[i]);
}

// Outputs i and 7 - i of cols_017_256.
[[TQ_AVX2, TQ_INLINE]] inline void cols_017_out(__m256i x[8], int i, __m256i k, __m256i alo,
                                                __m256i ahi, __m256i lo17, __m256i hi17)
{
    // k holds the x1 and x7 factors for output i. The even part is passed in ready-made with the
    // bias included, so the sum gives output i and the difference gives its mirror, 7 - i.
    const __m256i blo = _mm256_madd_epi16(lo17, k), bhi = _mm256_madd_epi16(hi17, k);
    x[i] = _mm256_packs_epi32(_mm256_srai_epi32(_mm256_add_epi32(alo, blo), 20),
                              _mm256_srai_epi32(_mm256_add_epi32(ahi, bhi), 20));
    x[7 - i] = _mm256_packs_epi32(_mm256_srai_epi32(_mm256_sub_epi32(alo, blo), 20),
                                  _mm256_srai_epi32(_mm256_sub_epi32(ahi, bhi), 20));
}

// cols_017_avx2 of both blocks.
[[TQ_AVX2, TQ_INLINE]] inline void cols_017_256(__m256i x[8])
{
    const __m256i k32 = _mm256_set1_epi16(32), w44 = pair256(W4, W4);
    const __m256i alo = _mm256_madd_epi16(_mm256_unpacklo_epi16(x[0], k32), w44);
    const __m256i ahi = _mm256_madd_epi16(_mm256_unpackhi_epi16(x[0], k32), w44);
    // These pairs and the even parts above must be formed before the first cols_017_out call,
    // since that call overwrites x[0] and x[7] and the second one overwrites x[1].
    const __m256i lo17 = _mm256_unpacklo_epi16(x[1], x[7]);
    const __m256i hi17 = _mm256_unpackhi_epi16(x[1], x[7]);
    cols_017_out(x, 0, pair256(W1, W7), alo, ahi, lo17, hi17);
    cols_017_out(x, 1, pair256(W3, -W5), alo, ahi, lo17, hi17);
    cols_017_out(x, 2, pair256(W5, W3), alo, ahi, lo17, hi17);
    cols_017_out(x, 3, pair256(W7, -W1), alo, ahi, lo17, hi17);
}

// sparse_rows of both blocks (both sparse).
[[TQ_AVX2, TQ_INLINE]] inline void sparse_rows_256(const __m256i in[8], __m256i out[5])
{
    const __m256i t0 = _mm256_unpacklo_epi16(in[0], in[1]);
    const __m256i t1 = _mm256_unpackhi_epi16(in[0], in[1]);
    const __m256i t2 = _mm256_unpacklo_epi16(in[2], in[3]);
    const __m256i t3 = _mm256_unpackhi_epi16(in[2], in[3]);
    const __m256i u0 = _mm256_unpacklo_epi32(t0, t2), u1 = _mm256_unpackhi_epi32(t0, t2);
    const __m256i u2 = _mm256_unpacklo_epi32(t1, t3), u3 = _mm256_unpackhi_epi32(t1, t3);
    const __m256i z = _mm256_setzero_si256();
    const __m256i hi = _mm256_or_si256(u2, u3);

    __m256i y[8];
    const __m256i bias = _mm256_set1_epi32(1 << 10);
    // The test covers both lanes, so the short pass is taken only when neither block has
    // coefficients in columns 4-7. One block with such a coefficient sends both through the full
    // pass, which changes the cost and not the result.
    if (_mm256_testz_si256(hi, hi))
        pass4_256<11, false, false>(_mm256_unpacklo_epi16(u0, u1), z,
                                    _mm256_unpackhi_epi16(u0, u1), z, bias, y);
    else
        pass4_256<11>(_mm256_unpacklo_epi16(u0, u1), _mm256_unpacklo_epi16(u2, u3),
                      _mm256_unpackhi_epi16(u0, u1), _mm256_unpackhi_epi16(u2, u3), bias, y);
    __m256i z01 = _mm256_packs_epi32(y[0], y[1]), z23 = _mm256_packs_epi32(y[2], y[3]);
    __m256i z45 = _mm256_packs_epi32(y[4], y[5]), z67 = _mm256_packs_epi32(y[6], y[7]);

    __m256i ac = _mm256_or_si256(u1, hi);
    // The byte shift works within each 128-bit lane, so every block folds its own columns into its
    // own four low words, giving separate DC-only masks for A and B.
    ac = _mm256_or_si256(_mm256_or_si256(ac, _mm256_srli_si256(ac, 8)), _mm256_srli_si256(u0, 8));
    __m256i dc_only = _mm256_cmpeq_epi16(ac, z);
    dc_only = _mm256_unpacklo_epi64(dc_only, dc_only);
    __m256i dc8 = _mm256_adds_epi16(u0, u0);
    dc8 = _mm256_adds_epi16(dc8, dc8);
    dc8 = _mm256_adds_epi16(dc8, dc8);
    dc8 = _mm256_unpacklo_epi64(dc8, dc8);
    z01 = _mm256_blendv_epi8(z01, dc8, dc_only);
    z23 = _mm256_blendv_epi8(z23, dc8, dc_only);
    z45 = _mm256_blendv_epi8(z45, dc8, dc_only);
    z67 = _mm256_blendv_epi8(z67, dc8, dc_only);

    const __m256i a = _mm256_unpacklo_epi16(z01, z23), b = _mm256_unpackhi_epi16(z01, z23);
    const __m256i c = _mm256_unpacklo_epi16(z45, z67), d = _mm256_unpackhi_epi16(z45, z67);
    const __m256i p = _mm256_unpacklo_epi16(a, b), q = _mm256_unpackhi_epi16(a, b);
    const __m256i e = _mm256_unpacklo_epi16(c, d), f = _mm256_unpackhi_epi16(c, d);
    out[0] = _mm256_unpacklo_epi64(p, e);
    out[1] = _mm256_unpackhi_epi64(p, e);
    out[2] = _mm256_unpacklo_epi64(q, f);
    out[3] = _mm256_unpackhi_epi64(q, f);

    // As in the 128-bit version, with the shuffles acting per lane: each block spreads its own
    // coefficient 63, and the factor lists below repeat the same eight values for the second lane.
    const __m256i c63 = _mm256_or_si256(_mm256_srli_epi32(_mm256_shufflehi_epi16(in[7], 0xFF), 16),
                                        _mm256_set1_epi32(1 << 16));
    const __m256i c1 = _mm256_shuffle_epi32(c63, 0xFF);
    const __m256i r7lo = _mm256_madd_epi16(
        c1, _mm256_set_epi16(1024, -W1, 1024, W3, 1024, -W5, 1024, W7, 1024, -W1, 1024, W3, 1024,
                             -W5, 1024, W7));
    const __m256i r7hi = _mm256_madd_epi16(
        c1, _mm256_set_epi16(1024, -W7, 1024, W5, 1024, -W3, 1024, W1, 1024, -W7, 1024, W5, 1024,
                             -W3, 1024, W1));
    out[4] = _mm256_packs_epi32(_mm256_srai_epi32(r7lo, 11), _mm256_srai_epi32(r7hi, 11));
}

// Both IDCTs; r[n] = output row n of A (low lane) and of B (high lane).
[[TQ_AVX2, TQ_INLINE]] inline void simple_idct2_avx2(const int16_t* blocks, __m256i r[8])
{
    // Block B starts 64 coefficients after block A. Matching rows share one register, which keeps
    // the blocks in step through every later pass.
    for (int i = 0; i < 8; i++) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + 8 * i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + 64 + 8 * i));
        r[i] = _mm256_inserti128_si256(_mm256_castsi128_si256(a), b, 1);
    }
    const __m256i keep7 = _mm256_set_epi16(0, -1, -1, -1, -1, -1, -1, -1, 0, -1, -1, -1, -1, -1,
                                           -1, -1);
    const __m256i lo = _mm256_or_si256(_mm256_or_si256(r[4], r[5]),
                                       _mm256_or_si256(r[6], _mm256_and_si256(r[7], keep7)));
    // There is one bit for each of the 32 bytes. The short route needs all of them, so a single
    // dense block takes its neighbour through the dense route as well.
    const unsigned sparse = static_cast<unsigned>(
        _mm256_movemask_epi8(_mm256_cmpeq_epi8(lo, _mm256_setzero_si256())));
    if (sparse == 0xFFFFFFFFu) {
        __m256i m[5];
        sparse_rows_256(r, m);
        // Rows 2 and 3 of both blocks have to be empty for the three-row column pass. The check
        // reads the coefficients and so comes before r is refilled from m.
        const __m256i r23 = _mm256_or_si256(r[2], r[3]);
        const bool rows01 = _mm256_testz_si256(r23, r23);
        r[0] = m[0];
        r[1] = m[1];
        r[2] = m[2];
        r[3] = m[3];
        r[7] = m[4];
        if (rows01) {
            cols_017_256(r);
        } else {
            pass8_256<20, false>(r, _mm256_set1_epi32(524256));
        }
        return;
    }
    transpose8_256(r);
    __m256i ac = r[1];
    for (int k = 2; k < 8; k++)
        ac = _mm256_or_si256(ac, r[k]);
    // Row masks and replacement values are worked out per lane and before the row pass destroys r,
    // for the same reason as in the one-block version.
    const __m256i dc_only = _mm256_cmpeq_epi16(ac, _mm256_setzero_si256());
    __m256i dc8 = _mm256_adds_epi16(r[0], r[0]);
    dc8 = _mm256_adds_epi16(dc8, dc8);
    dc8 = _mm256_adds_epi16(dc8, dc8);
    pass8_256<11>(r, _mm256_set1_epi32(1 << 10));
    for (int i = 0; i < 8; i++)
        r[i] = _mm256_blendv_epi8(r[i], dc8, dc_only);
    transpose8_256(r);
    pass8_256<20>(r, _mm256_set1_epi32(524256));
}

// The stores of the two-block transform: next to each other or apart, put or added.
enum class Pair2 { put, add, put_apart, add_apart };

// One copy of the transform for the four entries, which only store differently: with
// a copy in each, the IDCT entries outgrew the instruction cache.
[[TQ_AVX2, gnu::noinline]] void idct2_avx2(Pair2 mode, uint8_t* dst_a, uint8_t* dst_b,
                                           int line_size, const int16_t* blocks)
{
    // r[n] holds output row n of A in its low half and of B in its high half. The blocks are read
    // only; dst_b matters just to the two apart modes, so the adjacent entries pass null for it.
    __m256i r[8];
    simple_idct2_avx2(blocks, r);
    switch (mode) {
    case Pair2::put:
        for (int i = 0; i < 8; i += 2) {
            // (A_i | A_i+1, B_i | B_i+1) -> (A_i | B_i, A_i+1 | B_i+1)
            const __m256i p = _mm256_permute4x64_epi64(_mm256_packus_epi16(r[i], r[i + 1]), 0xD8);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst_a + line(line_size, i)),
                             _mm256_castsi256_si128(p));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst_a + line(line_size, i + 1)),
                             _mm256_extracti128_si256(p, 1));
        }
        break;
    case Pair2::add:
        for (int i = 0; i < 8; i += 2) {
            __m128i* p0 = reinterpret_cast<__m128i*>(dst_a + line(line_size, i));
            __m128i* p1 = reinterpret_cast<__m128i*>(dst_a + line(line_size, i + 1));
            // Sixteen destination samples widen to sixteen words that line up with (A, B), so one
            // addition covers both blocks. Both lines are loaded before either is stored.
            const __m256i s0 = _mm256_adds_epi16(_mm256_cvtepu8_epi16(_mm_loadu_si128(p0)), r[i]);
            const __m256i s1 =
                _mm256_adds_epi16(_mm256_cvtepu8_epi16(_mm_loadu_si128(p1)), r[i + 1]);
            const __m256i p = _mm256_permute4x64_epi64(_mm256_packus_epi16(s0, s1), 0xD8);
            _mm_storeu_si128(p0, _mm256_castsi256_si128(p));
            _mm_storeu_si128(p1, _mm256_extracti128_si256(p, 1));
        }
        break;
    case Pair2::put_apart:
        for (int i = 0; i < 8; i += 2) {
            // (A_i | A_i+1, B_i | B_i+1)
            const __m256i p = _mm256_packus_epi16(r[i], r[i + 1]);
            // No permutation is needed here, since each lane already holds two rows of one block:
            // the low 8 bytes are row i and the high 8 bytes row i + 1.
            const __m128i pa = _mm256_castsi256_si128(p), pb = _mm256_extracti128_si256(p, 1);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(dst_a + line(line_size, i)), pa);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(dst_a + line(line_size, i + 1)),
                             _mm_unpackhi_epi64(pa, pa));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(dst_b + line(line_size, i)), pb);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(dst_b + line(line_size, i + 1)),
                             _mm_unpackhi_epi64(pb, pb));
        }
        break;
    case Pair2::add_apart:
        for (int i = 0; i < 8; i += 2) {
            uint8_t* a0 = dst_a + line(line_size, i);
            uint8_t* a1 = dst_a + line(line_size, i + 1);
            uint8_t* b0 = dst_b + line(line_size, i);
            uint8_t* b1 = dst_b + line(line_size, i + 1);
            // Line i of both destinations is joined as (A, B) before widening, to match the lane
            // layout of r[i]. Just 8 bytes are loaded from each place, so nothing beside the
            // blocks is read or rewritten.
            const __m128i d0 = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<__m128i*>(a0)),
                                                  _mm_loadl_epi64(reinterpret_cast<__m128i*>(b0)));
            const __m128i d1 = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<__m128i*>(a1)),
                                                  _mm_loadl_epi64(reinterpret_cast<__m128i*>(b1)));
            const __m256i s0 = _mm256_adds_epi16(_mm256_cvtepu8_epi16(d0), r[i]);
            const __m256i s1 = _mm256_adds_epi16(_mm256_cvtepu8_epi16(d1), r[i + 1]);
            const __m256i p = _mm256_packus_epi16(s0, s1);
            const __m128i pa = _mm256_castsi256_si128(p), pb = _mm256_extracti128_si256(p, 1);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(a0), pa);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(a1), _mm_unpackhi_epi64(pa, pa));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(b0), pb);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(b1), _mm_unpackhi_epi64(pb, pb));
        }
        break;
    }
}

[[TQ_AVX2]] void idct_put2_avx2(uint8_t* dst, int line_size, int16_t* blocks) noexcept
{
    idct2_avx2(Pair2::put, dst, nullptr, line_size, blocks);
}

[[TQ_AVX2]] void idct_add2_avx2(uint8_t* dst, int line_size, int16_t* blocks) noexcept
{
    idct2_avx2(Pair2::add, dst, nullptr, line_size, blocks);
}

// The two blocks to separate places of the same stride (the chroma blocks of
// a 4:2:0 macroblock).
[[TQ_AVX2]] void idct_put2_apart_avx2(uint8_t* dst_a, uint8_t* dst_b, int line_size,
                                      int16_t* blocks) noexcept
{
    idct2_avx2(Pair2::put_apart, dst_a, dst_b, line_size, blocks);
}

[[TQ_AVX2]] void idct_add2_apart_avx2(uint8_t* dst_a, uint8_t* dst_b, int line_size,
                                      int16_t* blocks) noexcept
{
    idct2_avx2(Pair2::add_apart, dst_a, dst_b, line_size, blocks);
}

// ---- clamped moves

[[TQ_SSE2]] void put_pixels_clamped_sse2(const int16_t* block, uint8_t* pixels,
                                         int line_size) noexcept
{
    for (int i = 0; i < 8; i += 2) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 8 * i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 8 * i + 8));
        // Packs rows i and i + 1 together with unsigned saturation, so values below 0 become 0 and
        // values above 255 become 255 without a separate comparison.
        const __m128i p = _mm_packus_epi16(a, b);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(pixels + line(line_size, i)), p);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(pixels + line(line_size, i + 1)),
                         _mm_srli_si128(p, 8));
    }
}

[[TQ_SSE2]] void add_pixels_clamped_sse2(const int16_t* block, uint8_t* pixels,
                                         int line_size) noexcept
{
    const __m128i z = _mm_setzero_si128();
    for (int i = 0; i < 8; i++) {
        __m128i* p = reinterpret_cast<__m128i*>(pixels + line(line_size, i));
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
    // i counts coefficients, eight to a register, so the loop makes 48 stores and clears 768
    // bytes.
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
    // The 8-wide form reads exactly 8 bytes and zeroes the upper half. SadSum relies on that
    // zeroed half, which then adds nothing to a sum of absolute differences.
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
    // The byte average computes (a + b + 1) >> 1. The sum is odd exactly when the low bits differ,
    // and only then did the average round up, so subtracting that bit rounds down: 3 and 4 give 4,
    // less 1 is 3; 3 and 5 give 4 unchanged.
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

// Adds each sample to its right neighbour after widening to 16 bits, as a sum can reach 510. For
// 8-wide blocks high is false, the upper half is skipped and hi is simply zero.
[[TQ_SSE2, TQ_INLINE]] inline PairSums pair_sums(__m128i a, __m128i b, bool high)
{
    const __m128i z = _mm_setzero_si128();
    PairSums s;
    s.lo = _mm_add_epi16(_mm_unpacklo_epi8(a, z), _mm_unpacklo_epi8(b, z));
    s.hi = high ? _mm_add_epi16(_mm_unpackhi_epi8(a, z), _mm_unpackhi_epi8(b, z)) : z;
    return s;
}

// Combines the pair sums of two neighbouring lines into the four-sample mean. A sum of 6 gives (6
// + 2) >> 2 = 2 when rounding up and (6 + 1) >> 2 = 1 otherwise. The largest total, 1022, fits 16
// bits, and the quotient never exceeds 255, so the pack does not alter it.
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
        return load<W>(src + line(line_size, y) + dx);
    }
};

// The two 8-wide chroma blocks side by side in one register: cb low, cr high.
struct PairRows {
    const uint8_t* cb;
    const uint8_t* cr;
    int line_size;
    [[TQ_SSE2, TQ_INLINE]] inline __m128i operator()(int y, int dx) const
    {
        const intptr_t o = line(line_size, y) + dx;
        // The casts to double only select instructions that load 8 bytes into one half of a
        // register; no floating-point arithmetic takes place and the load needs no alignment.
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
    // Sel sets how far the source is read: selectors 1 and 3 touch one sample to the right of the
    // block, selectors 2 and 3 one line below it. Rows reach out in rising y, once each for y
    // below h.
    if constexpr (Sel == 0) {
        for (int y = 0; y < h; y++)
            out(y, rows(y, 0));
    } else if constexpr (Sel == 1) {
        for (int y = 0; y < h; y++)
            out(y, avg2<Rnd>(rows(y, 0), rows(y, 1)));
    } else if constexpr (Sel == 2) {
        // Each source row serves as the lower neighbour of one output row and the upper neighbour
        // of the next. Carrying it over in up means it is loaded once.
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
            // Example with samples 0, 1 above and 0, 0 below: the pair means are 1 and 0 and their
            // average is 1, but (1 + 2) >> 2 is 0. One pair sum is odd and the means differ in
            // their low bit, so the correction is 1 and the result is 0. Bits above the lowest are
            // masked off.
            const __m128i odd = _mm_and_si128(
                _mm_and_si128(_mm_or_si128(x_up, x_dn), _mm_xor_si128(p_up, p_dn)), one);
            out(y, _mm_sub_epi8(_mm_avg_epu8(p_up, p_dn), odd));
            p_up = p_dn;
            x_up = x_dn;
        }
    } else {
        // Serves the 8-wide blocks and the rounding-down mode, for which the byte shortcut above
        // does not apply. The sums of the lower line are reused as the upper line of the next
        // output row.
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
        uint8_t* d = dst + line(line_size, y);
        // The average with the destination rounds up in every variant, including those whose
        // interpolation rounds down: a destination of 10 and a prediction of 11 store 11.
        if constexpr (Avg)
            p = _mm_avg_epu8(load<W>(d), p);
        store<W>(d, p);
    }
};

// Counterpart of McStore for the chroma pair: the low half of each prediction row goes to cb and
// the high half to cr at the same offset.
template <bool Avg>
struct PairStore {
    uint8_t* cb;
    uint8_t* cr;
    int line_size;
    [[TQ_SSE2, TQ_INLINE]] inline void operator()(int y, __m128i p) const
    {
        const intptr_t o = line(line_size, y);
        // Reuses the source reader on the destination planes, so the old samples arrive in the
        // same cb-low, cr-high layout as the prediction.
        if constexpr (Avg)
            p = _mm_avg_epu8(PairRows{cb, cr, line_size}(y, 0), p);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(cb + o), p);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(cr + o), _mm_unpackhi_epi64(p, p));
    }
};

// Ties a row reader, an interpolation and a store together. All choices are template arguments, so
// each table slot gets its own function without run-time branches on width, selector or rounding.
template <int W, int Sel, bool Rnd, bool Avg>
[[TQ_SSE2]] void mc_sse2(uint8_t* dst, const uint8_t* src, int line_size, int h) noexcept
{
    McStore<W, Avg> out{dst, line_size};
    predict<W, Sel, Rnd>(McRows<W>{src, line_size}, h, out);
}

// W is 16 although each block is 8 wide, because the two rows together fill a register. That also
// selects the byte-wise path of predict for selector 3, which gives the same values as the widened
// arithmetic.
template <int Sel, bool Avg>
[[TQ_SSE2]] void mc_pair_sse2(uint8_t* dst_cb, uint8_t* dst_cr, const uint8_t* src_cb,
                              const uint8_t* src_cr, int line_size, int h) noexcept
{
    PairStore<Avg> out{dst_cb, dst_cr, line_size};
    predict<16, Sel, true>(PairRows{src_cb, src_cr, line_size}, h, out);
}

// Fills one table for a fixed rounding and store mode. The first index picks the width, 0 for 16
// and 1 for 8, and the second index equals Sel, so the order of these lines must follow the
// selector numbering.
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

// Both halves of a register are handled alike, so each turn produces two output lines from two
// newly loaded source lines and one carried over. Heights of 0 and 1 skip the loop.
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
        // The instruction leaves two partial sums, one for each 8 bytes, in separate 64-bit
        // halves. They stay apart here and are added once after the last row.
        sum = _mm_add_epi64(sum, _mm_sad_epu8(load<W>(a + line(line_size, y)), p));
    }
};

// Scores a against an interpolated b by giving predict a functor that sums where the motion
// compensation kernels store. The context argument is unused, so null is fine. Interpolation
// widens the area read of b, by the selector's rules, and not that of a.
template <int W, int Sel>
[[TQ_SSE2]] int pix_abs_sse2(void*, const uint8_t* a, const uint8_t* b, int line_size,
                             int h) noexcept
{
    SadSum<W> acc{a, line_size, _mm_setzero_si128()};
    // The accumulator is passed by reference; a copy inside predict would leave acc.sum at zero
    // for the line that reads it.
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
    // y counts the lines still to do, and both pointers move two lines per turn. The loop ends
    // with y at 1 for an odd h, which the next test picks up; for h = 0 nothing is read and the
    // score is 0.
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
        // Two 8-sample rows fill one register, so one instruction scores both. a and b must be
        // paired in the same order, or rows would be compared with the wrong partner.
        const __m128i ra = _mm_unpacklo_epi64(load<8>(a), load<8>(a + step));
        const __m128i rb = _mm_unpacklo_epi64(load<8>(b), load<8>(b + step));
        s = _mm_add_epi32(s, _mm_sad_epu8(ra, rb));
    }
    // A last single row is scored alone. Its loads zero the upper halves of both registers, so
    // that half contributes 0.
    if (y > 0)
        s = _mm_add_epi32(s, _mm_sad_epu8(load<8>(a), load<8>(b)));
    return _mm_cvtsi128_si32(_mm_add_epi32(s, _mm_srli_si128(s, 8)));
}

}  // namespace

// Replaces table entries in rising order of instruction set, so a faster kernel overwrites the
// SSE2 one put in just before. Each group needs both the level cap and the CPU feature. Entries
// not assigned here keep what the table already held.
void dsputil_init_x86(DspTable* c, SonvidContext* ctx) noexcept
{
    (void)ctx;
    // Fills the feature data that __builtin_cpu_supports reads, so it has to come before those
    // calls.
    __builtin_cpu_init();
    const int level = tq_dsputil_simd_level();
    if (level >= DSP_SIMD_SSE2 && __builtin_cpu_supports("sse2")) {
        // The vector transforms reproduce this one IDCT and its natural coefficient order. If
        // another transform was chosen, its entries must stay, since the results and possibly the
        // permutation would no longer match.
        if (c->idct == tq_simple_idct) {
            c->idct = idct_sse2;
            // Also sets the four two-block entries, each as two calls of the one-block kernel, so
            // a put or add of two blocks stays consistent with a single one.
            tq_set_idct_put_add<idct_put_sse2, idct_add_sse2>(c);
        }
        c->put_pixels_clamped = put_pixels_clamped_sse2;
        c->add_pixels_clamped = add_pixels_clamped_sse2;
        c->clear_blocks = clear_blocks_sse2;
        fill_mc_sse2<true, false>(c->put_pixels_tab);
        fill_mc_sse2<true, true>(c->avg_pixels_tab);
        fill_mc_sse2<false, false>(c->put_no_rnd_pixels_tab);
        fill_mc_sse2<false, true>(c->avg_no_rnd_pixels_tab);
        fill_pair_sse2<false>(c->put_chroma_pair_tab);
        fill_pair_sse2<true>(c->avg_chroma_pair_tab);
        // Selector 0 needs no interpolation and uses the plain SAD, the same function as in
        // sad[0]; the 8-wide slot is paired with sad[1] in the same way.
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
    // Only the 16-wide entries for selector 3 with upward rounding change here. This has to follow
    // the SSE2 block, whose fill_mc_sse2 calls would otherwise overwrite them.
    if (level >= DSP_SIMD_AVX2 && __builtin_cpu_supports("avx2")) {
        c->put_pixels_tab[0][3] = mc16_xy_avx2<false>;
        c->avg_pixels_tab[0][3] = mc16_xy_avx2<true>;
    }
    // The comparison shows that the SSE2 block has just replaced the simple IDCT, so a table with
    // a different transform is left alone. All seven entries change together, including the
    // two-block ones that until now called the SSE2 kernel twice.
    if (level >= DSP_SIMD_AVX2 && __builtin_cpu_supports("avx2") && c->idct == idct_sse2) {
        c->idct = idct_avx2;
        c->idct_put = idct_put_avx2;
        c->idct_add = idct_add_avx2;
        c->idct_put2 = idct_put2_avx2;
        c->idct_add2 = idct_add2_avx2;
        c->idct_put2_apart = idct_put2_apart_avx2;
        c->idct_add2_apart = idct_add2_apart_avx2;
    }
}

#else

// On other processors this does nothing, so the caller can invoke it unconditionally and the table
// keeps its portable entries.
void dsputil_init_x86(DspTable*, SonvidContext*) noexcept {}

#endif

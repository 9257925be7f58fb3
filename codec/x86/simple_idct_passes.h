// The passes of the simple IDCT, written once over the register type and included once per
// instruction set: TQ_IDCT_NS names the namespace, TQ_IDCT_TARGET the target, and with
// TQ_IDCT_WIDE the 256-bit registers exist too. (No include guard, on purpose.)
//
// A 128-bit register holds one row of one block, a 256-bit one the same row of two blocks
// side by side (block A in the low lane). The unpacks work per 128-bit lane, so every
// step is the same for both. A pass spreads the eight lines of the transform over its
// registers as a Layout says: two registers of four lines each (Split), or, for one block
// under AVX2, all eight lines in one 256-bit register (Joined), which halves the multiplies.
// Products are exact 32-bit pair sums; the additions wrap like the portable ones.

#define TQ_IDCT_FN [[gnu::target(TQ_IDCT_TARGET), gnu::always_inline]] inline

namespace TQ_IDCT_NS {

using simple_idct_consts::W1;
using simple_idct_consts::W2;
using simple_idct_consts::W3;
using simple_idct_consts::W4;
using simple_idct_consts::W5;
using simple_idct_consts::W6;
using simple_idct_consts::W7;

// ---- operations, overloaded on the register type

template <class T> T zero();
template <class T> T splat16(int16_t v);
template <class T> T splat32(int32_t v);
// (p, q) in every 32-bit lane: madd against interleaved (x, y) gives p*x + q*y.
template <class T> TQ_IDCT_FN T pair(int16_t p, int16_t q) {
    return splat32<T>(int32_t(uint32_t(uint16_t(p)) | uint32_t(uint16_t(q)) << 16));
}
// The same eight 16-bit values in every 128-bit lane (the first one lowest).
template <class T> T lanes16(int16_t a, int16_t b, int16_t c, int16_t d, int16_t e, int16_t f,
                             int16_t g, int16_t h);

template <> TQ_IDCT_FN __m128i zero<__m128i>() { return _mm_setzero_si128(); }
template <> TQ_IDCT_FN __m128i splat16<__m128i>(int16_t v) { return _mm_set1_epi16(v); }
template <> TQ_IDCT_FN __m128i splat32<__m128i>(int32_t v) { return _mm_set1_epi32(v); }
template <>
TQ_IDCT_FN __m128i lanes16<__m128i>(int16_t a, int16_t b, int16_t c, int16_t d, int16_t e,
                                    int16_t f, int16_t g, int16_t h) {
    return _mm_setr_epi16(a, b, c, d, e, f, g, h);
}
// Each operation for 128-bit registers and, with TQ_IDCT_WIDE, for 256-bit ones.
#ifdef TQ_IDCT_WIDE
#define TQ_IDCT_WIDE_ONLY(...) __VA_ARGS__
#else
#define TQ_IDCT_WIDE_ONLY(...)
#endif
#define TQ_IDCT_BINARY(name, op128, op256)                                                    \
    TQ_IDCT_FN __m128i name(__m128i a, __m128i b) { return op128(a, b); }                     \
    TQ_IDCT_WIDE_ONLY(TQ_IDCT_FN __m256i name(__m256i a, __m256i b) { return op256(a, b); })
#define TQ_IDCT_SHIFT(name, op128, op256)                                                     \
    TQ_IDCT_FN __m128i name(__m128i a, int n) { return op128(a, n); }                         \
    TQ_IDCT_WIDE_ONLY(TQ_IDCT_FN __m256i name(__m256i a, int n) { return op256(a, n); })

TQ_IDCT_BINARY(add32, _mm_add_epi32, _mm256_add_epi32)
TQ_IDCT_BINARY(sub32, _mm_sub_epi32, _mm256_sub_epi32)
TQ_IDCT_BINARY(madd, _mm_madd_epi16, _mm256_madd_epi16)
TQ_IDCT_BINARY(packs32, _mm_packs_epi32, _mm256_packs_epi32)
TQ_IDCT_BINARY(adds16, _mm_adds_epi16, _mm256_adds_epi16)
TQ_IDCT_BINARY(cmpeq16, _mm_cmpeq_epi16, _mm256_cmpeq_epi16)
TQ_IDCT_BINARY(or_, _mm_or_si128, _mm256_or_si256)
TQ_IDCT_BINARY(and_, _mm_and_si128, _mm256_and_si256)
TQ_IDCT_BINARY(lo16, _mm_unpacklo_epi16, _mm256_unpacklo_epi16)
TQ_IDCT_BINARY(hi16, _mm_unpackhi_epi16, _mm256_unpackhi_epi16)
TQ_IDCT_BINARY(lo32, _mm_unpacklo_epi32, _mm256_unpacklo_epi32)
TQ_IDCT_BINARY(hi32, _mm_unpackhi_epi32, _mm256_unpackhi_epi32)
TQ_IDCT_BINARY(lo64, _mm_unpacklo_epi64, _mm256_unpacklo_epi64)
TQ_IDCT_BINARY(hi64, _mm_unpackhi_epi64, _mm256_unpackhi_epi64)
TQ_IDCT_SHIFT(srai32, _mm_srai_epi32, _mm256_srai_epi32)
TQ_IDCT_SHIFT(srli32, _mm_srli_epi32, _mm256_srli_epi32)
// The byte shift and the shuffles take immediates, so they are written out.
TQ_IDCT_FN __m128i shift_down8(__m128i a) { return _mm_srli_si128(a, 8); }
TQ_IDCT_FN __m128i last16_of_each64(__m128i a) { return _mm_shufflehi_epi16(a, 0xFF); }
TQ_IDCT_FN __m128i last32(__m128i a) { return _mm_shuffle_epi32(a, 0xFF); }
#ifdef TQ_IDCT_WIDE
TQ_IDCT_FN __m256i shift_down8(__m256i a) { return _mm256_srli_si256(a, 8); }
TQ_IDCT_FN __m256i last16_of_each64(__m256i a) { return _mm256_shufflehi_epi16(a, 0xFF); }
TQ_IDCT_FN __m256i last32(__m256i a) { return _mm256_shuffle_epi32(a, 0xFF); }
#endif
#undef TQ_IDCT_BINARY
#undef TQ_IDCT_SHIFT
#undef TQ_IDCT_WIDE_ONLY

TQ_IDCT_FN bool all_zero(__m128i a) {
#ifdef TQ_IDCT_WIDE
    return _mm_testz_si128(a, a);
#else
    return _mm_movemask_epi8(_mm_cmpeq_epi8(a, _mm_setzero_si128())) == 0xFFFF;
#endif
}
// Lanes of a where mask is set, else of b (mask lanes all ones or all zeros).
TQ_IDCT_FN __m128i select(__m128i mask, __m128i a, __m128i b) {
#ifdef TQ_IDCT_WIDE
    return _mm_blendv_epi8(b, a, mask);
#else
    return _mm_or_si128(_mm_and_si128(mask, a), _mm_andnot_si128(mask, b));
#endif
}

#ifdef TQ_IDCT_WIDE
template <> TQ_IDCT_FN __m256i zero<__m256i>() { return _mm256_setzero_si256(); }
template <> TQ_IDCT_FN __m256i splat16<__m256i>(int16_t v) { return _mm256_set1_epi16(v); }
template <> TQ_IDCT_FN __m256i splat32<__m256i>(int32_t v) { return _mm256_set1_epi32(v); }
template <>
TQ_IDCT_FN __m256i lanes16<__m256i>(int16_t a, int16_t b, int16_t c, int16_t d, int16_t e,
                                    int16_t f, int16_t g, int16_t h) {
    return _mm256_broadcastsi128_si256(_mm_setr_epi16(a, b, c, d, e, f, g, h));
}
TQ_IDCT_FN bool all_zero(__m256i a) { return _mm256_testz_si256(a, a); }
TQ_IDCT_FN __m256i select(__m256i mask, __m256i a, __m256i b) {
    return _mm256_blendv_epi8(b, a, mask);
}
#endif

// ---- layouts of a pass

template <int BITS> struct RegisterOf;
template <> struct RegisterOf<128> { using T = __m128i; };
#ifdef TQ_IDCT_WIDE
template <> struct RegisterOf<256> { using T = __m256i; };
#endif

template <int BITS>
struct Split {
    using Row = typename RegisterOf<BITS>::T;
    using Wide = Row;
    static constexpr int N = 2;
    // Interleaved (a, b) of lines 0-3 (h = 0) or 4-7 (h = 1).
    TQ_IDCT_FN static Wide lines(int h, Row a, Row b) { return h ? hi16(a, b) : lo16(a, b); }
    TQ_IDCT_FN static Row pack(const Wide* y) { return packs32(y[0], y[1]); }
};

#ifdef TQ_IDCT_WIDE
struct Joined {
    using Row = __m128i;
    using Wide = __m256i;
    static constexpr int N = 1;
    // Interleaved (a, b) of all eight lines: lines 0-3 low, 4-7 high.
    TQ_IDCT_FN static Wide lines(int, Row a, Row b) {
        return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_unpacklo_epi16(a, b)),
                                       _mm_unpackhi_epi16(a, b), 1);
    }
    TQ_IDCT_FN static Row pack(const Wide* y) {
        return _mm_packs_epi32(_mm256_castsi256_si128(y[0]), _mm256_extracti128_si256(y[0], 1));
    }
};
#endif

// ---- the passes

template <class T>
TQ_IDCT_FN void transpose8(T r[8]) {
    const T t0 = lo16(r[0], r[1]), t1 = hi16(r[0], r[1]);
    const T t2 = lo16(r[2], r[3]), t3 = hi16(r[2], r[3]);
    const T t4 = lo16(r[4], r[5]), t5 = hi16(r[4], r[5]);
    const T t6 = lo16(r[6], r[7]), t7 = hi16(r[6], r[7]);
    const T u0 = lo32(t0, t2), u1 = hi32(t0, t2);
    const T u2 = lo32(t1, t3), u3 = hi32(t1, t3);
    const T u4 = lo32(t4, t6), u5 = hi32(t4, t6);
    const T u6 = lo32(t5, t7), u7 = hi32(t5, t7);
    r[0] = lo64(u0, u4);
    r[1] = hi64(u0, u4);
    r[2] = lo64(u1, u5);
    r[3] = hi64(u1, u5);
    r[4] = lo64(u2, u6);
    r[5] = hi64(u2, u6);
    r[6] = lo64(u3, u7);
    r[7] = hi64(u3, u7);
}

// One 8-point pass over the lines of its registers: x02 = interleaved (x0, x2) etc.
// Without Has46 (Has57) x4 and x6 (x5 and x7) are known to be zero and their products
// are left out. y[n] = output n, shifted.
template <int SHIFT, bool Has46 = true, bool Has57 = true, class T>
TQ_IDCT_FN void pass4(T x02, T x46, T x13, T x57, T bias, T y[8]) {
    T a0 = add32(madd(x02, pair<T>(W4, W2)), bias);
    T a1 = add32(madd(x02, pair<T>(W4, W6)), bias);
    T a2 = add32(madd(x02, pair<T>(W4, -W6)), bias);
    T a3 = add32(madd(x02, pair<T>(W4, -W2)), bias);
    T b0 = madd(x13, pair<T>(W1, W3));
    T b1 = madd(x13, pair<T>(W3, -W7));
    T b2 = madd(x13, pair<T>(W5, -W1));
    T b3 = madd(x13, pair<T>(W7, -W5));
    if constexpr (Has46) {
        a0 = add32(a0, madd(x46, pair<T>(W4, W6)));
        a1 = add32(a1, madd(x46, pair<T>(-W4, -W2)));
        a2 = add32(a2, madd(x46, pair<T>(-W4, W2)));
        a3 = add32(a3, madd(x46, pair<T>(W4, -W6)));
    }
    if constexpr (Has57) {
        b0 = add32(b0, madd(x57, pair<T>(W5, W7)));
        b1 = add32(b1, madd(x57, pair<T>(-W1, -W5)));
        b2 = add32(b2, madd(x57, pair<T>(W7, W3)));
        b3 = add32(b3, madd(x57, pair<T>(W3, -W1)));
    }
    y[0] = srai32(add32(a0, b0), SHIFT);
    y[7] = srai32(sub32(a0, b0), SHIFT);
    y[1] = srai32(add32(a1, b1), SHIFT);
    y[6] = srai32(sub32(a1, b1), SHIFT);
    y[2] = srai32(add32(a2, b2), SHIFT);
    y[5] = srai32(sub32(a2, b2), SHIFT);
    y[3] = srai32(add32(a3, b3), SHIFT);
    y[4] = srai32(sub32(a3, b3), SHIFT);
}

// One pass over eight independent lines: x[k] holds frequency k of every line; on return
// x[n] holds output n, saturated to 16 bits. Without Has46, x4..x6 are zero (x5 is not read).
template <int SHIFT, bool Has46, class L>
TQ_IDCT_FN void pass8(typename L::Row x[8], typename L::Wide bias) {
    using Row = typename L::Row;
    using Wide = typename L::Wide;
    const Row x5 = Has46 ? x[5] : zero<Row>();
    Wide y[L::N][8];
    for (int h = 0; h < L::N; h++)
        pass4<SHIFT, Has46>(L::lines(h, x[0], x[2]), L::lines(h, x[4], x[6]),
                            L::lines(h, x[1], x[3]), L::lines(h, x5, x[7]), bias, y[h]);
    for (int i = 0; i < 8; i++) {
        Wide t[L::N];
        for (int h = 0; h < L::N; h++)
            t[h] = y[h][i];
        x[i] = L::pack(t);
    }
}

// The column pass when only rows 0, 1 and 7 of the intermediate are non-zero (the
// commonest sparse block): every even part is W4 x0 + bias, with the bias W4 * 32 folded
// into the same multiply.
template <class L>
TQ_IDCT_FN void cols_017(typename L::Row x[8]) {
    using Wide = typename L::Wide;
    const Wide w44 = pair<Wide>(W4, W4);
    Wide a[L::N], x17[L::N];
    for (int h = 0; h < L::N; h++) {
        a[h] = madd(L::lines(h, x[0], splat16<typename L::Row>(32)), w44);
        x17[h] = L::lines(h, x[1], x[7]);
    }
    const Wide k[4] = {pair<Wide>(W1, W7), pair<Wide>(W3, -W5), pair<Wide>(W5, W3),
                       pair<Wide>(W7, -W1)};
    for (int i = 0; i < 4; i++) {
        Wide lo[L::N], hi[L::N];
        for (int h = 0; h < L::N; h++) {
            const Wide b = madd(x17[h], k[i]);
            lo[h] = srai32(add32(a[h], b), 20);
            hi[h] = srai32(sub32(a[h], b), 20);
        }
        x[i] = L::pack(lo);
        x[7 - i] = L::pack(hi);
    }
}

// ---- blocks with rows 4-6 empty and at most coefficient 63 in row 7 (the mismatch bit):
// most coded blocks. The row pass has four lines (row 7 is a fixed pattern times c63) and
// the column pass drops x4..x6.

template <class T>
TQ_IDCT_FN bool is_sparse(const T in[8]) {
    const T keep7 = lanes16<T>(-1, -1, -1, -1, -1, -1, -1, 0);
    return all_zero(or_(or_(in[4], in[5]), or_(in[6], and_(in[7], keep7))));
}

// Row pass of rows 0-3 and of row 7 = (0, ..., 0, c63); out[0..3] = rows 0-3 of the
// intermediate, out[4] = row 7.
template <class T>
TQ_IDCT_FN void sparse_rows(const T in[8], T out[5]) {
    const T t0 = lo16(in[0], in[1]), t1 = hi16(in[0], in[1]);
    const T t2 = lo16(in[2], in[3]), t3 = hi16(in[2], in[3]);
    // u0 = (x0 | x1) of rows 0-3, u1 = (x2 | x3), u2 = (x4 | x5), u3 = (x6 | x7).
    const T u0 = lo32(t0, t2), u1 = hi32(t0, t2);
    const T u2 = lo32(t1, t3), u3 = hi32(t1, t3);
    const T z = zero<T>();
    const T hi = or_(u2, u3);

    T y[8];
    const T bias = splat32<T>(simple_idct_consts::ROW_ROUND);
    if (all_zero(hi))
        pass4<11, false, false>(lo16(u0, u1), z, hi16(u0, u1), z, bias, y);
    else
        pass4<11>(lo16(u0, u1), lo16(u2, u3), hi16(u0, u1), hi16(u2, u3), bias, y);
    // zNM = (output N | output M) of rows 0-3.
    T z01 = packs32(y[0], y[1]), z23 = packs32(y[2], y[3]);
    T z45 = packs32(y[4], y[5]), z67 = packs32(y[6], y[7]);

    // Rows whose AC coefficients are all zero: eight copies of 8 x DC.
    T ac = or_(u1, hi);
    ac = or_(or_(ac, shift_down8(ac)), shift_down8(u0));
    T dc_only = cmpeq16(ac, z);
    dc_only = lo64(dc_only, dc_only);
    T dc8 = adds16(u0, u0);
    dc8 = adds16(dc8, dc8);
    dc8 = adds16(dc8, dc8);
    dc8 = lo64(dc8, dc8);
    z01 = select(dc_only, dc8, z01);
    z23 = select(dc_only, dc8, z23);
    z45 = select(dc_only, dc8, z45);
    z67 = select(dc_only, dc8, z67);

    // Back to rows: p = (row 0 | row 1) of columns 0-3, q = rows 2, 3; e, f for columns 4-7.
    const T a = lo16(z01, z23), b = hi16(z01, z23);
    const T c = lo16(z45, z67), d = hi16(z45, z67);
    const T p = lo16(a, b), q = hi16(a, b);
    const T e = lo16(c, d), f = hi16(c, d);
    out[0] = lo64(p, e);
    out[1] = hi64(p, e);
    out[2] = lo64(q, f);
    out[3] = hi64(q, f);

    // Row 7: (1024 + k * c63) >> 11 with k = W7, -W5, W3, -W1, W1, -W3, W5, -W7
    // (c63 = 0 gives zeros, as the DC-only rule does).
    const T c63 = or_(srli32(last16_of_each64(in[7]), 16), splat32<T>(1 << 16));
    const T c1 = last32(c63);  // (c63, 1) pairs
    const T r7lo = madd(c1, lanes16<T>(W7, 1024, -W5, 1024, W3, 1024, -W1, 1024));
    const T r7hi = madd(c1, lanes16<T>(W1, 1024, -W3, 1024, W5, 1024, -W7, 1024));
    out[4] = packs32(srai32(r7lo, 11), srai32(r7hi, 11));
}

// The whole IDCT of the rows r[0..7] (one block, or two side by side); r[n] = output row n
// on return.
template <class L>
TQ_IDCT_FN void simple_idct(typename L::Row r[8]) {
    using Row = typename L::Row;
    using Wide = typename L::Wide;
    const Wide col_bias = splat32<Wide>(simple_idct_consts::COL_BIAS);
    if (is_sparse(r)) {
        Row m[5];
        sparse_rows(r, m);
        const bool rows01 = all_zero(or_(r[2], r[3]));
        r[0] = m[0];
        r[1] = m[1];
        r[2] = m[2];
        r[3] = m[3];
        r[7] = m[4];
        if (rows01)
            cols_017<L>(r);
        else
            pass8<20, false, L>(r, col_bias);
        return;
    }
    transpose8(r);  // r[k] = coefficient k of each row

    // Rows whose AC coefficients are all zero: eight copies of 8 x DC.
    Row ac = r[1];
    for (int k = 2; k < 8; k++)
        ac = or_(ac, r[k]);
    const Row dc_only = cmpeq16(ac, zero<Row>());
    Row dc8 = adds16(r[0], r[0]);
    dc8 = adds16(dc8, dc8);
    dc8 = adds16(dc8, dc8);
    pass8<11, true, L>(r, splat32<Wide>(simple_idct_consts::ROW_ROUND));
    for (int i = 0; i < 8; i++)
        r[i] = select(dc_only, dc8, r[i]);

    transpose8(r);  // r[k] = row k of the intermediate, lane = column
    pass8<20, true, L>(r, col_bias);
}

}  // namespace TQ_IDCT_NS

#undef TQ_IDCT_FN

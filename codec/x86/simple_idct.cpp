// The simple IDCT with SSE2 and AVX2, and its short cuts for blocks that hold only a DC,
// or a DC and the mismatch bit. Each entry gives exactly the portable entry's samples.
#if defined(__i386__) || defined(__x86_64__)

#include <immintrin.h>

#include <cstdint>

#include "codec/dct_constants.h"
#include "codec/x86/dsputil_x86.h"
#include "util/cpu.h"

namespace {

// The passes header is included twice, and these macros are set anew before each inclusion, so
// that the same transform source yields one copy in namespace sse2 and one in avx2. They are
// undefined after each use because the next inclusion gives them other values.
#define TQ_IDCT_NS sse2
#define TQ_IDCT_TARGET "sse2"
#include "codec/x86/simple_idct_passes.h"
#undef TQ_IDCT_NS
#undef TQ_IDCT_TARGET

#define TQ_IDCT_NS avx2
#define TQ_IDCT_TARGET "avx2"
// Set for the second inclusion only. The code below takes the Joined and Split<256> layouts from
// the avx2 namespace, and from sse2 only Split<128>.
#define TQ_IDCT_WIDE 1
#include "codec/x86/simple_idct_passes.h"
#undef TQ_IDCT_NS
#undef TQ_IDCT_TARGET
#undef TQ_IDCT_WIDE

using simple_idct_consts::COL_SHIFT;

// ---- SSE2: one block, four lines per register

[[TQ_SSE2, TQ_INLINE]] inline void idct_rows_sse2(const int16_t* block, __m128i r[8])
{
    // Row i of the block is the eight coefficients from block + 8 * i. The loads and stores are
    // unaligned ones, so the block needs no 16-byte alignment here.
    for (int i = 0; i < 8; i++)
        r[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 8 * i));
    // The transform works in place on the registers. Afterwards r[i] holds output line i as eight
    // signed 16-bit values, not yet clamped to sample range, and each caller stores them in its
    // own way.
    sse2::simple_idct<sse2::Split<128>>(r);
}

// Writes the 16-bit results back over the coefficients without clamping them to 0..255, unlike the
// put and add entries, which leave the block as it was.
[[TQ_SSE2]] void idct_sse2(int16_t* block) noexcept
{
    __m128i r[8];
    idct_rows_sse2(block, r);
    for (int i = 0; i < 8; i++)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(block + 8 * i), r[i]);
}

[[TQ_SSE2]] void idct_put_sse2(uint8_t* dst, int line_size, int16_t* block) noexcept
{
    __m128i r[8];
    idct_rows_sse2(block, r);
    // The unsigned pack does the clamping: -5 becomes 0 and 300 becomes 255. Both halves of the
    // packed register hold the same line, and only the low eight bytes are stored, so nothing to
    // the right of the 8x8 area is touched.
    for (int i = 0; i < 8; i++)
        _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + tq_line_offset(line_size, i)),
                         _mm_packus_epi16(r[i], r[i]));
}

[[TQ_SSE2]] void idct_add_sse2(uint8_t* dst, int line_size, int16_t* block) noexcept
{
    __m128i r[8];
    idct_rows_sse2(block, r);
    const __m128i z = _mm_setzero_si128();
    for (int i = 0; i < 8; i++) {
        __m128i* p = reinterpret_cast<__m128i*>(dst + tq_line_offset(line_size, i));
        // The eight destination bytes are widened with zeros to 16 bits, so that they can be added
        // to signed residuals.
        const __m128i d = _mm_unpacklo_epi8(_mm_loadl_epi64(p), z);
        // The add must saturate. A sample of 255 plus a residual of 32767 stays at 32767 and packs
        // to 255, where a wrapping add would give -32514 and pack to 0.
        const __m128i s = _mm_adds_epi16(d, r[i]);
        _mm_storel_epi64(p, _mm_packus_epi16(s, s));
    }
}

// ---- AVX2: one block with all eight lines of a pass in one register

// One copy of the transform for the three entries, which only store differently (see
// idct2_avx2 below).
enum class Store1 { in_place, put, add };

// The mode selects only the store after the shared transform. dst and line_size are used by put
// and add alone, which is why the in-place entry can pass nullptr and 0.
[[TQ_AVX2, gnu::noinline]] void idct1_avx2(Store1 mode, uint8_t* dst, int line_size,
                                           int16_t* block)
{
    __m128i r[8];
    for (int i = 0; i < 8; i++)
        r[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 8 * i));
    // Joined differs from Split in how the lines lie in registers during the passes. On return the
    // layout is the same as in the SSE2 version: r[i] is output line i in 16-bit values.
    avx2::simple_idct<avx2::Joined>(r);
    switch (mode) {
    case Store1::in_place:
        for (int i = 0; i < 8; i++)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(block + 8 * i), r[i]);
        break;
    case Store1::put:
        // Two lines share one pack: line i lands in the low eight bytes and line i + 1 in the high
        // eight, which the byte shift brings down for the second store.
        for (int i = 0; i < 8; i += 2) {
            const __m128i p = _mm_packus_epi16(r[i], r[i + 1]);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + tq_line_offset(line_size, i)), p);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + tq_line_offset(line_size, i + 1)),
                             _mm_srli_si128(p, 8));
        }
        break;
    case Store1::add: {
        const __m128i z = _mm_setzero_si128();
        // Lines are handled singly here, with the same saturating add and clamping pack as in
        // idct_add_sse2.
        for (int i = 0; i < 8; i++) {
            __m128i* p = reinterpret_cast<__m128i*>(dst + tq_line_offset(line_size, i));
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

// ---- AVX2: two blocks side by side, block A in the low 128-bit lane of every register and
// block B in the high one, so both transposes cost what one does and the results form
// 16-byte rows.

// The stores of the two-block transform: next to each other or apart, put or added.
enum class Pair2 { put, add, put_apart, add_apart };

// One copy of the transform for the four entries, which only store differently: with
// a copy in each, the IDCT entries outgrew the instruction cache.
[[TQ_AVX2, gnu::noinline]] void idct2_avx2(Pair2 mode, uint8_t* dst_a, uint8_t* dst_b,
                                           int line_size, const int16_t* blocks)
{
    __m256i r[8];
    for (int i = 0; i < 8; i++) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + 8 * i));
        // Block B must follow block A directly in memory, 64 coefficients further on, so the
        // caller has to supply 128 contiguous coefficients.
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + 64 + 8 * i));
        r[i] = _mm256_inserti128_si256(_mm256_castsi128_si256(a), b, 1);
    }
    // Split<256> transforms the two lanes independently. Afterwards the low lane of r[i] is line i
    // of block A and the high lane is line i of block B.
    avx2::simple_idct<avx2::Split<256>>(r);
    // Address of line y below either destination; both use the same stride.
    const auto at = [line_size](uint8_t* p, int y) { return p + tq_line_offset(line_size, y); };
    switch (mode) {
    // The adjacent modes write 16 bytes a line from dst_a, block A on the left and B directly to
    // its right. dst_b is not read, so their entries pass nullptr for it.
    case Pair2::put:
        for (int i = 0; i < 8; i += 2) {
            // (A_i | A_i+1, B_i | B_i+1) -> (A_i | B_i, A_i+1 | B_i+1)
            const __m256i p = _mm256_permute4x64_epi64(_mm256_packus_epi16(r[i], r[i + 1]), 0xD8);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(at(dst_a, i)), _mm256_castsi256_si128(p));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(at(dst_a, i + 1)),
                             _mm256_extracti128_si256(p, 1));
        }
        break;
    case Pair2::add:
        for (int i = 0; i < 8; i += 2) {
            __m128i* p0 = reinterpret_cast<__m128i*>(at(dst_a, i));
            __m128i* p1 = reinterpret_cast<__m128i*>(at(dst_a, i + 1));
            // Widening 16 adjacent samples puts the left eight in the low lane and the right eight
            // in the high one, which matches the A and B lanes of r[i] without a shuffle.
            const __m256i s0 = _mm256_adds_epi16(_mm256_cvtepu8_epi16(_mm_loadu_si128(p0)), r[i]);
            const __m256i s1 =
                _mm256_adds_epi16(_mm256_cvtepu8_epi16(_mm_loadu_si128(p1)), r[i + 1]);
            // The pack works within each lane and leaves quarters A_i, A_i+1, B_i, B_i+1. Selector
            // 0xD8 picks quarters 0, 2, 1, 3, so that each half becomes one complete 16-byte line.
            const __m256i p = _mm256_permute4x64_epi64(_mm256_packus_epi16(s0, s1), 0xD8);
            _mm_storeu_si128(p0, _mm256_castsi256_si128(p));
            _mm_storeu_si128(p1, _mm256_extracti128_si256(p, 1));
        }
        break;
    case Pair2::put_apart:
        for (int i = 0; i < 8; i += 2) {
            // (A_i | A_i+1, B_i | B_i+1)
            const __m256i p = _mm256_packus_epi16(r[i], r[i + 1]);
            // No permute is wanted here: each lane already holds two lines of a single block, and
            // each line goes out as eight bytes to its own destination.
            const __m128i pa = _mm256_castsi256_si128(p), pb = _mm256_extracti128_si256(p, 1);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(at(dst_a, i)), pa);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(at(dst_a, i + 1)),
                             _mm_unpackhi_epi64(pa, pa));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(at(dst_b, i)), pb);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(at(dst_b, i + 1)),
                             _mm_unpackhi_epi64(pb, pb));
        }
        break;
    case Pair2::add_apart:
        for (int i = 0; i < 8; i += 2) {
            uint8_t* a0 = at(dst_a, i);
            uint8_t* a1 = at(dst_a, i + 1);
            uint8_t* b0 = at(dst_b, i);
            uint8_t* b1 = at(dst_b, i + 1);
            // Eight samples from A's place and eight from B's are joined into one register, so
            // that widening it gives the same lane order as r[i]. All four lines of a step are
            // read before the first of them is written.
            const __m128i d0 = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<__m128i*>(a0)),
                                                  _mm_loadl_epi64(reinterpret_cast<__m128i*>(b0)));
            const __m128i d1 = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<__m128i*>(a1)),
                                                  _mm_loadl_epi64(reinterpret_cast<__m128i*>(b1)));
            const __m256i s0 = _mm256_adds_epi16(_mm256_cvtepu8_epi16(d0), r[i]);
            const __m256i s1 = _mm256_adds_epi16(_mm256_cvtepu8_epi16(d1), r[i + 1]);
            // Left in lane order, as in put_apart: the low lane holds lines i and i + 1 of A, the
            // high lane those of B.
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

// The two blocks to separate places of the same stride (the chroma blocks of a 4:2:0
// macroblock).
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

// ---- the DC short cuts

// The DC value added to 8x8 samples, two lines per register.
[[TQ_SSE2]] void idct_dc_add_sse2(uint8_t* dst, int line_size, int dc) noexcept
{
    // The DC value is worked out once and repeated in eight 16-bit lanes. The adds below wrap
    // instead of saturating, so they rely on this value being at most 32767 - 255 = 32512.
    const __m128i vv = _mm_set1_epi16(int16_t(simple_idct_consts::dc_value(dc)));
    const __m128i zero = _mm_setzero_si128();
    for (int y = 0; y < 8; y += 2) {
        uint8_t* d0 = dst + tq_line_offset(line_size, y);
        uint8_t* d1 = d0 + line_size;
        const __m128d p0 = _mm_castsi128_pd(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(d0)));
        // The low and high 8-byte loads put two lines in one register. The double type only serves
        // the intrinsic: the 64 bits are moved unchanged, with no arithmetic and no alignment
        // requirement.
        const __m128i px = _mm_castpd_si128(_mm_loadh_pd(p0, reinterpret_cast<const double*>(d1)));
        const __m128i lo = _mm_add_epi16(_mm_unpacklo_epi8(px, zero), vv);
        const __m128i hi = _mm_add_epi16(_mm_unpackhi_epi8(px, zero), vv);
        // lo came from line y and hi from line y + 1, so the clamped bytes come out in line order.
        // With a DC value of -20, a sample of 10 becomes -10 and is stored as 0.
        const __m128i r = _mm_packus_epi16(lo, hi);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(d0), r);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(d1), _mm_unpackhi_epi64(r, r));
    }
}

// Every sample the DC value: stored, or added.
template <bool Add>
[[TQ_SSE2, TQ_INLINE]] inline void dc_flat(uint8_t* dst, int line_size, int dc)
{
    if constexpr (Add) {
        idct_dc_add_sse2(dst, line_size, dc);
    } else {
        const int v = simple_idct_consts::dc_value(dc);
        // With no destination samples to add, the clamp is needed only once, on the scalar, and
        // the same eight bytes are then stored on every line.
        const __m128i p = _mm_set1_epi8(char(v < 0 ? 0 : v > 255 ? 255 : v));
        for (int y = 0; y < 8; y++)
            _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + tq_line_offset(line_size, y)), p);
    }
}

// (a + k) >> 20 for the 64 samples, four samples at a time.
template <bool Add>
[[TQ_SSE2]] void dc63_rows_sse2(uint8_t* dst, int line_size, int a, const int* k) noexcept
{
    // a is the term common to all samples, and k holds 64 further terms in row order, one for each
    // sample. No rounding is added here, so whatever rounding is wanted must already be in a or k.
    const __m128i va = _mm_set1_epi32(a), zero = _mm_setzero_si128();
    for (int y = 0; y < 8; y++) {
        uint8_t* d = dst + tq_line_offset(line_size, y);
        const __m128i k0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(k + 8 * y));
        const __m128i k1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(k + 8 * y + 4));
        // The arithmetic shift rounds down: a sum of 3 * 2^20 + 5 gives 3, and a sum of -1 gives
        // -1. The signed pack then joins the two groups of four in sample order.
        __m128i v = _mm_packs_epi32(_mm_srai_epi32(_mm_add_epi32(va, k0), COL_SHIFT),
                                    _mm_srai_epi32(_mm_add_epi32(va, k1), COL_SHIFT));
        // Without Add the destination is never read. With it, the sum is formed in 16 bits before
        // the final pack clamps it, so a negative term can still darken a sample properly.
        if constexpr (Add)
            v = _mm_add_epi16(v, _mm_unpacklo_epi8(
                                     _mm_loadl_epi64(reinterpret_cast<const __m128i*>(d)), zero));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(d), _mm_packus_epi16(v, v));
    }
}

// The same two rows per step.
template <bool Add>
[[TQ_AVX2]] void dc63_rows_avx2(uint8_t* dst, int line_size, int a, const int* k) noexcept
{
    const __m256i va = _mm256_set1_epi32(a);
    for (int y = 0; y < 8; y += 2) {
        uint8_t* d0 = dst + tq_line_offset(line_size, y);
        uint8_t* d1 = d0 + line_size;
        const __m256i k0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(k + 8 * y));
        // k0 holds the eight terms of row y and k1 those of row y + 1. The signed pack interleaves
        // their halves lane by lane, and the permute below restores whole rows.
        const __m256i k1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(k + 8 * y + 8));
        // (row y | row y + 1) as 16-bit samples.
        __m256i v = _mm256_permute4x64_epi64(
            _mm256_packs_epi32(_mm256_srai_epi32(_mm256_add_epi32(va, k0), COL_SHIFT),
                               _mm256_srai_epi32(_mm256_add_epi32(va, k1), COL_SHIFT)),
            0xD8);
        if constexpr (Add) {
            const __m128d p0 =
                _mm_castsi128_pd(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(d0)));
            // Both destination lines are gathered in one register and widened, so that line y
            // meets row y in the low lane and line y + 1 meets row y + 1 in the high one.
            const __m128d p01 = _mm_loadh_pd(p0, reinterpret_cast<const double*>(d1));
            v = _mm256_add_epi16(v, _mm256_cvtepu8_epi16(_mm_castpd_si128(p01)));
        }
        const __m256i px = _mm256_packus_epi16(v, v);  // (row y x2 | row y + 1 x2)
        _mm_storel_epi64(reinterpret_cast<__m128i*>(d0), _mm256_castsi256_si128(px));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(d1), _mm256_extracti128_si256(px, 1));
    }
}

// A DC and the mismatch bit: the plain DC where coefficient 63 moves no sample.
template <bool Add, void (*Rows)(uint8_t*, int, int, const int*) noexcept>
[[TQ_SSE2]] void idct_dc63(uint8_t* dst, int line_size, int dc, int c63) noexcept
{
    // The flat test takes the converted DC term, not dc itself, because whether coefficient 63
    // changes a sample depends on how close the sum lies to a step of the shift. Otherwise the row
    // function adds the table for c63 to that same term.
    const int a = simple_idct_consts::dc63_term(dc);
    if (simple_idct_consts::dc63_is_flat(a, c63))
        dc_flat<Add>(dst, line_size, dc);
    else
        Rows(dst, line_size, a, simple_idct_consts::dc63_table(c63));
}

}  // namespace

void tq_simple_idct_init_x86(DspTable* c, unsigned cpu) noexcept
{
    // The table is changed only while its idct entry is still the portable simple IDCT, so that
    // entry must be set before this call. A table with another IDCT is left alone, and so is one
    // without SSE2, even if the AVX2 flag is set.
    if (c->idct != tq_simple_idct || !(cpu & CPU_FLAG_SSE2))
        return;
    c->idct = idct_sse2;
    tq_set_idct_put_add<idct_put_sse2, idct_add_sse2>(c);
    c->idct_dc_add = idct_dc_add_sse2;
    c->idct_dc63_put = idct_dc63<false, dc63_rows_sse2<false>>;
    c->idct_dc63_add = idct_dc63<true, dc63_rows_sse2<true>>;
    // An SSE2-only machine stops here with the entries set so far. The AVX2 assignments have to
    // follow them, since they replace idct and both dc63 entries. idct_dc_add gets no AVX2 version
    // and keeps the SSE2 one.
    if (!(cpu & CPU_FLAG_AVX2))
        return;
    c->idct = idct_avx2;
    c->idct_put = idct_put_avx2;
    c->idct_add = idct_add_avx2;
    // The two-block entries share idct2_avx2 and so handle both blocks in a single transform,
    // under the contiguous block layout described there.
    c->idct_put2 = idct_put2_avx2;
    c->idct_add2 = idct_add2_avx2;
    c->idct_put2_apart = idct_put2_apart_avx2;
    c->idct_add2_apart = idct_add2_apart_avx2;
    // Only the row function changes for AVX2; the flat case of idct_dc63 still goes through the
    // SSE2 dc_flat.
    c->idct_dc63_put = idct_dc63<false, dc63_rows_avx2<false>>;
    c->idct_dc63_add = idct_dc63<true, dc63_rows_avx2<true>>;
}

#endif

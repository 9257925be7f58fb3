// The MPEG audio synthesis kernels with AVX2 and FMA: the long-block IMDCT, the 32-point
// DCT and the windowing, each giving the portable kernel's samples exactly.
#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "codec/mpegaudio_synth.h"
#include "util/cpu.h"

namespace {
using namespace mpa_dct;

// The 18 x 18 product of the long-block IMDCT with every loop unrolled and the sums in
// registers, rounded: round(sum / 2^30) wrapped to 32 bits is bits 30..61 once the rounding
// term is added, so each 64-bit lane holds its result in its low half.
[[gnu::target("avx2"), gnu::always_inline]] inline void matvec18_lanes(__m256i* u,
                                                                      const int32_t* in,
                                                                      const int64_t* m) {
    constexpr int STRIDE = tq_mpa_matvec_stride(18);
    __m256i acc[5];
    for (int v = 0; v < 5; v++)
        acc[v] = _mm256_setzero_si256();
#pragma GCC unroll 18
    for (int k = 0; k < 18; k++) {
        const __m256i x = _mm256_set1_epi32(in[k]);
        const __m256i* row = reinterpret_cast<const __m256i*>(m + k * STRIDE);
#pragma GCC unroll 5
        for (int v = 0; v < 5; v++) {
            acc[v] = _mm256_add_epi64(acc[v], _mm256_mul_epi32(x, _mm256_loadu_si256(row + v)));
            // Keeps the sums in order in registers: reassociated, the 90 products all
            // become live at once and spill to the stack.
            __asm__("" : "+x"(acc[v]));
        }
    }
    const __m256i half = _mm256_set1_epi64x(int64_t(1) << 29);
    for (int v = 0; v < 5; v++)
        u[v] = _mm256_srli_epi64(_mm256_add_epi64(acc[v], half), 30);
}

// The low halves of the 64-bit lanes of a and b as eight 32-bit values.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i narrow(__m256i a, __m256i b) {
    const __m256i even = _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6);
    return _mm256_blend_epi32(_mm256_permutevar8x32_epi32(a, even),
                              _mm256_permutevar8x32_epi32(b, even), 0xF0);
}

[[gnu::target("avx2"), gnu::always_inline]] inline __m256i load8(const int32_t* a) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a));
}

[[gnu::target("avx2")]] void imdct36_avx2(int32_t* out, int32_t* overlap, const int32_t* x,
                                          const int64_t* m, const int64_t* w1,
                                          const int64_t* w2, int odd) {
    __m256i u[5];
    matvec18_lanes(u, x, m);
    const __m256i half = _mm256_set1_epi64x(int64_t(1) << 29);
    __m256i p[5], q[5];
    for (int v = 0; v < 5; v++) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w1 + 4 * v));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w2 + 4 * v));
        p[v] = _mm256_srli_epi64(_mm256_add_epi64(_mm256_mul_epi32(u[v], a), half), 30);
        q[v] = _mm256_srli_epi64(_mm256_add_epi64(_mm256_mul_epi32(u[v], b), half), 30);
    }
    // The windowed values pa[r] and qa[r] (r < 18) are the low halves of the lanes of p and
    // q; they are rearranged in registers (a round trip through memory at odd offsets would
    // stall the loads).
    const __m256i pa0 = narrow(p[0], p[1]), pa1 = narrow(p[2], p[3]);    // pa[0..7], [8..15]
    const __m256i qa0 = narrow(q[0], q[1]), qa1 = narrow(q[2], q[3]);
    // out[0..7] from pa[0..7], out[9..16] from qa[8..1]; the new overlap is pa[9..16] and
    // qa[17..10], with out[8], out[17], overlap[8] and overlap[17] taken one by one.
    const __m256i q8to1 = _mm256_blend_epi32(
        _mm256_permutevar8x32_epi32(qa0, _mm256_setr_epi32(0, 7, 6, 5, 4, 3, 2, 1)), qa1, 0x01);
    const __m256i p9to16 = _mm256_blend_epi32(
        _mm256_permutevar8x32_epi32(pa1, _mm256_setr_epi32(1, 2, 3, 4, 5, 6, 7, 0)),
        _mm256_broadcastd_epi32(_mm256_castsi256_si128(p[4])), 0x80);
    const __m256i q17to10 = _mm256_blend_epi32(
        _mm256_permutevar8x32_epi32(qa1, _mm256_setr_epi32(0, 0, 7, 6, 5, 4, 3, 2)),
        _mm256_permutevar8x32_epi32(q[4], _mm256_setr_epi32(2, 0, 0, 0, 0, 0, 0, 0)), 0x03);
    const int32_t pa8 = _mm_cvtsi128_si32(_mm256_castsi256_si128(p[2]));
    const int32_t pa17 = _mm_extract_epi32(_mm256_castsi256_si128(p[4]), 2);
    const int32_t qa0s = _mm_cvtsi128_si32(_mm256_castsi256_si128(q[0]));
    const int32_t qa9 = _mm_extract_epi32(_mm256_castsi256_si128(q[2]), 2);
    __m256i o0 = _mm256_add_epi32(load8(overlap), pa0);
    __m256i o1 = _mm256_add_epi32(load8(overlap + 9), q8to1);
    int32_t o8 = int32_t(uint32_t(overlap[8]) + uint32_t(pa8));
    int32_t o17 = int32_t(uint32_t(overlap[17]) + uint32_t(qa0s));
    if (odd) {
        o0 = _mm256_sign_epi32(o0, _mm256_setr_epi32(1, -1, 1, -1, 1, -1, 1, -1));
        o1 = _mm256_sign_epi32(o1, _mm256_setr_epi32(-1, 1, -1, 1, -1, 1, -1, 1));
        o17 = int32_t(0u - uint32_t(o17));
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(overlap), p9to16);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(overlap + 9), q17to10);
    overlap[8] = pa17;
    overlap[17] = qa9;
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), o0);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 9), o1);
    out[8] = o8;
    out[17] = o17;
}

#define TQ_AVX2 [[gnu::target("avx2"), gnu::always_inline]] inline
// round(d * c / 2^26), as dct_lee computes it, from a single 32 x 32-bit product: with
// inputs within 2^25 every folded difference of every level fits 32 bits. Bounding each
// element by the sum of the bounds of the two it comes from (plus 1 for each rounding), the
// largest are 2^26, 2^29.5, 2^29.7, 2^30.0 and 2^30.7 at the 32-, 16-, 8-, 4- and 2-point
// levels, although the outputs grow further. So only the low halves of the lanes need be
// exact: the products read nothing else and the outputs are narrowed to 32 bits. The shift
// is a logical one; it differs from dct_lee's arithmetic shift in the high half only.
TQ_AVX2 __m256i mul_round_c(__m256i d, int64_t c) {
    return _mm256_srli_epi64(_mm256_add_epi64(_mm256_mul_epi32(d, _mm256_set1_epi64x(c)),
                                              _mm256_set1_epi64x(int64_t(1) << (DCT_FRAC - 1))),
                             DCT_FRAC);
}

// The exact conversion of integer-valued doubles below 2^51 in magnitude to int64: added
// to 1.5 * 2^52 they become the low bits of the mantissa.
TQ_AVX2 __m256i exact_to_int64(__m256d v) {
    const __m256d magic = _mm256_set1_pd(6755399441055744.0);
    return _mm256_sub_epi64(_mm256_castpd_si256(_mm256_add_pd(v, magic)),
                            _mm256_castpd_si256(magic));
}


// The block's values from dct_four_blocks enter the channel's buffer (twice, see the header).
[[gnu::target("avx2"), gnu::always_inline]] inline void window_store(double* synth_buf, int off,
                                                                     const double* fresh) {
    for (int copy = 0; copy < 2; copy++) {
        double* d = synth_buf + (off + 16 * copy) * TQ_MPA_SYNTH_BLOCK;
        for (int i = 0; i < TQ_MPA_SYNTH_BLOCK; i += 4)
            _mm256_storeu_pd(d + i, _mm256_load_pd(fresh + i));
    }
}

// The window sums of output groups G0 .. G0 + NG - 1 for NCH channels at once, so that every
// window entry loaded serves each channel: lo[c][g] holds outputs 4g .. 4g + 3 and hi[c][g]
// outputs 32 - 4g - l (lane l; 32 unused). fresh[c] is channel c's newest block and bb[c] the
// one before it, the older ones following at TQ_MPA_SYNTH_BLOCK steps.
// Output j (j < 16) and output 32 - j read the same buffer values; since D[32n + 32 - j] =
// -D[32(15 - n) + j], the taps n and 15 - n are taken together so that every value loaded
// serves two products. The sums are exact (see the header), so their order is free.
template <int NCH, int G0, int NG>
[[gnu::target("avx2,fma"), gnu::always_inline]] inline void window_taps(
    const double* const* fresh, const double* const* bb, const TqMpaSynthWindow* window,
    __m256d (*lo)[4], __m256d (*hi)[4]) {
    // Fully unrolled, so that the tap kind and the block addresses are constants.
#pragma GCC unroll 8
    for (int n = 0; n < 8; n++) {
        const int m = 15 - n;
        const double* wn = window->lo[n];
        const double* wm = window->lo[m];
#pragma GCC unroll 4
        for (int g = G0; g < G0 + NG; g++) {
            const __m256d tn = _mm256_load_pd(wn + 4 * g), tm = _mm256_load_pd(wm + 4 * g);
#pragma GCC unroll 2
            for (int c = 0; c < NCH; c++) {
                const double* un =
                    (n ? bb[c] + (n - 1) * TQ_MPA_SYNTH_BLOCK : fresh[c]) + 16 * (n & 1);
                const double* um = bb[c] + (m - 1) * TQ_MPA_SYNTH_BLOCK + 16 * (m & 1);
                const __m256d vn = _mm256_loadu_pd(un + 4 * g);
                const __m256d vm = _mm256_loadu_pd(um + 4 * g);
                __m256d& l = lo[c][g];
                __m256d& h = hi[c][g];
                if (n == 0) {
                    l = _mm256_fmadd_pd(tm, vm, _mm256_mul_pd(tn, vn));
                    h = _mm256_fnmadd_pd(tn, vm, _mm256_mul_pd(tm, vn));
                } else if (n & 1) {
                    l = _mm256_fmadd_pd(tm, vm, _mm256_fmadd_pd(tn, vn, l));
                    h = _mm256_fmadd_pd(tn, vm, _mm256_fnmadd_pd(tm, vn, h));
                } else {
                    l = _mm256_fmadd_pd(tm, vm, _mm256_fmadd_pd(tn, vn, l));
                    h = _mm256_fnmadd_pd(tn, vm, _mm256_fmadd_pd(tm, vn, h));
                }
            }
        }
    }
}

// From the window sums of a block (window_taps) to its 32 samples with the error feedback;
// then the buffer moves on by a block.
[[gnu::target("avx2,fma"), gnu::always_inline]] inline void window_finish(
    const double* synth_buf, int* synth_offset, const TqMpaSynthWindow* window,
    int* remainder, const __m256d* lo_acc, const __m256d* hi_acc, __m256i* pcm) {
    const int off = *synth_offset;
    auto block = [&](int n) { return synth_buf + (off + n) * TQ_MPA_SYNTH_BLOCK; };
    // Output 16 reads V[48] of the blocks at odd distances (V[16] is 0).
    double mid = 0;
#pragma GCC unroll 8
    for (int k = 0; k < 8; k++)
        mid += window->mid[k] * block(2 * k + 1)[32];

    // Natural order as int64: outputs 16..31 are mid and the high accumulators reversed.
    __m256i lo_i[4], hi_r[4];
    for (int g = 0; g < 4; g++) {
        lo_i[g] = exact_to_int64(lo_acc[g]);
        hi_r[g] = _mm256_permute4x64_epi64(exact_to_int64(hi_acc[g]), 0x6C);    // 0, 3, 2, 1
    }
    const __m256i mid_v = _mm256_set1_epi64x(static_cast<long long>(mid));
    const __m256i nat[8] = {lo_i[0],
                            lo_i[1],
                            lo_i[2],
                            lo_i[3],
                            _mm256_blend_epi32(hi_r[3], mid_v, 0x03),
                            _mm256_blend_epi32(hi_r[2], hi_r[3], 0x03),
                            _mm256_blend_epi32(hi_r[1], hi_r[2], 0x03),
                            _mm256_blend_epi32(hi_r[0], hi_r[1], 0x03)};

    // The running sums P[1..32] of the accumulators from the remainder.
    const __m256i zero = _mm256_setzero_si256();
    __m256i p[8];
    __m256i carry = _mm256_set1_epi64x(*remainder);
    for (int q = 0; q < 8; q++) {
        __m256i t = nat[q];
        t = _mm256_add_epi64(t,
                             _mm256_blend_epi32(_mm256_permute4x64_epi64(t, 0x90), zero, 0x03));
        t = _mm256_add_epi64(t, _mm256_permute2x128_si256(t, t, 0x08));
        t = _mm256_add_epi64(t, carry);
        carry = _mm256_permute4x64_epi64(t, 0xFF);
        p[q] = t;
    }
    alignas(32) int64_t last[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(last), p[7]);
    *remainder = int(last[3] & 0xFFFFFF);
    // Sample j is P[j + 1] / 2^24 - P[j] / 2^24 (floors). The quotients fit 32 bits, so bits
    // 24..55 of each sum are enough, and the saturating pack is the clamp.
    const __m256i rot = _mm256_setr_epi32(7, 0, 1, 2, 3, 4, 5, 6);
    __m256i prev = zero;    // P[0] / 2^24 = 0: the remainder is below 2^24
    __m256i d[4];
    for (int q = 0; q < 4; q++) {
        const __m256i incl =
            narrow(_mm256_srli_epi64(p[2 * q], 24), _mm256_srli_epi64(p[2 * q + 1], 24));
        const __m256i excl = _mm256_blend_epi32(_mm256_permutevar8x32_epi32(incl, rot),
                                                _mm256_permutevar8x32_epi32(prev, rot), 0x01);
        d[q] = _mm256_sub_epi32(incl, excl);
        prev = incl;
    }
    for (int h = 0; h < 2; h++)
        pcm[h] = _mm256_permute4x64_epi64(_mm256_packs_epi32(d[2 * h], d[2 * h + 1]), 0xD8);
    *synth_offset = (off - 1) & 15;
}

// One block of output: fresh enters the buffer, then the window and the error feedback.
[[gnu::target("avx2,fma"), gnu::always_inline]] inline void window_block(
    double* synth_buf, int* synth_offset, const double* fresh, const TqMpaSynthWindow* window,
    int* remainder, __m256i* pcm) {
    window_store(synth_buf, *synth_offset, fresh);
    const double* const f[1] = {fresh};
    const double* const bb[1] = {synth_buf + (*synth_offset + 1) * TQ_MPA_SYNTH_BLOCK};
    __m256d lo[1][4], hi[1][4];
    window_taps<1, 0, 4>(f, bb, window, lo, hi);
    window_finish(synth_buf, synth_offset, window, remainder, lo[0], hi[0], pcm);
}

// The 32 samples of pcm to out[0], out[stride], ...
[[gnu::target("avx2"), gnu::always_inline]] inline void store_pcm(int16_t* out, int stride,
                                                                  const __m256i* pcm) {
    if (stride == 1) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), pcm[0]);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 16), pcm[1]);
        return;
    }
    alignas(32) int16_t v[32];
    _mm256_store_si256(reinterpret_cast<__m256i*>(v), pcm[0]);
    _mm256_store_si256(reinterpret_cast<__m256i*>(v + 16), pcm[1]);
    for (int i = 0; i < 32; i++)
        out[i * stride] = v[i];
}

// dct_lee with four independent transforms side by side, one per 64-bit lane: the same
// operations on the same values, with no shuffles between the levels.
template <int N>
TQ_AVX2 void dct_lee_lanes(__m256i* out, const __m256i* in) {
    if constexpr (N == 1) {
        out[0] = in[0];
    } else {
        constexpr int H = N / 2;
        constexpr const int64_t* c = dct_factors<N>();
        __m256i a[H], b[H], ea[H], eb[H];
#pragma GCC unroll 16
        for (int k = 0; k < H; k++) {
            a[k] = _mm256_add_epi64(in[k], in[N - 1 - k]);
            b[k] = mul_round_c(_mm256_sub_epi64(in[k], in[N - 1 - k]), c[k]);
        }
        dct_lee_lanes<H>(ea, a);
        dct_lee_lanes<H>(eb, b);
#pragma GCC unroll 16
        for (int i = 0; i < H; i++) {
            out[2 * i] = ea[i];
            out[2 * i + 1] = i + 1 < H ? _mm256_add_epi64(eb[i], eb[i + 1]) : eb[i];
        }
    }
}

// The low halves of the four 64-bit lanes as doubles.
TQ_AVX2 __m256d lanes_pd(__m256i v) {
    const __m256i even = _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6);
    return _mm256_cvtepi32_pd(_mm256_castsi256_si128(_mm256_permutevar8x32_epi32(v, even)));
}

// Four vectors of one value per block to four rows of the blocks (4 x 4 transpose), stored
// at dst[b] + at.
TQ_AVX2 void store_rows(double (*dst)[TQ_MPA_SYNTH_BLOCK], int at, __m256d d0, __m256d d1,
                        __m256d d2, __m256d d3) {
    const __m256d t0 = _mm256_unpacklo_pd(d0, d1), t1 = _mm256_unpackhi_pd(d0, d1);
    const __m256d t2 = _mm256_unpacklo_pd(d2, d3), t3 = _mm256_unpackhi_pd(d2, d3);
    _mm256_store_pd(dst[0] + at, _mm256_permute2f128_pd(t0, t2, 0x20));
    _mm256_store_pd(dst[1] + at, _mm256_permute2f128_pd(t1, t3, 0x20));
    _mm256_store_pd(dst[2] + at, _mm256_permute2f128_pd(t0, t2, 0x31));
    _mm256_store_pd(dst[3] + at, _mm256_permute2f128_pd(t1, t3, 0x31));
}

// The DCTs of four blocks at once, one block per lane, and the buffer values that follow
// from them: V[0..15], V[32..47], V[48] and padding (TQ_MPA_SYNTH_BLOCK entries per block).
// The DCTs of four blocks (inputs limited to +-2^25 first), x[i] holding output i of block
// b in lane b.
TQ_AVX2 void dct_lanes4(__m256i* x, const int32_t (*sb)[32]) {
    const __m256i lim = _mm256_set1_epi32(1 << 25);
    const __m256i nlim = _mm256_sub_epi32(_mm256_setzero_si256(), lim);
    __m256i in[32];
    for (int q = 0; q < 4; q++) {
        __m256i r[4];
        for (int b = 0; b < 4; b++)
            r[b] = _mm256_max_epi32(
                _mm256_min_epi32(
                    _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sb[b] + 8 * q)), lim),
                nlim);
        const __m256i t0 = _mm256_unpacklo_epi32(r[0], r[1]), t1 = _mm256_unpackhi_epi32(r[0], r[1]);
        const __m256i t2 = _mm256_unpacklo_epi32(r[2], r[3]), t3 = _mm256_unpackhi_epi32(r[2], r[3]);
        const __m256i u[4] = {_mm256_unpacklo_epi64(t0, t2), _mm256_unpackhi_epi64(t0, t2),
                              _mm256_unpacklo_epi64(t1, t3), _mm256_unpackhi_epi64(t1, t3)};
        for (int k = 0; k < 4; k++) {
            in[8 * q + k] = _mm256_cvtepi32_epi64(_mm256_castsi256_si128(u[k]));
            in[8 * q + 4 + k] = _mm256_cvtepi32_epi64(_mm256_extracti128_si256(u[k], 1));
        }
    }
    dct_lee_lanes<32>(x, in);
}

[[gnu::target("avx2,fma")]] void dct_four_blocks(double (*dst)[TQ_MPA_SYNTH_BLOCK],
                                                 const int32_t (*sb)[32]) {
    __m256i x[32];
    dct_lanes4(x, sb);
    // V[0..15] = x[16..31], V[32 + j] = -x[16 - j], V[48] = -x[0], narrowed to 32 bits.
    const __m256i zero = _mm256_setzero_si256();
    for (int g = 0; g < 4; g++) {
        store_rows(dst, 4 * g, lanes_pd(x[16 + 4 * g]), lanes_pd(x[17 + 4 * g]),
                   lanes_pd(x[18 + 4 * g]), lanes_pd(x[19 + 4 * g]));
        store_rows(dst, 16 + 4 * g, lanes_pd(_mm256_sub_epi64(zero, x[16 - 4 * g])),
                   lanes_pd(_mm256_sub_epi64(zero, x[15 - 4 * g])),
                   lanes_pd(_mm256_sub_epi64(zero, x[14 - 4 * g])),
                   lanes_pd(_mm256_sub_epi64(zero, x[13 - 4 * g])));
    }
    const __m256d z = _mm256_setzero_pd();
    store_rows(dst, 32, lanes_pd(_mm256_sub_epi64(zero, x[0])), z, z, z);
}

// One transform through the kernel of the filter (lane 0; the other lanes transform zeros),
// narrowed to 32 bits as the filter narrows it.
[[gnu::target("avx2")]] void dct32_avx2(int64_t* out, const int32_t* s) {
    int32_t blocks[4][32] = {};
    std::memcpy(blocks[0], s, sizeof(blocks[0]));
    __m256i x[32];
    dct_lanes4(x, blocks);
    for (int i = 0; i < 32; i++) {
        alignas(32) int64_t lanes[4];
        _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), x[i]);
        out[i] = int32_t(uint32_t(uint64_t(lanes[0])));    // the exact low half
    }
}

[[gnu::target("avx2,fma")]] void synth_blocks_avx2(double* synth_buf, int* synth_offset,
                                                   const TqMpaSynthWindow* window,
                                                   int* remainder, int16_t* out, int stride,
                                                   const int32_t (*sb_samples)[32],
                                                   int nblocks) {
    alignas(32) double fresh[4][TQ_MPA_SYNTH_BLOCK];
    for (int b0 = 0; b0 < nblocks; b0 += 4) {
        const int n = std::min(4, nblocks - b0);
        if (n == 4) {
            dct_four_blocks(fresh, sb_samples + b0);
        } else {
            int32_t part[4][32] = {};
            std::memcpy(part, sb_samples + b0, sizeof(part[0]) * size_t(n));
            dct_four_blocks(fresh, part);
        }
        for (int b = 0; b < n; b++) {
            __m256i pcm[2];
            window_block(synth_buf, synth_offset, fresh[b], window, remainder, pcm);
            store_pcm(out + (b0 + b) * 32 * stride, stride, pcm);
        }
    }
}

// Both channels of a stereo frame, the samples interleaved in registers.
[[gnu::target("avx2,fma")]] void synth_stereo_avx2(double* const* synth_buf, int* synth_offset,
                                                   const TqMpaSynthWindow* window,
                                                   int* remainder, int16_t* out,
                                                   const int32_t (*const* sb_samples)[32],
                                                   int nblocks) {
    alignas(32) double fresh[2][4][TQ_MPA_SYNTH_BLOCK];
    for (int b0 = 0; b0 < nblocks; b0 += 4) {
        const int n = std::min(4, nblocks - b0);
        for (int ch = 0; ch < 2; ch++) {
            if (n == 4) {
                dct_four_blocks(fresh[ch], sb_samples[ch] + b0);
            } else {
                int32_t part[4][32] = {};
                std::memcpy(part, sb_samples[ch] + b0, sizeof(part[0]) * size_t(n));
                dct_four_blocks(fresh[ch], part);
            }
        }
        for (int b = 0; b < n; b++) {
            __m256i l[2], r[2];
            const double* const f[2] = {fresh[0][b], fresh[1][b]};
            const double* const bb[2] = {
                synth_buf[0] + (synth_offset[0] + 1) * TQ_MPA_SYNTH_BLOCK,
                synth_buf[1] + (synth_offset[1] + 1) * TQ_MPA_SYNTH_BLOCK};
            window_store(synth_buf[0], synth_offset[0], f[0]);
            window_store(synth_buf[1], synth_offset[1], f[1]);
            // Half the outputs of both channels at a time: the sums fill the registers.
            __m256d lo[2][4], hi[2][4];
            window_taps<2, 0, 2>(f, bb, window, lo, hi);
            window_taps<2, 2, 2>(f, bb, window, lo, hi);
            window_finish(synth_buf[0], &synth_offset[0], window, &remainder[0], lo[0], hi[0], l);
            window_finish(synth_buf[1], &synth_offset[1], window, &remainder[1], lo[1], hi[1], r);
            __m256i* o = reinterpret_cast<__m256i*>(out + (b0 + b) * 64);
            for (int h = 0; h < 2; h++) {
                const __m256i lo = _mm256_unpacklo_epi16(l[h], r[h]);
                const __m256i hi = _mm256_unpackhi_epi16(l[h], r[h]);
                _mm256_storeu_si256(o + 2 * h, _mm256_permute2x128_si256(lo, hi, 0x20));
                _mm256_storeu_si256(o + 2 * h + 1, _mm256_permute2x128_si256(lo, hi, 0x31));
            }
        }
    }
}
#undef TQ_AVX2

}  // namespace

TqMpaImdct36Fn tq_mpa_imdct36_x86(unsigned cpu) { return cpu & CPU_FLAG_AVX2 ? imdct36_avx2 : nullptr; }

MpaDct32Fn tq_mpa_dct32_x86(unsigned cpu) { return cpu & CPU_FLAG_AVX2 ? dct32_avx2 : nullptr; }

MpaSynthKernels tq_mpa_synth_x86(unsigned cpu) {
    constexpr unsigned need = CPU_FLAG_AVX2 | CPU_FLAG_FMA3;
    if ((cpu & need) != need)
        return {nullptr, nullptr};
    return {synth_blocks_avx2, synth_stereo_avx2};
}

#endif

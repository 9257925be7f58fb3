// Polyphase synthesis filter bank of MPEG audio: a 32-point DCT into a circular buffer,
// then a 512-tap window. Integer throughout, with first-order error feedback at the output.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "codec/mpegaudio_dec.h"

namespace {
// The 32-point DCT by Lee's factorisation: the even outputs are the half-size DCT of the
// folded sums, the odd ones B[i] + B[i + 1] of the half-size DCT of the folded differences
// scaled by 1 / (2 cos((2k + 1) pi / 2n)). Those factors reach 10.2 and compound over the
// levels (to about 2^37 for inputs of 2^25), so values are 64-bit and the factors carry 26
// fractional bits, which keeps every product below 2^63.
constexpr int DCT_FRAC = 26;
// round(2^26 * 0.5 / cos((2k + 1) pi / 2n)) for n = 32, 16, 8, 4, 2; known at compile time
// so that the products become multiplications by immediates.
constexpr int64_t dct_c32[16] = {33594899, 33921582, 34591083, 35637665, 37118174, 39120104,
                                 41775545, 45285621, 49964983, 56327801, 65267950, 78479785,
                                 99600601, 138095346, 228680730, 683839869};
constexpr int64_t dct_c16[8] = {33716788, 35064288, 38046970,  43407475,
                                52892161, 71180875, 115591468, 342332289};
constexpr int64_t dct_c8[4] = {34211802, 40355572, 60396382, 171994344};
constexpr int64_t dct_c4[2] = {36319055, 87681956};
constexpr int64_t dct_c2[1] = {47453133};

template <int N>
constexpr const int64_t* dct_factors() {
    if constexpr (N == 32)
        return dct_c32;
    else if constexpr (N == 16)
        return dct_c16;
    else if constexpr (N == 8)
        return dct_c8;
    else if constexpr (N == 4)
        return dct_c4;
    else
        return dct_c2;
}

template <int N>
[[gnu::always_inline]] inline void dct_lee(int64_t* out, const int64_t* in) {
    if constexpr (N == 1) {
        out[0] = in[0];
    } else {
        constexpr int H = N / 2;
        constexpr const int64_t* c = dct_factors<N>();
        int64_t a[H], b[H], ea[H], eb[H];
#pragma GCC unroll 16
        for (int k = 0; k < H; k++) {
            a[k] = in[k] + in[N - 1 - k];
            b[k] = ((in[k] - in[N - 1 - k]) * c[k] + (int64_t(1) << (DCT_FRAC - 1))) >> DCT_FRAC;
        }
        dct_lee<H>(ea, a);
        dct_lee<H>(eb, b);
#pragma GCC unroll 16
        for (int i = 0; i < H; i++) {
            out[2 * i] = ea[i];
            out[2 * i + 1] = eb[i] + (i + 1 < H ? eb[i + 1] : 0);
        }
    }
}

// Sum of the 16 window taps for each of the 32 outputs.
void window_sums_c(int64_t* sums, const int32_t* buf, const int32_t* window) {
    for (int j = 0; j < 32; j++)
        sums[j] = 0;
    for (int n = 0; n < 16; n++) {
        const int32_t* v = buf + 64 * n + 32 * (n & 1);
        const int32_t* w = window + 32 * n;
        for (int j = 0; j < 32; j++)
            sums[j] += int64_t(v[j]) * w[j];
    }
}

#if defined(__x86_64__) || defined(__i386__)
[[gnu::target("avx2")]] void window_sums_avx2(int64_t* sums, const int32_t* buf,
                                              const int32_t* window) {
    __m256i acc[8];
    for (int q = 0; q < 8; q++)
        acc[q] = _mm256_setzero_si256();
    for (int n = 0; n < 16; n++) {
        const int32_t* v = buf + 64 * n + 32 * (n & 1);
        const int32_t* w = window + 32 * n;
        for (int q = 0; q < 4; q++) {
            const __m256i vv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v + 8 * q));
            const __m256i ww = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + 8 * q));
            // Even lanes, then odd lanes (shifted down), each as four 64-bit products.
            acc[2 * q] = _mm256_add_epi64(acc[2 * q], _mm256_mul_epi32(vv, ww));
            acc[2 * q + 1] = _mm256_add_epi64(
                acc[2 * q + 1], _mm256_mul_epi32(_mm256_srli_epi64(vv, 32),
                                                 _mm256_srli_epi64(ww, 32)));
        }
    }
    // Back to natural order: lanes 0, 2, 4, 6 from the even products, 1, 3, 5, 7 from the odd.
    for (int q = 0; q < 4; q++) {
        const __m256i lo = _mm256_unpacklo_epi64(acc[2 * q], acc[2 * q + 1]);
        const __m256i hi = _mm256_unpackhi_epi64(acc[2 * q], acc[2 * q + 1]);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(sums + 8 * q),
                            _mm256_permute2x128_si256(lo, hi, 0x20));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(sums + 8 * q + 4),
                            _mm256_permute2x128_si256(lo, hi, 0x31));
    }
}
#endif

void matvec_c(int32_t* out, const int32_t* in, const int64_t* m, int rows, int cols) {
    const int stride = tq_mpa_matvec_stride(rows);
    int64_t acc[32] = {};
    for (int k = 0; k < cols; k++) {
        const int64_t x = in[k];
        const int64_t* row = m + k * stride;
        for (int r = 0; r < rows; r++)
            acc[r] += x * row[r];
    }
    for (int r = 0; r < rows; r++)
        out[r] = int32_t((acc[r] + (int64_t(1) << 29)) >> 30);
}

#if defined(__x86_64__) || defined(__i386__)
[[gnu::target("avx2")]] void matvec_avx2(int32_t* out, const int32_t* in, const int64_t* m,
                                         int rows, int cols) {
    const int stride = tq_mpa_matvec_stride(rows);
    const int nv = stride / 4;
    __m256i acc[8];
    for (int v = 0; v < nv; v++)
        acc[v] = _mm256_setzero_si256();
    for (int k = 0; k < cols; k++) {
        const __m256i x = _mm256_set1_epi32(in[k]);
        const __m256i* row = reinterpret_cast<const __m256i*>(m + k * stride);
        for (int v = 0; v < nv; v++)
            acc[v] = _mm256_add_epi64(acc[v], _mm256_mul_epi32(x, _mm256_loadu_si256(row + v)));
    }
    alignas(32) int64_t sums[32];
    for (int v = 0; v < nv; v++)
        _mm256_store_si256(reinterpret_cast<__m256i*>(sums + 4 * v), acc[v]);
    for (int r = 0; r < rows; r++)
        out[r] = int32_t((sums[r] + (int64_t(1) << 29)) >> 30);
}
#endif

void mul_q30_c(int32_t* y, const int32_t* x, const int32_t* w, int n) {
    for (int i = 0; i < n; i++)
        y[i] = int32_t((int64_t(x[i]) * w[i] + (int64_t(1) << 29)) >> 30);
}

#if defined(__x86_64__) || defined(__i386__)
[[gnu::target("avx2")]] void mul_q30_avx2(int32_t* y, const int32_t* x, const int32_t* w,
                                          int n) {
    const __m256i half = _mm256_set1_epi64x(int64_t(1) << 29);
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256i xv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + i));
        const __m256i wv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + i));
        const __m256i pe = _mm256_add_epi64(_mm256_mul_epi32(xv, wv), half);
        const __m256i po = _mm256_add_epi64(
            _mm256_mul_epi32(_mm256_srli_epi64(xv, 32), _mm256_srli_epi64(wv, 32)), half);
        // Bits 30..61 of each product are the wrapped result: low half for the even lanes,
        // moved to the high half for the odd ones.
        const __m256i r = _mm256_blend_epi32(_mm256_srli_epi64(pe, 30), _mm256_slli_epi64(po, 2),
                                             0xAA);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(y + i), r);
    }
    mul_q30_c(y + i, x + i, w + i, n - i);
}
#endif

std::atomic<TqMpaMulQ30Fn> mul_q30_fn{nullptr};

TqMpaMulQ30Fn best_mul_q30() {
#if defined(__x86_64__) || defined(__i386__)
    if (__builtin_cpu_supports("avx2"))
        return mul_q30_avx2;
#endif
    return mul_q30_c;
}

std::atomic<TqMpaMatvecFn> matvec_fn{nullptr};

TqMpaMatvecFn best_matvec() {
#if defined(__x86_64__) || defined(__i386__)
    if (__builtin_cpu_supports("avx2"))
        return matvec_avx2;
#endif
    return matvec_c;
}

using WindowSumsFn = void (*)(int64_t*, const int32_t*, const int32_t*);
std::atomic<WindowSumsFn> window_sums{nullptr};

WindowSumsFn best_window_sums() {
#if defined(__x86_64__) || defined(__i386__)
    if (__builtin_cpu_supports("avx2"))
        return window_sums_avx2;
#endif
    return window_sums_c;
}
}  // namespace


TqMpaMulQ30Fn tq_mpa_mul_q30() {
    TqMpaMulQ30Fn fn = mul_q30_fn.load(std::memory_order_relaxed);
    if (!fn) {
        fn = best_mul_q30();
        mul_q30_fn.store(fn);
    }
    return fn;
}

TqMpaMatvecFn tq_mpa_matvec() {
    TqMpaMatvecFn fn = matvec_fn.load(std::memory_order_relaxed);
    if (!fn) {
        fn = best_matvec();
        matvec_fn.store(fn);
    }
    return fn;
}

namespace {
// The 32-point DCT on 64-bit values; inputs are limited to +-2^25 first.
void dct32_c(int64_t* out, const int32_t* s) {
    int64_t in[32];
    constexpr int32_t LIM = 1 << 25;
    for (int k = 0; k < 32; k++)
        in[k] = std::clamp(s[k], -LIM, LIM);
    dct_lee<32>(out, in);
}

// Recombination of the half-size results of one level: out[2i] = ea[i],
// out[2i + 1] = eb[i] + eb[i + 1].
template <int N>
[[gnu::always_inline]] inline void dct_recombine(int64_t* v) {
    constexpr int H = N / 2;
    int64_t t[N];
#pragma GCC unroll 16
    for (int i = 0; i < H; i++) {
        t[2 * i] = v[i];
        t[2 * i + 1] = v[H + i] + (i + 1 < H ? v[H + i + 1] : 0);
    }
#pragma GCC unroll 32
    for (int i = 0; i < N; i++)
        v[i] = t[i];
}

#if defined(__x86_64__) || defined(__i386__)
#define TQ_AVX2 [[gnu::target("avx2"), gnu::always_inline]] inline
TQ_AVX2 __m256i rev4(__m256i v) { return _mm256_permute4x64_epi64(v, 0x1B); }

// round(d * c / 2^26), arithmetic shift, c in [0, 2^31): the 64 x 32-bit product from two
// 32 x 32-bit ones. It fits 63 bits as in the portable version, so both agree exactly.
TQ_AVX2 __m256i mul_round(__m256i d, const int64_t* c) {
    const __m256i cv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c));
    const __m256i lo = _mm256_mul_epu32(d, cv);
    const __m256i hi = _mm256_mul_epi32(_mm256_srli_epi64(d, 32), cv);
    __m256i x = _mm256_add_epi64(lo, _mm256_slli_epi64(hi, 32));
    x = _mm256_add_epi64(x, _mm256_set1_epi64x(int64_t(1) << (DCT_FRAC - 1)));
    const __m256i sign = _mm256_cmpgt_epi64(_mm256_setzero_si256(), x);
    return _mm256_or_si256(_mm256_srli_epi64(x, DCT_FRAC), _mm256_slli_epi64(sign, 64 - DCT_FRAC));
}

// The butterflies of the 32-, 16- and 8-point levels four lanes at a time (they pair whole
// vectors); the 4-point blocks and the recombinations stay scalar.
[[gnu::target("avx2")]] void dct32_avx2(int64_t* out, const int32_t* s) {
    const __m256i lim = _mm256_set1_epi32(1 << 25);
    __m256i v[8], t[8];
    for (int q = 0; q < 4; q++) {
        __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 8 * q));
        x = _mm256_max_epi32(_mm256_min_epi32(x, lim),
                             _mm256_sub_epi32(_mm256_setzero_si256(), lim));
        v[2 * q] = _mm256_cvtepi32_epi64(_mm256_castsi256_si128(x));
        v[2 * q + 1] = _mm256_cvtepi32_epi64(_mm256_extracti128_si256(x, 1));
    }
    for (int q = 0; q < 4; q++) {
        const __m256i lo = v[q], hi = rev4(v[7 - q]);
        t[q] = _mm256_add_epi64(lo, hi);
        t[4 + q] = mul_round(_mm256_sub_epi64(lo, hi), dct_c32 + 4 * q);
    }
    for (int b = 0; b < 8; b += 4)
        for (int q = 0; q < 2; q++) {
            const __m256i lo = t[b + q], hi = rev4(t[b + 3 - q]);
            v[b + q] = _mm256_add_epi64(lo, hi);
            v[b + 2 + q] = mul_round(_mm256_sub_epi64(lo, hi), dct_c16 + 4 * q);
        }
    alignas(32) int64_t w[32];
    for (int b = 0; b < 8; b += 2) {
        const __m256i lo = v[b], hi = rev4(v[b + 1]);
        _mm256_store_si256(reinterpret_cast<__m256i*>(w + 4 * b), _mm256_add_epi64(lo, hi));
        _mm256_store_si256(reinterpret_cast<__m256i*>(w + 4 * b + 4),
                           mul_round(_mm256_sub_epi64(lo, hi), dct_c8));
    }
#pragma GCC unroll 8
    for (int b = 0; b < 8; b++)
        dct_lee<4>(out + 4 * b, w + 4 * b);
#pragma GCC unroll 4
    for (int b = 0; b < 4; b++)
        dct_recombine<8>(out + 8 * b);
    dct_recombine<16>(out);
    dct_recombine<16>(out + 16);
    dct_recombine<32>(out);
}
#undef TQ_AVX2
#endif

using Dct32Fn = void (*)(int64_t*, const int32_t*);
std::atomic<Dct32Fn> dct32_fn{nullptr};

Dct32Fn best_dct32() {
#if defined(__x86_64__) || defined(__i386__)
    if (__builtin_cpu_supports("avx2"))
        return dct32_avx2;
#endif
    return dct32_c;
}

inline Dct32Fn current_dct32() {
    Dct32Fn fn = dct32_fn.load(std::memory_order_relaxed);
    if (!fn) {
        fn = best_dct32();
        dct32_fn.store(fn);
    }
    return fn;
}
}  // namespace

int tq_mpa_synth_select(int simd) {
    const WindowSumsFn fn = simd ? best_window_sums() : window_sums_c;
    window_sums.store(fn);
    matvec_fn.store(simd ? best_matvec() : matvec_c);
    mul_q30_fn.store(simd ? best_mul_q30() : mul_q30_c);
    dct32_fn.store(simd ? best_dct32() : dct32_c);
    return fn != window_sums_c;
}

void tq_mpa_dct32(int32_t* x, const int32_t* s) {
    int64_t out[32];
    current_dct32()(out, s);
    for (int i = 0; i < 32; i++)
        x[i] = int32_t(out[i]);
}

void tq_mpa_synth_init(int32_t* window) {
    if (!window_sums.load())
        window_sums.store(best_window_sums());
    // D over 512 taps by symmetry.
    int32_t d[512];
    for (int i = 0; i <= 256; i++)
        d[i] = tq_mpa_enwindow[i];
    for (int i = 1; i < 256; i++)
        d[512 - i] = (i % 64) ? -tq_mpa_enwindow[i] : tq_mpa_enwindow[i];
    // Tap n of output j multiplies D[32n + j] with value j of block t - n: the first half
    // of that block's 64 values for even n, the second half for odd n.
    for (int i = 0; i < 512; i++)
        window[i] = d[i];
}

void tq_mpa_synth_filter(int32_t* synth_buf, int* synth_offset, const int32_t* window,
                         int* remainder, int16_t* out, int stride, const int32_t* sb_samples) {
    int64_t x[32];
    current_dct32()(x, sb_samples);

    // The 64 values V[k] = sum_k' cos((16 + k)(2k' + 1) pi / 64) s[k'] follow from x.
    // Negated and narrowed once, with x[32] = 0 standing for V[16], so that the copies below
    // are plain (reversed) 32-bit moves the compiler vectorises.
    int32_t nx[33];
    for (int k = 0; k < 32; k++)
        nx[k] = int32_t(-x[k]);
    nx[32] = 0;
    const int off = *synth_offset;
    int32_t* v = synth_buf + off;
    for (int k = 0; k < 16; k++)
        v[k] = -nx[k + 16];
    for (int k = 16; k < 48; k++)
        v[k] = nx[48 - k];
    for (int k = 48; k < 64; k++)
        v[k] = nx[k - 48];
    std::memcpy(v + 1024, v, 64 * sizeof(int32_t));

    int64_t sums[32];
    WindowSumsFn fn = window_sums.load(std::memory_order_relaxed);
    if (!fn)
        fn = window_sums_c;
    fn(sums, v, window);

    // Error feedback: the remainder carried into sample j is the low 24 bits of the running
    // sum P of the earlier accumulators, so sample j is P_j / 2^24 - P_(j-1) / 2^24 (floors),
    // and the only serial step left is the running sum.
    int64_t p[33];
    p[0] = *remainder;
    for (int j = 0; j < 32; j++)
        p[j + 1] = p[j] + sums[j];
    for (int j = 0; j < 32; j++)
        out[j * stride] =
            int16_t(std::clamp<int64_t>((p[j + 1] >> 24) - (p[j] >> 24), -32768, 32767));
    *remainder = int(p[32] & 0xFFFFFF);
    *synth_offset = (off - 64) & 1023;
}

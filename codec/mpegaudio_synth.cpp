// Polyphase synthesis filter bank of MPEG audio: a 32-point DCT into a circular buffer,
// then a 512-tap window. Integer throughout, with first-order error feedback at the output.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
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
struct DctTables {
    int64_t c32[16], c16[8], c8[4], c4[2], c2[1];
};
DctTables dct_tab;
std::once_flag dct_once;

void build_dct_tables() {
    auto fill = [](int64_t* c, int n) {
        for (int k = 0; k < n / 2; k++)
            c[k] = std::llround(std::ldexp(0.5 / std::cos(M_PI * (2 * k + 1) / (2.0 * n)), DCT_FRAC));
    };
    fill(dct_tab.c32, 32);
    fill(dct_tab.c16, 16);
    fill(dct_tab.c8, 8);
    fill(dct_tab.c4, 4);
    fill(dct_tab.c2, 2);
}

template <int N>
const int64_t* dct_factors() {
    if constexpr (N == 32)
        return dct_tab.c32;
    else if constexpr (N == 16)
        return dct_tab.c16;
    else if constexpr (N == 8)
        return dct_tab.c8;
    else if constexpr (N == 4)
        return dct_tab.c4;
    else
        return dct_tab.c2;
}

template <int N>
[[gnu::always_inline]] inline void dct_lee(int64_t* out, const int64_t* in) {
    if constexpr (N == 1) {
        out[0] = in[0];
    } else {
        constexpr int H = N / 2;
        const int64_t* c = dct_factors<N>();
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
    for (int q = 0; q < 4; q++) {
        alignas(32) int64_t e[4], o[4];
        _mm256_store_si256(reinterpret_cast<__m256i*>(e), acc[2 * q]);
        _mm256_store_si256(reinterpret_cast<__m256i*>(o), acc[2 * q + 1]);
        for (int l = 0; l < 4; l++) {
            sums[8 * q + 2 * l] = e[l];
            sums[8 * q + 2 * l + 1] = o[l];
        }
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

int tq_mpa_synth_select(int simd) {
    std::call_once(dct_once, build_dct_tables);
    const WindowSumsFn fn = simd ? best_window_sums() : window_sums_c;
    window_sums.store(fn);
    matvec_fn.store(simd ? best_matvec() : matvec_c);
    return fn != window_sums_c;
}

TqMpaMatvecFn tq_mpa_matvec() {
    TqMpaMatvecFn fn = matvec_fn.load(std::memory_order_relaxed);
    if (!fn) {
        fn = best_matvec();
        matvec_fn.store(fn);
    }
    return fn;
}

void tq_mpa_dct32(int32_t* x, const int32_t* s) {
    std::call_once(dct_once, build_dct_tables);
    int64_t in[32], out[32];
    constexpr int32_t LIM = 1 << 25;
    for (int k = 0; k < 32; k++)
        in[k] = std::clamp(s[k], -LIM, LIM);
    dct_lee<32>(out, in);
    for (int i = 0; i < 32; i++)
        x[i] = int32_t(out[i]);
}

void tq_mpa_synth_init(int32_t* window) {
    std::call_once(dct_once, build_dct_tables);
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
    int32_t x[32];
    tq_mpa_dct32(x, sb_samples);

    // The 64 values V[k] = sum_k' cos((16 + k)(2k' + 1) pi / 64) s[k'] follow from x.
    const int off = *synth_offset;
    int32_t* v = synth_buf + off;
    for (int k = 0; k < 16; k++)
        v[k] = x[k + 16];
    v[16] = 0;
    for (int k = 17; k < 48; k++)
        v[k] = -x[48 - k];
    for (int k = 48; k < 64; k++)
        v[k] = -x[k - 48];
    for (int k = 0; k < 64; k++)
        v[k + 1024] = v[k];

    int64_t sums[32];
    WindowSumsFn fn = window_sums.load(std::memory_order_relaxed);
    if (!fn)
        fn = window_sums_c;
    fn(sums, v, window);

    int64_t rem = *remainder;
    for (int j = 0; j < 32; j++) {
        const int64_t acc = sums[j] + rem;
        const int64_t sample = acc >> 24;
        rem = acc & 0xFFFFFF;
        out[j * stride] = int16_t(std::clamp<int64_t>(sample, -32768, 32767));
    }
    *remainder = int(rem);
    *synth_offset = (off - 64) & 1023;
}

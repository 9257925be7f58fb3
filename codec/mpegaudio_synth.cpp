// Polyphase synthesis filter bank of MPEG audio: a 32-point DCT into a circular buffer,
// then a 512-tap window. Integer throughout, with first-order error feedback at the output.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "codec/mpegaudio_dec.h"
#include "codec/mpegaudio_synth.h"
#include "util/cpu.h"

namespace {
using namespace mpa_dct;
// Splits the input into sums and scaled differences of mirrored pairs, transforms each half
// recursively and interleaves the results. N must be a power of two, since the halving ends only
// at N == 1. There is no normalisation, so out[0] is the plain sum of all inputs.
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
        // The sums give the even outputs. Each odd output adds two neighbours of the difference
        // half, and the last one has no right neighbour, so 0 stands in for eb[H].
        for (int i = 0; i < H; i++) {
            out[2 * i] = ea[i];
            out[2 * i + 1] = eb[i] + (i + 1 < H ? eb[i + 1] : 0);
        }
    }
}

// m is stored by columns, stride entries apart, so each input scales one column into the
// accumulators. acc limits rows to 32. Entries have 30 fractional bits and halves round up: input
// 3 times 1 << 29 (0.5) is 1.5 and gives 2, while -1.5 gives -1.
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


// Only 18 values are computed for the 36 windowed outputs. Each is used twice, with w1 in forward
// order (p) and with w2 in reverse order (q). The first 18 outputs are added to overlap and
// emitted, the last 18 are kept for the next call.
void imdct36_c(int32_t* out, int32_t* overlap, const int32_t* x, const int64_t* m,
               const int64_t* w1, const int64_t* w2, int odd) {
    int32_t u[18], p[18], q[18];
    matvec_c(u, x, m, 18, 18);
    for (int r = 0; r < 18; r++) {
        p[r] = int32_t((int64_t(u[r]) * w1[r] + (int64_t(1) << 29)) >> 30);
        q[r] = int32_t((int64_t(u[r]) * w2[r] + (int64_t(1) << 29)) >> 30);
    }
    // Sums wrap like the SIMD lanes.
    for (int t = 0; t < 9; t++)
        out[t] = int32_t(uint32_t(overlap[t]) + uint32_t(p[t]));
    for (int t = 9; t < 18; t++)
        out[t] = int32_t(uint32_t(overlap[t]) + uint32_t(q[17 - t]));
    // This may only follow the two sums above, which still need the previous call's overlap.
    for (int t = 0; t < 9; t++)
        overlap[t] = p[9 + t];
    for (int t = 9; t < 18; t++)
        overlap[t] = q[26 - t];
    // Only the emitted samples change sign; overlap is kept unflipped. The unsigned subtraction
    // keeps negating INT32_MIN defined.
    if (odd)
        for (int t = 1; t < 18; t += 2)
            out[t] = int32_t(0u - uint32_t(out[t]));
}

}  // namespace

TqMpaImdct36Fn tq_mpa_imdct36() {
#if defined(__x86_64__) || defined(__i386__)
    if (const TqMpaImdct36Fn fast = tq_mpa_imdct36_x86(tq_cpu_flags()))
        return fast;
#endif
    return imdct36_c;
}

namespace {
// The 32-point DCT on 64-bit values; inputs are limited to +-2^25 first.
void dct32_c(int64_t* out, const int32_t* s) {
    int64_t in[32];
    // With 32 inputs of at most 2^25 in magnitude, their sum out[0] stays within 2^30 and so fits
    // 32 bits.
    constexpr int32_t LIM = 1 << 25;
    for (int k = 0; k < 32; k++)
        in[k] = std::clamp(s[k], -LIM, LIM);
    dct_lee<32>(out, in);
}


MpaDct32Fn current_dct32() {
#if defined(__x86_64__) || defined(__i386__)
    if (const MpaDct32Fn fast = tq_mpa_dct32_x86(tq_cpu_flags()))
        return fast;
#endif
    return dct32_c;
}

void synth_filter_c(double* synth_buf, int* synth_offset, const TqMpaSynthWindow* window,
                    int* remainder, int16_t* out, int stride, const int32_t* sb_samples) {
    int64_t x[32];
    dct32_c(x, sb_samples);
    // The values V[k] = sum_k' cos((16 + k)(2k' + 1) pi / 64) s[k'] follow from x, narrowed
    // to 32 bits: V[0..15] = x[16..31], V[32 + j] = -x[16 - j], V[48] = -x[0].
    auto wrap = [](int64_t v) { return int32_t(uint32_t(uint64_t(v))); };
    // The offset must be 0 to 15. It steps down once per call, 0 going to 15, so block off + n
    // holds the values from n calls ago.
    const int off = *synth_offset;
    double* blk = synth_buf + off * TQ_MPA_SYNTH_BLOCK;
    for (int j = 0; j < 16; j++) {
        blk[j] = wrap(x[16 + j]);
        blk[16 + j] = wrap(-x[16 - j]);
    }
    blk[32] = wrap(-x[0]);
    blk[33] = blk[34] = blk[35] = 0;
    // The second copy, 16 blocks on, lets the window loop read 16 consecutive blocks without
    // wrapping. With off = 15 it reads blocks 15 to 30, where 16 to 30 repeat 0 to 14. synth_buf
    // therefore needs room for 32 blocks.
    std::memcpy(blk + 16 * TQ_MPA_SYNTH_BLOCK, blk, TQ_MPA_SYNTH_BLOCK * sizeof(double));

    // Tap n of output j multiplies D[32n + j] with V[j] of the block n back for even n and
    // V[32 + j] for odd n; the values past those stored follow by symmetry.
    int64_t sums[32] = {};
    for (int n = 0; n < 16; n++) {
        const double* b = synth_buf + (off + n) * TQ_MPA_SYNTH_BLOCK;
        const int32_t* d = window->d + 32 * n;
        const bool odd = n & 1;
        int64_t u[16];
        for (int j = 0; j < 16; j++)
            u[j] = int64_t(b[j + (odd ? 16 : 0)]);
        for (int j = 0; j < 16; j++)
            sums[j] += u[j] * d[j];
        // Output 16 gets a term only for odd n, because V[16] is a sum over cos((2k' + 1) pi / 2),
        // which is 0. Above that, V[j] = -V[32 - j] for even n, hence the subtraction, and V[32 +
        // j] = V[64 - j] for odd n. Output 17, for example, reuses u[15].
        if (odd) {
            sums[16] += int64_t(b[32]) * d[16];
            for (int j = 17; j < 32; j++)
                sums[j] += u[32 - j] * d[j];
        } else {
            for (int j = 17; j < 32; j++)
                sums[j] -= u[32 - j] * d[j];
        }
    }

    // Error feedback: the remainder carried into sample j is the low 24 bits of the running
    // sum P of the earlier accumulators, so sample j is P_j / 2^24 - P_(j-1) / 2^24 (floors),
    // and the only serial step left is the running sum.
    int64_t p[33];
    // For example, with remainder 0 and two accumulators of 0.75 * 2^24, the running sums are 0.75
    // and 1.5, so the samples are 0 and 1 and half a unit is carried on. Clipping affects only the
    // sample written, not the carried remainder.
    p[0] = *remainder;
    for (int j = 0; j < 32; j++)
        p[j + 1] = p[j] + sums[j];
    for (int j = 0; j < 32; j++)
        out[j * stride] =
            int16_t(std::clamp<int64_t>((p[j + 1] >> 24) - (p[j] >> 24), -32768, 32767));
    *remainder = int(p[32] & 0xFFFFFF);
    *synth_offset = (off - 1) & 15;
}

// Blocks must be in time order, as each one continues from the history, offset and remainder left
// by the one before.
void synth_blocks_c(double* synth_buf, int* synth_offset, const TqMpaSynthWindow* window,
                    int* remainder, int16_t* out, int stride, const int32_t (*sb_samples)[32],
                    int nblocks) {
    for (int b = 0; b < nblocks; b++)
        synth_filter_c(synth_buf, synth_offset, window, remainder, out + b * 32 * stride,
                       stride, sb_samples[b]);
}

void synth_stereo_c(double* const* synth_buf, int* synth_offset,
                    const TqMpaSynthWindow* window, int* remainder, int16_t* out,
                    const int32_t (*const* sb_samples)[32], int nblocks) {
    // The channels share only the window. Starting at out + ch with stride 2 interleaves them, 64
    // values per block pair.
    for (int ch = 0; ch < 2; ch++)
        synth_blocks_c(synth_buf[ch], &synth_offset[ch], window, &remainder[ch], out + ch, 2,
                       sb_samples[ch], nblocks);
}

MpaSynthBlocksFn current_synth() {
#if defined(__x86_64__) || defined(__i386__)
    if (const MpaSynthBlocksFn fast = tq_mpa_synth_x86(tq_cpu_flags()).blocks)
        return fast;
#endif
    return synth_blocks_c;
}
}  // namespace

bool tq_mpa_simd_active() {
    constexpr unsigned need = CPU_FLAG_AVX2 | CPU_FLAG_FMA3;
    // Comparing with need requires both flags; a plain non-zero test would accept either one
    // alone.
    return (tq_cpu_flags() & need) == need;
}

void tq_mpa_synth_stereo(double* const* synth_buf, int* synth_offset,
                         const TqMpaSynthWindow* window, int* remainder, int16_t* out,
                         const int32_t (*const* sb_samples)[32], int nblocks) {
#if defined(__x86_64__) || defined(__i386__)
    if (const MpaSynthStereoFn fast = tq_mpa_synth_x86(tq_cpu_flags()).stereo)
        return fast(synth_buf, synth_offset, window, remainder, out, sb_samples, nblocks);
#endif
    synth_stereo_c(synth_buf, synth_offset, window, remainder, out, sb_samples, nblocks);
}

void tq_mpa_dct32(int32_t* x, const int32_t* s) {
    int64_t out[32];
    current_dct32()(out, s);
    for (int i = 0; i < 32; i++)
        x[i] = int32_t(out[i]);
}

// Must run before the window is used for synthesis, since synth_filter_c reads all 512 taps of d.
void tq_mpa_synth_init(TqMpaSynthWindow* window) {
    // D over 512 taps by symmetry.
    int32_t* d = window->d;
    for (int i = 0; i <= 256; i++)
        d[i] = tq_mpa_enwindow[i];
    // The mirrored half changes sign except at multiples of 64: d[511] is -tq_mpa_enwindow[1], but
    // d[448] is +tq_mpa_enwindow[64]. Stopping at 255 leaves the centre tap d[256] as copied
    // above.
    for (int i = 1; i < 256; i++)
        d[512 - i] = (i % 64) ? -tq_mpa_enwindow[i] : tq_mpa_enwindow[i];
    for (int n = 0; n < 16; n++)
        for (int j = 0; j < 16; j++)
            window->lo[n][j] = d[32 * n + j];
    // These are the taps of output 16 in the odd rows, from d[48] for k = 0 to d[496] for k = 7.
    // The even rows need none because V[16] is zero, and the upper eight entries are just zeroed.
    for (int k = 0; k < 16; k++)
        window->mid[k] = k < 8 ? d[32 * (2 * k + 1) + 16] : 0;
}

void tq_mpa_synth_filter(double* synth_buf, int* synth_offset, const TqMpaSynthWindow* window,
                         int* remainder, int16_t* out, int stride, const int32_t* sb_samples) {
    const MpaSynthBlocksFn fn = current_synth();
    // The copy gives the samples the array-of-32 type that the block function takes, so a single
    // block runs through the same kernel as a batch.
    int32_t block[1][32];
    std::memcpy(block[0], sb_samples, sizeof(block[0]));
    fn(synth_buf, synth_offset, window, remainder, out, stride, block, 1);
}

void tq_mpa_synth_blocks(double* synth_buf, int* synth_offset, const TqMpaSynthWindow* window,
                         int* remainder, int16_t* out, int stride,
                         const int32_t (*sb_samples)[32], int nblocks) {
    current_synth()(synth_buf, synth_offset, window, remainder, out, stride, sb_samples, nblocks);
}

// The layer II analysis filter bank: a 512-tap window over the input history,
// folded to 32 values and matrixed into 32 subband samples. Integer throughout;
// the windowing has a vector version because it is most of the encoder's work.
#include <cmath>
#include <cstring>

#include "codec/mpegaudio_enc.h"
#include "codec/mpegaudio_enc_tables.h"
#include "util/cpu.h"

namespace {

// Fractional bits of the transform's coefficients. The products are 64-bit and
// are rounded once per output, so precise coefficients cost nothing.
constexpr int DCT_BITS = 28;

// Coefficients of the odd halves of the 32-, 16-, 8-, 4- and 2-point stages:
// for a stage of n points, cos((2k + 1)(2m + 1) pi / 2n) for k, m < n / 2.
struct DctTables {
    int32_t c32[16][16];
    int32_t c16[8][8];
    int32_t c8[4][4];
    int32_t c4[2][2];
    int32_t c2[1][1];
};

template <int N>
void fill_stage(int32_t (&c)[N / 2][N / 2]) {
    const double pi = 3.14159265358979323846;
    for (int k = 0; k < N / 2; k++)
        for (int m = 0; m < N / 2; m++)
            c[k][m] = int32_t(
                std::lround(std::cos((2 * k + 1) * (2 * m + 1) * pi / (2 * N)) * (1 << DCT_BITS)));
}

const DctTables& dct_tables() {
    static const DctTables t = [] {
        DctTables d{};
        fill_stage<32>(d.c32);
        fill_stage<16>(d.c16);
        fill_stage<8>(d.c8);
        fill_stage<4>(d.c4);
        fill_stage<2>(d.c2);
        return d;
    }();
    return t;
}

template <int N>
const int32_t (&stage_coeffs(const DctTables& d))[N / 2][N / 2] {
    if constexpr (N == 32)
        return d.c32;
    else if constexpr (N == 16)
        return d.c16;
    else if constexpr (N == 8)
        return d.c8;
    else if constexpr (N == 4)
        return d.c4;
    else
        return d.c2;
}

// out[k] = sum over n < N of in[n * stride] * cos((2k + 1) n pi / 2N). The even
// inputs form the same transform of half the size, the odd inputs a direct
// product that is added to the first half of the outputs and subtracted from
// the mirrored second half.
template <int N>
void dct3(const DctTables& d, const int32_t* in, int stride, int32_t* out) {
    if constexpr (N == 1) {
        out[0] = in[0];
    } else {
        int32_t even[N / 2];
        dct3<N / 2>(d, in, 2 * stride, even);
        const auto& c = stage_coeffs<N>(d);
        for (int k = 0; k < N / 2; k++) {
            int64_t acc = int64_t(1) << (DCT_BITS - 1);
            for (int m = 0; m < N / 2; m++)
                acc += int64_t(in[(2 * m + 1) * stride]) * c[k][m];
            const int32_t odd = int32_t(acc >> DCT_BITS);
            out[k] = even[k] + odd;
            out[N - 1 - k] = even[k] - odd;
        }
    }
}


}  // namespace

void tq_mpa_window_c(const int16_t* x, int32_t t[64]) {
    const int16_t* w = tq_mpa_enc_tables().window;
    for (int i = 0; i < 64; i++) {
        int32_t sum = 0;
        for (int j = 0; j < 8; j++)
            sum += x[i + 64 * j] * w[i + 64 * j];
        t[i] = sum;
    }
}

MpaWindowFn tq_mpa_window_best() {
#if defined(__i386__) || defined(__x86_64__)
    if (const MpaWindowFn fast = tq_mpa_window_x86(tq_cpu_flags()))
        return fast;
#endif
    return tq_mpa_window_c;
}

void tq_mpa_matrix(const int32_t t[64], int32_t out[32]) {
    // Window outputs that meet the same cosine (up to its sign) are combined
    // first; the cosine of output 48 is zero for every subband.
    int32_t u[32];
    u[0] = t[16] >> 14;
    for (int n = 1; n <= 16; n++)
        u[n] = (t[16 + n] + t[16 - n]) >> 14;
    for (int n = 17; n < 32; n++)
        u[n] = (t[16 + n] - t[80 - n]) >> 14;
    dct3<32>(dct_tables(), u, 1, out);
}

void tq_mpa_analysis_granule(int16_t* history, int32_t* pos, const int16_t* in, int stride,
                             int32_t out[32]) {
    const MpaWindowFn window = tq_mpa_window_best();
    int p = *pos;
    int16_t* dst = history + p;
    for (int i = 0; i < 32; i++)
        dst[31 - i] = in[i * stride];
    int32_t t[64];
    window(dst, t);
    tq_mpa_matrix(t, out);
    p -= 32;
    if (p < 0) {
        // The newest 480 samples become the oldest of the next windows.
        std::memmove(history + MPA_HISTORY_SIZE - 480, history, 480 * sizeof(int16_t));
        p = MPA_HISTORY_SIZE - 512;
    }
    *pos = p;
}

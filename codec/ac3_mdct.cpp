// The 512-point MDCT of the AC-3 encoder in 16-bit fixed point, computed through a
// 128-point complex FFT.
#include <cmath>
#include <mutex>

#include "codec/ac3enc.h"

namespace {

constexpr int FFT_BITS = 7;
constexpr int FFT_SIZE = 1 << FFT_BITS;    // 128
constexpr int N = AC3_MDCT_SIZE;           // 512

int16_t fft_cos[FFT_SIZE / 2], fft_sin[FFT_SIZE / 2];
uint8_t fft_rev[FFT_SIZE];
int16_t mdct_cos[N / 4], mdct_sin[N / 4];
// Both halves of the window in one table, so that windowing is one straight loop.
int16_t full_window[N];

int16_t fix15(double v) {
    const long r = std::lround(v * 32768.0);
    return int16_t(r > 32767 ? 32767 : r < -32767 ? -32767 : r);
}

void build_tables() {
    for (int k = 0; k < FFT_SIZE / 2; k++) {
        const double a = 2.0 * M_PI * k / FFT_SIZE;
        fft_cos[k] = fix15(std::cos(a));
        fft_sin[k] = fix15(std::sin(a));
    }
    for (int i = 0; i < FFT_SIZE; i++) {
        int r = 0;
        for (int b = 0; b < FFT_BITS; b++)
            r |= ((i >> b) & 1) << (FFT_BITS - 1 - b);
        fft_rev[i] = uint8_t(r);
    }
    for (int n = 0; n < N / 2; n++) {
        full_window[n] = tq_ac3_window[n];
        full_window[N - 1 - n] = tq_ac3_window[n];
    }
    for (int k = 0; k < N / 4; k++) {
        const double a = 2.0 * M_PI * (k + 1.0 / 8.0) / N;
        mdct_cos[k] = fix15(-std::cos(a));
        mdct_sin[k] = fix15(-std::sin(a));
    }
}

// (a + ib)(c + id) with 15 fractional bits in the second factor. Both factors are
// bounded by 2^15 in modulus, so the 32-bit sums cannot overflow.
inline void cmul(int32_t& re, int32_t& im, int32_t a, int32_t b, int32_t c, int32_t d) {
    re = (a * c - b * d) >> 15;
    im = (a * d + b * c) >> 15;
}

}    // namespace

void tq_ac3_mdct_init() {
    static std::once_flag once;
    std::call_once(once, build_tables);
}

uint32_t tq_ac3_window_block(int16_t* x) {
    uint32_t v = 0;
    for (int n = 0; n < N; n++) {
        const int y = (x[n] * full_window[n]) >> 15;
        x[n] = int16_t(y);
        v |= uint32_t(y < 0 ? -y : y);
    }
    return v;
}

void tq_ac3_fft128(Ac3Complex* z) {
    for (int i = 0; i < FFT_SIZE; i++) {
        const int j = fft_rev[i];
        if (j > i) {
            const Ac3Complex t = z[i];
            z[i] = z[j];
            z[j] = t;
        }
    }
    // Stage 1 needs no multiplication.
    for (int i = 0; i < FFT_SIZE; i += 2) {
        const Ac3Complex p = z[i], q = z[i + 1];
        z[i] = {(p.re + q.re) >> 1, (p.im + q.im) >> 1};
        z[i + 1] = {(p.re - q.re) >> 1, (p.im - q.im) >> 1};
    }
    for (int half = 2; half < FFT_SIZE; half <<= 1) {
        const int step = FFT_SIZE / (2 * half);    // twiddle index stride
        for (int base = 0; base < FFT_SIZE; base += 2 * half) {
            for (int k = 0; k < half; k++) {
                Ac3Complex& p = z[base + k];
                Ac3Complex& q = z[base + k + half];
                // Forward transform: multiply by exp(-2 pi i k / (2 half)).
                int32_t re, im;
                cmul(re, im, q.re, q.im, fft_cos[k * step], -fft_sin[k * step]);
                const Ac3Complex a = p;
                p = {(a.re + re) >> 1, (a.im + im) >> 1};
                q = {(a.re - re) >> 1, (a.im - im) >> 1};
            }
        }
    }
}

void tq_ac3_mdct512(int32_t* out, const int16_t* in) {
    // Fold the 512 windowed samples into 256 (the time-domain aliasing of the MDCT), with
    // the quarter shift that turns the transform's phase into a plain rotation.
    int32_t rot[N];
    for (int i = 0; i < N / 4; i++)
        rot[i] = -in[i + 3 * N / 4];
    for (int i = N / 4; i < N; i++)
        rot[i] = in[i - N / 4];

    Ac3Complex x[N / 4];
    for (int i = 0; i < N / 4; i++) {
        const int32_t re = (rot[2 * i] - rot[N - 1 - 2 * i]) >> 1;
        const int32_t im = -(rot[N / 2 + 2 * i] - rot[N / 2 - 1 - 2 * i]) >> 1;
        cmul(x[i].re, x[i].im, re, im, -mdct_cos[i], mdct_sin[i]);
    }
    tq_ac3_fft128(x);
    for (int i = 0; i < N / 4; i++) {
        int32_t re, im;
        cmul(re, im, x[i].re, x[i].im, mdct_sin[i], mdct_cos[i]);
        out[2 * i] = im;
        out[N / 2 - 1 - 2 * i] = re;
    }
}

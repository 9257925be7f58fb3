#pragma once
// Measurements of resampled audio against what an ideal resampler gives: test signals
// computed exactly at any rate, the error power within a band (through a windowed
// spectrum), and the level of one frequency. Shared by the resampler tests and benchmark.
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace audio_measure {

constexpr double PI = 3.14159265358979323846;
// -1 dBFS: loud, with room for the filters' overshoot.
constexpr double LEVEL = 32767.0 * 0.8912509381337456;

// A test signal as a function of time in seconds, so that it can be computed exactly at the
// input rate and at the output rate.
struct Signal {
    std::string name;
    enum Kind { TONE, SWEEP, MULTITONE } kind;
    double f0, f1;   // a tone's frequency, a sweep's first and last, a multitone's spacing
    double seconds;
    int tones = 0;          // a multitone's: at f0, 2 f0, ... tones x f0
    double amplitude = 0;   // of each of them

    double at(double t) const {
        if (kind == TONE)
            return LEVEL * std::sin(2 * PI * f0 * t);
        if (kind == MULTITONE) {
            // Schroeder's phases keep the peak of equal tones low, near that of one sine.
            double v = 0;
            for (int k = 1; k <= tones; k++)
                v += std::sin(2 * PI * k * f0 * t - PI * k * (k - 1) / tones);
            return amplitude * v;
        }
        // A logarithmic sweep: its phase is the integral of its frequency.
        const double k = std::log(f1 / f0) / seconds;
        return LEVEL * std::sin(2 * PI * f0 * (std::exp(k * t) - 1) / k);
    }
};

inline Signal tone(double f, double seconds) {
    char name[32];
    std::snprintf(name, sizeof(name), "tone %g Hz", f);
    return {name, Signal::TONE, f, 0, seconds};
}

inline Signal sweep(double f0, double f1, double seconds) {
    char name[48];
    std::snprintf(name, sizeof(name), "sweep %g-%g Hz", f0, f1);
    return {name, Signal::SWEEP, f0, f1, seconds};
}

// Tones every spacing Hz up to top, with a flat spectrum like white noise's but a peak of
// -1 dBFS at any rate (the peak is searched over one period at 1 MHz).
inline Signal multitone(double spacing, double top, double seconds) {
    char name[48];
    std::snprintf(name, sizeof(name), "multitone to %g Hz", top);
    Signal s{name, Signal::MULTITONE, spacing, top, seconds, int(top / spacing), 1.0};
    double peak = 0;
    for (double t = 0; t < 1 / spacing; t += 1e-6)
        peak = std::max(peak, std::fabs(s.at(t)));
    s.amplitude = LEVEL / peak;
    return s;
}

// The signal sampled at rate, rounded to 16 bits, channels times interleaved.
inline std::vector<int16_t> render(const Signal& s, int rate, int channels) {
    const size_t n = size_t(s.seconds * rate);
    std::vector<int16_t> out(n * size_t(channels));
    for (size_t i = 0; i < n; i++)
        for (int c = 0; c < channels; c++)
            out[i * size_t(channels) + size_t(c)] = int16_t(std::lrint(s.at(double(i) / rate)));
    return out;
}

// White noise, uniform within peak, the same for every run (a fixed linear congruential
// generator).
inline std::vector<int16_t> noise(size_t frames, int channels, double peak, uint32_t seed = 1) {
    std::vector<int16_t> out(frames * size_t(channels));
    uint32_t x = seed;
    for (int16_t& v : out) {
        x = x * 1664525u + 1013904223u;
        v = int16_t(std::lrint((double(x >> 8) / double(1u << 24) * 2 - 1) * peak));
    }
    return out;
}

// One channel of interleaved samples, as doubles.
inline std::vector<double> channel(const std::vector<int16_t>& s, int channels, int c) {
    std::vector<double> out(s.size() / size_t(channels));
    for (size_t i = 0; i < out.size(); i++)
        out[i] = s[i * size_t(channels) + size_t(c)];
    return out;
}

// In-place radix-2 FFT; the size is a power of two.
inline void fft(std::vector<std::complex<double>>& a) {
    const size_t n = a.size();
    for (size_t i = 1, j = 0; i < n; i++) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1)
            j ^= bit;
        j ^= bit;
        if (i < j)
            std::swap(a[i], a[j]);
    }
    for (size_t len = 2; len <= n; len <<= 1) {
        const std::complex<double> w = std::polar(1.0, -2 * PI / double(len));
        for (size_t i = 0; i < n; i += len) {
            std::complex<double> wk = 1;
            for (size_t k = 0; k < len / 2; k++, wk *= w) {
                const std::complex<double> u = a[i + k], v = a[i + k + len / 2] * wk;
                a[i + k] = u + v;
                a[i + k + len / 2] = u - v;
            }
        }
    }
}

// The 4-term Blackman-Harris window: its side lobes stay 92 dB down, so a band's power is
// not polluted by strong components outside it.
inline double window(size_t i, size_t n) {
    const double x = 2 * PI * double(i) / double(n - 1);
    return 0.35875 - 0.48829 * std::cos(x) + 0.14128 * std::cos(2 * x) -
           0.01168 * std::cos(3 * x);
}

// The mean power per sample of x within [0, band_hz], through the windowed spectrum.
inline double band_power(const std::vector<double>& x, int rate, double band_hz) {
    size_t n = 1;
    while (n < x.size())
        n <<= 1;
    std::vector<std::complex<double>> a(n);
    double wsum = 0;
    for (size_t i = 0; i < x.size(); i++) {
        const double w = window(i, x.size());
        a[i] = x[i] * w;
        wsum += w * w;
    }
    fft(a);
    const size_t last = std::min(n / 2, size_t(band_hz * double(n) / rate));
    double p = std::norm(a[0]);
    for (size_t k = 1; k <= last; k++)
        p += 2 * std::norm(a[k]);   // both halves of the spectrum
    return p / (wsum * double(n));
}

// The amplitude of the component at f (Hz) in x, windowed so that other components do not
// leak into it.
inline double amplitude_at(const std::vector<double>& x, int rate, double f) {
    std::complex<double> acc = 0;
    double wsum = 0;
    for (size_t i = 0; i < x.size(); i++) {
        const double w = window(i, x.size());
        acc += x[i] * w * std::polar(1.0, -2 * PI * f * double(i) / rate);
        wsum += w;
    }
    return 2 * std::abs(acc) / wsum;
}

// A 16-bit WAV file.
inline void write_wav(const std::string& path, const std::vector<int16_t>& s, int rate, int channels) {
    std::ofstream f(path, std::ios::binary);
    auto u32 = [&](uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
    const uint32_t bytes = uint32_t(s.size() * 2);
    f.write("RIFF", 4); u32(36 + bytes); f.write("WAVEfmt ", 8); u32(16); u16(1);
    u16(uint16_t(channels)); u32(uint32_t(rate)); u32(uint32_t(rate * channels * 2));
    u16(uint16_t(channels * 2)); u16(16); f.write("data", 4); u32(bytes);
    f.write(reinterpret_cast<const char*>(s.data()), std::streamsize(bytes));
}

// The samples of a WAV file that sox wrote (16-bit integers or 32-bit floats, scaled to the
// 16-bit range), one channel.
inline std::vector<double> read_wav(const std::string& path, int channels) {
    std::ifstream f(path, std::ios::binary);
    std::vector<char> all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::vector<double> out;
    size_t pos = 12;
    int bits = 16, format = 1;
    while (pos + 8 <= all.size()) {
        const std::string id(all.data() + pos, 4);
        uint32_t size;
        std::memcpy(&size, all.data() + pos + 4, 4);
        if (id == "fmt ") {
            uint16_t fmt, b;
            std::memcpy(&fmt, all.data() + pos + 8, 2);
            std::memcpy(&b, all.data() + pos + 22, 2);
            format = fmt == 0xFFFE ? 3 : fmt;   // sox writes float as extensible
            bits = b;
        } else if (id == "data") {
            const size_t frame = size_t(bits / 8 * channels);
            const size_t frames = std::min<size_t>(size, all.size() - pos - 8) / frame;
            for (size_t i = 0; i < frames; i++) {
                const char* p = all.data() + pos + 8 + i * frame;
                if (bits == 32 && format == 3) {
                    float v;
                    std::memcpy(&v, p, 4);
                    out.push_back(double(v) * 32768.0);
                } else {
                    int16_t v;
                    std::memcpy(&v, p, 2);
                    out.push_back(v);
                }
            }
            break;
        }
        pos += 8 + size + (size & 1);
    }
    return out;
}

inline double db(double power_ratio) { return 10 * std::log10(power_ratio); }

// SNR in dB of got against the ideal signal at rate, within [0, band_hz], over the middle of
// the signal (skip seconds at each end, where the filters ring at the signal's abrupt edges).
inline double snr_in_band(const std::vector<double>& got, const Signal& s, int rate,
                          double band_hz, double skip) {
    const size_t first = size_t(skip * rate), last = got.size() - size_t(skip * rate);
    std::vector<double> err, ref;
    for (size_t i = first; i < last; i++) {
        const double ideal = s.at(double(i) / rate);
        ref.push_back(ideal);
        err.push_back(got[i] - ideal);
    }
    return db(band_power(ref, rate, band_hz) / band_power(err, rate, band_hz));
}

// The same against a reference recording at the same rate.
inline double snr_in_band(const std::vector<double>& got, const std::vector<double>& ref,
                          int rate, double band_hz, size_t skip) {
    const size_t n = std::min(got.size(), ref.size());
    std::vector<double> err, r;
    for (size_t i = skip; i + skip < n; i++) {
        r.push_back(ref[i]);
        err.push_back(got[i] - ref[i]);
    }
    return db(band_power(r, rate, band_hz) / band_power(err, rate, band_hz));
}

}  // namespace audio_measure

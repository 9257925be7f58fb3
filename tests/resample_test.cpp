// Audio resampler: stream lengths, fidelity against sox's very-high-quality resampler,
// alias rejection, compensation, channel layouts, buffer bounds and refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "codec/resample.h"
#include "util/cpu.h"
#include "util/error.h"
#include "util/log.h"

namespace {

namespace fs = std::filesystem;

struct ResamplerDeleter {
    void operator()(AudioResampler* s) const noexcept { audio_resample_close(s); }
};
using ResamplerPtr = std::unique_ptr<AudioResampler, ResamplerDeleter>;
struct PolyDeleter {
    void operator()(PolyphaseResampler* c) const noexcept { av_resample_close(c); }
};
using PolyPtr = std::unique_ptr<PolyphaseResampler, PolyDeleter>;

bool have_tool(const char* name) {
    return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

struct TempDir {
    fs::path path;
    TempDir() {
        char tmpl[] = "/tmp/resample_test.XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(path); }
    std::string operator/(const char* name) const { return (path / name).string(); }
};

void write_raw(const std::string& file, const std::vector<int16_t>& s) {
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(s.data()), std::streamsize(s.size() * 2));
}

std::vector<int16_t> read_raw(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::vector<char> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<int16_t> s(b.size() / 2);
    std::memcpy(s.data(), b.data(), s.size() * 2);
    return s;
}

std::vector<int16_t> tones(int rate, int channels, int frames, std::vector<double> freqs,
                           double amplitude) {
    std::vector<int16_t> s(size_t(frames) * channels);
    for (int n = 0; n < frames; n++)
        for (int c = 0; c < channels; c++) {
            double v = 0;
            for (size_t k = 0; k < freqs.size(); k++)
                v += std::sin(2 * M_PI * freqs[k] * n / rate + 0.7 * double(c + k));
            s[size_t(n) * channels + c] =
                int16_t(std::lrint(amplitude * 32767 * v / double(freqs.size())));
        }
    return s;
}

// Runs the wrapper over the whole input in chunks of the given sizes (cycled), with an
// output buffer of exactly the documented size for each call.
std::vector<int16_t> run(AudioResampler* s, const std::vector<int16_t>& in, int in_ch,
                         int out_ch, const std::vector<int>& chunks) {
    std::vector<int16_t> out;
    const int frames = int(in.size()) / in_ch;
    size_t ci = 0;
    for (int pos = 0; pos < frames;) {
        const int nb = std::min(chunks[ci++ % chunks.size()], frames - pos);
        const size_t room = size_t(std::floor(nb * double(s->ratio)) + 16) * out_ch;
        std::vector<int16_t> buf(room);
        const int n = audio_resample(s, buf.data(), in.data() + size_t(pos) * in_ch, nb);
        EXPECT_GE(n, 0);
        if (n < 0)
            break;
        EXPECT_LE(size_t(n) * out_ch, room);
        out.insert(out.end(), buf.begin(), buf.begin() + ptrdiff_t(n) * out_ch);
        pos += nb;
    }
    return out;
}

// The stream produces one output sample per output period whose filter window lies
// inside the input: the last floor(taps / 2) input samples wait for input that never
// comes, so a stream of N samples gives ceil((N - floor(taps / 2)) * out / in).
int64_t expected_length(int64_t n, int taps, int in_rate, int out_rate) {
    const int64_t usable = n - taps / 2;
    return usable <= 0 ? 0 : (usable * out_rate + in_rate - 1) / in_rate;
}

double goertzel_power(const int16_t* s, int n, int stride, double freq, int rate) {
    const double w = 2 * M_PI * freq / rate, coeff = 2 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (int i = 0; i < n; i++) {
        // A Hann window keeps a nearby strong component from leaking into the bin.
        const double win = 0.5 - 0.5 * std::cos(2 * M_PI * i / (n - 1));
        const double s0 = win * s[size_t(i) * stride] + coeff * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return s1 * s1 + s2 * s2 - coeff * s1 * s2;
}

std::vector<std::string> captured;
void capture_log(void*, int, const char* fmt, va_list vl) {
    char line[512];
    std::vsnprintf(line, sizeof line, fmt, vl);
    captured.emplace_back(line);
}

struct RatePair {
    int in_rate, out_rate;
};
const RatePair rate_pairs[] = {
    {48000, 44100}, {48000, 22050}, {48000, 32000}, {48000, 8000},
    {44100, 48000}, {22050, 48000}, {32000, 48000}, {8000, 48000},
};

TEST(PolyphaseResampler, FilterGeometryFollowsTheRatio) {
    struct Case {
        int in_rate, out_rate, taps;
    } cases[] = {{44100, 48000, 19}, {48000, 8000, 120}, {48000, 48000, 20}, {8000, 48000, 16}};
    for (const Case& k : cases) {
        PolyPtr c{av_resample_init(k.out_rate, k.in_rate, 16, 10, 0, 0.8)};
        ASSERT_TRUE(c);
        EXPECT_EQ(c->taps_per_phase, k.taps) << k.in_rate << "->" << k.out_rate;
        EXPECT_EQ(c->index, -1024 * ((k.taps - 1) / 2));
        EXPECT_EQ(c->nominal_step, k.in_rate * 1024);
        EXPECT_EQ(c->in_step, k.out_rate);
        const int t = c->taps_per_phase;
        for (int p = 0; p <= 1024; p++) {
            int sum = 0;
            for (int i = 0; i < t; i++)
                sum += c->filter_bank[p * t + i];
            EXPECT_NEAR(sum, 32768, t) << "row " << p;    // one rounding step per tap
        }
        // The extra row is row 0 moved on by one tap.
        const int16_t* last = c->filter_bank + 1024 * t;
        EXPECT_EQ(last[0], c->filter_bank[t - 1]);
        for (int i = 1; i < t; i++)
            EXPECT_EQ(last[i], c->filter_bank[i - 1]);
    }
}

TEST(PolyphaseResampler, BuildFilterWindowsAreSymmetricAndCubicEndsAtTwo) {
    // Phase 0 of an odd-length filter is centred: every window type must be symmetric.
    for (int type : {0, 1, 9}) {
        std::vector<int16_t> f(2 * 33);
        ASSERT_EQ(av_build_filter(f.data(), 0.5, 33, 2, 32768, type), 0);
        for (int i = 0; i < 33; i++)
            EXPECT_EQ(f[size_t(i)], f[size_t(32 - i)]) << "type " << type << " tap " << i;
    }
    // Keys' cubic vanishes two input samples from the centre (factor 1).
    std::vector<int16_t> f(9);
    ASSERT_EQ(av_build_filter(f.data(), 1.0, 9, 1, 32768, 0), 0);
    EXPECT_EQ(f[4], 32767);    // 32768 clipped
    for (int i : {0, 1, 2, 3, 5, 6, 7, 8})
        EXPECT_EQ(f[size_t(i)], 0) << i;
    EXPECT_EQ(av_build_filter(f.data(), 0.0, 9, 1, 32768, 9), ERR_INVALID_DATA);
    EXPECT_EQ(av_build_filter(f.data(), 1.0, 0, 1, 32768, 9), ERR_INVALID_DATA);
}

TEST(AudioResample, StreamLengthIsExactForEveryRateAndChunking) {
    const std::vector<int> chunkings[] = {{1152}, {1, 7, 4096, 333}, {48000}};
    std::vector<RatePair> pairs(std::begin(rate_pairs), std::end(rate_pairs));
    pairs.push_back({48000, 48000});    // one output per input once the filter has filled
    for (const RatePair& r : pairs)
        for (int ch : {1, 2})
            for (const auto& chunks : chunkings) {
                ResamplerPtr s{audio_resample_init(ch, ch, r.out_rate, r.in_rate)};
                ASSERT_TRUE(s);
                const int n = r.in_rate / 2;
                const auto in = tones(r.in_rate, ch, n, {440}, 0.5);
                const auto out = run(s.get(), in, ch, ch, chunks);
                EXPECT_EQ(int64_t(out.size() / ch),
                          expected_length(n, s->resample_context->taps_per_phase, r.in_rate,
                                          r.out_rate))
                    << r.in_rate << "->" << r.out_rate << " ch " << ch << " chunk "
                    << chunks[0];
            }
}

TEST(AudioResample, FirstCallHoldsBackHalfAFilter) {
    ResamplerPtr s{audio_resample_init(2, 2, 48000, 44100)};
    ASSERT_TRUE(s);
    std::vector<int16_t> in(1152 * 2, 100), out(size_t(1152 * 48000 / 44100 + 16) * 2);
    const int n = audio_resample(s.get(), out.data(), in.data(), 1152);
    EXPECT_EQ(n, expected_length(1152, 19, 44100, 48000));
    EXPECT_LT(n, 1152 * 48000 / 44100);
    // Upsampling moves by less than a sample per output, so the next output's window
    // starts at 1152 - 18 and those 18 samples are kept for the next call.
    EXPECT_EQ(s->work_samples, 18);
}

TEST(AudioResample, MatchesSoxVeryHighQuality) {
    if (!have_tool("sox"))
        GTEST_SKIP() << "sox not installed";
    TempDir dir;
    for (const RatePair& r : rate_pairs)
        for (int ch : {1, 2}) {
            // Tones inside the pass band of the lower rate (the filter's transition starts
            // at about half the lower Nyquist frequency).
            const double top = 0.2 * std::min(r.in_rate, r.out_rate);
            const int n = r.in_rate;    // one second
            const auto in = tones(r.in_rate, ch, n, {440, top}, 0.5);
            write_raw(dir / "in.raw", in);
            const std::string cmd = "sox -D -t raw -r " + std::to_string(r.in_rate) +
                                    " -e signed -b 16 -L -c " + std::to_string(ch) + " " +
                                    (dir / "in.raw") + " -t raw " + (dir / "ref.raw") +
                                    " rate -v " + std::to_string(r.out_rate);
            ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
            const auto ref = read_raw(dir / "ref.raw");
            ResamplerPtr s{audio_resample_init(ch, ch, r.out_rate, r.in_rate)};
            ASSERT_TRUE(s);
            const auto out = run(s.get(), in, ch, ch, {1024});
            // Both filters are linear-phase and centred, so no alignment is needed; the
            // first and last 50 ms differ in how each treats the ends.
            const size_t edge = size_t(r.out_rate / 20) * ch;
            const size_t end = std::min(out.size(), ref.size()) - edge;
            double sig = 0, err = 0;
            for (size_t i = edge; i < end; i++) {
                sig += double(ref[i]) * ref[i];
                err += double(out[i] - ref[i]) * (out[i] - ref[i]);
            }
            const double snr = 10 * std::log10(sig / std::max(err, 1e-9));
            std::printf("resample %5d -> %5d Hz, %d ch: SNR against sox rate -v %.1f dB\n",
                        r.in_rate, r.out_rate, ch, snr);
            EXPECT_GT(snr, 60) << r.in_rate << "->" << r.out_rate;
        }
}

TEST(AudioResample, RejectsAliasesAboveTheNewNyquist) {
    // The wrapper's filter (16 taps at full bandwidth, Kaiser beta 9, cutoff at 0.8 of the
    // lower Nyquist frequency) finishes its transition about 6% above the new Nyquist
    // frequency. Beyond that every alias must be 60 dB down; inside it the rejection
    // rises from about 40 dB, and the test reports the worst value there.
    const int in_rate = 48000;
    for (int out_rate : {44100, 32000, 22050, 8000}) {
        const double nyquist = out_rate / 2.0;
        double worst_edge = -400, worst_stop = -400, worst_f = 0;
        // A stepped sweep from just above the new Nyquist frequency to the old one.
        const double step = (in_rate / 2.0 - nyquist) / 40;
        for (double f = nyquist * 1.01; f < in_rate / 2.0 - 50; f += step) {
            ResamplerPtr t{audio_resample_init(1, 1, out_rate, in_rate)};
            ASSERT_TRUE(t);
            const auto in = tones(in_rate, 1, in_rate / 4, {f}, 0.9);
            const auto out = run(t.get(), in, 1, 1, {4096});
            // The tone folds about the output Nyquist frequency (and multiples of the rate).
            double alias = std::fmod(f, double(out_rate));
            if (alias > nyquist)
                alias = out_rate - alias;
            const int len = int(out.size()) - 400;
            const double p = goertzel_power(out.data() + 200, len, 1, alias, out_rate);
            // A tone of amplitude A gives (A * len / 4)^2 through a Hann window.
            const double full = std::pow(0.9 * 32767 * len / 4, 2);
            const double db = 10 * std::log10(std::max(p, 1e-12) / full);
            if (f < nyquist * 1.07) {
                worst_edge = std::max(worst_edge, db);
            } else if (db > worst_stop) {
                worst_stop = db;
                worst_f = f;
            }
        }
        std::printf("resample 48000 -> %5d Hz: worst alias %.1f dB beyond 1.07 x Nyquist "
                    "(tone %.0f Hz), %.1f dB from 1.01 to 1.07 x Nyquist\n",
                    out_rate, worst_stop, worst_f, worst_edge);
        EXPECT_LT(worst_stop, -60) << out_rate;
        EXPECT_LT(worst_edge, -40) << out_rate;
    }
}

TEST(AudioResample, CompensationAddsTheRequestedSamples) {
    const int in_rate = 44100, out_rate = 48000;
    const int n = in_rate * 3;
    const auto in = tones(in_rate, 1, n, {1000}, 0.5);
    ResamplerPtr plain{audio_resample_init(1, 1, out_rate, in_rate)};
    ResamplerPtr comp{audio_resample_init(1, 1, out_rate, in_rate)};
    ASSERT_TRUE(plain && comp);
    ASSERT_EQ(av_resample_compensate(comp->resample_context, 100, 48000), 0);
    const auto a = run(plain.get(), in, 1, 1, {1152});
    const auto b = run(comp.get(), in, 1, 1, {1152});
    EXPECT_NEAR(double(b.size()) - double(a.size()), 100, 1);
    // After the distance the step is the ideal one again.
    EXPECT_EQ(comp->resample_context->compensation_left, 0);
    EXPECT_EQ(comp->resample_context->out_step, comp->resample_context->nominal_step);

    // And fewer with a negative delta.
    ResamplerPtr slow{audio_resample_init(1, 1, out_rate, in_rate)};
    ASSERT_EQ(av_resample_compensate(slow->resample_context, -250, 30000), 0);
    EXPECT_NEAR(double(run(slow.get(), in, 1, 1, {1152}).size()) - double(a.size()), -250, 1);

    PolyPtr c{av_resample_init(out_rate, in_rate, 16, 10, 0, 0.8)};
    EXPECT_EQ(av_resample_compensate(c.get(), 100, 0), ERR_INVALID_DATA);
    EXPECT_EQ(av_resample_compensate(c.get(), 100, -5), ERR_INVALID_DATA);
    EXPECT_EQ(av_resample_compensate(c.get(), 10, 10), ERR_INVALID_DATA);    // step 0
    EXPECT_EQ(c->compensation_left, 0);
    EXPECT_EQ(c->out_step, c->nominal_step);
}

TEST(AudioResample, ChannelLayouts) {
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> any(-32768, 32767);
    const int n = 2000;
    std::vector<int16_t> stereo(2 * n), mono(n);
    for (auto& v : stereo)
        v = int16_t(any(rng));
    for (int k = 0; k < n; k++)
        mono[size_t(k)] = int16_t((stereo[2 * size_t(k)] + stereo[2 * size_t(k) + 1]) >> 1);
    auto left = mono, right = mono;
    for (int k = 0; k < n; k++) {
        left[size_t(k)] = stereo[2 * size_t(k)];
        right[size_t(k)] = stereo[2 * size_t(k) + 1];
    }
    auto mono_run = [&](const std::vector<int16_t>& in) {
        ResamplerPtr s{audio_resample_init(1, 1, 32000, 48000)};
        return run(s.get(), in, 1, 1, {500});
    };
    const auto rl = mono_run(left), rr = mono_run(right), rm = mono_run(mono);
    struct Case {
        int in_ch, out_ch;
    } cases[] = {{2, 1}, {1, 2}, {2, 2}, {2, 6}, {1, 6}, {2, 4}};
    for (const Case& k : cases) {
        ResamplerPtr s{audio_resample_init(k.out_ch, k.in_ch, 32000, 48000)};
        ASSERT_TRUE(s);
        const auto out = run(s.get(), k.in_ch == 2 ? stereo : left, k.in_ch, k.out_ch, {500});
        const auto& l = k.in_ch == 2 ? (k.out_ch == 1 ? rm : rl) : rl;
        const auto& r = k.in_ch == 2 ? rr : rl;
        ASSERT_EQ(out.size(), l.size() * size_t(k.out_ch)) << k.in_ch << "->" << k.out_ch;
        for (size_t i = 0; i < l.size(); i++) {
            const int16_t* o = out.data() + i * size_t(k.out_ch);
            if (k.out_ch == 1) {
                ASSERT_EQ(o[0], l[i]);
                continue;
            }
            ASSERT_EQ(o[0], l[i]) << k.in_ch << "->" << k.out_ch << " at " << i;
            if (k.out_ch == 6) {
                ASSERT_EQ(o[1], l[i] / 2 + r[i] / 2);
                ASSERT_EQ(o[2], r[i]);
                ASSERT_EQ(o[3] | o[4] | o[5], 0);
            } else {
                ASSERT_EQ(o[1], r[i]);
                for (int c = 2; c < k.out_ch; c++)
                    ASSERT_EQ(o[c], 0);
            }
        }
    }
    // The centre of -1 and -1 halves each side first.
    ResamplerPtr s{audio_resample_init(6, 2, 48000, 48000)};
    std::vector<int16_t> in(2 * 100, -1), out(6 * 116);
    const int got = audio_resample(s.get(), out.data(), in.data(), 100);
    ASSERT_GT(got, 0);
    EXPECT_EQ(out[0], -1);
    EXPECT_EQ(out[1], 0);
    EXPECT_EQ(out[2], -1);
}

TEST(AudioResample, GrowingOutputStaysInsideItsBuffer) {
    // 8 kHz mono to 48 kHz stereo grows twelve times; every call's buffer is exactly the
    // documented size (the sanitizer build catches a write past it).
    ResamplerPtr s{audio_resample_init(2, 1, 48000, 8000)};
    ASSERT_TRUE(s);
    std::mt19937 rng(9);
    std::uniform_int_distribution<int> len(1, 3000), any(-32768, 32767);
    int64_t total_in = 0, total_out = 0;
    for (int call = 0; call < 200; call++) {
        const int nb = len(rng);
        std::vector<int16_t> in(static_cast<size_t>(nb));
        for (auto& v : in)
            v = int16_t(any(rng));
        const size_t room = size_t(std::floor(nb * double(s->ratio)) + 16) * 2;
        auto out = std::make_unique<int16_t[]>(room);
        const int n = audio_resample(s.get(), out.get(), in.data(), nb);
        ASSERT_GE(n, 0);
        ASSERT_LE(size_t(n) * 2, room);
        total_in += nb;
        total_out += n;
    }
    EXPECT_EQ(total_out,
              expected_length(total_in, s->resample_context->taps_per_phase, 8000, 48000));
}

TEST(AudioResample, RefusesBadRequests) {
    captured.clear();
    av_log_set_callback(capture_log);
    EXPECT_EQ(audio_resample_init(2, 3, 48000, 44100), nullptr);
    av_log_set_callback(av_log_default_callback);
    ASSERT_FALSE(captured.empty());
    EXPECT_EQ(captured[0], "Resampling with input channels greater than 2 unsupported.");
    struct Bad {
        int out_ch, in_ch, out_rate, in_rate;
    } bad[] = {{0, 2, 48000, 44100}, {2, 0, 48000, 44100}, {2, 2, 0, 44100},
               {2, 2, 48000, -1},    {2, 2, 1, 2000000}};
    av_log_set_callback(capture_log);
    for (const Bad& b : bad)
        EXPECT_EQ(audio_resample_init(b.out_ch, b.in_ch, b.out_rate, b.in_rate), nullptr)
            << b.out_ch << " " << b.in_ch << " " << b.out_rate << " " << b.in_rate;
    av_log_set_callback(av_log_default_callback);

    ResamplerPtr s{audio_resample_init(2, 2, 48000, 44100)};
    int16_t in[4] = {}, out[64];
    EXPECT_EQ(audio_resample(s.get(), out, in, 0), 0);
    EXPECT_EQ(audio_resample(s.get(), out, in, -1), ERR_INVALID_DATA);
    EXPECT_EQ(audio_resample(nullptr, out, in, 2), ERR_INVALID_DATA);
    EXPECT_EQ(s->work_samples, 0);

    // An empty input is refused rather than mirrored through a division by its size.
    PolyPtr c{av_resample_init(48000, 44100, 16, 10, 0, 0.8)};
    int consumed = 7;
    EXPECT_EQ(av_resample(c.get(), out, in, &consumed, 0, 64, 1), ERR_INVALID_DATA);
    EXPECT_EQ(consumed, 0);
    EXPECT_EQ(av_resample(c.get(), out, in, &consumed, 4, -1, 1), ERR_INVALID_DATA);
    EXPECT_EQ(av_resample_init(48000, 44100, 16, 17, 0, 0.8), nullptr);
    EXPECT_EQ(av_resample_init(48000, 44100, 0, 10, 0, 0.8), nullptr);
    EXPECT_EQ(av_resample_init(48000, 44100, 16, 10, 0, 0.0), nullptr);
}

TEST(PolyphaseResampler, LinearInterpolationRefinesCoarsePhases) {
    // With only 16 phases the output position is rounded to 1/16 sample; interpolating
    // between neighbouring phases removes most of that error.
    const int in_rate = 48000, out_rate = 44100, n = 24000;
    const double f = 3000;
    std::vector<int16_t> src(n);
    for (int i = 0; i < n; i++)
        src[size_t(i)] = int16_t(std::lrint(20000 * std::sin(2 * M_PI * f * i / in_rate)));
    double snr[2];
    for (int linear = 0; linear < 2; linear++) {
        PolyPtr c{av_resample_init(out_rate, in_rate, 16, 4, linear, 0.8)};
        ASSERT_TRUE(c);
        std::vector<int16_t> dst(n);
        int consumed = 0;
        const int got = av_resample(c.get(), dst.data(), src.data(), &consumed, n, n, 1);
        ASSERT_GT(got, 20000);
        // The filter's gain at 3 kHz, measured against the ideal sine by least squares.
        double num = 0, den = 0;
        for (int i = 100; i < got; i++) {
            const double ideal = 20000 * std::sin(2 * M_PI * f * i / out_rate);
            num += ideal * dst[size_t(i)];
            den += ideal * ideal;
        }
        const double gain = num / den;
        double sig = 0, err = 0;
        for (int i = 100; i < got; i++) {
            const double ideal = gain * 20000 * std::sin(2 * M_PI * f * i / out_rate);
            sig += ideal * ideal;
            err += (dst[size_t(i)] - ideal) * (dst[size_t(i)] - ideal);
        }
        snr[linear] = 10 * std::log10(sig / err);
    }
    std::printf("16 phases: SNR %.1f dB nearest phase, %.1f dB interpolated\n", snr[0], snr[1]);
    EXPECT_GT(snr[1], snr[0] + 15);
}

TEST(PolyphaseResampler, NearestSamplePathRepeatsInput) {
    // One tap and one phase select the nearest earlier input sample.
    PolyPtr c{av_resample_init(3000, 1000, 1, 0, 0, 1.0)};
    ASSERT_TRUE(c);
    ASSERT_EQ(c->taps_per_phase, 1);
    std::vector<int16_t> src(100), dst(400);
    for (int i = 0; i < 100; i++)
        src[size_t(i)] = int16_t(i * 3 - 150);
    int consumed = 0;
    const int n = av_resample(c.get(), dst.data(), src.data(), &consumed, 100, 400, 1);
    ASSERT_GT(n, 290);
    for (int i = 0; i < n; i++)
        ASSERT_EQ(dst[size_t(i)], src[size_t(i / 3)]) << i;
    EXPECT_LE(consumed, 100);
}

TEST(PolyphaseResampler, LongStepsNeverConsumeMoreThanGiven) {
    // A one-tap filter with phases at a 6:1 ratio steps further than the filter is long.
    PolyPtr whole{av_resample_init(8000, 48000, 1, 4, 1, 1.0)};
    PolyPtr split{av_resample_init(8000, 48000, 1, 4, 1, 1.0)};
    ASSERT_TRUE(whole && split);
    std::vector<int16_t> src(6000);
    for (size_t i = 0; i < src.size(); i++)
        src[i] = int16_t((i * 37) % 2001 - 1000);
    std::vector<int16_t> a(2000), b;
    int consumed = 0;
    const int na = av_resample(whole.get(), a.data(), src.data(), &consumed, 6000, 2000, 1);
    a.resize(size_t(na));
    std::vector<int16_t> pending;
    for (size_t pos = 0; pos < src.size(); pos += 7) {
        pending.insert(pending.end(), src.begin() + ptrdiff_t(pos),
                       src.begin() + ptrdiff_t(std::min(pos + 7, src.size())));
        std::vector<int16_t> out(16);
        const int n = av_resample(split.get(), out.data(), pending.data(), &consumed,
                                  int(pending.size()), 16, 1);
        ASSERT_GE(n, 0);
        ASSERT_LE(size_t(consumed), pending.size());
        b.insert(b.end(), out.begin(), out.begin() + n);
        pending.erase(pending.begin(), pending.begin() + consumed);
    }
    EXPECT_EQ(a, b);
}

TEST(PolyphaseResampler, SimdKernelMatchesPortable) {
    if (tq_resample_dot_best() == tq_resample_dot_c())
        GTEST_SKIP() << "no SIMD kernel on this processor";
    std::mt19937 rng(3);
    std::uniform_int_distribution<int> any(-32768, 32767);
    std::vector<int16_t> src(4000), f(200);
    for (auto& v : src)
        v = int16_t(any(rng));
    for (int taps = 1; taps <= 130; taps++) {
        for (auto& v : f)
            v = int16_t(any(rng) / taps / 2);    // keeps the row within the 32-bit bound
        for (int off : {0, 1, 7})
            ASSERT_EQ(tq_resample_dot_best()(src.data() + off, f.data(), taps),
                      tq_resample_dot_c()(src.data() + off, f.data(), taps))
                << taps << " taps at offset " << off;
    }
    // And whole streams through both kernels.
    const auto in = tones(48000, 2, 20000, {440, 5000}, 0.9);
    std::vector<int16_t> outs[2];
    for (int k = 0; k < 2; k++) {
        tq_set_cpu_mask(k ? CPU_FLAG_ALL : 0u);
        ResamplerPtr s{audio_resample_init(2, 2, 8000, 48000)};
        outs[k] = run(s.get(), in, 2, 2, {1152});
    }
    tq_set_cpu_mask(CPU_FLAG_ALL);
    EXPECT_EQ(outs[0], outs[1]);
}

TEST(AudioResampler, FlushGivesTheRoundedRatioLength) {
    // However the stream was cut into calls, the stream and its flush together give
    // round(N x out / in) samples, and the tail is gone after the flush.
    const struct {
        int in_rate, out_rate;
    } pairs[] = {{44100, 48000}, {48000, 44100}, {44100, 22050}, {8000, 48000}, {48000, 32000},
                 {48000, 8000}, {32000, 32000}};
    for (const auto& p : pairs) {
        for (int n : {300, 1152, 4099, 44101}) {
            for (int ch : {1, 2}) {
                const auto in = tones(p.in_rate, ch, n, {440}, 0.5);
                ResamplerPtr s{audio_resample_init(ch, ch, p.out_rate, p.in_rate)};
                std::vector<int16_t> out = run(s.get(), in, ch, ch, {1152, 37, 4096});
                std::vector<int16_t> tail(size_t(audio_resample_flush_size(s.get())) * size_t(ch));
                const int got = audio_resample_flush(s.get(), tail.data());
                ASSERT_GE(got, 0);
                const int64_t want = (int64_t{n} * p.out_rate * 2 + p.in_rate) / (2 * p.in_rate);
                EXPECT_EQ(int64_t(out.size()) / ch + got, want)
                    << p.in_rate << " -> " << p.out_rate << ", " << n << " samples, " << ch
                    << " ch";
                EXPECT_EQ(audio_resample_flush(s.get(), tail.data()), 0);
            }
        }
    }
}

TEST(AudioResampler, SurroundMixesDownWithoutClipping) {
    // 5.1 and 5.0 at full scale in every channel (LFE too) give full scale, not a wrap.
    for (int in_ch : {5, 6}) {
        for (int out_ch : {1, 2}) {
            ResamplerPtr s{audio_resample_init(out_ch, in_ch, 48000, 48000)};
            ASSERT_TRUE(s) << in_ch << " -> " << out_ch;
            for (int16_t v : {int16_t(32767), int16_t(-32768)}) {
                std::vector<int16_t> in(size_t(100 * in_ch), v), out(size_t(100 * out_ch));
                ASSERT_EQ(audio_resample(s.get(), out.data(), in.data(), 100), 100);
                for (int16_t o : out)
                    ASSERT_EQ(o, v) << in_ch << " -> " << out_ch;
            }
            // Only the front, centre and surround channels count: the LFE is dropped.
            std::vector<int16_t> lfe(size_t(10 * in_ch), 0), out(size_t(10 * out_ch), 1);
            for (int k = 0; k < 10 && in_ch == 6; k++)
                lfe[size_t(k * in_ch + 3)] = 30000;
            ASSERT_EQ(audio_resample(s.get(), out.data(), lfe.data(), 10), 10);
            for (int16_t o : out)
                ASSERT_EQ(o, 0);
            EXPECT_EQ(audio_resample_flush_size(s.get()), 0);   // nothing is held back
        }
    }
    // Other layouts above two channels are still refused.
    for (int in_ch : {3, 4, 7, 8})
        EXPECT_FALSE(ResamplerPtr(audio_resample_init(2, in_ch, 48000, 44100))) << in_ch;
    EXPECT_FALSE(ResamplerPtr(audio_resample_init(6, 6, 48000, 44100)));
}

}  // namespace

// The wrapper's libsoxr engine: within 0-20 kHz its output is the exact resampled signal to
// better than 90 dB for tones, a sweep and a noise-like multitone, it rejects aliases and
// images by more than 100 dB, white noise comes out as close to sox's steepest filter as
// sox's own rate -v, and its output does not depend on how the input is cut into calls.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "codec/resample.h"
#include "tests/audio_measure.h"
#include "util/error.h"

namespace {

using namespace audio_measure;

struct ResamplerDeleter {
    void operator()(AudioResampler* s) const { audio_resample_close(s); }
};
using ResamplerPtr = std::unique_ptr<AudioResampler, ResamplerDeleter>;

// The input through the wrapper in calls of the given sizes (cycled), then its flush. Every
// call must stay within the room audio_resample promises its caller.
std::vector<int16_t> resample(int engine, const std::vector<int16_t>& in, int in_channels,
                              int out_channels, int in_rate, int out_rate,
                              const std::vector<int>& block_sizes = {1152}) {
    ResamplerPtr s(audio_resample_init_engine(out_channels, in_channels, out_rate, in_rate, engine));
    EXPECT_TRUE(s);
    if (!s)
        return {};
    std::vector<int16_t> out;
    const int frames = int(in.size()) / in_channels;
    size_t k = 0;
    for (int pos = 0; pos < frames;) {
        const int nb = std::min(block_sizes[k++ % block_sizes.size()], frames - pos);
        const size_t room = size_t(std::floor(nb * double(s->ratio)) + 16);
        std::vector<int16_t> block(room * size_t(out_channels));
        const int n = audio_resample(s.get(), block.data(),
                                     in.data() + size_t(pos) * size_t(in_channels), nb);
        EXPECT_GE(n, 0);
        EXPECT_LE(size_t(std::max(n, 0)), room) << "a call of " << nb << " samples";
        out.insert(out.end(), block.begin(), block.begin() + std::max(n, 0) * out_channels);
        pos += nb;
    }
    std::vector<int16_t> tail(size_t(audio_resample_flush_size(s.get())) * size_t(out_channels) + 1);
    const int n = audio_resample_flush(s.get(), tail.data());
    EXPECT_GE(n, 0);
    out.insert(out.end(), tail.begin(), tail.begin() + std::max(n, 0) * out_channels);
    EXPECT_EQ(audio_resample_flush(s.get(), tail.data()), 0) << "a second flush";
    return out;
}

struct Conversion {
    int in, out;
};
const Conversion CONVERSIONS[] = {{44100, 48000}, {48000, 44100}, {96000, 48000}};

constexpr double BAND = 20000;

TEST(SoxrResampler, ExactWithinTheBand) {
    std::vector<Signal> signals;
    for (double f : {1000.0, 10000.0, 19000.0, 20000.0})
        signals.push_back(tone(f, 1));
    signals.push_back(sweep(20, 20000, 2));
    signals.push_back(multitone(100, 20000, 1));
    for (const Conversion cv : CONVERSIONS) {
        for (const Signal& sig : signals) {
            const std::vector<int16_t> out =
                resample(RESAMPLER_SOXR, render(sig, cv.in, 1), 1, 1, cv.in, cv.out);
            EXPECT_GE(snr_in_band(channel(out, 1, 0), sig, cv.out, BAND, 0.1), 90.0)
                << sig.name << ", " << cv.in << " -> " << cv.out;
        }
    }
}

TEST(SoxrResampler, RejectsAliasesAndImages) {
    for (const Conversion cv : CONVERSIONS) {
        const int lower = std::min(cv.in, cv.out);
        for (double k : {1.01, 1.05, 1.2}) {
            // Down: a tone above the output's Nyquist frequency would fold to out - f. Up:
            // the image of a tone at in - f, folded at the output rate when beyond it.
            double f = lower / 2.0 * k, alias = cv.out - f;
            if (cv.out > cv.in) {
                f = cv.in - lower / 2.0 * k;
                alias = cv.in - f;
                if (alias > cv.out / 2.0)
                    alias = cv.out - alias;
            }
            if (f >= cv.in / 2.0)
                continue;
            const Signal sig = tone(f, 1);
            const std::vector<double> out =
                channel(resample(RESAMPLER_SOXR, render(sig, cv.in, 1), 1, 1, cv.in, cv.out), 1, 0);
            EXPECT_GE(20 * std::log10(LEVEL / amplitude_at(out, cv.out, alias)), 100.0)
                << f << " Hz, " << cv.in << " -> " << cv.out;
        }
    }
}

// The polyphase engine loses 20 kHz (its pass band ends at 0.8 of the lower Nyquist
// frequency), which is why the soxr one is there.
TEST(SoxrResampler, KeepsWhatThePolyphaseEngineLoses) {
    const Signal sig = tone(20000, 1);
    const std::vector<int16_t> in = render(sig, 48000, 1);
    const double soxr = snr_in_band(channel(resample(RESAMPLER_SOXR, in, 1, 1, 48000, 44100), 1, 0),
                                    sig, 44100, BAND, 0.1);
    const double polyphase = snr_in_band(
        channel(resample(RESAMPLER_POLYPHASE, in, 1, 1, 48000, 44100), 1, 0), sig, 44100, BAND, 0.1);
    EXPECT_GT(soxr, polyphase + 40);
}

TEST(SoxrResampler, OutputDoesNotDependOnTheCalls) {
    const std::vector<int16_t> in = noise(30010, 2, 12000);
    std::mt19937 rng(7);
    std::vector<int> ragged;
    for (int i = 0; i < 64; i++)
        ragged.push_back(int(rng() % 3000) + 1);
    for (const Conversion cv : CONVERSIONS) {
        const std::vector<int16_t> whole = resample(RESAMPLER_SOXR, in, 2, 2, cv.in, cv.out,
                                                    {int(in.size())});
        EXPECT_EQ(resample(RESAMPLER_SOXR, in, 2, 2, cv.in, cv.out, {1152}), whole);
        EXPECT_EQ(resample(RESAMPLER_SOXR, in, 2, 2, cv.in, cv.out, {1, 7, 64}), whole);
        EXPECT_EQ(resample(RESAMPLER_SOXR, in, 2, 2, cv.in, cv.out, ragged), whole);
        // As long as sox makes it: the input's length times the ratio, rounded (a length
        // where that is no tie, which sox breaks either way).
        EXPECT_EQ(int64_t(whole.size() / 2), std::llround(30010.0 * cv.out / cv.in))
            << cv.in << " -> " << cv.out;
    }
}

TEST(SoxrResampler, ChannelsAreAdaptedAsByThePolyphaseEngine) {
    const std::vector<int16_t> left = noise(20000, 1, 12000, 1), right = noise(20000, 1, 12000, 2);
    std::vector<int16_t> stereo;
    for (size_t i = 0; i < left.size(); i++) {
        stereo.push_back(left[i]);
        stereo.push_back(right[i]);
    }
    // At an unchanged rate the samples pass untouched: stereo as it is, mono to both sides,
    // stereo to mono as the mean.
    EXPECT_EQ(resample(RESAMPLER_SOXR, stereo, 2, 2, 48000, 48000), stereo);
    std::vector<int16_t> twice, mean;
    for (size_t i = 0; i < left.size(); i++) {
        twice.insert(twice.end(), {left[i], left[i]});
        mean.push_back(int16_t((left[i] + right[i]) >> 1));
    }
    EXPECT_EQ(resample(RESAMPLER_SOXR, left, 1, 2, 48000, 48000), twice);
    EXPECT_EQ(resample(RESAMPLER_SOXR, stereo, 2, 1, 48000, 48000), mean);
    // 5.1 to stereo is the same mix-down.
    const std::vector<int16_t> surround = noise(20000, 6, 8000, 3);
    EXPECT_EQ(resample(RESAMPLER_SOXR, surround, 6, 2, 48000, 48000),
              resample(RESAMPLER_POLYPHASE, surround, 6, 2, 48000, 48000));
    // Resampled, each side is filtered on its own; 6 outputs are laid out as the polyphase
    // engine lays them out.
    const std::vector<int16_t> both = resample(RESAMPLER_SOXR, stereo, 2, 2, 48000, 44100);
    EXPECT_EQ(channel(both, 2, 0), channel(resample(RESAMPLER_SOXR, left, 1, 1, 48000, 44100), 1, 0));
    EXPECT_EQ(channel(both, 2, 1), channel(resample(RESAMPLER_SOXR, right, 1, 1, 48000, 44100), 1, 0));
    const std::vector<int16_t> six = resample(RESAMPLER_SOXR, stereo, 2, 6, 48000, 44100);
    ASSERT_EQ(six.size(), both.size() * 3);
    for (size_t i = 0; i < both.size() / 2; i++) {
        const int16_t l = both[2 * i], r = both[2 * i + 1];
        const std::vector<int16_t> frame(six.begin() + long(6 * i), six.begin() + long(6 * i + 6));
        ASSERT_EQ(frame, (std::vector<int16_t>{l, int16_t(l / 2 + r / 2), r, 0, 0, 0})) << i;
    }
}

TEST(SoxrResampler, EnginesByName) {
    EXPECT_EQ(audio_resampler_by_name("polyphase"), RESAMPLER_POLYPHASE);
    EXPECT_EQ(audio_resampler_by_name("soxr"), RESAMPLER_SOXR);
    for (const char* name : {"", "SOXR", "sox", "polyphase2"})
        EXPECT_EQ(audio_resampler_by_name(name), -1) << name;
    EXPECT_EQ(audio_resampler_by_name(nullptr), -1);
    EXPECT_EQ(audio_resampler_name(2), nullptr);
    EXPECT_EQ(audio_resample_init_engine(2, 2, 48000, 44100, 2), nullptr);
    // It keeps the ratio fixed, so it cannot stretch; the polyphase engine can.
    ResamplerPtr soxr(audio_resample_init_engine(2, 2, 48000, 44100, RESAMPLER_SOXR));
    ResamplerPtr polyphase(audio_resample_init_engine(2, 2, 48000, 44100, RESAMPLER_POLYPHASE));
    EXPECT_EQ(audio_resample_compensate(soxr.get(), 100, 48000), ERR_NOT_SUPPORTED);
    EXPECT_EQ(audio_resample_compensate(polyphase.get(), 100, 48000), 0);
    EXPECT_EQ(audio_resample_compensate(nullptr, 100, 48000), ERR_INVALID_DATA);
    // What the polyphase engine refuses, the soxr one refuses too.
    EXPECT_EQ(audio_resample_init_engine(2, 3, 48000, 44100, RESAMPLER_SOXR), nullptr);
    EXPECT_EQ(audio_resample_init_engine(2, 2, 48000, 0, RESAMPLER_SOXR), nullptr);
}

// White noise has no exact form at another rate: it is compared with sox's steepest filter
// kept in floating point, within 0-18 kHz, where that filter is flat.
TEST(SoxrResampler, WhiteNoiseAsCloseAsSoxItself) {
    if (std::system("command -v sox > /dev/null 2>&1") != 0)
        GTEST_SKIP() << "sox missing";
    const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                      ("soxr_test_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::string in = (dir / "in.wav").string(), ref = (dir / "ref.wav").string(),
                      sox = (dir / "sox.wav").string();
    for (const Conversion cv : CONVERSIONS) {
        const std::vector<int16_t> x = noise(size_t(cv.in), 1, 16384);
        write_wav(in, x, cv.in, 1);
        const std::string rate = std::to_string(cv.out);
        ASSERT_EQ(std::system(("sox -D " + in + " -e floating-point -b 32 " + ref + " rate -v -s " +
                               rate + " 2>/dev/null").c_str()), 0);
        ASSERT_EQ(std::system(("sox -D " + in + " -b 16 " + sox + " rate -v " + rate +
                               " 2>/dev/null").c_str()), 0);
        const std::vector<double> reference = read_wav(ref, 1), theirs = read_wav(sox, 1);
        const std::vector<double> ours = channel(resample(RESAMPLER_SOXR, x, 1, 1, cv.in, cv.out), 1, 0);
        EXPECT_EQ(ours.size(), theirs.size()) << cv.in << " -> " << cv.out;
        const size_t skip = size_t(cv.out / 10);
        EXPECT_GE(snr_in_band(ours, reference, cv.out, 18000, skip),
                  snr_in_band(theirs, reference, cv.out, 18000, skip) - 0.3)
            << cv.in << " -> " << cv.out;
    }
    std::filesystem::remove_all(dir);
}

}  // namespace

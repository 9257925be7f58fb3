// Layer II encoding speed against twolame on the same input in the same run:
// 30 s of 44.1 kHz stereo at 192 kbit/s, read from a raw file and written to an
// MP2 file by both. Also times the analysis window kernels on their own.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "codec/mpegaudio_enc.h"
#include "codec/sonvid.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Music-like test signal: a few drifting partials and some noise.
std::vector<int16_t> make_signal(int frames) {
    // Two values per frame, left then right, the interleaving both encoders are told to expect.
    std::vector<int16_t> pcm(size_t(frames) * 2);
    std::mt19937 rng(1);
    std::normal_distribution<double> noise(0, 600);
    for (int n = 0; n < frames; n++) {
        const double t = n / 44100.0;
        double l = 0, r = 0;
        for (int k = 1; k <= 6; k++) {
            // Each partial wavers by one percent around a multiple of 110 Hz: for k = 2, f lies
            // between 217.8 and 222.2.
            const double f = 110.0 * k * (1 + 0.01 * std::sin(0.5 * t + k));
            l += 3000.0 / k * std::sin(2 * M_PI * f * t);
            r += 3000.0 / k * std::sin(2 * M_PI * f * 1.5 * t + k);
        }
        // The partials add up to at most 3000 * (1 + 1/2 + ... + 1/6) = 7350. With noise of
        // deviation 600 on top, the sum stays far inside the 16-bit range, so the cast needs no
        // clipping.
        pcm[2 * size_t(n)] = int16_t(l + noise(rng));
        pcm[2 * size_t(n) + 1] = int16_t(r + noise(rng));
    }
    return pcm;
}

// Returns wall-clock seconds, or -1 if a file or the encoder cannot be opened. The clock covers
// opening, reading, encoding and writing, since twolame is timed as a whole process doing the
// same.
double encode_file(const std::string& in, const std::string& out) {
    const Clock::time_point start = Clock::now();
    FILE* fi = std::fopen(in.c_str(), "rb");
    FILE* fo = std::fopen(out.c_str(), "wb");
    if (!fi || !fo)
        return -1;
    register_sonvid(&mp2_encoder);
    SonvidContext* ctx = sonvid_alloc_context2(CODEC_TYPE_AUDIO);
    ctx->sample_rate = 44100;
    ctx->channels = 2;
    ctx->bit_rate = 192000;
    if (sonvid_open(ctx, &mp2_encoder) < 0)
        return -1;
    // A Layer II frame holds 1152 samples per channel.
    std::vector<int16_t> frame(1152 * 2);
    uint8_t buf[TQ_MPA_MAX_CODED_FRAME_SIZE];
    for (;;) {
        const size_t got = std::fread(frame.data(), 2, frame.size(), fi);
        if (got == 0)
            break;
        // Pads a short last read with silence, or stale samples of the previous frame would be
        // encoded again. 30 s is 1,323,000 samples per channel, 1148 full frames and 504 samples
        // over, so the last read gets 1008 values and 1296 zeros follow.
        std::fill(frame.begin() + long(got), frame.end(), 0);
        const int n = sonvid_encode_audio(ctx, buf, sizeof buf, frame.data());
        if (n > 0)
            std::fwrite(buf, 1, size_t(n), fo);
    }
    sonvid_free_context(ctx);
    std::fclose(fi);
    // Closing flushes buffered output, so it comes before the clock is read.
    std::fclose(fo);
    return seconds_since(start);
}

}  // namespace

int main() {
    const int seconds = 30;
    const std::vector<int16_t> pcm = make_signal(44100 * seconds);
    char dir_tmpl[] = "/tmp/mp2enc_bench.XXXXXX";
    const std::string dir = mkdtemp(dir_tmpl);
    const std::string raw = dir + "/in.raw";
    FILE* f = std::fopen(raw.c_str(), "wb");
    std::fwrite(pcm.data(), 2, pcm.size(), f);
    // The file must be closed before anyone reads it, as the tail may still sit in the stdio
    // buffer.
    std::fclose(f);

    // Best of three runs each, to keep the page cache and frequency scaling fair.
    double ours = 1e9, theirs = 1e9;
    // The raw file has no header, so the sample rate and channel count are given as options.
    const std::string cmd =
        "twolame --quiet -r -s 44100 -N 2 -m s -b 192 " + raw + " " + dir + "/twolame.mp2";
    bool have_twolame = true;
    // Ours and theirs take turns within each round, so a slow spell on the machine tends to hit
    // both.
    for (int run = 0; run < 3; run++) {
        const double t = encode_file(raw, dir + "/ours.mp2");
        if (t < 0) {
            std::fprintf(stderr, "encoding failed\n");
            return 1;
        }
        ours = std::min(ours, t);
        const Clock::time_point start = Clock::now();
        // One failed run is enough to withhold the twolame figures, as a failing command could
        // finish quickly and look fast.
        if (std::system(cmd.c_str()) != 0)
            have_twolame = false;
        theirs = std::min(theirs, seconds_since(start));
    }
    std::printf("mp2 encode, %d s of 44.1 kHz stereo at 192 kbit/s\n", seconds);
    std::printf("  ours     %7.3f s  %7.1fx real time\n", ours, seconds / ours);
    if (have_twolame) {
        std::printf("  twolame  %7.3f s  %7.1fx real time\n", theirs, seconds / theirs);
        // Above 1 means ours is faster.
        std::printf("  ratio (twolame time / ours): %.2f\n", theirs / ours);
    } else {
        std::printf("  twolame not available\n");
    }

    // The window kernels alone, over the same signal.
    std::vector<int16_t> x(pcm.begin(), pcm.begin() + 44100 * 2);
    int32_t t[64];
    int64_t sink = 0;
    // Both pairs must deduce to one type, so any kernel added to this list needs the signature of
    // tq_mpa_window_c.
    for (const auto& [name, fn] : {std::pair{"portable", &tq_mpa_window_c},
                                   std::pair{"best", tq_mpa_window_best()}}) {
        const Clock::time_point start = Clock::now();
        int calls = 0;
        // The 512-value window advances 32 values at a time, which fits 2741 positions into 88,200
        // values; 20 passes make 54,820 calls.
        for (int rep = 0; rep < 20; rep++)
            for (size_t pos = 0; pos + 512 <= x.size(); pos += 32, calls++) {
                fn(&x[pos], t);
                // Summing a changing output element, and printing the sum at the end, keeps the
                // kernel's results in use.
                sink += t[calls & 63];
            }
        const double s = seconds_since(start);
        std::printf("  window %-8s %6.1f ns per granule\n", name, s * 1e9 / calls);
    }
    std::printf("  (checksum %lld)\n", static_cast<long long>(sink));
    std::system(("rm -rf " + dir).c_str());
    return 0;
}

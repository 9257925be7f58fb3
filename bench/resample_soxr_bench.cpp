// The soxr resampler engine against sox's own `rate -v` in the same run, on full-band
// content: tones up to 20 kHz, a sweep to 20 kHz, a multitone with a flat spectrum to 20 kHz
// and white noise. For each conversion it prints the SNR within 0-20 kHz (tones, sweep and
// multitone against the exact signal at the output rate; white noise, which has no exact
// form, against sox's steepest filter in floating point), the alias (or image) rejection of
// tones beyond the lower Nyquist frequency, and the speed of both on a minute of stereo
// noise: the engine in process, and sox and tavrin as programs on the same file.
//
//   resample_soxr_bench [TAVRIN]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "codec/resample.h"
#include "tests/audio_measure.h"

namespace fs = std::filesystem;
using namespace audio_measure;

#include "bench/child_process.h"

namespace {
using namespace bench;

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The whole input through a wrapper in 1152-sample calls, as the front end feeds it, and its
// flush.
std::vector<int16_t> resample(int engine, const std::vector<int16_t>& in, int channels,
                              int in_rate, int out_rate) {
    AudioResampler* s = audio_resample_init_engine(channels, channels, out_rate, in_rate, engine);
    if (!s)
        std::exit(1);
    std::vector<int16_t> out, block(size_t(std::floor(1152 * double(s->ratio)) + 16) *
                                    size_t(channels));
    const int frames = int(in.size()) / channels;
    for (int pos = 0; pos < frames; pos += 1152) {
        const int n = audio_resample(s, block.data(), in.data() + size_t(pos) * size_t(channels),
                                     std::min(1152, frames - pos));
        out.insert(out.end(), block.begin(), block.begin() + n * channels);
    }
    block.resize(size_t(audio_resample_flush_size(s)) * size_t(channels));
    const int n = audio_resample_flush(s, block.data());
    out.insert(out.end(), block.begin(), block.begin() + std::max(n, 0) * channels);
    audio_resample_close(s);
    return out;
}

// Wall-clock seconds of a command, or -1 when it failed.
double run_timed(const std::string& cmd) {
    const auto t0 = std::chrono::steady_clock::now();
    if (std::system(cmd.c_str()) != 0)
        return -1;
    return seconds_since(t0);
}

double best_of(int runs, const std::string& cmd) {
    double best = 1e9;
    for (int i = 0; i < runs; i++) {
        const double t = run_timed(cmd);
        if (t < 0)
            return -1;
        best = std::min(best, t);
    }
    return best;
}

constexpr double BAND = 20000;         // "in band": up to 20 kHz
constexpr double NOISE_BAND = 18000;   // where sox's steep filter is flat
constexpr double SKIP = 0.1;     // seconds left out at each end

}  // namespace

int main(int argc, char** argv) {
    if (std::system("command -v sox >/dev/null 2>&1") != 0) {
        std::printf("sox is missing\n");
        return 77;
    }
    const fs::path tavrin = argc > 1 ? fs::path(argv[1]) : default_tavrin();
    const fs::path dir = fs::temp_directory_path() / ("resample_soxr_bench_" +
                                                       std::to_string(getpid()));
    fs::create_directories(dir);
    const std::string quiet = " 2>/dev/null";

    struct Conversion { int in, out; };
    for (const Conversion cv : {Conversion{44100, 48000}, Conversion{48000, 44100},
                                Conversion{96000, 48000}}) {
        std::printf("\n%d -> %d Hz                      soxr engine   sox rate -v\n", cv.in,
                    cv.out);
        std::vector<Signal> signals;
        for (double f : {1000.0, 10000.0, 19000.0, 20000.0})
            signals.push_back(tone(f, 2));
        signals.push_back(sweep(20, 20000, 4));
        signals.push_back(multitone(50, 20000, 2));
        for (const Signal& sig : signals) {
            const std::vector<int16_t> in = render(sig, cv.in, 1);
            const std::vector<int16_t> ours = resample(RESAMPLER_SOXR, in, 1, cv.in, cv.out);
            write_wav((dir / "in.wav").string(), in, cv.in, 1);
            run_timed("sox -D " + (dir / "in.wav").string() + " -b 16 " +
                      (dir / "sox.wav").string() + " rate -v " + std::to_string(cv.out) + quiet);
            const std::vector<double> theirs = read_wav((dir / "sox.wav").string(), 1);
            std::printf("  SNR %-24s %8.1f dB   %8.1f dB\n", sig.name.c_str(),
                        snr_in_band(channel(ours, 1, 0), sig, cv.out, BAND, SKIP),
                        snr_in_band(theirs, sig, cv.out, BAND, SKIP));
        }

        // White noise against sox's steepest filter kept in floating point, far more exact
        // than either 16-bit result, within 0-18 kHz, where that filter is flat. The noise is
        // as loud as it can be without clipping once resampled, and the 16-bit samples alone
        // then allow the SNR of the reference rounded to 16 bits.
        const std::vector<int16_t> in = noise(size_t(cv.in) * 3, 1, 16384);
        write_wav((dir / "in.wav").string(), in, cv.in, 1);
        run_timed("sox -D " + (dir / "in.wav").string() + " -e floating-point -b 32 " +
                  (dir / "ref.wav").string() + " rate -v -s " + std::to_string(cv.out) + quiet);
        run_timed("sox -D " + (dir / "in.wav").string() + " -b 16 " +
                  (dir / "sox.wav").string() + " rate -v " + std::to_string(cv.out) + quiet);
        const std::vector<double> ref = read_wav((dir / "ref.wav").string(), 1);
        std::vector<double> rounded = ref;
        for (double& v : rounded)
            v = std::clamp(std::nearbyint(v), -32768.0, 32767.0);
        const size_t skip = size_t(SKIP * cv.out);
        const std::vector<double> ours =
            channel(resample(RESAMPLER_SOXR, in, 1, cv.in, cv.out), 1, 0);
        std::printf("  SNR %-24s %8.1f dB   %8.1f dB   (16-bit limit %.1f dB; 0-18 kHz)\n",
                    "white noise", snr_in_band(ours, ref, cv.out, NOISE_BAND, skip),
                    snr_in_band(read_wav((dir / "sox.wav").string(), 1), ref, cv.out, NOISE_BAND, skip),
                    snr_in_band(rounded, ref, cv.out, NOISE_BAND, skip));

        // Tones that the conversion must not fold back: above the output's Nyquist frequency
        // when going down, and the images above the input's when going up.
        const int lower = std::min(cv.in, cv.out);
        double worst_ours = 1e9, worst_sox = 1e9;
        for (double k : {1.01, 1.05, 1.2}) {
            double f, alias;
            if (cv.out < cv.in) {
                f = lower / 2.0 * k;
                if (f >= cv.in / 2.0)
                    continue;
                alias = cv.out - f;
            } else {
                f = cv.in - cv.in / 2.0 * k;   // its image lies at in - f
                alias = cv.in - f;
                if (alias > cv.out / 2.0)
                    alias = cv.out - alias;    // and shows folded at the output rate
            }
            const Signal sig = tone(f, 2);
            const std::vector<int16_t> x = render(sig, cv.in, 1);
            write_wav((dir / "in.wav").string(), x, cv.in, 1);
            run_timed("sox -D " + (dir / "in.wav").string() + " -b 16 " +
                      (dir / "sox.wav").string() + " rate -v " + std::to_string(cv.out) + quiet);
            std::vector<double> ours = channel(resample(RESAMPLER_SOXR, x, 1, cv.in, cv.out), 1, 0);
            std::vector<double> theirs = read_wav((dir / "sox.wav").string(), 1);
            worst_ours = std::min(worst_ours, 20 * std::log10(LEVEL / amplitude_at(ours, cv.out,
                                                                                   alias)));
            worst_sox = std::min(worst_sox, 20 * std::log10(LEVEL / amplitude_at(theirs, cv.out,
                                                                                 alias)));
        }
        std::printf("  %-28s %8.1f dB   %8.1f dB\n",
                    cv.out < cv.in ? "alias rejection (worst)" : "image rejection (worst)",
                    worst_ours, worst_sox);
    }

    // Speed: a minute of stereo noise, 44100 -> 48000 Hz.
    const int in_rate = 44100, out_rate = 48000;
    const std::vector<int16_t> in = noise(size_t(in_rate) * 60, 2, 16384);
    write_wav((dir / "speed.wav").string(), in, in_rate, 2);
    double engine_best = 1e9, polyphase_best = 1e9;
    for (int i = 0; i < 5; i++) {
        auto t0 = std::chrono::steady_clock::now();
        resample(RESAMPLER_SOXR, in, 2, in_rate, out_rate);
        engine_best = std::min(engine_best, seconds_since(t0));
        t0 = std::chrono::steady_clock::now();
        resample(RESAMPLER_POLYPHASE, in, 2, in_rate, out_rate);
        polyphase_best = std::min(polyphase_best, seconds_since(t0));
    }
    const std::string src = (dir / "speed.wav").string(), dst = (dir / "out.wav").string();
    const double sox_time = best_of(5, "sox -D " + src + " -b 16 " + dst + " rate -v " +
                                           std::to_string(out_rate) + quiet);
    const double tavrin_time = best_of(5, tavrin.string() + " -y -v -1 -i " + src +
                                              " -resampler soxr -ar " + std::to_string(out_rate) +
                                              " " + dst + quiet);
    std::printf("\nspeed, 60 s of stereo noise 44100 -> 48000 Hz (best of 5), seconds of audio "
                "per second:\n");
    std::printf("  soxr engine in process   %8.0f\n", 60 / engine_best);
    std::printf("  polyphase in process     %8.0f\n", 60 / polyphase_best);
    std::printf("  sox rate -v (program)    %8.0f\n", sox_time > 0 ? 60 / sox_time : 0.0);
    std::printf("  tavrin -resampler soxr   %8.0f\n", tavrin_time > 0 ? 60 / tavrin_time : 0.0);
    fs::remove_all(dir);
    return 0;
}

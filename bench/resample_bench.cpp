// Resampler throughput against sox on the same input, in seconds of audio per second.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "codec/resample.h"

namespace {

// Times stereo conversions between four pairs of sample rates and prints one table row for each
// pair. The main loop synthesises an input, hands it to time_ours in memory and to time_sox as a
// raw file, then turns the elapsed times into speeds and ratios. Times are wall-clock seconds from
// a steady clock, and -1 stands for a run that gave no result.
double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Our resampler over the whole input in 1152-sample calls, as the front end feeds it.
double time_ours(const std::vector<int16_t>& in, int in_rate, int out_rate, int ch) {
    AudioResampler* s = audio_resample_init(ch, ch, out_rate, in_rate);
    if (!s)
        return -1;
    const int frames = int(in.size()) / ch;
    // Holds the output of one call: 1152 frames scaled by the context's ratio plus 16 frames of
    // slack, times ch because the vector counts samples, not frames.
    std::vector<int16_t> out(size_t(std::floor(1152 * double(s->ratio)) + 16) * ch);
    std::vector<int16_t> sink;
    // Reserved before the clock starts so that growing the vector is not timed. Two channels of 20
    // s going from 48000 to 44100 turn 1920000 samples into 1764000.
    sink.reserve(size_t(double(in.size()) * out_rate / in_rate) + 64);
    const auto t0 = std::chrono::steady_clock::now();
    for (int pos = 0; pos < frames; pos += 1152) {
        // The last call is usually short: 960000 frames make 833 full calls and one of 384.
        const int nb = std::min(1152, frames - pos);
        const int n = audio_resample(s, out.data(), in.data() + size_t(pos) * ch, nb);
        sink.insert(sink.end(), out.begin(), out.begin() + ptrdiff_t(n) * ch);
    }
    const double t = seconds_since(t0);
    audio_resample_close(s);
    return t;
}

// sox reading and writing raw files in /tmp: its time includes file I/O that ours does
// not, which for a few megabytes is small against the filtering.
double time_sox(const std::string& file, int in_rate, int out_rate, int ch, const char* quality) {
    // Raw files carry no header, so rate, encoding, sample size, byte order and channels must all
    // be spelled out. -D turns dithering off.
    const std::string cmd = "sox -D -t raw -r " + std::to_string(in_rate) +
                            " -e signed -b 16 -L -c " + std::to_string(ch) + " " + file +
                            " -t raw /tmp/resample_bench_out.raw rate " + quality + " " +
                            std::to_string(out_rate);
    const auto t0 = std::chrono::steady_clock::now();
    if (std::system(cmd.c_str()) != 0)
        return -1;
    return seconds_since(t0);
}

}  // namespace

int main() {
    const int seconds = 20;
    struct Pair {
        int in_rate, out_rate;
    } pairs[] = {{48000, 44100}, {44100, 48000}, {48000, 8000}, {8000, 48000}};
    const bool sox = std::system("command -v sox >/dev/null 2>&1") == 0;
    std::printf("Seconds of audio resampled per second; the last two columns are our speed "
                "over sox's\n(sox's time includes its start-up and raw file I/O).\n");
    std::printf("%-16s %3s %12s %14s %14s %8s %8s\n", "rates", "ch", "ours s/s", "sox -v s/s",
                "sox s/s", "x -v", "x rate");
    for (const Pair& p : pairs) {
        const int ch = 2;
        std::vector<int16_t> in(size_t(p.in_rate) * seconds * ch);
        for (size_t i = 0; i < in.size(); i++)
            in[i] = int16_t(12000 * std::sin(double(i / ch) * 2 * M_PI * 1000 / p.in_rate) +
                            (int(i * 2654435761u >> 20) % 2000 - 1000));
        const std::string file = "/tmp/resample_bench_in.raw";
        {
            // The inner scope closes and flushes the stream before sox opens the file.
            std::ofstream out(file, std::ios::binary);
            out.write(reinterpret_cast<const char*>(in.data()), std::streamsize(in.size() * 2));
        }
        const double ours = time_ours(in, p.in_rate, p.out_rate, ch);
        const double vhq = sox ? time_sox(file, p.in_rate, p.out_rate, ch, "-v") : -1;
        const double plain = sox ? time_sox(file, p.in_rate, p.out_rate, ch, "") : -1;
        char name[32];
        std::snprintf(name, sizeof name, "%d->%d", p.in_rate, p.out_rate);
        // A ratio of times equals the inverse ratio of speeds, so 0.2 s for sox against 0.05 s for
        // ours prints 4.00. A missing sox result prints as 0.
        std::printf("%-16s %3d %12.0f %14.0f %14.0f %8.2f %8.2f\n", name, ch, seconds / ours,
                    vhq > 0 ? seconds / vhq : 0.0, plain > 0 ? seconds / plain : 0.0,
                    vhq > 0 ? vhq / ours : 0.0, plain > 0 ? plain / ours : 0.0);
        std::remove(file.c_str());
    }
    std::remove("/tmp/resample_bench_out.raw");
    return 0;
}

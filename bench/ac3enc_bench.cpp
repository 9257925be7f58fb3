// AC-3 encoder throughput, in multiples of real time, for 5.1 at 448 kbit/s and stereo at
// 192 kbit/s. No independent AC-3 encoder is packaged, so the reference figure is liba52's
// own decoder (a52dec) decoding the very stream we produced, timed in the same run.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "codec/ac3enc.h"
#include "codec/sonvid.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

int run(const std::string& cmd) {
    const int rc = std::system(cmd.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

struct Case {
    const char* what;
    int channels, kbps;
};

int bench(const Case& c, const std::string& dir, double seconds) {
    const int rate = 48000;
    static const char* TONES[6] = {"330", "1250", "520", "2900", "740", "50"};
    std::string synth;
    for (int ch = 0; ch < c.channels; ch++)
        synth += std::string(" sine ") + TONES[ch];
    const std::string raw = dir + "/in.raw", ac3 = dir + "/out.ac3";
    const std::string fmt =
        " -r 48000 -c " + std::to_string(c.channels) + " -b 16 -e signed -t raw ";
    // A tone per channel with noise on top keeps the allocation search busy.
    if (run("sox -R -D -n" + fmt + dir + "/a.raw synth " + std::to_string(seconds) + synth +
            " vol 0.5 && sox -R -D -n" + fmt + dir + "/b.raw synth " + std::to_string(seconds) +
            " pinknoise vol 0.15 && sox -R -D -m" + fmt + dir + "/a.raw" + fmt + dir + "/b.raw" +
            fmt + raw) != 0) {
        std::fprintf(stderr, "sox failed\n");
        return 1;
    }
    std::ifstream in(raw, std::ios::binary);
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in),
                                  std::istreambuf_iterator<char>()};
    const size_t per_frame = size_t(AC3_FRAME_SAMPLES) * size_t(c.channels);
    const size_t frames = bytes.size() / 2 / per_frame;
    std::vector<int16_t> pcm(frames * per_frame);
    for (size_t i = 0; i < pcm.size(); i++)
        pcm[i] = int16_t(uint8_t(bytes[2 * i]) | (uint8_t(bytes[2 * i + 1]) << 8));

    // Best of three runs each, against the noise of a shared machine.
    register_sonvid(&ac3_encoder);
    std::vector<uint8_t> stream;
    double enc_time = 1e30, dec_time = 1e30;
    for (int rep = 0; rep < 3; rep++) {
        SonvidContext* ctx = sonvid_alloc_context2(CODEC_TYPE_AUDIO);
        ctx->channels = c.channels;
        ctx->sample_rate = rate;
        ctx->bit_rate = c.kbps * 1000;
        if (sonvid_open(ctx, &ac3_encoder) < 0) {
            std::fprintf(stderr, "cannot open the encoder\n");
            return 1;
        }
        stream.clear();
        stream.reserve(frames * 3840);
        uint8_t buf[3840];
        const auto t0 = Clock::now();
        for (size_t f = 0; f < frames; f++) {
            const int n = sonvid_encode_audio(ctx, buf, sizeof(buf), &pcm[f * per_frame]);
            if (n < 0) {
                std::fprintf(stderr, "encode failed\n");
                return 1;
            }
            stream.insert(stream.end(), buf, buf + n);
        }
        enc_time = std::min(enc_time, seconds_since(t0));
        sonvid_close(ctx);
        sonvid_free_context(ctx);
    }

    std::ofstream(ac3, std::ios::binary)
        .write(reinterpret_cast<const char*>(stream.data()), std::streamsize(stream.size()));
    // The decoder's process start is part of its time; it is a few milliseconds against
    // the decoding of the whole stream.
    for (int rep = 0; rep < 3; rep++) {
        const auto t1 = Clock::now();
        if (run("a52dec -o null " + ac3 + " >/dev/null 2>&1") != 0) {
            std::fprintf(stderr, "a52dec failed\n");
            return 1;
        }
        dec_time = std::min(dec_time, seconds_since(t1));
    }

    const double audio = double(frames) * AC3_FRAME_SAMPLES / rate;
    std::printf(
        "%-26s encode %7.1fx real time, a52dec decode %7.1fx real time, "
        "encode/decode time %.2f\n",
        c.what, audio / enc_time, audio / dec_time, enc_time / dec_time);
    return 0;
}

}    // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
    char tmpl[] = "/tmp/ac3enc_bench.XXXXXX";
    if (!mkdtemp(tmpl)) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string dir = tmpl;
    const Case cases[] = {{"5.1 at 448 kbit/s", 6, 448}, {"stereo at 192 kbit/s", 2, 192}};
    int rc = 0;
    for (const Case& c : cases)
        rc |= bench(c, dir, seconds);
    run("rm -rf " + dir);
    return rc;
}

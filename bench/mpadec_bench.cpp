// Decoding speed of the MPEG audio decoder against mpg123 on the same files, made in the same
// run: a layer III stream from lame and a layer II stream from twolame, both 44.1 kHz stereo.
// Also times the synthesis filter bank with the portable and the SIMD window kernels.
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "codec/mpegaudio_dec.h"
#include "codec/sonvid.h"
#include "util/cpu.h"

namespace {
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// command -v is a shell built-in, which works here because std::system runs its argument through
// sh. Exit status 0 means the tool was found.
bool have(const char* tool) {
    return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

void write_wav(const std::string& path, int rate, double secs) {
    const int n = int(rate * secs);
    std::vector<int16_t> pcm(size_t(n) * 2);
    // A fixed seed makes the noise, and so the encoder's input, the same in every run. The
    // unsigned arithmetic wraps modulo 2^32.
    uint32_t lcg = 1;
    for (int i = 0; i < n; i++) {
        const double t = double(i) / rate;
        for (int c = 0; c < 2; c++) {
            lcg = lcg * 1664525u + 1013904223u;
            // The amplitudes add up to 0.55 at most, so after scaling by 32000 the peak is 17600,
            // well within int16_t.
            const double v = 0.3 * std::sin(2 * M_PI * (c ? 440 : 330) * t) +
                             0.2 * std::sin(2 * M_PI * (200 + 3000 * std::fmod(t, 1.0)) * t) +
                             0.05 * int32_t(lcg) / 2147483648.0;
            pcm[size_t(i) * 2 + size_t(c)] = int16_t(std::lrint(v * 32000));
        }
    }
    std::ofstream f(path, std::ios::binary);
    // Both helpers write the host's byte order, so the little-endian RIFF layout relies on a
    // little-endian machine.
    auto put32 = [&](uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
    auto put16 = [&](uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
    const uint32_t bytes = uint32_t(pcm.size() * 2);
    // The RIFF size leaves out its own first 8 bytes: a 44-byte header less 8 is 36. For 30
    // seconds at 44100 Hz the data is 5292000 bytes and the size field 5292036.
    f.write("RIFF", 4), put32(36 + bytes), f.write("WAVEfmt ", 8), put32(16), put16(1), put16(2);
    put32(uint32_t(rate)), put32(uint32_t(rate * 4)), put16(4), put16(16), f.write("data", 4);
    put32(bytes);
    f.write(reinterpret_cast<const char*>(pcm.data()), bytes);
}

// Decodes a whole file frame by frame (header walk included); returns samples per channel.
int64_t decode_file(const std::vector<uint8_t>& s, Sonvid* codec) {
    SonvidContext* ctx = sonvid_alloc_context2(CODEC_TYPE_AUDIO);
    sonvid_open(ctx, codec);
    std::vector<int16_t> out(SONVID_MAX_AUDIO_FRAME_SIZE / 2);
    // This state serves the frame walk only, to learn each frame_size; the codec context is handed
    // whole frames.
    MpaDecoderState st{};
    int64_t samples = 0;
    size_t pos = 0;
    while (pos + 4 <= s.size()) {
        const uint32_t h = uint32_t(s[pos]) << 24 | s[pos + 1] << 16 | s[pos + 2] << 8 | s[pos + 3];
        // A word that is no usable header moves the walk on by one byte, so tags or stray bytes
        // are stepped over until the next header.
        if (!tq_mpa_header_valid(h) || tq_mpegaudio_decode_header(&st, h) != 0) {
            pos++;
            continue;
        }
        // A last frame that is cut short ends the walk before the decoder could read past the
        // buffer.
        if (pos + size_t(st.frame_size) > s.size())
            break;
        // size goes in as the buffer's capacity and comes back as the bytes written, so it is set
        // again for each frame. A stereo frame of 1152 samples per channel returns 4608, and 4608
        // / 4 = 1152.
        int size = SONVID_MAX_AUDIO_FRAME_SIZE;
        sonvid_decode_audio2(ctx, out.data(), &size, s.data() + pos, st.frame_size);
        samples += size / (2 * ctx->channels);
        pos += size_t(st.frame_size);
    }
    sonvid_free_context(ctx);
    return samples;
}

// The file is read before our timer starts, while the mpg123 time also covers starting a shell and
// the process and reading the file.
void compare(const char* what, const std::string& file, Sonvid* codec, double audio_secs) {
    std::ifstream f(file, std::ios::binary);
    const std::vector<uint8_t> data{std::istreambuf_iterator<char>(f), {}};
    double ours = 1e9, peer = 1e9;
    int64_t samples = 0;
    for (int run = 0; run < 7; run++) {    // best of several: the machine may be busy
        auto t0 = Clock::now();
        samples = decode_file(data, codec);
        ours = std::min(ours, seconds_since(t0));
        t0 = Clock::now();
        if (std::system(("mpg123 -q -s " + file + " > /dev/null 2>&1").c_str()) != 0)
            std::printf("mpg123 failed\n");
        peer = std::min(peer, seconds_since(t0));
    }
    // Speeds are audio length over decoding time: 30 seconds decoded in 0.1 is 300x.
    std::printf("%-8s ours %7.1fx real time, mpg123 %7.1fx real time: ours is %.2f times as "
                "fast (%lld samples per channel)\n",
                what, audio_secs / ours, audio_secs / peer, peer / ours,
                static_cast<long long>(samples));
}

// Runs of 36 blocks, as a layer II frame hands them over.
void synth_kernels() {
    static TqMpaSynthWindow window;
    tq_mpa_synth_init(&window);
    alignas(32) static double buf[TQ_MPA_SYNTH_BUF_SIZE];
    static int32_t sb[36][32];
    for (int b = 0; b < 36; b++)
        for (int k = 0; k < 32; k++)
            sb[b][k] = int32_t(((b * 32 + k) * 2654435761u) % (1 << 20));
    static int16_t out[36 * 32];
    for (int simd = 0; simd < 2; simd++) {
        // The mask comes before the query, and the label follows the answer: if no SIMD kernel is
        // active, the second line also reads "portable".
        tq_set_cpu_mask(simd ? CPU_FLAG_ALL : 0u);
        const int kind = tq_mpa_simd_active();
        int off = 0, rem = 0;
        const int runs = 50000;
        const auto t0 = Clock::now();
        for (int i = 0; i < runs; i++) {
            // Changes one input value per call. i stays below 2^16, so the samples remain under
            // 2^20.
            sb[i % 36][i & 31] ^= i;
            tq_mpa_synth_blocks(buf, &off, &window, &rem, out, 1, sb, 36);
        }
        const double s = seconds_since(t0);
        // Each call makes 36 blocks of 32 samples, hence the division by 36 * runs.
        std::printf("synthesis (%s): %.1f ns per 32 samples\n", kind ? "simd" : "portable",
                    s * 1e9 / (36.0 * runs));
    }
    // Back to all CPU features, so that the decoders compared afterwards run with SIMD.
    tq_set_cpu_mask(CPU_FLAG_ALL);
}
}  // namespace

int main() {
    register_sonvid(&mp2_decoder);
    register_sonvid(&mp3_decoder);
    // Runs first because it needs none of the external tools.
    synth_kernels();
    if (!have("mpg123") || !have("lame")) {
        std::printf("mpg123 or lame missing: peer comparison skipped\n");
        return 0;
    }
    // mkdtemp replaces the X characters in place, so this must be a writable array.
    char dir[] = "/tmp/mpadec_bench_XXXXXX";
    if (!mkdtemp(dir))
        return 1;
    const std::string d = dir;
    const double secs = 30;
    write_wav(d + "/in.wav", 44100, secs);
    // If an encoder fails, only its own comparison is left out.
    if (std::system(("lame --quiet -t -b 160 " + d + "/in.wav " + d + "/a.mp3").c_str()) == 0)
        compare("mp3", d + "/a.mp3", &mp3_decoder, secs);
    if (have("twolame") &&
        std::system(("twolame --quiet -b 224 " + d + "/in.wav " + d + "/a.mp2").c_str()) == 0)
        compare("mp2", d + "/a.mp2", &mp2_decoder, secs);
    std::system(("rm -rf " + d).c_str());
    return 0;
}

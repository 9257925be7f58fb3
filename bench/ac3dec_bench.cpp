// AC-3 decoding through the liba52 bridge against liba52's own a52dec, on 5.1 at 448 kbit/s
// and stereo at 192 kbit/s streams made by the project's AC-3 encoder (tones with noise from
// sox). Two views:
//  - in the process: microseconds per frame for liba52 alone (a52_frame and six a52_block
//    calls with the bridge's downmix, level and bias), for the bridge with the conversion
//    this processor allows, and for the bridge with the portable conversion;
//  - the whole program, decoding to nothing: `tavrin -i x.ac3 -ac 2 -f null -` against
//    `a52dec -o null` (both downmix to stereo), and `tavrin -i x.ac3 -f null -` against
//    `a52dec -o null6` (all six channels), each pinned to one core, seven runs in turns,
//    minimum and median, and a52dec's time over tavrin's (goal: at least 1). Peak memory
//    (from wait4) is given for the stream and for ten copies of it back to back.
// Given a tavrin program of an earlier build, it is timed in the same turns and its decoded
// samples must be identical.
//
// Usage: ac3dec_bench [seconds [path/to/tavrin [path/to/reference/tavrin]]]
#include <malloc.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>
extern "C" {
#include <a52dec/a52.h>
}

#include "codec/ac3enc.h"
#include "codec/liba52_decoder.h"
#include "codec/sonvid.h"
#include "util/cpu.h"

#include "bench/child_process.h"

namespace {
using namespace bench;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

std::vector<uint8_t> read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
}

struct Series {
    std::vector<double> v;
    long max_rss_kib = 0;
    double min() const { return *std::min_element(v.begin(), v.end()); }
    double median() const {
        std::vector<double> s = v;
        std::sort(s.begin(), s.end());
        return s[s.size() / 2];
    }
};

// The last core this process may run on: the one every command is pinned to.
int pick_cpu() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return 0;
    int cpu = 0;
    for (int i = 0; i < CPU_SETSIZE; i++)
        if (CPU_ISSET(i, &set))
            cpu = i;
    return cpu;
}

struct Stream {
    const char* what;
    int channels, kbps;
    std::vector<uint8_t> bytes;
    std::vector<std::pair<size_t, int>> frames;  // offset and length of each frame
};

// Tones with pink noise, encoded by the project's AC-3 encoder.
bool make_stream(Stream& s, const fs::path& dir, double seconds) {
    static const char* TONES[6] = {"330", "1250", "520", "2900", "740", "50"};
    std::string synth;
    for (int ch = 0; ch < s.channels; ch++)
        synth += std::string(" sine ") + TONES[ch];
    const std::string fmt =
        " -r 48000 -c " + std::to_string(s.channels) + " -b 16 -e signed -t raw ";
    const std::string d = dir.string(), secs = std::to_string(seconds);
    if (run("sox -R -D -n" + fmt + d + "/a.raw synth " + secs + synth + " vol 0.5 && sox -R -D -n" +
            fmt + d + "/b.raw synth " + secs + " pinknoise vol 0.15 && sox -R -D -m" + fmt + d +
            "/a.raw" + fmt + d + "/b.raw" + fmt + d + "/in.raw") != 0)
        return false;
    const std::vector<uint8_t> raw = read_all(dir / "in.raw");
    const size_t per_frame = size_t(AC3_FRAME_SAMPLES) * size_t(s.channels);
    const size_t frames = raw.size() / 2 / per_frame;
    std::vector<int16_t> pcm(frames * per_frame);
    for (size_t i = 0; i < pcm.size(); i++)
        pcm[i] = int16_t(raw[2 * i] | raw[2 * i + 1] << 8);
    register_sonvid(&ac3_encoder);
    SonvidContext* ctx = sonvid_alloc_context2(CODEC_TYPE_AUDIO);
    ctx->channels = s.channels;
    ctx->sample_rate = 48000;
    ctx->bit_rate = s.kbps * 1000;
    if (sonvid_open(ctx, &ac3_encoder) < 0)
        return false;
    uint8_t buf[3840];
    for (size_t f = 0; f < frames; f++) {
        const int n = sonvid_encode_audio(ctx, buf, sizeof buf, &pcm[f * per_frame]);
        if (n <= 0)
            return false;
        s.frames.push_back({s.bytes.size(), n});
        s.bytes.insert(s.bytes.end(), buf, buf + n);
    }
    sonvid_close(ctx);
    sonvid_free_context(ctx);
    return true;
}

// Seconds to decode every frame with liba52 alone, as the bridge asks for `out` channels.
double library_alone(const Stream& s, int out) {
    a52_state_t* st = a52_init(0);
    std::vector<uint8_t> frame(4096);
    const auto t0 = Clock::now();
    for (const auto& [at, len] : s.frames) {
        std::copy(s.bytes.begin() + long(at), s.bytes.begin() + long(at) + len, frame.begin());
        int flags = 0, rate = 0, bit_rate = 0;
        a52_syncinfo(frame.data(), &flags, &rate, &bit_rate);
        flags = out == 1 ? A52_MONO : out == 2 ? A52_STEREO : flags | A52_ADJUST_LEVEL;
        sample_t level = 1;
        if (a52_frame(st, frame.data(), &flags, &level, 384) != 0)
            break;
        for (int b = 0; b < 6; b++)
            a52_block(st);
    }
    const double t = seconds_since(t0);
    a52_free(st);
    return t;
}

// Seconds to decode every frame through the bridge, one packet per frame.
double through_bridge(const Stream& s, int out) {
    register_sonvid(&liba52_decoder);
    SonvidContext* ctx = sonvid_alloc_context2(CODEC_TYPE_AUDIO);
    ctx->channels = out;
    sonvid_open(ctx, &liba52_decoder);
    std::vector<int16_t> pcm(SONVID_MAX_AUDIO_FRAME_SIZE / 2);
    const auto t0 = Clock::now();
    for (const auto& [at, len] : s.frames) {
        int size = SONVID_MAX_AUDIO_FRAME_SIZE;
        sonvid_decode_audio2(ctx, pcm.data(), &size, s.bytes.data() + at, len);
    }
    const double t = seconds_since(t0);
    sonvid_close(ctx);
    sonvid_free_context(ctx);
    return t;
}

void in_process(const Stream& s, int out) {
    Series lib, fast, plain;
    for (int i = 0; i < 7; i++) {
        lib.v.push_back(library_alone(s, out));
        tq_set_cpu_mask(CPU_FLAG_ALL);
        fast.v.push_back(through_bridge(s, out));
        tq_set_cpu_mask(0);
        plain.v.push_back(through_bridge(s, out));
        tq_set_cpu_mask(CPU_FLAG_ALL);
    }
    const double us = 1e6 / double(s.frames.size());
    std::printf("%s to %d channels, in the process (us per frame, min / median of 7):\n", s.what,
                out);
    std::printf("  liba52 alone               %7.2f / %7.2f\n", lib.min() * us, lib.median() * us);
    std::printf("  bridge, fastest conversion %7.2f / %7.2f  (%+.1f%% over liba52 alone)\n",
                fast.min() * us, fast.median() * us, (fast.min() / lib.min() - 1) * 100);
    std::printf("  bridge, portable conversion%7.2f / %7.2f  (%+.1f%% over liba52 alone)\n",
                plain.min() * us, plain.median() * us, (plain.min() / lib.min() - 1) * 100);
}

std::string digest(const fs::path& p) {
    char cmd[4200];
    std::snprintf(cmd, sizeof cmd, "md5sum < '%s'", p.c_str());
    FILE* f = popen(cmd, "r");
    char line[64] = {};
    if (f) {
        if (!std::fgets(line, sizeof line, f))
            line[0] = 0;
        pclose(f);
    }
    return line;
}
}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 300.0;
    const fs::path tavrin = argc > 2 ? fs::path(argv[2]) : default_tavrin();
    const fs::path reference = argc > 3 ? fs::path(argv[3]) : fs::path();
    char tmpl[] = "/tmp/ac3dec_bench.XXXXXX";
    if (!mkdtemp(tmpl)) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path dir = tmpl;
    if (run("command -v sox >/dev/null 2>&1") != 0) {
        std::fprintf(stderr, "sox is missing\n");
        return 1;
    }
    const bool have_a52dec = run("command -v a52dec >/dev/null 2>&1") == 0;
    if (!have_a52dec)
        std::printf("a52dec missing: whole-program comparison skipped\n");
    char names[128];
    std::printf("conversion kernels: %s\n", tq_cpu_flag_names(tq_cpu_flags(), names, sizeof names));
    const int cpu = pick_cpu();
    int failures = 0;
    Stream streams[] = {{"5.1 at 448 kbit/s", 6, 448, {}, {}},
                        {"stereo at 192 kbit/s", 2, 192, {}, {}}};
    for (Stream& s : streams) {
        if (!make_stream(s, dir, seconds)) {
            std::fprintf(stderr, "could not make the %s stream\n", s.what);
            fs::remove_all(dir);
            return 1;
        }
        in_process(s, 2);
        if (s.channels != 2)
            in_process(s, s.channels);
        if (!have_a52dec)
            continue;
        const fs::path ac3 = dir / "in.ac3", long_ac3 = dir / "long.ac3";
        std::ofstream(ac3, std::ios::binary)
            .write(reinterpret_cast<const char*>(s.bytes.data()), std::streamsize(s.bytes.size()));
        {
            std::ofstream o(long_ac3, std::ios::binary);
            for (int i = 0; i < 10; i++)
                o.write(reinterpret_cast<const char*>(s.bytes.data()),
                        std::streamsize(s.bytes.size()));
        }
        // A child's peak memory counts the pages it shared with this process until its exec,
        // so the stream leaves memory first.
        std::vector<uint8_t>().swap(s.bytes);
        std::vector<std::pair<size_t, int>>().swap(s.frames);
        malloc_trim(0);
        struct Pairing {
            const char* peer_mode;
            int out;
        };
        std::vector<Pairing> pairings = {{"null", 2}};
        if (s.channels == 6)
            pairings.push_back({"null6", 6});
        for (const Pairing& p : pairings) {
            std::vector<std::string> ours = {tavrin.string(), "-i", ac3.string()};
            if (p.out != s.channels)
                ours.insert(ours.end(), {"-ac", std::to_string(p.out)});
            ours.insert(ours.end(), {"-f", "null", "-"});
            std::vector<std::string> older = ours;
            if (!reference.empty())
                older[0] = reference.string();
            Series peer, mine, ref;
            for (int i = 0; i < 7; i++) {
                const Timed a = timed_run({"a52dec", "-o", p.peer_mode, ac3.string()}, "", cpu);
                const Timed t = timed_run(ours, "", cpu);
                if (a.status != 0 || t.status != 0) {
                    std::fprintf(stderr, "a52dec status %d, tavrin status %d\n", a.status,
                                 t.status);
                    fs::remove_all(dir);
                    return 1;
                }
                peer.v.push_back(a.seconds);
                mine.v.push_back(t.seconds);
                mine.max_rss_kib = std::max(mine.max_rss_kib, t.max_rss_kib);
                if (!reference.empty()) {
                    const Timed r = timed_run(older, "", cpu);
                    ref.v.push_back(r.seconds);
                    ref.max_rss_kib = std::max(ref.max_rss_kib, r.max_rss_kib);
                }
            }
            std::vector<std::string> on_long = ours;
            on_long[2] = long_ac3.string();
            const Timed longer = timed_run(on_long, "", cpu);
            std::printf("%s, whole program to %d channels (s, min / median of 7, core %d):\n",
                        s.what, p.out, cpu);
            std::printf("  a52dec -o %-6s     %6.3f / %6.3f\n", p.peer_mode, peer.min(),
                        peer.median());
            std::printf(
                "  tavrin -f null        %6.3f / %6.3f  peak RSS %ld KiB (%ld KiB on ten times "
                "the stream)\n",
                mine.min(), mine.median(), mine.max_rss_kib, longer.max_rss_kib);
            if (!reference.empty())
                std::printf("  reference tavrin      %6.3f / %6.3f  peak RSS %ld KiB\n", ref.min(),
                            ref.median(), ref.max_rss_kib);
            std::printf(
                "  a52dec's time over tavrin's: %.3f by the minimum, %.3f by the median "
                "(goal at least 1)\n",
                peer.min() / mine.min(), peer.median() / mine.median());
            if (!reference.empty()) {
                std::vector<std::string> a = ours, b = older;
                a[a.size() - 2] = b[b.size() - 2] = "s16le";
                const fs::path pa = dir / "a.pcm", pb = dir / "b.pcm";
                timed_run(a, pa.string(), cpu);
                timed_run(b, pb.string(), cpu);
                const bool same = fs::file_size(pa) > 0 && digest(pa) == digest(pb);
                std::printf("  decoded samples %s the reference's\n",
                            same ? "identical to" : "DIFFERENT FROM");
                failures += !same;
            }
        }
    }
    fs::remove_all(dir);
    return failures ? 1 : 0;
}

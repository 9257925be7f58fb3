// Decoding speed of the MPEG-2 video decoder against libmpeg2's mpeg2dec on the same
// 720x576 stream in the same run: our decoder through the parser and the codec API with
// and without SIMD (and with four slice threads), mpeg2dec -o null with its SIMD and with
// -c (portable C). Pass a stream path to use it instead of generating one with mpeg2enc.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <algorithm>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "codec/parser.h"
#include "codec/sonvid.h"
#include "util/cpu.h"
#include "util/rational.h"

namespace {
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

bool have(const char* tool) {
    return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// A moving scene, cheap to make: table sinusoids, a sliding block and noise.
void write_y4m(const std::string& path, int w, int h, int frames, bool interlaced) {
    std::ofstream f(path, std::ios::binary);
    f << "YUV4MPEG2 W" << w << " H" << h << (h == 480 ? " F30000:1001 " : " F25:1 ")
      << (interlaced ? "It" : "Ip") << " A1:1 C420jpeg\n";
    int sine[256];
    for (int i = 0; i < 256; i++)
        sine[i] = int(std::lrint(50 * std::sin(i * 2 * M_PI / 256)));
    std::vector<uint8_t> y(size_t(w) * h), c(size_t(w / 2) * (h / 2));
    uint32_t lcg = 1;
    for (int n = 0; n < frames; n++) {
        f << "FRAME\n";
        for (int j = 0; j < h; j++)
            for (int i = 0; i < w; i++) {
                int v = 128 + sine[(i * 3 + 5 * n) & 255] + sine[(j * 4 - 3 * n) & 255] / 2;
                if (((i - 4 * n) & 127) < 40 && ((j + 2 * n) % 96) < 48)
                    v = 220 - (i % 9) * 10;
                lcg = lcg * 1664525u + 1013904223u;
                v += int(lcg >> 29) - 4;
                y[size_t(j) * w + i] = uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
            }
        f.write(reinterpret_cast<const char*>(y.data()), std::streamsize(y.size()));
        for (int p = 0; p < 2; p++) {
            for (int j = 0; j < h / 2; j++)
                for (int i = 0; i < w / 2; i++)
                    c[size_t(j) * (w / 2) + i] = uint8_t(128 + sine[(i + j * (p + 1) + 2 * n) & 255] / 2);
            f.write(reinterpret_cast<const char*>(c.data()), std::streamsize(c.size()));
        }
    }
}

struct CtxFree {
    void operator()(SonvidContext* c) const { sonvid_free_context(c); }
};

// Decodes the whole stream; returns the pictures decoded and the seconds taken.
int decode_all(const std::vector<uint8_t>& data, int threads, double* secs) {
    std::unique_ptr<SonvidContext, CtxFree> ctx(sonvid_alloc_context2(CODEC_TYPE_VIDEO));
    if (threads > 1)
        sonvid_thread_init(ctx.get(), threads);
    if (sonvid_open(ctx.get(), sonvid_find_decoder_by_name("mpeg2video")) < 0)
        return -1;
    AVParserState* parser = av_parser_init(CODEC_ID_MPEG2VIDEO);
    AVFrame pic;
    int pictures = 0;
    const auto t0 = Clock::now();
    size_t pos = 0;
    for (;;) {
        const int n = int(std::min<size_t>(65536, data.size() - pos));
        uint8_t* out = nullptr;
        int out_size = 0;
        pos += size_t(av_parser_parse(parser, ctx.get(), &out, &out_size, data.data() + pos, n,
                                      NO_TIMESTAMP, NO_TIMESTAMP));
        while (out_size > 0) {
            int got = 0;
            const int used = sonvid_decode_video(ctx.get(), &pic, &got, out, out_size);
            pictures += got;
            if (used <= 0)
                break;
            out += used;
            out_size -= used;
        }
        if (n == 0)
            break;
    }
    for (;;) {
        int got = 0;
        sonvid_decode_video(ctx.get(), &pic, &got, nullptr, 0);
        if (!got)
            break;
        pictures++;
    }
    *secs = seconds_since(t0);
    av_parser_close(parser);
    return pictures;
}

// The tavrin program beside this benchmark's directory tree, or "" when there is none.
std::string find_tavrin() {
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0)
        return "";
    std::string dir(self, size_t(n));
    while (!dir.empty()) {
        dir.erase(dir.find_last_of('/') == std::string::npos ? 0 : dir.find_last_of('/'));
        const std::string candidate = dir + "/tavrin";
        if (!dir.empty() && access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return "";
}

struct MinMedian {
    double min, median;
};
MinMedian min_median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v.front(), v[v.size() / 2]};
}

double time_command(const std::string& cmd) {
    const auto t0 = Clock::now();
    if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0)
        return -1;
    return seconds_since(t0);
}
}  // namespace

int main(int argc, char** argv) {
    sonvid_register_all();
    std::string stream;
    char dir[] = "/tmp/mpeg12dec_bench_XXXXXX";
    // "--make PATH [WIDTHxHEIGHT [FRAMES [i]]]" only writes the generated stream (for
    // profiling and for timing whole programs): 720x576 and 300 progressive pictures by
    // default, "i" for interlaced pictures coded as frames.
    const bool make_only = argc >= 3 && std::strcmp(argv[1], "--make") == 0;
    const bool made = argc < 2 || make_only;
    int width = 720, height = 576, frames = 300;
    bool interlaced = false;
    if (make_only) {
        if (argc >= 4 && std::sscanf(argv[3], "%dx%d", &width, &height) != 2)
            return 1;
        if (argc >= 5)
            frames = std::atoi(argv[4]);
        interlaced = argc >= 6 && std::strcmp(argv[5], "i") == 0;
    }
    if (made) {
        if (!have("mpeg2enc")) {
            std::fprintf(stderr, "mpeg2enc not found; pass a stream path\n");
            return 1;
        }
        if (!mkdtemp(dir))
            return 1;
        const std::string y4m = std::string(dir) + "/in.y4m";
        stream = make_only ? std::string(argv[2]) : std::string(dir) + "/in.m2v";
        write_y4m(y4m, width, height, frames, interlaced);
        // The fastest motion search: the stream is for decoding, not for its quality.
        const std::string enc = "mpeg2enc -f 8 -R 2 -4 4 -2 4 -M 4 -I " +
                                std::string(interlaced ? "1" : "0") + " -o " + stream + " < " +
                                y4m + " >/dev/null 2>&1";
        if (std::system(enc.c_str()))
            return 1;
        std::remove(y4m.c_str());
        if (make_only) {
            rmdir(dir);
            return 0;
        }
    } else {
        stream = argv[1];
    }
    std::ifstream f(stream, std::ios::binary);
    const std::vector<uint8_t> data{std::istreambuf_iterator<char>(f), {}};
    if (const char* n = std::getenv("MPEG12_BENCH_PROFILE")) {
        // Only our decoder, n times, for a profiler.
        double s = 0;
        for (int i = 0; i < std::atoi(n); i++)
            decode_all(data, 1, &s);
        return 0;
    }

    auto best_of = [&](int threads, int* pics) {
        double best = 1e9;
        for (int i = 0; i < 3; i++) {
            double s;
            *pics = decode_all(data, threads, &s);
            best = std::min(best, s);
        }
        return best;
    };
    int pics = 0;
    tq_set_cpu_mask(CPU_FLAG_ALL);
    const double ours_simd = best_of(1, &pics);
    const double ours_threads = best_of(4, &pics);
    tq_set_cpu_mask(0);
    const double ours_c = best_of(1, &pics);
    tq_set_cpu_mask(CPU_FLAG_ALL);

    // The whole program as a user runs it, process against process: tavrin -f null
    // against mpeg2dec -o null on one core (taskset, when there is one), run in turns so
    // that both meet the same load on the machine, seven runs each.
    const std::string pin = have("taskset") ? "taskset -c 1 " : "";
    double ref_simd = -1, ref_c = -1, prog = -1;
    MinMedian ref_mm{}, prog_mm{};
    const std::string tavrin = find_tavrin();
    if (have("mpeg2dec")) {
        std::vector<double> ref_runs, prog_runs;
        for (int i = 0; i < 7; i++) {
            ref_runs.push_back(time_command(pin + "mpeg2dec -o null " + stream));
            if (!tavrin.empty())
                prog_runs.push_back(time_command(pin + tavrin + " -threads 1 -i " + stream +
                                                 " -an -f null -"));
        }
        ref_mm = min_median(ref_runs);
        ref_simd = ref_mm.min;
        if (!prog_runs.empty()) {
            prog_mm = min_median(prog_runs);
            prog = prog_mm.min;
        }
        ref_c = 1e9;
        for (int i = 0; i < 3; i++)
            ref_c = std::min(ref_c, time_command(pin + "mpeg2dec -c -o null " + stream));
    }
    // Slice threads as a whole program: 1, 2, 4 and 8 threads in turns, unpinned, seven
    // runs each, decoded pictures written to /dev/null as raw video.
    const int thread_counts[] = {1, 2, 4, 8};
    MinMedian scaling[4] = {};
    if (!tavrin.empty()) {
        std::vector<double> runs[4];
        for (int i = 0; i < 7; i++)
            for (int k = 0; k < 4; k++)
                runs[k].push_back(time_command(tavrin + " -threads " +
                                               std::to_string(thread_counts[k]) + " -i " +
                                               stream + " -an -f rawvideo -y /dev/null"));
        for (int k = 0; k < 4; k++)
            scaling[k] = min_median(runs[k]);
    }
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    std::printf("stream: %s, %zu bytes, %d pictures\n", stream.c_str(), data.size(), pics);
    std::printf("ours (SIMD)        %8.1f pictures/s\n", pics / ours_simd);
    std::printf("ours (portable C)  %8.1f pictures/s\n", pics / ours_c);
    std::printf("ours (SIMD, 4 threads) %4.1f pictures/s\n", pics / ours_threads);
    if (ref_simd > 0) {
        std::printf("mpeg2dec           %8.1f pictures/s\n", pics / ref_simd);
        std::printf("mpeg2dec -c        %8.1f pictures/s\n", pics / ref_c);
        std::printf("ratio ours SIMD / mpeg2dec:       %.2f\n", ref_simd / ours_simd);
        std::printf("ratio ours C / mpeg2dec -c:       %.2f\n", ref_c / ours_c);
        std::printf("ratio ours 4 threads / mpeg2dec:  %.2f\n", ref_simd / ours_threads);
    }
    if (prog > 0) {
        std::printf("whole programs%s, seconds min / median of 7:\n",
                    pin.empty() ? "" : " on one core");
        std::printf("mpeg2dec -o null   %7.3f / %7.3f\n", ref_mm.min, ref_mm.median);
        std::printf("tavrin -f null     %7.3f / %7.3f\n", prog_mm.min, prog_mm.median);
        std::printf("ratio tavrin -f null / mpeg2dec -o null: %.2f (min), %.2f (median)\n",
                    ref_mm.min / prog_mm.min, ref_mm.median / prog_mm.median);
    }
    if (scaling[0].min > 0) {
        std::printf("tavrin -threads N -f rawvideo, seconds min / median of 7, speed-up on the "
                    "median:\n");
        for (int k = 0; k < 4; k++)
            std::printf("  %d threads  %7.3f / %7.3f  %.2fx\n", thread_counts[k], scaling[k].min,
                        scaling[k].median, scaling[0].median / scaling[k].median);
    }
    std::printf("peak RSS: %ld KiB\n", ru.ru_maxrss);
    if (made) {
        std::remove(stream.c_str());
        rmdir(dir);
    }
    return 0;
}

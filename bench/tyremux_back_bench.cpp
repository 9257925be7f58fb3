// Reading TY recordings back: remuxing a recording to a DVD program stream with the tavrin
// program, against remuxing the same content from a program stream to a TY recording, in the
// same run. The goal is that the way back is at least as fast as the way there, with memory
// flat however long the recording (peak RSS of each run, from wait4).
//
// The input is a 2-second stream of noise pictures from mpeg2enc (15 Mbit/s, pictures that
// split over chunks) repeated back to back, with MP2 audio from twolame, muxed once by mplex;
// the recording is made from it by the program. Seven runs of each, in turns, so that neither
// gets a colder cache; the outputs stay in the page cache (nothing is synced), so the figures
// are the cost of the demuxing, muxing and copying. The program stream copied to the same DVD
// muxer, and both inputs read into the null muxer, tell the demuxers' share from the muxers'.
//
// Usage: tyremux_back_bench [path/to/tavrin [work directory [MB]]]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench/child_process.h"

namespace {
using namespace bench;
namespace fs = std::filesystem;

bool make_input(const fs::path& dir, const fs::path& mpg, uint64_t target) {
    const std::string cd = "cd " + dir.string() + " && ";
    if (run(cd + "python3 -c \"import os,sys; o=sys.stdout.buffer; "
                 "o.write(b'YUV4MPEG2 W352 H288 F25:1 Ip A1:1 C420mpeg2\\n'); "
                 "[o.write(b'FRAME\\n'+os.urandom(352*288*3//2)) for i in range(50)]\" | "
                 "mpeg2enc -f 3 -b 15000 -V 998 -o one.m2v >/dev/null 2>&1") != 0)
        return false;
    if (run(cd + "sox -n -r 48000 -c 2 -b 16 one.wav synth 2.0 sine 330 vol 0.5 && "
                 "twolame -b 192 one.wav one.mp2 >/dev/null 2>&1") != 0)
        return false;
    const std::vector<char> v = read_all(dir / "one.m2v"), a = read_all(dir / "one.mp2");
    if (v.size() < 8 || a.empty()) return false;
    const size_t body = v.size() - 4;  // without the sequence end code
    const uint64_t copies = target / body + 1;
    {
        std::ofstream ov(dir / "long.m2v", std::ios::binary), oa(dir / "long.mp2", std::ios::binary);
        for (uint64_t i = 0; i < copies; i++) {
            ov.write(v.data(), std::streamsize(body));
            oa.write(a.data(), std::streamsize(a.size()));
        }
        ov.write(v.data() + body, 4);
    }
    const int ret = run(cd + "mplex -f 3 -o " + mpg.string() + " long.m2v long.mp2 >/dev/null 2>&1");
    fs::remove(dir / "long.m2v");
    fs::remove(dir / "long.mp2");
    return ret == 0 && fs::exists(mpg);
}

struct Series {
    std::vector<double> seconds;
    long max_rss_kib = 0;
    double min() const { return *std::min_element(seconds.begin(), seconds.end()); }
    double median() const {
        std::vector<double> s = seconds;
        std::sort(s.begin(), s.end());
        return s[s.size() / 2];
    }
};
}  // namespace

int main(int argc, char** argv) {
    const fs::path tavrin = argc > 1 ? fs::path(argv[1]) : default_tavrin();
    const fs::path dir = argc > 2 ? fs::path(argv[2])
                                  : fs::temp_directory_path() / ("tyremux_back_bench_" + std::to_string(getpid()));
    const uint64_t megabytes = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 300;
    fs::create_directories(dir);
    for (const char* tool : {"mpeg2enc", "mplex", "twolame", "sox", "python3"}) {
        if (run(std::string("command -v ") + tool + " >/dev/null 2>&1") != 0) {
            std::fprintf(stderr, "%s is missing\n", tool);
            return 1;
        }
    }
    const fs::path mpg = dir / "bench.mpg", ty = dir / "bench.ty";
    const fs::path out_ty = dir / "out.ty", out_ps = dir / "out.mpg";
    std::printf("making a program stream of at least %llu MB and its recording in %s\n",
                static_cast<unsigned long long>(megabytes), dir.c_str());
    std::fflush(stdout);
    const std::string t = tavrin.string();
    if (!make_input(dir, mpg, megabytes << 20) ||
        timed_run({t, "-y", "-i", mpg.string(), "-vcodec", "copy", "-acodec", "copy", ty.string()}).status != 0) {
        std::fprintf(stderr, "could not make the inputs\n");
        fs::remove_all(dir);
        return 1;
    }
    const double mb_ps = double(fs::file_size(mpg)) / (1 << 20);
    const double mb_ty = double(fs::file_size(ty)) / (1 << 20);

    // The way there and back, and what the demuxers alone cost: each input copied to the
    // same DVD muxer, and to the null muxer.
    const std::vector<std::string> copy = {"-vcodec", "copy", "-acodec", "copy"};
    auto cmd = [&](const fs::path& in, std::vector<std::string> out) {
        std::vector<std::string> c = {t, "-y", "-i", in.string()};
        c.insert(c.end(), copy.begin(), copy.end());
        c.insert(c.end(), out.begin(), out.end());
        return c;
    };
    struct Job {
        const char* what;
        std::vector<std::string> args;
        fs::path out;
        double mb;
        Series s;
    };
    Job jobs[] = {
        {"program stream to TY ", cmd(mpg, {out_ty.string()}), out_ty, mb_ps, {}},
        {"TY to program stream ", cmd(ty, {"-f", "dvd", out_ps.string()}), out_ps, mb_ty, {}},
        {"program stream to DVD", cmd(mpg, {"-f", "dvd", out_ps.string()}), out_ps, mb_ps, {}},
        {"program stream, read ", cmd(mpg, {"-f", "null", "/dev/null"}), {}, mb_ps, {}},
        {"TY, read             ", cmd(ty, {"-f", "null", "/dev/null"}), {}, mb_ty, {}},
    };
    for (int i = 0; i < 7; i++) {
        for (Job& j : jobs) {
            const Timed r = timed_run(j.args);
            if (!j.out.empty())
                fs::remove(j.out);
            if (r.status != 0) {
                std::fprintf(stderr, "tavrin failed with status %d: %s\n", r.status, j.what);
                fs::remove_all(dir);
                return 1;
            }
            j.s.seconds.push_back(r.seconds);
            j.s.max_rss_kib = std::max(j.s.max_rss_kib, r.max_rss_kib);
        }
    }
    const Series& there = jobs[0].s;
    const Series& back = jobs[1].s;
    std::printf("program stream %.1f MB, recording %.1f MB, 7 runs each in turns\n", mb_ps, mb_ty);
    for (const Job& j : jobs)
        std::printf("  %s  min %6.2f s  median %6.2f s  %7.1f MB/s  peak RSS %ld KiB\n", j.what,
                    j.s.min(), j.s.median(), j.mb / j.s.median(), j.s.max_rss_kib);
    const double ratio = there.median() / back.median();
    std::printf("  speed of the way back against the way there (medians): %.2f (goal at least "
                "1.00): %s\n", ratio, ratio >= 1.0 ? "met" : "NOT met");
    fs::remove_all(dir);
    return 0;
}

// Remuxing a program stream of more than 500 MB into each program stream format (dvd, vob,
// svcd, vcd, mpeg) with the tavrin program, against cat copying the same file to the same
// disk. Both are pinned to one core and run in turns, seven times each; the table gives the
// minimum and the median and the throughput ratio to cat (goal: at least 0.8), with the
// output left in the page cache and with the output synced to the disk. Peak memory (from
// wait4) is measured on the long input and on a tenth of it and must not grow with the input.
//
// Given a second tavrin program (an earlier build), the bench times it in the same turns and
// checks that both write byte-identical files.
//
// The input is a 2-second stream of noise pictures from mpeg2enc (I and P pictures only),
// repeated back to back without its inner sequence end codes (still one valid stream), with
// MP2 audio from twolame, muxed by mplex so that the timestamps run on.
//
// Usage: psremux_bench [path/to/tavrin [work directory [path/to/reference/tavrin]]]
#include <fcntl.h>
#include <sched.h>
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

// Runs args on the given core with standard output in out (empty: thrown away), then, when
// synced, flushes the written file to the disk; the time covers both.
Timed timed_copy(const std::vector<std::string>& args, const std::string& out, int cpu,
                 const fs::path& written, bool synced) {
    const auto t0 = std::chrono::steady_clock::now();
    Timed t = timed_run(args, out, cpu);
    if (synced) {
        const int fd = open(written.c_str(), O_RDONLY);
        if (fd < 0 || fsync(fd) != 0)
            t.status = 126;
        if (fd >= 0)
            close(fd);
    }
    t.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return t;
}

// Compared by cmp, so that this process stays small: a child's peak memory counts the pages
// it shared with this process until its exec.
bool same_file(const fs::path& a, const fs::path& b) {
    return run("cmp -s '" + a.string() + "' '" + b.string() + "'") == 0;
}

// The last core this process may run on: the one both commands are pinned to.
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

// Writes copies of the 2-second streams and muxes them into mpg.
bool make_input(const fs::path& dir, const fs::path& mpg, uint64_t copies) {
    const std::string cd = "cd " + dir.string() + " && ";
    const std::vector<char> v = read_all(dir / "one.m2v"), a = read_all(dir / "one.mp2");
    if (v.size() < 8 || a.empty())
        return false;
    const size_t body = v.size() - 4;  // without the sequence end code
    {
        std::ofstream ov(dir / "long.m2v", std::ios::binary),
            oa(dir / "long.mp2", std::ios::binary);
        for (uint64_t i = 0; i < copies; i++) {
            ov.write(v.data(), std::streamsize(body));
            oa.write(a.data(), std::streamsize(a.size()));
        }
        ov.write(v.data() + body, 4);
    }
    const int ret =
        run(cd + "mplex -f 8 -o " + mpg.string() + " long.m2v long.mp2 >/dev/null 2>&1");
    fs::remove(dir / "long.m2v");
    fs::remove(dir / "long.mp2");
    return ret == 0 && fs::exists(mpg);
}

bool make_sources(const fs::path& dir) {
    const std::string cd = "cd " + dir.string() + " && ";
    return run(cd +
               "python3 -c \"import os,sys; o=sys.stdout.buffer; "
               "o.write(b'YUV4MPEG2 W352 H288 F25:1 Ip A1:1 C420mpeg2\\n'); "
               "[o.write(b'FRAME\\n'+os.urandom(352*288*3//2)) for i in range(50)]\" | "
               "mpeg2enc -f 3 -b 8000 -V 998 -o one.m2v >/dev/null 2>&1") == 0 &&
           run(cd +
               "sox -n -r 48000 -c 2 -b 16 one.wav synth 2.0 sine 330 vol 0.5 && "
               "twolame -b 192 one.wav one.mp2 >/dev/null 2>&1") == 0;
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

std::vector<std::string> remux_args(const fs::path& tavrin, const fs::path& in, const char* format,
                                    const fs::path& out) {
    return {tavrin.string(), "-y",   "-i", in.string(), "-vcodec",   "copy",
            "-acodec",       "copy", "-f", format,      out.string()};
}
}  // namespace

int main(int argc, char** argv) {
    const fs::path tavrin = argc > 1 ? fs::path(argv[1]) : default_tavrin();
    const fs::path dir =
        argc > 2 ? fs::path(argv[2])
                 : fs::temp_directory_path() / ("psremux_bench_" + std::to_string(getpid()));
    const fs::path reference = argc > 3 ? fs::path(argv[3]) : fs::path();
    fs::create_directories(dir);
    for (const char* tool : {"mpeg2enc", "mplex", "twolame", "sox", "python3"}) {
        if (run(std::string("command -v ") + tool + " >/dev/null 2>&1") != 0) {
            std::fprintf(stderr, "%s is missing\n", tool);
            return 1;
        }
    }
    const fs::path mpg = dir / "bench.mpg", short_mpg = dir / "short.mpg";
    const fs::path out = dir / "out.mpg", ref_out = dir / "ref.mpg", copy = dir / "copy.mpg";
    std::printf("making program streams of about 55 and 550 MB in %s\n", dir.c_str());
    std::fflush(stdout);
    if (!make_sources(dir) || !make_input(dir, short_mpg, 26) || !make_input(dir, mpg, 260)) {
        std::fprintf(stderr, "could not make the input\n");
        fs::remove_all(dir);
        return 1;
    }
    const double mb = double(fs::file_size(mpg)) / (1 << 20);
    const int cpu = pick_cpu();
    std::printf("input %.1f MB; every command pinned to core %d; 7 runs each, in turns\n", mb, cpu);

    int failures = 0;
    for (const char* format : {"dvd", "vob", "svcd", "vcd", "mpeg"}) {
        // Peak memory does not depend on the length of the input.
        const Timed short_run =
            timed_copy(remux_args(tavrin, short_mpg, format, out), "", cpu, out, false);
        if (short_run.status != 0) {
            std::fprintf(stderr, "tavrin -f %s failed with status %d\n", format, short_run.status);
            fs::remove_all(dir);
            return 1;
        }
        const double short_mb = double(fs::file_size(short_mpg)) / (1 << 20);
        for (const bool synced : {false, true}) {
            Series cat, tav, ref;
            for (int i = 0; i < 7; i++) {
                fs::remove(copy);
                const Timed c = timed_copy({"cat", mpg.string()}, copy.string(), cpu, copy, synced);
                fs::remove(copy);
                fs::remove(out);
                const Timed t =
                    timed_copy(remux_args(tavrin, mpg, format, out), "", cpu, out, synced);
                if (c.status != 0 || t.status != 0) {
                    std::fprintf(stderr, "-f %s: cat status %d, tavrin status %d\n", format,
                                 c.status, t.status);
                    fs::remove_all(dir);
                    return 1;
                }
                cat.seconds.push_back(c.seconds);
                tav.seconds.push_back(t.seconds);
                tav.max_rss_kib = std::max(tav.max_rss_kib, t.max_rss_kib);
                if (!reference.empty()) {
                    fs::remove(ref_out);
                    const Timed r = timed_copy(remux_args(reference, mpg, format, ref_out), "", cpu,
                                              ref_out, synced);
                    if (r.status != 0) {
                        std::fprintf(stderr, "the reference tavrin failed with status %d\n",
                                     r.status);
                        fs::remove_all(dir);
                        return 1;
                    }
                    ref.seconds.push_back(r.seconds);
                    ref.max_rss_kib = std::max(ref.max_rss_kib, r.max_rss_kib);
                    if (i == 0 && !synced) {
                        const bool same = same_file(out, ref_out);
                        std::printf("-f %s: output %.1f MB, %s the reference's\n", format,
                                    double(fs::file_size(out)) / (1 << 20),
                                    same ? "byte-identical to" : "DIFFERENT FROM");
                        failures += !same;
                    }
                    fs::remove(ref_out);
                }
            }
            const double ratio = cat.min() / tav.min();
            std::printf("-f %s, %s:\n", format,
                        synced ? "output synced to disk" : "output in the page cache");
            std::printf("  cat        min %6.3f s  median %6.3f s  %7.1f MB/s\n", cat.min(),
                        cat.median(), mb / cat.min());
            std::printf(
                "  tavrin     min %6.3f s  median %6.3f s  %7.1f MB/s  peak RSS %ld KiB "
                "(%ld KiB on %.0f MB)\n",
                tav.min(), tav.median(), mb / tav.min(), tav.max_rss_kib, short_run.max_rss_kib,
                short_mb);
            if (!reference.empty())
                std::printf(
                    "  reference  min %6.3f s  median %6.3f s  %7.1f MB/s  peak RSS %ld KiB\n",
                    ref.min(), ref.median(), mb / ref.min(), ref.max_rss_kib);
            std::printf(
                "  throughput ratio to cat: %.2f by the minimum, %.2f by the median "
                "(goal at least 0.80)\n",
                ratio, cat.median() / tav.median());
        }
        fs::remove(out);
    }
    fs::remove_all(dir);
    return failures ? 1 : 0;
}

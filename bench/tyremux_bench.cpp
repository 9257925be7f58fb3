// Remuxing a program stream of more than 500 MB to a TY recording with the tavrin program,
// against cat copying the same file to the same disk. The TY writer writes each chunk straight
// to the file, every picture is copied once from the program stream's packets into the
// parser's join and once into a chunk, and the master chunks are rebuilt from the chunk
// headers read back, so its throughput should stay near that of a plain copy: the goal is at
// least 0.8 of cat's with the output left in the page cache (what the conversion itself
// costs), and with the output synced to the disk (sync FILE, what a recording to a real disk
// costs). Memory stays flat however long the input: the peak RSS of a run on the whole input
// and on a quarter of it (from wait4).
//
// Both programs run on one core (the affinity of the bench's last allowed CPU, as taskset
// would set it), seven times each in turns, so that neither gets a colder cache; the figures
// are the best and the median of the seven, and the ratios are cat's time over tavrin's. The
// processor time of each program (user and system, from wait4) is given beside them: on a
// busy machine it varies less than the elapsed time, which also counts the waits for a core.
//
// The input is a 2-second stream of noise pictures from mpeg2enc (I and P pictures only),
// repeated back to back without its inner sequence end codes (still one valid stream), with
// MP2 audio from twolame, muxed once by mplex so that the timestamps run on.
//
// Usage: tyremux_bench [path/to/tavrin [work directory]]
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

constexpr int RUNS = 7;

// The program's run, then (synced) sync on its output, timed together.
Timed timed_step(const std::vector<std::string>& args, const std::string& out,
                 const fs::path& written, bool synced, int cpu) {
    Timed t = timed_run(args, out, cpu);
    if (t.status == 0 && synced) {
        const Timed s = timed_run({"sync", written.string()}, "", cpu);
        t.seconds += s.seconds;
        t.status = s.status;
    }
    return t;
}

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

struct Figures {
    double best = 0, median = 0;
    double cpu_best = 0, cpu_median = 0;
    long rss = 0;
};

Figures figures(std::vector<Timed> runs) {
    std::sort(runs.begin(), runs.end(),
              [](const Timed& a, const Timed& b) { return a.seconds < b.seconds; });
    Figures f;
    f.best = runs.front().seconds;
    f.median = runs[runs.size() / 2].seconds;
    std::vector<double> cpu;
    for (const Timed& t : runs) {
        f.rss = std::max(f.rss, t.max_rss_kib);
        cpu.push_back(t.cpu_seconds);
    }
    std::sort(cpu.begin(), cpu.end());
    f.cpu_best = cpu.front();
    f.cpu_median = cpu[cpu.size() / 2];
    return f;
}

// The last CPU this process may run on: the one both programs are pinned to.
int bench_cpu() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0) return 0;
    int cpu = 0;
    for (int i = 0; i < CPU_SETSIZE; i++)
        if (CPU_ISSET(i, &set)) cpu = i;
    return cpu;
}
}  // namespace

int main(int argc, char** argv) {
    const fs::path tavrin = argc > 1 ? fs::path(argv[1]) : default_tavrin();
    const fs::path dir = argc > 2 ? fs::path(argv[2])
                                  : fs::temp_directory_path() / ("tyremux_bench_" + std::to_string(getpid()));
    fs::create_directories(dir);
    for (const char* tool : {"mpeg2enc", "mplex", "twolame", "sox", "python3", "cat", "sync"}) {
        if (run(std::string("command -v ") + tool + " >/dev/null 2>&1") != 0) {
            std::fprintf(stderr, "%s is missing\n", tool);
            return 1;
        }
    }
    const fs::path mpg = dir / "bench.mpg", quarter = dir / "quarter.mpg", ty = dir / "bench.ty",
                   copy = dir / "bench.copy";
    std::printf("making a program stream of at least 520 MB in %s\n", dir.c_str());
    std::fflush(stdout);
    if (!make_input(dir, mpg, 520ull << 20)) {
        std::fprintf(stderr, "could not make the input\n");
        fs::remove_all(dir);
        return 1;
    }
    const double mb = double(fs::file_size(mpg)) / (1 << 20);
    {
        // The first quarter of the stream, cut anywhere: the reader starts over at the next pack.
        const std::vector<char> all = read_all(mpg);
        std::ofstream(quarter, std::ios::binary).write(all.data(), std::streamsize(all.size() / 4));
    }
    const int cpu = bench_cpu();
    const std::vector<std::string> cat_args = {"cat", mpg.string()};
    const std::vector<std::string> ty_args = {tavrin.string(), "-y", "-i", mpg.string(), "-vcodec",
                                              "copy", "-acodec", "copy", ty.string()};
    std::printf("input %.1f MB; both programs on CPU %d, %d runs each in turns\n", mb, cpu, RUNS);

    bool met = true;
    for (const bool synced : {false, true}) {
        std::vector<Timed> cats, tys;
        for (int i = 0; i < RUNS; i++) {
            const Timed c = timed_step(cat_args, copy.string(), copy, synced, cpu);
            fs::remove(copy);
            const Timed t = timed_step(ty_args, "", ty, synced, cpu);
            if (c.status != 0 || t.status != 0) {
                std::fprintf(stderr, "%s failed with status %d\n", c.status ? "cat" : "tavrin",
                             c.status ? c.status : t.status);
                fs::remove_all(dir);
                return 1;
            }
            if (i == 0 && !synced)
                std::printf("recording %.1f MB\n", double(fs::file_size(ty)) / (1 << 20));
            fs::remove(ty);
            cats.push_back(c);
            tys.push_back(t);
        }
        const Figures c = figures(cats), t = figures(tys);
        const double best_ratio = c.best / t.best, median_ratio = c.median / t.median;
        std::printf("%s:\n", synced ? "output synced to the disk" : "output in the page cache");
        std::printf("  cat     best %6.3f s  median %6.3f s  %8.1f MB/s\n", c.best, c.median,
                    mb / c.median);
        std::printf("  tavrin  best %6.3f s  median %6.3f s  %8.1f MB/s  peak RSS %ld KiB\n",
                    t.best, t.median, mb / t.median, t.rss);
        const bool ok = best_ratio >= 0.8 && median_ratio >= 0.8;
        std::printf("  throughput ratio to cat: best %.2f, median %.2f (goal at least 0.80): %s\n",
                    best_ratio, median_ratio, ok ? "met" : "NOT met");
        std::printf("  processor time (user + system): cat best %.3f s median %.3f s, tavrin best "
                    "%.3f s median %.3f s, ratio of medians %.2f\n",
                    c.cpu_best, c.cpu_median, t.cpu_best, t.cpu_median, c.cpu_median / t.cpu_median);
        met = met && ok;
    }

    // Flat memory: a quarter of the input needs as much as the whole of it.
    const Timed q = timed_run({tavrin.string(), "-y", "-i", quarter.string(), "-vcodec", "copy",
                               "-acodec", "copy", ty.string()},
                              "", cpu);
    fs::remove(ty);
    const Timed w = timed_run(ty_args, "", cpu);
    fs::remove(ty);
    std::printf("peak RSS: %ld KiB for a quarter of the input, %ld KiB for all of it\n",
                q.max_rss_kib, w.max_rss_kib);
    std::printf("%s\n", met ? "goal met" : "goal NOT met");
    fs::remove_all(dir);
    return 0;
}

// Remuxing a program stream of more than 500 MB to a TY recording with the tavrin program,
// against cat copying the same file to the same disk. The TY writer writes each chunk
// straight to the file, starts its write-back as it goes, and reads back only the chunk
// headers to rebuild the master chunks, so its throughput to the disk should stay near that
// of a plain copy (goal: at least 0.8 of cat's), and its memory flat however long the input
// (peak RSS of the tavrin run, from wait4).
//
// The input is a 2-second stream of noise pictures from mpeg2enc (I and P pictures only),
// repeated back to back without its inner sequence end codes (still one valid stream), with
// MP2 audio from twolame, muxed once by mplex so that the timestamps run on.
//
// Usage: tyremux_bench [path/to/tavrin [work directory]]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {
namespace fs = std::filesystem;

int run(const std::string& cmd) {
    const int st = std::system(cmd.c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128;
}

struct Timed {
    double seconds = 0;
    long max_rss_kib = 0;
    int status = -1;
};

// Runs argv in a child with its output in out (may be empty); times it and takes its rusage.
Timed timed_run(const std::vector<std::string>& args, const std::string& out) {
    Timed t;
    std::fflush(nullptr);  // the child must not write out the parent's buffered lines
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        if (!out.empty()) {
            if (!std::freopen(out.c_str(), "w", stdout)) _exit(127);
        }
        if (!std::freopen("/dev/null", "w", stderr)) _exit(127);
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int st = 0;
    rusage ru{};
    if (pid > 0 && wait4(pid, &st, 0, &ru) == pid) {
        t.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128;
        t.max_rss_kib = ru.ru_maxrss;
    }
    t.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return t;
}

std::vector<char> read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

fs::path default_tavrin() {
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    for (fs::path dir = self.parent_path(); !dir.empty() && dir != dir.root_path(); dir = dir.parent_path())
        if (fs::exists(dir / "tavrin")) return dir / "tavrin";
    return "tavrin";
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
}  // namespace

int main(int argc, char** argv) {
    const fs::path tavrin = argc > 1 ? fs::path(argv[1]) : default_tavrin();
    const fs::path dir = argc > 2 ? fs::path(argv[2])
                                  : fs::temp_directory_path() / ("tyremux_bench_" + std::to_string(getpid()));
    fs::create_directories(dir);
    for (const char* tool : {"mpeg2enc", "mplex", "twolame", "sox", "python3"}) {
        if (run(std::string("command -v ") + tool + " >/dev/null 2>&1") != 0) {
            std::fprintf(stderr, "%s is missing\n", tool);
            return 1;
        }
    }
    const fs::path mpg = dir / "bench.mpg", ty = dir / "bench.ty", copy = dir / "bench.copy";
    std::printf("making a program stream of at least 520 MB in %s\n", dir.c_str());
    std::fflush(stdout);
    if (!make_input(dir, mpg, 520ull << 20)) {
        std::fprintf(stderr, "could not make the input\n");
        return 1;
    }
    const double mb = double(fs::file_size(mpg)) / (1 << 20);

    // Best of three for each, alternating, so that neither gets a colder cache. Measured
    // twice: with the output left in the page cache, and with the output synced to the disk
    // (sync FILE), which is what a recording to a real disk costs.
    for (const bool synced : {false, true}) {
        Timed best_cat, best_ty;
        std::string cat_cmd = "cat ", ty_cmd = "\"";
        cat_cmd += mpg.string();
        cat_cmd += " > ";
        cat_cmd += copy.string();
        ty_cmd += tavrin.string();
        ty_cmd += "\" -y -i ";
        ty_cmd += mpg.string();
        ty_cmd += " -vcodec copy -acodec copy ";
        ty_cmd += ty.string();
        if (synced) {
            cat_cmd += " && sync ";
            cat_cmd += copy.string();
            ty_cmd += " && sync ";
            ty_cmd += ty.string();
        }
        for (int i = 0; i < 3; i++) {
            Timed c = timed_run({"sh", "-c", cat_cmd}, "");
            fs::remove(copy);
            Timed t = timed_run({"sh", "-c", ty_cmd}, "");
            if (t.status != 0) {
                std::fprintf(stderr, "tavrin failed with status %d\n", t.status);
                fs::remove_all(dir);
                return 1;
            }
            if (i == 0 && !synced)
                std::printf("input %.1f MB, recording %.1f MB\n", mb,
                            double(fs::file_size(ty)) / (1 << 20));
            fs::remove(ty);
            if (i == 0 || c.seconds < best_cat.seconds) best_cat = c;
            if (i == 0 || t.seconds < best_ty.seconds) best_ty = t;
        }
        const double ratio = best_cat.seconds / best_ty.seconds;
        std::printf("%s:\n", synced ? "output synced to disk" : "output in the page cache");
        std::printf("  cat     %7.2f s  %8.1f MB/s\n", best_cat.seconds, mb / best_cat.seconds);
        // The shell adds nothing to the peak: wait4 reports the largest descendant's RSS.
        std::printf("  tavrin  %7.2f s  %8.1f MB/s  peak RSS %ld KiB\n", best_ty.seconds,
                    mb / best_ty.seconds, best_ty.max_rss_kib);
        // The goal is about writing to the disk: with the output left in the page cache
        // cat is two kernel copies, and the ratio only says what the parsing costs.
        if (synced) {
            std::printf("  throughput ratio to cat: %.2f (goal at least 0.80): %s\n", ratio,
                        ratio >= 0.8 ? "met" : "NOT met");
        } else {
            std::printf("  throughput ratio to cat: %.2f (nothing reaches the disk)\n", ratio);
        }
    }
    fs::remove_all(dir);
    return 0;
}

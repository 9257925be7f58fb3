#pragma once
// Whole programs run and timed as child processes, for the benchmarks that pair tavrin with a
// peer in the same run.
#include <sched.h>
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

namespace bench {

// A shell command's exit status (128 when it did not exit).
inline int run(const std::string& cmd) {
    const int st = std::system(cmd.c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128;
}

struct Timed {
    double seconds = 0;
    double cpu_seconds = 0;  // user and system time of the program itself
    long max_rss_kib = 0;
    int status = -1;
};

// Runs args with standard output in out (empty: thrown away), standard error thrown away and
// standard input empty, pinned to cpu when it is not negative; times it and takes its rusage.
inline Timed timed_run(const std::vector<std::string>& args, const std::string& out = "",
                       int cpu = -1) {
    Timed t;
    std::fflush(nullptr);  // the child must not write out the parent's buffered lines
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        if (cpu >= 0) {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(cpu, &one);
            if (sched_setaffinity(0, sizeof one, &one) != 0)
                _exit(126);
        }
        if (!std::freopen(out.empty() ? "/dev/null" : out.c_str(), "w", stdout) ||
            !std::freopen("/dev/null", "w", stderr) || !std::freopen("/dev/null", "r", stdin))
            _exit(127);
        std::vector<char*> argv;
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int st = 0;
    rusage ru{};
    if (pid > 0 && wait4(pid, &st, 0, &ru) == pid) {
        t.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128;
        t.max_rss_kib = ru.ru_maxrss;
        t.cpu_seconds = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                        double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    }
    t.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return t;
}

inline std::vector<char> read_all(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The tavrin program next to the benchmark (in its folder or one above), else from PATH.
inline std::filesystem::path default_tavrin() {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    for (fs::path dir = self.parent_path(); !dir.empty() && dir != dir.root_path();
         dir = dir.parent_path())
        if (fs::exists(dir / "tavrin"))
            return dir / "tavrin";
    return "tavrin";
}

}  // namespace bench

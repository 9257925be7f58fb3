// Peak memory while demuxing program streams of 100 MB and 1 GB: reading streams, so the
// peak must not grow with the input. A short MPEG-2 stream with MP2 audio is made with
// mjpegtools and twolame, and the big inputs are that stream repeated back to back (the
// demuxer just keeps reading across each restart). Every run is its own child process so
// each peak is measured from a fresh start.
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

#include "container/demux.h"

namespace {

int run(const std::string& cmd) { return std::system(cmd.c_str()); }

// Demuxes the whole file; prints packets, bytes, seconds and peak RSS. Runs in the child.
int demux_all(const std::string& path) {
    av_register_all();
    const auto t0 = std::chrono::steady_clock::now();
    ConmuxContext* s = nullptr;
    if (int ret = av_open_input_file(&s, path.c_str(), nullptr, 0, nullptr); ret < 0) {
        std::fprintf(stderr, "cannot open %s: %d\n", path.c_str(), ret);
        return 1;
    }
    if (av_find_stream_info(s) < 0) {
        std::fprintf(stderr, "no stream understood in %s\n", path.c_str());
        av_close_input_file(s);
        return 1;
    }
    int64_t packets = 0, bytes = 0;
    AVDataPacket pkt;
    while (av_read_frame(s, &pkt) == 0) {
        packets++;
        bytes += pkt.size;
        av_free_packet(&pkt);
    }
    const uint32_t streams = s->stream_count;
    av_close_input_file(s);
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    const double file_mb = double(std::filesystem::file_size(path)) / (1 << 20);
    std::printf("%9.1f MB input  %u streams  %10lld packets  %12lld payload bytes  %6.2f s  "
                "%6.1f MB/s  peak RSS %7ld KiB\n",
                file_mb, streams, static_cast<long long>(packets),
                static_cast<long long>(bytes), secs, file_mb / secs, ru.ru_maxrss);
    std::fflush(stdout);
    return 0;
}

int demux_in_child(const std::string& path) {
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid < 0)
        return 1;
    if (pid == 0)
        _exit(demux_all(path));
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

// Appends copies of the seed until the file holds at least target bytes.
bool repeat_to(const std::string& seed_path, const std::string& path, int64_t target) {
    std::ifstream in(seed_path, std::ios::binary);
    const std::vector<char> seed((std::istreambuf_iterator<char>(in)),
                                 std::istreambuf_iterator<char>());
    if (seed.empty())
        return false;
    std::ofstream out(path, std::ios::binary);
    for (int64_t written = 0; written < target; written += int64_t(seed.size()))
        out.write(seed.data(), std::streamsize(seed.size()));
    return bool(out);
}

}  // namespace

int main() {
    for (const char* tool : {"y4mcolorbars", "mpeg2enc", "mplex", "sox", "twolame"})
        if (run(std::string("command -v ") + tool + " >/dev/null 2>&1") != 0) {
            std::fprintf(stderr, "%s is needed to make the input\n", tool);
            return 1;
        }
    char pattern[] = "/tmp/tavrin-rss-XXXXXX";
    if (!mkdtemp(pattern))
        return 1;
    const std::string dir = pattern;
    const std::string seed = dir + "/seed.mpg";
    const std::string make =
        "cd " + dir + " && y4mcolorbars -v 0 -n 100 -W 352 -H 288 -F 25:1 -S 420mpeg2 | "
        "mpeg2enc -v 0 -f 3 -a 2 -b 4000 -o v.m2v && "
        "sox -n -r 44100 -c 2 -b 16 -e signed-integer a.raw synth 4 sine 440 && "
        "twolame --quiet -r -s 44100 -N 2 -b 192 a.raw a.mp2 && "
        "mplex -v 0 -f 3 -b 500 -o seed.mpg v.m2v a.mp2";
    int status = 0;
    if (run(make) != 0) {
        std::fprintf(stderr, "making the seed stream failed\n");
        status = 1;
    }
    const struct {
        const char* name;
        int64_t bytes;
    } sizes[] = {{"100MB.mpg", int64_t{100} << 20}, {"1GB.mpg", int64_t{1} << 30}};
    if (status == 0) {
        std::printf("seed stream (%lld bytes):\n",
                    static_cast<long long>(std::filesystem::file_size(seed)));
        status |= demux_in_child(seed);
    }
    for (const auto& sz : sizes) {
        if (status != 0)
            break;
        const std::string path = dir + "/" + sz.name;
        if (!repeat_to(seed, path, sz.bytes)) {
            status = 1;
            break;
        }
        status |= demux_in_child(path);
        std::filesystem::remove(path);
    }
    std::filesystem::remove_all(dir);
    return status;
}

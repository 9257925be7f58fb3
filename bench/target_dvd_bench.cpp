// -target ntsc-dvd on a long 720x480 source against the mjpegtools chain that does the same
// job, in the same run: a moving 29.97 Hz scene made here (streamed through a pipe, never
// stored) with a 48 kHz stereo WAV, coded by the program (MPEG-2 and AC-3 in a DVD program
// stream) and by mpeg2enc -f 8 -b 6000, twolame -b 224 and mplex -f 8. For each: wall
// seconds, pictures per second, the program's peak memory, and the Y-PSNR of mpeg2dec's
// decode of the program stream against the source. For the program's stream also the
// distance of the first audio and video presentation times and of the two durations.
// Usage: target_dvd_bench PATH_TO_TAVRIN [seconds of source, default 600]
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int W = 720, H = 480;

bool have(const char* tool) {
    return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// Picture n of the scene: a wide texture whose bands slide at different speeds, a bright
// block moving across, and chroma that drifts. Cheap to make, so both coders wait on it
// alike and the source can be made again for the comparison.
class Scene {
public:
    Scene() : texture_(size_t(4 * W)), chroma_(size_t(2 * W)) {
        for (size_t i = 0; i < texture_.size(); i++)
            texture_[i] = uint8_t(128 + 60 * std::sin(double(i) / 11.0) +
                                  30 * std::sin(double(i) / 3.7) + ((i * 2654435761u) >> 29) - 4);
        for (size_t i = 0; i < chroma_.size(); i++)
            chroma_[i] = uint8_t(128 + 40 * std::sin(double(i) / 13.0));
    }
    void picture(int n, std::vector<uint8_t>& out) const {
        out.resize(size_t(W) * H * 3 / 2);
        uint8_t* y = out.data();
        for (int j = 0; j < H; j++) {
            const size_t shift = size_t(3 * n + (j / 16) * 5 + j / 3) % size_t(3 * W);
            std::memcpy(y + size_t(j) * W, &texture_[shift], W);
            if ((j + 2 * n) % 96 < 40) {
                const int x0 = (5 * n) % (W - 120);
                std::memset(y + size_t(j) * W + x0, 220 - (j % 9) * 10, 120);
            }
        }
        uint8_t* c = y + size_t(W) * H;
        for (int p = 0; p < 2; p++)
            for (int j = 0; j < H / 2; j++)
                std::memcpy(c + (size_t(p) * (H / 2) + j) * (W / 2),
                            &chroma_[size_t(n + j * (p + 1)) % size_t(W)], W / 2);
    }

private:
    std::vector<uint8_t> texture_, chroma_;
};

int write_source(int frames) {
    std::printf("YUV4MPEG2 W%d H%d F30000:1001 Ip A10:11 C420jpeg\n", W, H);
    Scene scene;
    std::vector<uint8_t> pic;
    for (int n = 0; n < frames; n++) {
        scene.picture(n, pic);
        std::fputs("FRAME\n", stdout);
        if (std::fwrite(pic.data(), 1, pic.size(), stdout) != pic.size())
            return 1;
    }
    return 0;
}

struct Run {
    double seconds = 0;
    long peak_kib = 0;
    bool ok = false;
};

// A shell command, timed by the wall clock; rss names a file /usr/bin/time fills.
Run timed(const std::string& cmd, const std::string& rss = "") {
    Run r;
    const auto t0 = Clock::now();
    const int status = std::system(("sh -c \"" + cmd + "\" >/dev/null 2>&1").c_str());
    r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!rss.empty()) {
        std::ifstream f(rss);
        f >> r.peak_kib;
    }
    r.ok = status == 0;
    return r;
}

// Mean and worst luma PSNR of mpeg2dec's pictures of a program stream against the scene.
void decode_psnr(const std::string& ps, double* mean, double* worst, int* pictures) {
    FILE* p = popen(("mpeg2dec -s -o pgmpipe '" + ps + "' 2>/dev/null").c_str(), "r");
    *mean = 0;
    *worst = 99;
    *pictures = 0;
    if (!p)
        return;
    Scene scene;
    std::vector<uint8_t> img, src;
    double sum = 0;
    for (;;) {
        int pw = 0, ph = 0, maxv = 0;
        if (std::fscanf(p, "P5 %d %d %d", &pw, &ph, &maxv) != 3)
            break;
        std::fgetc(p);
        img.resize(size_t(pw) * ph);
        if (std::fread(img.data(), 1, img.size(), p) != img.size() || pw != W)
            break;
        scene.picture(*pictures, src);
        double se = 0;
        for (size_t i = 0; i < size_t(W) * H; i++) {
            const double d = double(img[i]) - src[i];
            se += d * d;
        }
        const double q = se == 0 ? 99 : 10 * std::log10(255.0 * 255 * W * H / se);
        sum += q;
        *worst = std::min(*worst, q);
        (*pictures)++;
    }
    pclose(p);
    if (*pictures)
        *mean = sum / *pictures;
}

// The first presentation times of the video (0xE0) and AC-3 (0xBD, 0x80) packets of an
// MPEG-2 program stream, its pictures (picture start codes) and its AC-3 frames.
struct Timing {
    int64_t first_video = -1, first_audio = -1;
    int64_t pictures = 0, audio_frames = 0;
};

Timing stream_timing(const std::string& path) {
    Timing t;
    std::ifstream f(path, std::ios::binary);
    std::vector<uint8_t> pack(2048);
    uint32_t video_window = 0xFFFFFFFF;
    std::vector<uint8_t> ac3;  // bytes of AC-3 not yet counted
    size_t ac3_pos = 0;
    static const int kbps[19] = {32,  40,  48,  56,  64,  80,  96,  112, 128, 160,
                                 192, 224, 256, 320, 384, 448, 512, 576, 640};
    while (f.read(reinterpret_cast<char*>(pack.data()), 2048)) {
        const uint8_t* d = pack.data();
        if (d[0] || d[1] || d[2] != 1 || d[3] != 0xBA)
            break;
        size_t pos = 14 + (d[13] & 7);
        while (pos + 6 <= 2048 && !d[pos] && !d[pos + 1] && d[pos + 2] == 1) {
            const int id = d[pos + 3];
            const size_t len = size_t(d[pos + 4]) << 8 | d[pos + 5];
            const size_t end = std::min<size_t>(2048, pos + 6 + len);
            if (id == 0xE0 || id == 0xBD) {
                const uint8_t* h = d + pos + 6;
                int64_t pts = -1;
                if (h[1] & 0x80)
                    pts = int64_t(h[3] & 0x0E) << 29 | int64_t(h[4]) << 22 |
                          int64_t(h[5] & 0xFE) << 14 | int64_t(h[6]) << 7 | h[7] >> 1;
                size_t payload = pos + 9 + h[2];
                if (id == 0xE0) {
                    if (t.first_video < 0)
                        t.first_video = pts;
                    for (size_t i = payload; i < end; i++) {
                        video_window = video_window << 8 | d[i];
                        t.pictures += video_window == 0x00000100;
                    }
                } else if (payload < end && d[payload] == 0x80) {
                    if (t.first_audio < 0)
                        t.first_audio = pts;
                    ac3.insert(ac3.end(), d + payload + 4, d + end);
                }
            }
            pos = end;
        }
        // Whole AC-3 frames, each found by its sync word and sized by its frmsizecod.
        while (ac3_pos + 5 <= ac3.size() && ac3[ac3_pos] == 0x0B && ac3[ac3_pos + 1] == 0x77) {
            const int code = ac3[ac3_pos + 4] & 0x3F;
            if (code / 2 >= 19)
                break;
            const size_t size = size_t(kbps[code / 2]) * 4;  // 48 kHz
            if (ac3_pos + size > ac3.size())
                break;
            ac3_pos += size;
            t.audio_frames++;
        }
        if (ac3_pos > 65536) {
            ac3.erase(ac3.begin(), ac3.begin() + long(ac3_pos));
            ac3_pos = 0;
        }
    }
    return t;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 2 && !std::strcmp(argv[1], "--source"))
        return write_source(std::atoi(argv[2]));
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PATH_TO_TAVRIN [seconds]\n", argv[0]);
        return 2;
    }
    const std::string self = fs::absolute(argv[0]).string();
    const std::string tavrin = fs::absolute(argv[1]).string();
    const double seconds = argc > 2 ? std::max(1.0, std::atof(argv[2])) : 600;
    const int frames = int(seconds * 30000 / 1001);
    for (const char* tool : {"mpeg2enc", "mplex", "twolame", "mpeg2dec", "sox"})
        if (!have(tool)) {
            std::printf("SKIP: %s missing\n", tool);
            return 0;
        }
    char tmpl[] = "/tmp/target_dvd_bench_XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    const std::string wav = dir + "/a.wav";
    const double audio_seconds = frames * 1001.0 / 30000;
    std::system(("sox -n -r 48000 -c 2 -b 16 '" + wav + "' synth " + std::to_string(audio_seconds) +
                 " sine 440 sine 660 gain -3")
                    .c_str());
    const std::string source = "'" + self + "' --source " + std::to_string(frames);
    const std::string pin = have("taskset") ? "taskset -c 2 " : "";
    std::printf("%d pictures of 720x480 at 29.97 Hz (%.1f s) with 48 kHz stereo audio\n", frames,
                audio_seconds);

    const std::string ours = dir + "/ours.mpg";
    const Run t = timed(source + " | /usr/bin/time -f %M -o '" + dir + "/rss.txt' " + pin + "'" +
                            tavrin + "' -y -i - -i '" + wav + "' -target ntsc-dvd -aspect 4:3 '" +
                            ours + "'",
                        dir + "/rss.txt");
    const Run enc = timed(source + " | " + pin + "mpeg2enc -f 8 -b 6000 -a 2 -o '" + dir +
                          "/ref.m2v'");
    const Run aud = timed(pin + "twolame -b 224 '" + wav + "' '" + dir + "/ref.mp2'");
    const Run mux = timed(pin + "mplex -f 8 -o '" + dir + "/ref.mpg' '" + dir + "/ref.m2v' '" + dir +
                          "/ref.mp2'");
    const double chain = enc.seconds + aud.seconds + mux.seconds;

    double mean = 0, worst = 0, ref_mean = 0, ref_worst = 0;
    int pics = 0, ref_pics = 0;
    decode_psnr(ours, &mean, &worst, &pics);
    decode_psnr(dir + "/ref.mpg", &ref_mean, &ref_worst, &ref_pics);
    std::printf("tavrin -target ntsc-dvd        %7.1f s  %6.1f fps  peak %5.1f MiB  %6.0f kB  "
                "Y-PSNR %5.2f dB (worst %5.2f, %d pictures)  %s\n",
                t.seconds, frames / t.seconds, t.peak_kib / 1024.0,
                double(fs::file_size(ours)) / 1024, mean, worst, pics, t.ok ? "" : "FAILED");
    std::printf("mpeg2enc -f 8 + twolame + mplex %7.1f s  %6.1f fps  (%.1f + %.1f + %.1f s)  "
                "%6.0f kB  Y-PSNR %5.2f dB (worst %5.2f, %d pictures)  %s\n",
                chain, frames / chain, enc.seconds, aud.seconds, mux.seconds,
                double(fs::file_size(dir + "/ref.mpg")) / 1024, ref_mean, ref_worst, ref_pics,
                enc.ok && aud.ok && mux.ok ? "" : "FAILED");
    std::printf("speed: %.1f times the mjpegtools chain\n", chain / t.seconds);

    const Timing tm = stream_timing(ours);
    const double picture = 1001.0 / 30000;
    const double video_d = double(tm.pictures) * picture, audio_d = double(tm.audio_frames) * 0.032;
    std::printf("A/V: first audio - first video = %+.4f s, audio - video duration = %+.4f s "
                "(%lld pictures, %lld AC-3 frames; one picture is %.4f s)\n",
                double(tm.first_audio - tm.first_video) / 90000, audio_d - video_d,
                (long long)tm.pictures, (long long)tm.audio_frames, picture);
    fs::remove_all(dir);
    return 0;
}

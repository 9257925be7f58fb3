// Picture scaling and conversion speed: our 720x576 -> 352x288 yuv420p scale
// against mjpegtools' y4mscaler on the same YUV4MPEG file, both reading the
// file and writing a YUV4MPEG stream, plus the yuv420p -> rgb24 conversion.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "codec/imgconvert.h"
#include "codec/pixfmt.h"
#include "codec/scaler.h"
#include "util/cpu.h"

namespace {

// Times picture scaling and pixel format conversion on a generated scene. The main program has the
// scene painted into a YUV4MPEG file in a fresh temporary directory, scales that file twice and
// times only the second pass, then runs y4mscaler on the same file if it is installed. The
// conversion test needs no file: it converts one painted picture repeatedly, first with the CPU
// mask at zero and then with all flags. Every size below derives from these constants, except the
// 352x288 and 720x576 spelled out in the peer command and the printed text.
constexpr int IN_W = 720, IN_H = 576, OUT_W = 352, OUT_H = 288;
constexpr int FRAMES = 100;

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// A moving scene of gradients, texture and edges.
void paint(PicturePlanes* p, int frame) {
    // Plane 0 is luma; planes 1 and 2 are chroma at half width and height, so the picture must be
    // allocated as yuv420p.
    for (int i = 0; i < 3; i++) {
        const int w = i ? IN_W / 2 : IN_W, h = i ? IN_H / 2 : IN_H;
        for (int y = 0; y < h; y++) {
            uint8_t* row = p->data[i] + y * p->linesize[i];
            for (int x = 0; x < w; x++) {
                // The pattern slides left three samples a frame, so fx passes 1: at x = 719 in
                // frame 99 it is 1016 / 720, about 1.41.
                const double fx = (x + 3.0 * frame) / w, fy = static_cast<double>(y) / h;
                double v = i == 0 ? 40 + 150 * fx * (1 - 0.5 * fy) +
                                        20 * std::sin(fx * 25) * std::cos(fy * 17)
                                  : 128 + 40 * std::sin(fx * 3 + fy * 2 + i);
                // One 16x16 block in eight along each row turns bright, and the pattern moves one
                // block left each frame, giving the scaler hard edges.
                if (i == 0 && ((x / 16 + y / 16 + frame) & 7) == 0)
                    v = 230;
                // The clamp matters for luma: with fx = 1.41 and fy = 0 the gradient alone gives
                // about 251, which becomes 235.
                row[x] = static_cast<uint8_t>(v < 16 ? 16 : v > 235 ? 235 : v);
            }
        }
    }
}

bool write_input(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    PicturePlanes pic;
    if (avpicture_alloc(&pic, PIX_FMT_YUV420P, IN_W, IN_H) < 0)
        return false;
    std::fprintf(f, "YUV4MPEG2 W%d H%d F25:1 Ip A1:1 C420jpeg\n", IN_W, IN_H);
    const int size = avpicture_get_size(PIX_FMT_YUV420P, IN_W, IN_H);
    for (int n = 0; n < FRAMES; n++) {
        paint(&pic, n);
        std::fputs("FRAME\n", f);
        // One write covers all three planes, which relies on them lying back to back from data[0]
        // without row padding.
        std::fwrite(pic.data[0], 1, static_cast<size_t>(size), f);
    }
    avpicture_free(&pic);
    // fclose flushes what is still buffered, so its result is part of whether the file was
    // written.
    return std::fclose(f) == 0;
}

bool skip_line(FILE* f) {
    // c is an int so that a 0xFF byte stays distinct from EOF.
    for (int c; (c = std::fgetc(f)) != EOF;)
        if (c == '\n')
            return true;
    return false;
}

// Reads the stream, scales every frame and writes a YUV4MPEG stream, as the
// peer does. Returns the frames done.
int run_ours(const std::string& in_path) {
    FILE* in = std::fopen(in_path.c_str(), "rb");
    FILE* out = std::fopen("/dev/null", "wb");
    ScalerContext* c = sws_getContext(IN_W, IN_H, PIX_FMT_YUV420P, OUT_W, OUT_H, PIX_FMT_YUV420P,
                                      4, nullptr, nullptr, nullptr);
    PicturePlanes src, dst;
    int frames = 0;
    if (in && out && c && avpicture_alloc(&src, PIX_FMT_YUV420P, IN_W, IN_H) == 0 &&
        avpicture_alloc(&dst, PIX_FMT_YUV420P, OUT_W, OUT_H) == 0) {
        const size_t in_size = static_cast<size_t>(avpicture_get_size(PIX_FMT_YUV420P, IN_W, IN_H));
        const size_t out_size =
            static_cast<size_t>(avpicture_get_size(PIX_FMT_YUV420P, OUT_W, OUT_H));
        // The stream header goes first; after that each skip_line consumes one FRAME line.
        skip_line(in);
        std::fprintf(out, "YUV4MPEG2 W%d H%d F25:1 Ip A1:1 C420jpeg\n", OUT_W, OUT_H);
        // A missing FRAME line or a short picture ends the loop, so only whole pictures are
        // counted.
        while (skip_line(in) && std::fread(src.data[0], 1, in_size, in) == in_size) {
            if (sws_scale(c, src.data, src.linesize, 0, IN_H, dst.data, dst.linesize) < 0)
                break;
            std::fputs("FRAME\n", out);
            std::fwrite(dst.data[0], 1, out_size, out);
            frames++;
        }
        avpicture_free(&src);
        avpicture_free(&dst);
    }
    sws_freeContext(c);
    if (in)
        std::fclose(in);
    if (out)
        std::fclose(out);
    // Stays 0 if the setup failed.
    return frames;
}

}  // namespace

int main() {
    char dir[] = "/tmp/scale_benchXXXXXX";
    if (!mkdtemp(dir)) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string in_path = std::string(dir) + "/in.y4m";
    if (!write_input(in_path)) {
        std::fprintf(stderr, "cannot write %s\n", in_path.c_str());
        return 1;
    }

    // Warm the page cache for both runs.
    run_ours(in_path);
    auto t0 = Clock::now();
    // The timed span includes opening the files and creating the scaler, just as the peer's time
    // includes starting its process.
    const int ours_frames = run_ours(in_path);
    const double ours_s = seconds_since(t0);
    const double ours_fps = ours_frames / ours_s;
    std::printf("scale 720x576 -> 352x288 yuv420p, %d pictures\n", FRAMES);
    std::printf("  tavrin    : %8.1f pictures/s\n", ours_fps);

    const bool have_peer = std::system("command -v y4mscaler >/dev/null 2>&1") == 0;
    if (have_peer) {
        const std::string cmd = "y4mscaler -v 0 -O size=352x288 < " + in_path + " > /dev/null";
        t0 = Clock::now();
        const int rc = std::system(cmd.c_str());
        const double peer_s = seconds_since(t0);
        if (rc == 0) {
            // The peer reports no count here, so a zero exit status is taken to mean all FRAMES
            // pictures were done.
            const double peer_fps = FRAMES / peer_s;
            std::printf("  y4mscaler : %8.1f pictures/s\n", peer_fps);
            std::printf("  ratio     : %8.2f (tavrin / y4mscaler, higher is faster)\n",
                        ours_fps / peer_fps);
        } else {
            std::printf("  y4mscaler failed (status %d)\n", rc);
        }
    } else {
        std::printf("  y4mscaler not installed: no peer timing\n");
    }

    // yuv420p -> rgb24 at the input size.
    PicturePlanes yuv, rgb;
    if (avpicture_alloc(&yuv, PIX_FMT_YUV420P, IN_W, IN_H) == 0 &&
        avpicture_alloc(&rgb, PIX_FMT_RGB24, IN_W, IN_H) == 0) {
        paint(&yuv, 0);
        double rate[2] = {0, 0};
        for (int simd = 0; simd < 2; simd++) {
            // The portable pass comes first, so rate[0] is the baseline for the ratio and the full
            // mask is left set.
            tq_set_cpu_mask(simd ? CPU_FLAG_ALL : 0u);
            t0 = Clock::now();
            int n = 0;
            // Runs at least 20 conversions and at least one second: at 2 ms each that is about
            // 500, at 100 ms each it stops at 20.
            while (n < 20 || seconds_since(t0) < 1.0) {
                img_convert(&rgb, PIX_FMT_RGB24, &yuv, PIX_FMT_YUV420P, IN_W, IN_H);
                n++;
            }
            rate[simd] = n / seconds_since(t0);
            std::printf("convert 720x576 yuv420p -> rgb24 (%s): %.1f pictures/s (%.1f Mpixel/s)\n",
                        simd ? "SSE2 where available" : "portable", rate[simd],
                        rate[simd] * IN_W * IN_H / 1e6);
        }
        std::printf("  ratio     : %8.2f (SIMD / portable)\n", rate[1] / rate[0]);
        avpicture_free(&yuv);
        avpicture_free(&rgb);
    }

    // rmdir removes only an empty directory, so the file must go first.
    std::remove(in_path.c_str());
    rmdir(dir);
    return 0;
}

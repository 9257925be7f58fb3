// Times the MPEG video quantisers per 8x8 block: the plain and the trellis
// quantiser (each with its forward DCT), noise shaping and, for scale, the
// forward DCT alone, on intra blocks of a textured picture and on inter
// prediction differences. No independent tool quantises lone blocks, so the
// figures are absolute: blocks per second on this machine, one core.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "codec/dsputil.h"
#include "codec/mpegvideo_quant.h"
#include "util/log.h"

namespace {

constexpr int BLOCKS = 4096;

struct Blocks {
    std::vector<int16_t> intra, inter;  // BLOCKS x 64 each
    std::vector<uint8_t> pixels;        // the intra blocks as samples, 8 x 8 each
    Blocks() : intra(64 * BLOCKS), inter(64 * BLOCKS), pixels(64 * BLOCKS) {
        std::mt19937 rng(5);
        for (int b = 0; b < BLOCKS; b++) {
            const double fx = 0.05 + 0.5 * (rng() % 100) / 100.0, fy = 0.3 * (rng() % 100) / 100.0;
            const int base = 40 + int(rng() % 160);
            for (int i = 0; i < 64; i++) {
                const int x = i & 7, y = i >> 3;
                int v = base + int(50 * std::sin(fx * (x + 8 * b) + fy * y)) + int(rng() % 17) - 8;
                v = v < 0 ? 0 : v > 255 ? 255 : v;
                intra[64 * b + i] = int16_t(v);
                pixels[64 * b + i] = uint8_t(v);
                // Motion-compensated differences: mostly small, now and then an edge.
                inter[64 * b + i] = int16_t(int(rng() % 13) - 6 + ((b % 7 == 0 && x > 4) ? 40 : 0));
            }
        }
    }
};

volatile int g_sink;

template <typename F>
double blocks_per_second(F&& f) {
    f();  // warm up
    double best = 1e30;
    for (int round = 0; round < 7; round++) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        const auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
    }
    return BLOCKS / best;
}

void quiet(void*, int, const char*, va_list) {}

}  // namespace

int main() {
    av_log_set_callback(quiet);
    const Blocks data;
    DspTable dsp;
    dsputil_init(&dsp, nullptr);
    MpegQuantSettings set{};
    set.mpeg2 = 1;
    set.qmin = 2;
    set.ibias = set.pbias = QUANT_BIAS_DEFAULT;
    set.qns = 1;
    MpegQuantiser q;
    if (tq_quant_init(&q, &set, &dsp) < 0)
        return 1;
    MpegQuantThread t;
    tq_quant_thread_init(&t, &q);

    std::printf("MPEG-2 quantisers, blocks per second (one core, %d blocks per round, best of 7)\n",
                BLOCKS);
    alignas(16) int16_t block[64];
    const double fdct = blocks_per_second([&] {
        for (int b = 0; b < BLOCKS; b++) {
            std::memcpy(block, &data.intra[64 * b], sizeof(block));
            dsp.fdct(block);
            g_sink = block[3];
        }
    });
    std::printf("  %-34s %12.0f\n", "forward DCT alone", fdct);
    for (int qscale : {2, 5, 12}) {
        const int lambda = qscale * 118;
        t.lambda2 = (lambda * lambda + 64) >> 7;
        for (int intra = 1; intra >= 0; intra--) {
            const std::vector<int16_t>& src = intra ? data.intra : data.inter;
            for (int trellis = 0; trellis < 2; trellis++) {
                const MpegQuantiseFn f = trellis ? dct_quantize_trellis_c : dct_quantize_c;
                const double rate = blocks_per_second([&] {
                    int overflow, s = 0;
                    for (int b = 0; b < BLOCKS; b++) {
                        std::memcpy(block, &src[64 * b], sizeof(block));
                        s += f(&t, block, b & 3, qscale, intra, &overflow);
                    }
                    g_sink = s;
                });
                char name[64];
                std::snprintf(name, sizeof(name), "%s %s q %d", trellis ? "trellis" : "plain",
                              intra ? "intra" : "inter", qscale);
                std::printf("  %-34s %12.0f\n", name, rate);
            }
        }
    }
    // Noise shaping on plainly quantised intra blocks (weights included).
    {
        const int qscale = 5, lambda = qscale * 118;
        t.lambda2 = (lambda * lambda + 64) >> 7;
        std::vector<int16_t> quantised(64 * BLOCKS);
        std::vector<int> last(BLOCKS);
        for (int b = 0; b < BLOCKS; b++) {
            std::memcpy(block, &data.intra[64 * b], sizeof(block));
            int overflow;
            last[b] = dct_quantize_c(&t, block, 0, qscale, 1, &overflow);
            std::memcpy(&quantised[64 * b], block, sizeof(block));
        }
        for (int qns = 1; qns <= 3; qns++) {
            q.qns = qns;
            const double rate = blocks_per_second([&] {
                int16_t weight[64];
                int s = 0;
                for (int b = 0; b < BLOCKS; b++) {
                    std::memcpy(block, &quantised[64 * b], sizeof(block));
                    tq_qns_visual_weights(weight, &data.pixels[64 * b], 8);
                    s += tq_dct_quantize_refine(&t, block, weight, &data.intra[64 * b], 0, qscale,
                                                1, last[b]);
                }
                g_sink = s;
            });
            char name[64];
            std::snprintf(name, sizeof(name), "noise shaping qns %d intra q %d", qns, qscale);
            std::printf("  %-34s %12.0f\n", name, rate);
        }
    }
    return 0;
}

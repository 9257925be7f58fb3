// Times the MPEG video quantisers per 8x8 block: the plain and the trellis
// quantiser (each with its forward DCT), noise shaping and, for scale, the
// forward DCT alone, on intra blocks of a textured picture and on inter
// prediction differences, with the portable kernels, the SSE2 ones and the best ones
// the processor has. No independent tool quantises lone blocks, so the figures are
// absolute: blocks per second on this machine, one core.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "codec/dsputil.h"
#include "codec/mpegvideo_quant.h"
#include "util/cpu.h"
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

// One quantiser with the DSP table and the plain quantiser of a processor level.
struct Level {
    const char* name;
    DspTable dsp;
    MpegQuantiser q;
    MpegQuantThread t;
    MpegQuantiseFn plain;
};

bool make_level(Level& l, const char* name, unsigned mask) {
    l.name = name;
    tq_set_cpu_mask(mask);
    dsputil_init(&l.dsp, nullptr);
    MpegQuantSettings set{};
    set.mpeg2 = 1;
    set.qmin = 2;
    set.ibias = set.pbias = QUANT_BIAS_DEFAULT;
    set.qns = 1;
    const bool ok = tq_quant_init(&l.q, &set, &l.dsp) >= 0;
    tq_set_cpu_mask(CPU_FLAG_ALL);
    tq_quant_thread_init(&l.t, &l.q);
    l.plain = l.q.fast_quantise;
    return ok;
}

}  // namespace

int main() {
    av_log_set_callback(quiet);
    const Blocks data;
    static Level levels[3];
    if (!make_level(levels[0], "portable", 0) || !make_level(levels[1], "sse2", CPU_FLAG_SSE2) ||
        !make_level(levels[2], "best", CPU_FLAG_ALL))
        return 1;

    std::printf("MPEG-2 quantisers, blocks per second (one core, %d blocks per round, best of 7)\n",
                BLOCKS);
    std::printf("  %-34s %12s %12s %12s %8s\n", "", "portable", "sse2", "best", "ratio");
    // Blocks per second at each level; the ratio is best against portable.
    auto report = [](const char* name, auto&& at_level) {
        double rate[3];
        for (int k = 0; k < 3; k++)
            rate[k] = at_level(levels[k]);
        std::printf("  %-34s %12.0f %12.0f %12.0f %7.2fx\n", name, rate[0], rate[1], rate[2],
                    rate[2] / rate[0]);
    };
    alignas(16) int16_t block[64];
    report("forward DCT alone", [&](Level& l) {
        return blocks_per_second([&] {
            for (int b = 0; b < BLOCKS; b++) {
                std::memcpy(block, &data.intra[64 * b], sizeof(block));
                l.dsp.fdct(block);
                g_sink = block[3];
            }
        });
    });
    for (int qscale : {2, 5, 12}) {
        const int lambda = qscale * 118;
        for (Level& l : levels)
            l.t.lambda2 = (lambda * lambda + 64) >> 7;
        for (int intra = 1; intra >= 0; intra--) {
            const std::vector<int16_t>& src = intra ? data.intra : data.inter;
            for (int trellis = 0; trellis < 2; trellis++) {
                char name[64];
                std::snprintf(name, sizeof(name), "%s %s q %d", trellis ? "trellis" : "plain",
                              intra ? "intra" : "inter", qscale);
                report(name, [&](Level& l) {
                    const MpegQuantiseFn f = trellis ? dct_quantize_trellis_c : l.plain;
                    return blocks_per_second([&] {
                        int overflow, s = 0;
                        for (int b = 0; b < BLOCKS; b++) {
                            std::memcpy(block, &src[64 * b], sizeof(block));
                            s += f(&l.t, block, b & 3, qscale, intra, &overflow);
                        }
                        g_sink = s;
                    });
                });
            }
        }
    }
    // Noise shaping on plainly quantised intra blocks (weights included).
    {
        const int qscale = 5, lambda = qscale * 118;
        std::vector<int16_t> quantised(64 * BLOCKS);
        std::vector<int> last(BLOCKS);
        for (Level& l : levels)
            l.t.lambda2 = (lambda * lambda + 64) >> 7;
        for (int b = 0; b < BLOCKS; b++) {
            std::memcpy(block, &data.intra[64 * b], sizeof(block));
            int overflow;
            last[b] = dct_quantize_c(&levels[0].t, block, 0, qscale, 1, &overflow);
            std::memcpy(&quantised[64 * b], block, sizeof(block));
        }
        for (int qns = 1; qns <= 3; qns++) {
            char name[64];
            std::snprintf(name, sizeof(name), "noise shaping qns %d intra q %d", qns, qscale);
            report(name, [&](Level& l) {
                l.q.qns = qns;
                return blocks_per_second([&] {
                    int16_t weight[64];
                    int s = 0;
                    for (int b = 0; b < BLOCKS; b++) {
                        std::memcpy(block, &quantised[64 * b], sizeof(block));
                        tq_qns_visual_weights(weight, &data.pixels[64 * b], 8);
                        s += tq_dct_quantize_refine(&l.t, block, weight, &data.intra[64 * b], 0,
                                                    qscale, 1, last[b]);
                    }
                    g_sink = s;
                });
            });
        }
    }
    std::printf("(best = what the set-up picks on this processor; ratio = best / portable)\n");
    return 0;
}

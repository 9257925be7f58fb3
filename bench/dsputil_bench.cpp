// Times the hot entries of the video DSP table, the decoder's and the encoder's,
// portable against the processor-specific versions, in ns per 8x8 block or per
// macroblock.
// (libmpeg2's IDCT is not part of its public interface, so the whole-decode
// comparison with mpeg2dec lives in the decoder's benchmark.)
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "codec/dsputil.h"
#include "util/cpu.h"

namespace {

// Width and stride of both sample planes. With 64 rows a plane holds 16384 bytes, and the offset
// masks in run() are chosen so that blocks stay inside it; shrinking either constant means
// rechecking those masks.
constexpr int PLANE_W = 256;
constexpr int PLANE_H = 64;

// Input shared by every case and every table. The calls write into dst and it is not reset in
// between, so a case works on what earlier ones left there, and reordering the cases changes that
// input.
struct Data {
    std::vector<uint8_t> src, dst;
    std::vector<int16_t> coefs;  // 256 blocks of realistic (sparse) coefficients
    Data() : src(PLANE_W * PLANE_H), dst(PLANE_W * PLANE_H), coefs(64 * 256)
    {
        // A fixed seed gives the same planes and coefficients in each run of the program.
        std::mt19937 rng(1);
        for (auto& v : src)
            v = uint8_t(rng());
        for (auto& v : dst)
            v = uint8_t(rng());
        for (int b = 0; b < 256; b++)
            for (int i = 0; i < 64; i++) {
                // Energy falls with frequency, as in decoded blocks.
                const int band = (i >> 3) + (i & 7);
                // A coefficient is nonzero at most once in band + 2 draws, and its range halves
                // every three bands. Band 0 is drawn half the time from -512..511; band 14, the
                // last, one time in 16 from -32..31.
                coefs[64 * b + i] = (rng() % (band + 2) == 0)
                                        ? int16_t(int(rng() % (1024 >> (band / 3))) - (512 >> (band / 3)))
                                        : 0;
            }
    }
};

// Results are stored here because a volatile write must be carried out, which keeps the compiler
// from dropping the timed work as unused.
volatile int g_sink;

// Nanoseconds per iteration of f, which takes an iteration count and loops itself, so the clock is
// read only around a whole round. The fastest of seven rounds counts, since interruptions can only
// lengthen a round.
template <typename F>
double time_ns(F&& f, int reps)
{
    // The + 1 gives at least one warm-up iteration when reps is below 10.
    f(reps / 10 + 1);  // warm up
    double best = 1e30;
    for (int round = 0; round < 7; round++) {
        const auto t0 = std::chrono::steady_clock::now();
        f(reps);
        const auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double, std::nano>(t1 - t0).count() / reps);
    }
    return best;
}

enum class Kind {
    IdctPut, IdctAdd, Idct, IdctAdd2, IdctPut2, Mc, ChromaPair, Sad,
    // the encoder's entries
    Fdct, GetPixels, DiffPixels, PixSum, PixNorm1, Cmp, TryBasis, AddBasis
};

// Which comparison a Kind::Cmp case times (Case::sel).
enum CmpKind { CMP_SSE, CMP_SATD, CMP_DCT_SAD, CMP_DCT_MAX, CMP_VSAD, CMP_VSSE, CMP_VSAD_ALONE };

// One row of the table. For Mc, Sad and Cmp, size 0 means 16 wide and 1 means 8 wide. For Mc,
// ChromaPair and Sad, sel is the half-sample position (0 full, 1 x, 2 y, 3 xy), with -1 in Sad
// choosing the plain sad table; for Cmp it is a CmpKind.
struct Case {
    const char* name;
    Kind kind;
    int size, sel, table;  // table: 0 put, 1 avg, 2 put no-rnd
};

// Times one case on one table by handing time_ns a loop over varied offsets. The offsets depend
// only on i, so each table is called with the same sequence of positions.
double run(const DspTable& t, const Case& c, Data& d, int reps)
{
    alignas(16) int16_t blk[64];
    switch (c.kind) {
    case Kind::IdctPut:
    case Kind::IdctAdd:
    case Kind::Idct:
        return time_ns(
            [&](int n) {
                for (int i = 0; i < n; i++) {
                    // The transform works in place, so each iteration needs a fresh copy. The copy
                    // is part of the time for every table alike.
                    std::memcpy(blk, &d.coefs[64 * (i & 255)], sizeof(blk));
                    // Steps through the 32 blocks side by side in the top eight rows; i = 31 gives
                    // column 248, whose block ends exactly at the stride.
                    uint8_t* p = d.dst.data() + 8 * (i & 31);
                    if (c.kind == Kind::IdctPut)
                        t.idct_put(p, PLANE_W, blk);
                    else if (c.kind == Kind::IdctAdd)
                        t.idct_add(p, PLANE_W, blk);
                    else
                        t.idct(blk);
                }
                g_sink = d.dst[3] + blk[5];
            },
            reps);
    case Kind::IdctAdd2:
    case Kind::IdctPut2: {
        // Two side-by-side blocks per call (the luma pairs of a macroblock).
        alignas(16) int16_t two[128];
        return time_ns(
            [&](int n) {
                for (int i = 0; i < n; i++) {
                    // Masking with 254 keeps the block index even, so the 128 values copied are a
                    // whole pair; the last pair is blocks 254 and 255, the end of coefs.
                    std::memcpy(two, &d.coefs[64 * (i & 254)], sizeof(two));
                    uint8_t* p = d.dst.data() + 16 * (i & 15);
                    if (c.kind == Kind::IdctAdd2)
                        t.idct_add2(p, PLANE_W, two);
                    else
                        t.idct_put2(p, PLANE_W, two);
                }
                g_sink = d.dst[3] + two[5];
            },
            reps);
    }
    case Kind::Mc: {
        // The table number picks the operation, then size and sel pick the entry within it.
        const OpPixelsFunc f = (c.table == 0   ? t.put_pixels_tab
                                : c.table == 1 ? t.avg_pixels_tab
                                               : t.put_no_rnd_pixels_tab)[c.size][c.sel];
        // Passed as the height: these blocks are square, so it follows the width that size
        // selects.
        const int w = c.size ? 8 : 16;
        return time_ns(
            [&](int n) {
                // The source takes all 16 column offsets, so unaligned reads are timed too, while
                // the destination stays on multiples of 16. The lowest start is row 7, leaving
                // ample room for the extra row and column that half positions read.
                for (int i = 0; i < n; i++)
                    f(d.dst.data() + (i & 7) * 16, d.src.data() + (i & 15) + PLANE_W * (i & 7),
                      PLANE_W, w);
                g_sink = d.dst[7];
            },
            reps);
    }
    case Kind::ChromaPair: {
        // Both 8x8 chroma blocks of a macroblock: one call against two.
        const OpChromaPairFunc f = (c.table == 1 ? t.avg_chroma_pair_tab : t.put_chroma_pair_tab)[c.sel];
        // The upper 32 rows stand for one chroma plane and the lower 32 for the other, 8192 bytes
        // apart. Blocks start no lower than row 7 of their half, so they don't run into the other
        // one.
        const int half = PLANE_H / 2 * PLANE_W;
        return time_ns(
            [&](int n) {
                for (int i = 0; i < n; i++) {
                    uint8_t* dcb = d.dst.data() + (i & 7) * 16;
                    const uint8_t* scb = d.src.data() + (i & 15) + PLANE_W * (i & 7);
                    f(dcb, dcb + half, scb, scb + half, PLANE_W, 8);
                }
                g_sink = d.dst[7];
            },
            reps);
    }
    case Kind::Fdct:
        return time_ns(
            [&](int n) {
                for (int i = 0; i < n; i++) {
                    // Samples of the source plane, as the encoder transforms them.
                    const uint8_t* p = d.src.data() + 8 * (i & 31);
                    // Reloads the block before each transform, as fdct overwrites it, and the
                    // loading is timed too. For k = 10 the sample is row 1, column 2, that is
                    // p[258].
                    for (int k = 0; k < 64; k++)
                        blk[k] = p[PLANE_W * (k >> 3) + (k & 7)];
                    t.fdct(blk);
                }
                g_sink = blk[5];
            },
            reps);
    case Kind::GetPixels:
    case Kind::DiffPixels:
        return time_ns(
            [&](int n) {
                for (int i = 0; i < n; i++) {
                    // The first source stays on multiples of 8, while the one subtracted by
                    // diff_pixels starts at any of 16 column offsets.
                    const uint8_t* p = d.src.data() + 8 * (i & 31);
                    if (c.kind == Kind::GetPixels)
                        t.get_pixels(blk, p, PLANE_W);
                    else
                        t.diff_pixels(blk, p, d.dst.data() + (i & 15), PLANE_W);
                }
                g_sink = blk[5];
            },
            reps);
    case Kind::PixSum:
    case Kind::PixNorm1:
        return time_ns(
            [&](int n) {
                int s = 0;
                for (int i = 0; i < n; i++) {
                    const uint8_t* p = d.src.data() + 16 * (i & 15) + PLANE_W * (i & 7);
                    s += c.kind == Kind::PixSum ? t.pix_sum(p, PLANE_W) : t.pix_norm1(p, PLANE_W);
                }
                g_sink = s;
            },
            reps);
    case Kind::Cmp: {
        // Indexed by CmpKind, so the order here must match that enum. vsad appears twice because
        // CMP_VSAD_ALONE times the same function without a second picture.
        const MeCmpFunc* tabs[] = {t.sse, t.hadamard8_diff, t.dct_sad, t.dct_max,
                                   t.vsad, t.vsse, t.vsad};
        const MeCmpFunc f = tabs[c.sel][c.size];
        // A null second source asks vsad to measure the first block by itself.
        const bool alone = c.sel == CMP_VSAD_ALONE;
        const int w = c.size ? 8 : 16;
        return time_ns(
            [&](int n) {
                int s = 0;
                for (int i = 0; i < n; i++)
                    s += f(nullptr, d.dst.data() + 16 * (i & 3),
                           alone ? nullptr : d.src.data() + (i & 15) + PLANE_W * (i & 7),
                           PLANE_W, w);
                g_sink = s;
            },
            reps);
    }
    case Kind::TryBasis:
    case Kind::AddBasis: {
        // A residual of a coded block, the visual weights and the refinement's small scales.
        alignas(16) int16_t rem[64], weight[64];
        // Built once per run() and outside the timed loop. The residual stays within -4080..4080,
        // which fits 16 bits, and the weights lie in 16..63.
        for (int k = 0; k < 64; k++) {
            rem[k] = int16_t((d.src[k] - d.dst[k]) * 16);
            weight[k] = int16_t(16 + d.src[k + 64] % 48);
        }
        return time_ns(
            [&](int n) {
                int s = 0;
                for (int i = 0; i < n; i++) {
                    const int16_t* basis = &d.coefs[64 * (i & 255)];
                    // Runs through -32..31. try_8x8basis gets this value, whereas add_8x8basis
                    // gets only its parity as a sign: -1 for even i and 1 for odd i.
                    const int scale = (i & 63) - 32;
                    if (c.kind == Kind::TryBasis)
                        s += t.try_8x8basis(rem, weight, basis, scale);
                    else
                        t.add_8x8basis(rem, basis, scale & 1 ? 1 : -1);
                }
                g_sink = s + rem[3];
            },
            reps);
    }
    case Kind::Sad: {
        // A negative sel takes the whole-sample sad entry; otherwise sel is the half-sample
        // position in pix_abs.
        const MeCmpFunc f = c.sel < 0 ? t.sad[c.size] : t.pix_abs[c.size][c.sel];
        const int w = c.size ? 8 : 16;
        return time_ns(
            [&](int n) {
                int s = 0;
                for (int i = 0; i < n; i++)
                    s += f(nullptr, d.dst.data() + 16 * (i & 3),
                           d.src.data() + (i & 15) + PLANE_W * (i & 7), PLANE_W, w);
                g_sink = s;
            },
            reps);
    }
    }
    // Each Kind returns from inside the switch, so a new one without a case would end here and
    // print as 0 ns.
    return 0;
}

}  // namespace

int main()
{
    DspTable portable, sse2, best;
    // The mask has to be set before each dsputil_init, which chooses the entries for its table
    // under it. Mask 0 leaves the portable versions, and the last call lifts the limit again.
    tq_set_cpu_mask(0);
    dsputil_init(&portable, nullptr);
    tq_set_cpu_mask(CPU_FLAG_SSE2);
    dsputil_init(&sse2, nullptr);
    tq_set_cpu_mask(CPU_FLAG_ALL);
    dsputil_init(&best, nullptr);

    // Fields that a kind does not read are left at 0.
    const Case cases[] = {
        {"simple idct put (8x8)", Kind::IdctPut, 0, 0, 0},
        {"simple idct add (8x8)", Kind::IdctAdd, 0, 0, 0},
        {"simple idct in place (8x8)", Kind::Idct, 0, 0, 0},
        {"idct add, two blocks", Kind::IdctAdd2, 0, 0, 0},
        {"idct put, two blocks", Kind::IdctPut2, 0, 0, 0},
        {"put_pixels 16x16 full", Kind::Mc, 0, 0, 0},
        {"put_pixels 16x16 x half", Kind::Mc, 0, 1, 0},
        {"put_pixels 16x16 xy half", Kind::Mc, 0, 3, 0},
        {"avg_pixels 16x16 y half", Kind::Mc, 0, 2, 1},
        {"put_no_rnd 16x16 xy half", Kind::Mc, 0, 3, 2},
        {"put_pixels 8x8 xy half", Kind::Mc, 1, 3, 0},
        {"avg_pixels 8x8 x half", Kind::Mc, 1, 1, 1},
        {"put chroma pair xy half", Kind::ChromaPair, 1, 3, 0},
        {"avg chroma pair full", Kind::ChromaPair, 1, 0, 1},
        {"sad 16x16", Kind::Sad, 0, -1, 0},
        {"sad 8x8", Kind::Sad, 1, -1, 0},
        {"pix_abs 16x16 x half", Kind::Sad, 0, 1, 0},
        {"pix_abs 16x16 xy half", Kind::Sad, 0, 3, 0},
        {"pix_abs 8x8 xy half", Kind::Sad, 1, 3, 0},
        {"fdct islow (8x8 samples)", Kind::Fdct, 0, 0, 0},
        {"get_pixels", Kind::GetPixels, 0, 0, 0},
        {"diff_pixels", Kind::DiffPixels, 0, 0, 0},
        {"pix_sum 16x16", Kind::PixSum, 0, 0, 0},
        {"pix_norm1 16x16", Kind::PixNorm1, 0, 0, 0},
        {"sse 16x16", Kind::Cmp, 0, CMP_SSE, 0},
        {"sse 8x8", Kind::Cmp, 1, CMP_SSE, 0},
        {"satd 16x16", Kind::Cmp, 0, CMP_SATD, 0},
        {"satd 8x8", Kind::Cmp, 1, CMP_SATD, 0},
        {"dct_sad 16x16", Kind::Cmp, 0, CMP_DCT_SAD, 0},
        {"dct_max 16x16", Kind::Cmp, 0, CMP_DCT_MAX, 0},
        {"dct_max 8x8", Kind::Cmp, 1, CMP_DCT_MAX, 0},
        {"vsad 16x16", Kind::Cmp, 0, CMP_VSAD, 0},
        {"vsad 16x16 alone", Kind::Cmp, 0, CMP_VSAD_ALONE, 0},
        {"vsse 16x16", Kind::Cmp, 0, CMP_VSSE, 0},
        {"vsse 8x8", Kind::Cmp, 1, CMP_VSSE, 0},
        {"try_8x8basis", Kind::TryBasis, 0, 0, 0},
        {"add_8x8basis", Kind::AddBasis, 0, 0, 0},
    };
    Data d;
    std::printf("%-28s %11s %9s %9s %8s\n", "entry (ns per call)", "portable", "sse2",
                "best", "ratio");
    for (const Case& c : cases) {
        // With seven rounds and the warm-up this makes 2,130,001 iterations per case and table.
        const int reps = 300000;
        const double a = run(portable, c, d, reps);
        const double s2 = run(sse2, c, d, reps);
        const double b = run(best, c, d, reps);
        // A ratio above 1 means the chosen version is faster: 90 ns portable against 30 ns best
        // prints 3.00x.
        std::printf("%-28s %11.1f %9.1f %9.1f %7.2fx\n", c.name, a, s2, b, a / b);
    }
    std::printf("(best = the entries dsputil_init picks on this processor; ratio = portable / "
                "best)\n");
    return 0;
}

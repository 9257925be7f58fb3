// Macroblocks per second of P-picture motion estimation on a 720x480 moving
// picture pair (textured background panning, an object moving across it, noise
// that differs between the pictures), per dia_size and comparison function, with
// the mean SAD of the chosen predictions beside each figure. The previous
// picture's vectors are the temporal predictors, as in a sequence.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

#include "codec/dsputil.h"
#include "codec/motion_est.h"
#include "codec/sonvid.h"
#include "util/cpu.h"

namespace {

// Counts the comparisons of a search (through the table's SAD entries).
int64_t g_compares = 0;
// The real functions the counting wrappers forward to. They are null until main stores the entries
// of the best table here, which has to happen before any search uses the counting table.
MeCmpFunc g_sad16 = nullptr;
MeCmpFunc g_pix_abs16[4] = {};
int counted_sad16(void* c, const uint8_t* a, const uint8_t* b, int ls, int h) noexcept
{
    g_compares++;
    return g_sad16(c, a, b, ls, h);
}
// A table entry is a bare function pointer with no room for extra data, so the half-sample slot is
// fixed at compile time: one instantiation per index into g_pix_abs16.
template <int Sel>
int counted_pix_abs16(void* c, const uint8_t* a, const uint8_t* b, int ls, int h) noexcept
{
    g_compares++;
    return g_pix_abs16[Sel](c, a, b, ls, h);
}

// STRIDE is one more than COLS (46 against 45), which leaves a spare entry at the end of each row.
// Index x - 1 in column 0 and x + 1 in column 44 therefore land on a spare, not on a real
// macroblock of another row.
constexpr int COLS = 45, ROWS = 30, W = 16 * COLS, H = 16 * ROWS, STRIDE = COLS + 1;

// Chroma starts at the neutral 128. make_frame overwrites u only, so v stays flat.
struct Frame {
    std::vector<uint8_t> y, u, v;
    Frame() : y(size_t(W) * H), u(size_t(W / 2) * (H / 2), 128), v(size_t(W / 2) * (H / 2), 128) {}
};

// A smooth texture sampled at (x, y) with fine detail.
struct Texture {
    std::vector<float> grid;
    int gw, gh;
    explicit Texture(unsigned seed) : gw(W / 8 + 16), gh(H / 8 + 16)
    {
        std::mt19937 rng(seed);
        grid.resize(size_t(gw) * gh);
        // Node values run from 28 to 227, so the noise of at most 3 added later never reaches the
        // clamp at 0 or 255.
        for (auto& g : grid)
            g = float(rng() % 200 + 28);
    }
    float at(float x, float y) const
    {
        // One node covers 8 samples, and the offset of 4 nodes admits coordinates down to -32
        // before clamping. The upper bound gw - 2 keeps the right neighbour ix + 1 inside the
        // grid. For x = 20 the position is 6.5: node 6, weight 0.5.
        x = std::clamp(x / 8 + 4, 0.f, float(gw - 2));
        y = std::clamp(y / 8 + 4, 0.f, float(gh - 2));
        const int ix = int(x), iy = int(y);
        const float fx = x - ix, fy = y - iy;
        const float* g = &grid[size_t(iy) * gw + ix];
        return (g[0] * (1 - fx) + g[1] * fx) * (1 - fy) + (g[gw] * (1 - fx) + g[gw + 1] * fx) * fy;
    }
};

Frame make_frame(const Texture& bg, const Texture& obj, float t, unsigned noise_seed)
{
    Frame f;
    std::mt19937 rng(noise_seed);
    // From t = 0 to t = 1 the object moves by (+9.5, -4.25), so its match in the earlier picture
    // lies at (-9.5, +4.25). The vertical part falls between two half-sample positions, so no
    // vector fits it exactly.
    const float ox = 200 + 9.5f * t, oy = 200 - 4.25f * t;
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++) {
            // Background content at x in picture 1 was at x + 3.5 in picture 0, and at y + 1.5
            // vertically: a vector of (7, 3) in half samples.
            float v = bg.at(x + 3.5f * t, y + 1.5f * t);
            if (std::hypot(x - ox, y - oy) < 120)
                v = obj.at(x - ox + 300, y - oy + 300);
            f.y[size_t(y) * W + x] = uint8_t(std::clamp(int(v) + int(rng() % 7) - 3, 0, 255));
        }
    for (int y = 0; y < H / 2; y++)
        for (int x = 0; x < W / 2; x++)
            f.u[size_t(y) * (W / 2) + x] = f.y[size_t(2 * y) * W + 2 * x] / 2 + 64;
    return f;
}

// Vector tables carry a guard row above and below the picture, so neighbour lookups at the edges
// stay inside the allocation. The per-macroblock tables have no guard rows.
struct Tables {
    std::vector<int16_t> p_mv, ref_mv;
    std::vector<uint16_t> mb_type, mb_var, mc_mb_var;
    std::vector<uint8_t> mb_mean;
    // Members are initialised in declaration order, and later sizes are taken from p_mv and
    // mb_type, so those two must stay declared ahead of the members that use them.
    Tables()
        : p_mv(2 * size_t(STRIDE * (ROWS + 2) + 1)), ref_mv(p_mv.size()),
          mb_type(size_t(STRIDE) * ROWS), mb_var(mb_type.size()), mc_mb_var(mb_type.size()),
          mb_mean(mb_type.size())
    {
    }
    static int16_t (*at(std::vector<int16_t>& v))[2]
    {
        // The offset is added after the cast, so it counts vectors, not int16_t values: it skips
        // the guard row and one more entry. Index -STRIDE - 1 is then the first valid one.
        return reinterpret_cast<int16_t (*)[2]>(v.data()) + STRIDE + 1;
    }
};

struct Result {
    double mb_per_s;
    double mean_sad;
};

// Times one search setting on one picture pair. If the context cannot be set up, the result is all
// zeros.
Result run(const DspTable& dsp, const Frame& cur, const Frame& ref, int dia, int cmp)
{
    MotionEstSettings set{};
    set.mpeg2 = 1;
    set.me_method = ME_EPZS;
    set.dia_size = dia;
    set.cmp = set.subcmp = set.mbcmp = cmp;
    set.mv0_threshold = 256;
    set.mepc = 256;
    MotionEstState c{};
    if (tq_me_context_init(&c, &set, &dsp, nullptr, nullptr) < 0)
        return {0, 0};
    Tables t;
    MotionEstPicture pic{};
    pic.src[0] = cur.y.data();
    pic.src[1] = cur.u.data();
    pic.src[2] = cur.v.data();
    pic.last[0] = ref.y.data();
    pic.last[1] = ref.u.data();
    pic.last[2] = ref.v.data();
    pic.linesize = W;
    pic.uvlinesize = W / 2;
    pic.chroma_v_shift = 1;
    pic.mb_cols = COLS;
    pic.mb_rows = ROWS;
    pic.mb_row_stride = STRIDE;
    pic.pict_type = ME_PICT_P;
    pic.f_code = 3;
    // The factor 4 repeats pic.qscale below, so change both together. lambda is 472 and lambda2 is
    // (222784 + 64) >> 7 = 1741, the 64 rounding to nearest.
    pic.lambda = 4 * 118;
    pic.lambda2 = (pic.lambda * pic.lambda + 64) >> 7;
    pic.qscale = 4;
    pic.mb_type = t.mb_type.data();
    pic.mb_var = t.mb_var.data();
    pic.mc_mb_var = t.mc_mb_var.data();
    pic.mb_mean = t.mb_mean.data();

    auto pass = [&] {
        pic.p_mv_table = Tables::at(t.p_mv);
        tq_init_me(&c, &pic, 0, ROWS);
        for (int y = 0; y < ROWS; y++)
            for (int x = 0; x < COLS; x++)
                tq_estimate_p_frame_motion(&c, x, y);
    };
    // A first pass gives the temporal predictors of the timed ones.
    pass();
    // A copy, because every later pass overwrites p_mv while the predictors must stay the same for
    // all timed rounds.
    t.ref_mv = t.p_mv;
    pic.ref_mv_table = Tables::at(t.ref_mv);
    // The fastest round counts, since other load on the machine can only lengthen a round.
    double best = 1e30;
    for (int round = 0; round < 5; round++) {
        const auto t0 = std::chrono::steady_clock::now();
        pass();
        const auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
    }
    int64_t sad = 0;
    // put_pixels takes a single line size for source and destination, so the block uses the
    // picture's stride W and only the first 16 bytes of each row are filled.
    alignas(16) uint8_t block[16 * W];
    for (int y = 0; y < ROWS; y++)
        for (int x = 0; x < COLS; x++) {
            const int16_t* v = Tables::at(t.p_mv)[y * STRIDE + x];
            // Vectors are in half samples: the shift gives the whole part, the low bit the half.
            // For -19 that is -10 and 1, or -9.5. The table index below puts the horizontal half
            // in bit 0 and the vertical half in bit 1.
            const uint8_t* r = ref.y.data() + (16 * y + (v[1] >> 1)) * W + 16 * x + (v[0] >> 1);
            dsp.put_pixels_tab[0][(v[0] & 1) | ((v[1] & 1) << 1)](block, r, W, 16);
            sad += dsp.sad[0](nullptr, cur.y.data() + 16 * y * W + 16 * x, block, W, 16);
        }
    tq_me_context_free(&c);
    return {COLS * ROWS / best, double(sad) / (COLS * ROWS)};
}

}  // namespace

int main()
{
    DspTable portable, best;
    // The mask must be set before dsputil_init, which picks the entries by it.
    tq_set_cpu_mask(0);
    dsputil_init(&portable, nullptr);
    tq_set_cpu_mask(CPU_FLAG_ALL);
    dsputil_init(&best, nullptr);

    const Texture bg(1), obj(2);
    const Frame ref = make_frame(bg, obj, 0, 11);
    const Frame cur = make_frame(bg, obj, 1, 12);

    // In the larger dia values the low byte holds the size shown in the name: 258 = 256 + 2, 514 =
    // 512 + 2, 784 = 768 + 16.
    struct Case {
        const char* name;
        int dia, cmp;
    } cases[] = {
        {"small diamond, sad", 0, CMP_SAD},   {"var diamond 2, sad", 2, CMP_SAD},
        {"var diamond 4, sad", 4, CMP_SAD},   {"funny diamond, sad", -1, CMP_SAD},
        {"sab diamond 4, sad", -4, CMP_SAD},  {"l2s 2, sad", 258, CMP_SAD},
        {"hex 2, sad", 514, CMP_SAD},         {"umh 16, sad", 784, CMP_SAD},
        {"small diamond, sse", 0, CMP_SSE},   {"small diamond, satd", 0, CMP_SATD},
        {"small diamond, dct", 0, CMP_DCT},   {"var diamond 2, satd", 2, CMP_SATD},
        {"small diamond, w53", 0, CMP_W53},   {"small diamond, 4x4 transform", 0, FF_CMP_DCT264},
        {"small diamond, sad+chroma", 0, CMP_SAD | CMP_CHROMA},
    };
    std::printf("P-picture motion estimation, %dx%d, %d macroblocks\n", W, H, COLS * ROWS);
    // SAD searches also run once through counting entries.
    DspTable counting = best;
    // The originals are saved from best, and only the copy is patched, so the timed runs carry no
    // counting cost.
    g_sad16 = best.sad[0];
    for (int i = 0; i < 4; i++)
        g_pix_abs16[i] = best.pix_abs[0][i];
    counting.sad[0] = counted_sad16;
    counting.pix_abs[0][0] = counted_pix_abs16<0>;
    counting.pix_abs[0][1] = counted_pix_abs16<1>;
    counting.pix_abs[0][2] = counted_pix_abs16<2>;
    counting.pix_abs[0][3] = counted_pix_abs16<3>;

    std::printf("%-28s %14s %14s %10s %12s\n", "dia_size, cmp", "MB/s portable", "MB/s best",
                "mean SAD", "SADs per MB");
    for (const Case& k : cases) {
        const Result a = run(portable, cur, ref, k.dia, k.cmp);
        const Result b = run(best, cur, ref, k.dia, k.cmp);
        // Searches with another function, SAD plus chroma included, get an empty column.
        if (k.cmp == CMP_SAD) {
            g_compares = 0;
            // Only the count matters here, so the returned speed is dropped. With 10 SADs per
            // macroblock and pass, the total is 81000 + 1350; divided by 8100 and less 1/6, that
            // gives 10 again.
            run(counting, cur, ref, k.dia, k.cmp);
            // The run is a first pass and five timed ones (and a final SAD per macroblock).
            std::printf("%-28s %14.0f %14.0f %10.1f %12.1f\n", k.name, a.mb_per_s, b.mb_per_s,
                        b.mean_sad, double(g_compares) / (6.0 * COLS * ROWS) - 1.0 / 6);
        } else {
            std::printf("%-28s %14.0f %14.0f %10.1f %12s\n", k.name, a.mb_per_s, b.mb_per_s,
                        b.mean_sad, "");
        }
    }
    std::printf("(best = the DSP entries dsputil_init picks on this processor; mean SAD of the "
                "chosen half-sample predictions)\n");
    return 0;
}

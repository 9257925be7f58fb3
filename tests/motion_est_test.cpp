// Motion estimation on pictures made here: smooth random texture moved by known
// vectors (full and half samples), static content, a moving object on a still
// background, and macroblocks at the picture's edges. A slow exhaustive search is
// the reference where EPZS must come close to the optimum. The planes and
// vector tables are allocated at their exact sizes, so the sanitizer builds catch
// any read outside them.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "codec/dsputil.h"
#include "codec/motion_est.h"
#include "codec/mpeg12enc_tables.h"
#include "codec/sonvid.h"
#include "util/log.h"

namespace {

// ---- log capture

std::string g_log;
void capture_log(void*, int level, const char* fmt, va_list vl)
{
    if (level > 0)
        return;
    char line[512];
    std::vsnprintf(line, sizeof(line), fmt, vl);
    g_log += line;
}
struct LogCapture {
    LogCapture()
    {
        g_log.clear();
        av_log_set_callback(capture_log);
    }
    ~LogCapture() { av_log_set_callback(av_log_default_callback); }
};

int count_of(const std::string& text, const std::string& what)
{
    int n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
        n++;
    return n;
}

const DspTable& dsp()
{
    static const DspTable t = [] {
        DspTable d;
        dsputil_init(&d, nullptr);
        return d;
    }();
    return t;
}

// ---- pictures

// A smooth random texture over a world larger than the picture: random values on
// a coarse grid, interpolated with smoothstep weights, plus faint fine detail.
struct World {
    int w, h;
    std::vector<uint8_t> pix;
    World(int width, int height, unsigned seed, int cell = 8, int detail = 6) : w(width), h(height)
    {
        std::mt19937 rng(seed);
        const int gw = w / cell + 3, gh = h / cell + 3;
        std::vector<float> grid(size_t(gw) * gh);
        for (auto& g : grid)
            g = float(rng() % 200 + 28);
        pix.resize(size_t(w) * h);
        auto smooth = [](float t) { return t * t * (3 - 2 * t); };
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                const int gx = x / cell, gy = y / cell;
                const float fx = smooth(float(x % cell) / cell), fy = smooth(float(y % cell) / cell);
                const float a = grid[gy * gw + gx], b = grid[gy * gw + gx + 1];
                const float c = grid[(gy + 1) * gw + gx], d = grid[(gy + 1) * gw + gx + 1];
                const float v = (a * (1 - fx) + b * fx) * (1 - fy) + (c * (1 - fx) + d * fx) * fy;
                const int noise = detail ? int(rng() % (2 * detail + 1)) - detail : 0;
                pix[size_t(y) * w + x] = uint8_t(std::clamp(int(v) + noise, 0, 255));
            }
    }
    uint8_t at(int x, int y) const
    {
        return pix[size_t(std::clamp(y, 0, h - 1)) * w + std::clamp(x, 0, w - 1)];
    }
};

// A 4:2:0 picture of whole macroblocks, planes at their exact sizes.
struct Picture {
    int mb_cols, mb_rows, w, h;
    std::vector<uint8_t> plane[3];
    Picture(int cols, int rows) : mb_cols(cols), mb_rows(rows), w(16 * cols), h(16 * rows)
    {
        plane[0].assign(size_t(w) * h, 128);
        plane[1].assign(size_t(w / 2) * (h / 2), 128);
        plane[2].assign(size_t(w / 2) * (h / 2), 128);
    }
    uint8_t& at(int p, int x, int y) { return plane[p][size_t(y) * (p ? w / 2 : w) + x]; }
    uint8_t at(int p, int x, int y) const { return plane[p][size_t(y) * (p ? w / 2 : w) + x]; }
};

// The picture seen through the world at offset (ox, oy) in half samples, with
// MPEG's half-sample interpolation (rounding up), so that a picture made at
// offset v from a reference made at 0 is matched exactly by vector v.
Picture view_of(const World& world, int cols, int rows, int ox, int oy)
{
    Picture p(cols, rows);
    const int bx = 64 + (ox >> 1), by = 64 + (oy >> 1);
    for (int y = 0; y < p.h; y++)
        for (int x = 0; x < p.w; x++) {
            const int a = world.at(bx + x, by + y), b = world.at(bx + x + 1, by + y);
            const int c = world.at(bx + x, by + y + 1), d = world.at(bx + x + 1, by + y + 1);
            int v = a;
            if ((ox & 1) && (oy & 1))
                v = (a + b + c + d + 2) >> 2;
            else if (ox & 1)
                v = (a + b + 1) >> 1;
            else if (oy & 1)
                v = (a + c + 1) >> 1;
            p.at(0, x, y) = uint8_t(v);
        }
    for (int pl = 1; pl < 3; pl++)
        for (int y = 0; y < p.h / 2; y++)
            for (int x = 0; x < p.w / 2; x++)
                p.at(pl, x, y) = uint8_t((p.at(0, 2 * x, 2 * y) + 37 * pl) & 255);
    return p;
}

// ---- the estimator's tables and context

struct VectorTable {
    std::vector<int16_t> storage;
    int16_t (*base)[2];
    VectorTable(int stride, int rows) : storage(2 * size_t(stride * (rows + 2) + 1), 0)
    {
        base = reinterpret_cast<int16_t (*)[2]>(storage.data()) + stride + 1;
    }
    void fill(int16_t x, int16_t y)
    {
        for (size_t i = 0; i < storage.size(); i += 2) {
            storage[i] = x;
            storage[i + 1] = y;
        }
    }
};

MotionEstSettings default_settings()
{
    MotionEstSettings s{};
    s.mpeg2 = 1;
    s.me_method = ME_EPZS;
    s.mv0_threshold = 256;
    s.mepc = 256;
    return s;
}

struct Estimator {
    int mb_cols, mb_rows, stride;
    VectorTable p_mv, ref_mv, pre_mv, b_forw, b_back, b_bidir_forw, b_bidir_back;
    VectorTable field[3][2][2];  // [P, B forward, B backward][field][reference field]
    std::vector<uint8_t> field_select[3][2];
    std::vector<uint16_t> mb_type, mb_var, mc_mb_var;
    std::vector<uint8_t> mb_mean;
    MotionEstSettings set = default_settings();
    MotionEstPicture pic{};
    MotionEstState c{};
    const DspTable* table = &dsp();
    std::vector<int> stopped;  // stopped_early per macroblock of the last pass

    Estimator(int cols, int rows)
        : mb_cols(cols), mb_rows(rows), stride(cols + 1), p_mv(stride, rows),
          ref_mv(stride, rows), pre_mv(stride, rows), b_forw(stride, rows),
          b_back(stride, rows), b_bidir_forw(stride, rows), b_bidir_back(stride, rows),
          field{{{VectorTable(stride, rows), VectorTable(stride, rows)},
                 {VectorTable(stride, rows), VectorTable(stride, rows)}},
                {{VectorTable(stride, rows), VectorTable(stride, rows)},
                 {VectorTable(stride, rows), VectorTable(stride, rows)}},
                {{VectorTable(stride, rows), VectorTable(stride, rows)},
                 {VectorTable(stride, rows), VectorTable(stride, rows)}}},
          mb_type(size_t(stride) * rows), mb_var(size_t(stride) * rows),
          mc_mb_var(size_t(stride) * rows), mb_mean(size_t(stride) * rows)
    {
        for (auto& d : field_select)
            for (auto& f : d)
                f.assign(size_t(stride) * rows, 0);
        pic.mb_cols = cols;
        pic.mb_rows = rows;
        pic.mb_row_stride = stride;
        pic.linesize = 16 * cols;
        pic.uvlinesize = 8 * cols;
        pic.chroma_v_shift = 1;
        pic.pict_type = ME_PICT_P;
        pic.f_code = 7;
        pic.b_code = 7;
        set_lambda(2 * 118);
        pic.qscale = 2;
        pic.p_mv_table = p_mv.base;
        pic.ref_mv_table = nullptr;
        pic.pre_mv_table = pre_mv.base;
        pic.b_forw_mv_table = b_forw.base;
        pic.b_back_mv_table = b_back.base;
        pic.b_bidir_forw_mv_table = b_bidir_forw.base;
        pic.b_bidir_back_mv_table = b_bidir_back.base;
        for (int f = 0; f < 2; f++) {
            for (int r = 0; r < 2; r++) {
                pic.p_field_mv_table[f][r] = field[0][f][r].base;
                pic.b_field_mv_table[0][f][r] = field[1][f][r].base;
                pic.b_field_mv_table[1][f][r] = field[2][f][r].base;
            }
            pic.p_field_select_table[f] = field_select[0][f].data();
            pic.b_field_select_table[0][f] = field_select[1][f].data();
            pic.b_field_select_table[1][f] = field_select[2][f].data();
        }
        pic.mb_type = mb_type.data();
        pic.mb_var = mb_var.data();
        pic.mc_mb_var = mc_mb_var.data();
        pic.mb_mean = mb_mean.data();
    }
    ~Estimator() { tq_me_context_free(&c); }
    Estimator(const Estimator&) = delete;

    void set_lambda(int lambda)
    {
        pic.lambda = lambda;
        pic.lambda2 = (lambda * lambda + 64) >> 7;
    }
    static void bind(const uint8_t* dst[3], const Picture& p)
    {
        for (int i = 0; i < 3; i++)
            dst[i] = p.plane[i].data();
    }

    int open()
    {
        tq_me_context_free(&c);
        return tq_me_context_init(&c, &set, table, nullptr, nullptr);
    }

    // One P-picture pass over rows [first, end) of src against ref.
    void run_p(const Picture& src, const Picture& ref, int first = 0, int end = -1,
               bool reopen = true)
    {
        if (end < 0)
            end = mb_rows;
        if (reopen) {
            ASSERT_EQ(open(), 0);
        }
        bind(pic.src, src);
        bind(pic.last, ref);
        pic.pict_type = ME_PICT_P;
        ASSERT_EQ(tq_init_me(&c, &pic, first, end), 0);
        stopped.assign(size_t(stride) * mb_rows, -1);
        for (int y = first; y < end; y++)
            for (int x = 0; x < mb_cols; x++) {
                tq_estimate_p_frame_motion(&c, x, y);
                stopped[size_t(y) * stride + x] = c.stopped_early;
            }
    }
    // As in a sequence: the vectors of a first pass are the temporal
    // predictors of the second.
    void run_p_twice(const Picture& src, const Picture& ref)
    {
        run_p(src, ref);
        ref_mv.storage = p_mv.storage;
        pic.ref_mv_table = ref_mv.base;
        run_p(src, ref);
    }
    void run_pre_pass(const Picture& src, const Picture& ref)
    {
        bind(pic.src, src);
        bind(pic.last, ref);
        pic.pict_type = ME_PICT_P;
        ASSERT_EQ(tq_init_me(&c, &pic, 0, mb_rows), 0);
        for (int y = mb_rows - 1; y >= 0; y--)
            for (int x = mb_cols - 1; x >= 0; x--)
                tq_pre_estimate_p_frame_motion(&c, x, y);
    }
    void run_b(const Picture& src, const Picture& past, const Picture& future, int pb, int pp)
    {
        ASSERT_EQ(open(), 0);
        bind(pic.src, src);
        bind(pic.last, past);
        bind(pic.next, future);
        pic.pict_type = ME_PICT_B;
        pic.pb_time = pb;
        pic.pp_time = pp;
        ASSERT_EQ(tq_init_me(&c, &pic, 0, mb_rows), 0);
        for (int y = 0; y < mb_rows; y++)
            for (int x = 0; x < mb_cols; x++)
                tq_estimate_b_frame_motion(&c, x, y);
    }

    int xy(int x, int y) const { return y * stride + x; }
    const int16_t* mv(int x, int y) const { return p_mv.base[xy(x, y)]; }
};

// SAD of a 16x16 block against the half-sample prediction of vector (hx, hy).
int prediction_sad(const Picture& src, const Picture& ref, int mb_x, int mb_y, int hx, int hy)
{
    const int x0 = 16 * mb_x + (hx >> 1), y0 = 16 * mb_y + (hy >> 1);
    int s = 0;
    for (int y = 0; y < 16; y++)
        for (int x = 0; x < 16; x++) {
            const int a = ref.at(0, x0 + x, y0 + y);
            const int b = (hx & 1) ? ref.at(0, x0 + x + 1, y0 + y) : a;
            const int c = (hy & 1) ? ref.at(0, x0 + x, y0 + y + 1) : a;
            const int d = ((hx & 1) && (hy & 1)) ? ref.at(0, x0 + x + 1, y0 + y + 1) : a;
            int p = a;
            if ((hx & 1) && (hy & 1))
                p = (a + b + c + d + 2) >> 2;
            else if (hx & 1)
                p = (a + b + 1) >> 1;
            else if (hy & 1)
                p = (a + c + 1) >> 1;
            s += std::abs(src.at(0, 16 * mb_x + x, 16 * mb_y + y) - p);
        }
    return s;
}

bool block_inside(const Picture& p, int mb_x, int mb_y, int hx, int hy)
{
    const int x0 = 16 * mb_x + (hx >> 1), y0 = 16 * mb_y + (hy >> 1);
    return x0 >= 0 && y0 >= 0 && x0 + 16 + (hx & 1) <= p.w && y0 + 16 + (hy & 1) <= p.h;
}

// Every pattern search class of dia_size.
const int kDiaSizes[] = {0, 1, 2, 4, -1, -3, 258, 514, 770};

// ---- comparison selection and penalties

TEST(MotionEstCmp, TypesOutsideTheTableAreRefusedWithTheMessage)
{
    for (int type : {15, 20, 255, -1}) {
        LogCapture log;
        MeCmpFunc cmp[5] = {};
        EXPECT_EQ(tq_set_cmp(&dsp(), cmp, type, nullptr), -22) << type;
        EXPECT_EQ(count_of(g_log, "internal error in cmp function selection\n"), 5) << type;
        EXPECT_TRUE(cmp[0] && cmp[1]) << "a refused type still leaves a function";
    }
    // The encoder's open sees the refusal.
    LogCapture log;
    Estimator e(2, 2);
    e.set.subcmp = 20;
    EXPECT_EQ(e.open(), -22);
}

TEST(MotionEstCmp, ValidTypesSelectTheirFunctions)
{
    const uint8_t a[16 * 16] = {};
    uint8_t b[16 * 16];
    for (int i = 0; i < 256; i++)
        b[i] = uint8_t(i * 7);
    struct Case {
        int type;
        MeCmpFunc expected;
    } cases[] = {{CMP_SAD, dsp().sad[0]},          {CMP_SSE, dsp().sse[0]},
                 {CMP_SATD, dsp().hadamard8_diff[0]}, {CMP_DCT, dsp().dct_sad[0]},
                 {CMP_VSAD, dsp().vsad[0]},        {CMP_VSSE, dsp().vsse[0]},
                 {CMP_NSSE, dsp().nsse[0]},        {CMP_DCTMAX, dsp().dct_max[0]},
                 {CMP_W53, dsp().w53[0]},          {CMP_W97, dsp().w97[0]},
                 {FF_CMP_DCT264, dsp().dct264_sad[0]},
                 {CMP_SATD | CMP_CHROMA, dsp().hadamard8_diff[0]}};
    for (const Case& k : cases) {
        LogCapture log;
        MeCmpFunc cmp[5] = {};
        EXPECT_EQ(tq_set_cmp(&dsp(), cmp, k.type, nullptr), 0) << k.type;
        EXPECT_EQ(cmp[0], k.expected) << k.type;
        for (MeCmpFunc f : cmp)
            EXPECT_NE(f, nullptr) << k.type;
        EXPECT_TRUE(g_log.empty()) << g_log;
    }
    MeCmpFunc cmp[5] = {};
    EXPECT_EQ(tq_set_cmp(&dsp(), cmp, CMP_ZERO, nullptr), 0);
    EXPECT_EQ(cmp[0](nullptr, a, b, 16, 16), 0);
}

TEST(MotionEstCmp, TypesWithoutAFunctionInTheTableAreRefused)
{
    // Types that need the encoder's quantiser are installed in the table by the
    // encoder; a table without them must not leave a null comparison.
    DspTable t = dsp();
    for (int type : {CMP_PSNR, CMP_BIT, CMP_RD}) {
        LogCapture log;
        MeCmpFunc cmp[5] = {};
        EXPECT_EQ(tq_set_cmp(&t, cmp, type, nullptr), -22) << type;
        EXPECT_GE(count_of(g_log, "internal error in cmp function selection\n"), 1);
        EXPECT_EQ(cmp[0], t.sad[0]);
    }
    t.rd[0] = t.sse[0];
    t.rd[1] = t.sse[1];
    MeCmpFunc cmp[5] = {};
    EXPECT_EQ(tq_set_cmp(&t, cmp, CMP_RD, nullptr), 0);
    EXPECT_EQ(cmp[0], t.sse[0]);
}

TEST(MotionEstCmp, PenaltyFactorsFollowTheComparison)
{
    const int lambda = 1000, lambda2 = (lambda * lambda + 64) >> 7;
    struct Case {
        int type, expected;
    } cases[] = {{CMP_SAD, lambda >> 7},           {CMP_ZERO, lambda >> 7},
                 {CMP_VSAD, lambda >> 7},          {CMP_VSSE, lambda >> 7},
                 {CMP_DCTMAX, lambda >> 7},        {CMP_SSE, lambda2 >> 7},
                 {CMP_PSNR, lambda2 >> 7},         {CMP_RD, lambda2 >> 7},
                 {CMP_NSSE, lambda2 >> 7},         {CMP_SATD, (2 * lambda) >> 7},
                 {CMP_W97, (2 * lambda) >> 7},     {FF_CMP_DCT264, (2 * lambda) >> 7},
                 {CMP_DCT, (3 * lambda) >> 8},     {CMP_W53, (4 * lambda) >> 7},
                 {CMP_BIT, 1},                     {CMP_SATD | CMP_CHROMA, (2 * lambda) >> 7}};
    for (const Case& k : cases)
        EXPECT_EQ(tq_get_penalty_factor(lambda, lambda2, k.type), k.expected) << k.type;

    int l = 1000, l2 = 7812;
    tq_me_scale_lambda(128, &l, &l2);
    EXPECT_EQ(l, 500);
    EXPECT_EQ(l2, 3906);

    // The picture's set-up applies mepc before it derives the factors.
    Estimator e(2, 2);
    Picture p(2, 2);
    Estimator::bind(e.pic.src, p);
    Estimator::bind(e.pic.last, p);
    e.set.mepc = 512;
    e.set.cmp = CMP_SAD;
    e.set.subcmp = CMP_SSE;
    e.set.mbcmp = CMP_SATD;
    e.set_lambda(236);
    ASSERT_EQ(e.open(), 0);
    ASSERT_EQ(tq_init_me(&e.c, &e.pic, 0, 2), 0);
    EXPECT_EQ(e.c.lambda, 472);
    EXPECT_EQ(e.c.penalty_factor, 472 >> 7);
    EXPECT_EQ(e.c.sub_penalty_factor, (((236 * 236 + 64) >> 7) * 2) >> 7);
    EXPECT_EQ(e.c.mb_penalty_factor, (2 * 472) >> 7);
}

TEST(MotionEstCmp, LargeDiamondsLogTheMapSizeNote)
{
    // Information level, so the capture (errors only) sees nothing; the
    // context remembers it said it.
    Estimator e(2, 2);
    e.set.dia_size = 5;
    EXPECT_EQ(e.open(), 0);
    EXPECT_EQ(e.c.map_size_warned, 1);
    e.set.dia_size = -4;
    EXPECT_EQ(e.open(), 0);
    EXPECT_EQ(e.c.map_size_warned, 0);
}

// ---- P-pictures

// Wraps the DSP table's 16x16 SAD to count the comparisons against the
// reference picture (not the intra score's flat block).
int g_sad_calls = 0;
const uint8_t* g_ref_begin = nullptr;
const uint8_t* g_ref_end = nullptr;
int counting_sad(void* ctx, const uint8_t* a, const uint8_t* b, int ls, int h) noexcept
{
    if (b >= g_ref_begin && b < g_ref_end)
        g_sad_calls++;
    return dsp().sad[0](ctx, a, b, ls, h);
}

TEST(MotionEstP, StaticContentStopsEarlyWithZeroVectors)
{
    const World world(400, 300, 1);
    const Picture pic = view_of(world, 8, 6, 0, 0);
    g_ref_begin = pic.plane[0].data();
    g_ref_end = g_ref_begin + pic.plane[0].size();
    DspTable counting = dsp();
    counting.sad[0] = counting_sad;
    Estimator e(8, 6);
    e.table = &counting;
    ASSERT_EQ(e.open(), 0);
    Estimator::bind(e.pic.src, pic);
    Estimator::bind(e.pic.last, pic);
    ASSERT_EQ(tq_init_me(&e.c, &e.pic, 0, 6), 0);
    for (int y = 0; y < 6; y++)
        for (int x = 0; x < 8; x++) {
            g_sad_calls = 0;
            tq_estimate_p_frame_motion(&e.c, x, y);
            const int16_t* v = e.mv(x, y);
            EXPECT_EQ(v[0], 0);
            EXPECT_EQ(v[1], 0);
            EXPECT_EQ(e.mb_type[e.xy(x, y)], CANDIDATE_INTER);
            EXPECT_EQ(e.mc_mb_var[e.xy(x, y)], 0);
            if (y > 0) {
                // One comparison of (0, 0), no pattern search, no half samples.
                EXPECT_EQ(e.c.stopped_early, 1) << x << "," << y;
                EXPECT_EQ(g_sad_calls, 1) << x << "," << y;
            }
        }
    // Static content scores below every intra alternative: the scene-change
    // score only falls.
    EXPECT_LT(e.c.scene_change_score, 0);
    EXPECT_EQ(e.c.mc_var_sum_acc, 0);
}

TEST(MotionEstP, SourceStatisticsOfEachMacroblock)
{
    const World world(400, 300, 2);
    const Picture pic = view_of(world, 4, 3, 0, 0);
    Estimator e(4, 3);
    e.run_p(pic, pic);
    int64_t sum_var = 0;
    for (int y = 0; y < 3; y++)
        for (int x = 0; x < 4; x++) {
            int64_t s = 0, t = 0;
            for (int j = 0; j < 16; j++)
                for (int i = 0; i < 16; i++) {
                    const int v = pic.at(0, 16 * x + i, 16 * y + j);
                    s += v;
                    t += v * v;
                }
            const int64_t varc = t - (s * s) / 256 + 500;
            EXPECT_EQ(e.mb_mean[e.xy(x, y)], (s + 128) >> 8);
            EXPECT_EQ(e.mb_var[e.xy(x, y)], (varc + 128) >> 8);
            sum_var += (varc + 128) >> 8;
        }
    EXPECT_EQ(e.c.var_sum_acc, sum_var);
}

struct MotionCase {
    int vx, vy;  // half samples
};
const MotionCase kMotions[] = {{6, -4}, {-14, 10}, {24, 0}, {5, -3}, {-9, 0}, {1, 1}};

TEST(MotionEstP, KnownMotionIsFoundByEveryPattern)
{
    const World world(600, 400, 3);
    const Picture ref = view_of(world, 10, 8, 0, 0);
    for (const MotionCase& m : kMotions) {
        const Picture cur = view_of(world, 10, 8, m.vx, m.vy);
        for (int dia : kDiaSizes) {
            Estimator e(10, 8);
            e.set.dia_size = dia;
            e.run_p(cur, ref);
            int found = 0, inner = 0;
            for (int y = 0; y < 8; y++)
                for (int x = 0; x < 10; x++) {
                    // The funny and sab patterns cannot leave a start on the
                    // area's border, as (0, 0) is in the first row and column.
                    if (dia < 0 && (x == 0 || y == 0))
                        continue;
                    // Half samples are refined only off the area's border.
                    if (!block_inside(ref, x, y, m.vx - 2, m.vy - 2) ||
                        !block_inside(ref, x, y, m.vx + 2, m.vy + 2))
                        continue;
                    inner++;
                    const int16_t* v = e.mv(x, y);
                    found += v[0] == m.vx && v[1] == m.vy;
                }
            // EPZS may miss on the first macroblocks of the search, before the
            // predictors carry the motion; a few at most.
            EXPECT_GE(found, inner - 3) << "motion " << m.vx << "," << m.vy << " dia " << dia;
        }
    }
}

TEST(MotionEstP, EveryComparisonFindsAKnownMotion)
{
    const World world(600, 400, 33);
    const Picture ref = view_of(world, 8, 6, 0, 0);
    // Whole luma samples, even: the chroma moves by whole samples too.
    const Picture cur = view_of(world, 8, 6, 8, -4);
    for (int type : {CMP_SSE, CMP_SATD, CMP_DCT, CMP_NSSE, CMP_W53, CMP_W97, CMP_DCTMAX,
                     FF_CMP_DCT264, CMP_SAD | CMP_CHROMA, CMP_SATD | CMP_CHROMA}) {
        Estimator e(8, 6);
        e.set.cmp = e.set.subcmp = e.set.mbcmp = type;
        e.run_p_twice(cur, ref);
        int found = 0;
        for (int y = 1; y < 5; y++)
            for (int x = 1; x < 7; x++)
                found += e.mv(x, y)[0] == 8 && e.mv(x, y)[1] == -4;
        EXPECT_GE(found, 22) << "cmp " << type;  // of 24
    }
}

TEST(MotionEstP, FoundVectorScoresBestAmongItsNeighbours)
{
    World world(600, 400, 4, 8, 12);  // coarser noise: the optimum is not exact
    const Picture ref = view_of(world, 8, 6, 0, 0);
    const Picture cur = view_of(world, 8, 6, 7, -5);
    for (int dia : {0, 2, 514}) {
        Estimator e(8, 6);
        e.set.dia_size = dia;
        e.set_lambda(100);  // penalty factor 0: the score is the SAD
        e.run_p(cur, ref);
        for (int y = 1; y < 5; y++)
            for (int x = 1; x < 7; x++) {
                const int16_t* v = e.mv(x, y);
                const int best = prediction_sad(cur, ref, x, y, v[0], v[1]);
                for (int dy = -1; dy <= 1; dy++)
                    for (int dx = -1; dx <= 1; dx++)
                        if (block_inside(ref, x, y, v[0] + dx, v[1] + dy)) {
                            EXPECT_LE(best, prediction_sad(cur, ref, x, y, v[0] + dx, v[1] + dy))
                                << x << "," << y << " dia " << dia;
                        }
            }
    }
}

// The exhaustive reference: the lowest half-sample SAD over the search area.
int exhaustive_best_sad(const Picture& cur, const Picture& ref, int mb_x, int mb_y, int range)
{
    int best = INT_MAX;
    for (int hy = -2 * range; hy <= 2 * range; hy++)
        for (int hx = -2 * range; hx <= 2 * range; hx++)
            if (block_inside(ref, mb_x, mb_y, hx, hy))
                best = std::min(best, prediction_sad(cur, ref, mb_x, mb_y, hx, hy));
    return best;
}

TEST(MotionEstP, EpzsComesCloseToTheExhaustiveOptimum)
{
    // A translation with noise that differs between the pictures: no exact
    // match, but one clear optimum per macroblock.
    const World world(600, 400, 5, 12, 4);
    const Picture ref = view_of(world, 6, 5, 0, 0);
    Picture cur = view_of(world, 6, 5, 9, -4);
    std::mt19937 rng(5);
    for (auto& v : cur.plane[0])
        v = uint8_t(std::clamp(int(v) + int(rng() % 11) - 5, 0, 255));
    for (int dia : {0, 2, -1, -3, 258, 514, 770}) {
        Estimator e(6, 5);
        e.set.dia_size = dia;
        e.set_lambda(100);  // penalty factor 0: the score is the SAD
        e.set.me_range = 2 * 12;
        e.run_p(cur, ref);
        int64_t epzs = 0, optimum = 0;
        for (int y = 1; y < 5; y++)
            for (int x = 1; x < 5; x++) {
                const int16_t* v = e.mv(x, y);
                epzs += prediction_sad(cur, ref, x, y, v[0], v[1]);
                optimum += exhaustive_best_sad(cur, ref, x, y, 12);
            }
        EXPECT_LE(epzs, optimum + optimum / 100) << "dia " << dia;  // within 1%
    }
}

TEST(MotionEstP, MeRangeLimitsEveryVector)
{
    const World world(600, 400, 6);
    const Picture ref = view_of(world, 10, 8, 0, 0);
    const Picture cur = view_of(world, 10, 8, 48, -40);  // 24 and 20 samples away
    for (int dia : kDiaSizes) {
        Estimator e(10, 8);
        e.set.dia_size = dia;
        e.set.me_range = 32;
        e.set.last_pred = 2;
        e.ref_mv.fill(48, -40);
        e.pic.ref_mv_table = e.ref_mv.base;
        e.run_p(cur, ref);
        for (int y = 0; y < 8; y++)
            for (int x = 0; x < 10; x++) {
                const int16_t* v = e.mv(x, y);
                EXPECT_LE(std::abs(v[0]), 32) << "dia " << dia;
                EXPECT_LE(std::abs(v[1]), 32) << "dia " << dia;
            }
    }
}

TEST(MotionEstP, NoVectorPointsOutsideThePicture)
{
    // The content moves so that the best match of the edge macroblocks lies
    // outside; predictors from the previous picture point outside too.
    const World world(600, 400, 7);
    const Picture ref = view_of(world, 5, 4, 0, 0);
    for (const MotionCase& m : {MotionCase{-21, -17}, MotionCase{21, 17}}) {
        const Picture cur = view_of(world, 5, 4, m.vx, m.vy);
        for (int dia : kDiaSizes)
            for (int mbd : {0, 1}) {
                Estimator e(5, 4);
                e.set.dia_size = dia;
                e.set.mbd = mbd;
                e.set.last_pred = 3;
                e.ref_mv.fill(int16_t(m.vx * 3), int16_t(m.vy * 3));
                e.pic.ref_mv_table = e.ref_mv.base;
                e.run_p(cur, ref);
                for (int y = 0; y < 4; y++)
                    for (int x = 0; x < 5; x++) {
                        const int16_t* v = e.mv(x, y);
                        EXPECT_TRUE(block_inside(ref, x, y, v[0], v[1]))
                            << x << "," << y << " -> " << v[0] << "," << v[1] << " dia " << dia;
                    }
                // The top-left macroblock's area starts at the picture's corner.
                e.c.mb_x = 0;
                tq_estimate_p_frame_motion(&e.c, 0, 0);
                EXPECT_EQ(e.c.xmin, 0);
                EXPECT_EQ(e.c.ymin, 0);
            }
    }
}

TEST(MotionEstP, BorderVectorIsNotRefined)
{
    // A single macroblock column: the area is x = 0 only, so the best vector
    // lies on its border and the refinement returns it doubled.
    const World world(600, 400, 8);
    const Picture ref = view_of(world, 1, 4, 0, 0);
    const Picture cur = view_of(world, 1, 4, 3, 0);
    Estimator e(1, 4);
    e.run_p(cur, ref);
    for (int y = 0; y < 4; y++) {
        EXPECT_EQ(e.mv(0, y)[0], 0);
        EXPECT_EQ(e.mv(0, y)[1] & 1, 0);
    }
}

// The sum over the picture of the prediction error of the chosen vectors,
// by a measure of the DSP table.
int64_t prediction_error(const Estimator& e, const Picture& cur, const Picture& ref,
                         MeCmpFunc f)
{
    int64_t sum = 0;
    for (int y = 0; y < e.mb_rows; y++)
        for (int x = 0; x < e.mb_cols; x++) {
            const int16_t* v = e.mv(x, y);
            std::vector<uint8_t> block(16 * 16), src(16 * 16);
            for (int j = 0; j < 16; j++)
                for (int i = 0; i < 16; i++) {
                    src[j * 16 + i] = cur.at(0, 16 * x + i, 16 * y + j);
                    const int hx = v[0], hy = v[1];
                    const int x0 = 16 * x + (hx >> 1) + i, y0 = 16 * y + (hy >> 1) + j;
                    const int a = ref.at(0, x0, y0);
                    const int b = (hx & 1) ? ref.at(0, x0 + 1, y0) : a;
                    const int c = (hy & 1) ? ref.at(0, x0, y0 + 1) : a;
                    const int d = ((hx & 1) && (hy & 1)) ? ref.at(0, x0 + 1, y0 + 1) : a;
                    int p = a;
                    if ((hx & 1) && (hy & 1))
                        p = (a + b + c + d + 2) >> 2;
                    else if (hx & 1)
                        p = (a + b + 1) >> 1;
                    else if (hy & 1)
                        p = (a + c + 1) >> 1;
                    block[j * 16 + i] = uint8_t(p);
                }
            sum += f(nullptr, src.data(), block.data(), 16, 16);
        }
    return sum;
}

// A moving object on a still, textured background, with sensor-like noise
// that changes between the pictures.
std::pair<Picture, Picture> object_scene(unsigned seed)
{
    const World bg(600, 400, seed, 6, 4);
    const World obj(600, 400, seed + 100, 5, 8);
    Picture ref = view_of(bg, 12, 9, 0, 0), cur = view_of(bg, 12, 9, 0, 0);
    std::mt19937 rng(seed);
    for (int y = 0; y < ref.h; y++)
        for (int x = 0; x < ref.w; x++) {
            // The object: a disc moving by (13, -7) half samples... in full
            // samples (6, -3) with a half-sample remainder.
            const bool in_ref = std::hypot(x - 80.0, y - 70.0) < 40;
            const bool in_cur = std::hypot(x - 86.0, y - 67.0) < 40;
            if (in_ref)
                ref.at(0, x, y) = obj.at(x + 100, y + 100);
            if (in_cur)
                cur.at(0, x, y) = uint8_t((obj.at(x + 94, y + 103) + obj.at(x + 95, y + 103) + 1) >> 1);
            cur.at(0, x, y) = uint8_t(std::clamp(int(cur.at(0, x, y)) + int(rng() % 7) - 3, 0, 255));
        }
    return {cur, ref};
}

// Moving content as a sequence shows it: textured translations with noise that
// changes between the pictures, and moving objects on still backgrounds.
std::vector<std::pair<Picture, Picture>> moving_scenes()
{
    std::vector<std::pair<Picture, Picture>> out;
    const MotionCase moves[] = {{13, -7}, {-9, 5}, {7, 11}, {16, -3}};
    unsigned seed = 30;
    for (const MotionCase& m : moves) {
        const World w(700, 500, seed++, 10, 6);
        Picture cur = view_of(w, 12, 9, m.vx, m.vy);
        std::mt19937 rng(seed);
        for (auto& v : cur.plane[0])
            v = uint8_t(std::clamp(int(v) + int(rng() % 9) - 4, 0, 255));
        out.emplace_back(cur, view_of(w, 12, 9, 0, 0));
    }
    out.push_back(object_scene(40));
    out.push_back(object_scene(41));
    return out;
}

TEST(MotionEstP, LargerDiamondsNeverLoseOnMovingContent)
{
    const auto scenes = moving_scenes();
    auto total_sad = [&](int dia) {
        int64_t t = 0;
        for (const auto& [cur, ref] : scenes) {
            Estimator e(12, 9);
            e.set.dia_size = dia;
            e.run_p_twice(cur, ref);
            t += prediction_error(e, cur, ref, dsp().sad[0]);
        }
        return t;
    };
    const int64_t small = total_sad(0);
    int64_t previous = small;
    for (int dia : {2, 3, 4, 6}) {
        const int64_t t = total_sad(dia);
        EXPECT_LE(t, previous) << "dia " << dia;
        previous = t;
    }
    for (int dia : {258, 260, 514, 516, 770, 784})
        EXPECT_LE(total_sad(dia), small) << "dia " << dia;
}

TEST(MotionEstP, BetterComparisonsNeverLoseByTheirOwnMeasure)
{
    // sse, satd and dct search for the vector whose error codes best by their
    // measure; a SAD search must not beat them at it.
    const auto scenes = moving_scenes();
    auto total = [&](int type, MeCmpFunc measure) {
        int64_t t = 0;
        for (const auto& [cur, ref] : scenes) {
            Estimator e(12, 9);
            e.set.cmp = e.set.subcmp = e.set.mbcmp = type;
            e.run_p_twice(cur, ref);
            t += prediction_error(e, cur, ref, measure);
        }
        return t;
    };
    const struct {
        int type;
        MeCmpFunc measure;
    } cases[] = {{CMP_SSE, dsp().sse[0]},
                 {CMP_SATD, dsp().hadamard8_diff[0]},
                 {CMP_DCT, dsp().dct_sad[0]}};
    for (const auto& k : cases)
        EXPECT_LE(total(k.type, k.measure), total(CMP_SAD, k.measure)) << k.type;
}

TEST(MotionEstP, SadOnlyRefinementMatchesTheGeneralOne)
{
    const auto [cur, ref] = object_scene(13);
    Estimator fast(12, 9), general(12, 9);
    fast.run_p(cur, ref);
    ASSERT_EQ(fast.c.general_subpel, 0);
    ASSERT_EQ(general.open(), 0);
    general.c.general_subpel = 1;
    general.run_p(cur, ref, 0, -1, false);
    EXPECT_EQ(fast.p_mv.storage, general.p_mv.storage);
    EXPECT_EQ(fast.mb_type, general.mb_type);
}

TEST(MotionEstP, MapGenerationWrapGivesTheSameVectors)
{
    // 2^10 searches wrap the map generation; a stale key must never pass for
    // a scored vector afterwards.
    const auto [cur, ref] = object_scene(14);
    Estimator once(12, 9), many(12, 9);
    once.run_p(cur, ref);
    ASSERT_EQ(many.open(), 0);
    for (int i = 0; i < 12; i++) {  // 12 * 108 searches
        many.p_mv.fill(0, 0);
        many.run_p(cur, ref, 0, -1, false);
        EXPECT_EQ(many.p_mv.storage, once.p_mv.storage) << "pass " << i;
    }
}

TEST(MotionEstP, IntraWhenNothingMatches)
{
    // A flat source against a textured reference: intra is cheaper.
    const World world(600, 400, 15);
    const Picture ref = view_of(world, 4, 3, 0, 0);
    Picture flat(4, 3);
    Estimator e(4, 3);
    e.run_p(flat, ref);
    for (int y = 0; y < 3; y++)
        for (int x = 0; x < 4; x++)
            EXPECT_EQ(e.mb_type[e.xy(x, y)], CANDIDATE_INTRA);
    EXPECT_GT(e.c.scene_change_score, 0);

    // With mbd 1 the decision is left to the macroblock loop.
    Estimator d(4, 3);
    d.set.mbd = 1;
    d.run_p(flat, ref);
    for (int y = 0; y < 3; y++)
        for (int x = 0; x < 4; x++)
            EXPECT_TRUE(d.mb_type[d.xy(x, y)] & CANDIDATE_INTRA);
}

TEST(MotionEstP, Mv0FlagAddsTheSkipCandidate)
{
    const World world(600, 400, 16);
    const Picture ref = view_of(world, 6, 4, 0, 0);
    const Picture cur = view_of(world, 6, 4, 6, 2);
    Estimator e(6, 4);
    e.set.mbd = 1;
    e.set.flags = CODEC_FLAG_MV0;
    e.run_p(cur, ref);
    int skipped = 0;
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 6; x++) {
            const uint16_t t = e.mb_type[e.xy(x, y)];
            EXPECT_TRUE(t & CANDIDATE_INTER);
            if (e.mv(x, y)[0] || e.mv(x, y)[1])
                skipped += (t & CANDIDATE_SKIPPED) != 0;
            else
                EXPECT_FALSE(t & CANDIDATE_SKIPPED);
        }
    EXPECT_GT(skipped, 0);
}

TEST(MotionEstP, LastPredictorsNearTheEdgesStayInTheTable)
{
    // Hostile previous-picture vectors and a window larger than the picture:
    // every read stays inside the exactly sized table, every vector inside the
    // picture.
    const World world(600, 400, 17);
    const Picture ref = view_of(world, 2, 2, 0, 0);
    const Picture cur = view_of(world, 2, 2, 4, 4);
    for (int16_t v : {int16_t(-32768), int16_t(32767), int16_t(1000)}) {
        Estimator e(2, 2);
        e.set.last_pred = 40;
        e.ref_mv.fill(v, int16_t(-v / 3));
        e.p_mv.fill(v, v);  // left and top predictors as garbage, too
        e.pic.ref_mv_table = e.ref_mv.base;
        e.run_p(cur, ref);
        for (int y = 0; y < 2; y++)
            for (int x = 0; x < 2; x++)
                EXPECT_TRUE(block_inside(ref, x, y, e.mv(x, y)[0], e.mv(x, y)[1]));
    }
}

TEST(MotionEstP, PrePassFeedsTheMainPass)
{
    const World world(600, 400, 18);
    const Picture ref = view_of(world, 8, 6, 0, 0);
    const Picture cur = view_of(world, 8, 6, 14, -8);
    Estimator e(8, 6);
    e.set.pre_dia_size = 2;
    ASSERT_EQ(e.open(), 0);
    e.run_pre_pass(cur, ref);
    // The pre-pass finds full-sample vectors, doubled, from the bottom up.
    int found = 0, inner = 0;
    for (int y = 0; y < 5; y++)
        for (int x = 0; x < 7; x++) {
            if (!block_inside(ref, x, y, 14, -8))
                continue;
            inner++;
            found += e.pre_mv.base[e.xy(x, y)][0] == 14 && e.pre_mv.base[e.xy(x, y)][1] == -8;
        }
    EXPECT_GE(found, inner - 2);
    e.pic.ref_mv_table = e.pre_mv.base;
    e.run_p(cur, ref, 0, -1, false);
    for (int y = 1; y < 6; y++)
        for (int x = 0; x < 7; x++) {
            EXPECT_EQ(e.mv(x, y)[0], 14) << x << "," << y;
            EXPECT_EQ(e.mv(x, y)[1], -8) << x << "," << y;
        }
}

TEST(MotionEstP, ThreadRowsDependOnlyOnTheirOwnRows)
{
    // The second half of the rows estimated alone, with garbage in the first
    // half's vectors, gives what it gives after the first half ran.
    const auto [cur, ref] = object_scene(19);
    Estimator a(12, 9), b(12, 9);
    a.run_p(cur, ref, 0, 4);
    a.run_p(cur, ref, 4, 9);
    b.p_mv.fill(300, -200);
    b.run_p(cur, ref, 4, 9);
    for (int y = 4; y < 9; y++)
        for (int x = 0; x < 12; x++) {
            EXPECT_EQ(a.mv(x, y)[0], b.mv(x, y)[0]);
            EXPECT_EQ(a.mv(x, y)[1], b.mv(x, y)[1]);
        }
}

TEST(MotionEstP, SliceThreadsShareOnlyThePictureView)
{
    // Two threads with a context each over disjoint rows of one picture give
    // what the same row ranges give one after the other.
    const auto [cur, ref] = object_scene(34);
    Estimator seq(12, 9);
    seq.run_p(cur, ref, 0, 5);
    seq.run_p(cur, ref, 5, 9);

    Estimator par(12, 9);
    Estimator::bind(par.pic.src, cur);
    Estimator::bind(par.pic.last, ref);
    MotionEstState ctx[2] = {};
    for (auto& c : ctx)
        ASSERT_EQ(tq_me_context_init(&c, &par.set, &dsp(), nullptr, nullptr), 0);
    const int ranges[2][2] = {{0, 5}, {5, 9}};
    std::thread threads[2];
    int status[2] = {-1, -1};
    for (int t = 0; t < 2; t++)
        threads[t] = std::thread([&, t] {
            status[t] = tq_init_me(&ctx[t], &par.pic, ranges[t][0], ranges[t][1]);
            for (int y = ranges[t][0]; y < ranges[t][1] && status[t] == 0; y++)
                for (int x = 0; x < 12; x++)
                    tq_estimate_p_frame_motion(&ctx[t], x, y);
        });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(status[0], 0);
    EXPECT_EQ(status[1], 0);
    EXPECT_EQ(par.p_mv.storage, seq.p_mv.storage);
    EXPECT_EQ(par.mb_type, seq.mb_type);
    EXPECT_EQ(par.mc_mb_var, seq.mc_mb_var);
    for (auto& c : ctx)
        tq_me_context_free(&c);
}

// ---- f_code choice and long vectors

TEST(MotionEstFcode, OneLongVectorKeepsFcodeOneAndBecomesIntra)
{
    // 396 macroblocks (352x288); every vector fits f_code 1 but one needs 3:
    // score[1] = 2772 - 170 = 2602 beats score[3] = 1980.
    Estimator e(22, 18);
    Picture p(22, 18);
    Estimator::bind(e.pic.src, p);
    Estimator::bind(e.pic.last, p);
    ASSERT_EQ(e.open(), 0);
    ASSERT_EQ(tq_init_me(&e.c, &e.pic, 0, 18), 0);
    for (int y = 0; y < 18; y++)
        for (int x = 0; x < 22; x++) {
            const int xy = e.xy(x, y);
            e.mb_type[xy] = CANDIDATE_INTER;
            e.p_mv.base[xy][0] = int16_t((x % 5) - 2);
            e.p_mv.base[xy][1] = int16_t(15 - (y % 3));
            e.mb_var[xy] = 100;
            e.mc_mb_var[xy] = 10;
        }
    const int odd = e.xy(7, 9);
    e.p_mv.base[odd][0] = 40;  // f_code 3 holds -64..63
    EXPECT_EQ(tq_get_best_fcode(&e.c, e.p_mv.base, CANDIDATE_INTER), 1);
    tq_fix_long_mvs(&e.c, nullptr, 0, e.p_mv.base, 1, CANDIDATE_INTER, 0);
    EXPECT_EQ(e.mb_type[odd], CANDIDATE_INTRA);
    EXPECT_EQ(e.p_mv.base[odd][0], 0);
    EXPECT_EQ(e.p_mv.base[odd][1], 0);
    for (int y = 0; y < 18; y++)
        for (int x = 0; x < 22; x++)
            if (e.xy(x, y) != odd) {
                EXPECT_EQ(e.mb_type[e.xy(x, y)], CANDIDATE_INTER);
            }

    // Truncating (B-pictures) clips instead; a vector the macroblock's own
    // variance does not favour counts only in B-pictures.
    e.p_mv.base[odd][0] = 40;
    e.p_mv.base[odd][1] = -70;
    e.mb_type[odd] = CANDIDATE_INTER;
    tq_fix_long_mvs(&e.c, nullptr, 0, e.p_mv.base, 2, CANDIDATE_INTER, 1);
    EXPECT_EQ(e.p_mv.base[odd][0], 31);
    EXPECT_EQ(e.p_mv.base[odd][1], -32);
    EXPECT_EQ(e.mb_type[odd], CANDIDATE_INTER);
}

TEST(MotionEstFcode, FcodeFollowsTheVectorsThatCount)
{
    Estimator e(4, 4);
    Picture p(4, 4);
    Estimator::bind(e.pic.src, p);
    Estimator::bind(e.pic.last, p);
    ASSERT_EQ(e.open(), 0);
    ASSERT_EQ(tq_init_me(&e.c, &e.pic, 0, 4), 0);
    struct Case {
        int16_t v;
        bool counted;  // mc variance below the variance
        int me_range, strict, expected;
    } cases[] = {
        {100, true, 0, 0, 4},      // 100 needs f_code 4 (-128..127)
        {100, false, 0, 0, 1},     // not counted in a P-picture
        {300, true, 0, 0, 1},      // beyond 256 (MPEG-2, strict >= 0): ignored
        {300, true, 0, -1, 6},     // unless strict is below 0
        {100, true, 64, 0, 1},     // beyond me_range: ignored
        {-16, true, 0, 0, 1},      {-17, true, 0, 0, 2},
    };
    for (const Case& k : cases) {
        e.c.set.me_range = k.me_range;
        e.c.set.strict = k.strict;
        for (int y = 0; y < 4; y++)
            for (int x = 0; x < 4; x++) {
                const int xy = e.xy(x, y);
                e.mb_type[xy] = CANDIDATE_INTER;
                e.p_mv.base[xy][0] = k.v;
                e.p_mv.base[xy][1] = 0;
                e.mb_var[xy] = 50;
                e.mc_mb_var[xy] = k.counted ? 10 : 60;
            }
        EXPECT_EQ(tq_get_best_fcode(&e.c, e.p_mv.base, CANDIDATE_INTER), k.expected) << k.v;
        // Macroblocks without the bit do not vote.
        EXPECT_EQ(tq_get_best_fcode(&e.c, e.p_mv.base, CANDIDATE_INTER_I), 1);
    }
    e.c.set.me_method = ME_ZERO;
    EXPECT_EQ(tq_get_best_fcode(&e.c, e.p_mv.base, CANDIDATE_INTER), 1);
}

TEST(MotionEstFcode, FieldVectorsHaveHalfTheVerticalRange)
{
    Estimator e(2, 1);
    Picture p(2, 1);
    Estimator::bind(e.pic.src, p);
    Estimator::bind(e.pic.last, p);
    ASSERT_EQ(e.open(), 0);
    ASSERT_EQ(tq_init_me(&e.c, &e.pic, 0, 1), 0);
    std::vector<uint8_t> select(e.stride, 0);
    select[1] = 1;
    for (int x = 0; x < 2; x++) {
        e.mb_type[x] = CANDIDATE_INTER_I;
        e.p_mv.base[x][0] = 0;
        e.p_mv.base[x][1] = 10;  // f_code 1: vertical field range -8..7
    }
    tq_fix_long_mvs(&e.c, select.data(), 0, e.p_mv.base, 1, CANDIDATE_INTER_I, 0);
    EXPECT_EQ(e.mb_type[0], CANDIDATE_INTRA);   // its select is 0: fixed
    EXPECT_EQ(e.mb_type[1], CANDIDATE_INTER_I);  // select 1: another call's
    EXPECT_EQ(e.p_mv.base[1][1], 10);
}

// ---- B-pictures

// Two independent textures averaged: neither reference alone predicts it.
Picture average_of(const Picture& a, const Picture& b)
{
    Picture p(a.mb_cols, a.mb_rows);
    for (int pl = 0; pl < 3; pl++)
        for (size_t i = 0; i < p.plane[pl].size(); i++)
            p.plane[pl][i] = uint8_t((a.plane[pl][i] + b.plane[pl][i] + 1) >> 1);
    return p;
}

TEST(MotionEstB, ForwardAndBackwardMotionAreFound)
{
    // past at 0, this picture at v, the future one at 2v; the future P-picture's
    // vectors (2v) are the temporal predictors, scaled by the distances.
    const World world(600, 400, 20);
    const int vx = 8, vy = -6;
    const Picture past = view_of(world, 8, 6, 0, 0);
    const Picture cur = view_of(world, 8, 6, vx, vy);
    const Picture future = view_of(world, 8, 6, 2 * vx, 2 * vy);
    for (int mbd : {0, 1}) {
        Estimator e(8, 6);
        e.set.mbd = mbd;
        e.ref_mv.fill(2 * vx, 2 * vy);
        e.pic.ref_mv_table = e.ref_mv.base;
        e.run_b(cur, past, future, 1, 2);
        for (int y = 1; y < 5; y++)
            for (int x = 1; x < 7; x++) {
                const int xy = e.xy(x, y);
                EXPECT_EQ(e.b_forw.base[xy][0], vx);
                EXPECT_EQ(e.b_forw.base[xy][1], vy);
                EXPECT_EQ(e.b_back.base[xy][0], -vx);
                EXPECT_EQ(e.b_back.base[xy][1], -vy);
                EXPECT_EQ(e.b_bidir_forw.base[xy][0], vx);
                EXPECT_EQ(e.b_bidir_back.base[xy][1], -vy);
                const uint16_t t = e.mb_type[xy];
                if (mbd == 0) {
                    EXPECT_TRUE(t == CANDIDATE_FORWARD || t == CANDIDATE_BACKWARD ||
                                t == CANDIDATE_BIDIR)
                        << t;
                } else {
                    EXPECT_EQ(t, CANDIDATE_FORWARD | CANDIDATE_BACKWARD | CANDIDATE_BIDIR);
                }
            }
    }
}

TEST(MotionEstB, BidirectionalWinsOnAnAverageAndRefinementHelps)
{
    const World wa(600, 400, 21), wb(600, 400, 22);
    const int fx = 6, fy = 4, bx = -8, by = 2;
    const Picture past = view_of(wa, 8, 6, 0, 0);
    const Picture future = view_of(wb, 8, 6, 0, 0);
    const Picture cur = average_of(view_of(wa, 8, 6, fx, fy), view_of(wb, 8, 6, bx, by));
    int64_t unrefined = 0;
    for (int refine : {0, 1, 2, 3, 4}) {
        Estimator e(8, 6);
        e.set.bidir_refine = refine;
        e.run_b(cur, past, future, 1, 2);
        int bidir = 0, exact = 0, inner = 0;
        for (int y = 1; y < 5; y++)
            for (int x = 1; x < 7; x++) {
                const int xy = e.xy(x, y);
                inner++;
                bidir += e.mb_type[xy] == CANDIDATE_BIDIR;
                exact += e.b_bidir_forw.base[xy][0] == fx && e.b_bidir_forw.base[xy][1] == fy &&
                         e.b_bidir_back.base[xy][0] == bx && e.b_bidir_back.base[xy][1] == by;
            }
        // The separate searches find neither vector exactly; the refinement
        // moves most pairs onto both, and never to a worse score.
        EXPECT_GE(bidir, inner - 2) << "refine " << refine;
        if (refine == 0) {
            unrefined = e.c.mc_var_sum_acc;
        } else {
            EXPECT_GT(exact, inner / 2) << "refine " << refine;
            EXPECT_LT(e.c.mc_var_sum_acc, unrefined) << "refine " << refine;
        }
    }
}

TEST(MotionEstB, NoDistanceBetweenTheReferencesIsHarmless)
{
    // pp = 0 would divide the temporal scale by zero.
    const World world(600, 400, 23);
    const Picture past = view_of(world, 4, 3, 0, 0);
    const Picture cur = view_of(world, 4, 3, 4, 2);
    Estimator e(4, 3);
    e.ref_mv.fill(30000, -30000);
    e.pic.ref_mv_table = e.ref_mv.base;
    for (int pp : {0, -3}) {
        e.run_b(cur, past, past, 5, pp);
        for (int y = 0; y < 3; y++)
            for (int x = 0; x < 4; x++) {
                EXPECT_TRUE(block_inside(past, x, y, e.b_forw.base[e.xy(x, y)][0],
                                         e.b_forw.base[e.xy(x, y)][1]));
                EXPECT_TRUE(block_inside(past, x, y, e.b_back.base[e.xy(x, y)][0],
                                         e.b_back.base[e.xy(x, y)][1]));
            }
    }
}

// ---- interlaced pictures

// A frame whose top field is `top` and bottom field `bottom` (each seen
// through its first 8 * rows lines).
Picture interleave(const Picture& top, const Picture& bottom)
{
    Picture p(top.mb_cols, top.mb_rows);
    for (int pl = 0; pl < 3; pl++) {
        const int w = pl ? p.w / 2 : p.w, h = pl ? p.h / 2 : p.h;
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++)
                p.at(pl, x, y) = (y & 1) ? bottom.at(pl, x, y / 2) : top.at(pl, x, y / 2);
    }
    return p;
}

TEST(MotionEstField, FieldVectorsWinOnFieldsThatMoveApart)
{
    // The two fields move in opposite directions: no frame vector predicts
    // both, a field vector per field does (vertical in field lines).
    const World wa(600, 400, 24), wb(600, 400, 25);
    const Picture ref = interleave(view_of(wa, 8, 6, 0, 0), view_of(wb, 8, 6, 0, 0));
    const Picture cur = interleave(view_of(wa, 8, 6, 10, 2), view_of(wb, 8, 6, -6, -2));
    for (int mbd : {0, 1}) {
        Estimator e(8, 6);
        e.set.flags = CODEC_FLAG_ILME;
        e.set.mbd = mbd;
        e.run_p(cur, ref);
        int fields = 0, inner = 0;
        for (int y = 1; y < 5; y++)
            for (int x = 1; x < 7; x++) {
                const int xy = e.xy(x, y);
                inner++;
                if (mbd == 0)
                    fields += e.mb_type[xy] == CANDIDATE_INTER_I;
                else
                    fields += (e.mb_type[xy] & CANDIDATE_INTER_I) != 0;
                // Each field takes its own parity, and its own motion.
                EXPECT_EQ(e.field_select[0][0][xy], 0);
                EXPECT_EQ(e.field_select[0][1][xy], 1);
                EXPECT_EQ(e.field[0][0][0].base[xy][0], 10);
                EXPECT_EQ(e.field[0][0][0].base[xy][1], 2);
                EXPECT_EQ(e.field[0][1][1].base[xy][0], -6);
                EXPECT_EQ(e.field[0][1][1].base[xy][1], -2);
            }
        EXPECT_EQ(fields, inner) << "mbd " << mbd;
    }
}

TEST(MotionEstField, FrameVectorsWinOnProgressiveContent)
{
    const World world(600, 400, 26);
    const Picture ref = view_of(world, 8, 6, 0, 0);
    const Picture cur = view_of(world, 8, 6, 9, -5);
    Estimator e(8, 6);
    e.set.flags = CODEC_FLAG_ILME;
    e.run_p(cur, ref);
    for (int y = 1; y < 5; y++)
        for (int x = 1; x < 7; x++) {
            EXPECT_EQ(e.mb_type[e.xy(x, y)], CANDIDATE_INTER);
            EXPECT_EQ(e.mv(x, y)[0], 9);
            EXPECT_EQ(e.mv(x, y)[1], -5);
        }
}

TEST(MotionEstField, BPicturesSearchFieldsInBothDirections)
{
    const World wa(600, 400, 27), wb(600, 400, 28);
    const Picture past = interleave(view_of(wa, 6, 4, 0, 0), view_of(wb, 6, 4, 0, 0));
    const Picture cur = interleave(view_of(wa, 6, 4, 8, 0), view_of(wb, 6, 4, -8, 0));
    const Picture future = interleave(view_of(wa, 6, 4, 16, 0), view_of(wb, 6, 4, -16, 0));
    Estimator e(6, 4);
    e.set.flags = CODEC_FLAG_ILME;
    e.run_b(cur, past, future, 1, 2);
    for (int y = 1; y < 3; y++)
        for (int x = 1; x < 5; x++) {
            const int xy = e.xy(x, y);
            EXPECT_TRUE(e.mb_type[xy] == CANDIDATE_FORWARD_I ||
                        e.mb_type[xy] == CANDIDATE_BACKWARD_I)
                << e.mb_type[xy];
            EXPECT_EQ(e.field[1][0][0].base[xy][0], 8);    // forward, top field
            EXPECT_EQ(e.field[2][1][1].base[xy][0], 8);    // backward, bottom field
        }
}

// ---- supplied vectors (me_threshold)

TEST(MotionEstInput, SuppliedVectorsBelowTheThresholdAreUsed)
{
    const World world(600, 400, 29);
    const Picture ref = view_of(world, 6, 4, 0, 0);
    const Picture cur = view_of(world, 6, 4, 10, -6);
    Estimator e(6, 4);
    VectorTable supplied(e.stride, 4);
    std::vector<uint16_t> types(size_t(e.stride) * 4, CANDIDATE_INTER);
    e.set.me_threshold = 4;
    e.pic.input.mb_type = types.data();
    e.pic.input.mv[0] = supplied.base;

    // A wrong vector predicts badly: the macroblocks are searched.
    supplied.fill(4, 4);
    e.run_p(cur, ref);
    EXPECT_EQ(e.mv(3, 2)[0], 10);
    EXPECT_EQ(e.mv(3, 2)[1], -6);

    // A good one is taken as it is, without a search, on every macroblock
    // whose prediction it is (the others are searched).
    supplied.fill(10, -6);
    supplied.base[e.xy(1, 1)][0] = 11;  // a fair vector off by half a sample
    e.p_mv.fill(0, 0);
    e.set.me_threshold = 300;
    e.run_p(cur, ref);
    EXPECT_EQ(e.mv(1, 1)[0], 11);
    EXPECT_EQ(e.mv(3, 2)[0], 10);
    EXPECT_EQ(e.mb_type[e.xy(3, 2)], CANDIDATE_INTER);
    EXPECT_EQ(e.mc_mb_var[e.xy(3, 2)], 0);
}

TEST(MotionEstInput, TypesThatDoNotFitAreReportedAndSearched)
{
    const World world(600, 400, 30);
    const Picture ref = view_of(world, 3, 2, 0, 0);
    const Picture cur = view_of(world, 3, 2, 4, 2);
    struct Case {
        uint16_t type;
        int flags;
        const char* message;
    } cases[] = {
        {CANDIDATE_BACKWARD, 0, "backward motion vector in P frame\n"},
        {CANDIDATE_BIDIR, 0, "backward motion vector in P frame\n"},
        {CANDIDATE_INTER_I, 0,
         "Interlaced macroblock selected but interlaced motion estimation disabled\n"},
        {CANDIDATE_INTER4V, 0, "4MV macroblock selected but 4MV encoding disabled\n"},
    };
    for (const Case& k : cases) {
        LogCapture log;
        Estimator e(3, 2);
        VectorTable supplied(e.stride, 2);
        supplied.fill(4, 2);
        std::vector<uint16_t> types(size_t(e.stride) * 2, k.type);
        e.set.me_threshold = 1000;
        e.set.flags = k.flags;
        e.pic.input.mb_type = types.data();
        e.pic.input.mv[0] = supplied.base;
        e.pic.input.mv[1] = supplied.base;
        e.run_p(cur, ref);
        EXPECT_EQ(count_of(g_log, k.message), 6) << k.message;
        EXPECT_TRUE(e.mb_type[e.xy(1, 1)] & (CANDIDATE_INTER | CANDIDATE_INTRA));
    }
}

TEST(MotionEstInput, SuppliedBidirectionalPairInABPicture)
{
    const World wa(600, 400, 31), wb(600, 400, 32);
    const Picture past = view_of(wa, 6, 4, 0, 0);
    const Picture future = view_of(wb, 6, 4, 0, 0);
    const Picture cur = average_of(view_of(wa, 6, 4, 6, 4), view_of(wb, 6, 4, -8, 2));
    Estimator e(6, 4);
    VectorTable fwd(e.stride, 4), bwd(e.stride, 4);
    fwd.fill(6, 4);
    bwd.fill(-8, 2);
    std::vector<uint16_t> types(size_t(e.stride) * 4, CANDIDATE_BIDIR);
    e.set.me_threshold = 20;
    e.pic.input.mb_type = types.data();
    e.pic.input.mv[0] = fwd.base;
    e.pic.input.mv[1] = bwd.base;
    e.run_b(cur, past, future, 1, 2);
    for (int y = 1; y < 3; y++)
        for (int x = 1; x < 5; x++) {
            const int xy = e.xy(x, y);
            EXPECT_EQ(e.mb_type[xy], CANDIDATE_BIDIR);
            EXPECT_EQ(e.b_bidir_forw.base[xy][0], 6);
            EXPECT_EQ(e.b_bidir_back.base[xy][0], -8);
        }
}

}  // namespace

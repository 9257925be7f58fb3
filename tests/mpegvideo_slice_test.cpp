// A slice context works without a decoder: set up on a shared state filled by hand, as the
// encoder's stages and their tests do, it reconstructs a motion-compensated macroblock.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

#include "codec/mpegvideo.h"
#include "codec/mpegvideo_slice.h"
#include "codec/pixfmt.h"
#include "codec/sonvid.h"

namespace {

// Runs macroblock reconstruction on a slice context with no decoder behind it. A hand-built state
// owns a random reference picture and a blank current one, and its constructor wires their planes
// into the shared state. The first test binds a slice context to that state, sets position and
// vector case by case, reconstructs into the current planes and compares them with a separate
// half-sample interpolator. The second test checks the slice context's own lifetime: free before
// init, after init and again after free.
struct CtxFree {
    void operator()(SonvidContext* c) const { sonvid_free_context(c); }
};
// The release call and the delete are separate steps because the release call also serves contexts
// on the stack, as in the last test; the buffers must go first, while the object still exists.
struct SliceFree {
    void operator()(MpegSliceContext* sc) const {
        tq_slice_context_free(sc);
        delete sc;
    }
};

// A 32x32 4:2:0 picture pair, planes with room around them, and the state that points at
// them: only what macroblock reconstruction reads.
struct HandMadeState {
    static constexpr int W = 32, H = 32, LS = 64, UVLS = 32;
    std::unique_ptr<SonvidContext, CtxFree> avctx{sonvid_alloc_context2(CODEC_TYPE_VIDEO)};
    std::unique_ptr<MpegVideoState> s = std::make_unique<MpegVideoState>();
    MpegPicture ref{}, cur{};
    // These vectors own the samples that ref.data and cur.data point at, so they may be refilled
    // in place but not resized once the constructor has run.
    std::vector<uint8_t> ref_planes[3], cur_planes[3];
    std::vector<int8_t> qscale_table = std::vector<int8_t>(16, 0);
    std::vector<uint8_t> skip_ages = std::vector<uint8_t>(16, 0);

    HandMadeState() {
        // The fixed seed repeats the same samples on each run, and noise makes a block fetched
        // from a wrong position show up as a mismatch.
        std::mt19937 rng(7);
        for (int p = 0; p < 3; p++) {
            const int ls = p ? UVLS : LS, h = p ? H / 2 : H;
            ref_planes[p].resize(size_t(ls) * h);
            for (uint8_t& v : ref_planes[p])
                v = uint8_t(rng());
            cur_planes[p].assign(size_t(ls) * h, 0);
            ref.data[p] = ref_planes[p].data();
            cur.data[p] = cur_planes[p].data();
            ref.linesize[p] = cur.linesize[p] = ls;
        }
        cur.mb_qscale = qscale_table.data();
        cur.reference = 3;
        cur.age = 1;
        s->avctx = avctx.get();
        s->width = W;
        s->height = H;
        s->mb_cols = W / 16;
        s->mb_rows = H / 16;
        // One entry more than the macroblocks in a row: with 2 columns the stride is 3, so
        // macroblock (1, 1) has table index 4.
        s->mb_row_stride = s->mb_cols + 1;
        s->readable_width = W;
        s->readable_height = H;
        s->chroma_x_shift = s->chroma_y_shift = 1;
        s->linesize = LS;
        s->uvlinesize = UVLS;
        s->picture_structure = PICT_FRAME;
        s->pict_type = PICT_TYPE_P;
        s->mb_skip_table = skip_ages.data();
        s->last_picture_entry = &ref;
        dsputil_init(&s->dsp, avctx.get());
        // Comes after the fields of cur are filled, since the current picture is set up from them
        // here.
        copy_picture(&s->current_picture, &cur);
    }
};

// Half-sample interpolation with upward rounding, read straight from the plane.
int predicted(const uint8_t* plane, int ls, int x2, int y2) {
    // The shift rounds down and the low bit picks the half position: for macroblock 1 and vector
    // -3, the first luma column is 2 * 16 - 3 = 29, so x is 14 and samples 14 and 15 are averaged.
    const int x = x2 >> 1, y = y2 >> 1;
    auto at = [&](int dx, int dy) { return int(plane[(y + dy) * ls + x + dx]); };
    if ((x2 & 1) && (y2 & 1))
        return (at(0, 0) + at(1, 0) + at(0, 1) + at(1, 1) + 2) >> 2;
    if (x2 & 1)
        return (at(0, 0) + at(1, 0) + 1) >> 1;
    if (y2 & 1)
        return (at(0, 0) + at(0, 1) + 1) >> 1;
    // Full positions read no neighbour, which matters at the border, where the next sample lies
    // outside the picture.
    return at(0, 0);
}

TEST(MpegSliceContext, ReconstructsAForwardPredictedMacroblockWithoutADecoder) {
    HandMadeState h;
    // Declared after the state so that it is destroyed first, while the state it points at is
    // still alive.
    std::unique_ptr<MpegSliceContext, SliceFree> sc(new MpegSliceContext{});
    ASSERT_EQ(tq_slice_context_init(sc.get(), h.s.get(), HandMadeState::W), 0);
    EXPECT_EQ(sc->s, h.s.get());
    ASSERT_NE(sc->block, nullptr);

    struct Case {
        int mb_x, mb_y, mx, my;  // vector in half samples
        bool inside;
    };
    // Limits follow from the 32-sample width: from macroblock 0, vector 32 puts the last column at
    // (30 + 32) / 2 = 31, which fits, while 33 also needs column 32.
    const Case cases[] = {
        {1, 1, 0, 0, true},    {0, 0, 1, 0, true},     {0, 0, 0, 1, true},
        {0, 0, 1, 1, true},    {1, 1, -3, -5, true},   {1, 1, -32, -32, true},
        {0, 0, 31, 31, true},  {0, 1, 7, -29, true},   {0, 0, 32, 0, true},
        // A block that needs one sample past an edge: no prediction at all.
        {1, 1, 1, 0, false},   {0, 1, 0, 1, false},    {1, 0, -34, 0, false},
        {0, 0, 33, 0, false},
    };
    for (const Case& c : cases) {
        // Cases share the planes, so a refill keeps an earlier result from passing as this one;
        // 0xA5 surviving shows that nothing was written.
        for (auto& p : h.cur_planes)
            std::fill(p.begin(), p.end(), uint8_t(0xA5));
        sc->mb_x = c.mb_x;
        sc->mb_y = c.mb_y;
        // Needs mb_x and mb_y set beforehand, and the additions below must follow it, as they
        // advance the pointers it sets.
        tq_init_block_index(sc.get());  // one macroblock left, as the slice loop expects
        sc->dest[0] += 16;
        sc->dest[1] += 8;
        sc->dest[2] += 8;
        sc->qscale = 5;
        sc->is_intra_mb = 0;
        sc->mb_was_skipped = 0;
        sc->pred_dirs = PRED_FORWARD;
        sc->vector_layout = MV_LAYOUT_16X16;
        sc->mb_vectors[0][0][0] = c.mx;
        sc->mb_vectors[0][0][1] = c.my;
        // No block has coefficients, so the output must equal the bare prediction.
        std::fill(std::begin(sc->last_coef_pos), std::end(sc->last_coef_pos), -1);
        MPV_decode_mb(sc.get(), sc->block);

        EXPECT_EQ(h.qscale_table[c.mb_y * h.s->mb_row_stride + c.mb_x], 5);
        for (int p = 0; p < 3; p++) {
            const int size = p ? 8 : 16, ls = p ? HandMadeState::UVLS : HandMadeState::LS;
            // Chroma takes the luma vector halved, truncated toward zero.
            const int vx = p ? c.mx / 2 : c.mx, vy = p ? c.my / 2 : c.my;
            for (int y = 0; y < size; y++)
                for (int x = 0; x < size; x++) {
                    const int px = c.mb_x * size + x, py = c.mb_y * size + y;
                    // An outside vector leaves chroma untouched too, even where chroma alone would
                    // fit: luma vector 1 halves to 0.
                    const int want = c.inside ? predicted(h.ref_planes[p].data(), ls,
                                                          2 * px + vx, 2 * py + vy)
                                              : 0xA5;
                    ASSERT_EQ(h.cur_planes[p][size_t(py) * ls + px], want)
                        << "plane " << p << " vector " << c.mx << "," << c.my << " at " << x
                        << "," << y;
                }
        }
    }
}

TEST(MpegSliceContext, FreeLeavesAZeroedContextAndMayBeRepeated) {
    MpegSliceContext sc{};
    tq_slice_context_free(&sc);  // never initialised
    ASSERT_EQ(tq_slice_context_init(&sc, nullptr, 720), 0);
    EXPECT_NE(sc.edge_emu_buffer, nullptr);
    EXPECT_NE(sc.scratchpad, nullptr);
    tq_slice_context_free(&sc);
    EXPECT_EQ(sc.blocks, nullptr);
    EXPECT_EQ(sc.block, nullptr);
    EXPECT_EQ(sc.edge_emu_buffer, nullptr);
    tq_slice_context_free(&sc);
}

}  // namespace

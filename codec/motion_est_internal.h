#pragma once
// Helpers shared by the motion estimation files: block scores at full- and
// half-sample vectors, and the clipping of predictors read from vector tables.
#include <algorithm>
#include <cstdint>

#include "codec/motion_est.h"

namespace me_detail {

inline int clip(int v, int lo, int hi) noexcept { return std::min(std::max(v, lo), hi); }

inline int mid_pred(int a, int b, int c) noexcept
{
    return std::max(std::min(a, b), std::min(std::max(a, b), c));
}

// A table vector in half samples scaled by scale / 65536 (to full samples).
inline int scale_mv(int v, int scale) noexcept
{
    return int((int64_t(v) * scale + 32768) >> 16);
}

// The chroma of a luma half-sample vector (hx, hy) against the block at the
// chroma planes of src and ref, for a 16-wide block of h lines.
inline int chroma_score(MotionEstState* c, MeCmpFunc f, int hx, int hy, int src_index,
                        int ref_index, int h) noexcept
{
    const int vshift = c->pic->chroma_v_shift;
    const int cmx = hx / 2;                       // truncated toward zero, as MPEG does
    const int cmy = vshift ? hy / 2 : hy;
    const int ch = h >> vshift;
    const int sel = (cmx & 1) | ((cmy & 1) << 1);
    const int offset = (cmx >> 1) + (cmy >> 1) * c->uvstride;
    uint8_t* tmp = c->scratch_chroma;
    int d = 0;
    for (int plane = 1; plane < 3; plane++) {
        const uint8_t* r = c->ref[ref_index][plane] + offset;
        if (sel) {
            c->dsp->put_pixels_tab[1][sel](tmp, r, c->uvstride, ch);
            r = tmp;
        }
        d += f(c->cmp_ctx, c->src[src_index][plane], r, c->uvstride, ch);
    }
    return d;
}

// The score of half-sample vector (hx, hy) with comparison f (size 0 = 16 wide,
// 1 = 8 wide) and the flags of its use.
inline int score_half(MotionEstState* c, const MeCmpFunc* f, int flags, int hx, int hy,
                      int src_index, int ref_index, int size, int h) noexcept
{
    const uint8_t* r = c->ref[ref_index][0] + (hx >> 1) + (hy >> 1) * c->stride;
    const int sel = (hx & 1) | ((hy & 1) << 1);
    if (sel) {
        c->dsp->put_pixels_tab[size][sel](c->scratch, r, c->stride, h);
        r = c->scratch;
    }
    int d = f[size](c->cmp_ctx, c->src[src_index][0], r, c->stride, h);
    if ((flags & ME_FLAG_CHROMA) && size == 0)
        d += chroma_score(c, f[1], hx, hy, src_index, ref_index, h);
    return d;
}

// The cost of a vector difference in the current cost row.
inline int mv_bits(const MotionEstState* c, int hx, int hy) noexcept
{
    return c->mv_penalty[hx - c->pred_x] + c->mv_penalty[hy - c->pred_y];
}

// Reads a table vector and limits it to the search area (half samples).
inline void clipped_vector(const MotionEstState* c, const int16_t v[2], int out[2]) noexcept
{
    out[0] = clip(v[0], 2 * c->xmin, 2 * c->xmax);
    out[1] = clip(v[1], 2 * c->ymin, 2 * c->ymax);
}

// The interlaced search of a macroblock against the fields of reference
// ref_index (0 past, 2 future): both fields of the macroblock, each against both
// reference fields, the vectors into mv_tables[field][reference field] and the
// better reference field into field_select[field]. Returns the candidate's
// score (fields and vector costs), or INT_MAX when the fields cannot be searched.
int interlaced_search(MotionEstState* c, int ref_index, int16_t (*const mv_tables[2][2])[2],
                      uint8_t* const field_select[2], int f_code) noexcept;

// Starts a macroblock: position, strides, cost row of f_code, search area and
// block origins; clears stopped_early.
void begin_macroblock(MotionEstState* c, int mb_x, int mb_y, int f_code) noexcept;
void set_block_origins(MotionEstState* c) noexcept;

int isqrt(int64_t v) noexcept;
// Adds a macroblock's part to the scene-change score: its inter cost against
// its intra cost, both as square roots of variances.
void update_scene_change(MotionEstState* c, int vard, int varc) noexcept;

// With me_threshold: takes the supplied type and vectors of the current
// macroblock when their motion-compensated variance is below the threshold
// (the vectors, type and variance are then stored). varc is the source's
// (P-pictures: the scene-change score is updated with it). False when the
// macroblock is to be searched.
bool use_input_motion(MotionEstState* c, int varc) noexcept;

// Sets the search area of the current macroblock for blocks of `rows` lines
// per macroblock row (16 for frames, 8 for fields).
void set_search_area(MotionEstState* c, int rows) noexcept;

}  // namespace me_detail

// codec/motion_est_bframe.cpp: the B-picture macroblock (forward, backward and
// bidirectional with its refinement) and the field search of interlaced
// pictures, for both picture types.
#include <climits>
#include <cstring>

#include "codec/motion_est.h"
#include "codec/motion_est_internal.h"
#include "codec/mpeg12enc_tables.h"
#include "codec/sonvid.h"

using namespace me_detail;

namespace {

// Predictors of the current macroblock from a vector table of this picture.
MvPredictors table_predictors(const MotionEstState* c, const int16_t (*mv)[2]) noexcept
{
    const MotionEstPicture& pic = *c->pic;
    const int stride = pic.mb_row_stride;
    const int mb_xy = c->mb_y * stride + c->mb_x;
    MvPredictors P{};
    // Neighbours that do not exist leave their predictor at zero. Every vector read is clipped to
    // the search area held in c, so that area must be set for the block shape before this runs.
    if (c->mb_x > 0)
        clipped_vector(c, mv[mb_xy - 1], P.v[PRED_LEFT]);
    if (c->mb_y != c->first_row) {
        clipped_vector(c, mv[mb_xy - stride], P.v[PRED_TOP]);
        // In the last column the top-right predictor stays zero but still enters the median: left
        // 6, top 4 and the missing 0 give 4.
        if (c->mb_x + 1 < pic.mb_cols)
            clipped_vector(c, mv[mb_xy - stride + 1], P.v[PRED_TOPRIGHT]);
        for (int k = 0; k < 2; k++)
            P.v[PRED_MEDIAN][k] =
                mid_pred(P.v[PRED_LEFT][k], P.v[PRED_TOP][k], P.v[PRED_TOPRIGHT][k]);
    }
    return P;
}

// The temporal predictor scale of a B-picture: a reference vector spans pp,
// this picture's vector `span`; table vectors are in half samples.
int temporal_scale(int span, int pp) noexcept
{
    if (pp <= 0)
        return 0;  // no distance between the references: no temporal predictor
    // The doubled divisor turns half samples into full ones. With pb 1 and pp 3 the forward scale
    // is 65536 / 6 = 10922, so scale_mv takes a reference vector of 12 half samples to 2 full
    // samples. The backward span of -2 gives -21845 and a result of -4.
    const int64_t scale = (int64_t(span) << 16) / (int64_t(pp) << 1);
    // Limited to 256 either way in 16.16 form, so that scale_mv's result for a 16-bit vector still
    // fits an int.
    return int(std::min<int64_t>(std::max<int64_t>(scale, -(int64_t(1) << 24)),
                                 int64_t(1) << 24));
}

// One direction of a B-picture macroblock: search, refinement and the mbcmp
// score; the vector into mv_table.
int estimate_one_direction(MotionEstState* c, int16_t (*mv_table)[2], int ref_index,
                           int f_code, int scale, int mv[2]) noexcept
{
    const MotionEstPicture& pic = *c->pic;
    const int mb_xy = c->mb_y * pic.mb_row_stride + c->mb_x;
    // The row pointer is moved to the middle of the row because mv_bits indexes it with signed
    // differences. Each direction has its own f_code, so the row is chosen again here.
    c->mv_penalty = c->tables->mv_cost[f_code] + MV_TABLE_RANGE;
    // Cleared for each direction: an early stop left over from the forward search would make the
    // backward one skip its half-sample refinement.
    c->stopped_early = 0;
    const MvPredictors P = table_predictors(c, mv_table);
    c->pred_x = P.v[PRED_LEFT][0];
    c->pred_y = P.v[PRED_LEFT][1];
    int mx = 0, my = 0, dmin = 0;
    if (c->set.me_method == ME_EPZS || c->set.me_method == ME_X1) {
        dmin = tq_epzs_motion_search(c, &mx, &my, P, 0, ref_index, pic.ref_mv_table, scale, 0,
                                     16);
    } else {
        // Other methods keep the zero vector. The flag makes the half-sample step return at once
        // and also skips the rescoring below.
        c->stopped_early = 1;
    }
    dmin = tq_hpel_motion_search(c, &mx, &my, dmin, 0, ref_index, 0, 16);
    // The refinement scored with subcmp. Scoring again with mbcmp puts the forward, backward and
    // bidirectional results on one scale before they are compared.
    if (c->set.subcmp != c->set.mbcmp && !c->stopped_early)
        dmin = tq_get_mb_score(c, mx, my, 0, ref_index, 0, 16, 1);
    // The stored half-sample vector becomes the left and top predictor of later macroblocks, while
    // the copy in mv is the starting point of the bidirectional candidate.
    mv_table[mb_xy][0] = int16_t(mx);
    mv_table[mb_xy][1] = int16_t(my);
    mv[0] = mx;
    mv[1] = my;
    return dmin;
}

// The prediction of the half-sample vector v from reference ref_index, put
// into (avg = 0) or averaged with (avg = 1) the second scratch block.
void predict_into_scratch(MotionEstState* c, const int v[2], int ref_index, bool avg,
                          bool chroma) noexcept
{
    const DspTable& dsp = *c->dsp;
    // Bit 0 selects horizontal and bit 1 vertical interpolation; the shifts below round down, so
    // the half sample is always added to the right or below. For (5, -3) the block starts at (2,
    // -2) and sel is 3, which is position (2.5, -1.5).
    const int sel = (v[0] & 1) | ((v[1] & 1) << 1);
    const uint8_t* r = c->ref[ref_index][0] + (v[0] >> 1) + (v[1] >> 1) * c->stride;
    (avg ? dsp.avg_pixels_tab : dsp.put_pixels_tab)[0][sel](c->scratch2, r, c->stride, 16);
    if (!chroma)
        return;
    const int vshift = c->pic->chroma_v_shift;
    // Division truncates toward zero here, unlike the shifts. A luma -3 becomes -1, that is offset
    // -1 plus a half sample. The vertical part is halved only if chroma has fewer lines than luma.
    const int cmx = v[0] / 2, cmy = vshift ? v[1] / 2 : v[1];
    const int csel = (cmx & 1) | ((cmy & 1) << 1);
    const int offset = (cmx >> 1) + (cmy >> 1) * c->uvstride;
    const int ch = 16 >> vshift;
    for (int p = 1; p < 3; p++) {
        // The second chroma plane starts 16 lines below the first, which leaves room for the 16
        // lines used when chroma is not reduced vertically. bidir_score reads it back with the
        // same offset.
        uint8_t* dst = c->scratch2_chroma + (p - 1) * 16 * c->uvstride;
        (avg ? dsp.avg_pixels_tab : dsp.put_pixels_tab)[1][csel](
            dst, c->ref[ref_index][p] + offset, c->uvstride, ch);
    }
}

// mbcmp of the average of the two predictions, with the vector costs of both
// against the left neighbour's bidirectional vectors.
int bidir_score(MotionEstState* c, const int f[2], const int b[2], const int pred_f[2],
                const int pred_b[2]) noexcept
{
    const MotionEstPicture& pic = *c->pic;
    const bool chroma = c->mb_flags & ME_FLAG_CHROMA;
    // The order matters: the forward prediction overwrites the scratch block, and only then can
    // the backward one be averaged into it.
    predict_into_scratch(c, f, 0, false, chroma);
    predict_into_scratch(c, b, 2, true, chroma);
    int d = c->mb_cmp[0](c->cmp_ctx, c->src[0][0], c->scratch2, c->stride, 16);
    if (chroma) {
        const int ch = 16 >> pic.chroma_v_shift;
        for (int p = 1; p < 3; p++)
            d += c->mb_cmp[1](c->cmp_ctx, c->src[0][p],
                              c->scratch2_chroma + (p - 1) * 16 * c->uvstride, c->uvstride, ch);
    }
    // Each vector is costed in the row of its own f_code. Unlike tq_get_mb_score, zero vectors pay
    // their cost here too.
    const uint8_t* fp = c->tables->mv_cost[pic.f_code] + MV_TABLE_RANGE;
    const uint8_t* bp = c->tables->mv_cost[pic.b_code] + MV_TABLE_RANGE;
    return d + (fp[f[0] - pred_f[0]] + fp[f[1] - pred_f[1]] + bp[b[0] - pred_b[0]] +
                bp[b[1] - pred_b[1]]) *
                   c->mb_penalty_factor;
}

// Varies the four components by one half sample: level n tries every change of
// at most n components, each combination once, until none improves.
int bidir_refine(MotionEstState* c, int f[2], int b[2], const int pred_f[2],
                 const int pred_b[2], int score) noexcept
{
    const int level = std::min(c->set.bidir_refine, 4);
    int deltas[80][4];
    int count = 0;
    // The digits of i in base 3, less one, are the four changes. i = 40 has the digits 1111 and is
    // the unchanged vector, skipped below; i = 41 moves only the first component by +1. Level 1
    // keeps 8 changes, level 2 keeps 32, level 3 keeps 64 and level 4 all 80.
    for (int i = 0; i < 81; i++) {
        const int d[4] = {i % 3 - 1, i / 3 % 3 - 1, i / 9 % 3 - 1, i / 27 - 1};
        const int changed = (d[0] != 0) + (d[1] != 0) + (d[2] != 0) + (d[3] != 0);
        if (changed == 0 || changed > level)
            continue;
        std::memcpy(deltas[count++], d, sizeof(d));
    }
    // Offsets from the start are kept modulo 8 for each component, so a vector 8 half samples away
    // from a tried one counts as tried. This bounds the walk to 4096 entries.
    uint8_t visited[8 * 8 * 8 * 8] = {};
    const int start[4] = {f[0], f[1], b[0], b[1]};
    auto key = [&](const int v[4]) {
        return ((v[0] - start[0]) & 7) << 9 | ((v[1] - start[1]) & 7) << 6 |
               ((v[2] - start[2]) & 7) << 3 | ((v[3] - start[3]) & 7);
    };
    int best[4] = {f[0], f[1], b[0], b[1]};
    visited[key(best)] = 1;
    const int lo_x = 2 * c->xmin, hi_x = 2 * c->xmax, lo_y = 2 * c->ymin, hi_y = 2 * c->ymax;
    for (bool improved = true; improved;) {
        improved = false;
        // The centre stays fixed during a pass even when best changes, so a pass picks the best of
        // all neighbours of one point. The next pass starts from that winner.
        const int centre[4] = {best[0], best[1], best[2], best[3]};
        for (int i = 0; i < count; i++) {
            const int v[4] = {centre[0] + deltas[i][0], centre[1] + deltas[i][1],
                              centre[2] + deltas[i][2], centre[3] + deltas[i][3]};
            // Both vectors must stay within the area, as the prediction reads the reference
            // without any check of its own.
            if (v[0] < lo_x || v[0] > hi_x || v[2] < lo_x || v[2] > hi_x || v[1] < lo_y ||
                v[1] > hi_y || v[3] < lo_y || v[3] > hi_y)
                continue;
            uint8_t& seen = visited[key(v)];
            if (seen)
                continue;
            seen = 1;
            const int d = bidir_score(c, v, v + 2, pred_f, pred_b);
            if (d < score) {
                score = d;
                std::memcpy(best, v, sizeof(best));
                improved = true;
            }
        }
    }
    f[0] = best[0];
    f[1] = best[1];
    b[0] = best[2];
    b[1] = best[3];
    return score;
}

}  // namespace

namespace me_detail {

// Field lines are reached by doubling the strides, with src[field] and ref[ref_index + select] as
// the block origins. The strides, area and early-stop flag are put back at the end, but the cost
// row and pred_x/pred_y are left as the last search set them.
int interlaced_search(MotionEstState* c, int ref_index, int16_t (*const mv_tables[2][2])[2],
                      uint8_t* const field_select[2], int f_code) noexcept
{
    const MotionEstPicture& pic = *c->pic;
    const int mb_xy = c->mb_y * pic.mb_row_stride + c->mb_x;
    const int saved_stopped = c->stopped_early;
    const int saved_area[4] = {c->xmin, c->xmax, c->ymin, c->ymax};
    c->stride = 2 * pic.linesize;
    c->uvstride = 2 * pic.uvlinesize;
    c->mv_penalty = c->tables->mv_cost[f_code] + MV_TABLE_RANGE;
    // Must come after the frame area is saved and before table_predictors, which clips the
    // neighbours' vectors to the field area.
    set_search_area(c, 8);

    int64_t sum = 0;
    for (int field = 0; field < 2; field++) {
        int best = INT_MAX, best_select = 0;
        for (int select = 0; select < 2; select++) {
            int16_t (*mv)[2] = mv_tables[field][select];
            c->stopped_early = 0;
            // Each pairing of field and reference field predicts from its own table, so vectors of
            // different field distances are not mixed.
            const MvPredictors P = table_predictors(c, mv);
            c->pred_x = P.v[PRED_LEFT][0];
            c->pred_y = P.v[PRED_LEFT][1];
            int mx = 0, my = 0;
            int d = tq_epzs_motion_search(c, &mx, &my, P, field, ref_index + select, nullptr, 0,
                                          0, 8);
            d = tq_hpel_motion_search(c, &mx, &my, d, field, ref_index + select, 0, 8);
            if (c->set.subcmp != c->set.mbcmp && !c->stopped_early)
                d = tq_get_mb_score(c, mx, my, field, ref_index + select, 0, 8, 1);
            // The vector is stored even if this reference field loses, since the next macroblocks
            // read it as a predictor.
            mv[mb_xy][0] = int16_t(mx);
            mv[mb_xy][1] = int16_t(my);
            // On equal scores the first reference field, select 0, is kept.
            if (d < best) {
                best = d;
                best_select = select;
            }
        }
        field_select[field][mb_xy] = uint8_t(best_select);
        sum += best;
    }

    c->stride = pic.linesize;
    c->uvstride = pic.uvlinesize;
    c->xmin = saved_area[0];
    c->xmax = saved_area[1];
    c->ymin = saved_area[2];
    c->ymax = saved_area[3];
    c->stopped_early = saved_stopped;
    // Kept below INT_MAX because the caller takes that value to mean that no field search was
    // made.
    return int(std::min<int64_t>(sum, INT_MAX - 1));
}

}  // namespace me_detail

// Builds up to five candidates for the macroblock, writes all their vectors to the picture's
// tables, and then stores either the cheapest type or the whole set. The searches share state in
// c, so the set-up below has to precede them.
void tq_estimate_b_frame_motion(MotionEstState* c, int mb_x, int mb_y) noexcept
{
    const MotionEstPicture& pic = *c->pic;
    const int stride = pic.mb_row_stride;
    const int mb_xy = mb_y * stride + mb_x;
    begin_macroblock(c, mb_x, mb_y, pic.f_code);
    // The searcher copies these when it is built, so they have to be set before the first search.
    c->search_cmp = c->me_cmp;
    c->search_flags = c->cmp_flags;
    c->search_penalty_factor = c->penalty_factor;
    c->dia_size = c->set.dia_size;
    if (use_input_motion(c, 0))
        return;

    const int pb = pic.pb_time, pp = pic.pp_time;
    int fwd[2], bwd[2];
    // Fixed extra costs rank the frame types: three penalty units for forward, two for backward
    // and one for bidirectional. With a factor of 4 they add 12, 8 and 4.
    const int fmin = estimate_one_direction(c, pic.b_forw_mv_table, 0, pic.f_code,
                                            temporal_scale(pb, pp), fwd) +
                     3 * c->mb_penalty_factor;
    const int bmin = estimate_one_direction(c, pic.b_back_mv_table, 2, pic.b_code,
                                            temporal_scale(pb - pp, pp), bwd) +
                     2 * c->mb_penalty_factor;

    // Bidirectional: both vectors, costed against the left neighbour's pair.
    int pred_f[2] = {0, 0}, pred_b[2] = {0, 0};
    // The pair is predicted from the bidirectional tables, which may differ from the one-direction
    // tables after refinement. In column 0 both predictors are zero.
    if (mb_x > 0) {
        clipped_vector(c, pic.b_bidir_forw_mv_table[mb_xy - 1], pred_f);
        clipped_vector(c, pic.b_bidir_back_mv_table[mb_xy - 1], pred_b);
    }
    int dmin = bidir_score(c, fwd, bwd, pred_f, pred_b);
    // Refinement changes fwd and bwd in place. The one-direction tables were filled earlier, so
    // the forward and backward candidates keep the vectors they were scored with.
    if (c->set.bidir_refine > 0)
        dmin = bidir_refine(c, fwd, bwd, pred_f, pred_b, dmin);
    dmin += c->mb_penalty_factor;
    pic.b_bidir_forw_mv_table[mb_xy][0] = int16_t(fwd[0]);
    pic.b_bidir_forw_mv_table[mb_xy][1] = int16_t(fwd[1]);
    pic.b_bidir_back_mv_table[mb_xy][0] = int16_t(bwd[0]);
    pic.b_bidir_back_mv_table[mb_xy][1] = int16_t(bwd[1]);

    int fimin = INT_MAX, bimin = INT_MAX;
    // Field search needs all eight vector tables and all four selection tables; if one is missing,
    // both field scores stay at INT_MAX and cannot win.
    const bool ilme = (c->set.flags & CODEC_FLAG_ILME) && pic.b_field_mv_table[0][0][0] &&
                      pic.b_field_mv_table[0][0][1] && pic.b_field_mv_table[0][1][0] &&
                      pic.b_field_mv_table[0][1][1] && pic.b_field_mv_table[1][0][0] &&
                      pic.b_field_mv_table[1][0][1] && pic.b_field_mv_table[1][1][0] &&
                      pic.b_field_mv_table[1][1][1] && pic.b_field_select_table[0][0] &&
                      pic.b_field_select_table[0][1] && pic.b_field_select_table[1][0] &&
                      pic.b_field_select_table[1][1];
    if (ilme) {
        fimin = interlaced_search(c, 0, pic.b_field_mv_table[0], pic.b_field_select_table[0],
                                  pic.f_code);
        bimin = interlaced_search(c, 2, pic.b_field_mv_table[1], pic.b_field_select_table[1],
                                  pic.b_code);
    }

    int score = fmin;
    uint16_t type = CANDIDATE_FORWARD;
    // With mbd 0 a single type is stored and ties go to the one tested first. Otherwise every
    // candidate that was searched is flagged in the type, and the score serves only for the
    // variance below.
    if (c->set.mbd == 0) {
        if (bmin < score) {
            score = bmin;
            type = CANDIDATE_BACKWARD;
        }
        if (dmin < score) {
            score = dmin;
            type = CANDIDATE_BIDIR;
        }
        if (fimin < score) {
            score = fimin;
            type = CANDIDATE_FORWARD_I;
        }
        if (bimin < score) {
            score = bimin;
            type = CANDIDATE_BACKWARD_I;
        }
    } else {
        type = CANDIDATE_FORWARD | CANDIDATE_BACKWARD | CANDIDATE_BIDIR;
        score = std::min(std::min(fmin, bmin), dmin);
        if (fimin < INT_MAX)
            type |= CANDIDATE_FORWARD_I;
        if (bimin < INT_MAX)
            type |= CANDIDATE_BACKWARD_I;
        score = std::min(std::min(score, fimin), bimin);
    }
    // Squares the score per sample of a 256-sample block: 1024, or 4 per sample, gives 16. The
    // product needs 64 bits for large scores, and the result is capped to fit the 16-bit table.
    const int64_t var = (int64_t(score) * score + 32768) >> 16;
    const int mc_var = int(std::min<int64_t>(var, 65535));
    pic.mc_mb_var[mb_xy] = uint16_t(mc_var);
    c->mc_var_sum_acc += mc_var;
    pic.mb_type[mb_xy] = type;
}

// codec/motion_est_input.cpp: macroblock types and vectors supplied with an input
// picture (me_threshold), used in place of a search where they predict well.
#include <climits>

#include "codec/motion_est.h"
#include "codec/motion_est_internal.h"
#include "codec/sonvid.h"
#include "util/log.h"

using namespace me_detail;

namespace {

// Supplied types with one of these bits always go to the search; without CODEC_FLAG_ILME they are
// also logged as an error.
constexpr uint16_t FIELD_TYPES =
    CANDIDATE_INTER_I | CANDIDATE_FORWARD_I | CANDIDATE_BACKWARD_I | CANDIDATE_BIDIR_I;
constexpr uint16_t BACKWARD_TYPES =
    CANDIDATE_BACKWARD | CANDIDATE_BIDIR | CANDIDATE_BACKWARD_I | CANDIDATE_BIDIR_I;

// The area is in full samples and the vectors in half samples, hence the doubling; the limits
// themselves are allowed. It has to pass before prediction_sse, which reads the reference
// unchecked.
bool vector_inside(const MotionEstState* c, const int16_t v[2]) noexcept
{
    return v[0] >= 2 * c->xmin && v[0] <= 2 * c->xmax && v[1] >= 2 * c->ymin &&
           v[1] <= 2 * c->ymax;
}

// SSE of the 16x16 luma against the prediction of v from reference ref_index,
// or the average of two predictions when v2 is given.
int prediction_sse(MotionEstState* c, const int16_t v[2], int ref_index, const int16_t* v2,
                   int ref_index2) noexcept
{
    const DspTable& dsp = *c->dsp;
    const int stride = c->stride;
    const uint8_t* r = c->ref[ref_index][0] + (v[0] >> 1) + (v[1] >> 1) * stride;
    dsp.put_pixels_tab[0][(v[0] & 1) | ((v[1] & 1) << 1)](c->scratch, r, stride, 16);
    // The second prediction is averaged into the first, so it must follow the put above.
    if (v2) {
        const uint8_t* r2 = c->ref[ref_index2][0] + (v2[0] >> 1) + (v2[1] >> 1) * stride;
        dsp.avg_pixels_tab[0][(v2[0] & 1) | ((v2[1] & 1) << 1)](c->scratch, r2, stride, 16);
    }
    return dsp.sse[0](c->cmp_ctx, c->src[0][0], c->scratch, stride, 16);
}

void store(int16_t (*table)[2], int xy, const int16_t v[2]) noexcept
{
    table[xy][0] = v[0];
    table[xy][1] = v[1];
}

}  // namespace

namespace me_detail {

bool use_input_motion(MotionEstState* c, int varc) noexcept
{
    const MotionEstPicture& pic = *c->pic;
    // The forward list must be present even for backward macroblocks; the second list may be
    // missing, and then types that need it are searched.
    if (c->set.me_threshold <= 0 || !pic.input.mb_type || !pic.input.mv[0])
        return false;
    const int mb_xy = c->mb_y * pic.mb_row_stride + c->mb_x;
    const uint16_t type = pic.input.mb_type[mb_xy];
    const bool p_picture = pic.pict_type != ME_PICT_B;
    if (p_picture && (type & BACKWARD_TYPES)) {
        av_log(c->log_ctx, AV_LOG_ERROR, "backward motion vector in P frame\n");
        return false;
    }
    if ((type & FIELD_TYPES) && !(c->set.flags & CODEC_FLAG_ILME)) {
        av_log(c->log_ctx, AV_LOG_ERROR,
               "Interlaced macroblock selected but interlaced motion estimation disabled\n");
        return false;
    }
    if (type & CANDIDATE_INTER4V) {
        av_log(c->log_ctx, AV_LOG_ERROR, "4MV macroblock selected but 4MV encoding disabled\n");
        return false;
    }
    if (type & FIELD_TYPES)
        return false;  // no field vectors come with the picture: search them

    const int16_t* fwd = pic.input.mv[0][mb_xy];
    const int16_t* bwd = pic.input.mv[1] ? pic.input.mv[1][mb_xy] : nullptr;
    int vard;
    uint16_t used;
    if (p_picture) {
        // A skipped macroblock is tested with its supplied vector like any other and is stored as
        // CANDIDATE_INTER.
        if (!(type & (CANDIDATE_INTER | CANDIDATE_SKIPPED)) || !vector_inside(c, fwd))
            return false;
        vard = prediction_sse(c, fwd, 0, nullptr, 0);
        used = CANDIDATE_INTER;
    } else if (type & CANDIDATE_BIDIR) {
        // Bidirectional is tested first, then forward, so a type with several bits set is taken as
        // the first of these that matches, with no fallback to the next if its vectors lie
        // outside.
        if (!bwd || !vector_inside(c, fwd) || !vector_inside(c, bwd))
            return false;
        vard = prediction_sse(c, fwd, 0, bwd, 2);
        used = CANDIDATE_BIDIR;
    } else if (type & CANDIDATE_FORWARD) {
        if (!vector_inside(c, fwd))
            return false;
        vard = prediction_sse(c, fwd, 0, nullptr, 0);
        used = CANDIDATE_FORWARD;
    } else if (type & CANDIDATE_BACKWARD) {
        if (!bwd || !vector_inside(c, bwd))
            return false;
        vard = prediction_sse(c, bwd, 2, nullptr, 0);
        used = CANDIDATE_BACKWARD;
    } else {
        return false;  // intra or nothing: the search decides
    }
    // The squared error of 256 samples becomes a rounded mean: 2560 gives 10. A threshold of 10
    // then rejects the vectors and 11 accepts them.
    const int var = (vard + 128) >> 8;
    // No table or sum has been touched up to this point, so a refusal leaves the search to start
    // as if no input had been given.
    if (var >= c->set.me_threshold)
        return false;

    if (p_picture) {
        store(pic.p_mv_table, mb_xy, fwd);
        // The scene-change score takes the full squared error, not the mean used for the
        // threshold.
        update_scene_change(c, vard, varc);
    } else if (used == CANDIDATE_BIDIR) {
        // Only the tables of the accepted type are written; the entries of the other types keep
        // their old values for this macroblock.
        store(pic.b_bidir_forw_mv_table, mb_xy, fwd);
        store(pic.b_bidir_back_mv_table, mb_xy, bwd);
    } else if (used == CANDIDATE_FORWARD) {
        store(pic.b_forw_mv_table, mb_xy, fwd);
    } else {
        store(pic.b_back_mv_table, mb_xy, bwd);
    }
    pic.mc_mb_var[mb_xy] = uint16_t(std::min(var, 65535));
    c->mc_var_sum_acc += var;
    pic.mb_type[mb_xy] = used;
    return true;
}

}  // namespace me_detail

// codec/motion_est.cpp: comparison selection, per-picture set-up, the P-picture
// macroblock and its pre-pass, the source statistics, and the f_code choice with
// the long-vector fix.
#include "codec/motion_est.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "codec/motion_est_internal.h"
#include "codec/mpeg12enc_tables.h"
#include "codec/sonvid.h"
#include "util/error.h"
#include "util/log.h"
#include "util/mem.h"

using namespace me_detail;

namespace {

// Has the MeCmpFunc signature so that it can fill any slot of a comparison table: callers need no
// null test, and every candidate simply scores 0.
int zero_cmp(void*, const uint8_t*, const uint8_t*, int, int) noexcept { return 0; }

// The DSP table's functions of one comparison type, or null when out of range.
const MeCmpFunc* cmp_family(const DspTable* dsp, int type) noexcept
{
    // The type must already be cut to its low byte, as tq_set_cmp does; with the chroma bit still
    // set no case would match. FF_CMP_ZERO also ends in the default, so the caller handles it
    // before using the result.
    switch (type) {
    case FF_CMP_SAD: return dsp->sad;
    case FF_CMP_SSE: return dsp->sse;
    case FF_CMP_SATD: return dsp->hadamard8_diff;
    case FF_CMP_DCT: return dsp->dct_sad;
    case FF_CMP_PSNR: return dsp->quant_psnr;
    case FF_CMP_BIT: return dsp->bit;
    case FF_CMP_RD: return dsp->rd;
    case FF_CMP_VSAD: return dsp->vsad;
    case FF_CMP_VSSE: return dsp->vsse;
    case FF_CMP_NSSE: return dsp->nsse;
    case FF_CMP_W53: return dsp->w53;
    case FF_CMP_W97: return dsp->w97;
    case FF_CMP_DCTMAX: return dsp->dct_max;
    case FF_CMP_DCT264: return dsp->dct264_sad;
    default: return nullptr;
    }
}

int cmp_flags(int type) noexcept { return (type & CMP_CHROMA) ? ME_FLAG_CHROMA : 0; }

// Negating INT_MIN overflows an int, so that one value maps to INT_MAX and still compares as
// large.
int abs_capped(int v) noexcept { return v < 0 ? (v == INT_MIN ? INT_MAX : -v) : v; }

// Totals over the 256 luma samples, not per-sample values. A flat block of 100 has sum 25600 and
// varc 500, because the squares cancel and only the bias remains.
struct SourceStats {
    int sum;   // of the 16x16 luma
    int varc;  // sum of squares - sum^2 / 256 + 500
};

SourceStats source_stats(MotionEstState* c, int mb_xy) noexcept
{
    const MotionEstPicture& pic = *c->pic;
    const int sum = c->dsp->pix_sum(c->src[0][0], pic.linesize);
    // The sum can reach 256 * 255 = 65280, whose square fits 32 unsigned bits but not a signed
    // int; hence the casts.
    const int varc = c->dsp->pix_norm1(c->src[0][0], pic.linesize) -
                     int((uint32_t(sum) * uint32_t(sum)) >> 8) + 500;
    // The tables hold per-sample values, rounded by the 128 before the division by 256.
    pic.mb_mean[mb_xy] = uint8_t((sum + 128) >> 8);
    pic.mb_var[mb_xy] = uint16_t((varc + 128) >> 8);
    // The same rounded value goes into the running total, which tq_init_me clears, so the total
    // covers the macroblocks since that call.
    c->var_sum_acc += (varc + 128) >> 8;
    return {sum, varc};
}

// The motion-compensated variance at the full-sample vector (mx, my).
int mc_variance(MotionEstState* c, int mb_xy, int mx, int my) noexcept
{
    const MotionEstPicture& pic = *c->pic;
    const int vard = c->dsp->sse[0](c->cmp_ctx, c->src[0][0],
                                    c->ref[0][0] + mx + my * pic.linesize, pic.linesize, 16);
    // The largest possible error, 256 * 255 * 255, becomes 65025 after the shift and so still fits
    // the 16-bit entry.
    pic.mc_mb_var[mb_xy] = uint16_t((vard + 128) >> 8);
    c->mc_var_sum_acc += (vard + 128) >> 8;
    return vard;
}

// The intra score of the simple decision: mbcmp of the source against a flat
// block of its mean, or the variance itself for sse.
int intra_score(MotionEstState* c, const SourceStats& st) noexcept
{
    int score;
    if ((c->set.mbcmp & 0xff) == FF_CMP_SSE) {
        // The squared error against the block's mean is already in varc, so no comparison runs;
        // the 500 that source_stats added is taken off again.
        score = st.varc - 500;
    } else {
        const int stride = c->pic->linesize;
        const uint8_t mean = uint8_t((st.sum + 128) >> 8);
        // The flat block is laid out with the picture's line size because the comparison takes one
        // stride for both blocks. tq_init_me must have sized scratch for 16 such lines.
        for (int y = 0; y < 16; y++)
            std::memset(c->scratch + y * stride, mean, 16);
        score = c->mb_cmp[0](c->cmp_ctx, c->src[0][0], c->scratch, stride, 16);
    }
    // Intra carries a fixed handicap of 16 penalty units, so it must beat inter by more than that;
    // a factor of 4 adds 64.
    return score + c->mb_penalty_factor * 16;
}

}  // namespace

namespace me_detail {

// Integer square root (floor).
int isqrt(int64_t v) noexcept
{
    if (v <= 0)
        return 0;
    // Works out the root one binary digit at a time; bit must stay a power of four, so it starts
    // at 2^40 and falls by two places. For 30 it starts at 16: r becomes 16 with 14 left, then 8
    // as 14 < 20, then 5 as 14 >= 9, and 5 is returned.
    int64_t r = 0, bit = int64_t(1) << 40;
    while (bit > v)
        bit >>= 2;
    while (bit) {
        if (v >= r + bit) {
            v -= r + bit;
            r = (r >> 1) + bit;
        } else {
            r >>= 1;
        }
        bit >>= 2;
    }
    return int(r);
}

// Adds the root of the inter cost minus the root of the intra cost, so the total rises as
// prediction fails. With l2 = 10 and varc = 10500, a vard of 2500 adds 50 - 100 = -50. A vard of
// 40000 is capped at 11000 and adds 104 - 100 = 4, so one hopeless macroblock cannot dominate the
// sum.
void update_scene_change(MotionEstState* c, int vard, int varc) noexcept
{
    const int64_t l2 = c->lambda2 >> 7;
    const int64_t p_score = std::min<int64_t>(vard, varc - 500 + 100 * l2);
    const int64_t i_score = varc - 500 + 20 * l2;
    c->scene_change_score += isqrt(p_score) - isqrt(i_score);
}

// The blocks of the current macroblock in the three pictures.
void set_block_origins(MotionEstState* c) noexcept
{
    // Index 0 is the macroblock's first line and index 1 the line below it, where the other field
    // starts. In ref, 0 and 1 belong to the last picture, 2 and 3 to the next one.
    const MotionEstPicture& pic = *c->pic;
    const int cshift = pic.chroma_v_shift;
    const ptrdiff_t luma = 16 * c->mb_x + ptrdiff_t(16) * c->mb_y * pic.linesize;
    // A macroblock's chroma is 8 samples wide in both formats, but 8 lines high with
    // chroma_v_shift 1 and 16 lines with 0.
    const ptrdiff_t chroma =
        8 * c->mb_x + ptrdiff_t(16 >> cshift) * c->mb_y * pic.uvlinesize;
    for (int p = 0; p < 3; p++) {
        const ptrdiff_t off = p ? chroma : luma;
        const int line = p ? pic.uvlinesize : pic.linesize;
        c->src[0][p] = pic.src[p] ? pic.src[p] + off : nullptr;  // chroma may be absent
        c->src[1][p] = c->src[0][p] ? c->src[0][p] + line : nullptr;
        c->ref[0][p] = pic.last[p] ? pic.last[p] + off : nullptr;
        c->ref[1][p] = c->ref[0][p] ? c->ref[0][p] + line : nullptr;
        // A P picture may come without a next picture, since tq_init_me demands one only for B
        // pictures; its pointers then stay null.
        c->ref[2][p] = pic.next[p] ? pic.next[p] + off : nullptr;
        c->ref[3][p] = c->ref[2][p] ? c->ref[2][p] + line : nullptr;
    }
}

// Must run before any search of a macroblock, and after tq_init_me has set the picture. The
// position is stored first because the search area and the block origins are both computed from
// it.
void begin_macroblock(MotionEstState* c, int mb_x, int mb_y, int f_code) noexcept
{
    c->mb_x = mb_x;
    c->mb_y = mb_y;
    c->stride = c->pic->linesize;
    c->uvstride = c->pic->uvlinesize;
    // The pointer is moved to the middle of the cost row so that negative vector differences can
    // index it directly.
    c->mv_penalty = c->tables->mv_cost[f_code] + MV_TABLE_RANGE;
    c->stopped_early = 0;
    set_search_area(c, 16);
    set_block_origins(c);
}

// Sets the limits in full samples; rows is the height of a macroblock in the lines being searched.
// For a macroblock inside the picture the zero vector always stays within the limits.
void set_search_area(MotionEstState* c, int rows) noexcept
{
    const MotionEstPicture& pic = *c->pic;
    // The whole block stays inside the picture.
    c->xmin = -16 * c->mb_x;
    // In the last column this is 0, so no vector there may point to the right.
    c->xmax = 16 * (pic.mb_cols - c->mb_x - 1);
    c->ymin = -rows * c->mb_y;
    c->ymax = rows * (pic.mb_rows - c->mb_y - 1);
    // me_range counts half samples, as the vector tables do, and is halved here: 64 allows 32 full
    // samples each way. Zero or less means no extra limit.
    int range = ME_MAX_FULL_VECTOR;
    if (c->set.me_range > 0)
        range = std::min(range, c->set.me_range >> 1);
    c->xmin = std::max(c->xmin, -range);
    c->xmax = std::min(c->xmax, range);
    c->ymin = std::max(c->ymin, -range);
    c->ymax = std::min(c->ymax, range);
}

}  // namespace me_detail

// Fills all five slots whatever happens, so the table can be called even after an error. The
// return value is 0, or -22 if a 16- or 8-wide function was missing or the type was unknown.
int tq_set_cmp(const DspTable* dsp, MeCmpFunc cmp[5], int type, void* log_ctx) noexcept
{
    const int t = type & 0xff;
    const MeCmpFunc* family = cmp_family(dsp, t);
    int ret = 0;
    for (int i = 0; i < 5; i++) {
        if (t == FF_CMP_ZERO) {
            cmp[i] = zero_cmp;
            continue;
        }
        MeCmpFunc f = family ? family[i] : nullptr;
        // The encoder compares 16- and 8-wide blocks only; the smaller sizes
        // belong to other codecs and get a harmless stand-in when absent.
        if (!f && family && i >= 2)
            f = dsp->sad[i] ? dsp->sad[i] : zero_cmp;
        // Reached for an unknown type at every size, or for a known one that lacks a 16- or 8-wide
        // function. SAD takes the slot and the error is remembered while the loop goes on.
        if (!f) {
            av_log(log_ctx, AV_LOG_ERROR, "internal error in cmp function selection\n");
            f = dsp->sad[i] ? dsp->sad[i] : zero_cmp;
            ret = -22;
        }
        cmp[i] = f;
    }
    return ret;
}

// Gives the price of one unit of vector cost on the scale of the chosen comparison: squared-error
// types follow lambda2, most others lambda. With lambda 256 the default gives 2, SATD 4 and DCT 3.
int tq_get_penalty_factor(int lambda, int lambda2, int type) noexcept
{
    switch (type & 0xff) {
    case FF_CMP_SSE:
    case FF_CMP_PSNR:
    case FF_CMP_RD:
    case FF_CMP_NSSE: return lambda2 >> 7;
    case FF_CMP_SATD:
    case FF_CMP_W97:
    case FF_CMP_DCT264: return (2 * lambda) >> 7;
    case FF_CMP_DCT: return (3 * lambda) >> 8;
    case FF_CMP_W53: return (4 * lambda) >> 7;
    case FF_CMP_BIT: return 1;
    default: return lambda >> 7;
    }
}

// mepc is a fixed-point factor in which 256 means 1.0; a lambda of 100 with mepc 384 becomes 150.
// The products are formed in 64 bits, so they cannot overflow before the limits apply.
void tq_me_scale_lambda(int mepc, int* lambda, int* lambda2) noexcept
{
    // Beyond these the vector costs would overflow a score; no real quantiser
    // comes near them.
    const int64_t l = (int64_t(*lambda) * mepc + 128) >> 8;
    const int64_t l2 = (int64_t(*lambda2) * mepc + 128) >> 8;
    *lambda = int(std::min<int64_t>(std::max<int64_t>(l, 0), 1 << 16));
    *lambda2 = int(std::min<int64_t>(std::max<int64_t>(l2, 0), 1 << 25));
}

// Overwrites the whole state without releasing anything, so a context that already owns scratch
// memory must go through tq_me_context_free first. The DSP table and both context pointers are
// kept, not copied, and must outlive the context.
int tq_me_context_init(MotionEstState* c, const MotionEstSettings* set, const DspTable* dsp,
                       void* cmp_ctx, void* log_ctx) noexcept
{
    *c = MotionEstState{};
    c->set = *set;
    c->dsp = dsp;
    c->cmp_ctx = cmp_ctx;
    c->log_ctx = log_ctx;
    c->tables = tq_mpeg12_enc_tables();
    // The early return leaves tables null, which makes tq_init_me refuse the context later.
    if (!c->tables)
        return ERR_NO_MEMORY;
    // All four selections run even if one fails, and the lowest code is kept, so the caller learns
    // of the failure but still gets complete tables.
    int ret = 0;
    ret = std::min(ret, tq_set_cmp(dsp, c->pre_cmp, set->precmp, log_ctx));
    ret = std::min(ret, tq_set_cmp(dsp, c->me_cmp, set->cmp, log_ctx));
    ret = std::min(ret, tq_set_cmp(dsp, c->sub_cmp, set->subcmp, log_ctx));
    ret = std::min(ret, tq_set_cmp(dsp, c->mb_cmp, set->mbcmp, log_ctx));
    c->pre_flags = cmp_flags(set->precmp);
    c->cmp_flags = cmp_flags(set->cmp);
    c->sub_flags = cmp_flags(set->subcmp);
    c->mb_flags = cmp_flags(set->mbcmp);
    // Stays false only when all three comparisons are SAD and the sub-sample one asks for no
    // chroma.
    c->general_subpel = (set->subcmp & CMP_CHROMA) || (set->cmp & 0xff) != FF_CMP_SAD ||
                        (set->subcmp & 0xff) != FF_CMP_SAD || (set->mbcmp & 0xff) != FF_CMP_SAD;
    if (std::max(abs_capped(set->dia_size), abs_capped(set->pre_dia_size)) > 4) {
        av_log(log_ctx, AV_LOG_INFO,
               "ME_MAP size may be a little small for the selected diamond size\n");
        c->map_size_warned = 1;
    }
    return ret;
}

void tq_me_context_free(MotionEstState* c) noexcept
{
    // The four scratch pointers share one allocation, so only the first is freed. The zero size
    // makes the next tq_init_me allocate again.
    av_freep(&c->scratch);
    c->scratch_chroma = c->scratch2 = c->scratch2_chroma = nullptr;
    c->scratch_size = 0;
}

// Checks everything before it writes to the context, so invalid data leaves the previous set-up in
// place. The picture is kept by pointer and must stay alive while its macroblocks are estimated.
int tq_init_me(MotionEstState* c, const MotionEstPicture* pic, int first_row,
               int end_row) noexcept
{
    if (!c->tables || !pic->src[0] || !pic->last[0] || pic->mb_cols <= 0 || pic->mb_rows <= 0 ||
        pic->mb_row_stride <= pic->mb_cols || pic->linesize < 16 * pic->mb_cols ||
        pic->uvlinesize < 8 * pic->mb_cols || first_row < 0 || first_row > end_row ||
        end_row > pic->mb_rows || pic->f_code < 1 || pic->f_code > MV_MAX_FCODE ||
        (pic->chroma_v_shift != 0 && pic->chroma_v_shift != 1) || !pic->mb_type ||
        !pic->mb_var || !pic->mc_mb_var || !pic->mb_mean)
        return ERR_INVALID_DATA;
    if (pic->pict_type == ME_PICT_B) {
        if (!pic->next[0] || pic->b_code < 1 || pic->b_code > MV_MAX_FCODE ||
            !pic->b_forw_mv_table || !pic->b_back_mv_table || !pic->b_bidir_forw_mv_table ||
            !pic->b_bidir_back_mv_table)
            return ERR_INVALID_DATA;
    } else if (pic->pict_type != ME_PICT_P || !pic->p_mv_table) {
        return ERR_INVALID_DATA;
    }
    // Chroma planes are required only if one of the four comparisons reads them; otherwise they
    // may be null.
    const bool chroma_used = (c->pre_flags | c->cmp_flags | c->sub_flags | c->mb_flags) & ME_FLAG_CHROMA;
    const bool b_picture = pic->pict_type == ME_PICT_B;
    for (int p = 1; p < 3 && chroma_used; p++)
        if (!pic->src[p] || !pic->last[p] || (b_picture && !pic->next[p]))
            return ERR_INVALID_DATA;
    c->pic = pic;
    c->first_row = first_row;
    c->end_row = end_row;
    c->lambda = pic->lambda;
    c->lambda2 = pic->lambda2;
    // Scales the context's copies, not the picture's values, so repeated calls do not compound. It
    // must precede the penalty factors, which are derived from the scaled values.
    tq_me_scale_lambda(c->set.mepc, &c->lambda, &c->lambda2);
    c->pre_penalty_factor = tq_get_penalty_factor(c->lambda, c->lambda2, c->set.precmp);
    c->penalty_factor = tq_get_penalty_factor(c->lambda, c->lambda2, c->set.cmp);
    c->sub_penalty_factor = tq_get_penalty_factor(c->lambda, c->lambda2, c->set.subcmp);
    c->mb_penalty_factor = tq_get_penalty_factor(c->lambda, c->lambda2, c->set.mbcmp);
    c->var_sum_acc = c->mc_var_sum_acc = c->scene_change_score = 0;

    // Chroma room for two planes of 16 lines (4:2:2).
    const int64_t luma = int64_t(16) * pic->linesize, chroma = int64_t(32) * pic->uvlinesize;
    // Two buffers, each with luma and chroma room. Line sizes of 768 and 384 need 2 * (12288 +
    // 12288) = 49152 bytes.
    const int64_t need = 2 * (luma + chroma);
    // The buffer only grows. Pointer and size are cleared before the new allocation, so a failure
    // cannot leave a size that promises memory.
    if (need > c->scratch_size) {
        av_freep(&c->scratch);
        c->scratch_size = 0;
        if (need > INT_MAX)
            return ERR_NO_MEMORY;
        c->scratch = static_cast<uint8_t*>(av_malloc(size_t(need)));
        if (!c->scratch)
            return ERR_NO_MEMORY;
        c->scratch_size = need;
    }
    // Set on every call, even when the buffer is reused, because the offsets depend on this
    // picture's line sizes.
    c->scratch_chroma = c->scratch + luma;
    c->scratch2 = c->scratch_chroma + chroma;
    c->scratch2_chroma = c->scratch2 + luma;
    return 0;
}

// Macroblocks must come left to right and top to bottom from first_row, since the left, top and
// top-right vectors are read as predictors. The result is a vector in half samples and a set of
// candidate types.
void tq_estimate_p_frame_motion(MotionEstState* c, int mb_x, int mb_y) noexcept
{
    const MotionEstPicture& pic = *c->pic;
    const int stride = pic.mb_row_stride;
    const int mb_xy = mb_y * stride + mb_x;
    begin_macroblock(c, mb_x, mb_y, pic.f_code);
    c->search_cmp = c->me_cmp;
    c->search_flags = c->cmp_flags;
    c->search_penalty_factor = c->penalty_factor;
    c->dia_size = c->set.dia_size;

    const SourceStats st = source_stats(c, mb_xy);
    if (use_input_motion(c, st.varc))
        return;

    // Predictors from the vectors of this picture, limited to the area.
    MvPredictors P{};
    int16_t (*mv)[2] = pic.p_mv_table;
    if (mb_x > 0)
        clipped_vector(c, mv[mb_xy - 1], P.v[PRED_LEFT]);
    // The row above first_row is outside this context's range, so its vectors are not read.
    // Neighbours that are missing stay zero, and in the last column that zero enters the median.
    if (mb_y != c->first_row) {
        clipped_vector(c, mv[mb_xy - stride], P.v[PRED_TOP]);
        if (mb_x + 1 < pic.mb_cols)
            clipped_vector(c, mv[mb_xy - stride + 1], P.v[PRED_TOPRIGHT]);
        // The median is taken per component: 4, 10 and 6 give 6.
        for (int k = 0; k < 2; k++)
            P.v[PRED_MEDIAN][k] =
                mid_pred(P.v[PRED_LEFT][k], P.v[PRED_TOP][k], P.v[PRED_TOPRIGHT][k]);
    }
    // MPEG-1 and MPEG-2 code a vector as the difference from the previous one, so its cost is
    // measured from the left neighbour and not from the median.
    c->pred_x = P.v[PRED_LEFT][0];
    c->pred_y = P.v[PRED_LEFT][1];

    int mx = 0, my = 0, dmin = 0;
    const bool searched = c->set.me_method == ME_EPZS || c->set.me_method == ME_X1;
    if (searched)
        dmin = tq_epzs_motion_search(c, &mx, &my, P, 0, 0, pic.ref_mv_table, 1 << 15, 0, 16);
    else
        c->stopped_early = 1;  // no search: nothing to refine

    // Must come before the half-sample refinement, while mx and my are still full-sample offsets.
    const int vard = mc_variance(c, mb_xy, mx, my);
    update_scene_change(c, vard, st.varc);

    const bool ilme = (c->set.flags & CODEC_FLAG_ILME) && pic.p_field_mv_table[0][0] &&
                      pic.p_field_mv_table[0][1] && pic.p_field_mv_table[1][0] &&
                      pic.p_field_mv_table[1][1] && pic.p_field_select_table[0] &&
                      pic.p_field_select_table[1];
    uint16_t type = 0;
    // With mbd 0 a single type is chosen here by score; otherwise every plausible type is set as a
    // bit and the choice is left open.
    if (c->set.mbd == 0) {
        dmin = tq_hpel_motion_search(c, &mx, &my, dmin, 0, 0, 0, 16);
        // The refinement scores with subcmp, but the field and intra scores below use mbcmp, so
        // the vector is scored again when the two differ.
        if (c->set.subcmp != c->set.mbcmp && !c->stopped_early)
            dmin = tq_get_mb_score(c, mx, my, 0, 0, 0, 16, 1);
        // Stored even if intra wins below, so later macroblocks still have this vector as a
        // predictor.
        mv[mb_xy][0] = int16_t(mx);
        mv[mb_xy][1] = int16_t(my);
        type = CANDIDATE_INTER;
        if (ilme) {
            const int field = interlaced_search(c, 0, pic.p_field_mv_table,
                                                pic.p_field_select_table, pic.f_code);
            if (field < dmin) {
                dmin = field;
                type = CANDIDATE_INTER_I;
            }
        }
        if (intra_score(c, st) < dmin)
            type = CANDIDATE_INTRA;
    } else {
        // Both values are totals over 256 samples, so 51200 is 200 per sample. With vard 10000,
        // intra stays a candidate while varc is below 71200. If this test fails, vard is below
        // half of varc and the next one passes, so the type is never empty.
        if (st.varc < 2 * vard + 51200)
            type |= CANDIDATE_INTRA;
        if (vard < 2 * st.varc + 51200 || pic.qscale > 24) {
            tq_hpel_motion_search(c, &mx, &my, dmin, 0, 0, 0, 16);
            type |= CANDIDATE_INTER;
            // With a zero vector this candidate would add nothing to the inter one, so it needs a
            // vector that is not zero.
            if ((c->set.flags & CODEC_FLAG_MV0) && (mx || my))
                type |= CANDIDATE_SKIPPED;
        } else {
            // No refinement ran, so the full-sample vector is converted to the half samples the
            // table holds.
            mx *= 2;
            my *= 2;
        }
        mv[mb_xy][0] = int16_t(mx);
        mv[mb_xy][1] = int16_t(my);
        if (ilme && interlaced_search(c, 0, pic.p_field_mv_table, pic.p_field_select_table,
                                      pic.f_code) < INT_MAX)
            type |= CANDIDATE_INTER_I;
    }
    pic.mb_type[mb_xy] = type;
}

// Fills only pre_mv_table, writing no types or statistics, and must run from the bottom right to
// the top left. Without that table it does nothing.
void tq_pre_estimate_p_frame_motion(MotionEstState* c, int mb_x, int mb_y) noexcept
{
    const MotionEstPicture& pic = *c->pic;
    if (!pic.pre_mv_table)
        return;
    const int stride = pic.mb_row_stride;
    const int mb_xy = mb_y * stride + mb_x;
    begin_macroblock(c, mb_x, mb_y, pic.f_code);
    c->in_pre_pass = 1;
    c->search_cmp = c->pre_cmp;
    c->search_flags = c->pre_flags;
    c->search_penalty_factor = c->pre_penalty_factor;
    c->dia_size = c->set.pre_dia_size;

    // Mirrored predictors: the pass runs backward, so right, below and
    // below-left are already done.
    MvPredictors P{};
    int16_t (*mv)[2] = pic.pre_mv_table;
    if (mb_x + 1 < pic.mb_cols)
        clipped_vector(c, mv[mb_xy + 1], P.v[PRED_LEFT]);
    c->pred_x = P.v[PRED_LEFT][0];
    c->pred_y = P.v[PRED_LEFT][1];
    if (mb_y != c->end_row - 1) {
        clipped_vector(c, mv[mb_xy + stride], P.v[PRED_TOP]);
        if (mb_x > 0)
            clipped_vector(c, mv[mb_xy + stride - 1], P.v[PRED_TOPRIGHT]);
        for (int k = 0; k < 2; k++)
            P.v[PRED_MEDIAN][k] =
                mid_pred(P.v[PRED_LEFT][k], P.v[PRED_TOP][k], P.v[PRED_TOPRIGHT][k]);
        // The vector cost is measured from the median here, unlike in the main pass; the bottom
        // row of the range keeps the right neighbour.
        c->pred_x = P.v[PRED_MEDIAN][0];
        c->pred_y = P.v[PRED_MEDIAN][1];
    }

    int mx = 0, my = 0;
    tq_epzs_motion_search(c, &mx, &my, P, 0, 0, pic.ref_mv_table, 1 << 15, 0, 16);
    // Doubled into half samples, the unit in which the neighbours' predictors are read back.
    mv[mb_xy][0] = int16_t(2 * mx);
    mv[mb_xy][1] = int16_t(2 * my);
    c->in_pre_pass = 0;
}

// Each f_code starts with a score that favours small codes, and each vector takes 170 from every
// code too small for it. With 100 macroblocks codes 1 and 2 start at 700 and 600, so one vector
// needing code 2 lowers code 1 to 530 and code 2 wins. With 396 macroblocks it takes three such
// vectors.
int tq_get_best_fcode(const MotionEstState* c, const int16_t (*mv_table)[2], int type) noexcept
{
    if (c->set.me_method < ME_EPZS)
        return 1;
    const MotionEstPicture& pic = *c->pic;
    int range = c->set.me_range > 0 ? c->set.me_range : INT_MAX / 2;
    if (c->set.mpeg2 && c->set.strict >= 0)
        range = std::min(range, 256);
    const int mb_count = pic.mb_cols * pic.mb_rows;
    int score[8];
    for (int f = 0; f < 8; f++)
        score[f] = mb_count * (8 - f);
    const uint8_t* fcode_tab = c->tables->fcode_for_vector + MV_TABLE_RANGE;
    for (int y = 0; y < pic.mb_rows; y++)
        for (int x = 0; x < pic.mb_cols; x++) {
            const int xy = y * pic.mb_row_stride + x;
            if (!(pic.mb_type[xy] & type))
                continue;
            const int mx = mv_table[xy][0], my = mv_table[xy][1];
            // A vector beyond the permitted range has no vote, so a few outliers cannot force a
            // larger code on the picture.
            if (mx >= range || mx < -range || my >= range || my < -range)
                continue;
            // Beyond the table no f_code holds the vector, and it votes for none.
            const auto needed_for = [&](int v) {
                return (v >= -MV_TABLE_RANGE && v < MV_TABLE_RANGE) ? fcode_tab[v] : 0;
            };
            const int needed = std::max(needed_for(mx), needed_for(my));
            // In a P picture a vector counts only if its prediction error is below the source's
            // own variance; in a B picture each vector in range counts.
            if (pic.pict_type == ME_PICT_B || pic.mc_mb_var[xy] < pic.mb_var[xy])
                for (int j = 0; j < needed && j < 8; j++)
                    score[j] -= 170;
        }
    int best = 1;
    // The strict comparison keeps the smaller code on a tie.
    for (int f = 2; f <= MV_MAX_FCODE; f++)
        if (score[f] > score[best])
            best = f;
    return best;
}

// Run once the f_code is known, to bring the vectors of the given type within what it can express.
// With a field_select_table, only entries that chose field_select are touched.
void tq_fix_long_mvs(const MotionEstState* c, const uint8_t* field_select_table,
                     int field_select, int16_t (*mv_table)[2], int f_code, int type,
                     int truncate) noexcept
{
    const MotionEstPicture& pic = *c->pic;
    f_code = clip(f_code, 1, MV_MAX_FCODE);
    // In half samples, with the upper end excluded: f_code 1 allows -16 to 15, f_code 3 allows -64
    // to 63.
    int range = 8 << f_code;
    if (c->set.me_range > 0)
        range = std::min(range, c->set.me_range);
    const int h_range = range;
    // Field vectors count lines of one field, half as many as the frame has, so their vertical
    // range is halved.
    const int v_range = field_select_table ? range >> 1 : range;
    for (int y = 0; y < pic.mb_rows; y++)
        for (int x = 0; x < pic.mb_cols; x++) {
            const int xy = y * pic.mb_row_stride + x;
            if (!(pic.mb_type[xy] & type))
                continue;
            if (field_select_table && field_select_table[xy] != field_select)
                continue;
            int16_t* v = mv_table[xy];
            if (v[0] >= h_range || v[0] < -h_range || v[1] >= v_range || v[1] < -v_range) {
                if (truncate) {
                    // The range is not symmetric, hence the -1: with f_code 1, 20 becomes 15 and
                    // -20 becomes -16.
                    v[0] = int16_t(clip(v[0], -h_range, h_range - 1));
                    v[1] = int16_t(clip(v[1], -v_range, v_range - 1));
                } else {
                    // Removes only the candidate bits of this type and adds intra, so other
                    // candidates survive and the macroblock keeps at least one.
                    pic.mb_type[xy] = uint16_t((pic.mb_type[xy] & ~type) | CANDIDATE_INTRA);
                    v[0] = v[1] = 0;
                }
            }
        }
}

void tq_fix_long_p_mvs(const MotionEstState*) noexcept {}

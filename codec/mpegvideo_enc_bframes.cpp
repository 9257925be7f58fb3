// MPEG-1/2 video encoder: B-pictures. How many of the queued inputs become
// B-pictures (a fixed count, a count from the inputs' intra-looking macroblocks,
// or the cheapest count in a trial encode of shrunk copies), the GOP rules that
// bound the run (strict and closed GOPs), the reordering into coded order, and the
// B-picture motion search with its f_code and b_code.
//
// Every decision reads the queued input pictures, which are pool copies of the
// caller's pictures: the reconstruction goes into pictures of its own, so nothing
// read here is overwritten while it is read.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "codec/mpegvideo_enc.h"
#include "util/log.h"
#include "util/mem.h"

namespace {

// Inputs of the queue the decisions look at: those before index bf + 1.
int queue_length(const MpegEncoderState* e) { return e->max_b_frames + 1; }

// Macroblocks of `in` (over its whole 16x16 blocks) that look cheaper coded intra than
// predicted from `prev` without motion: their deviation from their own mean, plus
// 500, is below their SAD against prev.
int intra_count(const MpegEncoderState* e, const MpegPicture* in, const MpegPicture* prev) {
    const MpegVideoState* s = &e->s;
    void* ctx = const_cast<MpegVideoState*>(s);
    const int stride = in->linesize[0];
    int count = 0;
    for (int y = 0; y + 16 <= s->height; y += 16)
        for (int x = 0; x + 16 <= s->width; x += 16) {
            const uint8_t* a = in->data[0] + int64_t(y) * stride + x;
            const uint8_t* b = prev->data[0] + int64_t(y) * stride + x;
            const int mean = (s->dsp.pix_sum(a, stride) + 128) >> 8;
            int deviation = 0;
            for (int j = 0; j < 16; j++)
                for (int i = 0; i < 16; i++)
                    deviation += std::abs(int(a[int64_t(j) * stride + i]) - mean);
            if (deviation + 500 < s->dsp.sad[0](ctx, a, b, stride, 16))
                count++;
        }
    return count;
}

// b_strategy 1: B-pictures while the inputs stay alike.
int count_by_scores(MpegEncoderState* e) {
    MpegPicture** in = e->input_queue;
    const int len = queue_length(e);
    for (int i = 1; i < len; i++)
        if (in[i] && e->b_frame_score[i] == 0)
            e->b_frame_score[i] = intra_count(e, in[i], in[i - 1]) + 1;
    const int limit = e->s.mb_count / e->b_sensitivity;
    int i = 0;
    while (i < len && in[i] && e->b_frame_score[i] - 1 <= limit)
        i++;
    const int n = std::max(0, i - 1);
    for (int k = 0; k <= n; k++)
        e->b_frame_score[k] = 0;
    return n;
}

}  // namespace

void tq_enc_push_input(MpegEncoderState* e, MpegPicture* in) {
    const int last = e->max_b_frames;
    for (int i = 1; i <= last; i++) {
        e->input_queue[i - 1] = e->input_queue[i];
        e->b_frame_score[i - 1] = e->b_frame_score[i];
    }
    e->input_queue[last] = in;
    e->b_frame_score[last] = 0;
}

namespace {

// How many of the queued inputs precede the next reference picture as B-pictures.
// -1 after a message.
int b_picture_count(MpegEncoderState* e) {
    MpegPicture** in = e->input_queue;
    switch (e->b_strategy) {
    case 0: {
        int n = e->max_b_frames;
        while (n > 0 && !in[n])
            n--;
        return n;
    }
    case 1: return count_by_scores(e);
    case 2: return tq_enc_b_count_by_trial(e);
    default: av_log(e->s.avctx, AV_LOG_ERROR, "illegal b frame strategy\n"); return -1;
    }
}

// The number of B-pictures before the next reference, within the GOP rules.
int choose_run(MpegEncoderState* e) {
    MpegVideoState* s = &e->s;
    MpegPicture** in = e->input_queue;
    const int len = queue_length(e);
    if (s->flags & CODEC_FLAG_PASS2) {
        // The first pass decided the types; a missing input ends the run with a P.
        for (int i = 0; i < len; i++) {
            if (!in[i]) {
                if (i > 0)
                    in[i - 1]->pict_type = PICT_TYPE_P;
                break;
            }
            in[i]->pict_type = tq_rate_pass2_picture_type(&e->rc, in[i]->display_index);
        }
    }
    int n = b_picture_count(e);
    if (n < 0)
        return -1;
    // A type the caller (or the first pass) gave ends the run there.
    for (int i = 0; i < n; i++)
        if (in[i]->pict_type && in[i]->pict_type != PICT_TYPE_B) {
            n = i;
            break;
        }
    if (in[n]->pict_type == PICT_TYPE_B && n == e->max_b_frames)
        av_log(s->avctx, AV_LOG_ERROR, "warning, too many b frames in a row\n");

    if (e->pictures_since_gop_start + n >= e->gop_size) {
        if (e->strict_gop && e->pictures_since_gop_start < e->gop_size) {
            // A strict GOP ends where its size says: the reference closes it.
            n = e->gop_size - e->pictures_since_gop_start - 1;
        } else {
            if (e->closed_gop)
                n = 0;
            in[n]->pict_type = PICT_TYPE_I;
        }
    }
    // In a closed GOP no B-picture before its I-picture may refer to the GOP before:
    // the I-picture waits for the next decision, with none before it.
    if (e->closed_gop && n > 0 && in[n]->pict_type == PICT_TYPE_I)
        n--;
    return n;
}

}  // namespace

int tq_enc_select_picture(MpegEncoderState* e) {
    MpegVideoState* s = &e->s;
    MpegPicture** in = e->input_queue;
    if (!e->reorder_queue[0]) {
        if (!in[0])
            return 0;
        int n = 0;
        if (!s->next_ref_entry || e->intra_only) {
            in[0]->pict_type = PICT_TYPE_I;
        } else {
            if ((e->skip_threshold || e->skip_factor) &&
                e->pictures_since_gop_start < e->gop_size) {
                const double score = tq_enc_skip_score(e, in[0], s->next_ref_entry);
                if (score < e->skip_threshold ||
                    score < double((int64_t(e->skip_factor) * e->lambda) >> 8)) {
                    tq_enc_release_picture(e, in[0]);
                    in[0] = nullptr;
                    tq_vbv_update(&e->rc, 0);
                    return 0;
                }
            }
            n = choose_run(e);
            if (n < 0)
                return -1;
        }
        MpegPicture* ref = in[n];
        ref->pict_type = ref->pict_type == PICT_TYPE_I ? PICT_TYPE_I : PICT_TYPE_P;
        ref->coded_index = e->coded_picture_number++;
        e->reorder_queue[0] = ref;
        for (int i = 0; i < n; i++) {
            in[i]->pict_type = PICT_TYPE_B;
            in[i]->coded_index = e->coded_picture_number++;
            e->reorder_queue[i + 1] = in[i];
        }
        // Taken: the queue moves past them one input at a time, as new ones arrive.
        for (int i = 0; i <= n; i++)
            in[i] = nullptr;
    }
    e->source = e->reorder_queue[0];
    for (int i = 1; i < ENC_QUEUE_SIZE; i++)
        e->reorder_queue[i - 1] = e->reorder_queue[i];
    e->reorder_queue[ENC_QUEUE_SIZE - 1] = nullptr;
    e->pict_type = e->source->pict_type;
    return 1;
}

// ---- B-picture motion estimation

namespace {

int b_motion_job(SonvidContext*, void* arg) noexcept {
    auto* se = static_cast<MpegSliceEncoder*>(arg);
    const MpegSliceContext* sc = se->sc;
    const int cols = se->e->s.mb_cols;
    for (int y = sc->start_mb_y; y < sc->end_mb_y; y++)
        for (int x = 0; x < cols; x++)
            tq_estimate_b_frame_motion(&se->me, x, y);
    return 0;
}

int clamp_time(int64_t t) { return int(std::clamp<int64_t>(t, -(1 << 20), 1 << 20)); }

}  // namespace

int tq_enc_estimate_b_motion(MpegEncoderState* e) {
    MpegVideoState* s = &e->s;
    const MpegPicture* past = s->last_picture_entry;
    const MpegPicture* future = s->next_ref_entry;
    if (!past || !future || !past->data[0] || !future->data[0]) {
        av_log(s->avctx, AV_LOG_ERROR, "a B-picture without its two reference pictures\n");
        return -1;
    }
    MotionEstPicture& mp = e->me_pic;
    mp = MotionEstPicture{};
    for (int k = 0; k < 3; k++) {
        mp.src[k] = e->source->data[k];
        mp.last[k] = past->data[k];
        mp.next[k] = future->data[k];
    }
    mp.linesize = e->source->linesize[0];
    mp.uvlinesize = e->source->linesize[1];
    mp.chroma_v_shift = s->chroma_y_shift;
    mp.mb_cols = s->mb_cols;
    mp.mb_rows = s->mb_rows;
    mp.mb_row_stride = s->mb_row_stride;
    mp.pict_type = ME_PICT_B;
    mp.f_code = std::clamp(e->f_code, 1, 7);
    mp.b_code = std::clamp(e->b_code, 1, 7);
    mp.lambda = e->lambda;
    mp.lambda2 = e->lambda2;
    mp.qscale = e->qscale;
    mp.pb_time = clamp_time(e->source->pts - past->pts);
    mp.pp_time = clamp_time(future->pts - past->pts);
    // The future reference's vectors are the temporal predictors, when it has any.
    mp.ref_mv_table = e->next_ref_has_mvs ? e->p_mv_prev : nullptr;
    mp.b_forw_mv_table = e->b_forw_mv_table;
    mp.b_back_mv_table = e->b_back_mv_table;
    mp.b_bidir_forw_mv_table = e->b_bidir_forw_mv_table;
    mp.b_bidir_back_mv_table = e->b_bidir_back_mv_table;
    mp.mb_type = e->mb_type;
    mp.mb_var = e->mb_var;
    mp.mc_mb_var = e->mc_mb_var;
    mp.mb_mean = e->mb_mean;
    tq_enc_field_tables_to_view(e, &mp);
    for (int i = 0; i < e->threads; i++) {
        MpegSliceEncoder* se = &e->slice_enc[i];
        if (tq_init_me(&se->me, &mp, se->sc->start_mb_y, se->sc->end_mb_y) < 0) {
            av_log(s->avctx, AV_LOG_ERROR, "motion estimation cannot be set up\n");
            return -1;
        }
    }
    if (tq_enc_run_threads(e, b_motion_job) < 0)
        return -1;

    const MotionEstState* me = &e->slice_enc[0].me;
    e->f_code = std::max(tq_get_best_fcode(me, e->b_forw_mv_table, CANDIDATE_FORWARD),
                         tq_get_best_fcode(me, e->b_bidir_forw_mv_table, CANDIDATE_BIDIR));
    e->b_code = std::max(tq_get_best_fcode(me, e->b_back_mv_table, CANDIDATE_BACKWARD),
                         tq_get_best_fcode(me, e->b_bidir_back_mv_table, CANDIDATE_BIDIR));
    tq_fix_long_mvs(me, nullptr, 0, e->b_forw_mv_table, e->f_code, CANDIDATE_FORWARD, 1);
    tq_fix_long_mvs(me, nullptr, 0, e->b_back_mv_table, e->b_code, CANDIDATE_BACKWARD, 1);
    tq_fix_long_mvs(me, nullptr, 0, e->b_bidir_forw_mv_table, e->f_code, CANDIDATE_BIDIR, 1);
    tq_fix_long_mvs(me, nullptr, 0, e->b_bidir_back_mv_table, e->b_code, CANDIDATE_BIDIR, 1);
    tq_enc_field_fcodes(e);
    return 0;
}

bool tq_enc_alloc_b_tables(MpegEncoderState* e) {
    const MpegVideoState* s = &e->s;
    const int64_t stride = s->mb_row_stride;
    const int64_t entries = stride * (s->mb_rows + 2) + 1;
    for (auto& t : e->b_mv_alloc) {
        t = static_cast<int16_t(*)[2]>(tq_malloc_array(size_t(entries), sizeof(*t)));
        if (!t)
            return false;
        std::memset(static_cast<void*>(t), 0, size_t(entries) * sizeof(*t));
    }
    e->b_forw_mv_table = e->b_mv_alloc[0] + stride + 1;
    e->b_back_mv_table = e->b_mv_alloc[1] + stride + 1;
    e->b_bidir_forw_mv_table = e->b_mv_alloc[2] + stride + 1;
    e->b_bidir_back_mv_table = e->b_mv_alloc[3] + stride + 1;
    return true;
}

void tq_enc_free_b_tables(MpegEncoderState* e) {
    for (auto& t : e->b_mv_alloc)
        av_freep(&t);
    e->b_forw_mv_table = e->b_back_mv_table = nullptr;
    e->b_bidir_forw_mv_table = e->b_bidir_back_mv_table = nullptr;
}

// MPEG-1/2 video encoder: the input queue with its time stamps, the choice of the
// next picture and its type (GOP, scene change, frame skipping), the picture pass
// (lambda, motion estimation on the slice threads, f_code, quantiser, headers, the
// macroblock rows) and the buffer follow-up (re-encoding, stuffing, vbv_delay).
#include <algorithm>
#include <cmath>
#include <cstring>

#include "codec/mpegvideo_enc.h"
#include "util/log.h"

namespace {

constexpr uint8_t SEQUENCE_END_CODE[4] = {0x00, 0x00, 0x01, 0xB7};

MpegEncoderState* priv(SonvidContext* avctx) {
    return static_cast<MpegEncoderState*>(avctx->priv_state);
}

// Nothing waits in the input or reorder queues.
bool queue_empty(const MpegEncoderState* e) {
    for (int i = 0; i < ENC_QUEUE_SIZE; i++)
        if (e->input_queue[i] || e->reorder_queue[i])
            return false;
    return true;
}

int motion_job(SonvidContext*, void* arg) noexcept {
    auto* se = static_cast<MpegSliceEncoder*>(arg);
    const MpegSliceContext* sc = se->sc;
    const int cols = se->e->s.mb_cols;
    for (int y = sc->start_mb_y; y < sc->end_mb_y; y++)
        for (int x = 0; x < cols; x++)
            tq_estimate_p_frame_motion(&se->me, x, y);
    return 0;
}

// The pre-pass runs backward, from the thread's last macroblock.
int pre_motion_job(SonvidContext*, void* arg) noexcept {
    auto* se = static_cast<MpegSliceEncoder*>(arg);
    const MpegSliceContext* sc = se->sc;
    const int cols = se->e->s.mb_cols;
    for (int y = sc->end_mb_y - 1; y >= sc->start_mb_y; y--)
        for (int x = cols - 1; x >= 0; x--)
            tq_pre_estimate_p_frame_motion(&se->me, x, y);
    return 0;
}

int variance_job(SonvidContext*, void* arg) noexcept {
    tq_enc_intra_variance_rows(static_cast<MpegSliceEncoder*>(arg));
    return 0;
}

int rows_job(SonvidContext*, void* arg) noexcept {
    return tq_enc_encode_rows(static_cast<MpegSliceEncoder*>(arg));
}

// Copies a plane and repeats its last column and line out to whole macroblocks, so
// that the macroblocks over the picture's edge see the edge samples.
void copy_plane(uint8_t* dst, int dst_stride, const uint8_t* src, int src_stride, int w, int h,
                int padded_w, int padded_h) {
    for (int y = 0; y < h; y++) {
        uint8_t* d = dst + int64_t(y) * dst_stride;
        std::memcpy(d, src + int64_t(y) * src_stride, size_t(w));
        std::memset(d + w, d[w - 1], size_t(padded_w - w));
    }
    for (int y = h; y < padded_h; y++)
        std::memcpy(dst + int64_t(y) * dst_stride, dst + int64_t(h - 1) * dst_stride,
                    size_t(padded_w));
}

// A pool picture with planes; null after a message when none can be had.
MpegPicture* new_picture(MpegEncoderState* e) {
    MpegVideoState* s = &e->s;
    const int i = tq_find_unused_picture(s, 0);
    if (i < 0) {
        av_log(s->avctx, AV_LOG_ERROR, "no free picture in the encoder's pool\n");
        return nullptr;
    }
    MpegPicture* p = &s->pool[i];
    if (alloc_picture(s, p, 0) < 0)
        return nullptr;
    return p;
}


// Takes the caller's picture into the input queue: its time stamp checked or made
// up, its samples copied into a pool picture.
int load_input_picture(MpegEncoderState* e, const AVFrame* in) {
    MpegVideoState* s = &e->s;
    SonvidContext* avctx = s->avctx;
    int64_t pts = in->pts;
    if (pts != NO_TIMESTAMP) {
        if (e->have_user_pts && pts <= e->last_user_pts) {
            av_log(avctx, AV_LOG_ERROR, "Error, Invalid timestamp=%lld, last=%lld\n",
                   static_cast<long long>(pts), static_cast<long long>(e->last_user_pts));
            return -1;
        }
        e->last_user_pts = pts;
        e->have_user_pts = 1;
    } else if (e->have_user_pts) {
        pts = ++e->last_user_pts;
        av_log(avctx, AV_LOG_INFO, "Warning: AVFrame.pts=? trying to guess (%lld)\n",
               static_cast<long long>(pts));
    } else {
        pts = e->input_picture_number;
    }
    if (!in->data[0] || !in->data[1] || !in->data[2]) {
        av_log(avctx, AV_LOG_ERROR, "input picture without planes\n");
        return -1;
    }

    MpegPicture* p = new_picture(e);
    if (!p)
        return -1;
    p->reference = 1;  // held by the queue
    const int w = s->width, h = s->height;
    const int cw = (w + s->chroma_x_shift) >> s->chroma_x_shift;
    const int ch = (h + s->chroma_y_shift) >> s->chroma_y_shift;
    copy_plane(p->data[0], p->linesize[0], in->data[0], in->linesize[0], w, h, 16 * s->mb_cols,
               16 * s->mb_rows);
    for (int k = 1; k < 3; k++)
        copy_plane(p->data[k], p->linesize[k], in->data[k], in->linesize[k], cw, ch,
                   (16 >> s->chroma_x_shift) * s->mb_cols, (16 >> s->chroma_y_shift) * s->mb_rows);
    p->pict_type = in->pict_type;
    p->quality = in->quality;
    p->pts = pts;
    p->display_index = e->input_picture_number++;
    p->is_interlaced = in->is_interlaced;
    p->top_field_first = in->top_field_first;

    tq_enc_push_input(e, p);
    return 0;
}

// Sets the thread writers on their parts of the output buffer, proportional to their
// rows, at the picture's quantiser.
void init_writers(MpegEncoderState* e, uint8_t* buf, int buf_size) {
    const MpegVideoState* s = &e->s;
    for (int i = 0; i < e->threads; i++) {
        MpegSliceEncoder* se = &e->slice_enc[i];
        const MpegSliceContext* sc = se->sc;
        const int64_t start = int64_t(buf_size) * sc->start_mb_y / s->mb_rows;
        const int64_t end = int64_t(buf_size) * sc->end_mb_y / s->mb_rows;
        se->out = buf + start;
        se->out_size = end - start;
        tq_mpeg12_slice_writer_init(&se->w, &e->wr, &e->pic, se->out, se->out_size,
                                    sc->start_mb_y, e->qscale);
        se->slice_start_bits = 0;
    }
}

void set_all_intra(MpegEncoderState* e) {
    const MpegVideoState* s = &e->s;
    for (int y = 0; y < s->mb_rows; y++)
        for (int x = 0; x < s->mb_cols; x++)
            e->mb_type[y * s->mb_row_stride + x] = CANDIDATE_INTRA;
}

RcPicture rc_picture(MpegEncoderState* e) {
    RcPicture p{};
    p.pict_type = e->pict_type;
    p.display_number = e->source->display_index;
    p.coded_number = e->source->coded_index;
    p.mb_var_sum = e->var_sum;
    p.mc_mb_var_sum = e->mc_var_sum;
    p.f_code = e->f_code;
    p.b_code = e->b_code;
    p.total_bits = e->total_bits;
    p.mb_var = e->mb_var;
    p.mc_mb_var = e->mc_mb_var;
    p.mb_mean = e->mb_mean;
    p.mb_type = e->mb_type;
    p.lambda_table = e->lambda_table;
    return p;
}

// Motion estimation of a P-picture over the threads' rows, with the pre-pass first
// when asked.
int estimate_motion(MpegEncoderState* e) {
    MpegVideoState* s = &e->s;
    MotionEstPicture& mp = e->me_pic;
    mp = MotionEstPicture{};
    for (int k = 0; k < 3; k++) {
        mp.src[k] = e->source->data[k];
        mp.last[k] = s->last_picture_entry->data[k];
    }
    mp.linesize = e->source->linesize[0];
    mp.uvlinesize = e->source->linesize[1];
    mp.chroma_v_shift = s->chroma_y_shift;
    mp.mb_cols = s->mb_cols;
    mp.mb_rows = s->mb_rows;
    mp.mb_row_stride = s->mb_row_stride;
    mp.pict_type = ME_PICT_P;
    mp.f_code = std::clamp(e->f_code, 1, 7);
    mp.b_code = 1;
    mp.lambda = e->lambda;
    mp.lambda2 = e->lambda2;
    mp.qscale = e->qscale;
    mp.p_mv_table = e->p_mv_table;
    mp.ref_mv_table = e->have_prev_mvs ? e->p_mv_prev : nullptr;
    mp.mb_type = e->mb_type;
    mp.mb_var = e->mb_var;
    mp.mc_mb_var = e->mc_mb_var;
    mp.mb_mean = e->mb_mean;
    tq_enc_field_tables_to_view(e, &mp);

    auto init_all = [&]() {
        for (int i = 0; i < e->threads; i++) {
            MpegSliceEncoder* se = &e->slice_enc[i];
            if (tq_init_me(&se->me, &mp, se->sc->start_mb_y, se->sc->end_mb_y) < 0) {
                av_log(s->avctx, AV_LOG_ERROR, "motion estimation cannot be set up\n");
                return false;
            }
        }
        return true;
    };
    const bool pre = e->preme == 2 || (e->preme == 1 && s->last_non_b_pict_type == PICT_TYPE_I);
    if (pre) {
        mp.pre_mv_table = e->pre_mv_table;
        if (!init_all())
            return -1;
        tq_enc_run_threads(e, pre_motion_job);
        // The main pass takes the pre-pass's vectors as its temporal predictors.
        mp.ref_mv_table = e->pre_mv_table;
        mp.pre_mv_table = nullptr;
    }
    if (!init_all())
        return -1;
    return tq_enc_run_threads(e, motion_job);
}

// The picture pass: lambda, analysis, type, f_code, quantiser, header and rows.
int code_picture(MpegEncoderState* e, uint8_t* buf, int buf_size) {
    MpegVideoState* s = &e->s;
    SonvidContext* avctx = s->avctx;
    e->var_sum = e->mc_var_sum = e->scene_change_score = 0;

    // The lambda the analysis works with.
    if ((s->flags & CODEC_FLAG_PASS2) && !e->forced_lambda) {
        RcPicture rp = rc_picture(e);
        const float q = tq_rate_estimate_qscale(&e->rc, rp, 1);
        if (q < 0)
            return -1;
        e->lambda = int(q);
    } else if (e->fixed_qscale) {
        e->lambda = std::max(e->source->quality, 0);
    } else if (e->pict_type == PICT_TYPE_B) {
        e->lambda = e->last_lambda_by_type[PICT_TYPE_B];
    } else {
        e->lambda = e->last_lambda_by_type[s->last_non_b_pict_type ? s->last_non_b_pict_type
                                                                   : PICT_TYPE_I];
    }
    tq_enc_update_qscale(e);

    if (e->pict_type == PICT_TYPE_I) {
        set_all_intra(e);
        if (!e->fixed_qscale)
            tq_enc_run_threads(e, variance_job);
        else
            for (int i = 0; i < e->threads; i++)
                e->slice_enc[i].me.var_sum_acc = e->slice_enc[i].me.mc_var_sum_acc =
                    e->slice_enc[i].me.scene_change_score = 0;
    } else if (e->pict_type == PICT_TYPE_B) {
        if (tq_enc_estimate_b_motion(e) < 0)
            return -1;
    } else if (estimate_motion(e) < 0) {
        return -1;
    }
    for (int i = 0; i < e->threads; i++) {
        e->var_sum += e->slice_enc[i].me.var_sum_acc;
        e->mc_var_sum += e->slice_enc[i].me.mc_var_sum_acc;
        e->scene_change_score += e->slice_enc[i].me.scene_change_score;
    }
    if (e->pict_type == PICT_TYPE_P && e->scene_change_score > e->sc_threshold) {
        e->pict_type = PICT_TYPE_I;
        set_all_intra(e);
    }

    if (e->pict_type == PICT_TYPE_P) {
        const MotionEstState* me = &e->slice_enc[0].me;
        e->f_code = tq_get_best_fcode(me, e->p_mv_table, CANDIDATE_INTER);
        tq_fix_long_p_mvs(me);
        tq_fix_long_mvs(me, nullptr, 0, e->p_mv_table, e->f_code, CANDIDATE_INTER, 0);
        tq_enc_field_fcodes(e);
    }

    if (e->forced_lambda) {
        e->lambda = e->forced_lambda;
        e->forced_lambda = 0;
    } else if (!e->fixed_qscale) {
        RcPicture rp = rc_picture(e);
        const float q = tq_rate_estimate_qscale(&e->rc, rp, 0);
        if (q < 0)
            return -1;
        e->lambda = e->adaptive_quant ? e->lambda_table[0] : int(q);
    }
    tq_enc_update_qscale(e);

    MpegPicture* cur = s->current_picture_ptr;
    s->pict_type = e->pict_type;
    cur->pict_type = e->pict_type;
    cur->is_keyframe = e->pict_type == PICT_TYPE_I;
    cur->quality = e->lambda;
    copy_picture(&s->current_picture, cur);
    if (e->pict_type == PICT_TYPE_I)
        e->pictures_since_gop_start = 0;

    tq_mpeg12_picture_defaults(&e->pic, &e->wr, e->pict_type, e->source->display_index,
                               e->source->coded_index);
    e->pic.f_code = e->pict_type == PICT_TYPE_I ? 1 : e->f_code;
    e->pic.b_code = e->pict_type == PICT_TYPE_B ? e->b_code : 1;
    e->pic.intra_dc_precision = e->intra_dc_precision;
    e->pic.q_scale_type = e->non_linear_q;
    e->pic.intra_vlc_format = e->mpeg2 && (s->flags2 & CODEC_FLAG2_IVLC);
    e->pic.alternate_scan = e->alternate_scan;
    e->pic.top_field_first = e->source->top_field_first ? 1 : 0;
    init_writers(e, buf, buf_size);

    Mpeg12SliceWriter* w0 = &e->slice_enc[0].w;
    mpeg1_encode_picture_header(&e->wr, &w0->pb, &e->pic, e->qscale);
    e->header_bits = put_bits_count(&w0->pb);
    w0->last_bits = e->header_bits;
    e->slice_enc[0].slice_start_bits = e->header_bits;

    if (tq_enc_run_threads(e, rows_job) < 0)
        return -1;
    for (int i = 0; i < e->threads; i++) {
        if (put_bits_overflowed(&e->slice_enc[i].w.pb)) {
            av_log(avctx, AV_LOG_ERROR, "encoded frame too large\n");
            return -1;
        }
        tq_quant_merge_thread(&e->quant, &e->slice_enc[i].qt);
    }
    return 0;
}

// Joins the threads' byte-aligned parts behind the first one; the picture's bytes.
int64_t join_parts(MpegEncoderState* e, uint8_t* buf) {
    int64_t total = 0;
    for (int i = 0; i < e->threads; i++) {
        MpegSliceEncoder* se = &e->slice_enc[i];
        const int64_t n = put_bits_ptr(&se->w.pb) - se->out;
        if (se->out != buf + total)
            std::memmove(buf + total, se->out, size_t(n));
        total += n;
    }
    return total;
}

}  // namespace

void tq_enc_release_picture(MpegEncoderState* e, MpegPicture* p) {
    p->reference = 0;
    tq_release_picture(&e->s, p);
}

int tq_enc_run_threads(MpegEncoderState* e, SonvidJob job) {
    SonvidContext* avctx = e->s.avctx;
    void* args[MAX_SLICE_THREADS];
    int results[MAX_SLICE_THREADS] = {};
    for (int i = 0; i < e->threads; i++)
        args[i] = &e->slice_enc[i];
    if (e->threads == 1)
        return job(avctx, args[0]);
    avctx->run_jobs(avctx, job, args, results, e->threads);
    for (int i = 0; i < e->threads; i++)
        if (results[i] < 0)
            return results[i];
    return 0;
}

// How much the input differs from the last reference, for frame skipping. The powers
// are summed in floating point: a fourth power of an 8x8 sse overflows 64 bits.
double tq_enc_skip_score(const MpegEncoderState* e, const MpegPicture* in,
                         const MpegPicture* ref) {
    const MpegVideoState* s = &e->s;
    void* ctx = const_cast<MpegVideoState*>(s);
    double score = 0;
    for (int plane = 0; plane < 3; plane++) {
        const int xs = plane ? s->chroma_x_shift : 0, ys = plane ? s->chroma_y_shift : 0;
        const int bw = (16 * s->mb_cols) >> xs, bh = (16 * s->mb_rows) >> ys;
        const int stride = in->linesize[plane];
        for (int y = 0; y + 8 <= bh; y += 8)
            for (int x = 0; x + 8 <= bw; x += 8) {
                const int64_t off = int64_t(y) * stride + x;
                const double v = std::fabs(double(e->skip_cmp[1](
                    ctx, in->data[plane] + off, ref->data[plane] + off, stride, 8)));
                switch (e->skip_exp) {
                case 0: score = std::max(score, v); break;
                case 1: score += v; break;
                case 2: score += v * v; break;
                case 3: score += v * v * v; break;
                case 4: score += v * v * v * v; break;
                default: break;
                }
            }
    }
    return score;
}

int tq_enc_qscale_from_lambda(const MpegEncoderState* e, int lambda) {
    const int q = int((int64_t(lambda) * 139 + 8192) >> 14);
    return std::clamp(q, e->qmin, e->qmax);
}

void tq_enc_update_qscale(MpegEncoderState* e) {
    // A caller's quality far beyond quantiser 31 means no more than the coarsest.
    e->lambda = std::clamp(e->lambda, 0, RC_LAMBDA_MAX);
    e->qscale = tq_enc_qscale_from_lambda(e, e->lambda);
    e->lambda2 = int((int64_t(e->lambda) * e->lambda + 64) >> LAMBDA_SHIFT);
}

int MPV_encode_picture(SonvidContext* avctx, uint8_t* buf, int buf_size, void* data) noexcept {
    MpegEncoderState* e = priv(avctx);
    MpegVideoState* s = &e->s;
    const AVFrame* in = static_cast<const AVFrame*>(data);
    if (avctx->stats_out)
        avctx->stats_out[0] = '\0';

    // The B-picture shown after the last call is no longer the caller's to read.
    if (e->shown_b) {
        tq_enc_release_picture(e, e->shown_b);
        e->shown_b = nullptr;
    }
    e->pictures_since_gop_start++;
    if (in) {
        if (load_input_picture(e, in) < 0)
            return -1;
    } else {
        tq_enc_push_input(e, nullptr);
    }
    int selected = tq_enc_select_picture(e);
    // While draining, an input that frame skipping drops must not end the drain: the
    // caller stops at the first call that gives nothing.
    while (!in && selected == 0 && !queue_empty(e)) {
        e->pictures_since_gop_start++;
        tq_enc_push_input(e, nullptr);
        selected = tq_enc_select_picture(e);
    }
    if (selected < 0)
        return selected;
    if (selected == 0) {
        if (in || e->end_code_written || e->coded_picture_number == 0)
            return 0;
        // The last picture has left already (no B-pictures held it back, or frame skipping
        // dropped what was held): the end code goes out alone, timed after every input.
        if (buf_size < int(sizeof SEQUENCE_END_CODE))
            return -1;
        std::memcpy(buf, SEQUENCE_END_CODE, sizeof SEQUENCE_END_CODE);
        e->end_code_written = 1;
        const AVFrame* last = avctx->last_coded_picture;
        e->end_code_frame.quality = last ? last->quality : 0;
        e->end_code_frame.pts = e->have_user_pts ? e->last_user_pts + 1 : e->input_picture_number;
        avctx->last_coded_picture = &e->end_code_frame;
        avctx->frame_bits = 8 * int(sizeof SEQUENCE_END_CODE);
        return int(sizeof SEQUENCE_END_CODE);
    }

    // The reconstruction goes into a picture of its own; the source stays intact
    // for a re-encode and for the error sums.
    MpegPicture* cur = new_picture(e);
    if (!cur) {
        tq_enc_release_picture(e, e->source);
        e->source = nullptr;
        return -1;
    }
    // A B-picture is no reference; it is held only until the caller has seen it.
    const bool b_picture = e->pict_type == PICT_TYPE_B;
    cur->reference = b_picture ? 1 : 3;
    if (b_picture)
        e->shown_b = cur;
    cur->coded_index = e->source->coded_index;
    cur->display_index = e->source->display_index;
    cur->pts = e->source->pts;
    cur->is_interlaced = e->source->is_interlaced;
    cur->top_field_first = e->source->top_field_first;
    if (e->gray) {
        // Chroma is neither coded nor reconstructed: it is mid-grey, as decoders show it.
        const int ch = (16 >> s->chroma_y_shift) * s->mb_rows;
        for (int k = 1; k < 3; k++)
            std::memset(cur->data[k], 128, size_t(cur->linesize[k]) * ch);
    }
    s->current_picture_ptr = cur;
    s->pict_type = e->pict_type;
    s->picture_number = e->source->display_index;
    MPV_frame_start(s, avctx);
    if (e->quant.nr)
        tq_quant_update_noise_offsets(&e->quant);

    int64_t bytes = 0;
    for (;;) {
        const int type_before = e->pict_type;
        const int gop_before = e->pictures_since_gop_start;
        if (code_picture(e, buf, buf_size) < 0) {
            tq_enc_release_picture(e, e->source);
            e->source = nullptr;
            return -1;
        }
        bytes = join_parts(e, buf);
        // A picture that takes more than a third of what the buffer holds is coded
        // again at a higher lambda, until it fits or lambda reaches lmax.
        if (e->buffer_model && bytes * 8 > int64_t(e->rc.buffer_index / 3) &&
            e->lambda < e->lmax) {
            e->forced_lambda =
                std::max(e->lambda + 1, int(int64_t(e->lambda) * (e->qscale + 1) / e->qscale));
            if (e->adaptive_quant) {
                for (int i = 0; i < s->mb_row_stride * s->mb_rows; i++)
                    e->lambda_table[i] = std::max(
                        e->lambda_table[i] + 1,
                        int(int64_t(e->lambda_table[i]) * (e->qscale + 1) / e->qscale));
            }
            e->pict_type = type_before;
            e->pictures_since_gop_start = gop_before;
            continue;
        }
        break;
    }

    // Statistics for the caller and for rate control.
    int64_t mv = 0, misc = 0, itex = 0, ptex = 0;
    int icount = 0, skips = 0;
    uint64_t err[3] = {};
    for (int i = 0; i < e->threads; i++) {
        const Mpeg12SliceWriter& w = e->slice_enc[i].w;
        mv += w.mv_bits;
        misc += w.misc_bits;
        itex += w.i_tex_bits;
        ptex += w.p_tex_bits;
        icount += w.i_count;
        skips += w.skip_count;
        for (int k = 0; k < 3; k++)
            err[k] += e->slice_enc[i].error_sum[k];
    }
    e->field_dct_mbs = e->field_pred_mbs = 0;
    for (int i = 0; i < e->threads; i++) {
        e->field_dct_mbs += e->slice_enc[i].field_dct_mbs;
        e->field_pred_mbs += e->slice_enc[i].field_pred_mbs;
    }
    avctx->header_bits = int(e->header_bits);
    avctx->mv_bits = int(mv);
    avctx->misc_bits = int(misc);
    avctx->i_tex_bits = int(itex);
    avctx->p_tex_bits = int(ptex);
    avctx->i_count = icount;
    avctx->p_count = s->mb_count - icount - skips;
    avctx->skip_count = skips;

    cur->quality = e->lambda;
    e->last_lambda_by_type[e->pict_type] = e->lambda;
    if (e->pict_type == PICT_TYPE_B)
        e->b_pictures_coded = 1;
    MPV_frame_end(s);

    if (s->flags & CODEC_FLAG_PASS1) {
        RcCodedPicture coded{};
        coded.quality = e->lambda;
        coded.header_bits = int(e->header_bits);
        coded.mv_bits = int(mv);
        coded.misc_bits = int(misc);
        coded.i_tex_bits = int(itex);
        coded.p_tex_bits = int(ptex);
        coded.i_count = icount;
        coded.skip_count = skips;
        const RcPicture rp = rc_picture(e);
        if (tq_write_pass1_stats(&e->rc, rp, coded, avctx->stats_out, RC_STATS_LINE_SIZE) < 0)
            return -1;
    }
    if (e->psnr) {
        for (int k = 0; k < 3; k++) {
            cur->error[k] = err[k];
            avctx->error[k] += err[k];
        }
    }

    // The buffer model: stuffing keeps it from overflowing.
    const double fullness = e->rc.buffer_index;
    const int stuffing = tq_vbv_update(&e->rc, int(bytes * 8));
    if (stuffing > 0) {
        if (buf_size - bytes < int64_t(stuffing) + 50) {
            av_log(avctx, AV_LOG_ERROR, "stuffing too large\n");
            return -1;
        }
        std::memset(buf + bytes, 0, size_t(stuffing));
        bytes += stuffing;
    }
    // Constant rate: the VBV delay of the picture is the time its data waits in the
    // decoder's buffer, from the buffer fullness before its removal. The sequence and
    // GOP headers before the picture start code arrive before that time begins; the
    // delay is rounded down so that a decoder following it never holds more than the
    // model does.
    if (e->cbr_vbv_delay) {
        const double before_start_code = double(e->wr.vbv_delay_offset - 1) * 8;
        const double wait = std::max(fullness - before_start_code, 0.0);
        const int vbv_delay = std::min(int(std::floor(90000.0 * wait / avctx->maxrate)), 0xFFFE);
        tq_mpeg12_patch_vbv_delay(buf, bytes, e->wr.vbv_delay_offset, vbv_delay);
    }
    // The last picture of a drain carries the sequence end code, which decoders wait for
    // before they show the last reference picture.
    if (!in && queue_empty(e) && !e->end_code_written &&
        buf_size - bytes >= int64_t(sizeof SEQUENCE_END_CODE)) {
        std::memcpy(buf + bytes, SEQUENCE_END_CODE, sizeof SEQUENCE_END_CODE);
        bytes += int64_t(sizeof SEQUENCE_END_CODE);
        e->end_code_written = 1;
    }
    e->total_bits += bytes * 8;
    avctx->frame_bits = int(bytes * 8);

    if (e->pict_type == PICT_TYPE_P) {
        std::swap(e->p_mv_table, e->p_mv_prev);
        std::swap(e->mv_alloc[0], e->mv_alloc[1]);
        e->have_prev_mvs = 1;
    }
    if (e->pict_type != PICT_TYPE_B)
        e->next_ref_has_mvs = e->pict_type == PICT_TYPE_P;
    tq_enc_release_picture(e, e->source);
    e->source = nullptr;
    return int(bytes);
}

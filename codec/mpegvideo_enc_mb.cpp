// MPEG-1/2 video encoder: the macroblock loop of one slice thread. Each macroblock
// is coded with its one candidate type or, when motion estimation left several (or
// the quantiser is to be searched), with the one whose trial coding scores best in
// bits or in bits and distortion; then it is reconstructed as a decoder would.
#include <algorithm>
#include <cstring>

#include "codec/mpegvideo_enc.h"
#include "util/log.h"

namespace {

// Where a macroblock's prediction and reconstruction go: the picture, or a trial's
// scratch area at the picture's strides.
struct MbDest {
    uint8_t* p[3];
};

// One way of coding the macroblock.
struct Candidate {
    int intra;
    int mx, my;      // forward vector, half samples
    int dquant;      // with qprd: the quantiser change to try
    int drop_coefs;  // skiprd: code the prediction alone
    int dirs;        // PRED_* of a B-picture macroblock; 0 is forward (P-pictures)
    int bx, by;      // backward vector, half samples
    // Field prediction: per direction, the two field vectors (y in field lines) and
    // their reference fields.
    int field;
    int fv[2][2][2];
    int fsel[2][2];
};

// The field candidate of direction(s) dirs from the field search's tables: P-pictures
// (dirs 0) read the P tables, B-pictures the direction's.
Candidate field_candidate(const MpegEncoderState* e, int xy, int dirs) {
    Candidate c{};
    c.dirs = dirs;
    c.field = 1;
    for (int dir = 0; dir < 2; dir++) {
        if (dirs ? !(dirs & (1 << dir)) : dir == 1)
            continue;
        for (int k = 0; k < 2; k++) {
            const int sel =
                dirs ? e->b_field_select_table[dir][k][xy] : e->p_field_select_table[k][xy];
            const int16_t* v =
                dirs ? e->b_field_mv_table[dir][k][sel][xy] : e->p_field_mv_table[k][sel][xy];
            c.fsel[dir][k] = sel;
            c.fv[dir][k][0] = v[0];
            c.fv[dir][k][1] = v[1];
        }
    }
    return c;
}

int dirs_of(const Candidate& c) { return c.intra ? 0 : c.dirs ? c.dirs : PRED_FORWARD; }

// The B-picture candidates of the tables motion estimation filled.
Candidate forward_candidate(const MpegEncoderState* e, int xy) {
    return Candidate{0, e->b_forw_mv_table[xy][0], e->b_forw_mv_table[xy][1], 0, 0, PRED_FORWARD, 0,
                     0};
}
Candidate backward_candidate(const MpegEncoderState* e, int xy) {
    return Candidate{
        0, 0, 0, 0, 0, PRED_BACKWARD, e->b_back_mv_table[xy][0], e->b_back_mv_table[xy][1]};
}
Candidate bidir_candidate(const MpegEncoderState* e, int xy) {
    return Candidate{0,
                     e->b_bidir_forw_mv_table[xy][0],
                     e->b_bidir_forw_mv_table[xy][1],
                     0,
                     0,
                     PRED_FORWARD | PRED_BACKWARD,
                     e->b_bidir_back_mv_table[xy][0],
                     e->b_bidir_back_mv_table[xy][1]};
}

int nblocks_of(const MpegEncoderState* e) { return e->s.chroma_format == 2 ? 8 : 6; }

// The source samples of the current macroblock. The source picture's planes are
// padded by replication to whole macroblocks, so edge macroblocks read no further.
void source_pointers(const MpegSliceEncoder* se, const uint8_t* src[3]) {
    const MpegEncoderState* e = se->e;
    const MpegVideoState* s = &e->s;
    const MpegSliceContext* sc = se->sc;
    const MpegPicture* p = e->source;
    const int ch = 16 >> s->chroma_y_shift;
    src[0] = p->data[0] + int64_t(sc->mb_y) * 16 * p->linesize[0] + sc->mb_x * 16;
    src[1] = p->data[1] + int64_t(sc->mb_y) * ch * p->linesize[1] + sc->mb_x * 8;
    src[2] = p->data[2] + int64_t(sc->mb_y) * ch * p->linesize[2] + sc->mb_x * 8;
}

// The slice context's macroblock as a decoder would see it.
void set_mb_state(MpegSliceContext* sc, const Candidate& c, int qscale, int dct_type) {
    sc->is_intra_mb = c.intra;
    sc->pred_dirs = dirs_of(c);
    if (c.field && !c.intra) {
        sc->vector_layout = MV_LAYOUT_FIELD;
        for (int dir = 0; dir < 2; dir++)
            for (int k = 0; k < 2; k++) {
                sc->mb_vectors[dir][k][0] = c.fv[dir][k][0];
                sc->mb_vectors[dir][k][1] = c.fv[dir][k][1];
                sc->motion_vertical_field_select[dir][k] = c.fsel[dir][k];
            }
    } else {
        sc->vector_layout = MV_LAYOUT_16X16;
        sc->mb_vectors[0][0][0] = c.intra ? 0 : c.mx;
        sc->mb_vectors[0][0][1] = c.intra ? 0 : c.my;
        sc->mb_vectors[1][0][0] = c.intra ? 0 : c.bx;
        sc->mb_vectors[1][0][1] = c.intra ? 0 : c.by;
    }
    sc->dct_type = dct_type;
    sc->qscale = qscale;
}

// Reconstructs the current macroblock (whose blocks are in `blocks`) at dest.
void reconstruct(MpegSliceEncoder* se, int16_t blocks[12][64], const MbDest& dest) {
    MpegSliceContext* sc = se->sc;
    uint8_t* saved[3] = {sc->dest[0], sc->dest[1], sc->dest[2]};
    for (int i = 0; i < 3; i++)
        sc->dest[i] = dest.p[i];
    MPV_decode_mb(sc, blocks);
    for (int i = 0; i < 3; i++)
        sc->dest[i] = saved[i];
}

// The forward prediction of the macroblock into dest: the shared reconstruction with
// no coded blocks, so that it is exactly the decoder's.
void predict(MpegSliceEncoder* se, int16_t blocks[12][64], const MbDest& dest) {
    MpegSliceContext* sc = se->sc;
    for (int& l : sc->last_coef_pos)
        l = -1;
    reconstruct(se, blocks, dest);
}

int64_t sse_plane(const uint8_t* a, int as, const uint8_t* b, int bs, int w, int h) {
    int64_t sum = 0;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            const int d = int(a[int64_t(y) * as + x]) - b[int64_t(y) * bs + x];
            sum += d * d;
        }
    return sum;
}

// Squared error of the whole macroblock at dest against the source.
int64_t mb_sse(const MpegSliceEncoder* se, const uint8_t* const src[3], const MbDest& dest) {
    const MpegVideoState* s = &se->e->s;
    const int ls = s->linesize, uvls = s->uvlinesize;
    const int ch = 16 >> s->chroma_y_shift;
    void* ctx = const_cast<MpegVideoState*>(s);
    int64_t sum = s->dsp.sse[0](ctx, src[0], dest.p[0], ls, 16);
    if (!(s->flags & CODEC_FLAG_GRAY))
        sum += s->dsp.sse[1](ctx, src[1], dest.p[1], uvls, ch) +
               s->dsp.sse[1](ctx, src[2], dest.p[2], uvls, ch);
    return sum;
}

// code_macroblock: transform, quantise and write the macroblock of candidate c with
// writer w, its prediction (non-intra) made at dest and its levels left in blocks.
// Returns the quantiser used.
int code_macroblock(MpegSliceEncoder* se, Mpeg12SliceWriter* w, const Candidate& c,
                    int16_t blocks[12][64], const MbDest& dest, int mb_lambda) {
    MpegEncoderState* e = se->e;
    const MpegVideoState* s = &e->s;
    MpegSliceContext* sc = se->sc;
    const int xy = sc->mb_y * s->mb_row_stride + sc->mb_x;
    const int ls = s->linesize, uvls = s->uvlinesize;
    const int nblocks = nblocks_of(e);

    int qscale = w->qscale, dquant = 0;
    if (e->qprd) {
        dquant = c.dquant;
        qscale = w->qscale + dquant;
    } else if (e->adaptive_quant) {
        qscale = tq_enc_qscale_from_lambda(e, mb_lambda);
        dquant = qscale - w->qscale;
    }
    set_mb_state(sc, c, qscale, 0);

    const uint8_t* src[3];
    source_pointers(se, src);
    int dct_type = 0;
    if (c.intra && e->ildct)
        dct_type = tq_enc_field_dct(e, src[0], nullptr, ls);
    if (!c.intra)
        predict(se, blocks, dest);
    if (!c.intra && e->ildct)
        dct_type = tq_enc_field_dct(e, src[0], dest.p[0], ls);
    sc->dct_type = dct_type;
    // With field DCT a block takes every second line, the bottom blocks starting one
    // line down (4:2:2 chroma as well).
    const int luma_row = dct_type ? ls : 8 * ls, luma_stride = ls << dct_type;
    const bool chroma_fields = dct_type && s->chroma_format == 2;
    const int chroma_row = chroma_fields ? uvls : 8 * uvls;
    const int chroma_stride = chroma_fields ? 2 * uvls : uvls;
    // Block origins: four luma blocks, then Cb and Cr (two rows of them in 4:2:2).
    const uint8_t* bsrc[8];
    const uint8_t* bpred[8] = {};
    int bstride[8];
    for (int i = 0; i < 4; i++) {
        bsrc[i] = src[0] + (i & 1) * 8 + (i >> 1) * luma_row;
        bpred[i] = dest.p[0] + (i & 1) * 8 + (i >> 1) * luma_row;
        bstride[i] = luma_stride;
    }
    for (int i = 4; i < nblocks; i++) {
        const int plane = 1 + (i & 1);
        const int row = (i - 4) >> 1;
        bsrc[i] = src[plane] + row * chroma_row;
        bpred[i] = dest.p[plane] + row * chroma_row;
        bstride[i] = chroma_stride;
    }

    Mpeg12MbDecision d{};
    d.intra = c.intra;
    const int dirs = dirs_of(c);
    d.pred_dirs = ((dirs & PRED_FORWARD) ? MPEG12_DIR_FORWARD : 0) |
                  ((dirs & PRED_BACKWARD) ? MPEG12_DIR_BACKWARD : 0);
    d.mv[0][0][0] = c.intra ? 0 : c.mx;
    d.mv[0][0][1] = c.intra ? 0 : c.my;
    d.mv[1][0][0] = c.intra ? 0 : c.bx;
    d.mv[1][0][1] = c.intra ? 0 : c.by;
    if (c.field && !c.intra) {
        d.field = 1;
        std::memcpy(d.mv, c.fv, sizeof(d.mv));
        std::memcpy(d.field_select, c.fsel, sizeof(d.field_select));
    }
    d.dct_type = dct_type;
    d.dquant = dquant;
    d.blocks = blocks;

    bool coded[8];
    if (c.intra) {
        for (int i = 0; i < nblocks; i++) {
            s->dsp.get_pixels(blocks[i], bsrc[i], bstride[i]);
            coded[i] = true;
        }
    } else {
        // A small prediction error is not worth transforming: blocks whose
        // difference sums to little are left empty.
        const bool small =
            e->pict_type != PICT_TYPE_I && e->mc_mb_var[xy] < 2 * qscale * qscale && !c.drop_coefs;
        void* ctx = const_cast<MpegVideoState*>(s);
        for (int i = 0; i < nblocks; i++) {
            coded[i] = !c.drop_coefs;
            if (small && s->dsp.sad[1](ctx, bsrc[i], bpred[i], bstride[i], 8) < 20 * qscale)
                coded[i] = false;
            if (coded[i])
                s->dsp.diff_pixels(blocks[i], bsrc[i], bpred[i], bstride[i]);
        }
    }
    if (e->gray) {
        for (int i = 4; i < nblocks; i++)
            coded[i] = false;
    }

    se->qt.lambda2 = int((int64_t(mb_lambda) * mb_lambda + 64) >> LAMBDA_SHIFT);
    const MpegQuantiser* q = &e->quant;
    for (int i = 0; i < nblocks; i++) {
        if (!coded[i]) {
            if (c.intra) {
                // A grey chroma block: only the DC of mid-level.
                const int dc_scale = q->dc_scale[1];
                std::memset(blocks[i], 0, sizeof(blocks[i]));
                blocks[i][0] = int16_t((1024 + dc_scale / 2) / dc_scale);
                d.last_index[i] = 0;
            } else {
                d.last_index[i] = -1;
            }
            continue;
        }
        int16_t weight[64], orig[64];
        if (q->qns) {
            tq_qns_visual_weights(weight, bsrc[i], bstride[i]);
            std::memcpy(orig, blocks[i], sizeof(orig));
        }
        int overflow = 0;
        int last = q->quantise(&se->qt, blocks[i], i, qscale, c.intra, &overflow);
        if (overflow) {
            for (int k = 0; k < 64; k++)
                blocks[i][k] = int16_t(std::clamp<int>(blocks[i][k], q->min_level, q->max_level));
            if (e->mbd == MBD_SIMPLE)
                av_log(s->avctx, AV_LOG_INFO, "warning, clipping %d dct coefficients to %d..%d\n",
                       1, q->min_level, q->max_level);
        }
        if (q->qns)
            last =
                tq_dct_quantize_refine(&se->qt, blocks[i], weight, orig, i, qscale, c.intra, last);
        if (!c.intra) {
            const int threshold = i < 4 ? e->lelim : e->celim;
            if (threshold)
                last = tq_dct_single_coeff_elimination(q, blocks[i], last, threshold);
        }
        // A processor-specific quantiser finds the last level along the zigzag scan.
        if (e->alternate_scan && last >= 0) {
            const uint8_t* scan = e->wr.alternate_scan.permutated;
            last = 63;
            while (last > 0 && !blocks[i][scan[last]])
                last--;
            if (!c.intra && last == 0 && !blocks[i][scan[0]])
                last = -1;
        }
        d.last_index[i] = last;
    }
    for (int i = 0; i < nblocks; i++)
        sc->last_coef_pos[i] = d.last_index[i];
    mpeg1_encode_mb(w, &d);
    return qscale;
}

// A trial of candidate c: coded into the trial writer k, reconstructed into its
// scratch area with mbd 2. The score is the bits, or bits x lambda2 + distortion.
struct Trial {
    Mpeg12SliceWriter w;
    int64_t score;
    int qscale;
    Candidate c;
    int last[8];  // the blocks' last indices
    int64_t bits;
    int dct_type;
};

void trial_code(MpegSliceEncoder* se, const Mpeg12SliceWriter& base, const Candidate& c, int k,
                const MbDest& scratch, int mb_lambda, int lambda2, Trial* out) {
    MpegEncoderState* e = se->e;
    MpegSliceContext* sc = se->sc;
    out->w = base;
    init_put_bits(&out->w.pb, se->trial_buf[k], MB_RESERVE_BYTES);
    // Counted bits relative to the trial's own writer, with what the real one owes.
    out->w.last_bits = base.last_bits - put_bits_count(&base.pb);
    out->c = c;
    out->qscale = code_macroblock(se, &out->w, c, sc->blocks[k], scratch, mb_lambda);
    out->dct_type = sc->dct_type;
    std::memcpy(out->last, sc->last_coef_pos, sizeof(out->last));
    int64_t score = put_bits_count(&out->w.pb);
    out->bits = score;
    flush_put_bits(&out->w.pb);  // the winner's bits are copied from the buffer
    if (e->mbd == MBD_RD) {
        reconstruct(se, sc->blocks[k], scratch);
        const uint8_t* src[3];
        source_pointers(se, src);
        score = score * lambda2 + mb_sse(se, src, scratch) * 128;
    }
    out->score = score;
}

void copy_mb(const MpegVideoState* s, const MbDest& from, uint8_t* const to[3]) {
    const int ls = s->linesize, uvls = s->uvlinesize;
    const int ch = 16 >> s->chroma_y_shift;
    for (int y = 0; y < 16; y++)
        std::memcpy(to[0] + int64_t(y) * ls, from.p[0] + int64_t(y) * ls, 16);
    if (s->flags & CODEC_FLAG_GRAY)
        return;  // chroma is not reconstructed: the picture keeps its grey
    for (int p = 1; p < 3; p++)
        for (int y = 0; y < ch; y++)
            std::memcpy(to[p] + int64_t(y) * uvls, from.p[p] + int64_t(y) * uvls, 8);
}

// The rate-distortion decision among the macroblock's candidates; codes the winner
// into the thread's writer and leaves its reconstruction in the picture.
void decide_and_code(MpegSliceEncoder* se, uint16_t types, int mb_lambda, bool reconstruct_it) {
    MpegEncoderState* e = se->e;
    const MpegVideoState* s = &e->s;
    MpegSliceContext* sc = se->sc;
    Mpeg12SliceWriter* w = &se->w;
    const int xy = sc->mb_y * s->mb_row_stride + sc->mb_x;
    const int lambda2 = int((int64_t(mb_lambda) * mb_lambda + 64) >> LAMBDA_SHIFT);
    const int ls = s->linesize, uvls = s->uvlinesize;
    const int ch = 16 >> s->chroma_y_shift;
    MbDest scratch[2];
    for (int k = 0; k < 2; k++) {
        uint8_t* base = sc->scratchpad + int64_t(k) * (16 * ls + 2 * 16 * uvls);
        scratch[k].p[0] = base;
        scratch[k].p[1] = base + 16 * ls;
        scratch[k].p[2] = base + 16 * ls + ch * uvls;
    }

    Trial trials[2];
    int best = -1, k = 0;
    auto attempt = [&](const Candidate& c) {
        trial_code(se, *w, c, k, scratch[k], mb_lambda, lambda2, &trials[k]);
        if (best < 0 || trials[k].score < trials[best].score) {
            best = k;
            k ^= 1;
        }
    };
    const int16_t* mv = e->p_mv_table[xy];
    if (types & CANDIDATE_INTER)
        attempt(Candidate{0, mv[0], mv[1], 0, 0, 0, 0, 0});
    if (types & CANDIDATE_INTER_I)
        attempt(field_candidate(e, xy, 0));
    if (types & CANDIDATE_SKIPPED)
        attempt(Candidate{0, 0, 0, 0, 0, 0, 0, 0});
    if (types & CANDIDATE_FORWARD)
        attempt(forward_candidate(e, xy));
    if (types & CANDIDATE_BACKWARD)
        attempt(backward_candidate(e, xy));
    if (types & CANDIDATE_BIDIR)
        attempt(bidir_candidate(e, xy));
    if (types & CANDIDATE_FORWARD_I)
        attempt(field_candidate(e, xy, PRED_FORWARD));
    if (types & CANDIDATE_BACKWARD_I)
        attempt(field_candidate(e, xy, PRED_BACKWARD));
    if (types & CANDIDATE_BIDIR_I)
        attempt(field_candidate(e, xy, PRED_FORWARD | PRED_BACKWARD));
    if (types & CANDIDATE_INTRA)
        attempt(Candidate{1, 0, 0, 0, 0, 0, 0, 0});
    if (best < 0)
        attempt(Candidate{1, 0, 0, 0, 0, 0, 0, 0});
    if (e->qprd) {
        const Candidate base = trials[best].c;
        // In B-pictures a change of one step is rarely worth its bits.
        static const int dquants[4] = {-1, 1, -2, 2};
        const bool b_picture = e->pict_type == PICT_TYPE_B;
        for (int dq : dquants) {
            if (b_picture && (dq == -1 || dq == 1))
                continue;
            const int q = w->qscale + dq;
            if (q < e->qmin || q > e->qmax)
                continue;
            Candidate c = base;
            c.dquant = dq;
            attempt(c);
        }
    }
    if (e->skiprd && !trials[best].c.intra) {
        bool has_coefs = false;
        for (int i = 0; i < nblocks_of(e); i++)
            has_coefs |= trials[best].last[i] >= 0;
        if (has_coefs) {
            Candidate c = trials[best].c;
            c.drop_coefs = 1;
            attempt(c);
        }
    }

    const Trial& t = trials[best];
    const int64_t bits = t.bits;
    const int64_t before = put_bits_count(&w->pb);
    tq_copy_bits(&w->pb, se->trial_buf[best], bits);
    BitWriter pb = w->pb;
    *w = t.w;
    w->pb = pb;
    w->last_bits = before + t.w.last_bits;

    // The slice context describes the winner for the reconstruction.
    set_mb_state(sc, t.c, t.qscale, t.dct_type);
    se->field_dct_mbs += t.dct_type;
    se->field_pred_mbs += t.c.field && !t.c.intra;
    std::memcpy(sc->last_coef_pos, t.last, sizeof(t.last));
    if (!reconstruct_it)
        return;
    if (e->mbd == MBD_RD) {
        copy_mb(s, scratch[best], sc->dest);
    } else {
        // Nothing was reconstructed from the winner's levels: they are intact.
        const MbDest picture{{sc->dest[0], sc->dest[1], sc->dest[2]}};
        reconstruct(se, sc->blocks[best], picture);
    }
}

// Squared errors of the reconstructed macroblock against the source, cut at the
// picture's edge.
void add_psnr_errors(MpegSliceEncoder* se) {
    const MpegEncoderState* e = se->e;
    const MpegVideoState* s = &e->s;
    const MpegSliceContext* sc = se->sc;
    const uint8_t* src[3];
    source_pointers(se, src);
    const int w = std::min(16, s->width - sc->mb_x * 16);
    const int h = std::min(16, s->height - sc->mb_y * 16);
    const int cw = (w + s->chroma_x_shift) >> s->chroma_x_shift;
    const int chh = (h + s->chroma_y_shift) >> s->chroma_y_shift;
    const int ls = s->linesize, uvls = s->uvlinesize;
    se->error_sum[0] += uint64_t(sse_plane(src[0], ls, sc->dest[0], ls, w, h));
    se->error_sum[1] += uint64_t(sse_plane(src[1], uvls, sc->dest[1], uvls, cw, chh));
    se->error_sum[2] += uint64_t(sse_plane(src[2], uvls, sc->dest[2], uvls, cw, chh));
}

// Ends the current slice at a byte boundary.
void end_slice(Mpeg12SliceWriter* w) {
    align_put_bits(&w->pb);
    flush_put_bits(&w->pb);
}

}  // namespace

void tq_enc_intra_variance_rows(MpegSliceEncoder* se) {
    MpegEncoderState* e = se->e;
    const MpegVideoState* s = &e->s;
    const MpegSliceContext* sc = se->sc;
    const MpegPicture* p = e->source;
    const int ls = p->linesize[0];
    int64_t sum = 0;
    for (int y = sc->start_mb_y; y < sc->end_mb_y; y++)
        for (int x = 0; x < s->mb_cols; x++) {
            const uint8_t* pix = p->data[0] + int64_t(y) * 16 * ls + x * 16;
            const int xy = y * s->mb_row_stride + x;
            const int sum_pix = s->dsp.pix_sum(pix, ls);
            const int varc =
                s->dsp.pix_norm1(pix, ls) - int((uint32_t(sum_pix) * uint32_t(sum_pix)) >> 8) + 500;
            e->mb_var[xy] = uint16_t((varc + 128) >> 8);
            e->mb_mean[xy] = uint8_t((sum_pix + 128) >> 8);
            e->mc_mb_var[xy] = e->mb_var[xy];
            sum += (varc + 128) >> 8;
        }
    se->me.var_sum_acc = sum;
    se->me.mc_var_sum_acc = sum;
    se->me.scene_change_score = 0;
}

int tq_enc_encode_rows(MpegSliceEncoder* se) {
    MpegEncoderState* e = se->e;
    const MpegVideoState* s = &e->s;
    MpegSliceContext* sc = se->sc;
    Mpeg12SliceWriter* w = &se->w;
    const int cw = 16 >> s->chroma_x_shift;
    const bool mpeg2 = e->mpeg2;
    // Reconstruction is needed for the next picture's prediction and for the PSNR.
    const bool reconstruct_mbs = !e->intra_only || e->psnr;
    se->error_sum[0] = se->error_sum[1] = se->error_sum[2] = 0;
    se->field_dct_mbs = se->field_pred_mbs = 0;
    sc->y_dc_scale = e->quant.dc_scale[0];
    sc->c_dc_scale = e->quant.dc_scale[1];
    sc->mb_was_skipped = 0;
    sc->dct_type = 0;
    const int64_t limit = int64_t(MB_RESERVE_BYTES) * 8;

    for (int mb_y = sc->start_mb_y; mb_y < sc->end_mb_y; mb_y++) {
        sc->mb_y = mb_y;
        sc->mb_x = 0;
        tq_init_block_index(sc);
        for (int mb_x = 0; mb_x < s->mb_cols; mb_x++) {
            sc->mb_x = mb_x;
            sc->dest[0] += 16;
            sc->dest[1] += cw;
            sc->dest[2] += cw;
            if (put_bits_left(&w->pb) < limit) {
                av_log(s->avctx, AV_LOG_ERROR, "encoded frame too large\n");
                return -1;
            }
            // A new slice: at each MPEG-2 row, at the start of a thread's rows below the
            // top, or when the packet size is reached (never inside an MPEG-1 skip run).
            const bool first_mb = mb_x == 0 && mb_y == sc->start_mb_y;
            bool new_slice = false;
            if (e->packet_size > 0 && !first_mb &&
                (put_bits_count(&w->pb) - se->slice_start_bits) / 8 >= e->packet_size)
                new_slice = true;
            if (first_mb && mb_y != 0)
                new_slice = true;
            if (mpeg2 && mb_x == 0 && mb_y != 0)
                new_slice = true;
            if (!mpeg2 && w->skip_run > 0)
                new_slice = false;
            if (new_slice) {
                if (!first_mb)
                    end_slice(w);
                if (e->error_rate > 0 && !first_mb) {
                    const int64_t bytes = put_bits_count(&w->pb) / 8;
                    const int period = 100 / e->error_rate;
                    if ((bytes + s->picture_number + 16 + mb_x + mb_y) % period == 0)
                        rewind_put_bits(&w->pb, se->slice_start_bits);
                }
                se->slice_start_bits = put_bits_count(&w->pb);
                w->mb_x = mb_x;
                w->mb_y = mb_y;
                const int64_t at = put_bits_count(&w->pb);
                tq_mpeg1_encode_slice_header(w);
                w->misc_bits += put_bits_count(&w->pb) - at;
                w->last_bits = put_bits_count(&w->pb);
            }
            w->mb_x = mb_x;
            w->mb_y = mb_y;
            sc->mb_was_skipped = 0;

            const int xy = mb_y * s->mb_row_stride + mb_x;
            const uint16_t types = e->mb_type[xy];
            const int mb_lambda = e->adaptive_quant ? e->lambda_table[xy] : e->lambda;
            const MbDest picture{{sc->dest[0], sc->dest[1], sc->dest[2]}};
            if ((types & (types - 1)) || e->qprd) {
                decide_and_code(se, types, mb_lambda, reconstruct_mbs);
            } else {
                Candidate c{};
                if (types & CANDIDATE_INTER) {
                    c.mx = e->p_mv_table[xy][0];
                    c.my = e->p_mv_table[xy][1];
                } else if (types & CANDIDATE_INTER_I) {
                    c = field_candidate(e, xy, 0);
                } else if (types & CANDIDATE_SKIPPED) {
                    c.mx = c.my = 0;
                } else if (types & CANDIDATE_FORWARD) {
                    c = forward_candidate(e, xy);
                } else if (types & CANDIDATE_BACKWARD) {
                    c = backward_candidate(e, xy);
                } else if (types & CANDIDATE_BIDIR) {
                    c = bidir_candidate(e, xy);
                } else if (types & CANDIDATE_FORWARD_I) {
                    c = field_candidate(e, xy, PRED_FORWARD);
                } else if (types & CANDIDATE_BACKWARD_I) {
                    c = field_candidate(e, xy, PRED_BACKWARD);
                } else if (types & CANDIDATE_BIDIR_I) {
                    c = field_candidate(e, xy, PRED_FORWARD | PRED_BACKWARD);
                } else if (types & CANDIDATE_INTRA) {
                    c.intra = 1;
                } else {
                    av_log(s->avctx, AV_LOG_ERROR, "illegal MB type\n");
                    c.intra = 1;
                }
                const int q = code_macroblock(se, w, c, sc->block, picture, mb_lambda);
                set_mb_state(sc, c, q, sc->dct_type);
                se->field_dct_mbs += sc->dct_type;
                se->field_pred_mbs += c.field && !c.intra;
                if (reconstruct_mbs)
                    reconstruct(se, sc->block, picture);
            }
            if (e->psnr)
                add_psnr_errors(se);
        }
    }
    end_slice(w);
    return 0;
}

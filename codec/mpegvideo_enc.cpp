// MPEG-1/2 video encoder: the checks of the settings at open, the set-up of the
// stages (writer, quantiser, motion search, rate control) and of the slice threads,
// the close, and the two encoder records.
#include "codec/mpegvideo_enc.h"

#include <algorithm>
#include <cstring>

#include "codec/mpeg12_tables.h"
#include "codec/pixfmt.h"
#include "util/log.h"
#include "util/mem.h"
#include "util/rational.h"

namespace {

// Equal to 2^22 - 1. check_settings tests only this upper limit, so zero and negative thresholds
// pass.
constexpr int MAX_THRESHOLD = 4194303;  // me_threshold and mb_threshold
// copy_settings cuts longer keyframe intervals to this, unless strict_std_compliance is at the
// experimental level or below.
constexpr int MAX_GOP = 600;
// A scene change threshold at or above this counts as switched off, which is what a closed GOP
// requires.
constexpr int SC_THRESHOLD_OFF = 1000000000;
// The widest picture the 12-bit size fields hold (no size extension is written).
constexpr int ENC_MAX_WIDTH = 4095;

// Both encoder records give sizeof(MpegEncoderState) as priv_size, so priv_state has this type.
// The result can be null, which MPV_encode_end tests before using it.
MpegEncoderState* priv(SonvidContext* avctx) {
    return static_cast<MpegEncoderState*>(avctx->priv_state);
}

// Returning false lets a check log and fail in one statement; MPV_encode_init turns that into -1
// with a comma expression. The text goes through "%s", so a percent sign in it is printed as it
// is.
bool error(SonvidContext* avctx, const char* msg) {
    av_log(avctx, AV_LOG_ERROR, "%s", msg);
    return false;
}

// The settings' checks that need no allocation, in the order the messages are given.
bool check_settings(SonvidContext* avctx, bool mpeg2) {
    const int flags = avctx->flags, flags2 = avctx->flags2;
    const AVRatio tb = avctx->time_base;
    // A missing rate is reported only further down, so until then frame_bits falls back to 0,
    // which avoids a division by zero. With a known rate, 4000000 bit/s at a time base of 1/25
    // gives 160000 bits per picture.
    const bool rate_known = tb.num > 0 && tb.den > 0;
    // The bits of one picture at the nominal rate.
    const double frame_bits = rate_known ? double(avctx->bit_rate) * tb.num / tb.den : 0;

    // In these rate checks a zero maxrate, minrate or bufsize means not set and skips the test.
    // The limits that are set must satisfy minrate <= bit_rate <= maxrate.
    if (avctx->maxrate && !avctx->bufsize)
        return error(avctx, "a vbv buffer size is needed, for encoding with a maximum bitrate\n");
    if (avctx->minrate && avctx->maxrate != avctx->minrate)
        av_log(avctx, AV_LOG_INFO,
               "Warning min_rate > 0 but min_rate != max_rate isn't recommended!\n");
    if (avctx->minrate && avctx->minrate > avctx->bit_rate)
        return error(avctx, "bitrate below min bitrate\n");
    if (avctx->maxrate && avctx->maxrate < avctx->bit_rate) {
        av_log(avctx, AV_LOG_INFO, "bitrate above max bitrate\n");
        return false;
    }
    // The buffer must hold at least one picture of average size: with 160000 bits per picture, a
    // bufsize of 150000 is refused.
    if (avctx->bufsize && avctx->bufsize < frame_bits)
        return error(avctx, "VBV buffer too small for bitrate\n");
    // Unlike the buffer test, this one has no exemption for zero: a tolerance of 0 fails as soon
    // as the rate is known and bit_rate is positive.
    if (avctx->rate_tolerance < frame_bits)
        return error(avctx, "bitrate tolerance too small for bitrate\n");
    // vbv_delay is a 16-bit count of 90 kHz ticks, so the time to fill the buffer at maxrate must
    // not exceed 65535 ticks. At 4000000 bit/s the largest bufsize that fits is 2912667. The
    // products are taken in 64 bits because they overflow an int. cbr_vbv_delay in copy_settings
    // tests the opposite condition, so the two must change together.
    if (avctx->maxrate && avctx->minrate == avctx->maxrate &&
        90000LL * (int64_t(avctx->bufsize) - 1) > int64_t(avctx->maxrate) * 65535)
        av_log(avctx, AV_LOG_INFO,
               "Warning vbv_delay will be set to 0xFFFF (=VBR) as the specified vbv buffer is "
               "too large for the given bitrate!\n");

    if (flags & CODEC_FLAG_MV4)
        return error(avctx, "4MV not supported by codec\n");
    // Refused in either case; the macroblock decision mode only selects the message.
    if (flags & CODEC_FLAG_OBMC)
        return error(avctx, avctx->mbd != MBD_SIMPLE
                                ? "OBMC is only supported with simple mb decision\n"
                                : "OBMC is only supported with H263(+)\n");
    if (flags & CODEC_FLAG_QPEL)
        return error(avctx, "qpel not supported by codec\n");
    if (flags & CODEC_FLAG_PART)
        return error(avctx, "data partitioning not supported by codec\n");
    if ((flags & (CODEC_FLAG_ILDCT | CODEC_FLAG_ILME | CODEC_FLAG_ALT)) && !mpeg2)
        return error(avctx, "interlacing not supported by codec\n");
    if (avctx->mpeg_quant)
        return error(avctx, "mpeg2 style quantization not supported by codec\n");
    // Trellis can be asked for by flag or by level. init_quantiser applies the same test, so both
    // places must agree on when it is on.
    const bool trellis = (flags & CODEC_FLAG_TRELL) || avctx->trellis > 0;
    if ((flags & CODEC_FLAG_CBP) && !trellis)
        return error(avctx, "CBP RD needs trellis quant\n");
    if ((flags & CODEC_FLAG_QPRD) && avctx->mbd != MBD_RD)
        return error(avctx, "QP RD needs mbd=2\n");
    if ((flags & CODEC_FLAG_CGOP) && avctx->sc_threshold < SC_THRESHOLD_OFF)
        return error(avctx, "closed gop with scene change detection arent supported yet, set "
                            "threshold to 1000000000\n");
    if ((flags2 & CODEC_FLAG2_IVLC) && !mpeg2)
        return error(avctx, "intra vlc table not supported by codec\n");
    // B-pictures are coded after a later reference, which needs the delay that this flag rules
    // out.
    if ((flags & CODEC_FLAG_LOW_DELAY) && avctx->bf > 0)
        return error(avctx, "b frames cannot be used with low delay\n");
    if (flags2 & CODEC_FLAG2_NON_LINEAR_Q) {
        if (!mpeg2)
            return error(avctx, "non linear quant is only available for mpeg2\n");
        if (avctx->qmax > 12)
            return error(avctx, "non linear quant only supports qmax <= 12 currently\n");
    }
    // Past this point both parts of the time base are positive. The reduction by the common factor
    // in MPV_encode_init and the inverted rate in init_rate_control depend on that.
    if (!rate_known)
        return error(avctx, "framerate not set\n");
    if (avctx->me_threshold > MAX_THRESHOLD) {
        av_log(avctx, AV_LOG_ERROR, "me_threshold too large, max is %d\n", MAX_THRESHOLD);
        return false;
    }
    if (avctx->mb_threshold > MAX_THRESHOLD) {
        av_log(avctx, AV_LOG_ERROR, "mb_threshold too large, max is %d\n", MAX_THRESHOLD);
        return false;
    }
    // What the headers this writer makes can carry.
    if (avctx->width > ENC_MAX_WIDTH || avctx->height > ENC_MAX_HEIGHT) {
        av_log(avctx, AV_LOG_ERROR, "picture size %dx%d is larger than %dx%d\n", avctx->width,
               avctx->height, ENC_MAX_WIDTH, ENC_MAX_HEIGHT);
        return false;
    }
    // dc counts from 8 bits, so 0..3 stands for 8..11 and the message adds 8: a dc of 2 on MPEG-1
    // is reported as precision 10. MPEG-1 has 8 bits only.
    if (avctx->dc < 0 || avctx->dc > 3 || (!mpeg2 && avctx->dc != 0)) {
        av_log(avctx, AV_LOG_ERROR, "intra dc precision %d is not supported by codec\n",
               avctx->dc + 8);
        return false;
    }
    return true;
}

// On failure p is left null, so free_tables can run over a half-built set. For the vector tables T
// is int16_t[2], which makes count a number of vectors, not of components.
template <class T>
bool alloc_zeroed(T*& p, int64_t count) {
    p = static_cast<T*>(tq_malloc_array(size_t(count), sizeof(T)));
    if (p)
        std::memset(static_cast<void*>(p), 0, size_t(count) * sizeof(T));
    return p != nullptr;
}

// Needs the macroblock dimensions from MPV_common_init and the ilme setting from copy_settings. It
// stops at the first failure and frees nothing itself; the caller's encoder_free does that.
bool alloc_tables(MpegEncoderState* e) {
    const MpegVideoState* s = &e->s;
    const int64_t stride = s->mb_row_stride;
    const int64_t mbs = stride * (s->mb_rows + 1) + 1;
    // Room for one row above the picture and one below, plus one entry for the shifted start. With
    // a stride of 46 and 36 rows this is 46 * 38 + 1 = 1749 entries.
    const int64_t mv_entries = stride * (s->mb_rows + 2) + 1;
    if (!alloc_zeroed(e->mb_type, mbs) || !alloc_zeroed(e->mb_var, mbs) ||
        !alloc_zeroed(e->mc_mb_var, mbs) || !alloc_zeroed(e->mb_mean, mbs) ||
        !alloc_zeroed(e->lambda_table, mbs))
        return false;
    for (auto& t : e->mv_alloc)
        if (!alloc_zeroed(t, mv_entries))
            return false;
    // With this offset, row -1, column -1 is entry 0 of the allocation, so the neighbours above
    // and to the left of the first macroblock can be read without a bounds test. These pointers
    // must not be freed; mv_alloc keeps the addresses for that.
    e->p_mv_table = e->mv_alloc[0] + stride + 1;
    e->p_mv_prev = e->mv_alloc[1] + stride + 1;
    e->pre_mv_table = e->mv_alloc[2] + stride + 1;
    return tq_enc_alloc_b_tables(e) && (!e->ilme || tq_enc_alloc_field_tables(e));
}

void free_tables(MpegEncoderState* e) {
    av_freep(&e->mb_type);
    av_freep(&e->mb_var);
    av_freep(&e->mc_mb_var);
    av_freep(&e->mb_mean);
    av_freep(&e->lambda_table);
    for (auto& t : e->mv_alloc)
        av_freep(&t);
    tq_enc_free_b_tables(e);
    tq_enc_free_field_tables(e);
    // These pointed into the mv_alloc blocks just freed, so they are cleared by hand.
    e->p_mv_table = e->p_mv_prev = e->pre_mv_table = nullptr;
}

// Runs before check_settings, so it must cope with values not yet checked. It allocates nothing,
// which lets MPV_encode_init simply return when a check fails afterwards.
void copy_settings(MpegEncoderState* e, SonvidContext* avctx, bool mpeg2) {
    MpegVideoState* s = &e->s;
    s->avctx = avctx;
    s->width = avctx->width;
    s->height = avctx->height;
    s->codec_id = mpeg2 ? CODEC_ID_MPEG2VIDEO : CODEC_ID_MPEG1VIDEO;
    s->flags = avctx->flags;
    s->flags2 = avctx->flags2;
    s->is_encoder = 1;
    s->low_delay = (avctx->flags & CODEC_FLAG_LOW_DELAY) ? 1 : 0;
    s->chroma_format = avctx->pix_fmt == PIX_FMT_YUV422P ? 2 : 1;
    s->intra_dc_precision = avctx->dc;
    s->q_scale_type = (avctx->flags2 & CODEC_FLAG2_NON_LINEAR_Q) ? 1 : 0;

    e->mpeg2 = mpeg2;
    e->gop_size = avctx->gop_length;
    if (e->gop_size > MAX_GOP && avctx->strict_std_compliance > STRICT_EXPERIMENTAL) {
        av_log(avctx, AV_LOG_ERROR, "Warning keyframe interval too large! reducing it ...\n");
        e->gop_size = MAX_GOP;
    }
    // An interval of 1 or less means intra pictures only, and gop_size then becomes 12. Later code
    // must therefore test intra_only, since gop_size no longer shows it.
    e->intra_only = e->gop_size <= 1;
    if (e->intra_only)
        e->gop_size = 12;
    // The newest input sits at index max_b_frames of input_queue, so the limit of 16 keeps that
    // index inside the 32 entries.
    e->max_b_frames = std::clamp(avctx->bf, 0, 16);
    e->b_strategy = avctx->b_strategy;
    e->b_sensitivity = std::max(avctx->b_sensitivity, 1);
    e->brd_scale = std::clamp(avctx->brd_scale, 0, 3);
    e->closed_gop = (avctx->flags & CODEC_FLAG_CGOP) ? 1 : 0;
    e->strict_gop = (avctx->flags2 & CODEC_FLAG2_SGOP) ? 1 : 0;
    // The conditional operator binds last, so these read as (mpeg2 && flag) ? 1 : 0, and MPEG-1
    // gets 0 for all three.
    e->ildct = mpeg2 && (avctx->flags & CODEC_FLAG_ILDCT) ? 1 : 0;
    e->ilme = mpeg2 && (avctx->flags & CODEC_FLAG_ILME) ? 1 : 0;
    e->alternate_scan = mpeg2 && (avctx->flags & CODEC_FLAG_ALT) ? 1 : 0;
    e->ildct_cmp_type = avctx->ildctcmp & 0xFF;
    // The reconstruction dequantises along the scan the stream uses.
    s->alternate_scan = e->alternate_scan;
    e->fixed_qscale = (avctx->flags & CODEC_FLAG_QSCALE) ? 1 : 0;
    // CODEC_FLAG_QPRD counts as masking even when every mask strength is 0, because it too varies
    // the quantiser within a picture.
    const bool masking = avctx->lumi_mask != 0 || avctx->dark_mask != 0 ||
                         avctx->tcplx_mask != 0 || avctx->scplx_mask != 0 ||
                         avctx->p_mask != 0 || avctx->border_mask != 0 ||
                         (avctx->flags & CODEC_FLAG_QPRD);
    // A fixed quantiser wins over masking.
    e->adaptive_quant = masking && !e->fixed_qscale;
    e->mbd = std::clamp(avctx->mbd, 0, 2);
    e->qprd = (avctx->flags & CODEC_FLAG_QPRD) ? 1 : 0;
    e->skiprd = (avctx->flags2 & CODEC_FLAG2_SKIPRD) ? 1 : 0;
    e->lelim = avctx->lelim;
    e->celim = avctx->celim;
    e->psnr = (avctx->flags & CODEC_FLAG_PSNR) ? 1 : 0;
    e->gray = (avctx->flags & CODEC_FLAG_GRAY) ? 1 : 0;
    e->qmin = std::clamp(avctx->qmin, 1, 31);
    e->qmax = std::clamp(avctx->qmax, 1, 31);
    e->lmin = avctx->lmin;
    e->lmax = avctx->lmax;
    e->packet_size = std::max(avctx->ps, 0);
    // A rate above 100 would make the period of the dropped slices 0.
    e->error_rate = std::clamp(avctx->error_rate, 0, 100);
    e->me_method = avctx->me_method;
    e->preme = avctx->preme;
    e->sc_threshold = avctx->sc_threshold;
    e->skip_threshold = avctx->skip_threshold;
    e->skip_factor = avctx->skip_factor;
    e->skip_exp = avctx->skip_exp;
    e->intra_dc_precision = avctx->dc;
    e->non_linear_q = s->q_scale_type;
    // A buffer without a maximum rate never refills in the model: every picture
    // would underflow it and be re-encoded up to lmax. Such a buffer only sizes the
    // VBV field of the sequence header.
    e->buffer_model = avctx->bufsize > 0 && avctx->maxrate > 0;
    e->cbr_vbv_delay = avctx->maxrate > 0 && avctx->minrate == avctx->maxrate &&
                       90000LL * (int64_t(avctx->bufsize) - 1) <= int64_t(avctx->maxrate) * 65535;
    // Starting value for each picture type before one has been coded: 2 * 118 = 236, which the
    // lambda formula turns into quantiser (236 * 139 + 8192) >> 14 = 2.
    for (int& l : e->last_lambda_by_type)
        l = 2 * LAMBDA_PER_QP;
}

// Uses the clamped settings in e and the DSP table in s, so it runs after both copy_settings and
// MPV_common_init.
bool init_quantiser(MpegEncoderState* e, SonvidContext* avctx) {
    MpegVideoState* s = &e->s;
    MpegQuantSettings qs{};
    qs.mpeg2 = e->mpeg2;
    qs.dct_algo = avctx->dct;
    qs.qmin = e->qmin;
    qs.intra_dc_precision = e->intra_dc_precision;
    qs.intra_vlc_format = e->mpeg2 && (avctx->flags2 & CODEC_FLAG2_IVLC);
    qs.alternate_scan = e->alternate_scan;
    qs.ibias = avctx->ibias;
    qs.pbias = avctx->pbias;
    qs.trellis = (avctx->flags & CODEC_FLAG_TRELL) || avctx->trellis > 0;
    qs.nr = avctx->nr;
    qs.qns = avctx->qns;
    qs.intra_matrix = avctx->intra_matrix;
    qs.inter_matrix = avctx->inter_matrix;
    qs.log_ctx = avctx;
    if (tq_quant_init(&e->quant, &qs, &s->dsp) < 0) {
        av_log(avctx, AV_LOG_ERROR, "invalid quantiser settings (matrix entries are 1..255)\n");
        return false;
    }
    // The reconstruction dequantises with the same matrices, at the same positions.
    std::memcpy(s->intra_quantiser_matrix, e->quant.intra_matrix, sizeof(e->quant.intra_matrix));
    // Chroma gets the luma matrices, in 4:2:2 as well.
    std::memcpy(s->chroma_intra_quantiser_matrix, e->quant.intra_matrix,
                sizeof(e->quant.intra_matrix));
    std::memcpy(s->non_intra_quantiser_matrix, e->quant.inter_matrix,
                sizeof(e->quant.inter_matrix));
    std::memcpy(s->chroma_non_intra_quantiser_matrix, e->quant.inter_matrix,
                sizeof(e->quant.inter_matrix));
    // Set only when all 64 entries are 16; a single 17 clears it. It must be computed again if the
    // matrix ever changes.
    s->non_intra_matrix_flat =
        std::all_of(e->quant.inter_matrix, e->quant.inter_matrix + 64, [](int v) { return v == 16; });
    return true;
}

// Must run before init_slice_encoders, which hands me_set to each thread's search context.
void motion_settings(MpegEncoderState* e, const SonvidContext* avctx) {
    MotionEstSettings& m = e->me_set;
    m.mpeg2 = e->mpeg2;
    m.me_method = avctx->me_method;
    m.dia_size = avctx->dia_size;
    m.pre_dia_size = avctx->pre_dia_size;
    m.cmp = avctx->cmp;
    m.subcmp = avctx->subcmp;
    m.mbcmp = avctx->mbcmp;
    m.precmp = avctx->precmp;
    m.last_pred = avctx->last_pred;
    m.me_range = avctx->me_range;
    m.mv0_threshold = avctx->mv0_threshold;
    m.flags = avctx->flags;
    // Taken from the clamped copy, so a setting of 5 arrives here as 2.
    m.mbd = e->mbd;
    m.strict = avctx->strict_std_compliance;
    m.mepc = avctx->mepc;
    m.bidir_refine = avctx->bidir_refine;
    m.me_threshold = 0;  // supplied vectors are not read yet
}

// Needs the slice contexts from MPV_common_init, the settings from motion_settings and the
// quantiser from init_quantiser. A failure can leave some threads ready and others untouched;
// encoder_free handles that mixture.
bool init_slice_encoders(MpegEncoderState* e, SonvidContext* avctx) {
    MpegVideoState* s = &e->s;
    e->threads = s->slice_context_count;
    for (int i = 0; i < e->threads; i++) {
        MpegSliceEncoder* se = &e->slice_enc[i];
        se->e = e;
        se->sc = s->slices[i];
        // The link goes both ways, so code that is given only the slice context can reach its
        // encoder. free_slice_encoders has to undo it.
        se->sc->enc = se;
        if (tq_me_context_init(&se->me, &e->me_set, &s->dsp, s, avctx) < 0) {
            av_log(avctx, AV_LOG_ERROR, "invalid comparison function for motion estimation\n");
            return false;
        }
        tq_quant_thread_init(&se->qt, &e->quant);
        // Each trial buffer is as large as the space reserved for one macroblock in the output, as
        // it holds one coding attempt at a time.
        for (uint8_t*& b : se->trial_buf) {
            b = static_cast<uint8_t*>(av_mallocz(MB_RESERVE_BYTES));
            if (!b)
                return false;
        }
    }
    return true;
}

// Visits every entry of the array, not just e->threads of them, so it also works when set-up
// stopped early. Entries never set up must still be all zero for this to hold.
void free_slice_encoders(MpegEncoderState* e) {
    for (MpegSliceEncoder& se : e->slice_enc) {
        tq_me_context_free(&se.me);
        for (uint8_t*& b : se.trial_buf)
            av_freep(&b);
        // Writes into the slice context, so it has to happen before MPV_common_end releases the
        // shared state.
        if (se.sc)
            se.sc->enc = nullptr;
        se.sc = nullptr;
    }
}

bool init_rate_control(MpegEncoderState* e, SonvidContext* avctx) {
    const MpegVideoState* s = &e->s;
    RcSetup setup{};
    setup.mb_cols = s->mb_cols;
    setup.mb_rows = s->mb_rows;
    setup.mb_count = s->mb_count;
    setup.gop_size = e->gop_size;
    setup.intra_only = e->intra_only;
    setup.max_b_frames = e->max_b_frames;
    // The rate is the inverse of the time base: 1/25 becomes 25/1.
    setup.frame_rate = AVRatio{avctx->time_base.den, avctx->time_base.num};
    if (tq_rate_control_init(&e->rc, avctx, setup) < 0)
        return false;
    if (!e->buffer_model && avctx->bufsize > 0) {
        av_log(avctx, AV_LOG_INFO,
               "vbv buffer size without a maximum bitrate: no buffer model is kept\n");
        // Cleared only in the rate control's record, and after its init, so that no buffer is
        // modelled. avctx->bufsize keeps its value for the sequence header.
        e->rc.bufsize = 0;
    }
    return true;
}

// Everything MPV_encode_init may have made; safe on a partly initialised state.
void encoder_free(MpegEncoderState* e) {
    // The order matters: the slice encoders still point into the shared state, so MPV_common_end
    // comes last.
    tq_rate_control_uninit(&e->rc);
    free_slice_encoders(e);
    free_tables(e);
    MPV_common_end(&e->s);
}

}  // namespace

// Opens in two phases. Up to MPV_common_init a failure returns at once; after it, each step runs
// only while ok holds, and one exit at the end frees everything.
int MPV_encode_init(SonvidContext* avctx) noexcept {
    MpegEncoderState* e = priv(avctx);
    MpegVideoState* s = &e->s;
    const bool mpeg2 = avctx->codec_id == CODEC_ID_MPEG2VIDEO;

    // Defaults go in first, so that the settings copied below replace them.
    MPV_common_defaults(s);
    if (mpeg2) {
        if (avctx->pix_fmt != PIX_FMT_YUV420P && avctx->pix_fmt != PIX_FMT_YUV422P)
            return error(avctx, "only YUV420 and YUV422 are supported\n"), -1;
    } else if (avctx->pix_fmt != PIX_FMT_YUV420P) {
        return error(avctx, "only YUV420 is supported\n"), -1;
    }
    copy_settings(e, avctx, mpeg2);
    if (!check_settings(avctx, mpeg2))
        return -1;
    // copy_settings has already taken b_strategy over, so it is cleared in both places.
    if (avctx->b_strategy && (avctx->flags & CODEC_FLAG_PASS2)) {
        av_log(avctx, AV_LOG_INFO, "notice: b_frame_strategy only affects the first pass\n");
        avctx->b_strategy = 0;
        e->b_strategy = 0;
    }
    // Turns 2/50 into 1/25, for example. It comes before init_rate_control, which reads the
    // reduced values.
    const int64_t g = tq_gcd(avctx->time_base.num, avctx->time_base.den);
    if (g > 1) {
        av_log(avctx, AV_LOG_INFO, "removing common factors from framerate\n");
        avctx->time_base.num = int(avctx->time_base.num / g);
        avctx->time_base.den = int(avctx->time_base.den / g);
    }
    // Without low delay the delay is at least 1, and has_b_frames is set even when bf is 0.
    avctx->delay = s->low_delay ? 0 : e->max_b_frames + 1;
    avctx->has_b_frames = !s->low_delay;

    if (MPV_common_init(s) < 0)
        return -1;
    bool ok = init_quantiser(e, avctx);
    // Must precede init_slice_encoders and the tq_set_cmp calls, which look comparison functions
    // up in this DSP table.
    tq_enc_install_coding_cmp(&s->dsp);
    if (ok && tq_mpeg1_encode_init(&e->wr, avctx, mpeg2, s->dsp.idct_permutation) < 0) {
        av_log(avctx, AV_LOG_ERROR, "the bitstream writer cannot be set up\n");
        ok = false;
    }
    if (ok) {
        motion_settings(e, avctx);
        // Slice encoders are tried only when all tables exist. The message is general because
        // either step can fail, for lack of memory or for a bad setting.
        ok = alloc_tables(e) && init_slice_encoders(e, avctx);
        if (!ok)
            av_log(avctx, AV_LOG_ERROR, "malloc failed or invalid settings\n");
    }
    if (ok && e->ildct && tq_set_cmp(&s->dsp, e->ildct_cmp, avctx->ildctcmp, avctx) < 0) {
        av_log(avctx, AV_LOG_ERROR, "invalid comparison function for the interlaced DCT\n");
        ok = false;
    }
    // Frame skipping is off when both values are 0; skipcmp is then not looked at, so an invalid
    // one does no harm.
    if (ok && (e->skip_threshold || e->skip_factor) &&
        tq_set_cmp(&s->dsp, e->skip_cmp, avctx->skipcmp, avctx) < 0) {
        av_log(avctx, AV_LOG_ERROR, "invalid comparison function for frame skipping\n");
        ok = false;
    }
    if (ok && (avctx->flags & CODEC_FLAG_PASS1)) {
        // A line left from an earlier open is freed before its pointer is overwritten.
        av_freep(&avctx->stats_out);
        avctx->stats_out = static_cast<char*>(av_mallocz(RC_STATS_LINE_SIZE));
        ok = avctx->stats_out != nullptr;
    }
    if (ok)
        ok = init_rate_control(e, avctx);
    if (!ok) {
        encoder_free(e);
        return -1;
    }
    return 0;
}

int MPV_encode_end(SonvidContext* avctx) noexcept {
    MpegEncoderState* e = priv(avctx);
    if (!e)
        return 0;
    // end_code_frame lives inside the private state, so the caller's pointer to it must not
    // outlive this close.
    if (avctx->last_coded_picture == &e->end_code_frame)
        avctx->last_coded_picture = nullptr;
    encoder_free(e);
    // The extradata hangs on avctx, outside what encoder_free covers. Pointer and size are reset
    // together, so no stale length remains.
    av_freep(&avctx->extradata);
    avctx->extradata_size = 0;
    return 0;
}

namespace {

// The MPEG-1/2 encoders' open: the core's, then the checks of the syntax.
int mpeg12_encode_init(SonvidContext* avctx) noexcept {
    // A failed core open has already freed its own state, so nothing is closed here.
    if (MPV_encode_init(avctx) < 0)
        return -1;
    MpegEncoderState* e = priv(avctx);
    if (tq_mpeg12_encode_check(&e->wr, avctx) < 0) {
        // Here the core is fully open, so the complete close is needed, extradata included.
        MPV_encode_end(avctx);
        return -1;
    }
    return 0;
}

// Both lists end with -1 and must match the formats MPV_encode_init accepts.
const int mpeg1_pixel_formats[] = {PIX_FMT_YUV420P, -1};
const int mpeg2_pixel_formats[] = {PIX_FMT_YUV420P, PIX_FMT_YUV422P, -1};

}  // namespace

// CAP_DELAY tells the caller that pictures are held back and have to be drained at the end.
// frame_rates starts at the table's second entry, since frame rate code 0 is forbidden in MPEG
// headers.
constinit Sonvid mpeg1video_encoder = {
    .name = "mpeg1video",
    .type = CODEC_TYPE_VIDEO,
    .id = CODEC_ID_MPEG1VIDEO,
    .priv_size = sizeof(MpegEncoderState),
    .init = mpeg12_encode_init,
    .encode = MPV_encode_picture,
    .close = MPV_encode_end,
    .decode = nullptr,
    .capabilities = CAP_DELAY,
    .next = nullptr,
    .flush = nullptr,
    .frame_rates = tq_frame_rate_tab + 1,
    .pixel_formats = mpeg1_pixel_formats,
};

// Shares all its functions with the MPEG-1 record; the open tells the two apart by
// avctx->codec_id, so that must match id here.
constinit Sonvid mpeg2video_encoder = {
    .name = "mpeg2video",
    .type = CODEC_TYPE_VIDEO,
    .id = CODEC_ID_MPEG2VIDEO,
    .priv_size = sizeof(MpegEncoderState),
    .init = mpeg12_encode_init,
    .encode = MPV_encode_picture,
    .close = MPV_encode_end,
    .decode = nullptr,
    .capabilities = CAP_DELAY,
    .next = nullptr,
    .flush = nullptr,
    .frame_rates = tq_frame_rate_tab + 1,
    .pixel_formats = mpeg2_pixel_formats,
};

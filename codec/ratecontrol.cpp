// One-pass rate control: the size predictors, the equation step, the I/B and
// difference limits, the quantiser limits under the buffer model, adaptive
// quantisation of the macroblock lambdas, the VBV model and the statistics line.
#include "codec/ratecontrol.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numbers>

#include "codec/eval.h"
#include "codec/ratecontrol_internal.h"
#include "codec/sonvid.h"
#include "util/error.h"
#include "util/mem.h"

namespace {

constexpr int TYPE_I = PICT_TYPE_I, TYPE_P = PICT_TYPE_P, TYPE_B = PICT_TYPE_B;
// One-pass and synthetic records are planned as if coded at quantiser 2.
constexpr double RECORD_LAMBDA = 2 * RC_LAMBDA_PER_QP;
// Every picture type starts from this lambda in last_qscale_for, so the first P or B picture is
// already held within qdiff quantiser steps of 5. With qdiff 3 its lambda stays between those of
// quantisers 2 and 8.
constexpr double INITIAL_TYPE_LAMBDA = 5 * RC_LAMBDA_PER_QP;
constexpr int WARMUP_PICTURES = 60 * 30;
// The intra bit of the candidate macroblock types that motion estimation sets.
constexpr uint16_t CANDIDATE_INTRA_BIT = 0x1;

// The variables of rc_eq, in the order tq_rc_equation_q gives their values. The
// evaluator matches names as prefixes in list order, so the order is part of the
// language.
const char* const eq_names[] = {
    "PI",     "E",        "iTex",     "pTex",     "tex",      "mv",     "fCode",
    "iCount", "mcVar",    "var",      "isI",      "isP",      "isB",    "avgQP",
    "qComp",  "avgIITex", "avgPITex", "avgPPTex", "avgBPTex", "avgTex", nullptr,
};
// Counts the names above without the closing null. The values array in tq_rc_equation_q has this
// size, and an initialiser that is too short would be filled with zeros without a compile error,
// so names, values and count have to change together.
constexpr int EQ_VALUE_COUNT = 20;

// What the equation's functions see: the state (for messages) and the record.
struct EqArgs {
    // Both pointers are borrowed for one tq_parse_eval call; the struct itself lives on the stack
    // of tq_rc_equation_q.
    const RateControlState* rc;
    const RcFrameStats* rce;
};

// The evaluator hands back as opaque the EqArgs that tq_rc_equation_q gave it, which is how a
// function of one number reaches the record being planned.
double eq_bits2qp(void* opaque, double bits) {
    const EqArgs* a = static_cast<const EqArgs*>(opaque);
    return tq_rc_bits2qp(a->rc, a->rce, bits);
}
double eq_qp2bits(void* opaque, double qp) {
    const EqArgs* a = static_cast<const EqArgs*>(opaque);
    return tq_rc_qp2bits(a->rc, a->rce, qp);
}
// Entries pair with eq_func1_names by position, so a function added here needs its name at the
// same index there.
const TqFunc1 eq_func1[] = {eq_bits2qp, eq_qp2bits};
const char* const eq_func1_names[] = {"bits2qp", "qp2bits", nullptr};

// The counts divided by here start at 1 in reset_model, so a type that has not occurred yet gives
// an average of 1 and not a division by zero.
double ratio(int64_t sum, int64_t count) {
    return static_cast<double>(sum) / static_cast<double>(count);
}

// Widening to double before the addition keeps two large int fields from overflowing.
double texture_bits(const RcFrameStats* rce) {
    return static_cast<double>(rce->i_tex_bits) + rce->p_tex_bits;
}

// Clips like a comparison chain, but a value that is not a number becomes hi: the
// coarsest quantiser is the one that cannot overrun a buffer.
double clip_q(double q, double lo, double hi) {
    // Only NaN differs from itself; both comparisons below would be false for it and let it
    // through.
    if (q != q)
        return hi;
    return q < lo ? lo : (q > hi ? hi : q);
}

int clip_int(int v, int lo, int hi) {
    return v < lo ? lo : (v > hi ? hi : v);
}

char type_letter(int pict_type) {
    return pict_type == TYPE_I ? 'I' : pict_type == TYPE_P ? 'P' : pict_type == TYPE_B ? 'B' : '?';
}

// Keeps coeff / count as a weighted mean of size * q / (sigma + 1), in which older pictures fade
// by decay at each step. A picture of 20000 bits at q 236 with sigma 99 adds 20000 * 236 / 100 =
// 47200 to coeff and 1 to count.
void update_predictor(RcPredictor* p, double q, double sigma, double size) {
    // Nearly flat pictures say little about the relation of size to sigma and leave the predictor
    // as it was. The negated test also turns away NaN, which the square root of a negative
    // variance sum would give.
    if (!(sigma >= 10))
        return;
    p->count = p->count * p->decay + 1;
    p->coeff = p->coeff * p->decay + size * q / (sigma + 1);
}

// Turns the learned mean back into a size: with coeff / count of 800, sigma 100 and q 236 the
// guess is about 339 bits. A sigma of 0 predicts 0 bits.
double predict_size(const RcPredictor* p, double q, double sigma) {
    return p->coeff * sigma / (q * p->count);
}

// Fills the type sums with a record, as the curve fit and the one-pass model do.
void add_to_type_sums(RateControlState* rc, const RcFrameStats* rce) {
    // The sums are filed under the type that the record's bits came from, while the equation looks
    // them up by new_pict_type. One-pass and warm-up records set both to the same type.
    const int t = rce->pict_type;
    // Bits times lambda makes pictures coded at different quantisers comparable; 1000 bits at
    // lambda 236 weigh the same as 500 bits at 472. Multiplying as double avoids int overflow.
    tq_rc_add_saturated(&rc->i_cplx_sum[t], rce->i_tex_bits * static_cast<double>(rce->qscale));
    tq_rc_add_saturated(&rc->p_cplx_sum[t], rce->p_tex_bits * static_cast<double>(rce->qscale));
    tq_rc_add_saturated(&rc->mv_bits_sum[t], rce->mv_bits);
    tq_rc_add_saturated(&rc->frame_count[t], 1);
}

// Splits predicted (or synthetic) bits into a record's fields: intra texture for I
// pictures, else nine tenths inter texture and one tenth vectors.
void set_predicted_bits(RcFrameStats* rce, double bits, int mb_count) {
    if (rce->pict_type == TYPE_I) {
        rce->i_count = mb_count;
        rce->i_tex_bits = tq_rc_saturate<int>(bits);
        rce->p_tex_bits = 0;
        rce->mv_bits = 0;
    } else {
        rce->i_count = 0;
        rce->i_tex_bits = 0;
        rce->p_tex_bits = tq_rc_saturate<int>(bits * 0.9);
        rce->mv_bits = tq_rc_saturate<int>(bits * 0.1);
    }
}

// Pictures of made-up complexity that warm the model before the first real one,
// so that the first pictures are not planned from nothing.
bool warm_up(RateControlState* rc) {
    const int i_period = std::max(1, (rc->gop_size + 3) / 4);
    const int b_period = rc->max_b_frames + 1;
    for (int i = 0; i < WARMUP_PICTURES; i++) {
        RcFrameStats rce{};
        // Complexity rises slowly along the run, from a factor of 1.0 for the first picture to
        // 1.1799 for the last of the 1800.
        const double bits = rc->rc_init_cplx * (i / 10000.0 + 1.0) * rc->mb_count;
        if (i % i_period == 0)
            rce.pict_type = TYPE_I;
        else if (i % b_period)
            rce.pict_type = TYPE_B;
        else
            rce.pict_type = TYPE_P;
        rce.new_pict_type = rce.pict_type;
        rce.mc_mb_var_sum = tq_rc_saturate<int>(bits * rc->mb_count / 100000);
        rce.mb_var_sum = rc->mb_count;
        rce.qscale = rce.new_qscale = static_cast<float>(RECORD_LAMBDA);
        rce.f_code = 2;
        rce.b_code = 1;
        rce.misc_bits = 1;
        set_predicted_bits(&rce, bits, rc->mb_count);
        add_to_type_sums(rc, &rce);
        double q;
        // The resulting q is dropped. The call matters because it adds the equation's output to
        // pass1_rc_eq_output_sum, the divisor of every later one-pass rate factor.
        if (!tq_rc_equation_q(rc, &rce, rc->pass1_wanted_bits / rc->pass1_rc_eq_output_sum, i, &q))
            return false;
        // The budget of a picture is added only after its equation ran, so the rate factor
        // compares wanted bits and equation output over the same earlier pictures.
        rc->pass1_wanted_bits += rc->bit_rate / rc->fps;
    }
    return true;
}

bool check_order(void* log_ctx, const char* lo_name, int lo, const char* hi_name, int hi) {
    if (lo <= hi)
        return true;
    av_log(log_ctx, AV_LOG_ERROR, "%s (%d) must not be larger than %s (%d)\n", lo_name, lo, hi_name,
           hi);
    return false;
}

// Takes values out of the context so that planning reads only the state afterwards. The one link
// kept is log_ctx, so the context has to outlive the state for messages; the const_cast is there
// because av_log takes a non-const pointer.
void copy_settings(RateControlState* rc, const SonvidContext* ctx, const RcSetup& setup) {
    rc->log_ctx = const_cast<SonvidContext*>(ctx);
    rc->flags = ctx->flags;
    rc->debug = ctx->debug;
    rc->bit_rate = ctx->bit_rate;
    rc->rate_tolerance = ctx->rate_tolerance;
    // Kept as a fraction, so 30000/1001 stays about 29.97. tq_rate_control_init has already
    // refused a numerator or denominator that is not positive.
    rc->fps = static_cast<double>(setup.frame_rate.num) / setup.frame_rate.den;
    rc->qcomp = ctx->qcomp;
    rc->qblur = ctx->qblur;
    rc->qmin = ctx->qmin;
    rc->qmax = ctx->qmax;
    rc->qdiff = ctx->qdiff;
    rc->b_qfactor = ctx->b_qfactor;
    rc->b_qoffset = ctx->b_qoffset;
    rc->i_qfactor = ctx->i_qfactor;
    rc->i_qoffset = ctx->i_qoffset;
    rc->rc_buf_aggressivity = ctx->rc_buf_aggressivity;
    rc->rc_init_cplx = ctx->rc_init_cplx;
    rc->qsquish = ctx->qsquish;
    rc->rc_qmod_amp = ctx->rc_qmod_amp;
    rc->rc_qmod_freq = ctx->rc_qmod_freq;
    rc->maxrate = ctx->maxrate;
    rc->minrate = ctx->minrate;
    rc->bufsize = ctx->bufsize;
    rc->rc_init_occupancy = ctx->rc_init_occupancy;
    rc->rc_strategy = ctx->rc_strategy;
    rc->lmin = ctx->lmin;
    rc->lmax = ctx->lmax;
    rc->mblmin = ctx->mblmin;
    rc->mblmax = ctx->mblmax;
    rc->lumi_mask = ctx->lumi_mask;
    rc->dark_mask = ctx->dark_mask;
    rc->tcplx_mask = ctx->tcplx_mask;
    rc->scplx_mask = ctx->scplx_mask;
    rc->p_mask = ctx->p_mask;
    rc->border_mask = ctx->border_mask;
    const bool masking = ctx->lumi_mask != 0 || ctx->dark_mask != 0 || ctx->tcplx_mask != 0 ||
                         ctx->scplx_mask != 0 || ctx->p_mask != 0 || ctx->border_mask != 0 ||
                         (ctx->flags & CODEC_FLAG_QPRD);
    // This one flag decides both whether init allocates aq_cplx and aq_bits and whether each
    // estimate fills the lambda table. With CODEC_FLAG_QPRD set but all masks zero, every factor
    // is 1 and each macroblock simply gets the picture's lambda.
    rc->adaptive_quant = masking && !(ctx->flags & CODEC_FLAG_QSCALE);
    rc->mb_cols = setup.mb_cols;
    rc->mb_rows = setup.mb_rows;
    rc->mb_count = setup.mb_count;
    rc->gop_size = setup.gop_size;
    rc->intra_only = setup.intra_only;
    rc->max_b_frames = setup.max_b_frames;
}

// Sums and counts start at 1 and not 0 because they are used as divisors before the first real
// picture has been counted.
void reset_model(RateControlState* rc) {
    for (RcPredictor& p : rc->pred)
        p = RcPredictor{7.0 * RC_LAMBDA_PER_QP, 1.0, 0.4};
    for (int t = 0; t < 5; t++) {
        rc->last_qscale_for[t] = INITIAL_TYPE_LAMBDA;
        rc->i_cplx_sum[t] = rc->p_cplx_sum[t] = rc->mv_bits_sum[t] = 1;
        rc->qscale_sum[t] = rc->frame_count[t] = 1;
    }
    // Equal tiny starting values make the first rate factor 0.001 / 0.001 = 1 instead of 0 / 0.
    rc->pass1_rc_eq_output_sum = 0.001;
    rc->pass1_wanted_bits = 0.001;
    rc->buffer_index = rc->rc_init_occupancy;
}

// Spreads the picture lambda q over the macroblocks: flat, dark, bright, busy,
// moving and border areas hide coarser quantisation, so they get higher lambdas.
bool adaptive_quantization(RateControlState* rc, const RcPicture& pic, double q) {
    // The masks need all four statistics and the output table, so a missing one fails the picture
    // before anything is written.
    if (!pic.mb_var || !pic.mc_mb_var || !pic.mb_mean || !pic.mb_type || !pic.lambda_table) {
        av_log(rc->log_ctx, AV_LOG_ERROR,
               "adaptive quantisation needs the macroblock statistics of picture %d\n",
               pic.display_number);
        return false;
    }
    // The squared distance from mid grey reaches 128 * 128 at black, so dark_mask is the full
    // reduction of the factor there. A bright mean of 192 gives 64 * 64 = 4096, a quarter of
    // lumi_mask.
    const double lumi = rc->lumi_mask / (128.0 * 128.0);
    const double dark = rc->dark_mask / (128.0 * 128.0);
    // Raised to at least 1 because both are divided by in the normalising pass.
    const double qmin = std::max(rc->mblmin, 1), qmax = std::max(rc->mblmax, 1);
    // The picture's arrays carry one spare column per row, while aq_cplx and aq_bits are packed.
    // The first macroblock of row 1 is therefore at cols + 1 in the former and at cols in the
    // latter; the two indices must not be mixed.
    const int cols = rc->mb_cols, rows = rc->mb_rows, stride = cols + 1;
    // Either value is 0 when there are fewer than five macroblocks in that direction, which
    // switches border masking off there and avoids a division by zero.
    const int w5 = cols / 5, h5 = rows / 5;
    double bits_sum = 0, cplx_sum = 0;
    for (int y = 0; y < rows; y++) {
        for (int x = 0; x < cols; x++) {
            const int xy = y * stride + x;
            // The lower bound of 4 keeps the negative powers below from growing without limit on
            // flat areas: a variance of 100 gives 10, a variance of 9 gives 4 and not 3.
            const double temp_cplx = std::max(4.0, std::sqrt(double(pic.mc_mb_var[xy])));
            const double spat_cplx = std::max(4.0, std::sqrt(double(pic.mb_var[xy])));
            double cplx, factor;
            if (pic.mb_type[xy] & CANDIDATE_INTRA_BIT) {
                cplx = spat_cplx;
                // The final lambda is q divided by the factor, so a positive p_mask lowers the
                // lambda of intra macroblocks. With p_mask 0.25 the factor is 1.25 and the lambda
                // 0.8 q.
                factor = 1.0 + rc->p_mask;
            } else {
                cplx = temp_cplx;
                factor = rc->tcplx_mask != 0 ? std::pow(temp_cplx, -rc->tcplx_mask) : 1.0;
            }
            if (rc->scplx_mask != 0)
                factor *= std::pow(spat_cplx, -rc->scplx_mask);
            const int l = pic.mb_mean[xy];
            const double d2 = double(l - 128) * (l - 128);
            factor *= l >= 128 ? 1.0 - d2 * lumi : 1.0 - d2 * dark;
            // How far into the outer fifth of the picture the macroblock lies, 0 to 1.
            double border = 0;
            // For 45 columns w5 is 9: column 0 gives 1, column 8 gives 1/9, columns 9 to 36 give 0
            // and column 44 gives 8/9. The rows below can only raise the value, so the stronger of
            // the two directions counts.
            if (w5 > 0) {
                if (x < w5)
                    border = double(w5 - x) / w5;
                else if (x > 4 * cols / 5)
                    border = double(x - 4 * cols / 5) / w5;
            }
            if (h5 > 0) {
                if (y < h5)
                    border = std::max(border, double(h5 - y) / h5);
                else if (y > 4 * rows / 5)
                    border = std::max(border, double(y - 4 * rows / 5) / h5);
            }
            factor *= 1.0 - rc->border_mask * border;
            // Strong masks can push the factor to zero or below. The floor keeps aq_bits positive,
            // since it is a divisor later, and the negated test catches NaN too.
            if (!(factor >= 0.00001))
                factor = 0.00001;
            const int i = y * cols + x;
            rc->aq_cplx[i] = cplx;
            rc->aq_bits[i] = cplx * factor;
            cplx_sum += cplx;
            bits_sum += cplx * factor;
        }
    }

    // Without this flag the masks shift the average lambda of the picture; with it, the scaling
    // below brings the estimated cost back to what a uniform lambda q would give.
    const bool normalise = rc->flags & CODEC_FLAG_NAQ;
    if (normalise) {
        // Macroblocks held at a limit cannot follow the scaling: take them out of
        // the sums so that the others make up for them.
        const double k = bits_sum / cplx_sum;
        // The scale k is taken before the loop, so that which macroblocks count as held does not
        // depend on the order in which they are visited while the sums shrink.
        for (int i = 0; i < cols * rows; i++) {
            const double newq = q * rc->aq_cplx[i] / rc->aq_bits[i] * k;
            if (newq > qmax) {
                bits_sum -= rc->aq_bits[i];
                // Cost is taken as inversely proportional to lambda. A macroblock of complexity 10
                // held at qmax 500 when q is 400 still costs 10 * 400 / 500 = 8, and that share is
                // taken from what the others have to meet.
                cplx_sum -= rc->aq_cplx[i] * q / qmax;
            } else if (newq < qmin) {
                bits_sum -= rc->aq_bits[i];
                cplx_sum -= rc->aq_cplx[i] * q / qmin;
            }
        }
        // If nearly all macroblocks are held at a limit, the sums can fall to zero or below; the
        // floors keep their ratio finite and positive.
        bits_sum = std::max(bits_sum, 0.001);
        cplx_sum = std::max(cplx_sum, 0.001);
    }
    for (int y = 0; y < rows; y++) {
        for (int x = 0; x < cols; x++) {
            const int i = y * cols + x;
            // The complexity cancels out and leaves q / factor: with q 400 and a factor of 0.8 the
            // macroblock gets 500.
            double newq = q * rc->aq_cplx[i] / rc->aq_bits[i];
            if (normalise)
                newq *= bits_sum / cplx_sum;
            pic.lambda_table[y * stride + x] =
                clip_int(tq_rc_saturate<int>(newq + 0.5), rc->mblmin, rc->mblmax);
        }
    }
    return true;
}

}    // namespace

// Assumes that texture bits are inversely proportional to lambda. A record of 999 texture bits at
// lambda 236 gives 236 * 1000 / 472 = 500 bits at lambda 472. The added 1 keeps a record without
// texture from always giving 0.
double tq_rc_qp2bits(const RateControlState* rc, const RcFrameStats* rce, double qp) {
    if (qp <= 0.0) {
        av_log(rc->log_ctx, AV_LOG_ERROR, "qp<=0.0\n");
        qp = RC_MIN_LAMBDA;
    }
    return rce->qscale * (texture_bits(rce) + 1) / qp;
}

// The inverse of tq_rc_qp2bits over the same product, so 500 bits lead back to lambda 472 in the
// example there. The lower bound on bits keeps the quotient finite.
double tq_rc_bits2qp(const RateControlState* rc, const RcFrameStats* rce, double bits) {
    if (bits < RC_MIN_BITS) {
        av_log(rc->log_ctx, AV_LOG_ERROR, "bits<0.9\n");
        bits = RC_MIN_BITS;
    }
    return rce->qscale * (texture_bits(rce) + 1) / bits;
}

void tq_rc_qminmax(const RateControlState* rc, int pict_type, int* qmin, int* qmax) {
    double lo = rc->lmin, hi = rc->lmax;
    if (pict_type == TYPE_B) {
        lo = lo * std::fabs(rc->b_qfactor) + rc->b_qoffset + 0.5;
        hi = hi * std::fabs(rc->b_qfactor) + rc->b_qoffset + 0.5;
    } else if (pict_type == TYPE_I) {
        lo = lo * std::fabs(rc->i_qfactor) + rc->i_qoffset + 0.5;
        hi = hi * std::fabs(rc->i_qfactor) + rc->i_qoffset + 0.5;
    }
    *qmin = clip_int(tq_rc_saturate<int>(lo), 1, RC_LAMBDA_MAX);
    *qmax = clip_int(tq_rc_saturate<int>(hi), *qmin, RC_LAMBDA_MAX);
}

// Evaluates rc_eq to a relative bit count, scales it by rate_factor, applies the overrides for
// frame_num and converts the bits to a lambda through the record. On false, *q is not set and the
// output sum is unchanged. The lambda is not yet limited in any way.
bool tq_rc_equation_q(RateControlState* rc, RcFrameStats* rce, double rate_factor, int frame_num,
                      double* q) {
    const int t = rce->new_pict_type;
    // Held as double so that the per-macroblock values below are not cut by integer division.
    const double mb = rc->mb_count;
    const double lambda = rce->qscale;
    const double values[EQ_VALUE_COUNT] = {
        std::numbers::pi,
        std::numbers::e,
        rce->i_tex_bits * lambda,
        rce->p_tex_bits * lambda,
        texture_bits(rce) * lambda,
        rce->mv_bits / mb,
        t == TYPE_B ? (rce->f_code + rce->b_code) * 0.5 : rce->f_code,
        rce->i_count / mb,
        rce->mc_mb_var_sum / mb,
        rce->mb_var_sum / mb,
        double(t == TYPE_I),
        double(t == TYPE_P),
        double(t == TYPE_B),
        ratio(rc->qscale_sum[t], rc->frame_count[t]),
        rc->qcomp,
        ratio(rc->i_cplx_sum[TYPE_I], rc->frame_count[TYPE_I]),
        ratio(rc->i_cplx_sum[TYPE_P], rc->frame_count[TYPE_P]),
        ratio(rc->p_cplx_sum[TYPE_P], rc->frame_count[TYPE_P]),
        ratio(rc->p_cplx_sum[TYPE_B], rc->frame_count[TYPE_B]),
        (static_cast<double>(rc->i_cplx_sum[t]) + rc->p_cplx_sum[t]) / rc->frame_count[t],
    };
    EqArgs args{rc, rce};
    double bits = tq_parse_eval(rc->rc_eq_eval, values, &args);
    // An infinite value would stay in the equation-output sum and spoil the rate
    // factor of every later picture, so it fails the picture like NaN does.
    if (!std::isfinite(bits)) {
        av_log(rc->log_ctx, AV_LOG_ERROR, "Error evaluating rc_eq \"%s\"\n", rc->rc_eq);
        return false;
    }
    // The unscaled output is summed, because callers form the rate factor as wanted bits over this
    // sum; adding the scaled value would feed the factor back into itself.
    rc->pass1_rc_eq_output_sum += bits;
    bits *= rate_factor;
    if (!(bits >= 0.0))    // also the NaN of 0 times an infinite rate factor
        bits = 0.0;
    // Ensures at least 1 bit before the overrides, so a zero result of the equation still converts
    // to a finite lambda.
    bits += 1.0;

    // Both ends of a range are inclusive, and overlapping overrides act in list order: one with a
    // qscale replaces the bits found so far, one with a quality_factor scales them. A
    // quality_factor of 0.5 halves the bits and so doubles the lambda.
    for (int i = 0; i < rc->override_count; i++) {
        const RcOverride& o = rc->overrides[i];
        if (o.start_frame > frame_num || o.end_frame < frame_num)
            continue;
        // The override names a quantiser; the record's quantisers are lambdas.
        if (o.qscale)
            bits = tq_rc_qp2bits(rc, rce, double(o.qscale) * RC_LAMBDA_PER_QP);
        else
            bits *= o.quality_factor;
    }

    // Only negative factors act here, on the equation's own result: with i_qfactor -0.8 and no
    // offset the lambda becomes 0.8 qv. Positive factors are applied in tq_rc_diff_limited_q,
    // relative to an earlier picture.
    double qv = tq_rc_bits2qp(rc, rce, bits);
    if (t == TYPE_I && rc->i_qfactor < 0.0)
        qv = -qv * rc->i_qfactor + rc->i_qoffset;
    else if (t == TYPE_B && rc->b_qfactor < 0.0)
        qv = -qv * rc->b_qfactor + rc->b_qoffset;
    *q = qv;
    return true;
}

double tq_rc_diff_limited_q(RateControlState* rc, const RcFrameStats* rce, double q) {
    const int t = rce->new_pict_type;
    const double last_p_q = rc->last_qscale_for[TYPE_P];
    const double last_non_b_q = rc->last_qscale_for[rc->last_non_b_pict_type];
    if (t == TYPE_I && (rc->i_qfactor > 0.0 || rc->last_non_b_pict_type == TYPE_P))
        q = last_p_q * std::fabs(rc->i_qfactor) + rc->i_qoffset;
    else if (t == TYPE_B && rc->b_qfactor > 0.0)
        q = last_non_b_q * rc->b_qfactor + rc->b_qoffset;

    if (rc->last_non_b_pict_type == t || t != TYPE_I) {
        const double last_q = rc->last_qscale_for[t];
        const double maxdiff = double(RC_LAMBDA_PER_QP) * rc->qdiff;
        if (q > last_q + maxdiff)
            q = last_q + maxdiff;
        else if (q < last_q - maxdiff)
            q = last_q - maxdiff;
    }
    // Stored before the short-term smoothing and before tq_rc_limit_q, so later pictures are
    // measured against the planned lambda and not against one bent by the buffer.
    rc->last_qscale_for[t] = q;
    if (t != TYPE_B)
        rc->last_non_b_pict_type = t;
    return q;
}

// Applies the periodic modulation, then the buffer model, then the lambda range. The range comes
// last and therefore wins: a buffer limit outside qmin..qmax is cut back to it.
double tq_rc_limit_q(RateControlState* rc, const RcFrameStats* rce, double q, int frame_num) {
    const int t = rce->new_pict_type;
    int qmin, qmax;
    tq_rc_qminmax(rc, t, &qmin, &qmax);

    if (rc->rc_qmod_freq > 0 && frame_num % rc->rc_qmod_freq == 0 && t == TYPE_P)
        q *= rc->rc_qmod_amp;

    if (rc->bufsize > 0) {
        const double size = rc->bufsize;
        const double fullness = rc->buffer_index;
        const double min_rate = rc->minrate / rc->fps;
        const double max_rate = rc->maxrate / rc->fps;
        // A larger aggressivity gives a smaller exponent and so a milder reaction to the buffer's
        // state.
        double power = 1.0 / rc->rc_buf_aggressivity;
        if (power != power)
            power = 1.0;
        const bool debug = rc->debug & DEBUG_RC;
        if (min_rate > 0) {
            // A fuller buffer asks for more bits, down to what keeps it from overflowing.
            const double d = std::clamp(2 * (size - fullness) / size, 0.0001, 1.0);
            // Up to half full, d is 1 and nothing changes. At 750000 of 1000000 bits d is 0.5,
            // which halves q when the exponent is 1.
            q *= std::pow(d, power);
            // The sum is what would spill over if the picture took no bits at all. With size
            // 1000000, fullness 980000 and a minimum refill of 40000 that is 20000, and q is
            // capped where the record predicts three times as much, 60000 bits.
            const double limit =
                tq_rc_bits2qp(rc, rce, std::max((min_rate - size + fullness) * 3, 1.0));
            if (q > limit) {
                if (debug)
                    av_log(rc->log_ctx, AV_LOG_DEBUG, "limiting QP %f -> %f\n", q, limit);
                q = limit;
            }
        }
        if (max_rate > 0) {
            // An emptier buffer asks for fewer bits, and no picture may take more
            // than a third of what the buffer holds.
            const double d = std::clamp(2 * fullness / size, 0.0001, 1.0);
            // At a quarter full d is 0.5, and with exponent 1 q doubles. An aggressivity of 0
            // makes the exponent infinite and f 0 for any d below 1; the largest finite double
            // then stands in for the division.
            const double f = std::pow(d, power);
            if (f > 0)
                q /= f;
            else if (q > 0)
                q = std::numeric_limits<double>::max();
            // A fullness of 300000 bits allows the picture 100000. This runs after the
            // minimum-rate cap, so when the two conflict, protection against running empty
            // decides.
            const double limit = tq_rc_bits2qp(rc, rce, std::max(fullness / 3, 1.0));
            if (q < limit) {
                if (debug)
                    av_log(rc->log_ctx, AV_LOG_DEBUG, "limiting QP %f -> %f\n", q, limit);
                q = limit;
            }
        }
    }

    // Equal limits would make b - a zero in the curve below, so they take the plain clip as well.
    if (rc->qsquish == 0.0f || qmin == qmax)
        return clip_q(q, qmin, qmax);
    // Squash smoothly into [qmin, qmax] on a logarithmic scale; 0 and below are
    // the lower end of that curve.
    if (q != q)
        return qmax;
    // The logarithm needs a positive argument.
    if (q <= 0)
        return qmin;
    const double a = std::log(double(qmin)), b = std::log(double(qmax));
    // A logistic curve around the middle of the range. With limits 100 and 10000, a q of 1000
    // stays 1000, while 10000 is pulled in to about 5800, so limits are approached gradually.
    const double s = 1.0 / (1.0 + std::exp(-4.0 * ((std::log(q) - a) / (b - a) - 0.5)));
    return clip_q(std::exp(a + (b - a) * s), qmin, qmax);
}

// Moves the buffer on by one picture and returns the stuffing bytes needed to keep it from
// overflowing. The picture is taken out before the refill arrives, so an underflow is judged on
// what the buffer held beforehand. Without a bufsize the model is off and the result is 0.
int tq_rc_vbv_step(RateControlState* rc, double frame_bits, bool report) {
    if (rc->bufsize <= 0)
        return 0;
    const double size = rc->bufsize;
    rc->buffer_index -= frame_bits;
    if (rc->buffer_index < 0) {
        if (report)
            av_log(rc->log_ctx, AV_LOG_ERROR, "rc buffer underflow\n");
        rc->buffer_index = 0;
    }
    // One picture period of refill. The rates per picture stay fractional: whole
    // bits would lose a third of a bit per picture at 29.97 Hz, and a constant-rate
    // decoder's buffer, which receives those bits, would overflow after stuffing.
    const double left = std::floor(size - rc->buffer_index - 1);
    const double lo = rc->minrate / rc->fps;
    const double hi = rc->maxrate / rc->fps;
    // Refills at the maximum rate if there is room, otherwise only what fits, but never less than
    // the minimum rate. From 990000 of 1000000 bits with both rates at 40000, the buffer reaches
    // 1030000, and the excess becomes 30000 / 8 = 3750 stuffing bytes.
    rc->buffer_index += left < lo ? lo : std::min(left, hi);
    if (rc->buffer_index > size) {
        // Rounded up to whole bytes, so the buffer ends at its size or up to 7 bits below it,
        // never above.
        const int stuffing = tq_rc_saturate<int>(std::ceil((rc->buffer_index - size) / 8));
        rc->buffer_index -= 8.0 * stuffing;
        if (report && (rc->debug & DEBUG_RC))
            av_log(rc->log_ctx, AV_LOG_DEBUG, "stuffing %d bytes\n", stuffing);
        return stuffing;
    }
    return 0;
}

// Returns 0, or -1 with everything allocated so far released. The state is overwritten first
// without freeing anything, so one already in use must go through tq_rate_control_uninit before it
// is initialised again.
int tq_rate_control_init(RateControlState* rc, const SonvidContext* ctx, const RcSetup& setup) {
    *rc = RateControlState{};
    if (setup.mb_cols <= 0 || setup.mb_rows <= 0 || setup.mb_count <= 0 ||
        setup.frame_rate.num <= 0 || setup.frame_rate.den <= 0 || setup.max_b_frames < 0) {
        av_log(const_cast<SonvidContext*>(ctx), AV_LOG_ERROR,
               "rate control needs a picture size and a frame rate\n");
        return -1;
    }
    copy_settings(rc, ctx, setup);
    if (!check_order(rc->log_ctx, "lmin", rc->lmin, "lmax", rc->lmax) ||
        !check_order(rc->log_ctx, "qmin", rc->qmin, "qmax", rc->qmax) ||
        !check_order(rc->log_ctx, "mblmin", rc->mblmin, "mblmax", rc->mblmax))
        return -1;

    const char* eq = ctx->rc_eq ? ctx->rc_eq : "";
    // An own copy, since the text is still needed when an evaluation fails in the middle of an
    // encode.
    rc->rc_eq = av_strdup(eq);
    const char* error = nullptr;
    rc->rc_eq_eval =
        rc->rc_eq ? tq_parse(eq, eq_names, eq_func1, eq_func1_names, nullptr, nullptr, &error)
                  : nullptr;
    // Reached both when the copy failed and when the parser refused the equation; the error text
    // may be absent, hence the fallback in the message.
    if (!rc->rc_eq_eval) {
        av_log(rc->log_ctx, AV_LOG_ERROR, "Error parsing rc_eq \"%s\": %s\n", eq,
               error ? error : "");
        tq_rate_control_uninit(rc);
        return -1;
    }

    // Must come before warm_up, which divides by these sums and adds to them.
    reset_model(rc);

    if (ctx->rc_override_count > 0 && ctx->rc_override) {
        rc->overrides = static_cast<RcOverride*>(
            tq_malloc_array(size_t(ctx->rc_override_count), sizeof(RcOverride)));
        if (!rc->overrides) {
            tq_rate_control_uninit(rc);
            return -1;
        }
        std::memcpy(rc->overrides, ctx->rc_override, ctx->rc_override_count * sizeof(RcOverride));
        // Set only once the array is filled, so a count above 0 always has entries behind it.
        rc->override_count = ctx->rc_override_count;
    }
    if (rc->adaptive_quant) {
        rc->aq_cplx = static_cast<double*>(
            tq_malloc_array(size_t(rc->mb_cols) * rc->mb_rows, sizeof(double)));
        rc->aq_bits = static_cast<double*>(
            tq_malloc_array(size_t(rc->mb_cols) * rc->mb_rows, sizeof(double)));
        if (!rc->aq_cplx || !rc->aq_bits) {
            tq_rate_control_uninit(rc);
            return -1;
        }
    }

    // A second pass plans from the records read out of stats_in and returns from this block, so
    // neither the qblur check nor the warm-up below applies to it.
    if (rc->flags & CODEC_FLAG_PASS2) {
        if (tq_rc_init_pass2(rc, ctx->stats_in) < 0) {
            tq_rate_control_uninit(rc);
            return -1;
        }
        if (rc->rc_strategy == 1) {
            av_log(rc->log_ctx, AV_LOG_ERROR,
                   "XviD ratecontrol requires libsonvid compiled with XviD support\n");
            tq_rate_control_uninit(rc);
            return -1;
        }
        return 0;
    }

    // The blurred sums are multiplied by qblur at each step; above 1 the oldest pictures would
    // weigh most and the sums would grow without end.
    if (rc->qblur > 1.0f) {
        av_log(rc->log_ctx, AV_LOG_ERROR, "qblur too large\n");
        tq_rate_control_uninit(rc);
        return -1;
    }
    // The overrides are already loaded at this point and take part in the warm-up under its own
    // picture numbers, but they only change the discarded q and not the sums.
    if (rc->rc_init_cplx != 0.0f && !warm_up(rc)) {
        tq_rate_control_uninit(rc);
        return -1;
    }
    return 0;
}

// Plans one picture and returns its lambda, or -1 on failure. One pass builds a record from
// predicted bits and sends it through equation, difference limit, blur and buffer limit; a second
// pass corrects the lambda already planned for the record. The coded size must then be reported
// through tq_vbv_update before the next picture is estimated, or the size predictor misses this
// one.
float tq_rate_estimate_qscale(RateControlState* rc, const RcPicture& pic, int dry_run) {
    const int t = pic.pict_type;
    if (t != TYPE_I && t != TYPE_P && t != TYPE_B) {
        av_log(rc->log_ctx, AV_LOG_ERROR, "rate control cannot plan a picture of type %d\n", t);
        return -1;
    }
    const int n = pic.display_number;
    const bool pass2 = rc->flags & CODEC_FLAG_PASS2;
    if (pass2 && (n < 0 || n >= rc->num_entries)) {
        av_log(rc->log_ctx, AV_LOG_ERROR,
               "picture %d has no record in the first pass's statistics (%d records)\n", n,
               rc->num_entries);
        return -1;
    }
    int qmin, qmax;
    tq_rc_qminmax(rc, t, &qmin, &qmax);

    // The bits that should have been spent before this picture. In one pass they grow linearly:
    // 1000000 bits per second at 25 pictures per second gives 2000000 at picture 50.
    const double wanted =
        pass2 ? double(rc->entry[n].expected_bits) : rc->bit_rate * double(n) / rc->fps;
    const double tolerance = std::max(rc->rate_tolerance, 1);
    // Above 1 after underspending, below 1 after overspending. With a tolerance of 8000000 and
    // 2000000 bits too many it is 0.75; an overspend of the whole tolerance would give 0 and is
    // held at 0.001, because the second pass divides by it.
    double compensation = (tolerance - (double(pic.total_bits) - wanted)) / tolerance;
    if (!(compensation >= 0.001))
        compensation = 0.001;

    const int64_t var = std::max<int64_t>(t == TYPE_I ? pic.mb_var_sum : pic.mc_mb_var_sum, 0);
    double q, short_term_q = 0;
    if (pass2) {
        const RcFrameStats* rce = &rc->entry[n];
        if (t != TYPE_I && t != rce->new_pict_type) {
            av_log(rc->log_ctx, AV_LOG_ERROR,
                   "picture %d is coded as type %d, but the first pass planned type %d\n", n, t,
                   rce->new_pict_type);
            return -1;
        }
        q = rce->new_qscale / compensation;
    } else {
        RcFrameStats rce{};
        rce.pict_type = rce.new_pict_type = t;
        rce.mc_mb_var_sum = tq_rc_saturate<int>(double(pic.mc_mb_var_sum));
        rce.mb_var_sum = tq_rc_saturate<int>(double(pic.mb_var_sum));
        rce.qscale = static_cast<float>(RECORD_LAMBDA);
        rce.f_code = pic.f_code;
        rce.b_code = pic.b_code;
        rce.misc_bits = 1;
        // Predicted at the fixed record lambda and not at the one about to be chosen, so the
        // equation sees a measure of complexity that does not depend on its own result.
        const double bits = predict_size(&rc->pred[t], rce.qscale, std::sqrt(double(var)));
        set_predicted_bits(&rce, std::max(bits, 0.0), rc->mb_count);
        // Done before the equation runs, so the averages it reads already include this picture.
        add_to_type_sums(rc, &rce);

        const double rate_factor =
            rc->pass1_wanted_bits / rc->pass1_rc_eq_output_sum * compensation;
        if (!tq_rc_equation_q(rc, &rce, rate_factor, n, &q))
            return -1;
        q = tq_rc_diff_limited_q(rc, &rce, q);
        if (t == TYPE_P || rc->intra_only) {
            // A running mean weighted towards recent pictures. With qblur 0.5, a sum of 400 over a
            // count of 1 followed by a q of 300 gives 500 / 1.5, about 333.
            rc->short_term_qsum = rc->short_term_qsum * rc->qblur + q;
            rc->short_term_qcount = rc->short_term_qcount * rc->qblur + 1;
            q = short_term_q = rc->short_term_qsum / rc->short_term_qcount;
        }
        // Comes after the blur, so that a buffer limit acts at full strength on this picture and
        // does not leak into the mean used for later ones.
        q = tq_rc_limit_q(rc, &rce, q, n);
        rc->pass1_wanted_bits += rc->bit_rate / rc->fps;
    }

    if (rc->debug & DEBUG_RC)
        av_log(rc->log_ctx, AV_LOG_DEBUG,
               "%c qp:%d<%2.1f<%d %d want:%d total:%d comp:%f st_q:%2.2f size:%d var:%d/%d "
               "br:%d fps:%d\n",
               type_letter(t), qmin, q, qmax, n, tq_rc_saturate<int>(wanted / 1000),
               tq_rc_saturate<int>(double(pic.total_bits) / 1000), compensation, short_term_q,
               tq_rc_saturate<int>(double(rc->last_frame_bits)),
               tq_rc_saturate<int>(double(pic.mb_var_sum)),
               tq_rc_saturate<int>(double(pic.mc_mb_var_sum)), rc->bit_rate / 1000,
               tq_rc_saturate<int>(rc->fps));

    // For the second pass this is the only place in this function where the lambda is held to the
    // range of its type.
    q = clip_q(q, qmin, qmax);
    if (rc->adaptive_quant) {
        // Receives the unrounded lambda and writes rounded values per macroblock; the picture
        // lambda returned then stays fractional, unlike in the other branch.
        if (!adaptive_quantization(rc, pic, q))
            return -1;
    } else {
        q = std::floor(q + 0.5);
    }

    // A dry run only skips this hand-over to tq_vbv_update. In one pass the type sums, the wanted
    // bits and the last lambdas have already moved on by the time control gets here.
    if (!dry_run) {
        rc->last_qscale = q;
        rc->last_pict_type = t;
        rc->last_mc_mb_var_sum = pic.mc_mb_var_sum;
        rc->last_mb_var_sum = pic.mb_var_sum;
        rc->awaiting_size = 1;
    }
    return static_cast<float>(q);
}

int tq_vbv_update(RateControlState* rc, int frame_bits) {
    // The size predictor of the picture's type learns from every picture as soon as
    // its size is known. Learning it at the next estimate instead, and only from the
    // third picture on, loses the first P picture of an IBBP stream (the B pictures
    // after it are estimated before the next P), so the second P is still planned
    // from the initial coefficient and comes out near lmin.
    if (rc->awaiting_size) {
        rc->last_frame_bits = frame_bits;
        // Cleared so that one estimate teaches the predictor once; further calls without a new
        // estimate only move the buffer.
        rc->awaiting_size = 0;
        const int64_t var =
            rc->last_pict_type == TYPE_I ? rc->last_mb_var_sum : rc->last_mc_mb_var_sum;
        update_predictor(&rc->pred[rc->last_pict_type], rc->last_qscale, std::sqrt(double(var)),
                         double(frame_bits));
    }
    return tq_rc_vbv_step(rc, frame_bits, true);
}

// Writes one record of the first-pass log into out, closed by a semicolon and a newline. Returns
// 0, or ERR_INVALID_DATA when there is no buffer or the line does not fit.
int tq_write_pass1_stats(RateControlState* rc, const RcPicture& pic, const RcCodedPicture& coded,
                         char* out, size_t size) {
    if (!out || size == 0)
        return ERR_INVALID_DATA;
    const int n = std::snprintf(
        out, size,
        "in:%d out:%d type:%d q:%d itex:%d ptex:%d mv:%d misc:%d fcode:%d bcode:%d mc-var:%d "
        "var:%d icount:%d skipcount:%d hbits:%d;\n",
        pic.display_number, pic.coded_number, pic.pict_type, coded.quality, coded.i_tex_bits,
        coded.p_tex_bits, coded.mv_bits, coded.misc_bits, pic.f_code, pic.b_code,
        tq_rc_saturate<int>(double(pic.mc_mb_var_sum)), tq_rc_saturate<int>(double(pic.mb_var_sum)),
        coded.i_count, coded.skip_count, coded.header_bits);
    // snprintf reports the length without the terminator, so a result equal to size already means
    // that the last character was cut.
    if (n < 0 || size_t(n) >= size) {
        // A cut line would be read back as a damaged log; better none at all.
        out[0] = '\0';
        av_log(rc->log_ctx, AV_LOG_ERROR,
               "the statistics line of picture %d does not fit in %zu bytes\n", pic.display_number,
               size);
        return ERR_INVALID_DATA;
    }
    return 0;
}

// Gives the motion code ranges recorded for a picture. On an error the outputs are left untouched,
// so the caller has to check the result before using them.
int tq_get_2pass_fcode(const RateControlState* rc, int display_number, int* f_code, int* b_code) {
    if (!rc->entry || display_number < 0 || display_number >= rc->num_entries)
        return ERR_INVALID_DATA;
    *f_code = rc->entry[display_number].f_code;
    *b_code = rc->entry[display_number].b_code;
    return 0;
}

// Returns 0 when there is no record, which callers have to tell apart from a planned type.
int tq_rate_pass2_picture_type(const RateControlState* rc, int display_number) {
    if (!rc->entry || display_number < 0 || display_number >= rc->num_entries)
        return 0;
    return rc->entry[display_number].new_pict_type;
}

// Also serves every failure path of tq_rate_control_init, so it has to cope with a state that is
// only partly built. Pointers and counts are cleared together, which makes the record lookups
// above report a missing record afterwards.
void tq_rate_control_uninit(RateControlState* rc) {
    tq_eval_free(rc->rc_eq_eval);
    rc->rc_eq_eval = nullptr;
    av_freep(&rc->rc_eq);
    av_freep(&rc->entry);
    rc->num_entries = 0;
    av_freep(&rc->overrides);
    rc->override_count = 0;
    av_freep(&rc->aq_cplx);
    av_freep(&rc->aq_bits);
}

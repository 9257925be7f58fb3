// Rate control: the checks at open, the equation step and its failures, the VBV
// model, adaptive quantisation, the statistics line and the second pass's reader
// with a table of damaged logs, and a closed loop in which a model encoder codes a
// few hundred 720x480 pictures under rate control, judged by its bit rate and by a
// buffer check written from ISO/IEC 13818-2 Annex C.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "codec/opt.h"
#include "codec/ratecontrol.h"
#include "codec/ratecontrol_internal.h"
#include "codec/sonvid.h"
#include "util/error.h"

namespace {

constexpr int MB_COLS = 45, MB_ROWS = 30, MB_COUNT = MB_COLS * MB_ROWS;    // 720x480
constexpr AVRatio NTSC = {30000, 1001};
constexpr double NTSC_FPS = 30000.0 / 1001.0;
constexpr int I = PICT_TYPE_I, P = PICT_TYPE_P, B = PICT_TYPE_B;

struct ContextFree {
    void operator()(SonvidContext* c) const noexcept { sonvid_free_context(c); }
};
using ContextPtr = std::unique_ptr<SonvidContext, ContextFree>;

ContextPtr video_context() {
    ContextPtr c{sonvid_alloc_context2(CODEC_TYPE_VIDEO)};
    EXPECT_NE(c, nullptr);
    return c;
}

RcSetup setup_720x480(int bf = 0) {
    return RcSetup{MB_COLS, MB_ROWS, MB_COUNT, 12, 0, bf, NTSC};
}

// A rate-control state that uninitialises itself.
struct Rc {
    RateControlState s{};
    ~Rc() { tq_rate_control_uninit(&s); }
    RateControlState* operator->() { return &s; }
};

// Collects log lines, so tests can see exactly what rate control reported: its
// errors, and every line of any level.
std::string captured, captured_all;
void capture(void*, int level, const char* fmt, va_list vl) {
    char line[1024];
    std::vsnprintf(line, sizeof line, fmt, vl);
    if (level <= AV_LOG_ERROR)
        captured += line;
    captured_all += line;
}
struct CaptureLog {
    CaptureLog() {
        captured.clear();
        captured_all.clear();
        av_log_set_callback(capture);
    }
    ~CaptureLog() { av_log_set_callback(nullptr); }
};

// A picture of uniform content, with no per-macroblock tables.
RcPicture plain_picture(int type, int display, int64_t total_bits = 0) {
    RcPicture pic{};
    pic.pict_type = type;
    pic.display_number = pic.coded_number = display;
    pic.mb_var_sum = int64_t(MB_COUNT) * 500;
    pic.mc_mb_var_sum = int64_t(MB_COUNT) * 100;
    pic.f_code = 2;
    pic.b_code = 1;
    pic.total_bits = total_bits;
    return pic;
}

// One valid statistics line, as the first pass writes it.
std::string stats_line(int in, int type, int q, int itex, int ptex, int mv = 3000,
                       int misc = 1500) {
    char line[RC_STATS_LINE_SIZE];
    std::snprintf(line, sizeof line,
                  "in:%d out:%d type:%d q:%d itex:%d ptex:%d mv:%d misc:%d fcode:2 bcode:1 "
                  "mc-var:90000 var:600000 icount:%d skipcount:0 hbits:120;\n",
                  in, in, type, q, itex, ptex, mv, misc, type == I ? MB_COUNT : 40);
    return line;
}

// A short first pass: an I picture every 12, P pictures between.
std::string short_log(int pictures) {
    std::string log;
    for (int i = 0; i < pictures; i++)
        log += i % 12 ? stats_line(i, P, 590, 4000, 60000) : stats_line(i, I, 472, 250000, 0, 0);
    return log;
}

// ---- open-time checks --------------------------------------------------------------------

TEST(RateControlInit, RefusesBadSettingsWithAMessage) {
    const struct {
        const char* what;
        std::function<void(SonvidContext*)> set;
        const char* message;
    } cases[] = {
        {"equation ending in an operator",
         [](SonvidContext* c) { av_set_string(c, "rc_eq", "tex^qComp+"); },
         "Error parsing rc_eq \"tex^qComp+\": "},
        {"unknown function", [](SonvidContext* c) { av_set_string(c, "rc_eq", "foo(tex)"); },
         "Error parsing rc_eq \"foo(tex)\": unknown function\n"},
        {"lmin above lmax",
         [](SonvidContext* c) {
             c->lmin = 3000;
             c->lmax = 2000;
         },
         "lmin (3000) must not be larger than lmax (2000)\n"},
        {"qmin above qmax",
         [](SonvidContext* c) {
             c->qmin = 20;
             c->qmax = 10;
         },
         "qmin (20) must not be larger than qmax (10)\n"},
        {"mblmin above mblmax",
         [](SonvidContext* c) {
             c->mblmin = 500;
             c->mblmax = 400;
         },
         "mblmin (500) must not be larger than mblmax (400)\n"},
        {"qblur above 1 in one pass", [](SonvidContext* c) { c->qblur = 1.5f; },
         "qblur too large\n"},
        {"second pass without statistics", [](SonvidContext* c) { c->flags |= CODEC_FLAG_PASS2; },
         "the statistics of the first pass hold no record\n"},
        {"XviD strategy in a second pass",
         [](SonvidContext* c) {
             c->flags |= CODEC_FLAG_PASS2;
             c->rc_strategy = 1;
             c->bit_rate = 4000000;
             av_set_string(c, "stats_in", short_log(24).c_str());
         },
         "XviD ratecontrol requires libsonvid compiled with XviD support\n"},
        {"equation that fails on the warm-up pictures",
         [](SonvidContext* c) {
             c->rc_init_cplx = 100;
             av_set_string(c, "rc_eq", "log(0)");
         },
         "Error evaluating rc_eq \"log(0)\"\n"},
    };
    for (const auto& k : cases) {
        ContextPtr ctx = video_context();
        k.set(ctx.get());
        CaptureLog log;
        Rc rc;
        EXPECT_EQ(tq_rate_control_init(&rc.s, ctx.get(), setup_720x480()), -1) << k.what;
        EXPECT_NE(captured.find(k.message), std::string::npos) << k.what << ": " << captured;
        // Nothing stays allocated after a failed init.
        EXPECT_EQ(rc->rc_eq_eval, nullptr) << k.what;
        EXPECT_EQ(rc->entry, nullptr) << k.what;
    }
}

TEST(RateControlInit, QblurAboveOneIsAcceptedInASecondPass) {
    ContextPtr ctx = video_context();
    ctx->flags |= CODEC_FLAG_PASS2;
    ctx->qblur = 1.5f;
    ctx->bit_rate = 4000000;
    ASSERT_NE(av_set_string(ctx.get(), "stats_in", short_log(48).c_str()), nullptr);
    Rc rc;
    EXPECT_EQ(tq_rate_control_init(&rc.s, ctx.get(), setup_720x480()), 0);
}

// ---- the equation step -------------------------------------------------------------------

// Plans a record of the given texture bits at rate factor 1 and returns its bits.
double planned_bits(RateControlState* rc, int texture_bits) {
    RcFrameStats rce{};
    rce.pict_type = rce.new_pict_type = P;
    rce.qscale = 236;
    rce.p_tex_bits = texture_bits;
    double q = 0;
    EXPECT_TRUE(tq_rc_equation_q(rc, &rce, 1.0, 0, &q));
    // bits2qp(bits) = qscale * (texture + 1) / bits, read backwards.
    return 236.0 * (texture_bits + 1) / q;
}

TEST(RateControlEquation, DefaultEquationPlansTheSquareRootOfComplexity) {
    ContextPtr ctx = video_context();
    Rc rc;
    ASSERT_EQ(tq_rate_control_init(&rc.s, ctx.get(), setup_720x480()), 0);
    // tex^qComp with qComp 0.5: bits = sqrt(texture bits * quantiser) + 1.
    EXPECT_NEAR(planned_bits(&rc.s, 10000), std::sqrt(10000.0 * 236) + 1, 1e-6);
    for (int tex : {1000, 40000, 250000}) {
        const double ratio = (planned_bits(&rc.s, 4 * tex) - 1) / (planned_bits(&rc.s, tex) - 1);
        EXPECT_NEAR(ratio, 2.0, 1e-9) << tex;
    }
}

// An equation that yields no finite number fails the picture with the rate controller's message
// and leaves the model as it was, so that later pictures are planned as before.
TEST(RateControlEquation, NonFiniteResultsFailThePicture) {
    for (const char* eq : {"0/0", "1/0", "-1/0", "log(0)", "tex^qComp*(mv/0)"}) {
        ContextPtr ctx = video_context();
        ASSERT_NE(av_set_string(ctx.get(), "rc_eq", eq), nullptr);
        Rc rc;
        ASSERT_EQ(tq_rate_control_init(&rc.s, ctx.get(), setup_720x480()), 0) << eq;
        const double sum_before = rc->pass1_rc_eq_output_sum;
        CaptureLog log;
        EXPECT_EQ(tq_rate_estimate_qscale(&rc.s, plain_picture(I, 0), 0), -1.0f) << eq;
        EXPECT_EQ(captured, std::string("Error evaluating rc_eq \"") + eq + "\"\n");
        EXPECT_EQ(rc->pass1_rc_eq_output_sum, sum_before) << eq;
    }
}

// bits2qp below 0.9 bits and qp2bits of a lambda at or below 0 only log and go on
// with a clamped argument: the picture gets a lambda within its limits.
TEST(RateControlEquation, OutOfDomainFunctionArgumentsAreClamped) {
    const struct {
        const char* eq;
        const char* message;
    } cases[] = {
        {"tex*0+bits2qp(0)", "bits<0.9\n"},
        {"tex*0+bits2qp(-1e300)", "bits<0.9\n"},
        {"qp2bits(0)", "qp<=0.0\n"},
        {"qp2bits(-5)", "qp<=0.0\n"},
    };
    for (const auto& k : cases) {
        ContextPtr ctx = video_context();
        ASSERT_NE(av_set_string(ctx.get(), "rc_eq", k.eq), nullptr);
        Rc rc;
        ASSERT_EQ(tq_rate_control_init(&rc.s, ctx.get(), setup_720x480()), 0);
        CaptureLog log;
        for (int n = 0; n < 5; n++) {
            const float q = tq_rate_estimate_qscale(&rc.s, plain_picture(n ? P : I, n), 0);
            EXPECT_GE(q, 189.0f) << k.eq;
            EXPECT_LE(q, 3658.0f) << k.eq;
            tq_vbv_update(&rc.s, 100000);
        }
        EXPECT_NE(captured.find(k.message), std::string::npos) << k.eq << ": " << captured;
    }
}

// Settings at the ends of their ranges (or past them, written into the record
// directly) must still give a lambda within [1, 32767], never an undefined
// conversion; the sanitizer build checks the arithmetic on the way.
TEST(RateControlEquation, ExtremeSettingsStayDefined) {
    const struct {
        const char* what;
        std::function<void(SonvidContext*)> set;
    } cases[] = {
        {"huge B factor", [](SonvidContext* c) { c->b_qfactor = 1e30f; }},
        {"huge negative I factor", [](SonvidContext* c) { c->i_qfactor = -3e38f; }},
        {"negative offsets with squash",
         [](SonvidContext* c) {
             c->i_qoffset = -1e6f;
             c->b_qoffset = -1e6f;
             c->qsquish = 1;
         }},
        {"tiny buffer aggressivity",
         [](SonvidContext* c) {
             c->bufsize = 1835008;
             c->maxrate = c->minrate = c->bit_rate = 8000000;
             c->rc_buf_aggressivity = 1e-30f;
         }},
        {"largest qdiff", [](SonvidContext* c) { c->qdiff = INT32_MAX; }},
        {"negative qdiff", [](SonvidContext* c) { c->qdiff = INT32_MIN; }},
        {"huge warm-up complexity", [](SonvidContext* c) { c->rc_init_cplx = 3e38f; }},
        {"largest lmax", [](SonvidContext* c) { c->lmax = INT32_MAX; }},
        {"no tolerance", [](SonvidContext* c) { c->rate_tolerance = 0; }},
        {"modulation",
         [](SonvidContext* c) {
             c->rc_qmod_freq = 2;
             c->rc_qmod_amp = 1e30f;
         }},
        {"negative equation", [](SonvidContext* c) { av_set_string(c, "rc_eq", "-tex"); }},
        {"huge equation", [](SonvidContext* c) { av_set_string(c, "rc_eq", "1e280*tex"); }},
    };
    for (const auto& k : cases) {
        ContextPtr ctx = video_context();
        k.set(ctx.get());
        Rc rc;
        ASSERT_EQ(tq_rate_control_init(&rc.s, ctx.get(), setup_720x480(2)), 0) << k.what;
        CaptureLog log;    // keeps the buffer messages of these runs off the test output
        int64_t total = 0;
        const int types[] = {I, P, B, B, P, B, B, I, P};
        for (int n = 0; n < 9; n++) {
            RcPicture pic = plain_picture(types[n], n, total);
            pic.mb_var_sum = n == 3 ? 0 : INT64_MAX / 4;    // huge and empty pictures
            const float q = tq_rate_estimate_qscale(&rc.s, pic, 0);
            ASSERT_GE(q, 1.0f) << k.what << " picture " << n;
            ASSERT_LE(q, float(RC_LAMBDA_MAX)) << k.what << " picture " << n;
            const int bits = n == 4 ? INT32_MAX : 50000;
            total += bits + 8 * int64_t(tq_vbv_update(&rc.s, bits));
        }
    }
}

// Lambdas of 30 P pictures after an I picture whose sizes fall with the lambda as a
// real encoder's do (near lambda 1400 at this rate), with the given overrides; no
// difference limit and no short-term blur, so each picture shows its own plan.
std::vector<float> planned_lambdas(RcOverride* overrides, int count) {
    ContextPtr ctx = video_context();
    ctx->rc_override = overrides;
    ctx->rc_override_count = count;
    ctx->qdiff = 100;
    ctx->qblur = 1e-6f;
    ctx->bit_rate = 4000000;
    Rc rc;
    EXPECT_EQ(tq_rate_control_init(&rc.s, ctx.get(), setup_720x480()), 0);
    std::vector<float> q;
    int64_t total = 0;
    for (int n = 0; n < 30; n++) {
        q.push_back(tq_rate_estimate_qscale(&rc.s, plain_picture(n ? P : I, n, total), 0));
        const int bits = int(133000.0 * 1400 / q.back());
        tq_vbv_update(&rc.s, bits);
        total += bits;
    }
    return q;
}

// A quantiser override plans the pictures of its range at that quantiser's lambda
// (quantiser 10 is lambda 1180); a quality factor scales the planned bits, which
// divides the lambda by the same factor.
TEST(RateControlEquation, OverridesForceTheirRange) {
    RcOverride overrides[] = {{10, 14, 10, 1.0f}, {20, 29, 0, 4.0f}};
    const std::vector<float> plain = planned_lambdas(nullptr, 0);
    const std::vector<float> forced = planned_lambdas(overrides, 2);
    for (int n = 0; n < 10; n++)
        EXPECT_EQ(forced[n], plain[n]) << n;
    for (int n = 10; n <= 14; n++)
        EXPECT_EQ(forced[n], 1180.0f) << n;
    ASSERT_GT(plain[20], 4 * 236.0f);    // the quarter stays above lmin
    // The quantiser range changed what the size predictor learnt, so the factor is
    // judged against a run that differs from the plain one only from picture 20 on.
    RcOverride factor_only[] = {{20, 29, 0, 4.0f}};
    const std::vector<float> scaled = planned_lambdas(factor_only, 1);
    EXPECT_NEAR(scaled[20], plain[20] / 4, 1.0);
    EXPECT_LT(scaled[25], plain[25]);
}

// Every picture teaches the size predictor of its type, the first ones included: in
// an IBBP stream whose pictures all come out far over budget, the second P picture
// is planned from what the first one cost and gets a coarser lambda, not the lmin
// that the initial size model (which knows nothing of 720x480) would give it.
TEST(RateControlEquation, FirstPicturesTeachTheSizeModel) {
    ContextPtr ctx = video_context();
    ctx->bit_rate = 1000000;
    Rc rc;
    ASSERT_EQ(tq_rate_control_init(&rc.s, ctx.get(), setup_720x480(2)), 0);
    const int types[] = {I, P, B, B, P, B, B, P};
    const int display[] = {0, 3, 1, 2, 6, 4, 5, 9};
    std::vector<float> q;
    int64_t total = 0;
    for (int k = 0; k < 8; k++) {
        q.push_back(tq_rate_estimate_qscale(&rc.s, plain_picture(types[k], display[k], total), 0));
        ASSERT_GT(q.back(), 0.0f);
        const int bits = int(3e8 / q.back());    // about ten times the budget
        tq_vbv_update(&rc.s, bits);
        total += bits;
    }
    EXPECT_EQ(q[1], 236.0f);    // the first P: the I picture's plan told it nothing yet
    EXPECT_GT(q[4], q[1]);      // the second P learnt from the first
    EXPECT_GT(q[7], q[4]);
}

// ---- the VBV model -----------------------------------------------------------------------

TEST(RateControlVbv, UnderflowIsReportedAndTheBufferRefills) {
    ContextPtr ctx = video_context();
    ctx->bit_rate = ctx->maxrate = 4000000;
    ctx->bufsize = 1835008;
    ctx->rc_init_occupancy = 100000;
    Rc rc;
    ASSERT_EQ(tq_rate_control_init(&rc.s, ctx.get(), setup_720x480()), 0);
    CaptureLog log;
    EXPECT_EQ(tq_vbv_update(&rc.s, 250000), 0);
    EXPECT_EQ(captured, "rc buffer underflow\n");
    // Emptied, then one picture period of refill at the maximum rate.
    EXPECT_DOUBLE_EQ(rc->buffer_index, 4000000 / NTSC_FPS);
}

TEST(RateControlVbv, ConstantRateStuffsTheExcessInBytes) {
    ContextPtr ctx = video_context();
    ctx->bit_rate = ctx->maxrate = ctx->minrate = 8000000;
    ctx->bufsize = 1835008;
    ctx->rc_init_occupancy = 1835008 - 1000;
    ctx->debug = DEBUG_RC;
    Rc rc;
    ASSERT_EQ(tq_rate_control_init(&rc.s, ctx.get(), setup_720x480()), 0);
    const double fill = 8000000 / NTSC_FPS;    // 266933.33 bits per picture
    const double excess = 1835008 - 1000 - 1000 + fill - 1835008;
    CaptureLog log;
    const int stuffing = tq_vbv_update(&rc.s, 1000);
    EXPECT_EQ(stuffing, int(std::ceil(excess / 8)));
    EXPECT_EQ(stuffing, 33117);
    EXPECT_EQ(captured_all, "stuffing 33117 bytes\n");
    EXPECT_NEAR(rc->buffer_index, 1835008 + excess - 8.0 * stuffing, 1e-6);
    EXPECT_LE(rc->buffer_index, 1835008.0);
}

// At a constant rate every bit the channel delivers is either in the buffer or has
// left it with a picture (its stuffing included): after a thousand small pictures
// the model holds exactly what a decoder's buffer holds.
TEST(RateControlVbv, ConstantRateModelLosesNoBits) {
    ContextPtr ctx = video_context();
    ctx->bit_rate = ctx->maxrate = ctx->minrate = 5000000;
    ctx->bufsize = 1835008;
    ctx->rc_init_occupancy = 1376256;
    Rc rc;
    ASSERT_EQ(tq_rate_control_init(&rc.s, ctx.get(), setup_720x480()), 0);
    double removed = 0;
    const int pictures = 1000;
    for (int n = 0; n < pictures; n++) {
        const int bits = 20000 + (n * 7919) % 30000;
        removed += bits + 8.0 * tq_vbv_update(&rc.s, bits);
    }
    const double delivered = pictures * 5000000.0 / NTSC_FPS;
    EXPECT_NEAR(rc->buffer_index, 1376256 + delivered - removed, 1e-3);
}

TEST(RateControlVbv, NoBufferNoModel) {
    ContextPtr ctx = video_context();
    Rc rc;
    ASSERT_EQ(tq_rate_control_init(&rc.s, ctx.get(), setup_720x480()), 0);
    CaptureLog log;
    EXPECT_EQ(tq_vbv_update(&rc.s, 2000000), 0);
    EXPECT_EQ(captured, "");
}

// ---- adaptive quantisation ---------------------------------------------------------------

struct MacroblockTables {
    static constexpr int stride = MB_COLS + 1;
    std::vector<uint16_t> var = std::vector<uint16_t>(stride * MB_ROWS, 400);
    std::vector<uint16_t> mc_var = std::vector<uint16_t>(stride * MB_ROWS, 100);
    std::vector<uint8_t> mean = std::vector<uint8_t>(stride * MB_ROWS, 128);
    std::vector<uint16_t> type = std::vector<uint16_t>(stride * MB_ROWS, 0x2);
    std::vector<int> lambda = std::vector<int>(stride * MB_ROWS, -1);
    int at(int x, int y) const { return lambda[y * stride + x]; }

    RcPicture picture(int pict_type, int display) {
        RcPicture pic = plain_picture(pict_type, display);
        pic.mb_var = var.data();
        pic.mc_mb_var = mc_var.data();
        pic.mb_mean = mean.data();
        pic.mb_type = type.data();
        pic.lambda_table = lambda.data();
        return pic;
    }
};

// Runs a few pictures so the lambda leaves its start-up extremes, then returns the
// lambda of one more P picture, which filled t.lambda.
float adaptive_lambda(SonvidContext* ctx, MacroblockTables& t) {
    Rc rc;
    EXPECT_EQ(tq_rate_control_init(&rc.s, ctx, setup_720x480()), 0);
    EXPECT_TRUE(rc->adaptive_quant);
    float q = 0;
    for (int n = 0; n < 6; n++) {
        q = tq_rate_estimate_qscale(&rc.s, t.picture(n ? P : I, n), 0);
        tq_vbv_update(&rc.s, 100000);
    }
    return q;
}

TEST(RateControlAdaptiveQuant, BorderMaskRaisesTheOuterFifth) {
    ContextPtr ctx = video_context();
    ctx->border_mask = 0.5f;
    MacroblockTables t;
    const float q = adaptive_lambda(ctx.get(), t);
    EXPECT_NE(q, std::round(q));    // returned unrounded
    // The outer fifth is 9 columns and 6 rows deep. The centre keeps the picture's
    // lambda; the first column lies the whole fifth deep (factor 1 - 0.5), column 4
    // five ninths deep, the last column (44, past column 36) eight ninths; a corner
    // takes the deeper of its two distances, and the top row is a whole fifth deep.
    EXPECT_EQ(t.at(22, 15), int(q + 0.5));
    EXPECT_EQ(t.at(0, 15), int(q / 0.5 + 0.5));
    EXPECT_EQ(t.at(4, 15), int(q / (1 - 0.5 * 5 / 9) + 0.5));
    EXPECT_EQ(t.at(44, 15), int(q / (1 - 0.5 * 8 / 9) + 0.5));
    EXPECT_EQ(t.at(0, 0), t.at(0, 15));
    EXPECT_EQ(t.at(22, 0), int(q / 0.5 + 0.5));
}

TEST(RateControlAdaptiveQuant, BrightAndDarkAreasGetCoarserLambdas) {
    ContextPtr ctx = video_context();
    ctx->lumi_mask = 0.5f;
    ctx->dark_mask = 0.25f;
    MacroblockTables t;
    t.mean[0] = 255;
    t.mean[1] = 0;
    t.mean[2] = 192;
    const float q = adaptive_lambda(ctx.get(), t);
    EXPECT_EQ(t.at(3, 0), int(q + 0.5));
    EXPECT_EQ(t.at(0, 0), int(q / (1 - 127.0 * 127 * 0.5 / 16384) + 0.5));
    EXPECT_EQ(t.at(1, 0), int(q / (1 - 128.0 * 128 * 0.25 / 16384) + 0.5));
    EXPECT_EQ(t.at(2, 0), int(q / (1 - 64.0 * 64 * 0.5 / 16384) + 0.5));
}

// With naq the lambdas are rescaled so that the picture, as a whole, spends the
// bits that its uniform lambda would: sum of complexity / lambda is unchanged.
TEST(RateControlAdaptiveQuant, NormalisationKeepsThePictureBudget) {
    ContextPtr ctx = video_context();
    ctx->flags |= CODEC_FLAG_NAQ;
    ctx->scplx_mask = 0.3f;
    ctx->border_mask = 0.3f;
    ctx->mblmin = 1;
    ctx->mblmax = 32767;
    MacroblockTables t;
    for (int i = 0; i < int(t.var.size()); i++) {
        t.var[i] = uint16_t(50 + (i * 37) % 3000);
        t.mc_var[i] = uint16_t(20 + (i * 53) % 900);
        t.type[i] = i % 7 ? 0x2 : 0x1;
    }
    const float q = adaptive_lambda(ctx.get(), t);
    double uniform = 0, spread = 0;
    for (int y = 0; y < MB_ROWS; y++) {
        for (int x = 0; x < MB_COLS; x++) {
            const int xy = y * MacroblockTables::stride + x;
            const double cplx =
                std::max(4.0, std::sqrt(double(t.type[xy] & 1 ? t.var[xy] : t.mc_var[xy])));
            uniform += cplx / q;
            spread += cplx / t.lambda[xy];
        }
    }
    EXPECT_NEAR(spread / uniform, 1.0, 0.01);
}

TEST(RateControlAdaptiveQuant, MissingTablesFailThePicture) {
    ContextPtr ctx = video_context();
    ctx->dark_mask = 0.1f;
    Rc rc;
    ASSERT_EQ(tq_rate_control_init(&rc.s, ctx.get(), setup_720x480()), 0);
    CaptureLog log;
    EXPECT_EQ(tq_rate_estimate_qscale(&rc.s, plain_picture(I, 0), 0), -1.0f);
    EXPECT_NE(captured.find("macroblock statistics"), std::string::npos);
}

// ---- statistics line and second pass -----------------------------------------------------

TEST(RateControlStats, LineFormatAndBound) {
    ContextPtr ctx = video_context();
    Rc rc;
    ASSERT_EQ(tq_rate_control_init(&rc.s, ctx.get(), setup_720x480()), 0);
    RcPicture pic = plain_picture(B, 7);
    pic.coded_number = 5;
    pic.b_code = 2;
    const RcCodedPicture coded{413, 130, 9000, 1400, 200, 30000, 3, 100};
    char line[RC_STATS_LINE_SIZE];
    ASSERT_EQ(tq_write_pass1_stats(&rc.s, pic, coded, line, sizeof line), 0);
    EXPECT_STREQ(line,
                 "in:7 out:5 type:3 q:413 itex:200 ptex:30000 mv:9000 misc:1400 fcode:2 "
                 "bcode:2 mc-var:135000 var:675000 icount:3 skipcount:100 hbits:130;\n");

    // The longest line of any 32-bit values does not fit: it is refused, never cut.
    const RcCodedPicture worst{INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN,
                               INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN};
    RcPicture wide = pic;
    wide.display_number = wide.coded_number = wide.pict_type = wide.f_code = wide.b_code =
        INT32_MIN;
    wide.mb_var_sum = wide.mc_mb_var_sum = INT32_MIN;
    CaptureLog log;
    EXPECT_EQ(tq_write_pass1_stats(&rc.s, wide, worst, line, sizeof line), ERR_INVALID_DATA);
    EXPECT_STREQ(line, "");
    EXPECT_NE(captured.find("does not fit in 256 bytes"), std::string::npos);
    // Any non-negative 32-bit values fit.
    const RcCodedPicture large{INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX,
                               INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX};
    wide.display_number = wide.coded_number = wide.pict_type = wide.f_code = wide.b_code =
        INT32_MAX;
    wide.mb_var_sum = wide.mc_mb_var_sum = INT64_MAX;
    EXPECT_EQ(tq_write_pass1_stats(&rc.s, wide, large, line, sizeof line), 0);
    EXPECT_EQ(tq_write_pass1_stats(&rc.s, pic, coded, line, 40), ERR_INVALID_DATA);
}

// Lines written by the first pass come back as the same records, in display order
// whatever order they were coded in; ten records and two B pictures of look-ahead
// give twelve, the last two plain P pictures at lambda 236.
TEST(RateControlStats, SecondPassReadsTheFirstPassLines) {
    ContextPtr ctx = video_context();
    Rc pass1;
    ASSERT_EQ(tq_rate_control_init(&pass1.s, ctx.get(), setup_720x480(2)), 0);
    const int types[] = {I, P, B, B, P, B, B, P, B, B};    // coded order
    const int display[] = {0, 3, 1, 2, 6, 4, 5, 9, 7, 8};
    std::string log;
    for (int k = 0; k < 10; k++) {
        RcPicture pic = plain_picture(types[k], display[k]);
        pic.coded_number = k;
        pic.f_code = 1 + k % 3;
        pic.b_code = types[k] == B ? 3 : 1;
        const RcCodedPicture coded{300 + k,
                                   100 + k,
                                   types[k] == I ? 0 : 4000 + k,
                                   1500,
                                   types[k] == I ? 200000 : 1000,
                                   types[k] == I ? 0 : 50000 - k,
                                   k,
                                   2 * k};
        char line[RC_STATS_LINE_SIZE];
        ASSERT_EQ(tq_write_pass1_stats(&pass1.s, pic, coded, line, sizeof line), 0);
        log += line;
    }
    ctx->flags |= CODEC_FLAG_PASS2;
    ctx->bit_rate = 8000000;
    ASSERT_NE(av_set_string(ctx.get(), "stats_in", log.c_str()), nullptr);
    Rc rc;
    ASSERT_EQ(tq_rate_control_init(&rc.s, ctx.get(), setup_720x480(2)), 0);
    ASSERT_EQ(rc->num_entries, 12);
    for (int k = 0; k < 10; k++) {
        const RcFrameStats& e = rc->entry[display[k]];
        EXPECT_EQ(e.pict_type, types[k]) << k;
        EXPECT_EQ(e.qscale, 300.0f + k) << k;
        EXPECT_EQ(e.header_bits, 100 + k) << k;
        EXPECT_EQ(e.p_tex_bits, types[k] == I ? 0 : 50000 - k) << k;
        EXPECT_EQ(e.i_count, k) << k;
        EXPECT_EQ(e.skip_count, 2 * k) << k;
        EXPECT_EQ(e.mb_var_sum, MB_COUNT * 500) << k;
        int f = 0, b = 0;
        ASSERT_EQ(tq_get_2pass_fcode(&rc.s, display[k], &f, &b), 0);
        EXPECT_EQ(f, 1 + k % 3);
        EXPECT_EQ(b, types[k] == B ? 3 : 1);
        EXPECT_EQ(tq_rate_pass2_picture_type(&rc.s, display[k]), types[k]);
    }
    for (int n : {10, 11}) {
        EXPECT_EQ(tq_rate_pass2_picture_type(&rc.s, n), P);
        EXPECT_EQ(rc->entry[n].qscale, 236.0f);
        EXPECT_EQ(rc->entry[n].misc_bits, MB_COUNT + 10);
        EXPECT_EQ(rc->entry[n].mb_var_sum, 100 * MB_COUNT);
    }
    int f, b;
    EXPECT_EQ(tq_get_2pass_fcode(&rc.s, 12, &f, &b), ERR_INVALID_DATA);
    EXPECT_EQ(tq_rate_pass2_picture_type(&rc.s, -1), 0);
    // A picture past the records, or of a type the first pass did not plan, fails.
    CaptureLog capture_log;
    EXPECT_EQ(tq_rate_estimate_qscale(&rc.s, plain_picture(P, 12), 0), -1.0f);
    EXPECT_EQ(tq_rate_estimate_qscale(&rc.s, plain_picture(B, 3), 0), -1.0f);
    EXPECT_GT(tq_rate_estimate_qscale(&rc.s, plain_picture(I, 3), 0), 0.0f);    // I may replace
}

std::string replace(std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos)
        text.replace(at, from.size(), to);
    return text;
}

// Damaged and hostile logs: each is refused at init with a message naming the line
// (or, for a record that is missing, the picture).
TEST(RateControlStats, DamagedLogsAreRefusedWithTheirLine) {
    const std::string good = stats_line(0, I, 472, 250000, 0, 0) +
                             stats_line(1, P, 590, 4000, 60000) +
                             stats_line(2, P, 590, 4000, 60000);
    const std::string line2 = stats_line(1, P, 590, 4000, 60000);
    const std::string line3 = stats_line(2, P, 590, 4000, 60000);
    const auto damage_line2 = [&](const std::string& from, const std::string& to) {
        return replace(good, line2, replace(line2, from, to));
    };
    const struct {
        const char* what;
        std::string log;
        int bf;
        const char* message;
    } cases[] = {
        {"a value missing", damage_line2(" mv:3000", ""), 0,
         "statistics are damaged at line 2, parser out=5\n"},
        {"a label misspelt", damage_line2("ptex:", "ptx:"), 0,
         "statistics are damaged at line 2: ptex: expected at \"ptx:60000\"\n"},
        {"a number missing", damage_line2("q:590", "q:"), 0,
         "statistics are damaged at line 2, parser out=2\n"},
        {"an overflowing number", damage_line2("itex:4000", "itex:99999999999"), 0,
         "statistics are damaged at line 2: itex:99999999999 is out of range (0 to 2147483647)\n"},
        {"a number past 64 bits", damage_line2("mv:3000", "mv:123456789012345678901234"), 0,
         "line 2: mv:123456789012345678901234 is out of range"},
        {"a negative bit count", damage_line2("ptex:60000", "ptex:-5"), 0,
         "line 2: ptex:-5 is out of range"},
        {"an unknown picture type", damage_line2("type:2", "type:7"), 0,
         "line 2: type:7 is out of range (1 to 3)"},
        {"a quantiser that is not a number", damage_line2("q:590", "q:nan"), 0,
         "line 2: q:nan is out of range"},
        {"an infinite quantiser", damage_line2("q:590", "q:1e999"), 0,
         "line 2: q:1e999 is out of range"},
        {"a quantiser past the lambda range", damage_line2("q:590", "q:40000"), 0,
         "line 2: q:40000 is out of range (0 to 32767)"},
        {"an f_code past 7", damage_line2("fcode:2", "fcode:9"), 0,
         "line 2: fcode:9 is out of range (0 to 7)"},
        {"a picture number past the records", damage_line2("in:1 ", "in:7 "), 0,
         "statistics are damaged at line 2: picture 7 is beyond the 3 records\n"},
        {"a picture twice", replace(good, line3, replace(line3, "in:2 ", "in:1 ")), 0,
         "statistics are damaged at line 3: picture 1 appears twice\n"},
        {"a picture missing", replace(good, line3, replace(line3, "in:2 ", "in:3 ")), 1,
         "statistics are damaged: no record for picture 2\n"},
        {"text after the last value", damage_line2("hbits:120", "hbits:120 x"), 0,
         "statistics are damaged at line 2: unexpected text \"x\" after hbits\n"},
        {"a last record cut off", good + "in:3 out:3 type:2 q:5", 0,
         "statistics are damaged at line 4: the last record has no ';'\n"},
        {"blank lines before a damaged record", "\n\n" + damage_line2("type:2", "type:0"), 0,
         "statistics are damaged at line 4: type:0 is out of range"},
        {"control bytes are not echoed", damage_line2("ptex:", "\x1b[2J:"), 0,
         "line 2: ptex: expected at \"?[2J:60000\"\n"},
        {"more records than the text can hold", std::string(200, ';'), 0,
         "statistics are damaged: 200 records cannot fit in 200 bytes\n"},
        {"a short record", good + ";", 0, "statistics are damaged at line 4, parser out=0\n"},
        {"nothing", "", 0, "the statistics of the first pass hold no record\n"},
    };
    for (const auto& k : cases) {
        ContextPtr ctx = video_context();
        ctx->flags |= CODEC_FLAG_PASS2;
        ctx->bit_rate = 4000000;
        ASSERT_NE(av_set_string(ctx.get(), "stats_in", k.log.c_str()), nullptr);
        CaptureLog log;
        Rc rc;
        EXPECT_EQ(tq_rate_control_init(&rc.s, ctx.get(), setup_720x480(k.bf)), -1) << k.what;
        EXPECT_NE(captured.find(k.message), std::string::npos) << k.what << ": " << captured;
        EXPECT_EQ(rc->entry, nullptr);
    }
    // The undamaged log opens.
    ContextPtr ctx = video_context();
    ctx->flags |= CODEC_FLAG_PASS2;
    ctx->bit_rate = 4000000;
    ASSERT_NE(av_set_string(ctx.get(), "stats_in", good.c_str()), nullptr);
    Rc rc;
    EXPECT_EQ(tq_rate_control_init(&rc.s, ctx.get(), setup_720x480()), 0);
}

TEST(RateControlStats, CurveFitRefusesRatesItCannotMeet) {
    const struct {
        int bit_rate;
        const char* message;
    } cases[] = {
        // The vectors and headers alone need more than this.
        {20000, "requested bitrate is too low\n"},
        // Even the coarsest lambdas cannot come down to it.
        {1000000, "[snvc rc] Error: bitrate too low for this video with these parameters.\n"},
    };
    for (const auto& k : cases) {
        ContextPtr ctx = video_context();
        ctx->flags |= CODEC_FLAG_PASS2;
        ctx->bit_rate = k.bit_rate;
        std::string log;
        for (int i = 0; i < 24; i++)
            log += stats_line(i, i % 12 ? P : I, 300, 400000, 400000);
        ASSERT_NE(av_set_string(ctx.get(), "stats_in", log.c_str()), nullptr);
        CaptureLog capture_log;
        Rc rc;
        EXPECT_EQ(tq_rate_control_init(&rc.s, ctx.get(), setup_720x480()), -1) << k.bit_rate;
        EXPECT_NE(captured.find(k.message), std::string::npos) << captured;
    }
}

// The curve fit runs the buffer model over the whole sequence: its simulated
// underflows are not the stream's and stay quiet, and the stream then starts with
// the buffer the settings give. A rate far above what the log needs opens too.
TEST(RateControlStats, CurveFitSimulatesTheBufferApart) {
    std::string log;
    for (int i = 0; i < 24; i++)    // I pictures of 1.2 Mbit in a 1.8 Mbit buffer
        log += stats_line(i, i % 6 ? P : I, 300, i % 6 ? 4000 : 1200000, i % 6 ? 60000 : 0);
    ContextPtr ctx = video_context();
    ctx->flags |= CODEC_FLAG_PASS2;
    ctx->bit_rate = ctx->maxrate = 4000000;
    ctx->bufsize = 1835008;
    ctx->rc_init_occupancy = 1376256;
    ASSERT_NE(av_set_string(ctx.get(), "stats_in", log.c_str()), nullptr);
    CaptureLog capture_log;
    Rc rc;
    ASSERT_EQ(tq_rate_control_init(&rc.s, ctx.get(), setup_720x480()), 0) << captured;
    EXPECT_EQ(captured, "");
    EXPECT_EQ(rc->buffer_index, 1376256.0);

    ctx->bit_rate = 2000000000;
    ctx->bufsize = ctx->maxrate = 0;
    Rc generous;
    ASSERT_EQ(tq_rate_control_init(&generous.s, ctx.get(), setup_720x480()), 0);
    EXPECT_NE(captured_all.find("[snvc rc] Using all of requested bitrate is not necessary for "
                                "this video with these parameters.\n"),
              std::string::npos);
}

// ---- closed loop -------------------------------------------------------------------------

// A deterministic noise source, the same on every platform.
struct Noise {
    uint64_t state;
    explicit Noise(uint64_t seed) : state(seed * 0x9E3779B97F4A7C15ull + 1) {}
    double uniform() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return double(state >> 11) / double(1ull << 53);
    }
    // exp of a roughly normal value with this deviation.
    double lognormal(double deviation) {
        const double z = (uniform() + uniform() + uniform() + uniform() - 2.0) * std::sqrt(3.0);
        return std::exp(deviation * z);
    }
};

// Scenes of the source: spatial variance per macroblock and how much of it motion
// compensation leaves.
struct Scene {
    int first;
    double spatial;
    double motion;
};
constexpr Scene scenes[] = {{0, 500, 0.22},   {83, 600, 0.28},  {151, 450, 0.20},
                            {226, 560, 0.30}, {340, 480, 0.24}, {452, 620, 0.26},
                            {571, 430, 0.21}, {689, 540, 0.29}, {800, 500, 0.23}};
// 30 seconds: the default tolerance (bt, 4 Mbit) is what pulls a one-pass stream
// back to its rate, and it is 13% of a 30 s stream at 1000k (40% of a 10 s one).
constexpr int PICTURES = 901;

struct SourcePicture {
    int64_t var_sum;
    int64_t mc_var_sum;
    double texture_noise;
};

// The content of display picture d: the same in both passes.
SourcePicture source(int d, int type) {
    const Scene* s = &scenes[0];
    for (const Scene& c : scenes)
        if (c.first <= d)
            s = &c;
    Noise n(uint64_t(d) + 1000);
    SourcePicture p;
    const double spatial = MB_COUNT * s->spatial * n.lognormal(0.05);
    double motion = s->motion * n.lognormal(0.2);
    if (type == B)
        motion *= 0.7;    // two references predict better than one
    else if (d == s->first)
        motion = 1.0;    // nothing to predict from across a cut
    p.var_sum = int64_t(spatial);
    p.mc_var_sum = int64_t(spatial * std::min(motion, 1.0));
    p.texture_noise = n.lognormal(0.1);
    return p;
}

// Display order to coded order for bf = 2 and an I picture every 12, with an extra
// I picture at a scene cut: I0 P3 B1 B2 P6 B4 B5 ...
std::vector<std::pair<int, int>> coded_order() {
    std::vector<std::pair<int, int>> order;    // (display number, type)
    int last_i = 0, prev = 0;
    for (int d = 0; d < PICTURES; d += 3) {
        bool cut = false;
        for (const Scene& c : scenes)
            cut = cut || (c.first > prev && c.first <= d);
        int type = P;
        if (d == 0 || d - last_i >= 12 || cut) {
            type = I;
            last_i = d;
        }
        order.push_back({d, type});
        for (int b = prev + 1; b < d; b++)
            order.push_back({b, B});
        prev = d;
    }
    return order;
}

// The quantiser that the encoder core derives from a lambda.
int qscale_from_lambda(int lambda) {
    return std::clamp((lambda * 139 + 8192) >> 14, 2, 31);
}

struct ModelBits {
    int tex, mv, misc, header;
    int total() const { return tex + mv + misc + header; }
};

// Bits of a picture at a quantiser: texture falls with the quantiser and grows with
// the square root of the residual variance, vectors and headers do not.
ModelBits model_bits(int type, const SourcePicture& p, int qscale, double jitter) {
    const double sigma = std::sqrt(double(type == I ? p.var_sum : p.mc_var_sum));
    ModelBits b;
    b.tex = int(1800.0 * sigma * p.texture_noise * jitter / qscale);
    b.mv = type == I ? 0 : type == P ? MB_COUNT : 2 * MB_COUNT;
    b.misc = MB_COUNT / 4 + 100;
    b.header = 120;
    return b;
}

// ISO/IEC 13818-2 Annex C: the buffer fills at the channel rate between decoding
// times; each picture's bits leave it at its decoding time. A constant-rate buffer
// must never overflow; a variable-rate one stops filling when full. Fullness is kept
// in fractional bits; a millionth of a bit absorbs the rounding of summing in another
// order (x87 keeps some sums at extended precision), far below the one bit that counts.
struct AnnexCBuffer {
    static constexpr double ROUNDING = 1e-6;
    double size, fill_per_picture, fullness;
    bool variable_rate;
    int underflows = 0, overflows = 0;
    void decode(double bits) {
        if (bits > fullness + ROUNDING)
            underflows++;
        fullness -= bits;
        fullness += fill_per_picture;
        if (variable_rate)
            fullness = std::min(fullness, size);
        else if (fullness > size + ROUNDING)
            overflows++;
    }
};

struct SimRun {
    int bit_rate;
    int maxrate = 0, minrate = 0, bufsize = 0;
    int pass = 0;
    bool reencode = true;    // the core's buffer follow-up
    std::string stats_in;
    // results
    double rate = 0;
    std::vector<double> sizes;    // coded order, stuffing included
    std::string stats_out;
    std::string errors;    // what rate control logged as errors
    int min_qscale = 99, max_qscale = 0, reencodes = 0;
    double qsum[4] = {}, qcount[4] = {};
};

void simulate(SimRun& run) {
    ContextPtr ctx = video_context();
    ctx->bit_rate = run.bit_rate;
    ctx->maxrate = run.maxrate;
    ctx->minrate = run.minrate;
    ctx->bufsize = run.bufsize;
    ctx->rc_init_occupancy = run.bufsize * 3 / 4;    // as the front end sets it
    if (run.pass == 1)
        ctx->flags |= CODEC_FLAG_PASS1;
    if (run.pass == 2) {
        ctx->flags |= CODEC_FLAG_PASS2;
        ASSERT_NE(av_set_string(ctx.get(), "stats_in", run.stats_in.c_str()), nullptr);
    }
    CaptureLog log;
    Rc rc;
    ASSERT_EQ(tq_rate_control_init(&rc.s, ctx.get(), setup_720x480(2)), 0) << captured;
    Noise jitter(run.pass == 2 ? 77 : 13);
    int64_t total = 0;
    int coded = 0;
    for (const auto& [d, type] : coded_order()) {
        const SourcePicture src = source(d, type);
        RcPicture pic{};
        pic.pict_type = type;
        pic.display_number = d;
        pic.coded_number = coded++;
        pic.mb_var_sum = src.var_sum;
        pic.mc_mb_var_sum = src.mc_var_sum;
        pic.f_code = 2;
        pic.b_code = type == B ? 2 : 1;
        pic.total_bits = total;
        if (run.pass == 2) {
            ASSERT_EQ(tq_rate_pass2_picture_type(&rc.s, d), type);
            ASSERT_GT(tq_rate_estimate_qscale(&rc.s, pic, 1), 0.0f);
        }
        const float q = tq_rate_estimate_qscale(&rc.s, pic, 0);
        ASSERT_GT(q, 0.0f) << "picture " << d;
        int lambda = int(q);
        const double j = jitter.lognormal(0.03);
        ModelBits bits;
        // The core's buffer follow-up: a picture that takes more than a third of
        // the buffer is coded again at a higher lambda, up to lmax.
        for (;;) {
            const int qscale = qscale_from_lambda(lambda);
            bits = model_bits(type, src, qscale, j);
            if (!run.reencode || run.bufsize <= 0 || bits.total() <= int(rc->buffer_index / 3) ||
                lambda >= ctx->lmax)
                break;
            lambda = std::max(lambda + 1, lambda * (qscale + 1) / qscale);
            run.reencodes++;
        }
        run.qsum[type] += qscale_from_lambda(lambda);
        run.qcount[type]++;
        run.min_qscale = std::min(run.min_qscale, qscale_from_lambda(lambda));
        run.max_qscale = std::max(run.max_qscale, qscale_from_lambda(lambda));
        const int stuffing = tq_vbv_update(&rc.s, bits.total());
        const double size = bits.total() + 8.0 * stuffing;
        run.sizes.push_back(size);
        total += int64_t(size);
        if (run.pass == 1) {
            RcCodedPicture c{};
            c.quality = lambda;
            c.header_bits = bits.header;
            c.mv_bits = bits.mv;
            c.misc_bits = bits.misc;
            c.i_tex_bits = type == I ? bits.tex : bits.tex / 20;
            c.p_tex_bits = type == I ? 0 : bits.tex - bits.tex / 20;
            c.i_count = type == I ? MB_COUNT : MB_COUNT / 20;
            char line[RC_STATS_LINE_SIZE];
            ASSERT_EQ(tq_write_pass1_stats(&rc.s, pic, c, line, sizeof line), 0);
            run.stats_out += line;
        }
    }
    run.rate = total * NTSC_FPS / PICTURES;
    run.errors = captured;
}

std::string describe(const SimRun& r) {
    char text[200];
    std::snprintf(text, sizeof text,
                  "b=%d: %.0f bit/s (%+.2f%%), quantisers %d..%d (I %.1f P %.1f B %.1f), "
                  "%d re-encodes",
                  r.bit_rate, r.rate, (r.rate / r.bit_rate - 1) * 100, r.min_qscale, r.max_qscale,
                  r.qsum[I] / r.qcount[I], r.qsum[P] / r.qcount[P], r.qsum[B] / r.qcount[B],
                  r.reencodes);
    return text;
}

TEST(RateControlClosedLoop, OnePassMeetsTheBitRate) {
    for (int rate : {1000000, 2000000, 4000000, 6000000, 8000000}) {
        SimRun run{rate};
        simulate(run);
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_NEAR(run.rate / rate, 1.0, 0.03) << describe(run);
        std::printf("one pass   %s\n", describe(run).c_str());
    }
}

TEST(RateControlClosedLoop, TwoPassesMeetTheBitRateClosely) {
    for (int rate : {1000000, 2000000, 4000000, 6000000, 8000000}) {
        SimRun first{rate};
        first.pass = 1;
        simulate(first);
        SimRun second{rate};
        second.pass = 2;
        second.stats_in = first.stats_out;
        simulate(second);
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_NEAR(second.rate / rate, 1.0, 0.01) << describe(second);
        std::printf("two passes %s\n", describe(second).c_str());
    }
}

// DVD settings: a 1835 kbit buffer at up to 9000 kbit/s, and constant rates with
// minrate = maxrate = b. The pictures' sizes in decoding order must pass the Annex C
// buffer check, in one pass and in a second pass, with rate control alone and with
// the core's re-encoding of pictures too large for the buffer. At a constant rate
// the stream's bits are the channel's, give or take what the buffer holds.
TEST(RateControlClosedLoop, DvdBufferNeverUnderflowsOrOverflows) {
    constexpr int BUFFER = 1835000;
    struct Case {
        int bit_rate, maxrate, minrate;
    } cases[] = {
        {4000000, 9000000, 0},       {6000000, 9000000, 0},       {8000000, 9000000, 0},
        {4000000, 4000000, 4000000}, {8000000, 8000000, 8000000},
    };
    for (const Case& k : cases) {
        for (const bool reencode : {false, true}) {
            for (const int pass : {0, 2}) {
                SimRun run{k.bit_rate, k.maxrate, k.minrate, BUFFER, pass, reencode};
                if (pass == 2) {
                    SimRun first{k.bit_rate, k.maxrate, k.minrate, BUFFER, 1, reencode};
                    simulate(first);
                    ASSERT_FALSE(HasFatalFailure());
                    run.stats_in = first.stats_out;
                }
                simulate(run);
                ASSERT_FALSE(HasFatalFailure());
                const bool cbr = k.minrate == k.maxrate;
                AnnexCBuffer vbv{BUFFER, k.maxrate / NTSC_FPS, BUFFER * 3 / 4, !cbr};
                for (double bits : run.sizes)
                    vbv.decode(bits);
                const std::string what = std::string(reencode ? "with" : "without") +
                                         " re-encoding, pass " + std::to_string(pass) + ", " +
                                         describe(run);
                EXPECT_EQ(vbv.underflows, 0) << what;
                EXPECT_EQ(vbv.overflows, 0) << what;
                EXPECT_EQ(run.errors, "") << what;
                if (cbr)
                    EXPECT_NEAR(run.rate, k.bit_rate, BUFFER * NTSC_FPS / PICTURES) << what;
                else
                    EXPECT_NEAR(run.rate / k.bit_rate, 1.0, 0.03) << what;
                std::printf("vbv max %d min %d %s\n", k.maxrate, k.minrate, what.c_str());
            }
        }
    }
}

}    // namespace

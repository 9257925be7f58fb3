// Rate control with fuzz-chosen second-pass statistics and rate-control equations:
// the log reader, the curve fit and a run of estimates with the buffer model, then a
// one-pass run with the same equation and settings. Every planned lambda is a number
// within [1, 32767]; every refusal comes back as -1.
//
// Input: one settings byte, then (when its bit 3 is set) an equation up to the first
// newline, then the statistics text.
#include <cstddef>
#include <cstdint>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "codec/opt.h"
#include "codec/ratecontrol.h"
#include "codec/sonvid.h"
#include "util/log.h"

namespace {

constexpr int MB_COLS = 11, MB_ROWS = 9;    // 176x144 keeps each run short
constexpr int STRIDE = MB_COLS + 1;
constexpr size_t MAX_EQUATION = 200;

// Formats every message, as a real sink would, and drops it.
void quiet(void*, int, const char* fmt, va_list vl) {
    char line[1024];
    std::vsnprintf(line, sizeof line, fmt, vl);
}

struct Tables {
    std::vector<uint16_t> var, mc_var, type;
    std::vector<uint8_t> mean;
    std::vector<int> lambda;
    explicit Tables(const uint8_t* seed, size_t size)
        : var(STRIDE * MB_ROWS),
          mc_var(STRIDE * MB_ROWS),
          type(STRIDE * MB_ROWS),
          mean(STRIDE * MB_ROWS),
          lambda(STRIDE * MB_ROWS) {
        for (size_t i = 0; i < var.size(); i++) {
            const uint8_t b = size ? seed[i % size] : uint8_t(i);
            var[i] = uint16_t(b * 97);
            mc_var[i] = uint16_t(b * 31 + i);
            type[i] = b & 1 ? 0x1 : 0x2;
            mean[i] = uint8_t(b * 7 + i);
        }
    }
};

void check_lambda(float q) {
    if (q == -1.0f)
        return;
    if (!(q >= 1.0f && q <= float(RC_LAMBDA_MAX)))
        __builtin_trap();
}

// Codes `count` pictures under rate control; types come from the log in a second pass.
void run_pictures(RateControlState* rc, Tables& t, int count, bool pass2) {
    int64_t total = 0;
    for (int n = 0; n < count; n++) {
        RcPicture pic{};
        pic.pict_type = pass2 ? tq_rate_pass2_picture_type(rc, n) : (n % 12 ? (n % 3 ? 3 : 2) : 1);
        if (pic.pict_type == 0)
            return;
        pic.display_number = pic.coded_number = n;
        pic.mb_var_sum = int64_t(n) * 7919 % 2000000;
        pic.mc_mb_var_sum = int64_t(n) * 104729 % 500000;
        pic.f_code = 1 + n % 7;
        pic.b_code = 1;
        pic.total_bits = total;
        pic.mb_var = t.var.data();
        pic.mc_mb_var = t.mc_var.data();
        pic.mb_mean = t.mean.data();
        pic.mb_type = t.type.data();
        pic.lambda_table = t.lambda.data();
        if (pass2) {
            int f, b;
            if (tq_get_2pass_fcode(rc, n, &f, &b) < 0 || f < 0 || f > RC_MAX_FCODE || b < 0 ||
                b > RC_MAX_FCODE)
                __builtin_trap();
            check_lambda(tq_rate_estimate_qscale(rc, pic, 1));
        }
        const float q = tq_rate_estimate_qscale(rc, pic, 0);
        check_lambda(q);
        if (q < 0)
            return;
        if (rc->adaptive_quant)
            for (int y = 0; y < MB_ROWS; y++)
                for (int x = 0; x < MB_COLS; x++)
                    if (t.lambda[y * STRIDE + x] < rc->mblmin ||
                        t.lambda[y * STRIDE + x] > rc->mblmax)
                        __builtin_trap();
        const int bits = int(4e7 / q) + n * 31 % 5000;
        const int stuffing = tq_vbv_update(rc, bits);
        if (stuffing < 0)
            __builtin_trap();
        total += bits + 8 * int64_t(stuffing);
        RcCodedPicture coded{int(q), 100, bits / 10, 200, bits / 2, bits / 3, 5, 1};
        char line[RC_STATS_LINE_SIZE];
        if (tq_write_pass1_stats(rc, pic, coded, line, sizeof line) < 0)
            __builtin_trap();
    }
}

}    // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    av_log_set_callback(quiet);
    const uint8_t settings = data[0];
    data++;
    size--;
    const char* equation = "tex^qComp";
    std::string custom;
    if (settings & 8) {
        const uint8_t* nl = static_cast<const uint8_t*>(std::memchr(data, '\n', size));
        const size_t len = nl ? size_t(nl - data) : size;
        // Loops may legitimately run to the evaluator's step budget, which is slow
        // enough per evaluation to time out the curve fit's many; long texts likewise.
        if (len > MAX_EQUATION)
            return 0;
        custom = std::string(reinterpret_cast<const char*>(data), len);
        if (custom.find("while") != std::string::npos || custom.find('\0') != std::string::npos)
            return 0;
        equation = custom.c_str();
        data += nl ? len + 1 : len;
        size -= nl ? len + 1 : len;
    }
    const std::string stats(reinterpret_cast<const char*>(data), size);
    Tables tables(data, size);

    SonvidContext* ctx = sonvid_alloc_context2(CODEC_TYPE_VIDEO);
    if (!ctx)
        return 0;
    static const int rates[] = {64000, 1000000, 4000000, 9000000};
    ctx->bit_rate = rates[(settings >> 4) & 3];
    if (settings & 4) {
        ctx->bufsize = 1835008;
        ctx->maxrate = 9000000;
        ctx->minrate = settings & 64 ? ctx->bit_rate : 0;
        ctx->rc_init_occupancy = ctx->bufsize * 3 / 4;
    }
    if ((settings & 3) == 3)
        ctx->debug = DEBUG_RC;    // the planning trace
    if (settings & 128) {
        ctx->lumi_mask = 0.2f;
        ctx->border_mask = 0.5f;
        ctx->flags |= CODEC_FLAG_NAQ;
    }
    av_set_string(ctx, "rc_eq", equation);
    av_set_string(ctx, "stats_in", stats.c_str());
    const RcSetup setup{MB_COLS, MB_ROWS, MB_COLS * MB_ROWS, 12, 0, settings & 3, {25, 1}};

    {
        RateControlState rc{};
        ctx->flags |= CODEC_FLAG_PASS2;
        if (tq_rate_control_init(&rc, ctx, setup) == 0) {
            if (rc.num_entries < 1 || rc.num_entries < (settings & 3))
                __builtin_trap();
            run_pictures(&rc, tables, rc.num_entries < 60 ? rc.num_entries : 60, true);
        }
        tq_rate_control_uninit(&rc);
        tq_rate_control_uninit(&rc);    // twice is harmless
    }
    {
        RateControlState rc{};
        ctx->flags &= ~CODEC_FLAG_PASS2;
        if (tq_rate_control_init(&rc, ctx, setup) == 0)
            run_pictures(&rc, tables, 30, false);
        tq_rate_control_uninit(&rc);
    }
    sonvid_free_context(ctx);
    av_log_set_callback(nullptr);
    return 0;
}

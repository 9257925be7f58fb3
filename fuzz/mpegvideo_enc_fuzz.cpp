// The MPEG-1/2 video encoder on fuzzer-chosen settings and pictures: codec, size (at most
// 96x80), pixel format, macroblock decision, trellis, noise shaping and reduction,
// coefficient elimination, masking, quantiser limits, GOP, fixed quantiser, comparison
// functions, search patterns, range, pre-pass, slices, threads, a rate-control buffer and
// B-pictures (count, strategy, bidirectional refinement, strict or closed GOPs) and
// interlaced coding (field DCT with its measure, field search, alternate scan), then up
// to six pictures whose samples come from the input. An open may refuse the
// settings; a picture may fail with a message. Every stream that comes out is decoded back
// by the program's decoder, which must reproduce the encoder's reconstruction exactly
// (an intra-only stream has none unless its errors are measured).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "codec/parser.h"
#include "codec/pixfmt.h"
#include "codec/sonvid.h"
#include "fuzz/fuzz_cpu_mask.h"
#include "util/log.h"

namespace {

void check_at(bool ok, int line) {
    if (!ok) {
        std::fprintf(stderr, "mpegvideo_enc_fuzz: check at line %d failed\n", line);
        std::abort();
    }
}
#define check(ok) check_at((ok), __LINE__)

void quiet(void*, int, const char*, va_list) {}

struct CtxFree {
    void operator()(SonvidContext* c) const { sonvid_free_context(c); }
};
using CtxPtr = std::unique_ptr<SonvidContext, CtxFree>;

struct Reader {
    const uint8_t* p;
    size_t left;
    uint8_t byte() {
        if (!left)
            return 0;
        left--;
        return *p++;
    }
    int pick(int n) { return byte() % n; }
};

struct Planes {
    int w, h, cw, ch;
    std::vector<uint8_t> p[3];
};

// The planes of a picture as a decoder or the encoder's reconstruction shows them.
Planes grab(const AVFrame* f, int w, int h, int cw, int ch) {
    Planes out{w, h, cw, ch, {}};
    for (int k = 0; k < 3; k++) {
        const int pw = k ? cw : w, ph = k ? ch : h;
        for (int y = 0; y < ph; y++)
            out.p[k].insert(out.p[k].end(), f->data[k] + int64_t(y) * f->linesize[k],
                            f->data[k] + int64_t(y) * f->linesize[k] + pw);
    }
    return out;
}

const int kCmps[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 256, 258, 262, 20};
constexpr int kCmpCount = int(sizeof(kCmps) / sizeof(kCmps[0]));
const int kDias[] = {0, 1, 2, 4, -1, -2, -4, 258, 514, 770};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_pick_cpu_mask(data, size);
    static const bool registered = [] {
        sonvid_register_all();
        return true;
    }();
    (void)registered;
    av_log_set_callback(quiet);
    Reader in{data, size};

    const bool mpeg2 = in.byte() & 1;
    const int w = 1 + in.pick(96), h = 1 + in.pick(80);
    const bool yuv422 = mpeg2 && (in.byte() & 3) == 0;
    CtxPtr ctx(sonvid_alloc_context2(CODEC_TYPE_VIDEO));
    ctx->width = w;
    ctx->height = h;
    ctx->pix_fmt = yuv422 ? PIX_FMT_YUV422P : PIX_FMT_YUV420P;
    ctx->time_base = (in.byte() & 1) ? AVRatio{1001, 30000} : AVRatio{1, 25};
    const int mode = in.byte();
    ctx->mbd = mode % 3;
    if (mode & 4)
        ctx->trellis = 1;
    if ((mode & 8) && ctx->mbd == 2)
        ctx->flags |= CODEC_FLAG_QPRD;
    if (mode & 16)
        ctx->flags2 |= CODEC_FLAG2_SKIPRD;
    if (mode & 32)
        ctx->flags |= CODEC_FLAG_MV0;
    if (mode & 64)
        ctx->flags |= CODEC_FLAG_GRAY;
    if (mode & 128)
        ctx->flags |= CODEC_FLAG_PSNR;
    const int quant = in.byte();
    // Noise shaping 3 refines every block to its end, slowly; the tests cover it.
    ctx->qns = (quant & 3) == 3 ? 2 : quant & 3;
    ctx->nr = (quant & 4) ? 100 * (1 + in.pick(8)) : 0;
    ctx->lelim = (quant & 8) ? in.pick(9) - 4 : 0;
    ctx->celim = (quant & 16) ? in.pick(9) - 4 : 0;
    if (quant & 32) {
        ctx->lumi_mask = in.pick(5) * 0.1f;
        ctx->dark_mask = in.pick(5) * 0.1f;
        ctx->p_mask = in.pick(5) * 0.1f;
        ctx->border_mask = in.pick(5) * 0.2f;
    }
    if (quant & 64) {
        ctx->flags |= CODEC_FLAG_QSCALE;
        ctx->global_quality = (1 + in.pick(31)) * 118;
    }
    if (mpeg2 && (quant & 128)) {
        ctx->flags2 |= CODEC_FLAG2_NON_LINEAR_Q;
        ctx->qmax = 12;
    }
    ctx->qmin = 1 + in.pick(8);
    ctx->gop_length = in.pick(8);
    ctx->cmp = kCmps[in.pick(kCmpCount)];
    ctx->subcmp = kCmps[in.pick(kCmpCount)];
    ctx->mbcmp = kCmps[in.pick(kCmpCount)];
    ctx->dia_size = kDias[in.pick(10)];
    ctx->me_range = in.pick(3) * 16;
    ctx->preme = in.pick(3);
    ctx->last_pred = in.pick(3);
    const int rate = in.byte();
    ctx->bit_rate = 50000 + 20000 * (rate & 31);
    if (rate & 32) {
        ctx->maxrate = ctx->bit_rate * 2;
        ctx->bufsize = ctx->bit_rate;
        ctx->rc_init_occupancy = ctx->bufsize * 3 / 4;
        if (rate & 64)
            ctx->minrate = ctx->maxrate = ctx->bit_rate;
    }
    if (mpeg2)
        ctx->dc = in.pick(4);
    if (!mpeg2 && (rate & 128))
        ctx->ps = 50 + in.pick(200);
    ctx->threads = 1 + in.pick(4);
    // B-pictures: how many, how counted, and the GOP rules around them.
    const int bframes = in.byte();
    ctx->bf = bframes & 3;
    ctx->b_strategy = (bframes >> 2) % 3;
    ctx->brd_scale = (bframes >> 4) & 1;
    ctx->bidir_refine = (bframes >> 5) & 3;
    // Interlaced coding (refused by MPEG-1 at open).
    const int interlace = in.byte();
    if (interlace & 1)
        ctx->flags |= CODEC_FLAG_ILDCT;
    if (interlace & 2)
        ctx->flags |= CODEC_FLAG_ILME;
    if (interlace & 4)
        ctx->flags |= CODEC_FLAG_ALT;
    ctx->ildctcmp = kCmps[(interlace >> 3) % kCmpCount];
    const int top_field_first = (interlace >> 7) & 1;
    if (bframes & 0x80) {
        if (in.byte() & 1) {
            ctx->flags |= CODEC_FLAG_CGOP;
            ctx->sc_threshold = 1000000000;
        } else {
            ctx->flags2 |= CODEC_FLAG2_SGOP;
        }
    }
    if (ctx->threads > 1)
        sonvid_thread_init(ctx.get(), ctx->threads);
    const int pictures = 1 + in.pick(6);

    // An intra-only stream is not reconstructed unless its errors are measured.
    const bool reconstructed = ctx->gop_length > 1 || (ctx->flags & CODEC_FLAG_PSNR);
    const Sonvid* codec = sonvid_find_encoder_by_name(mpeg2 ? "mpeg2video" : "mpeg1video");
    if (sonvid_open(ctx.get(), codec) < 0)
        return 0;

    const int cw = (w + 1) / 2, ch = yuv422 ? h : (h + 1) / 2;
    std::vector<uint8_t> planes[3] = {std::vector<uint8_t>(size_t(w) * h),
                                      std::vector<uint8_t>(size_t(cw) * ch),
                                      std::vector<uint8_t>(size_t(cw) * ch)};
    std::vector<uint8_t> out(1 << 18), stream;
    std::vector<Planes> recon;
    std::vector<int> display;  // of each reconstruction, which come in coded order
    bool failed = false;
    auto take = [&](int r) {
        if (r < 0)
            failed = true;
        if (r <= 0)
            return;
        stream.insert(stream.end(), out.begin(), out.begin() + r);
        // The drain's last call may give the sequence end code alone: no picture.
        if (r == 4 && out[0] == 0 && out[1] == 0 && out[2] == 1 && out[3] == 0xB7)
            return;
        recon.push_back(grab(ctx->last_coded_picture, w, h, cw, ch));
        display.push_back(ctx->last_coded_picture->display_index);
    };
    for (int n = 0; n < pictures && !failed; n++) {
        // A picture: a shifted copy of the last one, or fresh samples from the input.
        const int how = in.byte();
        for (int k = 0; k < 3; k++)
            for (uint8_t& v : planes[k])
                v = (how & 1) ? uint8_t(v + (how >> 1)) : in.byte();
        AVFrame f;
        sonvid_get_frame_defaults(&f);
        for (int k = 0; k < 3; k++) {
            f.data[k] = planes[k].data();
            f.linesize[k] = k ? cw : w;
        }
        f.pts = n;
        f.quality = ctx->global_quality;
        f.top_field_first = top_field_first;
        take(sonvid_encode_video(ctx.get(), out.data(), int(out.size()), &f));
    }
    for (int i = 0; i < 8 && !failed; i++) {
        const int r = sonvid_encode_video(ctx.get(), out.data(), int(out.size()), nullptr);
        take(r);
        if (r <= 0)
            break;
    }
    ctx.reset();
    if (failed || stream.empty())
        return 0;
    // The decoder gives display order.
    std::vector<size_t> order(recon.size());
    for (size_t i = 0; i < order.size(); i++)
        order[i] = i;
    std::sort(order.begin(), order.end(),
              [&](size_t a, size_t b) { return display[a] < display[b]; });

    // The program's decoder reproduces every picture the encoder reconstructed.
    CtxPtr dec(sonvid_alloc_context2(CODEC_TYPE_VIDEO));
    check(sonvid_open(dec.get(), sonvid_find_decoder_by_name("mpeg2video")) == 0);
    AVParserState* parser = av_parser_init(CODEC_ID_MPEG2VIDEO);
    check(parser != nullptr);
    size_t got_pictures = 0;
    AVFrame pic;
    auto decode = [&](const uint8_t* buf, int n) {
        int got = 0;
        sonvid_get_frame_defaults(&pic);
        check(sonvid_decode_video(dec.get(), &pic, &got, buf, n) >= 0);
        if (got) {
            check(got_pictures < recon.size());
            const Planes p = grab(&pic, w, h, cw, ch);
            for (int k = 0; k < 3 && reconstructed; k++)
                check(p.p[k] == recon[order[got_pictures]].p[k]);
            got_pictures++;
        }
    };
    for (size_t pos = 0;;) {
        const int n = int(std::min<size_t>(4096, stream.size() - pos));
        uint8_t* frame = nullptr;
        int frame_size = 0;
        const int used = av_parser_parse(parser, dec.get(), &frame, &frame_size,
                                         stream.data() + pos, n, NO_TIMESTAMP, NO_TIMESTAMP);
        pos += size_t(used);
        if (frame_size > 0)
            decode(frame, frame_size);
        if (n == 0 && frame_size <= 0)
            break;
    }
    decode(nullptr, 0);
    av_parser_close(parser);
    check(got_pictures == recon.size());
    return 0;
}

// MPEG-1/2 video encoder: the B-picture count of b_strategy 2. A second encoder of
// the same codec codes copies of the last reference and the queued inputs, shrunk by
// 2^brd_scale each way, once for every possible count; the count whose bits (at the
// B-picture rate weight) and squared error cost least wins.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "codec/mpegvideo_enc.h"
#include "util/log.h"

namespace {

struct ContextCloser {
    void operator()(SonvidContext* c) const { sonvid_free_context(c); }
};
using TrialContext = std::unique_ptr<SonvidContext, ContextCloser>;

// A shrunk copy of a picture, planes packed.
struct SmallPicture {
    std::vector<uint8_t> plane[3];
    int stride[3];
};

// Codes one picture (or drains with null) and adds its cost; false on failure.
bool code_one(SonvidContext* c, std::vector<uint8_t>& out, AVFrame* f, int64_t lambda2,
              int64_t* cost, int* bytes) {
    const int r = sonvid_encode_video(c, out.data(), int(out.size()), f);
    if (r < 0)
        return false;
    *cost += (int64_t(r) * lambda2) >> (LAMBDA_SHIFT - 3);
    *bytes = r;
    return true;
}

}  // namespace

int tq_enc_b_count_by_trial(MpegEncoderState* e) {
    MpegVideoState* s = &e->s;
    SonvidContext* avctx = s->avctx;
    MpegPicture** in = e->input_queue;
    const int bf = e->max_b_frames;
    // No smaller than a macroblock each way.
    int scale = e->brd_scale;
    while (scale > 0 && ((s->width >> scale) < 16 || (s->height >> scale) < 16))
        scale--;
    const int w = s->width >> scale, h = s->height >> scale;
    const int cw = (w + s->chroma_x_shift) >> s->chroma_x_shift;
    const int ch = (h + s->chroma_y_shift) >> s->chroma_y_shift;

    // Picture 0 is the last reference, then the inputs 0..bf as far as they exist.
    std::vector<SmallPicture> pics;
    for (int i = 0; i <= bf + 1; i++) {
        const MpegPicture* src = i ? in[i - 1] : s->next_ref_entry;
        if (!src)
            break;
        SmallPicture p;
        for (int k = 0; k < 3; k++) {
            const int pw = k ? cw : w, ph = k ? ch : h;
            p.plane[k].resize(size_t(pw) * ph);
            p.stride[k] = pw;
            s->dsp.shrink[scale](p.plane[k].data(), pw, src->data[k], src->linesize[k], pw, ph);
        }
        pics.push_back(std::move(p));
    }
    const int inputs = int(pics.size()) - 1;
    if (inputs <= 0)
        return 0;

    const int p_lambda = e->last_lambda_by_type[PICT_TYPE_P];
    const int b_lambda = e->b_pictures_coded ? e->last_lambda_by_type[PICT_TYPE_B] : p_lambda;
    const int64_t lambda2 = (int64_t(b_lambda) * b_lambda + 64) >> LAMBDA_SHIFT;

    TrialContext c(sonvid_alloc_context2(CODEC_TYPE_VIDEO));
    if (!c) {
        av_log(avctx, AV_LOG_ERROR, "the b_strategy 2 trial encoder cannot be allocated\n");
        return -1;
    }
    c->width = w;
    c->height = h;
    c->pix_fmt = avctx->pix_fmt;
    c->flags = CODEC_FLAG_QSCALE | CODEC_FLAG_PSNR | CODEC_FLAG_INPUT_PRESERVED;
    c->mbd = avctx->mbd;
    c->cmp = avctx->cmp;
    c->subcmp = avctx->subcmp;
    c->mbcmp = avctx->mbcmp;
    c->time_base = avctx->time_base;
    c->bf = bf;
    if (sonvid_open(c.get(), avctx->codec) < 0) {
        av_log(avctx, AV_LOG_ERROR, "the b_strategy 2 trial encoder cannot be opened\n");
        return -1;
    }
    std::vector<uint8_t> out(size_t(std::max(w * h * 6, 1 << 16)));

    int best = 0;
    int64_t best_cost = INT64_MAX;
    for (int j = 0; j <= bf && j < inputs; j++) {
        int64_t cost = 0;
        int bytes = 0;
        for (auto& err : c->error)
            err = 0;
        bool ok = true;
        for (int i = 0; i <= inputs && ok; i++) {
            AVFrame f;
            sonvid_get_frame_defaults(&f);
            for (int k = 0; k < 3; k++) {
                f.data[k] = pics[size_t(i)].plane[k].data();
                f.linesize[k] = pics[size_t(i)].stride[k];
            }
            if (i == 0) {
                f.pict_type = PICT_TYPE_I;
                f.quality = LAMBDA_PER_QP;
            } else {
                const int k = i - 1;
                const bool is_p = k % (j + 1) == j || k == bf;
                f.pict_type = is_p ? PICT_TYPE_P : PICT_TYPE_B;
                f.quality = is_p ? p_lambda : b_lambda;
            }
            ok = code_one(c.get(), out, &f, lambda2, &cost, &bytes);
        }
        // The pictures still queued in the trial encoder.
        for (int k = 0; ok && k <= bf + 1; k++) {
            ok = code_one(c.get(), out, nullptr, lambda2, &cost, &bytes);
            if (bytes == 0)
                break;
        }
        if (!ok) {
            av_log(avctx, AV_LOG_ERROR, "the b_strategy 2 trial encode failed\n");
            return -1;
        }
        cost += int64_t(c->error[0] + c->error[1] + c->error[2]);
        if (cost < best_cost) {
            best_cost = cost;
            best = j;
        }
    }
    return best;
}

// Feeds arbitrary bytes to the MPEG-1/2 video decoder. The first byte picks the decoder
// record, the error-recognition level, truncated-input mode, the fast and low-delay flags
// and two slice threads (its top bit, so that slices are split between jobs); the rest is
// cut into packets at every picture start code (as the parser would), each handed over in
// an exactly sized heap copy, and the decoder is drained at the end. Pictures larger than
// 256x256 are refused by the buffer callback so that runs stay fast.
#include <cstdint>
#include <cstring>
#include <memory>

#include "codec/mpeg12dec.h"
#include "codec/sonvid.h"
#include "util/log.h"
#include "fuzz/fuzz_cpu_mask.h"

namespace {
struct CtxFree {
    void operator()(SonvidContext* c) const { sonvid_free_context(c); }
};

int small_get_buffer(SonvidContext* ctx, AVFrame* pic) noexcept {
    if (int64_t(ctx->width) * ctx->height > 256 * 256)
        return -1;
    return sonvid_default_get_buffer(ctx, pic);
}

bool picture_start(const uint8_t* p, size_t left) {
    return left >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 1 && p[3] == 0;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_pick_cpu_mask(data, size);
    if (size < 1)
        return 0;
    static bool once = [] {
        av_log_set_level(-1);
        register_sonvid(&mpeg1video_decoder);
        register_sonvid(&mpeg2video_decoder);
        register_sonvid(&mpegvideo_decoder);
        return true;
    }();
    (void)once;
    Sonvid* const codecs[4] = {&mpeg1video_decoder, &mpeg2video_decoder, &mpegvideo_decoder,
                               &mpeg2video_decoder};
    std::unique_ptr<SonvidContext, CtxFree> ctx(sonvid_alloc_context2(CODEC_TYPE_VIDEO));
    if (!ctx)
        return 0;
    const uint8_t mode = data[0];
    ctx->er = (mode >> 2) & 3;
    if (mode & 0x10)
        ctx->flags |= CODEC_FLAG_TRUNCATED;
    if (mode & 0x20)
        ctx->flags2 |= CODEC_FLAG2_FAST;
    if (mode & 0x40)
        ctx->flags |= CODEC_FLAG_LOW_DELAY;
    ctx->get_buffer = small_get_buffer;
    if ((mode & 0x80) && sonvid_thread_init(ctx.get(), 2) < 0)
        return 0;
    if (sonvid_open(ctx.get(), codecs[mode & 3]) < 0)
        return 0;
    AVFrame pic;
    const uint8_t* p = data + 1;
    size_t left = size - 1;
    while (left > 0) {
        size_t n = 4;
        while (n < left && !picture_start(p + n, left - n))
            n++;
        if (n > left)
            n = left;
        std::unique_ptr<uint8_t[]> pkt(new uint8_t[n]);
        std::memcpy(pkt.get(), p, n);
        const uint8_t* q = pkt.get();
        int remaining = int(n);
        for (int guard = 0; remaining > 0 && guard < 64; guard++) {
            int got = 0;
            const int used = sonvid_decode_video(ctx.get(), &pic, &got, q, remaining);
            if (used <= 0)
                break;
            q += used;
            remaining -= used;
        }
        p += n;
        left -= n;
    }
    for (int i = 0; i < 3; i++) {
        int got = 0;
        sonvid_decode_video(ctx.get(), &pic, &got, nullptr, 0);
        if (!got)
            break;
    }
    return 0;
}

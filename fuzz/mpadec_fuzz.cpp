// Feeds arbitrary bytes to the MPEG audio decoders. The first byte picks the decoder (and
// the mp3on4 channel configuration); the rest is cut into packets at every position that
// looks like a frame header, so streams may change layer, rate or channel count between
// frames, and each packet is handed over in an exactly sized heap copy.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "codec/mpegaudio_dec.h"
#include "codec/sonvid.h"
#include "util/log.h"
#include "fuzz/fuzz_cpu_mask.h"

namespace {
struct CtxFree {
    void operator()(SonvidContext* c) const { sonvid_free_context(c); }
};

bool looks_like_header(const uint8_t* p, size_t left) {
    return left >= 2 && p[0] == 0xFF && (p[1] & 0xE0) == 0xE0;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_pick_cpu_mask(data, size);
    if (size < 1)
        return 0;
    static bool once = [] {
        av_log_set_level(-1);
        register_sonvid(&mp2_decoder);
        register_sonvid(&mp3_decoder);
        register_sonvid(&mp3adu_decoder);
        register_sonvid(&mp3on4_decoder);
        return true;
    }();
    (void)once;
    Sonvid* const codecs[4] = {&mp2_decoder, &mp3_decoder, &mp3adu_decoder, &mp3on4_decoder};
    Sonvid* codec = codecs[data[0] & 3];
    std::unique_ptr<SonvidContext, CtxFree> ctx(sonvid_alloc_context2(CODEC_TYPE_AUDIO));
    if (!ctx)
        return 0;
    uint8_t extradata[2] = {0, uint8_t(((data[0] >> 2) & 15) << 3)};
    ctx->extradata = extradata;
    ctx->extradata_size = 2;
    ctx->er = (data[0] >> 6) & 3;
    ctx->antialias = (data[0] & 0x20) ? 3 : 0;
    if (sonvid_open(ctx.get(), codec) < 0)
        return 0;
    std::vector<int16_t> out(SONVID_MAX_AUDIO_FRAME_SIZE / 2);
    const uint8_t* p = data + 1;
    size_t left = size - 1;
    int flushes = 0;
    while (left > 0) {
        // A packet runs to the next header-like position (at least 4 bytes in).
        size_t n = 4;
        while (n < left && !looks_like_header(p + n, left - n))
            n++;
        if (n > left)
            n = left;
        std::unique_ptr<uint8_t[]> pkt(new uint8_t[n]);
        std::memcpy(pkt.get(), p, n);
        int out_size = SONVID_MAX_AUDIO_FRAME_SIZE;
        const int ret = sonvid_decode_audio2(ctx.get(), out.data(), &out_size, pkt.get(), int(n));
        if (out_size < 0 || out_size > SONVID_MAX_AUDIO_FRAME_SIZE)
            __builtin_trap();
        if (ret < 0 && (n & 7) == 0 && flushes++ < 4)
            sonvid_flush_buffers(ctx.get());
        p += n;
        left -= n;
    }
    return 0;
}

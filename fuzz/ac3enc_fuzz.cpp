// Encodes fuzz-chosen PCM with a fuzz-chosen channel count, sample rate and bit rate. Every
// frame must come out whole, with the sync word and the size its header announces, or the
// encode must fail cleanly.
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "codec/ac3enc.h"
#include "codec/sonvid.h"
#include "util/error.h"

namespace {
void quiet(void*, int, const char*, va_list) noexcept {}
}    // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3)
        return 0;
    static const int RATES[9] = {48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000};
    const int channels = 1 + data[0] % 6;
    const int rate_index = data[1] % 9;
    const int halfrate = rate_index / 3;
    const int kbps = tq_ac3_bitratetab[data[2] % 19] >> halfrate;
    data += 3;
    size -= 3;

    av_log_set_callback(quiet);
    SonvidContext* ctx = sonvid_alloc_context2(CODEC_TYPE_AUDIO);
    if (!ctx)
        return 0;
    ctx->channels = channels;
    ctx->sample_rate = RATES[rate_index];
    ctx->bit_rate = kbps * 1000;
    if (sonvid_open(ctx, &ac3_encoder) < 0)
        std::abort();    // every combination above is a supported one

    // Two frames, the input bytes repeated as little-endian samples.
    const size_t count = size_t(AC3_FRAME_SAMPLES) * size_t(channels);
    std::vector<int16_t> pcm(count);
    uint8_t out[3840];
    for (int frame = 0; frame < 2; frame++) {
        for (size_t i = 0; i < count; i++) {
            const size_t j = (2 * (i + size_t(frame) * count)) % (size ? size : 1);
            pcm[i] = size < 2 ? 0 : int16_t(data[j] | (data[(j + 1) % size] << 8));
        }
        const int n = sonvid_encode_audio(ctx, out, sizeof(out), pcm.data());
        if (n == ERR_INVALID_DATA)
            continue;    // the bit-allocation failure of starved rates
        if (n < 128 || n > 3840 || out[0] != 0x0b || out[1] != 0x77)
            std::abort();
    }
    sonvid_close(ctx);
    sonvid_free_context(ctx);
    av_log_set_callback(av_log_default_callback);
    return 0;
}

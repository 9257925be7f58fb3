// The AC-3 bridge over arbitrary bytes in fuzz-chosen packet sizes and channel requests.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "codec/liba52_decoder.h"
#include "codec/sonvid.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2)
        return 0;
    register_sonvid(&liba52_decoder);
    SonvidContext* ctx = sonvid_alloc_context2(CODEC_TYPE_AUDIO);
    if (!ctx)
        return 0;
    ctx->channels = data[0] % 9;
    // Packets are 1 to 2041 bytes long, in steps of 8, so a frame can be split across several
    // calls.
    const size_t packet = 1 + data[1] * 8;
    data += 2;
    size -= 2;
    if (sonvid_open(ctx, &liba52_decoder) == 0) {
        std::vector<int16_t> out(SONVID_MAX_AUDIO_FRAME_SIZE / 2);
        for (size_t pos = 0; pos < size;) {
            const int len = int(size - pos < packet ? size - pos : packet);
            // Reset before each call, because the decoder overwrites it with the bytes produced.
            int out_size = SONVID_MAX_AUDIO_FRAME_SIZE;
            const int used = sonvid_decode_audio2(ctx, out.data(), &out_size, data + pos, len);
            // Using nothing would keep this loop from advancing, and using more than len would
            // carry pos past the input.
            if (used <= 0 || used > len || out_size > 6 * 3072)
                __builtin_trap();
            pos += size_t(used);
        }
    }
    // Reached after a failed open too, so the context is freed either way.
    sonvid_free_context(ctx);
    return 0;
}

// Every PCM decoder, integer and floating-point, over arbitrary packets and output capacities.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "codec/pcm.h"
#include "codec/pcm_float.h"
#include "codec/sonvid.h"

// Three header bytes choose the decoder and a 12-bit output capacity; the rest is one packet,
// decoded once and checked against its length and that capacity.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3)
        return 0;
    static bool registered = false;
    if (!registered) {
        for (Sonvid* const* c = tq_pcm_codecs; *c; c++)
            register_sonvid(*c);
        for (Sonvid* const* c = tq_pcm_float_codecs; *c; c++)
            register_sonvid(*c);
        registered = true;
    }
    const int pick = data[0] % 21;
    // Picks 0 to 16 take the odd entries 1 to 33 of the first table; 17 to 20 take float entries 0
    // to 3.
    const Sonvid* dec = pick < 17 ? tq_pcm_codecs[2 * pick + 1] : tq_pcm_float_codecs[pick - 17];
    const int capacity = (data[1] << 4) | (data[2] >> 4);
    data += 3;
    size -= 3;
    SonvidContext* ctx = sonvid_alloc_context2(CODEC_TYPE_AUDIO);
    if (!ctx)
        return 0;
    ctx->channels = 1 + (capacity & 1);
    if (sonvid_open(ctx, dec) == 0) {
        // Rounds up to whole samples: capacity 291 gets 146 samples, or 292 bytes, and capacity 0
        // still gets one.
        std::vector<int16_t> out(size_t(capacity) / 2 + 1);
        int out_size = capacity;
        const int used = dec->decode(ctx, out.data(), &out_size, data, int(size));
        if (used > int(size) || out_size > capacity || out_size < 0)
            __builtin_trap();
    }
    sonvid_free_context(ctx);
    return 0;
}

// The AC-3 bridge over arbitrary bytes in fuzz-chosen packet sizes and channel requests,
// decoded twice in step, with the portable and with the fastest sample conversion, which
// must give the same samples.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "codec/liba52_decoder.h"
#include "codec/sonvid.h"
#include "util/cpu.h"

namespace {

// The mask holds only while the context is allocated and opened. It is back at CPU_FLAG_ALL on
// either way out, so both contexts later decode under the same full mask. The result is null if
// allocation or opening fails, and a context that failed to open is freed here.
SonvidContext* open_bridge(int channels, unsigned mask) {
    tq_set_cpu_mask(mask);
    SonvidContext* ctx = sonvid_alloc_context2(CODEC_TYPE_AUDIO);
    if (ctx) {
        ctx->channels = channels;
        if (sonvid_open(ctx, &liba52_decoder) != 0) {
            sonvid_free_context(ctx);
            ctx = nullptr;
        }
    }
    tq_set_cpu_mask(CPU_FLAG_ALL);
    return ctx;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2)
        return 0;
    register_sonvid(&liba52_decoder);
    const int channels = data[0] % 9;
    // Packets run from 1 to 2041 bytes: a data[1] of 3 gives 25.
    const size_t packet = 1 + data[1] * 8;
    data += 2;
    size -= 2;
    SonvidContext* plain = open_bridge(channels, 0);
    SonvidContext* fast = open_bridge(channels, CPU_FLAG_ALL);
    if (plain && fast) {
        std::vector<int16_t> a(SONVID_MAX_AUDIO_FRAME_SIZE / 2), b(a.size());
        for (size_t pos = 0; pos < size;) {
            const int len = int(size - pos < packet ? size - pos : packet);
            int size_a = SONVID_MAX_AUDIO_FRAME_SIZE, size_b = SONVID_MAX_AUDIO_FRAME_SIZE;
            // The plain decoder sets the pace. It must consume between 1 and len bytes, since a
            // count of 0 would keep this loop on the same position forever.
            const int used = sonvid_decode_audio2(plain, a.data(), &size_a, data + pos, len);
            if (used <= 0 || used > len || size_a > 6 * 3072)
                __builtin_trap();
            // Comparing the sizes first keeps memcmp within what both decoders report as written.
            if (sonvid_decode_audio2(fast, b.data(), &size_b, data + pos, len) != used ||
                size_b != size_a || std::memcmp(a.data(), b.data(), size_t(size_a)) != 0)
                __builtin_trap();
            pos += size_t(used);
        }
    }
    sonvid_free_context(plain);
    sonvid_free_context(fast);
    return 0;
}

// The resampling wrapper with fuzz-chosen engine (polyphase or soxr), rates, channel counts
// (5.0 and 5.1 mixed down too), compensation and chunk lengths, then its flush; every output
// buffer is exactly the documented size.
#include <cstddef>
#include <cstdint>
#include <cmath>
#include <cstring>
#include <memory>

#include "codec/resample.h"
#include "fuzz/fuzz_cpu_mask.h"
#include "util/error.h"

// Eight header bytes configure a resampler, and the remaining bytes are interleaved 16-bit
// samples. After an optional compensation request, up to 64 chunks go through the same resampler
// state, then the flush drains it before it is closed. Each returned frame count must be
// non-negative and fit the room computed beforehand.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_pick_cpu_mask(data, size);
    if (size < 8)
        return 0;
    const int in_rate = 4000 + ((data[0] << 8 | data[1]) % 92001);
    const int out_rate = 4000 + ((data[2] << 8 | data[3]) % 92001);
    static constexpr int in_layouts[] = {1, 2, 3, 5, 6};   // 3 is refused
    const int in_ch = in_layouts[data[4] % 5];
    // Byte 4 serves twice: 0x80 selects soxr and, as 128 % 5 is 3, five input channels.
    const int engine = data[4] & 0x80 ? RESAMPLER_SOXR : RESAMPLER_POLYPHASE;
    const int out_ch = 1 + data[5] % 7;
    const int delta = int8_t(data[6]);
    const int chunk_seed = data[7];
    data += 8;
    size -= 8;
    AudioResampler* s = audio_resample_init_engine(out_ch, in_ch, out_rate, in_rate, engine);
    if (!s)
        return 0;
    // The soxr engine keeps its ratio and says so.
    if (delta && audio_resample_compensate(s, delta, 1 + chunk_seed * 7) == ERR_NOT_SUPPORTED &&
        engine != RESAMPLER_SOXR)
        __builtin_trap();
    const size_t frame_bytes = size_t(in_ch) * 2;
    size_t pos = 0;
    for (int call = 0; pos + frame_bytes <= size && call < 64; call++) {
        // Lengths vary from 1 to 700 frames: seed 10 gives 31, then 41. The loop condition
        // guarantees one whole frame, so the clamp never yields zero.
        int nb = 1 + (chunk_seed * (call + 3)) % 700;
        const int avail = int((size - pos) / frame_bytes);
        if (nb > avail)
            nb = avail;
        auto in = std::make_unique<int16_t[]>(size_t(nb) * in_ch);
        std::memcpy(in.get(), data + pos, size_t(nb) * frame_bytes);
        // With 100 frames, ratio 2 and stereo output, this is (200 + 16) * 2 = 432 samples.
        const size_t room = size_t(std::floor(nb * double(s->ratio)) + 16) * out_ch;
        auto out = std::make_unique<int16_t[]>(room);
        const int n = audio_resample(s, out.get(), in.get(), nb);
        if (n < 0 || size_t(n) * out_ch > room)
            __builtin_trap();
        pos += size_t(nb) * frame_bytes;
    }
    const size_t room = size_t(audio_resample_flush_size(s)) * out_ch;
    // The extra element keeps the buffer non-empty when nothing is pending; the check below still
    // uses the unpadded room.
    auto out = std::make_unique<int16_t[]>(room + 1);
    const int n = audio_resample_flush(s, out.get());
    if (n < 0 || size_t(n) * out_ch > room)
        __builtin_trap();
    audio_resample_close(s);
    return 0;
}

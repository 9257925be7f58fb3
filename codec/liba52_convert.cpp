// The portable conversion of liba52's float blocks into 16-bit samples, and the choice of the
// fastest one this processor allows.
#include "codec/liba52_convert.h"

#include <cstring>

namespace {

int16_t float_to_s16(float f) {
    int32_t x;
    std::memcpy(&x, &f, sizeof x);
    if (x > 0x43C07FFF)
        return INT16_MAX;
    if (x < 0x43BF8000)
        return INT16_MIN;
    return static_cast<int16_t>(x - 0x43C00000);
}

void block_to_s16_c(int16_t* out, const float* samples, int channels, int produced) {
    const int live = produced < channels ? produced : channels;
    for (int k = 0; k < A52_BLOCK_SAMPLES; k++)
        for (int c = 0; c < channels; c++)
            out[k * channels + c] =
                c < live ? float_to_s16(samples[c * A52_BLOCK_SAMPLES + k]) : int16_t{0};
}

}  // namespace

A52BlockToS16Fn tq_a52_block_to_s16(unsigned cpu) noexcept {
#if defined(__x86_64__) || defined(__i386__)
    if (const A52BlockToS16Fn fast = tq_a52_block_to_s16_x86(cpu))
        return fast;
#else
    (void)cpu;
#endif
    return block_to_s16_c;
}

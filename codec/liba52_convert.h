#pragma once
// liba52's output for one audio block as the system's signed 16-bit interleaved samples. With
// bias 384 and level 1 each float is 384 + sample / 32768, so its bit pattern carries the
// sample in its low 16 bits while it stays in range; beyond it the sample saturates.
#include <cstdint>

inline constexpr int A52_BLOCK_SAMPLES = 256;

// Writes 256 sample frames of `channels` interleaved samples (1 to 6) to out from `samples`,
// which holds `produced` channels of 256 floats one after another. Output channel c comes
// from input channel c; the channels from `produced` on are silent.
using A52BlockToS16Fn = void (*)(int16_t* out, const float* samples, int channels, int produced);

// The conversion for the processor flags cpu (0: the portable one).
A52BlockToS16Fn tq_a52_block_to_s16(unsigned cpu) noexcept;
// The processor-specific conversion for the flags cpu, or null.
A52BlockToS16Fn tq_a52_block_to_s16_x86(unsigned cpu) noexcept;

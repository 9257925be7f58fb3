#pragma once
// What the portable synthesis filter bank and its processor-specific kernels share: the
// constants of the 32-point DCT and the kernels' signatures.
#include <cstdint>

#include "codec/mpegaudio_dec.h"

namespace mpa_dct {
// The 32-point DCT by Lee's factorisation: the even outputs are the half-size DCT of the
// folded sums, the odd ones B[i] + B[i + 1] of the half-size DCT of the folded differences
// scaled by 1 / (2 cos((2k + 1) pi / 2n)). Those factors reach 10.2 and compound over the
// levels (to about 2^37 for inputs of 2^25), so values are 64-bit and the factors carry 26
// fractional bits, which keeps every product below 2^63.
inline constexpr int DCT_FRAC = 26;
// round(2^26 * 0.5 / cos((2k + 1) pi / 2n)) for n = 32, 16, 8, 4, 2; known at compile time
// so that the products become multiplications by immediates.
inline constexpr int64_t dct_c32[16] = {33594899, 33921582, 34591083, 35637665, 37118174, 39120104,
                                 41775545, 45285621, 49964983, 56327801, 65267950, 78479785,
                                 99600601, 138095346, 228680730, 683839869};
inline constexpr int64_t dct_c16[8] = {33716788, 35064288, 38046970,  43407475,
                                52892161, 71180875, 115591468, 342332289};
inline constexpr int64_t dct_c8[4] = {34211802, 40355572, 60396382, 171994344};
inline constexpr int64_t dct_c4[2] = {36319055, 87681956};
inline constexpr int64_t dct_c2[1] = {47453133};

template <int N>
constexpr const int64_t* dct_factors() {
    if constexpr (N == 32)
        return dct_c32;
    else if constexpr (N == 16)
        return dct_c16;
    else if constexpr (N == 8)
        return dct_c8;
    else if constexpr (N == 4)
        return dct_c4;
    else
        return dct_c2;
}
}  // namespace mpa_dct

using MpaDct32Fn = void (*)(int64_t* out, const int32_t* s);
using MpaSynthBlocksFn = void (*)(double* synth_buf, int* synth_offset,
                                  const TqMpaSynthWindow* window, int* remainder, int16_t* out,
                                  int stride, const int32_t (*sb_samples)[32], int nblocks);
using MpaSynthStereoFn = void (*)(double* const* synth_buf, int* synth_offset,
                                  const TqMpaSynthWindow* window, int* remainder, int16_t* out,
                                  const int32_t (*const* sb_samples)[32], int nblocks);
struct MpaSynthKernels {
    MpaSynthBlocksFn blocks;
    MpaSynthStereoFn stereo;
};

// The processor-specific kernels for the flags cpu, or null (each the same results as the
// portable tq_mpa_imdct36, tq_mpa_dct32 and tq_mpa_synth_blocks / _stereo kernels).
TqMpaImdct36Fn tq_mpa_imdct36_x86(unsigned cpu);
MpaDct32Fn tq_mpa_dct32_x86(unsigned cpu);
MpaSynthKernels tq_mpa_synth_x86(unsigned cpu);

#pragma once
// What the portable YUV to RGB converters and their processor-specific rows share.
#include <cstdint>

struct YuvToRgbCoeffs {
    int y_mul, y_off, r_v, g_u, g_v, b_u;
};
inline constexpr YuvToRgbCoeffs VIDEO_TO_RGB = {1192, 16, 1634, 401, 832, 2066};
inline constexpr YuvToRgbCoeffs FULL_TO_RGB = {1024, 0, 1436, 352, 731, 1815};

// R, G, B planes of n pixels (n a multiple of 16, at most 256) from a row of Y and its
// chroma rows, exactly as the portable loop forms them.
using YuvRowFn = void (*)(const uint8_t* ys, const uint8_t* us, const uint8_t* vs, int n,
                          uint8_t* r, uint8_t* g, uint8_t* b);
// The processor-specific row for the flags cpu, the range (full) and the chroma
// sub-sampling shift (1 for 4:2:0, 0 for 4:4:4), or null.
YuvRowFn tq_yuv_row_x86(unsigned cpu, bool full, int shift) noexcept;

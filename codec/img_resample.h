#pragma once
// The picture resampler: 4-tap, 16-phase cubic filtering of yuv420p pictures
// to a new size, optionally cutting bands off the input and leaving pad
// bands around the output (which it does not fill).
#include <cstdint>

#include "codec/pixfmt.h"

inline constexpr int RESAMPLE_TAPS = 4;
inline constexpr int RESAMPLE_PHASE_BITS = 4;
inline constexpr int RESAMPLE_PHASES = 1 << RESAMPLE_PHASE_BITS;
inline constexpr int RESAMPLE_LINE_BUF_ROWS = 20;  // a ring of 16 rows plus 4 mirrored

struct PictureResampleState {
    int out_width, out_height;
    int in_width, in_height;
    int top_band, bottom_band, left_band, right_band;  // cut from the input
    int pad_top, pad_bottom, pad_left, pad_right;      // left around the output
    int inner_out_width, inner_out_height;             // output size minus the pads
    // Input samples per output sample in 16.16 fixed point. 64 bits: a picture
    // squeezed to a few columns steps by more than 2^31.
    int64_t h_step, v_step;
    int16_t h_filters[RESAMPLE_PHASES][RESAMPLE_TAPS];  // each row sums to 256
    int16_t v_filters[RESAMPLE_PHASES][RESAMPLE_TAPS];
    uint8_t* line_buf;  // RESAMPLE_LINE_BUF_ROWS rows of inner_out_width bytes
};

// A resampler from in_width x in_height (less the bands) to out_width x
// out_height (less the pads). Null for a size below 1 or rejected by the
// dimension check, an output width above 214748363, a negative band or pad,
// bands or pads that leave nothing inside, or out of memory.
PictureResampleState* img_resample_full_init(int out_width, int out_height, int in_width,
                                             int in_height, int top_band, int bottom_band,
                                             int left_band, int right_band, int pad_top,
                                             int pad_bottom, int pad_left, int pad_right) noexcept;

// The same with no bands and no pads.
PictureResampleState* img_resample_init(int out_width, int out_height, int in_width,
                                        int in_height) noexcept;

// Resamples the yuv420p picture `input` into `output`. The luma of the inner
// area is written at (pad_left, pad_top); the chroma planes use halved bands
// and pads and cover the rounded-up chroma sizes, so odd sizes leave no
// inner sample unwritten.
void img_resample(PictureResampleState* s, PicturePlanes* output,
                  const PicturePlanes* input) noexcept;

// Frees the line buffer and the state; null is ignored.
void img_resample_close(PictureResampleState* s) noexcept;

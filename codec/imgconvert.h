#pragma once
// Pixel-format conversion, deinterlacing and power-of-two shrinking of raw
// pictures laid out as codec/pixfmt.h describes.
//
// Chroma planes are as large as the layout makes them (sizes rounded up), and
// every conversion writes all of them, so odd picture sizes leave no sample of
// the destination unwritten.
#include <cstdint>

#include "codec/pixfmt.h"

// Converts a width x height picture from src_pix_fmt to dst_pix_fmt, directly
// when a specialised loop exists, else through one or more intermediate
// formats. Strides may differ between the pictures and may be negative.
// Returns 0 (also, doing nothing, for a width or height below 1), or -1 for an
// unknown format, a size the dimension check rejects, a plane the format needs
// missing (null) in either picture, a pair with no route
// (the bgr32/bgr565/bgr555/bgr8/bgr4/rgb8/rgb4 families, rgb32_1, bgr32_1,
// uyyvyy411 as a destination, the hardware surfaces) or a failed allocation of
// an intermediate picture; then dst may be partly written.
int img_convert(PicturePlanes* dst, int dst_pix_fmt, const PicturePlanes* src, int src_pix_fmt,
                int width, int height) noexcept;

// Line-doubling deinterlacer for yuv420p, yuv422p, yuv444p and yuv411p: even
// rows are kept, odd rows are rebuilt from their neighbours by a 5-tap filter.
// dst may equal src. 0, or -1 with dst unchanged for another format, a width
// or height that is not a positive multiple of 4, or out of memory.
int avpicture_deinterlace(PicturePlanes* dst, const PicturePlanes* src, int pix_fmt, int width,
                          int height) noexcept;

// Box shrinks by 2, 4 and 8 in both directions, rounding to nearest. width and
// height are the destination's; the source must hold factor times as many
// samples each way. Nothing happens for a size below 1.
void tq_shrink22(uint8_t* dst, int dst_stride, const uint8_t* src, int src_stride, int width,
                 int height) noexcept;
void tq_shrink44(uint8_t* dst, int dst_stride, const uint8_t* src, int src_stride, int width,
                 int height) noexcept;
void tq_shrink88(uint8_t* dst, int dst_stride, const uint8_t* src, int src_stride, int width,
                 int height) noexcept;

// ---- Library-private: shared by the converter families -------------------

// A direct converter; the sizes are at least 1 and pass the dimension check.
using ImgConvertFunc = void (*)(PicturePlanes* dst, const PicturePlanes* src, int width,
                                int height) noexcept;

// The converter between the RGB family, palette, and the yuv420p/yuv444p
// families (both ranges), or null when that pair has no direct loop there.
ImgConvertFunc tq_find_rgb_converter(int src_pix_fmt, int dst_pix_fmt) noexcept;

// The converters use their SSE2 loops where tq_cpu_flags() has SSE2; the results are the
// portable loops' exactly.

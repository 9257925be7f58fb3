#pragma once
// The scaler context: size change and pixel-format conversion of whole
// pictures in one call. Resizing works in yuv420p; other formats are
// converted into and out of it around the resampler.
#include <cstdint>

#include "codec/img_resample.h"
#include "codec/pixfmt.h"
#include "util/log.h"

struct SwsFilter;  // accepted for the interface's sake, never looked at

struct ScalerContext {
    // A zeroed class owned by the context: no name and no options, so the
    // option system can address the context and finds nothing in it.
    const AVClassInfo* class_info;
    // Always present and holding the four sizes; it filters only when they differ.
    PictureResampleState* resampling_ctx;
    int src_pix_fmt;
    int dst_pix_fmt;
};

// A context for src_w x src_h pictures of src_format to dst_w x dst_h of
// dst_format. flags, the filters and param are ignored. Null, after logging
// "Cannot allocate a resampling context!" when memory runs out, for a size
// the dimension check rejects or for a format outside 0..36.
ScalerContext* sws_getContext(int src_w, int src_h, int src_format, int dst_w, int dst_h,
                              int dst_format, int flags, SwsFilter* src_filter,
                              SwsFilter* dst_filter, double* param) noexcept;

// `context` itself when it was made for the same six sizes and formats;
// otherwise it is freed (null is fine) and a new one is returned, or null as
// sws_getContext.
ScalerContext* sws_getCachedContext(ScalerContext* context, int src_w, int src_h, int src_format,
                                    int dst_w, int dst_h, int dst_format, int flags,
                                    SwsFilter* src_filter, SwsFilter* dst_filter,
                                    double* param) noexcept;

// Scales and converts the whole source picture into the destination; the
// slice arguments are ignored. 0, or -1 when a pixel-format conversion has no
// route (after logging "pixel format conversion not handled") or a temporary
// picture cannot be allocated.
int sws_scale(ScalerContext* context, const uint8_t* const src[], const int src_stride[],
              int slice_y, int slice_h, uint8_t* const dst[], const int dst_stride[]) noexcept;

// Frees the context and all it owns; null is ignored.
void sws_freeContext(ScalerContext* context) noexcept;

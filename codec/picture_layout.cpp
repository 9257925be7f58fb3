// codec/picture_layout.cpp: where the planes of a picture lie in one buffer,
// and the copy, crop and pad operations that follow that layout.
//
// One plan per format and size drives everything: avpicture_fill places the
// planes, av_picture_copy and avpicture_layout move the same rows, so a
// picture written by avpicture_layout reads back through avpicture_fill.
// Chroma sizes round up, so odd sizes keep their last chroma column and row.
#include <algorithm>
#include <cstring>

#include "codec/pixfmt.h"
#include "util/log.h"
#include "util/mem.h"

namespace {

struct PlanePlan {
    int64_t offset;     // from the start of the buffer
    int64_t row_bytes;  // bytes of samples per row; also the stride of the layout
    int64_t rows;
};

struct LayoutPlan {
    int planes;         // planes in use, 0..3
    PlanePlan plane[3];
    int64_t size;       // bytes of the whole layout, gaps included
};

bool is_nv12(int pix_fmt) {
    return pix_fmt == PIX_FMT_NV12 || pix_fmt == PIX_FMT_NV21;
}

int64_t round_up_shift(int64_t v, int shift) {
    return (v + (int64_t{1} << shift) - 1) >> shift;
}

// Bytes of one plane-0 row for the packed and single-plane formats.
int64_t packed_row_bytes(int pix_fmt, int64_t width) {
    const PixelFormatDescriptor& d = tq_pix_fmt_info[pix_fmt];
    switch (pix_fmt) {
    case PIX_FMT_YUYV422:
    case PIX_FMT_UYVY422:
    case PIX_FMT_RGB565:
    case PIX_FMT_RGB555:
    case PIX_FMT_BGR565:
    case PIX_FMT_BGR555:
        return 2 * width;
    case PIX_FMT_UYYVYY411:
        return (width * 12 + 7) >> 3;
    case PIX_FMT_PAL8:
        return width;
    default:
        return (width * d.nb_channels * d.depth + 7) >> 3;
    }
}

// The caller has checked the size, so every figure here fits comfortably in 32 bits.
bool plan_layout(int pix_fmt, int width, int height, LayoutPlan* out) {
    if (pix_fmt < 0 || pix_fmt >= PIX_FMT_NB)
        return false;
    const PixelFormatDescriptor& d = tq_pix_fmt_info[pix_fmt];
    if (d.nb_channels == 0)
        return false;  // hardware surfaces hold no samples
    const int64_t w = width, h = height, n = w * h;
    *out = LayoutPlan{};

    if (d.storage == PIX_STORAGE_PLANAR && d.nb_channels >= 2) {
        const int64_t w2 = round_up_shift(w, d.chroma_shift_x);
        const int64_t h2 = round_up_shift(h, d.chroma_shift_y);
        out->plane[0] = {0, w, h};
        if (is_nv12(pix_fmt)) {
            // One chroma plane of U, V pairs: a row holds w2 pairs.
            out->planes = 2;
            out->plane[1] = {n, 2 * w2, h2};
            out->size = n + 4 * w2 * h2;
        } else {
            out->planes = 3;
            out->plane[1] = {n, w2, h2};
            out->plane[2] = {n + w2 * h2, w2, h2};
            out->size = n + 2 * w2 * h2;
        }
        return true;
    }
    if (d.storage == PIX_STORAGE_PALETTE) {
        // The palette words start on a 4-byte boundary after the indices.
        const int64_t palette = (n + 3) & ~int64_t{3};
        out->planes = 2;
        out->plane[0] = {0, w, h};
        out->plane[1] = {palette, 4, 256};
        out->size = palette + 1024;
        return true;
    }
    const int64_t row = packed_row_bytes(pix_fmt, w);
    out->planes = 1;
    out->plane[0] = {0, row, h};
    out->size = row * h;
    return true;
}

void zero_pictures_planes(PicturePlanes* picture) {
    for (uint8_t*& p : picture->data)
        p = nullptr;
}

bool is_planar_yuv(int pix_fmt) {
    if (pix_fmt < 0 || pix_fmt >= PIX_FMT_NB)
        return false;
    const PixelFormatDescriptor& d = tq_pix_fmt_info[pix_fmt];
    return d.storage == PIX_STORAGE_PLANAR && d.nb_channels >= 2 &&
           (d.colour_family == PIX_COLOUR_YUV || d.colour_family == PIX_COLOUR_YUV_FULL);
}

// Fills `count` samples of `elem` bytes each with the pattern.
void fill_samples(uint8_t* dst, int64_t count, int elem, const uint8_t pattern[2]) {
    if (count <= 0)
        return;
    if (elem == 1) {
        std::memset(dst, pattern[0], static_cast<size_t>(count));
        return;
    }
    for (int64_t i = 0; i < count; i++) {
        dst[2 * i] = pattern[0];
        dst[2 * i + 1] = pattern[1];
    }
}

}  // namespace

bool tq_picture_size_ok(int width, int height) noexcept {
    if (width < 1 || height < 1)
        return false;
    // Below this bound the largest layout (4 bytes per pixel) and every stride stay under 2^31.
    const uint64_t area = static_cast<uint64_t>(int64_t{width} + 128) *
                          static_cast<uint64_t>(int64_t{height} + 128);
    return area < 0x1FFFFFFFu;
}

int sonvid_check_dimensions(void* log_obj, int width, int height) noexcept {
    if (tq_picture_size_ok(width, height))
        return 0;
    av_log(log_obj, AV_LOG_ERROR, "picture size invalid (%ux%u)\n", static_cast<unsigned>(width),
           static_cast<unsigned>(height));
    return -1;
}

int avpicture_fill(PicturePlanes* picture, uint8_t* buffer, int pix_fmt, int width,
                   int height) noexcept {
    LayoutPlan plan;
    if (sonvid_check_dimensions(nullptr, width, height) < 0 ||
        !plan_layout(pix_fmt, width, height, &plan)) {
        if (picture)
            zero_pictures_planes(picture);
        return -1;
    }
    if (picture) {
        for (int i = 0; i < 4; i++) {
            if (i < plan.planes) {
                const PlanePlan& p = plan.plane[i];
                picture->data[i] = buffer ? buffer + p.offset : nullptr;
                picture->linesize[i] = static_cast<int>(p.row_bytes);
            } else {
                picture->data[i] = nullptr;
                picture->linesize[i] = 0;
            }
        }
    }
    return static_cast<int>(plan.size);
}

int avpicture_get_size(int pix_fmt, int width, int height) noexcept {
    return avpicture_fill(nullptr, nullptr, pix_fmt, width, height);
}

int avpicture_alloc(PicturePlanes* picture, int pix_fmt, int width, int height) noexcept {
    if (!picture)
        return -1;
    const int size = avpicture_fill(picture, nullptr, pix_fmt, width, height);
    uint8_t* buffer = size > 0 ? static_cast<uint8_t*>(av_mallocz(static_cast<size_t>(size)))
                               : nullptr;
    if (!buffer) {
        *picture = PicturePlanes{};
        return -1;
    }
    avpicture_fill(picture, buffer, pix_fmt, width, height);
    return 0;
}

void avpicture_free(PicturePlanes* picture) noexcept {
    if (!picture)
        return;
    av_free(picture->data[0]);
    // The other planes lived in the same buffer.
    zero_pictures_planes(picture);
}

int avpicture_layout(const PicturePlanes* src, int pix_fmt, int width, int height,
                     uint8_t* dest, int dest_size) noexcept {
    LayoutPlan plan;
    if (sonvid_check_dimensions(nullptr, width, height) < 0 ||
        !plan_layout(pix_fmt, width, height, &plan))
        return -1;
    if (!src || !dest || dest_size < plan.size)
        return -1;

    // Planes lie in increasing order; whatever lies between or after them is zeroed.
    int64_t pos = 0;
    for (int i = 0; i < plan.planes; i++) {
        const PlanePlan& p = plan.plane[i];
        std::memset(dest + pos, 0, static_cast<size_t>(p.offset - pos));
        const int64_t bytes = p.row_bytes * p.rows;
        if (src->data[i])
            tq_img_copy_plane(dest + p.offset, static_cast<int>(p.row_bytes), src->data[i],
                              src->linesize[i], static_cast<int>(p.row_bytes),
                              static_cast<int>(p.rows));
        else
            std::memset(dest + p.offset, 0, static_cast<size_t>(bytes));
        pos = p.offset + bytes;
    }
    std::memset(dest + pos, 0, static_cast<size_t>(plan.size - pos));
    return static_cast<int>(plan.size);
}

void tq_img_copy_plane(uint8_t* dst, int dst_stride, const uint8_t* src, int src_stride,
                       int bytes, int rows) noexcept {
    if (!dst || !src || bytes <= 0 || rows <= 0)
        return;
    for (;;) {
        std::memcpy(dst, src, static_cast<size_t>(bytes));
        if (--rows == 0)
            break;
        // Step only between rows, so no pointer is formed beyond the last row.
        dst += dst_stride;
        src += src_stride;
    }
}

void av_picture_copy(PicturePlanes* dst, const PicturePlanes* src, int pix_fmt, int width,
                     int height) noexcept {
    LayoutPlan plan;
    if (!dst || !src || !tq_picture_size_ok(width, height) ||
        !plan_layout(pix_fmt, width, height, &plan))
        return;
    for (int i = 0; i < plan.planes; i++)
        tq_img_copy_plane(dst->data[i], dst->linesize[i], src->data[i], src->linesize[i],
                          static_cast<int>(plan.plane[i].row_bytes),
                          static_cast<int>(plan.plane[i].rows));
}

void img_copy(PicturePlanes* dst, const PicturePlanes* src, int pix_fmt, int width,
              int height) noexcept {
    av_picture_copy(dst, src, pix_fmt, width, height);
}

int av_picture_crop(PicturePlanes* dst, const PicturePlanes* src, int pix_fmt, int top_band,
                    int left_band) noexcept {
    if (!dst || !src || !is_planar_yuv(pix_fmt) || top_band < 0 || left_band < 0)
        return -1;
    const PixelFormatDescriptor& d = tq_pix_fmt_info[pix_fmt];
    const int planes = is_nv12(pix_fmt) ? 2 : 3;

    PicturePlanes view = *src;
    for (int i = 0; i < planes; i++) {
        if (!src->data[i])
            continue;
        const int sx = i ? d.chroma_shift_x : 0;
        const int sy = i ? d.chroma_shift_y : 0;
        const int elem = (i && is_nv12(pix_fmt)) ? 2 : 1;
        const int64_t offset = int64_t{top_band >> sy} * src->linesize[i] +
                               int64_t{left_band >> sx} * elem;
        view.data[i] = src->data[i] + static_cast<ptrdiff_t>(offset);
    }
    *dst = view;
    return 0;
}

int img_crop(PicturePlanes* dst, const PicturePlanes* src, int pix_fmt, int top_band,
             int left_band) noexcept {
    return av_picture_crop(dst, src, pix_fmt, top_band, left_band);
}

int av_picture_pad(PicturePlanes* dst, const PicturePlanes* src, int height, int width,
                   int pix_fmt, int pad_top, int pad_bottom, int pad_left, int pad_right,
                   const int* colour) noexcept {
    if (!dst || !colour || !is_planar_yuv(pix_fmt) || !tq_picture_size_ok(width, height))
        return -1;
    if (pad_top < 0 || pad_bottom < 0 || pad_left < 0 || pad_right < 0 ||
        int64_t{pad_top} + pad_bottom > height || int64_t{pad_left} + pad_right > width)
        return -1;
    const PixelFormatDescriptor& d = tq_pix_fmt_info[pix_fmt];
    const bool nv = is_nv12(pix_fmt);
    const int planes = nv ? 2 : 3;

    struct Geometry {
        int64_t width, height;         // plane size in samples
        int64_t top, left;             // pad bands before the inner area
        int64_t inner_w, inner_h;      // inner area, as the source plane lays it out
        int elem;                      // bytes per sample
        uint8_t pattern[2];
    } g[3];

    const int64_t inner_w = int64_t{width} - pad_left - pad_right;
    const int64_t inner_h = int64_t{height} - pad_top - pad_bottom;
    for (int i = 0; i < planes; i++) {
        const int sx = i ? d.chroma_shift_x : 0;
        const int sy = i ? d.chroma_shift_y : 0;
        Geometry& p = g[i];
        p.width = round_up_shift(width, sx);
        p.height = round_up_shift(height, sy);
        p.top = pad_top >> sy;
        p.left = pad_left >> sx;
        // A band of odd size leaves its shared chroma sample to the inner area.
        p.inner_w = std::min(round_up_shift(inner_w, sx), p.width - p.left);
        p.inner_h = std::min(round_up_shift(inner_h, sy), p.height - p.top);
        p.elem = (i && nv) ? 2 : 1;
        if (i == 0 || !nv) {
            p.pattern[0] = p.pattern[1] = static_cast<uint8_t>(colour[i]);
        } else {
            const bool v_first = pix_fmt == PIX_FMT_NV21;
            p.pattern[0] = static_cast<uint8_t>(colour[v_first ? 2 : 1]);
            p.pattern[1] = static_cast<uint8_t>(colour[v_first ? 1 : 2]);
        }
        // Rows narrower than the plane would overlap: refuse before writing anything.
        const int64_t row = p.width * p.elem;
        if (!dst->data[i] || (dst->linesize[i] < row && -int64_t{dst->linesize[i]} < row))
            return -1;
        if (src && p.inner_w > 0 && p.inner_h > 0 && !src->data[i])
            return -1;
    }

    for (int i = 0; i < planes; i++) {
        const Geometry& p = g[i];
        const int64_t right = p.width - p.left - p.inner_w;
        for (int64_t y = 0; y < p.height; y++) {
            uint8_t* row = dst->data[i] + static_cast<ptrdiff_t>(y * dst->linesize[i]);
            if (y < p.top || y >= p.top + p.inner_h) {
                fill_samples(row, p.width, p.elem, p.pattern);
                continue;
            }
            fill_samples(row, p.left, p.elem, p.pattern);
            fill_samples(row + (p.left + p.inner_w) * p.elem, right, p.elem, p.pattern);
            if (src && p.inner_w > 0) {
                const uint8_t* from =
                    src->data[i] + static_cast<ptrdiff_t>((y - p.top) * src->linesize[i]);
                // memmove: a caller may hand in a view of the destination itself.
                std::memmove(row + p.left * p.elem, from,
                             static_cast<size_t>(p.inner_w * p.elem));
            }
        }
    }
    return 0;
}

int img_pad(PicturePlanes* dst, const PicturePlanes* src, int height, int width, int pix_fmt,
            int pad_top, int pad_bottom, int pad_left, int pad_right, const int* colour) noexcept {
    return av_picture_pad(dst, src, height, width, pix_fmt, pad_top, pad_bottom, pad_left,
                          pad_right, colour);
}
